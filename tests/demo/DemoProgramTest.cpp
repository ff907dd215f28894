// dh-demo as a person runs it: against the embedded simulator, against a wrong or refusing
// service, with bad flags, and driven from standard input; the digital human's media as the
// timeline shows it, the snapshot and the recording. The limits below are safety limits for a
// loaded machine, not timings.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/Image.h"
#include "sim/AvatarFace.h"
#include "sim/Simulator.h"
#include "testsupport/ChildProcess.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

const std::string kProgram = DH_DEMO_PROGRAM;
constexpr auto kLineLimit = 90s;

// The kind column of a timeline line ("[   0.506] ready     session up ..." gives "ready"),
// empty for other lines.
std::string kindOf(const std::string& line) {
  if (line.empty() || line[0] != '[') return {};
  auto close = line.find("] ");
  if (close == std::string::npos) return {};
  auto start = close + 2;
  return line.substr(start, line.find(' ', start) - start);
}

// The text column of a timeline line.
std::string textOf(const std::string& line) {
  auto close = line.find("] ");
  if (close == std::string::npos || line.size() < close + 12) return {};
  return line.substr(close + 12);
}

std::vector<std::string> withKind(const std::vector<std::string>& lines, const std::string& kind) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (kindOf(l) == kind) out.push_back(textOf(l));
  }
  return out;
}

// The time column of a timeline line, in seconds.
double timeOf(const std::string& line) { return std::atof(line.c_str() + 1); }

// The whole lines of this kind.
std::vector<std::string> linesOf(const std::vector<std::string>& lines, const std::string& kind) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (kindOf(l) == kind) out.push_back(l);
  }
  return out;
}

// A fresh empty folder under the test's temporary folder, removed with the object.
struct ScratchDir {
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dh-demo-test-XXXXXX").string();
    path = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
  size_t entries() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path)) ++n;
    return n;
  }
  std::string path;
};

// Runs the program's children in `dir` while in scope.
struct InDir {
  explicit InDir(const std::string& dir) : previous(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDir() { std::filesystem::current_path(previous); }
  std::filesystem::path previous;
};

std::vector<std::string> reasons(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.rfind("dh-demo: ", 0) == 0) out.push_back(l);
  }
  return out;
}

