#include "apps/dh-demo/DemoOptions.h"

#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace dhdemo {

const char* const kDemoUsage =
    "usage: dh-demo [options]\n"
    "Runs a digital-human session in a headless window and prints its timeline. Without --url\n"
    "it starts the service simulator in-process on free loopback ports.\n"
    "  --url URL         the service's signalling URL (ws:// or wss://)\n"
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
    "  --video           publish the (synthetic) camera; enables /face and /gesture\n"
    "  --desktop         show the video and the widget page in a window (needs a display)\n"
    "  --screenshot PATH with --desktop: a PNG of the window two seconds after ready\n"
    "  --log-level N     kit log lines on standard error: 1 all, 2 warnings and errors,\n"
    "                    3 errors, 4 none (default; the timeline shows what matters)\n"
    "  --help            this text\n"
    "Lines on standard input are questions; /render TEXT, /mute, /unmute, /pause, /resume,\n"
    "/face, /gesture and /quit do what they say. Exit status: 0 after a session that became\n"
    "ready, 1 when it never did (within 30 seconds) or the service refused it, 2 for bad\n"
    "arguments.\n";

namespace {

bool parseSeconds(const std::string& text, double& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v <= 0 || v > 1e7) return false;
  out = v;
  return true;
}

bool parseInt(const std::string& text, int& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < -1000 || v > 1000) return false;
  out = static_cast<int>(v);
  return true;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

DemoOptionsResult parseDemoOptions(const std::vector<std::string>& args) {
  DemoOptionsResult result;
  DemoOptions& o = result.options;
  static const char* const kValueFlags[] = {
      "--url", "--app-id", "--app-key", "--token",     "--project-id", "--ca-file",
      "--say", "--render", "--seconds", "--log-level", "--screenshot"};
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> inlineValue;
    if (startsWith(flag, "--")) {
      auto eq = flag.find('=');
      if (eq != std::string::npos) {
        inlineValue = flag.substr(eq + 1);
        flag.erase(eq);
      }
    }
    bool takesValue = false;
    for (const char* f : kValueFlags) takesValue = takesValue || flag == f;
    std::string value;
    if (takesValue) {
      if (inlineValue) {
        value = *inlineValue;
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        result.error = flag + " needs a value";
        return result;
      }
    } else if (inlineValue) {
      result.error = flag + " takes no value";
      return result;
    }

    if (flag == "--help" || flag == "-h") {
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
      if (value.empty()) {
        result.error = "--screenshot needs a file name";
        return result;
      }
      o.screenshot = value;
    } else if (flag == "--app-id") {
      o.appId = value;
    } else if (flag == "--app-key") {
      o.appKey = value;
    } else if (flag == "--token") {
      o.token = value;
    } else if (flag == "--project-id") {
      o.projectId = value;
    } else if (flag == "--ca-file") {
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
      double s = 0;
      if (!parseSeconds(value, s)) {
        result.error = "--seconds needs a positive number, not \"" + value + "\"";
        return result;
      }
      o.seconds = s;
    } else if (flag == "--log-level") {
      int level = 0;
      if (!parseInt(value, level)) {
        result.error = "--log-level needs a whole number, not \"" + value + "\"";
        return result;
      }
      o.logLevel = level;
    } else if (flag == "--no-widget") {
      o.noWidget = true;
    } else if (flag == "--video") {
      o.video = true;
    } else if (flag == "--desktop") {
      o.desktop = true;
    } else {
      result.error = "unknown option " + flag;
      return result;
    }
  }
  if (!o.screenshot.empty() && !o.desktop) {
    result.error = "--screenshot needs --desktop";
    return result;
  }
  return result;
}

}  // namespace dhdemo
