/*
 * Runs a real janus inside a network namespace and questions it over its WebSocket and admin
 * ports. start() clears any earlier run, sweeps up leftovers, then makes the folder, the namespace
 * with its veth pair, the configuration and the process, and polls until janus answers. From the
 * namespace on, a failing step undoes the earlier ones through stop(). pid_, dir_, ns_ and
 * hostLink_ record what there is to remove, so stop() can run at any stage and more than once. The
 * queries open fresh clients and give nullopt when a step fails.
 */
#include "testsupport/JanusServer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testsupport/ChildProcess.h"
#include "testsupport/JanusClient.h"

namespace testsupport {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* kJanus = "/usr/bin/janus";
constexpr const char* kAdminSecret = "janus-test-admin";
constexpr const char* kLibDir = "/usr/lib/x86_64-linux-gnu/janus";

// Tries absolute paths, so the result does not depend on PATH; an empty string means that no ip is
// executable.
std::string ipTool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return {};
}

// Callers take 0 as success. The clean-up calls ignore the result, since what they delete may
// already be gone.
int ip(const std::vector<std::string>& args, std::string* output = nullptr) {
  std::vector<std::string> argv{ipTool()};
  argv.insert(argv.end(), args.begin(), args.end());
  return ChildProcess::run(argv, output);
}

// Signal 0 delivers nothing and only checks that the process exists. An error other than ESRCH,
// such as EPERM for another user's process, still means that it does.
bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// The pid in one of our names ("dhj-<pid>-<n>" or "dhj<pid>h<n>"), or 0 for names not ours.
pid_t ownerOf(const std::string& name) {
  // "dhj-123-0" is read from index 4 and "dhj123h0" from index 3, and both give 123. The digits
  // must be followed by '-' or 'h', so "dhj123n0" gives 0; that end disappears together with its
  // "h" partner.
  if (name.rfind("dhj", 0) != 0) return 0;
  size_t i = name[3] == '-' ? 4 : 3;
  size_t end = i;
  while (end < name.size() && isdigit(static_cast<unsigned char>(name[end]))) ++end;
  if (end == i || end == name.size() || (name[end] != '-' && name[end] != 'h')) return 0;
  return static_cast<pid_t>(std::stol(name.substr(i, end - i)));
}

// Removes namespaces and veth ends of ours whose test process has gone.
void removeStale() {
  std::string out;
  ip({"netns", "list"}, &out);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // ip may print an id after the name, as in "dhj-123-0 (id: 0)", so the name ends at the first
    // space, or at the end of the line when there is none.
    std::string name = line.substr(0, line.find(' '));
    pid_t owner = ownerOf(name);
    if (!owner || alive(owner)) continue;
    // Processes inside are killed first, because deleting the name does not end them and the
    // namespace lives on while one still runs in it.
    std::string pids;
    ip({"netns", "pids", name}, &pids);
    std::istringstream ps(pids);
    for (pid_t p; ps >> p;) kill(p, SIGKILL);
    ip({"netns", "delete", name});
  }
  out.clear();
  ip({"-o", "link", "show"}, &out);
  lines = std::istringstream(out);
  for (std::string line; std::getline(lines, line);) {
    // "12: dhj123h0@if11: <...>"
    auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string name = line.substr(colon + 2);
    // Cuts at '@' for a veth end and at ':' for a link without a peer suffix, which leaves
    // "dhj123h0" from the example.
    name = name.substr(0, name.find_first_of("@:"));
    pid_t owner = ownerOf(name);
    if (owner && !alive(owner)) ip({"link", "delete", name});
  }
}

bool addressInUse(const std::string& prefix) {
  std::string out;
  ip({"-o", "-4", "addr", "show"}, &out);
  return out.find(" " + prefix) != std::string::npos;
}

// Numbers the namespaces made by this process, so that servers living side by side, and restarts
// of one server, get different names.
std::atomic<int> counter{0};

}  // namespace

JanusServer::JanusServer() = default;

JanusServer::~JanusServer() { stop(); }

std::optional<std::string> JanusServer::unavailable() {
  // The static is initialised by running the lambda once, so later calls return the first verdict
  // without probing again.
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    if (geteuid() != 0) return "Janus tests need root to create a network namespace";
    if (access(kJanus, X_OK) != 0) return "Janus tests need Debian's janus (scripts/install-deps)";
    if (ipTool().empty()) return "Janus tests need ip from iproute2 (scripts/install-deps)";
    // Being root is not enough in a restricted container, so a namespace is really created and
    // deleted. The name follows the "dhj-<pid>-" pattern, so removeStale() also finds a probe left
    // by a crash.
    std::string name = "dhj-" + std::to_string(getpid()) + "-probe";
    std::string out;
    if (ip({"netns", "add", name}, &out) != 0) {
      return "Janus tests need network namespaces, which are not allowed here: " + out;
    }
    ip({"netns", "delete", name});
    return std::nullopt;
  }();
  return why;
}

