/*
 * Builds the table of factories for the headless web view, camera, app info and audio objects, and
 * registers it during static initialisation. Building the table creates none of those objects,
 * because each lambda does its work when it is called.
 */
#include "platform/headless/HeadlessBackend.h"

#include "platform/headless/HeadlessAppInfo.h"
#include "platform/headless/HeadlessAudio.h"
#include "platform/headless/HeadlessCamera.h"
#include "platform/headless/HeadlessWebView.h"

namespace platform::headless {

BackendInfo HeadlessBackend::info() {
  BackendInfo info;
  info.name = Backend::kHeadless;
  info.factories.webView = [](const Rect& frame, std::shared_ptr<WebViewConfiguration> config) {
    // The cast yields a pointer to the interface type that shares ownership with the concrete
    // view. The configuration is moved on, so the lambda keeps no reference to it.
    return std::static_pointer_cast<WebView>(HeadlessWebView::create(frame, std::move(config)));
  };
  info.factories.camera = [] { return std::static_pointer_cast<Camera>(HeadlessCamera::create()); };
  info.factories.appInfo = [] {
    return std::static_pointer_cast<AppInfo>(std::make_shared<HeadlessAppInfo>());
  };
  info.factories.audioSession = [] { return HeadlessAudio::session(); };
  info.factories.audioComponent = [] { return HeadlessAudio::remoteIOComponent(); };
  return info;
}

namespace {
// Registered as the library loads, so the default backend is there before main().
[[maybe_unused]] const bool registered = [] {
  Backend::registerBackend(HeadlessBackend::info());
  return true;
}();
}  // namespace

}  // namespace platform::headless
