/*
 * Turns the arguments into a DemoOptions or a one-line error. The table in parseDemoOptions()
 * lists the flags and their kinds, CommandLine parses the arguments by it, and the loop copies
 * each value into its field, adding checks for URLs and paths. Combinations of flags are checked
 * last. The first problem found in the loop ends it, so the options may be half filled in and the
 * caller has to look at the error first.
 */
#include "apps/dh-demo/DemoOptions.h"

#include <unistd.h>

#include "sim/CommandLine.h"

namespace dhdemo {

// The parser does not read this text, so a flag added to the table below needs its line here as
// well.
const char* const kDemoUsage =
    "usage: dh-demo [options]\n"
    "Runs a digital-human session in a headless window and prints its timeline. Without --url\n"
    "it starts the service simulator in-process on free loopback ports.\n"
    "  --url URL         the service's signalling URL (ws:// or wss://); on this machine\n"
    "                    (127.0.0.1, localhost, [::1]) its room's media uses loopback\n"
    "  --app-id ID       application identifier\n"
    "  --app-key KEY     application key\n"
    "  --token TOKEN     account token\n"
    "  --project-id ID   project identifier\n"
    "  --ca-file PATH    extra trusted CA certificates (PEM) for wss:// and https://\n"
    "  --say TEXT        ask TEXT once the session is ready (may repeat)\n"
    "  --render TEXT     have the digital human speak TEXT once ready (may repeat)\n"
    "  --seconds N       stop after N seconds; without it, run until standard input closes\n"
    "                    and the answers to what was asked have arrived\n"
    "  --no-widget       no widget page\n"
    "  --no-media-lines  no video, speaking or stats lines (the media still flows); for\n"
    "                    measuring the kit alone, without the app's 10 ms media poll\n"
    "  --video           publish the (synthetic) camera; enables /face and /gesture\n"
    "  --desktop         show the video and the widget page in a window (needs a display)\n"
    "  --screenshot PATH with --desktop: a PNG of the window two seconds after ready\n"
    "  --snapshot PATH   when the app ends, the last video frame received as a PNG\n"
    "  --record PATH     the audio and video received, as a WebM file (VP8, Opus)\n"
    "  --log-level N     kit log lines on standard error: 1 all, 2 warnings and errors,\n"
    "                    3 errors, 4 none (default; the timeline shows what matters)\n"
    "  --help            this text\n"
    "Lines on standard input are questions; /render TEXT, /mute, /unmute, /pause, /resume,\n"
    "/face, /gesture and /quit do what they say. Exit status: 0 after a session that became\n"
    "ready, 1 when it never did (within 30 seconds) or the service refused it, 2 for bad\n"
    "arguments.\n";

namespace {

// Searching backwards from position 0 can match only at the start, so a mismatch does not scan the
// whole string.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Why a file cannot be written at `path` later on (its folder is missing or not writable);
// empty when it can.
std::string unwritable(const std::string& flag, const std::string& path) {
  if (path.empty()) return flag + " needs a file name";
  if (path.back() == '/') return flag + " needs a file name, not a folder";
  auto slash = path.rfind('/');
  // "clip.webm" gives ".", "out/clip.webm" gives "out", and "/clip.webm" gives "/", where the
  // plain substring would be empty.
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // Tests the folder because the file itself need not exist yet.
  if (access(folder.c_str(), W_OK) != 0) return flag + ": cannot write in " + folder;
  return {};
}

}  // namespace

DemoOptionsResult parseDemoOptions(const std::vector<std::string>& args) {
  using Kind = dhsim::CommandLine::Kind;
  // Built once, on the first call. The entries without a kind are the plain switches, for which
  // the loop reads no value.
  static const dhsim::CommandLine kLine({
      {"--help"},
      {"--url", Kind::Text},
      {"--app-id", Kind::Text},
      {"--app-key", Kind::Text},
      {"--token", Kind::Text},
      {"--project-id", Kind::Text},
      {"--ca-file", Kind::Text},
      {"--say", Kind::Text},
      {"--render", Kind::Text},
      {"--seconds", Kind::Number, 0, 1e7},
      {"--log-level", Kind::Integer, -1000, 1000},
      {"--no-widget"},
      {"--no-media-lines"},
      {"--video"},
      {"--desktop"},
      {"--screenshot", Kind::Text},
      {"--snapshot", Kind::Text},
      {"--record", Kind::Text},
  });
  DemoOptionsResult result;
  DemoOptions& o = result.options;
  auto parsed = kLine.parse(args);
  if (!parsed.error.empty()) {
    result.error = parsed.error;
    return result;
  }
  // A repeated flag overwrites its earlier value, except --say and --render, which append to one
  // shared list and so keep their order relative to each other.
  for (const auto& option : parsed.options) {
    const std::string& flag = option.name;
    const std::string& value = option.text;
    // Only notes the request and goes on, so a bad argument elsewhere still produces an error.
    if (flag == "--help") {
      o.help = true;
    } else if (flag == "--url") {
      if (!startsWith(value, "ws://") && !startsWith(value, "wss://")) {
        result.error = "--url must be a ws:// or wss:// URL";
        return result;
      }
      if (value.find_first_of(" \t\r\n") != std::string::npos) {
        result.error = "--url must not contain blanks";
        return result;
      }
      o.url = value;
    } else if (flag == "--screenshot") {
      // An empty screenshot field means the flag was not given, so an empty name cannot be
      // accepted as a value.
      if (value.empty()) {
        result.error = "--screenshot needs a file name";
        return result;
      }
      o.screenshot = value;
    } else if (flag == "--snapshot" || flag == "--record") {
      // An empty answer means the path passed, so the error field can take the result directly.
      result.error = unwritable(flag, value);
      if (!result.error.empty()) return result;
      (flag == "--snapshot" ? o.snapshot : o.record) = value;
    } else if (flag == "--app-id") {
      o.appId = value;
    } else if (flag == "--app-key") {
      o.appKey = value;
    } else if (flag == "--token") {
      o.token = value;
    } else if (flag == "--project-id") {
      o.projectId = value;
    } else if (flag == "--ca-file") {
      // Checks only that the file can be read, not that it holds certificates. An empty value is
      // refused, as an empty caFile stands for none.
      if (value.empty() || access(value.c_str(), R_OK) != 0) {
        result.error = "--ca-file: cannot read " + value;
        return result;
      }
      o.caFile = value;
    } else if (flag == "--say") {
      o.requests.push_back({DemoRequest::Kind::Query, value});
    } else if (flag == "--render") {
      o.requests.push_back({DemoRequest::Kind::Render, value});
    } else if (flag == "--seconds") {
      // The field is optional, so --seconds 0 stays distinct from no limit at all.
      o.seconds = option.number;
    } else if (flag == "--log-level") {
      o.logLevel = static_cast<int>(option.integer);
    } else if (flag == "--no-widget") {
      o.noWidget = true;
    } else if (flag == "--no-media-lines") {
      o.noMediaLines = true;
    } else if (flag == "--video") {
      o.video = true;
    } else if (flag == "--desktop") {
      o.desktop = true;
    }
  }
  // Checked after the loop so that --screenshot may come before --desktop on the command line.
  if (!o.screenshot.empty() && !o.desktop) {
    result.error = "--screenshot needs --desktop";
  } else if (o.noMediaLines && (!o.snapshot.empty() || !o.record.empty())) {
    // Both files are made from what the media watch collects, and --no-media-lines turns that
    // watch off.
    result.error = "--snapshot and --record need the media lines (without --no-media-lines)";
    return result;
  }
  return result;
}

}  // namespace dhdemo