// Without string ids the room has to be numeric: "1234" becomes 1234, and text that does not start
// with a number makes std::stoll throw.
json JanusServer::roomId() const {
  if (options_.stringIds) return options_.room;
  return std::stoll(options_.room);
}

bool JanusServer::start(const Options& options) {
  stop();
  options_ = options;
  error_.clear();
  if (auto why = unavailable()) {
    error_ = *why;
    return false;
  }
  removeStale();
  // mkdtemp() writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/dh-janus-XXXXXX";
  if (!mkdtemp(tmpl)) {
    error_ = "no temporary folder";
    return false;
  }
  dir_ = tmpl;
  // The namespace comes first because the configuration contains the addresses and the link name
  // chosen there.
  if (!makeNamespace() || !writeConfig()) {
    stop();
    return false;
  }
  const std::string log = dir_ + "/janus.log";
  const std::string ipPath = ipTool();
  // "ip netns exec" enters the namespace and then replaces itself with janus, so the forked pid is
  // janus's own and the parent-death signal set below carries over to it.
  std::vector<std::string> argv{ipPath, "netns", "exec", ns_,  kJanus, "-C", dir_ + "/janus.jcfg",
                                "-F",   dir_,    "-o",   "-L", log};
  // The argument array is built before fork(), because the child of a threaded process may only
  // make async-signal-safe calls until it execs. The pointers refer to argv's strings, which must
  // stay unchanged until then.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Janus must not outlive the test process, even when the test crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork() and prctl(), no signal would ever come; the changed parent
    // pid reveals that case.
    if (getppid() != parent) _exit(127);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execv(args[0], args.data());
    // Reached only when execv() failed. _exit() skips the exit handlers and stdio buffers
    // inherited from the test, and waitUntilAnswering() notices the ended child.
    _exit(127);
  }
  if (pid < 0) {
    error_ = "could not start janus";
    stop();
    return false;
  }
  // Set before the wait, which watches this pid for an early exit.
  pid_ = pid;
  if (!waitUntilAnswering()) {
    // The log has to be read before stop() removes the folder it is in.
    error_ = "janus did not answer on " + nsAddress_ + ":" + std::to_string(port()) +
             "; its log:\n" + logTail();
    stop();
    return false;
  }
  return true;
}

// The order matters: janus is killed and reaped before its namespace is removed, so no process
// keeps that namespace alive, and the folder it logs to goes last.
void JanusServer::stop() {
  if (pid_ > 0) {
    // Janus keeps nothing worth a graceful exit; SIGKILL ends it at once.
    kill(pid_, SIGKILL);
    int status = 0;
    // A signal can interrupt the wait, and giving up then would leave a zombie behind.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  removeNamespace();
  if (!dir_.empty()) {
    // The error_code overload does not report file system errors by throwing, which matters
    // because the destructor comes through here.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    dir_.clear();
  }
}

bool JanusServer::makeNamespace() {
  const int n = counter++;
  const std::string pid = std::to_string(getpid());
  ns_ = "dhj-" + pid + "-" + std::to_string(n);
  // Linux limits interface names to 15 characters. With a seven-digit pid, "dhj", the pid and the
  // letter take 11, leaving four digits for n.
  hostLink_ = "dhj" + pid + "h" + std::to_string(n);
  nsLink_ = "dhj" + pid + "n" + std::to_string(n);
  // A /30 in 100.64.0.0/10 (shared address space, never routed here), picked from the pid so
  // that parallel test processes get different ones; the next block if one is taken.
  uint32_t block = (static_cast<uint32_t>(getpid()) * 8u + static_cast<uint32_t>(n)) & 0xFFFFFu;
  for (int tries = 0; tries < 16; ++tries, block = (block + 1) & 0xFFFFFu) {
    // A /10 leaves 22 bits and a /30 uses two of them, hence the 20-bit block number. Pid 1000
    // with n = 0 gives block 8000, an offset of 32000, and so the base 100.64.125.0. The factor 8
    // gives each pid eight blocks before it reaches those of the next pid.
    uint32_t base = (100u << 24) | (64u << 16) | (block << 2);
    auto text = [](uint32_t a) {
      in_addr in{htonl(a)};
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &in, buf, sizeof buf);
      return std::string(buf);
    };
    hostAddress_ = text(base + 1);
    nsAddress_ = text(base + 2);
    if (!addressInUse(hostAddress_ + "/") && !addressInUse(nsAddress_ + "/")) break;
  }
  std::string out;
  // The inner end is moved before it gets its address, because an interface loses its addresses
  // when it changes namespace. From then on it is visible only through "-n".
  const std::vector<std::vector<std::string>> steps{
      {"netns", "add", ns_},
      {"link", "add", hostLink_, "type", "veth", "peer", "name", nsLink_},
      {"link", "set", nsLink_, "netns", ns_},
      {"addr", "add", hostAddress_ + "/30", "dev", hostLink_},
      {"link", "set", hostLink_, "up"},
      {"-n", ns_, "addr", "add", nsAddress_ + "/30", "dev", nsLink_},
      {"-n", ns_, "link", "set", nsLink_, "up"},
      {"-n", ns_, "link", "set", "lo", "up"},
  };
  // Stops at the first failure without undoing anything; start() then calls stop(), which works
  // from the names already stored in ns_ and hostLink_.
  for (auto& step : steps) {
    out.clear();
    if (ip(step, &out) != 0) {
      error_ = "ip";
      for (auto& a : step) error_ += " " + a;
      error_ += " failed: " + out;
      return false;
    }
  }
  return true;
}

