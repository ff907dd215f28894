// The widget page the simulator serves at its widget path: a small HTML page that uses the
// bridge as a service page does. It posts "onload" when it has loaded, sends questions typed
// into its input box and toggles mute; a debug panel (hidden until its "..." button is pressed,
// or shown at once with "debug" in the URL) sends every message type native code understands.
// It shows the messages and commands native code hands it and keeps them in window.dhReceived
// ({fn, arg} in order). It talks back through the script message handler "postMessage" with
// JSON text of {"type": ..., "content": ...}.
//
// Stateless; any thread.
#pragma once

#include <string>

namespace dhsim {

class WidgetPage {
 public:
  static const std::string& html();
};

}  // namespace dhsim
