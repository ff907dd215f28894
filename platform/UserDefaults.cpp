/*
 * Keeps a JSON object in memory and mirrors it to one file. Each operation on a store locks its
 * mutex and calls loadLocked(), which reads the file the first time; the two mutators then change
 * values_ and rewrite the whole file through writeLocked(). A second, global mutex guards the
 * process-wide instance together with the path and app name it is built from.
 */
#include "platform/UserDefaults.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

std::mutex gStandardMutex;
std::shared_ptr<UserDefaults> gStandard;
std::filesystem::path gStandardPath;
std::string gAppName;

// Reads errno, so it must run before any other call that could change it.
std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Writes all of `data` to `fd`, retrying short writes and interruptions.
bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write advances the offset, so the next pass sends only the rest: 10 bytes with 4
    // written continues at byte 4.
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : path_(std::move(file)) {}

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  std::lock_guard<std::mutex> lock(gStandardMutex);
  if (!gStandard) {
    std::string app = gAppName.empty() ? std::string(program_invocation_short_name) : gAppName;
    gStandard =
        std::make_shared<UserDefaults>(gStandardPath.empty() ? defaultPath(app) : gStandardPath);
  }
  return gStandard;
}

void UserDefaults::setStandardPath(std::filesystem::path file) {
  std::lock_guard<std::mutex> lock(gStandardMutex);
  gStandardPath = std::move(file);
  // Drops only the shared reference; code that already holds the old store goes on using it with
  // its old path.
  gStandard.reset();
}

void UserDefaults::setAppName(std::string name) {
  std::lock_guard<std::mutex> lock(gStandardMutex);
  gAppName = std::move(name);
  gStandard.reset();
}

std::string UserDefaults::appName() {
  std::lock_guard<std::mutex> lock(gStandardMutex);
  return gAppName.empty() ? std::string(program_invocation_short_name) : gAppName;
}

std::filesystem::path UserDefaults::defaultPath(const std::string& app) {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // The XDG rules ignore a relative XDG_DATA_HOME.
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && home[0] ? home : "/tmp") / ".local" / "share";
  }
  std::string name;
  // Turning separators into underscores keeps the name to one directory level: "a/b" becomes
  // "a_b".
  for (char c : app) name.push_back(c == '/' ? '_' : c);
  if (name.empty() || name == "." || name == "..") name = "app";
  return base / name / "defaults.json";
}

void UserDefaults::loadLocked() {
  if (loaded_) return;
  // Set before reading, so a failed read is not tried again; its status stays until a write
  // replaces it.
  loaded_ = true;
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // Tells a file that exists but won't open, an error, from one not yet created.
    if (std::filesystem::exists(path_, ec)) {
      status_ = {UserDefaultsStatus::Code::IoError, "cannot read " + path_.string()};
    }
    return;  // no file yet: empty, Ok
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    status_ = {UserDefaultsStatus::Code::IoError, "cannot read " + path_.string()};
    return;
  }
  // With exceptions turned off, a syntax error comes back as a discarded value.
  nlohmann::json parsed = nlohmann::json::parse(buffer.str(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    status_ = {UserDefaultsStatus::Code::Corrupt, path_.string() + " is not a JSON object"};
    return;
  }
  values_ = std::move(parsed);
}

UserDefaultsStatus UserDefaults::writeLocked() {
  const std::filesystem::path dir = path_.parent_path().empty() ? "." : path_.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return {UserDefaultsStatus::Code::IoError, "cannot create " + dir.string()};

  // The replace handler substitutes invalid UTF-8 in strings, where the default one would throw.
  const std::string text = values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // The temporary file sits beside its target because rename() is atomic only within one
  // filesystem.
  std::string tmpl = (dir / (path_.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // created with mode 0600
  if (fd < 0) return {UserDefaultsStatus::Code::IoError, errnoText("mkstemp")};
  if (!writeAll(fd, text) || ::fsync(fd) != 0) {
    // The status is built first, since close() and unlink() may overwrite errno.
    UserDefaultsStatus st{UserDefaultsStatus::Code::IoError, errnoText("write")};
    ::close(fd);
    ::unlink(tmpl.c_str());
    return st;
  }
  if (::close(fd) != 0) {
    UserDefaultsStatus st{UserDefaultsStatus::Code::IoError, errnoText("close")};
    ::unlink(tmpl.c_str());
    return st;
  }
  if (::rename(tmpl.c_str(), path_.c_str()) != 0) {
    UserDefaultsStatus st{UserDefaultsStatus::Code::IoError, errnoText("rename")};
    ::unlink(tmpl.c_str());
    return st;
  }
  // Make the rename itself durable.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on the new contents are already in place, so an error means only that the rename may
  // not survive a crash.
  if (dfd < 0) return {UserDefaultsStatus::Code::IoError, errnoText("open dir")};
  const int rc = ::fsync(dfd);
  ::close(dfd);
  if (rc != 0) return {UserDefaultsStatus::Code::IoError, errnoText("fsync dir")};
  return {};
}

std::optional<nlohmann::json> UserDefaults::value(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

UserDefaultsStatus UserDefaults::setValue(const std::string& key, nlohmann::json value) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  values_[key] = std::move(value);
  // A successful write also clears an earlier Corrupt or IoError.
  status_ = writeLocked();
  return status_;
}

UserDefaultsStatus UserDefaults::removeValue(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  // Erasing an absent key changes nothing, yet the file is still written.
  values_.erase(key);
  status_ = writeLocked();
  return status_;
}

UserDefaultsStatus UserDefaults::status() {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  return status_;
}

}  // namespace platform
