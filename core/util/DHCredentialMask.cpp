#include "core/util/DHCredentialMask.h"

#include <array>
#include <cstring>

namespace tavelin {
namespace {

constexpr std::array<std::string_view, 5> kKeys = {"appKey", "token", "clientToken", "aesKey",
                                                   "aesIV"};

size_t backslashesBefore(std::string_view s, size_t pos) {
  size_t n = 0;
  while (pos > n && s[pos - n - 1] == '\\') ++n;
  return n;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// After `pos`, skips white space, including escaped forms ("\n" written as two characters in a
// nested string).
size_t skipSpace(std::string_view s, size_t pos) {
  while (pos < s.size()) {
    if (isSpace(s[pos])) {
      ++pos;
    } else if (s[pos] == '\\' && pos + 1 < s.size() &&
               (s[pos + 1] == 'n' || s[pos + 1] == 'r' || s[pos + 1] == 't')) {
      pos += 2;
    } else {
      break;
    }
  }
  return pos;
}

bool matchQuote(std::string_view s, size_t pos, size_t depth) {
  if (pos + depth >= s.size()) return false;
  for (size_t i = 0; i < depth; ++i) {
    if (s[pos + i] != '\\') return false;
  }
  return s[pos + depth] == '"';
}

struct Span {
  size_t begin = 0, end = 0;  // value bytes to replace
  size_t resume = 0;          // where scanning goes on
};

// `quote` is the position of a '"' that may open a key. Returns the value span when a
// credential key and its value follow.
bool matchCredential(std::string_view s, size_t quote, Span& out) {
  const size_t keyStart = quote + 1;
  // Every key starts with one of these; most quotes in a message open something else.
  if (keyStart >= s.size() || (s[keyStart] != 'a' && s[keyStart] != 't' && s[keyStart] != 'c')) {
    return false;
  }
  const size_t depth = backslashesBefore(s, quote);
  for (std::string_view key : kKeys) {
    if (s.size() - keyStart < key.size() || s.compare(keyStart, key.size(), key) != 0) continue;
    size_t p = keyStart + key.size();
    if (!matchQuote(s, p, depth)) continue;
    p = skipSpace(s, p + depth + 1);
    if (p >= s.size() || s[p] != ':') continue;
    p = skipSpace(s, p + 1);
    if (p >= s.size()) return false;
    if (matchQuote(s, p, depth)) {
      size_t begin = p + depth + 1;
      size_t q = begin;
      while (true) {
        const void* hit = std::memchr(s.data() + q, '"', s.size() - q);
        if (!hit) {
          q = s.size();
          break;
        }
        q = static_cast<const char*>(hit) - s.data();
        size_t run = backslashesBefore(s, q);
        if (run == depth || (depth == 0 && run % 2 == 0)) break;
        ++q;
      }
      size_t end = q >= s.size() ? s.size() : q - depth;
      if (end < begin) end = begin;
      // Scanning goes on at the closing quote itself: in text that is not well-formed JSON it
      // may be the quote that opens the next key.
      out = Span{begin, end, q >= s.size() ? s.size() : q};
      return true;
    }
    // Numbers and other bare values run to the next delimiter.
    size_t end = p;
    while (end < s.size() && std::strchr(",}] \t\r\n\\\"", s[end]) == nullptr) ++end;
    if (end == p || s.compare(p, end - p, "null") == 0) return false;
    out = Span{p, end, end};
    return true;
  }
  return false;
}

// A "token=" URL query parameter.
bool matchUrlToken(std::string_view s, size_t at, Span& out) {
  if (at == 0 || (s[at - 1] != '?' && s[at - 1] != '&')) return false;
  size_t begin = at + 6;
  size_t end = begin;
  while (end < s.size() && std::strchr("&#\"' \t\r\n\\", s[end]) == nullptr) ++end;
  if (end == begin) return false;
  out = Span{begin, end, end};
  return true;
}

}  // namespace

bool DHCredentialMask::apply(std::string& text, size_t from) {
  if (from >= text.size()) return false;
  std::string_view s = std::string_view(text).substr(from);
  std::string out;
  bool changed = false;
  size_t copied = 0;  // bytes of `s` already in `out`
  auto replace = [&](const Span& span) {
    if (!changed) {
      // The same room as the text had, so that a caller appending a line end does not move it.
      out.reserve(text.capacity());
      out.append(text, 0, from);
      changed = true;
    }
    out.append(s.substr(copied, span.begin - copied));
    out.append(kMasked);
    copied = span.end;
  };

  size_t nextQuote = 0;
  size_t nextToken = 0;
  const char* base = s.data();
  auto findQuote = [&](size_t from) -> size_t {
    const void* hit = from < s.size() ? std::memchr(base + from, '"', s.size() - from) : nullptr;
    return hit ? static_cast<const char*>(hit) - base : std::string_view::npos;
  };
  auto findToken = [&](size_t from) -> size_t {
    // '=' is rare in log text (Base64 has it only as padding), so look for it, then "token".
    for (size_t at = from + 5; at < s.size();) {
      const void* hit = std::memchr(base + at, '=', s.size() - at);
      if (!hit) break;
      size_t eq = static_cast<const char*>(hit) - base;
      if (s.compare(eq - 5, 5, "token") == 0) return eq - 5;
      at = eq + 1;
    }
    return std::string_view::npos;
  };
  nextQuote = findQuote(0);
  nextToken = findToken(0);
  while (nextQuote != std::string_view::npos || nextToken != std::string_view::npos) {
    Span span;
    if (nextQuote <= nextToken) {
      if (matchCredential(s, nextQuote, span)) {
        replace(span);
        nextQuote = findQuote(span.resume);
        if (nextToken < span.resume) nextToken = findToken(span.resume);
      } else {
        nextQuote = findQuote(nextQuote + 1);
      }
    } else {
      if (matchUrlToken(s, nextToken, span)) {
        replace(span);
        if (nextQuote < span.resume) nextQuote = findQuote(span.resume);
        nextToken = findToken(span.resume);
      } else {
        nextToken = findToken(nextToken + 1);
      }
    }
  }
  if (!changed) return false;
  out.append(s.substr(copied));
  text = std::move(out);
  return true;
}

}  // namespace tavelin
