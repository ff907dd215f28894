// The platform backends: the implementations behind the platform interfaces (web views, the
// camera, audio, app metadata, window rendering, and the network pieces), each a library of its
// own that registers itself here. The host app chooses one once at start-up; the interfaces ask
// the chosen one for their objects and never name a backend themselves.
//
//   platform::desktop::registerBackend();            // link dhkit_platform_desktop for this one
//   platform::Backend::select("desktop");            // headless where no display exists
//
// The environment variable DH_PLATFORM_BACKEND ("headless" or "desktop") overrides the name
// the host app asks for, so a test run can switch every program without rebuilding it. Until a
// backend is selected, the first interface that needs one selects the default: "headless"
// unless the variable says otherwise. select() may be called again (tests switch backends
// between cases); objects made before keep the backend they were made by.
//
// The network pieces (WebSocket, HTTP client) are one backend of their own, registered with
// registerNetwork() and used whatever the platform backend is.
//
// Threads: registration and selection on the main thread before the kit runs; factories() from
// any thread. Ownership: the registry keeps the registered factories for the whole process.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Export.h"
#include "platform/Geometry.h"

namespace platform {

class AppInfo;
class AudioComponent;
class AudioSession;
class Camera;
class HttpClient;
class WebSocket;
class WebView;
class WebViewConfiguration;
class Window;
class WindowBackend;
struct WebSocketOptions;
class AudioOutput;
struct AudioOutputFormat;

// What a backend makes. An empty function falls back to the headless backend's.
struct DHKIT_EXPORT BackendFactories {
  std::function<std::shared_ptr<WebView>(const Rect& frame,
                                         std::shared_ptr<WebViewConfiguration> configuration)>
      webView;
  std::function<std::shared_ptr<Camera>()> camera;
  std::function<std::shared_ptr<AppInfo>()> appInfo;
  std::function<std::shared_ptr<AudioSession>()> audioSession;
  // The I/O component findNext() finds first.
  std::function<std::shared_ptr<AudioComponent>()> audioComponent;
  // Plays decoded audio (the speaker).
  std::function<std::shared_ptr<AudioOutput>(const AudioOutputFormat& format)> audioOutput;
  // The renderer of a window the host app made (null: the window is not drawn).
  std::function<std::shared_ptr<WindowBackend>(Window& window)> windowBackend;
};

struct DHKIT_EXPORT BackendInfo {
  std::string name;
  // Why the backend cannot run here (no display, say); nullopt when it can.
  std::function<std::optional<std::string>()> unavailableReason;
  // Run once when the backend is first selected (opening the display, hooking the run loop).
  std::function<void()> activate;
  BackendFactories factories;
};

struct DHKIT_EXPORT NetworkFactories {
  std::function<std::shared_ptr<WebSocket>(const std::string& url, const WebSocketOptions& options)>
      webSocket;
  std::function<std::shared_ptr<HttpClient>()> httpClient;
};

class DHKIT_EXPORT Backend {
 public:
  static constexpr const char* kEnvironmentVariable = "DH_PLATFORM_BACKEND";
  static constexpr const char* kHeadless = "headless";
  static constexpr const char* kDesktop = "desktop";

  // Adds (or replaces) a backend by name.
  static void registerBackend(BackendInfo info);
  static std::vector<std::string> registeredNames();

  // Selects a backend: the environment variable when set, else `name` (empty: "headless").
  // A backend that is not registered or cannot run here gives one error line on standard
  // error and the headless backend instead. Returns the name of the backend now in use.
  static std::string select(const std::string& name = {});
  // The backend in use (selecting the default on first use).
  static std::string current();
  // The factories of the backend in use (selecting the default on first use).
  static BackendFactories factories();

  static void registerNetwork(NetworkFactories factories);
  static NetworkFactories network();
};

}  // namespace platform
