// The command line of dh-demo: what to connect to, the account, what to ask once the session is
// ready, and how long to run. parseDemoOptions() never exits; the caller prints the one-line
// error with "see --help" and ends with status 2.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dhdemo {

// One thing to send once the session is ready, in command-line order.
struct DemoRequest {
  enum class Kind { Query, Render };
  Kind kind = Kind::Query;
  std::string text;
};

struct DemoOptions {
  // The service's signalling URL (ws:// or wss://); absent: the embedded simulator.
  std::optional<std::string> url;
  std::optional<std::string> appId;
  std::optional<std::string> appKey;
  std::optional<std::string> token;
  std::optional<std::string> projectId;
  std::string caFile;  // extra trusted CA certificates (PEM) for wss:// and https://
  std::vector<DemoRequest> requests;
  std::optional<double> seconds;  // absent: run until standard input closes
  bool noWidget = false;
  bool noMediaLines = false;  // the app does not watch the media (no poll timer)
  bool video = false;
  bool desktop = false;    // a window (desktop backend) instead of the headless one
  std::string screenshot;  // --desktop: a PNG of the window, taken once the session is ready
  std::string snapshot;    // the last remote frame as PNG, written when the session ends
  std::string record;      // what was received (audio and video) as a WebM file
  // Which kit log lines reach standard error: 1 (or less) everything, 2 warnings and errors,
  // 3 errors, 4 (or more) none.
  int logLevel = 4;
  bool help = false;
};

struct DemoOptionsResult {
  DemoOptions options;
  std::string error;  // not empty: the one-line reason the arguments were refused
};

// Parses argv[1..] ("--flag value" or "--flag=value").
DemoOptionsResult parseDemoOptions(const std::vector<std::string>& args);

extern const char* const kDemoUsage;

}  // namespace dhdemo