// Runs the program with standard input closed; every line of output (standard error too) and
// the exit status.
struct Finished {
  int status = -1;
  std::vector<std::string> lines;
};
Finished runToEnd(std::vector<std::string> args) {
  args.insert(args.begin(), kProgram);
  ChildProcess child(args, /*mergeStderr=*/true);
  Finished f;
  if (!child.started()) return f;
  while (child.readLine(kLineLimit)) {
  }
  f.status = child.wait();
  f.lines = child.lines();
  return f;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

// The program with a pipe on its standard input that the test writes to and keeps open.
class InteractiveProgram {
 public:
  explicit InteractiveProgram(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    args.insert(args.begin(), kProgram);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kProgram.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~InteractiveProgram() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
  }
  bool started() const { return pid_ > 0; }
  void signal(int sig) { ASSERT_EQ(kill(pid_, sig), 0); }

  void type(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Reads until a timeline line of this kind arrives; its text, or nullopt at the end of output
  // or after the safety limit.
  std::optional<std::string> waitForKind(const std::string& kind) {
    auto deadline = std::chrono::steady_clock::now() + kLineLimit;
    for (;;) {
      for (; next_ < lines_.size(); ++next_) {
        if (kindOf(lines_[next_]) == kind) return textOf(lines_[next_++]);
      }
      if (!readMore(deadline)) return std::nullopt;
    }
  }
  // Reads to the end of output and reaps the program; its exit status (-1: killed).
  int finish() {
    auto deadline = std::chrono::steady_clock::now() + kLineLimit;
    while (readMore(deadline)) {
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  bool readMore(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || eof_) return false;
      pollfd p{output_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(output_, buf, sizeof buf);
      if (n <= 0) {
        eof_ = true;
        if (!pending_.empty()) lines_.push_back(pending_);
        return false;
      }
      pending_.append(buf, static_cast<size_t>(n));
      bool added = false;
      for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
        lines_.push_back(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
        added = true;
      }
      if (added) return true;
    }
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool reaped_ = false;
  bool eof_ = false;
  std::string pending_;
  std::vector<std::string> lines_;
  size_t next_ = 0;
};

// A loopback port that nothing listens on (bound, then released).
uint16_t closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST(DemoProgramTest, EmbeddedSessionBecomesReadyAndAnswersWithinItsSeconds) {
  Finished f = runToEnd({"--seconds", "6", "--say", "你好", "--render", "早上好"});
  ASSERT_EQ(f.status, 0) << joined(f.lines);
  EXPECT_EQ(withKind(f.lines, "ready").size(), 1u) << joined(f.lines);
  EXPECT_EQ(withKind(f.lines, "say"), std::vector<std::string>{"你好"});
  EXPECT_EQ(withKind(f.lines, "answer"), std::vector<std::string>{"这是数字人的回答：你好"});
  // The render's replies, the readiness event by name and value, and the widget's commands.
  EXPECT_NE(joined(f.lines).find("TEXT_RENDER {\"content\":\"早上好\",\"type\":\"end\"}"),
            std::string::npos)
      << joined(f.lines);
  auto events = withKind(f.lines, "event");
  EXPECT_NE(std::find(events.begin(), events.end(), "DH_CLOUD_MODULES_LOADED true"), events.end());
  // Readiness false (the page loaded before the digital human) says it is expected.
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "DH_CLOUD_MODULES_LOADED false (not yet: the page or the digital human is "
                      "still on its way)"),
            events.end())
      << joined(events);
  auto scripts = joined(withKind(f.lines, "widget"));
  EXPECT_NE(scripts.find("handleCommandReceived RTC_STATUS {\"successed\":true}"),
            std::string::npos)
      << scripts;
  EXPECT_NE(scripts.find("handleCommandReceived ONINIT {"), std::string::npos) << scripts;
  EXPECT_EQ(withKind(f.lines, "end"), std::vector<std::string>{"6 seconds passed"});
  EXPECT_TRUE(reasons(f.lines).empty()) << joined(f.lines);
}

TEST(DemoProgramTest, WithoutSecondsItEndsOnceInputHasClosedAndTheAnswerArrived) {
  Finished f = runToEnd({"--no-widget", "--say", "你好"});
  ASSERT_EQ(f.status, 0) << joined(f.lines);
  EXPECT_EQ(withKind(f.lines, "answer"), std::vector<std::string>{"这是数字人的回答：你好"});
  EXPECT_EQ(withKind(f.lines, "widget").size(), 0u);
}

TEST(DemoProgramTest, ClosedPortEndsWithOneLineReason) {
  std::string url =
      "ws://127.0.0.1:" + std::to_string(closedPort()) + "/cloud/digital-human-demonstration";
  Finished f = runToEnd({"--url", url, "--no-widget", "--say", "你好"});
  EXPECT_EQ(f.status, 1) << joined(f.lines);
  auto why = reasons(f.lines);
  ASSERT_EQ(why.size(), 1u) << joined(f.lines);
  EXPECT_EQ(why[0].rfind("dh-demo: cannot reach the service at " + url, 0), 0u) << why[0];
  EXPECT_TRUE(withKind(f.lines, "ready").empty());
}

TEST(DemoProgramTest, RefusedCredentialsEndWithOneLineReasonAndNoKeyShown) {
  dhsim::SimulatorOptions options;
  options.appId = "demo-app";
  options.appKey = "right-key";
  dhsim::Simulator sim(options);
  ASSERT_TRUE(sim.start());
  Finished f = runToEnd({"--url", sim.url(), "--app-id", "demo-app", "--app-key", "wrong-key-6f1c",
                         "--token", "token-93ad"});
  EXPECT_EQ(f.status, 1) << joined(f.lines);
  auto why = reasons(f.lines);
  ASSERT_EQ(why.size(), 1u) << joined(f.lines);
  EXPECT_EQ(why[0],
            "dh-demo: the service refused the session: appId or appKey is invalid (code 1001)");
  // The widget page got the settings ("ONINIT") or the reply; the timeline never shows secrets.
  for (const auto& line : f.lines) {
    EXPECT_EQ(line.find("wrong-key-6f1c"), std::string::npos) << line;
    EXPECT_EQ(line.find("token-93ad"), std::string::npos) << line;
  }
}

TEST(DemoProgramTest, BadFlagsExitTwoWithOneLineReasonAndAPointerToHelp) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"--seconds", "soon"},
      {"--seconds", "0"},
      {"--say"},
      {"--url", "http://127.0.0.1:1/"},
      {"--no-widget=yes"},
      {"--log-level", "x"},
      {"--ca-file", "/nonexistent/ca.pem"},
      {"--snapshot", "/nonexistent/face.png"},
      {"--snapshot="},
      {"--record", "/nonexistent/dir/a.webm"},
      {"--record", "/tmp/"},
      {"--no-media-lines", "--snapshot", "/tmp/f.png"}};
  for (const auto& args : cases) {
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    EXPECT_EQ(ChildProcess::run(argv, &output), 2) << args[0] << "\n" << output;
    EXPECT_EQ(output.rfind("dh-demo: ", 0), 0u) << output;
    // One line: the reason, then where the usage is.
    EXPECT_EQ(output.find('\n'), output.size() - 1) << output;
    EXPECT_NE(output.find("; see --help\n"), std::string::npos) << output;
  }
  std::string help;
  EXPECT_EQ(ChildProcess::run({kProgram, "--help"}, &help), 0);
  for (const char* flag : {"--url", "--app-id", "--app-key", "--token", "--project-id", "--ca-file",
                           "--say", "--render", "--seconds", "--no-widget", "--no-media-lines",
                           "--video", "--log-level", "--snapshot", "--record", "--help"}) {
    EXPECT_NE(help.find(flag), std::string::npos) << flag;
  }
}

