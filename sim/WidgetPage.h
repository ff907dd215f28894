// The widget page the simulator serves at its widget path: a small HTML page that shows the
// messages and commands native code hands it and talks back through the script message handler
// "postMessage" with JSON text of {"type": ..., "content": ...}.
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