// The kernel may tear a namespace down some time after its name is deleted, so the link is deleted
// explicitly, which frees its name and address at once. Clearing the names makes a second call do
// nothing.
void JanusServer::removeNamespace() {
  if (!hostLink_.empty()) {
    ip({"link", "delete", hostLink_});  // takes the other end with it
    hostLink_.clear();
  }
  if (!ns_.empty()) {
    ip({"netns", "delete", ns_});
    ns_.clear();
  }
}

// Needs dir_ and the results of makeNamespace(). The events and loggers folders stay empty, so
// janus finds no modules of those kinds to load.
bool JanusServer::writeConfig() {
  for (const char* sub : {"plugins", "transports", "events", "loggers"}) {
    fs::create_directory(dir_ + "/" + sub);
  }
  // Only the two modules the tests use are loaded.
  std::error_code ec;
  fs::create_symlink(std::string(kLibDir) + "/plugins/libjanus_videoroom.so",
                     dir_ + "/plugins/libjanus_videoroom.so", ec);
  if (!ec) {
    fs::create_symlink(std::string(kLibDir) + "/transports/libjanus_websockets.so",
                       dir_ + "/transports/libjanus_websockets.so", ec);
  }
  if (ec) {
    error_ = "no janus modules in " + std::string(kLibDir) + ": " + ec.message();
    return false;
  }
  std::ofstream config(dir_ + "/janus.jcfg");
  config << "general: {\n"
         << "  configs_folder = \"" << dir_ << "\"\n"
         << "  plugins_folder = \"" << dir_ << "/plugins\"\n"
         << "  transports_folder = \"" << dir_ << "/transports\"\n"
         << "  events_folder = \"" << dir_ << "/events\"\n"
         << "  loggers_folder = \"" << dir_ << "/loggers\"\n"
         << "  debug_level = 4\n"
         << "  interface = \"" << nsAddress_ << "\"\n"
         << "  session_timeout = " << options_.sessionTimeoutSeconds << "\n"
         << "  reclaim_session_timeout = " << options_.reclaimSessionSeconds << "\n"
         << "  admin_secret = \"" << kAdminSecret << "\"\n"
         << "}\n"
         << "nat: {\n"
         << "  ice_enforce_list = \"" << nsLink_ << "\"\n";
  // With keep_private_host off, the mapped address replaces janus's own in its candidates instead
  // of being added beside it.
  if (options_.announceHostAddress) {
    config << "  nat_1_1_mapping = \"" << hostAddress_ << "\"\n"
           << "  keep_private_host = false\n";
  }
  config << "}\n";
  config.close();
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before janus is started.
  std::ofstream(dir_ + "/janus.transport.websockets.jcfg")
      << "general: {\n"
      << "  json = \"compact\"\n"
      << "  ws = true\n"
      << "  ws_port = " << port() << "\n"
      << "  ws_ip = \"" << nsAddress_ << "\"\n"
      << "  wss = false\n"
      << "}\n"
      << "admin: {\n"
      << "  admin_ws = true\n"
      << "  admin_ws_port = " << adminPort() << "\n"
      << "  admin_ws_ip = \"" << nsAddress_ << "\"\n"
      << "  admin_wss = false\n"
      << "}\n";
  // string_ids has to agree with what roomId() and JanusPeer::idValue() send, and both read the
  // same option.
  std::ofstream(dir_ + "/janus.plugin.videoroom.jcfg")
      << "general: {\n"
      << "  string_ids = " << (options_.stringIds ? "true" : "false") << "\n"
      << "}\n"
      << "room-" << options_.room << ": {\n"
      << "  description = \"digital human\"\n"
      << "  publishers = 6\n"
      << "  notify_joining = true\n"
      << "  audiocodec = \"opus\"\n"
      << "  videocodec = \"vp8\"\n"
      << "}\n";
  return true;
}