TEST(DemoProgramTest, StandardInputAsksQuestionsAndQuitEndsIt) {
  InteractiveProgram demo({"--no-widget", "--video"});
  ASSERT_TRUE(demo.started());
  ASSERT_TRUE(demo.waitForKind("ready")) << joined(demo.lines());
  demo.type("今天天气怎么样");
  EXPECT_EQ(demo.waitForKind("answer"), "这是数字人的回答：今天天气怎么样") << joined(demo.lines());
  demo.type("/frobnicate");
  ASSERT_TRUE(demo.waitForKind("input"));
  demo.type("/quit");
  // Standard input stays open: only /quit can have ended it.
  EXPECT_EQ(demo.finish(), 0) << joined(demo.lines());
  EXPECT_EQ(withKind(demo.lines(), "end"), std::vector<std::string>{"/quit"});
}

TEST(DemoProgramTest, RecognitionShowsWhatWasSentAndTheReply) {
  InteractiveProgram demo({"--no-widget", "--video"});
  ASSERT_TRUE(demo.started());
  ASSERT_TRUE(demo.waitForKind("ready")) << joined(demo.lines());
  ASSERT_TRUE(demo.waitForKind("camera")) << joined(demo.lines());
  for (const std::string action : {"FACE_RECOGNITION", "CAMERA_CAPTURE"}) {
    SCOPED_TRACE(action);
    demo.type(action == "FACE_RECOGNITION" ? "/face" : "/gesture");
    std::optional<std::string> sent;
    do {
      sent = demo.waitForKind("recognize");
    } while (sent && sent->rfind("sent ", 0) != 0);
    ASSERT_TRUE(sent) << joined(demo.lines());
    EXPECT_EQ(sent->rfind("sent " + action + ": a PNG image of ", 0), 0u) << *sent;
    auto reply = demo.waitForKind("message");
    while (reply && reply->rfind(action, 0) != 0) reply = demo.waitForKind("message");
    ASSERT_TRUE(reply) << joined(demo.lines());
    EXPECT_NE(reply->find("\"type\":\"result\""), std::string::npos) << *reply;
  }
  demo.type("/quit");
  EXPECT_EQ(demo.finish(), 0) << joined(demo.lines());
  // The second close says it is expected.
  auto all = joined(demo.lines());
  EXPECT_NE(all.find("DH_LIB_CLOSED (again:"), std::string::npos) << all;
}

TEST(DemoProgramTest, InterruptAndTerminateEndTheSessionAsQuitDoes) {
  for (int sig : {SIGINT, SIGTERM}) {
    const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
    SCOPED_TRACE(name);
    InteractiveProgram demo({"--no-widget"});
    ASSERT_TRUE(demo.started());
    ASSERT_TRUE(demo.waitForKind("ready")) << joined(demo.lines());
    demo.signal(sig);
    // A clean close: the session's end events, the end line, exit status 0 after ready.
    EXPECT_EQ(demo.finish(), 0) << joined(demo.lines());
    EXPECT_EQ(withKind(demo.lines(), "end"), std::vector<std::string>{name});
    EXPECT_NE(joined(demo.lines()).find("DH_LIB_CLOSED"), std::string::npos)
        << joined(demo.lines());
  }
}

