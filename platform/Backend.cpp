/*
 * Keeps the registered backends by name in one mutex-guarded registry and settles which of them is
 * in use. A selection looks the name up, asks the backend whether it can run, activates it if its
 * name is new and then records it as current. Asking for the current backend or its factories
 * triggers a default selection when none is recorded. The network factories share the registry but
 * take no part in selection.
 */
#include "platform/Backend.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace platform {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, BackendInfo> backends;
  // Registering a name again does not remove it from here, so activation is claimed once per name.
  std::vector<std::string> activated;
  std::string current;  // empty until selected
  NetworkFactories network;
};

Registry& registry() {
  // Lives until the process ends: objects released at exit may still ask for a factory.
  static Registry* const r = new Registry();
  return *r;
}

// Reads one factory through a pointer to member: the backend's own if set, else headless's, else
// an empty function when headless is not registered. The caller must hold r.mutex.
template <typename F>
F orHeadless(const F& own, F BackendFactories::*field, const Registry& r) {
  if (own) return own;
  auto it = r.backends.find(Backend::kHeadless);
  return it == r.backends.end() ? F{} : it->second.factories.*field;
}

}  // namespace

void Backend::registerBackend(BackendInfo info) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto name = info.name;
  r.backends[name] = std::move(info);
}

std::vector<std::string> Backend::registeredNames() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<std::string> names;
  for (const auto& entry : r.backends) names.push_back(entry.first);
  return names;
}

std::string Backend::select(const std::string& name) {
  std::string wanted = name.empty() ? kHeadless : name;
  // A variable that is set but empty counts as unset. With "headless" in it, select("desktop")
  // looks up headless.
  if (const char* env = std::getenv(kEnvironmentVariable); env && *env) wanted = env;
  auto& r = registry();
  std::function<std::optional<std::string>()> check;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.backends.find(wanted);
    if (it == r.backends.end()) {
      std::fprintf(stderr, "platform: backend \"%s\" is not linked in; using headless\n",
                   wanted.c_str());
      wanted = kHeadless;
    } else {
      check = it->second.unavailableReason;
    }
  }
  // Outside the lock: the check may open a display.
  if (check) {
    if (auto why = check()) {
      std::fprintf(stderr, "platform: backend \"%s\" cannot run here (%s); using headless\n",
                   wanted.c_str(), why->c_str());
      wanted = kHeadless;
    }
  }
  std::function<void()> activate;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    bool first = std::find(r.activated.begin(), r.activated.end(), wanted) == r.activated.end();
    auto it = r.backends.find(wanted);
    if (first && it != r.backends.end()) {
      activate = it->second.activate;
      // Marked before activate runs, so a second select() of this name meanwhile does not run it
      // again.
      r.activated.push_back(wanted);
    }
  }
  // Run unlocked because activate may call back into the registry, whose mutex is not recursive.
  if (activate) activate();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.current = wanted;
  return wanted;
}

std::string Backend::current() {
  {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.current.empty()) return r.current;
  }
  // The block above has released the mutex, which select() takes itself.
  return select();
}

BackendFactories Backend::factories() {
  // Resolved before locking, since current() takes the same mutex and may run a whole selection.
  auto name = current();
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  BackendFactories own;
  if (auto it = r.backends.find(name); it != r.backends.end()) own = it->second.factories;
  BackendFactories f;
  f.webView = orHeadless(own.webView, &BackendFactories::webView, r);
  f.camera = orHeadless(own.camera, &BackendFactories::camera, r);
  f.appInfo = orHeadless(own.appInfo, &BackendFactories::appInfo, r);
  f.audioSession = orHeadless(own.audioSession, &BackendFactories::audioSession, r);
  f.audioComponent = orHeadless(own.audioComponent, &BackendFactories::audioComponent, r);
  f.windowBackend = own.windowBackend;  // headless windows are not drawn
  return f;
}

void Backend::registerNetwork(NetworkFactories factories) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.network = std::move(factories);
}

NetworkFactories Backend::network() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.network;
}

}  // namespace platform
