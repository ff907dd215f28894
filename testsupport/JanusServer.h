// A real Janus server (Debian's `janus`) for integration tests, run in a network namespace of
// its own: Janus gathers no ICE candidates on loopback, so it gets a veth pair instead. The
// root-namespace end is hostAddress(), the end inside is address(); the kit stays in the root
// namespace and talks to address(). Traffic never leaves the machine.
//
// start() writes a configuration into a temporary folder (the WebSocket transport on
// address():port(), the admin API on address():adminPort(), the VideoRoom plugin with one
// room), creates the namespace and the veth pair (names "dhj-<pid>-<n>" and "dhj<pid>h<n>";
// ones left by a test process that no longer runs are removed first), starts janus inside it
// and waits until it answers. The destructor (or stop()) kills janus and removes the namespace,
// the veth pair and the folder. Janus dies with the test process (parent-death signal) even when
// the test crashes; the next start() removes what was left.
//
// Needs root (CAP_NET_ADMIN) and `ip`; unavailable() says why not, for a GTEST_SKIP.
// One thread at a time; start and stop it from the test's main thread (the parent-death signal
// is tied to the thread that started janus).
//
//   testsupport::JanusServer janus;
//   if (auto why = testsupport::JanusServer::unavailable()) GTEST_SKIP() << *why;
//   ASSERT_TRUE(janus.start({.room = "1234"})) << janus.error();
//   room->setSignalServerWithUrl(janus.address() + ":" + std::to_string(janus.port()), 0);
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class JanusServer {
 public:
  struct Options {
    // The one room of the VideoRoom plugin: its id as Janus keys it (digits for a numeric room).
    std::string room = "1234";
    // Rooms and participants keyed by strings (the plugin's "string_ids").
    bool stringIds = false;
    // Janus drops a session that sends nothing for this long.
    int sessionTimeoutSeconds = 60;
    // A session whose socket closed stays this long for a new socket to claim it, so only an
    // explicit "destroy" frees it at once (as on servers that let clients reconnect).
    int reclaimSessionSeconds = 30;
    // Janus announces hostAddress() (where it is not) in place of its own address, as a server
    // behind NAT announces an address this host cannot reach it at (nat_1_1_mapping).
    bool announceHostAddress = false;
  };

  JanusServer();
  ~JanusServer();
  JanusServer(const JanusServer&) = delete;
  JanusServer& operator=(const JanusServer&) = delete;

  // Why a Janus server cannot run here (not root, no janus or ip, namespaces refused), or
  // nullopt when it can. Checked once per process.
  static std::optional<std::string> unavailable();

  // Starts janus; false (and error() says why) when it did not come up.
  bool start(const Options& options);
  void stop();
  const std::string& error() const { return error_; }
  bool running() const { return pid_ > 0; }

  const std::string& address() const { return nsAddress_; }
  const std::string& hostAddress() const { return hostAddress_; }
  int port() const { return 8188; }
  int adminPort() const { return 7188; }
  const Options& options() const { return options_; }
  // The room's id as Janus expects it in requests (a number, or a string with string ids).
  nlohmann::json roomId() const;

  // Looked up through Janus itself, on a connection of its own: the ids of the room's
  // participants ("listparticipants"), and the ids of the live sessions (admin
  // "list_sessions"). nullopt when Janus did not answer.
  std::optional<std::vector<std::string>> participants();
  // The participants that publish now.
  std::optional<std::vector<std::string>> publishers();
  std::optional<std::vector<uint64_t>> sessions();
  // The plugin handles of every live session, counted (admin "list_handles").
  std::optional<size_t> handleCount();

  // The last lines of janus's own log, for failure messages.
  std::string logTail(size_t lines = 40) const;

 private:
  bool writeConfig();
  bool makeNamespace();
  void removeNamespace();
  bool waitUntilAnswering();

  Options options_;
  std::string error_;
  std::string dir_;
  std::string ns_;
  std::string hostLink_;
  std::string nsLink_;
  std::string hostAddress_;
  std::string nsAddress_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