TEST(DemoProgramTest, DeeplyNestedServiceMessagesAreShownWithoutCrashing) {
  // The app's room carries real media, so the simulator's room is a media peer.
  dhsim::SimulatorOptions options;
  options.roomOptions.media = true;
  dhsim::Simulator sim(options);
  ASSERT_TRUE(sim.start());
  InteractiveProgram demo({"--url", sim.url(), "--no-widget"});
  ASSERT_TRUE(demo.started());
  ASSERT_TRUE(demo.waitForKind("ready")) << joined(demo.lines());
  const size_t depth = 100000;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  // Nested inside the body's JSON text, and the whole envelope nested.
  sim.sendText(std::string("{\"action\":\"DEEP\",\"code\":0,\"body\":\"") + nested + "\"}");
  sim.sendText(R"({"action":"DEEPER","code":0,"body":)" + nested + "}");
  sim.sendText(R"({"action":"AFTER","code":0,"body":"ok"})");
  auto shown = demo.waitForKind("message");
  while (shown && shown->rfind("AFTER", 0) != 0) shown = demo.waitForKind("message");
  ASSERT_TRUE(shown) << joined(demo.lines());
  EXPECT_EQ(*shown, "AFTER ok");
  demo.type("/quit");
  EXPECT_EQ(demo.finish(), 0) << joined(demo.lines());
}

}  // namespace

namespace {

// The mean colour of a rectangle of a BGRx/BGRA or RGB image.
struct Mean {
  double r = 0, g = 0, b = 0;
};
Mean meanOf(const platform::Image& image, int x0, int y0, int w, int h) {
  Mean m;
  const size_t bpp = platform::bytesPerPixel(image.format());
  const bool rgb = image.format() == platform::PixelFormat::RGB8;
  for (int y = y0; y < y0 + h; ++y) {
    const uint8_t* row = image.row(y);
    for (int x = x0; x < x0 + w; ++x) {
      const uint8_t* px = row + static_cast<size_t>(x) * bpp;
      m.r += rgb ? px[0] : px[2];
      m.g += px[1];
      m.b += rgb ? px[2] : px[0];
    }
  }
  const double n = static_cast<double>(w) * h;
  return {m.r / n, m.g / n, m.b / n};
}

TEST(DemoProgramTest, MediaLinesSnapshotAndRecordingOfAnEmbeddedSession) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string png = dir.file("face.png");
  const std::string webm = dir.file("session.webm");
  Finished f = runToEnd(
      {"--no-widget", "--seconds", "8", "--say", "你好", "--snapshot", png, "--record", webm});
  ASSERT_EQ(f.status, 0) << joined(f.lines);
  const std::string all = joined(f.lines);

  // The first frame with its time from attach, then its size, each once.
  auto video = withKind(f.lines, "video");
  ASSERT_EQ(video.size(), 2u) << all;
  EXPECT_TRUE(
      std::regex_match(video[0], std::regex(R"(first remote frame \d+\.\d\d s after attach)")))
      << video[0];
  EXPECT_EQ(video[1], "size 720x1280");

  // The answer is heard: speaking starts after the question went out and ends before the end.
  auto speaking = linesOf(f.lines, "speaking");
  ASSERT_GE(speaking.size(), 2u) << all;
  EXPECT_EQ(textOf(speaking[0]).rfind("started (", 0), 0u) << speaking[0];
  EXPECT_TRUE(std::regex_match(textOf(speaking[1]), std::regex(R"(ended after \d+\.\d\d s)")))
      << speaking[1];
  ASSERT_EQ(linesOf(f.lines, "say").size(), 1u);
  EXPECT_GE(timeOf(speaking[0]), timeOf(linesOf(f.lines, "say")[0]));
  // Starts and ends alternate.
  for (size_t i = 0; i < speaking.size(); ++i) {
    EXPECT_EQ(textOf(speaking[i]).rfind(i % 2 ? "ended" : "started", 0), 0u) << all;
  }

  // Statistics at most once a second, each with frames per second, level and bitrate; the
  // stream runs at its rate and carries bytes, and the speech is louder than the silence after.
  auto stats = linesOf(f.lines, "stats");
  ASSERT_GE(stats.size(), 3u) << all;
  const std::regex statsForm(R"((\d+\.\d) fps, audio (-\d+\.\d dBFS|silent|none), (\d+) kbit/s)");
  double bestFps = 0, bestKbits = 0;
  bool loud = false;
  for (size_t i = 0; i < stats.size(); ++i) {
    std::smatch m;
    const std::string text = textOf(stats[i]);
    ASSERT_TRUE(std::regex_match(text, m, statsForm)) << text;
    bestFps = std::max(bestFps, std::stod(m[1]));
    bestKbits = std::max(bestKbits, std::stod(m[3]));
    loud |= m[2].str().find("dBFS") != std::string::npos;
    if (i > 0) {
      EXPECT_GE(timeOf(stats[i]) - timeOf(stats[i - 1]), 0.9) << all;
    }
  }
  EXPECT_GE(bestFps, 10.0) << all;
  EXPECT_GT(bestKbits, 10.0) << all;
  EXPECT_TRUE(loud) << all;

