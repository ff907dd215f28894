/*
 * Collects console log lines by installing a DHLogger sink that copies them into a vector. One
 * mutex guards the vector, so tests can query it while other threads log.
 */
#include "testsupport/LogCapture.h"

#include <algorithm>

namespace testsupport {

LogCapture::LogCapture() {
  tavelin::DHLogger::setConsoleSink([this](std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line);
  });
}

// Installs no sink instead of restoring an earlier one, so an outer capture would stop receiving
// lines.
LogCapture::~LogCapture() { tavelin::DHLogger::setConsoleSink(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

// Must not take the mutex itself: count() locks it, and std::mutex is not recursive.
bool LogCapture::has(std::string_view line) const { return count(line) > 0; }

bool LogCapture::contains(std::string_view part) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

size_t LogCapture::count(std::string_view line) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

}  // namespace testsupport
