// The signalling client against a WebSocket server that is not ours: Debian's python3-websockets.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DHSourceDir.h"
#include "core/signalling/DigitalHumanClient.h"
#include "testsupport/LogCapture.h"

// POSIX leaves it to the program to declare this; the child is started with the same environment.
extern char** environ;

using namespace std::chrono_literals;
using platform::RunLoop;

namespace {

// Runs the peer with the system's own interpreter (not whatever python3 is first on PATH).
class PythonPeer {
 public:
  // Starts the script with its stdin and stdout on pipes and blocks until it prints its port.
  // False means a pipe, the spawn or the first line failed, or the line held no positive number.
  bool start() {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    std::string script = std::string(DH_SOURCE_DIR) + "/tests/signalling/python_service_peer.py";
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                    nullptr};
    int rc = posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its copies of the child's ends. Otherwise a peer that dies before
    // printing would leave the pipe open for writing, and fgets would wait forever instead of
    // seeing the end of file.
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    if (rc != 0) return false;
    FILE* f = fdopen(out[0], "r");
    if (!f) return false;
    char line[32] = {};
    bool ok = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    // A line such as "40123" gives 40123; text that is not a number gives 0, which counts as a
    // failed start.
    port_ = ok ? std::atoi(line) : 0;
    return port_ > 0;
  }
  ~PythonPeer() {
    if (stdin_ >= 0) close(stdin_);
    // The check matters because kill() with -1 signals every process the user may signal. Waiting
    // after the signal reaps the child, so no zombie is left.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

class InteropListener : public tavelin::DigitalHumanClientDelegate {
 public:
  void onDigitalHumanClientEvent(int32_t event, const tavelin::DHEventObject& obj) override {
    events.push_back(event);
    if (event == tavelin::DH_WS_SUCCESS && obj.isString()) body = obj.json().get<std::string>();
  }
  void onMessage(const tavelin::DHMessage& message) override { messages.push_back(message); }
  void onNetworkStatus(int64_t latency) override { latencies.push_back(latency); }
  std::vector<int32_t> events;
  std::vector<tavelin::DHMessage> messages;
  std::vector<int64_t> latencies;
  std::string body;
};

}  // namespace

TEST(ClientInteropTest, ConnectsHeartbeatsAndReconnectsAgainstPythonWebsockets) {
  testsupport::LogCapture logs;
  PythonPeer peer;
  ASSERT_TRUE(peer.start()) << "python3-websockets peer did not start";
  auto loop = RunLoop::create(RunLoop::ClockKind::Virtual);
  RunLoop::setMain(loop);
  auto client = tavelin::DigitalHumanClient::create();
  auto listener = std::make_shared<InteropListener>();
  client->delegate = listener;
  auto config = std::make_shared<tavelin::ClientConfig>();
  config->url =
      "ws://127.0.0.1:" + std::to_string(peer.port()) + "/cloud/digital-human-demonstration";
  config->reconnectEnabled = true;
  client->initWebSocket(R"({"action":"CONNECT","body":"{}"})", config);

  ASSERT_TRUE(loop->runUntil([&] { return !listener->body.empty(); }));
  EXPECT_EQ(listener->body, R"({"sessionId": "py-1", "roomName": "py-room", "clientId": "7"})");
  // Heartbeats are timed on the virtual clock, but their answers cross a real socket. So the clock
  // is moved 5 s first, and the loop then runs until the i-th latency has arrived.
  for (size_t i = 1; i <= 2; ++i) {
    loop->advance(5s);
    ASSERT_TRUE(loop->runUntil([&] { return listener->latencies.size() >= i; }));
  }
  // The peer closes the socket: the client reconnects and CONNECTs again.
  client->sendMessage(R"({"action":"BYE"})");
  ASSERT_TRUE(loop->runUntil([&] { return logs.contains("WS-关闭回调:bye code = 4000"); }));
  // Emptied so that the next wait can be met only by the reply to the second CONNECT.
  listener->body.clear();
  loop->advance(3s);
  ASSERT_TRUE(loop->runUntil([&] { return !listener->body.empty(); }));
  // One connection reports 3, 4, 0. The 1 in the middle is the close, and the same three codes
  // follow for the new connection.
  EXPECT_EQ(listener->events, (std::vector<int32_t>{3, 4, 0, 1, 3, 4, 0}));

  client->isDestroy = true;
  client->destroy();
  client.reset();
  RunLoop::setMain(nullptr);
}