  // The snapshot: the last frame as PNG, the face on its background.
  auto snapshot = withKind(f.lines, "snapshot");
  ASSERT_EQ(snapshot.size(), 1u) << all;
  EXPECT_EQ(snapshot[0].rfind("wrote " + png + " (the last remote frame, 720x1280, ", 0), 0u)
      << snapshot[0];
  auto image = platform::Image::loadPng(png);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width(), 720);
  ASSERT_EQ(image->height(), 1280);
  Mean background = meanOf(*image, 0, 0, 80, 80);
  auto mouth = dhsim::AvatarFace::mouthArea(720, 1280);
  // The cheeks beside the mouth: skin, red above blue; the corner behind the head: blue first.
  Mean skin = meanOf(*image, mouth.x - 40, mouth.y - 40, 20, 20);
  EXPECT_GT(background.b, background.r) << background.r << " " << background.b;
  EXPECT_GT(skin.r, skin.b + 40) << skin.r << " " << skin.g << " " << skin.b;

  // The recording: a WebM file with the VP8 video at the stream's size and the Opus audio.
  auto record = withKind(f.lines, "record");
  ASSERT_EQ(record.size(), 1u) << all;
  EXPECT_EQ(record[0].rfind("wrote " + webm + " (WebM: ", 0), 0u) << record[0];
  std::string discovered;
  int status = ChildProcess::run({"/usr/bin/gst-discoverer-1.0", webm}, &discovered);
  if (status < 0 || (status != 0 && discovered.find("Analyzing") == std::string::npos)) {
    GTEST_SKIP() << "gst-discoverer-1.0 is not installed (scripts/install-deps installs it)";
  }
  EXPECT_EQ(status, 0) << discovered;
  for (const char* expected :
       {"container #0: WebM", "video #1: VP8", "Width: 720", "Height: 1280", "audio #2: Opus"}) {
    EXPECT_NE(discovered.find(expected), std::string::npos) << expected << "\n" << discovered;
  }
}

TEST(DemoProgramTest, VideoSizeChangesAreShownAndWithoutTheFlagsNothingIsWritten) {
  dhsim::SimulatorOptions options;
  options.roomOptions.media = true;
  dhsim::Simulator sim(options);
  ASSERT_TRUE(sim.start());
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::optional<InDir> in(dir.path);
  InteractiveProgram demo({"--url", sim.url(), "--no-widget"});
  ASSERT_TRUE(demo.started());
  auto first = demo.waitForKind("video");
  ASSERT_TRUE(first) << joined(demo.lines());
  EXPECT_EQ(first->rfind("first remote frame ", 0), 0u) << *first;
  EXPECT_EQ(demo.waitForKind("video"), "size 720x1280") << joined(demo.lines());
  sim.roomServer()->setVideoSize(480, 854);
  EXPECT_EQ(demo.waitForKind("video"), "size 480x854 (was 720x1280)") << joined(demo.lines());
  sim.roomServer()->setVideoSize(720, 1280);
  EXPECT_EQ(demo.waitForKind("video"), "size 720x1280 (was 480x854)") << joined(demo.lines());
  demo.type("/quit");
  EXPECT_EQ(demo.finish(), 0) << joined(demo.lines());
  in.reset();
  EXPECT_EQ(dir.entries(), 0u);
  EXPECT_TRUE(withKind(demo.lines(), "snapshot").empty());
  EXPECT_TRUE(withKind(demo.lines(), "record").empty());
}

TEST(DemoProgramTest, WithoutRemoteVideoTheSnapshotAndRecordingSaySoAndWriteNothing) {
  // A room with placeholder media: the session comes up, no frame ever arrives.
  dhsim::Simulator sim;
  ASSERT_TRUE(sim.start());
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string png = dir.file("face.png");
  const std::string webm = dir.file("session.webm");
  Finished f = runToEnd(
      {"--url", sim.url(), "--no-widget", "--seconds", "3", "--snapshot", png, "--record", webm});
  EXPECT_EQ(withKind(f.lines, "snapshot"),
            std::vector<std::string>{"no remote frame arrived: " + png + " not written"})
      << joined(f.lines);
  EXPECT_EQ(withKind(f.lines, "record"),
            std::vector<std::string>{webm + " not written: no remote video arrived"})
      << joined(f.lines);
  EXPECT_TRUE(withKind(f.lines, "video").empty()) << joined(f.lines);
  EXPECT_EQ(dir.entries(), 0u);
}

}  // namespace