bool JanusServer::waitUntilAnswering() {
  // A safety limit for janus's start-up (about half a second here), not a timing.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // A return of pid_ means that janus has exited and has now been reaped. pid_ must be
    // forgotten, or stop() could kill an unrelated process that was given the same number.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    // Each round uses a fresh client, and an open socket is not enough: janus must also answer the
    // info request.
    JanusClient probe;
    if (probe.connect(nsAddress_, port(), false, std::chrono::seconds(1)) &&
        probe.request({{"janus", "info"}}).value("janus", "") == "server_info") {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

namespace {

// Asks without joining the room, so the asking client does not show up in the list.
std::optional<std::vector<std::string>> listParticipants(JanusServer& janus, bool publishing) {
  if (!janus.running()) return std::nullopt;
  JanusClient client;
  if (!client.connect(janus.address(), janus.port())) return std::nullopt;
  json data = client.videoroom({{"request", "listparticipants"}, {"room", janus.roomId()}});
  if (!data.is_object() || !data.contains("participants")) return std::nullopt;
  std::vector<std::string> ids;
  for (auto& p : data["participants"]) {
    if (publishing && !p.value("publisher", false)) continue;
    // A string id is taken as it is, since dump() would put quotes around it; a numeric 4242
    // becomes "4242".
    ids.push_back(p["id"].is_string() ? p["id"].get<std::string>() : p["id"].dump());
  }
  return ids;
}

}  // namespace

std::optional<std::vector<std::string>> JanusServer::participants() {
  return listParticipants(*this, false);
}

std::optional<std::vector<std::string>> JanusServer::publishers() {
  return listParticipants(*this, true);
}

// Uses the admin port with its secret. A success reply without a list gives an empty vector, which
// differs from the nullopt of a failed query.
std::optional<std::vector<uint64_t>> JanusServer::sessions() {
  if (!running()) return std::nullopt;
  JanusClient client;
  if (!client.connect(nsAddress_, adminPort(), true)) return std::nullopt;
  json reply = client.request({{"janus", "list_sessions"}, {"admin_secret", kAdminSecret}});
  if (reply.value("janus", "") != "success") return std::nullopt;
  std::vector<uint64_t> ids;
  for (auto& id : reply.value("sessions", json::array())) ids.push_back(id.get<uint64_t>());
  return ids;
}

// Adds up one list_handles request per session id. A session that ends after sessions() listed it
// can make its request fail, and the result is then nullopt rather than a count that is too low.
std::optional<size_t> JanusServer::handleCount() {
  auto ids = sessions();
  if (!ids) return std::nullopt;
  JanusClient client;
  if (!client.connect(nsAddress_, adminPort(), true)) return std::nullopt;
  size_t count = 0;
  for (uint64_t id : *ids) {
    json reply = client.request(
        {{"janus", "list_handles"}, {"session_id", id}, {"admin_secret", kAdminSecret}});
    if (reply.value("janus", "") != "success") return std::nullopt;
    count += reply.value("handles", json::array()).size();
  }
  return count;
}

// Keeps at most `lines` lines in memory while reading the whole log. It gives an empty string when
// there is no log, so call it before stop().
std::string JanusServer::logTail(size_t lines) const {
  std::ifstream in(dir_ + "/janus.log");
  std::deque<std::string> tail;
  for (std::string line; std::getline(in, line);) {
    tail.push_back(line);
    if (tail.size() > lines) tail.pop_front();
  }
  std::string out;
  for (auto& l : tail) out += l + "\n";
  return out;
}

}  // namespace testsupport
