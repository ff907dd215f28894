// dh-sim as a person runs it: the URL on the first line, commands on standard input.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <regex>

#include "sim/Simulator.h"
#include "tests/sim/SimClient.h"

// Runs the simulator binary as a child process and checks it from outside: what it prints, which
// commands it obeys and how it exits. Program joins the child's standard input and output to two
// pipes; a test reads the printed lines in order, writes commands, then collects the exit status
// with wait. The first test also connects a client to the port in the printed URL, so commands and
// client traffic meet in one running process.
extern char** environ;

namespace {

// The program sits in <build>/sim/ beside <build>/tests/ where this test runs from.
std::string programPath() {
  char self[PATH_MAX] = {};
  // readlink adds no terminator, so the string is built from the returned length; a failure gives
  // an empty path.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
  path = path.substr(0, path.rfind('/'));  // <build>/tests
  path = path.substr(0, path.rfind('/'));  // <build>
  return path + "/sim/dh-sim";
}

class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must not keep the write end of its own input, or it would never see end of file
    // there.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string path = programPath();
    std::vector<char*> argv{path.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // With the parent's copy gone, reads on the other end can reach end of file once the child
    // exits.
    close(out[1]);
    input_ = in[1];
    output_ = fdopen(out[0], "r");
  }
  ~Program() {
    if (input_ >= 0) close(input_);
    // A child already reaped by wait must not be signalled, since its pid may belong to another
    // process by now.
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (output_) fclose(output_);
  }
  bool started() const { return pid_ > 0 && output_; }
  // Gives an empty string for a blank line as well as at end of file, and splits lines longer than
  // 4095 characters.
  std::string readLine() {
    char buf[4096];
    if (!output_ || !fgets(buf, sizeof buf, output_)) return {};
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  std::string readAll() {
    std::string all;
    char buf[4096];
    while (output_ && fgets(buf, sizeof buf, output_)) all += buf;
    return all;
  }
  void command(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Passes on the exit code, such as 2 for a refused flag, and gives -1 when a signal ended the
  // child.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  FILE* output_ = nullptr;
  bool waited_ = false;
};

TEST(ProgramTest, PrintsItsUrlFirstAndTakesFaultCommands) {
  // Port 0 lets the system pick a free one, so the real number must come from the URL.
  Program sim({"--port", "0", "--queue", "0"});
  ASSERT_TRUE(sim.started()) << programPath();
  std::string url = sim.readLine();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      url, m, std::regex(R"(ws://127\.0\.0\.1:(\d+)/cloud/digital-human-demonstration)")))
      << url;
  uint16_t port = static_cast<uint16_t>(std::stoi(m[1].str()));
  EXPECT_EQ(sim.readLine().rfind("widget http://127.0.0.1:", 0), 0u);
  std::string room = sim.readLine();
  EXPECT_TRUE(std::regex_match(room, std::regex(R"(room ws://127\.0\.0\.1:\d+/janus)"))) << room;

  simtest::SimClient client;
  ASSERT_TRUE(client.connect(port, dhsim::Simulator::kSignallingPath));
  ASSERT_TRUE(client.connectSession());
  sim.command("close 4002");
  auto frame = client.read();
  EXPECT_EQ(frame.ec, simtest::websocket::error::closed) << frame.ec.message();
  EXPECT_EQ(frame.closeCode, 4002);
  sim.command("quit");
  EXPECT_EQ(sim.wait(), 0);
}

TEST(ProgramTest, ReportsWhatTheRoomReceived) {
  Program sim({"--no-media"});
  ASSERT_TRUE(sim.started());
  for (int i = 0; i < 3; ++i) sim.readLine();  // the URLs
  sim.command("received");
  EXPECT_EQ(sim.readLine(), "camera frames 0 (0x0), microphone samples 0, level -100.0 dBFS");
  sim.command("quit");
  EXPECT_EQ(sim.wait(), 0);
}

TEST(ProgramTest, HelpListsTheFlagsAndBadFlagsFail) {
  Program help({"--help"});
  ASSERT_TRUE(help.started());
  // Output is drained to its end before waiting, so the child can't block on a full pipe.
  std::string all = help.readAll();
  for (const char* flag :
       {"--port", "--host", "--tls-cert", "--tls-key", "--app-id", "--app-key", "--aes-key",
        "--aes-iv", "--queue", "--room-url", "--no-room", "--no-media", "--verbose"}) {
    EXPECT_NE(all.find(flag), std::string::npos) << flag;
  }
  EXPECT_EQ(help.wait(), 0);
  Program bad({"--nonsense"});
  ASSERT_TRUE(bad.started());
  EXPECT_EQ(bad.wait(), 2);
  // The same rules as dh-demo: "--flag=value" is taken, a value that is no number is not.
  Program inline_({"--port=0", "--queue=0"});
  ASSERT_TRUE(inline_.started());
  EXPECT_EQ(inline_.readLine().rfind("ws://127.0.0.1:", 0), 0u);
  // A word where a number belongs, a port above 65535, and a value on a switch that takes none.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--queue", "x"}, {"--port", "70000"}, {"--verbose=1"}}) {
    Program refused(args);
    ASSERT_TRUE(refused.started());
    EXPECT_EQ(refused.wait(), 2) << args[0];
  }
}

}  // namespace
