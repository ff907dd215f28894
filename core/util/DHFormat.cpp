#include "core/util/DHFormat.h"

#include <algorithm>
#include <cstdio>

namespace tavelin {
namespace {

// The digits at `i` as a number, capped at kMaxFieldWidth; `i` moves past them.
int cappedNumber(std::string_view text, size_t& i) {
  int n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = std::min(kMaxFieldWidth, n * 10 + (text[i] - '0'));
  }
  return n;
}

// "%", the flags, the width and the precision of `directive` (which holds only those
// characters), with width and precision capped; a stray second "." and what follows is dropped.
std::string cappedDirective(std::string_view directive) {
  std::string f = "%";
  size_t i = 1;
  for (; i < directive.size() &&
         std::string_view("-+ #0").find(directive[i]) != std::string_view::npos;
       ++i) {
    f += directive[i];
  }
  if (i < directive.size() && directive[i] >= '1' && directive[i] <= '9') {
    f += std::to_string(cappedNumber(directive, i));
  }
  if (i < directive.size() && directive[i] == '.') {
    ++i;
    f += '.';
    f += std::to_string(cappedNumber(directive, i));
  }
  return f;
}

void appendNumber(std::string& out, std::string_view directive, char conv, const FormatArg& arg) {
  // Rebuild a printf directive with a fixed length modifier for the value's C type. With the
  // capped width and precision the longest result (%f of 1e308) fits the buffer.
  std::string f = cappedDirective(directive);
  char buf[512];
  int n = 0;
  switch (conv) {
    case 'd':
    case 'i':
      f += "lld";
      n = std::snprintf(buf, sizeof buf, f.c_str(),
                        static_cast<long long>(arg.kind == FormatArg::Kind::Double
                                                   ? detail::saturatingCast<int64_t>(arg.d)
                                                   : arg.i));
      break;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      f += "ll";
      f += conv;
      n = std::snprintf(
          buf, sizeof buf, f.c_str(),
          static_cast<unsigned long long>(arg.kind == FormatArg::Kind::Double
                                              ? detail::saturatingCast<uint64_t>(arg.d)
                                              : arg.u));
      break;
    default:  // f, F, e, E, g, G
      f += conv;
      n = std::snprintf(buf, sizeof buf, f.c_str(), arg.d);
      break;
  }
  if (n > 0) out.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

void appendText(std::string& out, const FormatArg& arg) {
  if (arg.kind == FormatArg::Kind::Text) {
    out += arg.textView();
    return;
  }
  char buf[64];
  int n = 0;
  if (arg.kind == FormatArg::Kind::Int)
    n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(arg.i));
  if (arg.kind == FormatArg::Kind::UInt)
    n = std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(arg.u));
  if (arg.kind == FormatArg::Kind::Double) n = std::snprintf(buf, sizeof buf, "%g", arg.d);
  if (n > 0) out.append(buf, static_cast<size_t>(n));
}

}  // namespace

size_t formattedSizeHint(std::string_view format, std::span<const FormatArg> args) {
  size_t size = format.size();
  for (const auto& a : args) size += a.kind == FormatArg::Kind::Text ? a.textView().size() : 20;
  return size;
}

std::string formatArgs(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(formattedSizeHint(format, args));
  formatArgsInto(out, format, args);
  return out;
}

void formatArgsInto(std::string& out, std::string_view format, std::span<const FormatArg> args) {
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    size_t j = pct + 1;
    if (j >= format.size()) {
      out += '%';
      break;
    }
    if (format[j] == '%') {
      out += '%';
      i = j + 1;
      continue;
    }
    // flags, width, precision
    size_t directiveEnd = j;
    while (directiveEnd < format.size() &&
           std::string_view("-+ #0123456789.").find(format[directiveEnd]) !=
               std::string_view::npos) {
      ++directiveEnd;
    }
    std::string_view directive = format.substr(pct, directiveEnd - pct);
    // length modifiers are accepted and ignored: the argument's own type decides.
    size_t k = directiveEnd;
    while (k < format.size() &&
           std::string_view("hlLqjzt").find(format[k]) != std::string_view::npos)
      ++k;
    if (k >= format.size()) {
      out.append(format.substr(pct));
      break;
    }
    char conv = format[k];
    i = k + 1;
    const FormatArg* arg = next < args.size() ? &args[next] : nullptr;
    switch (conv) {
      case '@':
      case 's':
        ++next;
        if (arg) appendText(out, *arg);
        break;
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        ++next;
        if (!arg) break;
        if (arg->kind == FormatArg::Kind::Text) {
          out += arg->textView();
        } else {
          appendNumber(out, directive, conv, *arg);
        }
        break;
      default:
        // Not a conversion we know: keep the text as it stands.
        out.append(format.substr(pct, i - pct));
        break;
    }
  }
}

}  // namespace tavelin
