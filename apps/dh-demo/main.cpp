// dh-demo: the sample host app. Embeds the cloud view in a headless window, talks to the
// embedded service simulator (or to --url) and prints the session's timeline. See --help.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "apps/dh-demo/DemoApp.h"
#include "apps/dh-demo/DemoOptions.h"
#include "apps/dh-demo/DemoTimeline.h"
#include "sim/CommandLine.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  dhdemo::DemoOptionsResult parsed = dhdemo::parseDemoOptions(args);
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "%s\n", dhsim::CommandLine::refusal("dh-demo", parsed.error).c_str());
    return 2;
  }
  if (parsed.options.help) {
    std::fputs(dhdemo::kDemoUsage, stdout);
    return 0;
  }
  // A reader of our output that goes away must not kill the session mid-teardown.
  signal(SIGPIPE, SIG_IGN);

  dhdemo::DemoTimeline timeline(stdout);
  auto app = std::make_shared<dhdemo::DemoApp>(std::move(parsed.options), timeline);
  return app->run();
}
