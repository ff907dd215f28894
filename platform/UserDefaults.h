// The app's persistent key-value store (its "user defaults"): one JSON file per app, private
// to the user, holding one JSON object whose member names are the keys. Keys are data only;
// they never become part of a path.
//
// The file is <data dir>/<app>/defaults.json, where <data dir> is $XDG_DATA_HOME or
// ~/.local/share; the host app (or a test) may point the store elsewhere. The file is read once,
// on first use. Every change is written before the setter returns, atomically: a temporary file
// in the same directory is written and fsynced, renamed over the file, and the directory fsynced,
// so a crash leaves either the old or the new contents.
//
// A file that cannot be parsed reads as empty and status() reports Corrupt; the file is left as
// it is until the next successful write replaces it. Nothing here logs.
//
// Any thread: every operation takes the store's mutex.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/Export.h"

namespace platform {

struct DHKIT_EXPORT UserDefaultsStatus {
  enum class Code {
    Ok,       // read (or no file yet) / written
    Corrupt,  // the file is not a JSON object; it reads as empty
    IoError,  // the file could not be read or written
  };
  Code code = Code::Ok;
  std::string detail;  // what failed, for the host app's own diagnostics
  bool ok() const { return code == Code::Ok; }
};

class DHKIT_EXPORT UserDefaults {
 public:
  // A store kept in `file`. Nothing is read until first use.
  explicit UserDefaults(std::filesystem::path file);
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // The process-wide store of this app. Its file is the one set with setStandardPath(), else
  // defaultPath(appName()).
  static std::shared_ptr<UserDefaults> standard();
  // Points the process-wide store at `file` (empty: back to the default) and drops the current
  // instance, so the next standard() reads the new file.
  static void setStandardPath(std::filesystem::path file);
  // The app name used for the default path; defaults to the program's name.
  static void setAppName(std::string name);
  static std::string appName();
  // <$XDG_DATA_HOME or ~/.local/share>/<app>/defaults.json. The app name is reduced to one path
  // component (no separators, not "." or "..").
  static std::filesystem::path defaultPath(const std::string& app);

  // The value under `key`, or absent.
  std::optional<nlohmann::json> value(const std::string& key);
  // Stores `value` under `key` (replacing any previous one) and writes the file. Returns the
  // write's status; on failure the stored value is kept in memory only.
  UserDefaultsStatus setValue(const std::string& key, nlohmann::json value);
  // Removes `key` and writes the file.
  UserDefaultsStatus removeValue(const std::string& key);
  // The status of the first read (Ok, Corrupt or IoError), or of the last write since.
  UserDefaultsStatus status();
  const std::filesystem::path& path() const { return path_; }

 private:
  void loadLocked();
  UserDefaultsStatus writeLocked();

  const std::filesystem::path path_;
  std::mutex mutex_;
  bool loaded_ = false;
  nlohmann::json values_ = nlohmann::json::object();
  UserDefaultsStatus status_;
};

}  // namespace platform
