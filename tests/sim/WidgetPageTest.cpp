// The widget page over plain HTTP on the signalling port.
#include <gtest/gtest.h>

#include "sim/Simulator.h"
#include "tests/sim/SimClient.h"

using dhsim::Simulator;

namespace {

// Fetches the widget page by HTTP from the simulator's port, checks its type and the script pieces
// it must contain, then opens a WebSocket there.
TEST(WidgetPageTest, ServedAtTheWidgetPathBesideTheWebSocket) {
  Simulator sim;
  ASSERT_TRUE(sim.start());
  EXPECT_EQ(sim.widgetUrl(),
            "http://127.0.0.1:" + std::to_string(sim.port()) + "/cloud/mobile/widget");
  // The query string must not affect which page is found.
  auto page = simtest::httpGet(sim.port(), "/cloud/mobile/widget?x=1");
  ASSERT_TRUE(page.ok);
  EXPECT_EQ(page.status, 200u);
  // Only the start is compared, so a charset may follow.
  EXPECT_EQ(page.contentType.rfind("text/html", 0), 0u) << page.contentType;
  for (const char* needle : {"function handleMessageReceived", "function handleCommandReceived",
                             "messageHandlers.postMessage", "post('onload'"}) {
    EXPECT_NE(page.body.find(needle), std::string::npos) << needle;
  }
  EXPECT_EQ(simtest::httpGet(sim.port(), "/elsewhere").status, 404u);

  simtest::SimClient client;  // the same port still upgrades
  EXPECT_TRUE(client.connect(sim.port(), Simulator::kSignallingPath));
}

}  // namespace
