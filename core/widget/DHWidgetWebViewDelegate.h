// The listener of a DHWidgetWebView: told when the widget page has finished loading and given
// every value the page posts to the script message handler "postMessage". Every callback is
// optional (the default does nothing).
//
// Main thread: the widget web view calls these from the main run loop. The widget web view
// holds its listener weakly.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "platform/Export.h"

namespace platform {
class WebViewConfiguration;
}

namespace tavelin {

class DHKIT_EXPORT DHWidgetWebViewDelegate {
 public:
  virtual ~DHWidgetWebViewDelegate() = default;

  // Once per inner web view, before it is created: the listener may change the configuration.
  virtual void setWebViewConfig(const std::shared_ptr<platform::WebViewConfiguration>& /*config*/) {
  }
  // After each navigation of the inner web view has finished (again after a reload).
  virtual void loadFinish() {}
  // A value the page posted to "postMessage", unchanged (the widget page posts JSON text).
  virtual void handleReceiveMessage(const nlohmann::json& /*message*/) {}
};

}  // namespace tavelin
