/*
 * Turns each happening into one flushed output line: line() takes the time, has readable() mask,
 * escape and shorten the text, and holds the lock just for the write.
 */
#include "apps/dh-demo/DemoTimeline.h"

#include <algorithm>

#include "core/util/DHCredentialMask.h"

namespace dhdemo {

DemoTimeline::DemoTimeline(std::FILE* out) : out_(out), start_(std::chrono::steady_clock::now()) {}

double DemoTimeline::elapsedSeconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

std::string DemoTimeline::readable(std::string_view text) {
  // Masking sees the whole text before the cut; cutting first could leave part of a credential
  // that no longer looks like one.
  std::string masked = tavelin::DHCredentialMask::masked(text);
  std::string out;
  out.reserve(std::min(masked.size(), kMaxText) + 16);
  for (char c : masked) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out += '?';
    } else {
      out += c;
    }
  }
  if (out.size() > kMaxText) {
    // Sizes count escaped bytes: if masking changes nothing, 200 newlines become 400 bytes, are
    // cut to 300 and marked "(400 bytes)".
    size_t cut = kMaxText;
    // Back up to the start of a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    size_t total = out.size();
    out.erase(cut);
    out += "… (" + std::to_string(total) + " bytes)";
  }
  return out;
}

void DemoTimeline::line(std::string_view kind, std::string_view text) {
  double t = elapsedSeconds();
  std::string body = readable(text);
  std::lock_guard<std::mutex> lock(mutex_);
  std::fprintf(out_, "[%8.3f] %-9.*s %s\n", t, static_cast<int>(kind.size()), kind.data(),
               body.c_str());
  std::fflush(out_);
}

}  // namespace dhdemo
