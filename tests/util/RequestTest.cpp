// DHRequest against Python's own http.server (tests/util/http_test_server.py), run by Debian's
// /usr/bin/python3 on a free loopback port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "DHSourceDir.h"
#include "core/util/DHBase64.h"
#include "core/util/DHFormData.h"
#include "core/util/DHRequest.h"
#include "platform/Http.h"
#include "testsupport/LogCapture.h"

// POSIX leaves the declaration of this variable to the program. Child passes it to posix_spawn, so
// the started program gets the same environment as the test.
extern char** environ;

namespace {

using nlohmann::json;
using tavelin::DHError;
using tavelin::DHRequest;

constexpr const char* kPython = "/usr/bin/python3";

// Runs a program with its standard output on a pipe; killed and reaped on destruction.
class Child {
 public:
  // Takes the arguments by value because posix_spawn wants writable char pointers, and these point
  // into the strings of argv, which live until the constructor ends. If pipe() fails, pid_ stays
  // -1 and out_ stays null, so readLine() gives an empty string and the destructor does nothing.
  explicit Child(std::vector<std::string> argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in this order: the write end must become standard output before
    // the original descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // posix_spawn returns an error number rather than setting -1. The pid is unspecified after a
    // failure, so it is reset to keep the destructor from signalling some other process.
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the write end. While that stayed open, readLine() would
    // block for good after the child had exited instead of seeing end of output.
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~Child() {
    // The guard matters: kill() with -1 would signal every process the user may signal. The
    // waitpid() after the signal keeps the child from staying behind as a zombie.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  // The next line of its output (blocks); empty at end of output.
  std::string readLine() {
    // The newline stays in the result, and a line longer than 255 characters comes back in pieces
    // over several calls.
    char line[256];
    if (!out_ || !fgets(line, sizeof line, out_)) return "";
    return line;
  }
  // Waits for the program to end by itself; its exit status.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // The pid is free for reuse once it is reaped, so it is forgotten here and the destructor will
    // not signal it. An end by signal is reported as -1, which no exit status can equal.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// Runs the Python server for as long as the object lives. The constructor returns once the script
// has printed its first line, so a caller that sees a port above 0 can send requests; port 0 means
// that the start failed.
class TestServer {
 public:
  explicit TestServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kPython, DH_SOURCE_DIR "/tests/util/http_test_server.py"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(argv);
    const std::string line = child_->readLine();
    // For "PORT 43210\n", substr(5) is "43210\n" and stoi stops at the newline, giving 43210.
    // Other output, or none, leaves port_ at 0.
    if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
  }
  int port() const { return port_; }
  std::string url(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_);
  }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// What the callbacks of one request saw, in order.
struct Outcome {
  // Guards the fields below, which the client's thread writes while the test's thread waits. After
  // wait() has returned true the tests read most of them without the lock, relying on `complete`
  // being the last callback.
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::string> order;
  std::optional<std::string> text;
  std::optional<platform::HttpResponse> response;  // from success
  std::optional<DHError> error;                    // from error
  std::optional<std::vector<uint8_t>> data;        // from complete
  std::optional<platform::HttpResponse> completeResponse;
  std::optional<DHError> completeError;
  std::vector<std::thread::id> threads;
  bool completed = false;

  // The three callbacks capture `this`, so the Outcome must stay at the same address until
  // `complete` has run.
  DHRequest::Success success() {
    return [this](const std::optional<std::string>& t, const platform::HttpResponse& r) {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back("success");
      threads.push_back(std::this_thread::get_id());
      text = t;
      response = r;
    };
  }
  DHRequest::Error failure() {
    return [this](const std::optional<DHError>& e) {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back("error");
      threads.push_back(std::this_thread::get_id());
      error = e;
    };
  }
  DHRequest::Complete complete() {
    return [this](const std::optional<std::vector<uint8_t>>& d,
                  const std::optional<platform::HttpResponse>& r, const std::optional<DHError>& e) {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back("complete");
      threads.push_back(std::this_thread::get_id());
      data = d;
      completeResponse = r;
      completeError = e;
      // Set under the lock before the notification. A request that finishes before the test
      // reaches wait() is therefore not missed, because wait_for() looks at this flag first.
      completed = true;
      done.notify_all();
    };
  }
  // Waits (a safety limit, not a timing) for `complete`.
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex);
    return done.wait_for(lock, std::chrono::seconds(30), [this] { return completed; });
  }
  // The echo server's record of the request.
  json record() {
    std::lock_guard<std::mutex> lock(mutex);
    // Parsing runs with exceptions off: a body that is not JSON gives a discarded value, and a
    // missing text gives a null one, so the test fails on its expectations rather than on a throw.
    return text ? json::parse(*text, nullptr, false) : json();
  }
};

// The record keeps headers as [name, value] pairs. The name is compared case-sensitively, the
// first match wins, and an absent header gives an empty string.
std::string headerOf(const json& record, const std::string& name) {
  for (const auto& h : record["headers"]) {
    if (h[0].get<std::string>() == name) return h[1].get<std::string>();
  }
  return "";
}

std::string decoded(const json& base64) {
  auto bytes = tavelin::DHBase64::decode(base64.get<std::string>());
  // The marker makes a failed decode show up in the comparison's message instead of reading an
  // empty optional.
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<bad base64>";
}

// One server process is shared by the whole suite, so Python starts only once. SetUp checks the
// port before each test, so a server that did not start fails the tests at once.
class RequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_GT(server_->port(), 0) << "the test server did not start"; }
  static TestServer* server_;
};
TestServer* RequestTest::server_ = nullptr;

TEST_F(RequestTest, PostSendsPrettyJsonAndReportsSuccessThenComplete) {
  testsupport::LogCapture logs;
  const json params = {{"name", "数字人"}, {"count", 2}};
  Outcome o;
  DHRequest::post(server_->url() + "/echo", params, o.success(), o.failure(), o.complete());
  ASSERT_TRUE(o.wait());
  EXPECT_EQ(o.order, (std::vector<std::string>{"success", "complete"}));
  const json rec = o.record();
  EXPECT_EQ(rec["method"], "POST");
  EXPECT_EQ(headerOf(rec, "Content-Type"), "application/json");
  const std::string body = decoded(rec["body"]);
  // Compared as parsed values, so key order and white space do not matter here; the newline check
  // below is what shows the indented layout.
  EXPECT_EQ(json::parse(body), params);
  EXPECT_NE(body.find('\n'), std::string::npos) << "pretty-printed: " << body;
  ASSERT_TRUE(o.response);
  EXPECT_EQ(o.response->statusCode, 200);
  ASSERT_TRUE(o.data);
  EXPECT_EQ(std::string(o.data->begin(), o.data->end()), *o.text);
  EXPECT_FALSE(o.completeError);

  // The log carries the compact dump() form, unlike the indented body that was sent, and each line
  // must appear exactly once.
  EXPECT_EQ(logs.count("KORVU-DH-LOG-request post: " + params.dump()), 1u);
  EXPECT_EQ(logs.count("KORVU-DH-LOG-REQUEST-data=" + *o.text), 1u);
  // Callbacks run on the client's thread, not the caller's.
  for (auto id : o.threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(RequestTest, ResponsesWithABodyReachSuccessWhateverTheirStatus) {
  struct Case {
    const char* path;
    int64_t status;
    std::optional<std::string> text;
    std::string raw;
  };
  // A 500 answer still goes to success, and an empty body gives an empty text, not a missing one.
  // Bytes that are not UTF-8 give no text, yet `complete` still gets them raw. The binary literal
  // is split because "\x80abc" would be read as one long hex escape.
  const Case cases[] = {
      {"/ok", 200, "你好, world", "你好, world"},
      {"/fail", 500, "服务器错误: boom", "服务器错误: boom"},
      {"/binary", 200, std::nullopt,
       "\xff\xfe\x80"
       "abc"},
      {"/empty", 200, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    testsupport::LogCapture logs;
    Outcome o;
    DHRequest::send("GET", server_->url() + c.path, json::object(), o.success(), o.failure(),
                    o.complete());
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.order, (std::vector<std::string>{"success", "complete"}));
    EXPECT_EQ(o.text, c.text);
    ASSERT_TRUE(o.response);
    EXPECT_EQ(o.response->statusCode, c.status);
    EXPECT_TRUE(o.response->header("content-type"));
    ASSERT_TRUE(o.data);
    EXPECT_EQ(std::string(o.data->begin(), o.data->end()), c.raw);
    EXPECT_TRUE(logs.has("KORVU-DH-LOG-REQUEST-data=" + (c.text ? *c.text : "(null)")));
    // Only post() writes the "request post" line; send() must not.
    EXPECT_FALSE(logs.contains("request post"));
  }
}

TEST_F(RequestTest, UrlIsPercentEncodedWithTheQuerySetOnceMore) {
  struct Case {
    std::string path;
    std::string sent;
  };
  // The input is treated as not yet encoded, so the percent sign of "%20" becomes "%25" and the
  // result is "%2520". The '#' is escaped to "%23" and so stays in the query instead of starting a
  // fragment.
  const Case cases[] = {
      {"/echo/a b", "/echo/a%20b"},
      {"/echo/中", "/echo/%E4%B8%AD"},
      {"/echo/x%20y", "/echo/x%2520y"},
      {"/echo/-._~!$&'()*+,;=:@/?q=1 2#frag", "/echo/-._~!$&'()*+,;=:@/?q=1%202%23frag"},
  };
  for (const Case& c : cases) {
    Outcome o;
    DHRequest::send("PUT", server_->url() + c.path, json::object(), o.success(), o.failure(),
                    o.complete());
    ASSERT_TRUE(o.wait());
    const json rec = o.record();
    EXPECT_EQ(rec["target"], c.sent) << c.path;
    EXPECT_EQ(rec["method"], "PUT");
  }
}

TEST_F(RequestTest, FormDataSendsTheMultipartBytesUnderItsBoundary) {
  // Holds a zero byte, a byte that is not UTF-8, and CR LF followed by two dashes, the way a
  // multipart delimiter begins. Text handling or a careless split would damage it.
  const std::vector<uint8_t> raw = {0x00, 0x01, 0xFF, 0x0D, 0x0A, 0x2D, 0x2D};
  // "100%@ %d" would change if the value were ever used as a format string.
  const json params = {{"file", json::binary(raw)}, {"name", "100%@ %d"}, {"n", 5}};
  Outcome o;
  DHRequest::formdata(server_->url() + "/echo", params, o.success(), o.failure(), o.complete());
  ASSERT_TRUE(o.wait());
  const json rec = o.record();
  ASSERT_TRUE(rec.is_object());
  EXPECT_EQ(rec["method"], "POST");

  const std::string contentType = headerOf(rec, "Content-Type");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(contentType, m,
                               std::regex("multipart/form-data; boundary=----"
                                          "(WebKitFormBoundary[0-9A-Z]{15})")))
      << contentType;
  // The captured token leaves out the four dashes that precede it in the header. The expected body
  // is then built with the boundary this very request announced, so the bytes can be compared
  // exactly.
  const std::string boundary = m[1];
  const auto want = tavelin::DHFormData::initWithNSDictionary(params, boundary);
  EXPECT_EQ(decoded(rec["body"]), std::string(want.begin(), want.end()));

  // Python's own multipart parser reads the same parts back.
  ASSERT_EQ(rec["parts"].size(), 3u);
  // nlohmann::json keeps object keys sorted, so the parts arrive as file, n, name although params
  // lists name before n.
  const json& parts = rec["parts"];
  EXPECT_EQ(parts[0]["name"], "file");
  EXPECT_EQ(decoded(parts[0]["value"]), std::string(raw.begin(), raw.end()));
  EXPECT_EQ(parts[1]["name"], "n");
  // The number 5 is neither text nor bytes, and its part is sent with an empty value.
  EXPECT_EQ(decoded(parts[1]["value"]), "");
  EXPECT_EQ(parts[2]["name"], "name");
  EXPECT_EQ(decoded(parts[2]["value"]), "100%@ %d");
  for (const auto& p : parts) EXPECT_EQ(p["type"], "video/mp4");
}

// A port that is bound but not listening refuses connections, and nobody else can take it.
struct RefusingPort {
  // The address starts zeroed, so bind() gets port 0 and the kernel picks a free port, which
  // getsockname() then reads back. The socket holds the port until the destructor closes it, so
  // the object must outlive the request.
  RefusingPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~RefusingPort() { close(fd); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/echo"; }
  int fd;
  int port = 0;
};

TEST(RequestFailureTest, UnreachablePortCallsErrorThenCompleteNeverSuccess) {
  RefusingPort refusing;
  testsupport::LogCapture logs;
  Outcome o;
  DHRequest::post(refusing.url(), json{{"a", 1}}, o.success(), o.failure(), o.complete());
  ASSERT_TRUE(o.wait());
  EXPECT_EQ(o.order, (std::vector<std::string>{"error", "complete"}));
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->domain, DHError::kURLErrorDomain);
  EXPECT_EQ(o.error->code, platform::HttpError::kCannotConnectToHost);
  EXPECT_EQ(o.completeError, o.error);
  EXPECT_FALSE(o.data);
  EXPECT_FALSE(o.completeResponse);
  EXPECT_TRUE(logs.has("KORVU-DH-LOG-REQUEST-error=" + o.error->description()));
}

TEST(RequestFailureTest, ParametersThatCannotBeJsonSendNothingAndSayWhy) {
  // Aimed at a refusing port: were a request made, the error would be a connection error.
  RefusingPort refusing;
  struct Case {
    const char* what;
    json params;
  };
  // nlohmann's dump() writes NaN and infinity as null without complaint, so the first two cases
  // show that they are rejected rather than silently changed. The infinity sits inside a list to
  // show that nested values are checked too.
  const Case cases[] = {
      {"not a number", json{{"x", std::nan("")}}},
      {"infinite", json{{"list", {1.0, HUGE_VAL}}}},
      {"not UTF-8", json{{"s", std::string("\xff\xfe")}}},
      {"a byte buffer", json{{"b", json::binary({1, 2})}}},
      {"absent", json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::LogCapture logs;
    Outcome o;
    DHRequest::post(refusing.url(), c.params, o.success(), o.failure(), o.complete());
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.order, (std::vector<std::string>{"error", "complete"}));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->domain, DHRequest::kInvalidParamsDomain);
    EXPECT_EQ(o.error->code, DHRequest::kInvalidParamsCode);
    EXPECT_NE(o.error->message.find("cannot be written as JSON"), std::string::npos);
    EXPECT_EQ(o.completeError, o.error);
    EXPECT_FALSE(o.data);
    EXPECT_TRUE(logs.has("KORVU-DH-LOG-REQUEST-error=" + o.error->description()));
    // Even with nothing sent, the callbacks must not run on the caller's thread.
    for (auto id : o.threads) EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST(RequestFailureTest, ManyRequestsInFlightAllComplete) {
  TestServer server;
  ASSERT_GT(server.port(), 0);
  testsupport::LogCapture logs;
  constexpr int kCount = 12;
  // An Outcome holds a mutex and cannot be moved, and the callbacks keep its address. With
  // unique_ptr only the pointers move when the vector grows.
  std::vector<std::unique_ptr<Outcome>> outcomes;
  for (int i = 0; i < kCount; ++i) {
    outcomes.push_back(std::make_unique<Outcome>());
    auto& o = *outcomes.back();
    DHRequest::send("POST", server.url() + "/echo/" + std::to_string(i), json{{"i", i}},
                    o.success(), o.failure(), o.complete());
  }
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(outcomes[i]->wait());
    // The requests may finish in any order. The number in the path ties each answer to its own
    // callbacks: outcome 7 must hold "/echo/7".
    EXPECT_EQ(outcomes[i]->record()["target"], "/echo/" + std::to_string(i));
  }
}

// HTTPS against a server whose certificate (self-signed, for the name "localhost") is made
// here by openssl.
class RequestTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("dh-request-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    cert_ = (dir_ / "cert.pem").string();
    const std::string key = (dir_ / "key.pem").string();
    Child openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert_, "-days",
                   "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"});
    // openssl must have finished before the server starts, since the server is given the two files
    // it writes.
    ASSERT_EQ(openssl.wait(), 0);
    server_ = std::make_unique<TestServer>(std::vector<std::string>{"--tls", cert_, key});
    ASSERT_GT(server_->port(), 0);
  }
  void TearDown() override {
    // The client is shared by the whole process, so the extra CA file must not stay set for later
    // tests. The server is stopped before its files are removed.
    platform::HttpClient::shared()->setExtraCaFile("");
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string url(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(server_->port()) + "/ok";
  }
  std::filesystem::path dir_;
  std::string cert_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(RequestTlsTest, VerifiesTheCertificateChainAndTheHostName) {
  struct Case {
    const char* what;
    bool trustCa;
    std::string host;
    bool ok;
  };
  // Each failing case has one cause: first only the issuer is wrong, then only the name. Both must
  // report the same error code.
  const Case cases[] = {
      {"unknown issuer", false, "localhost", false},
      {"trusted, but the name does not match", true, "127.0.0.1", false},
      {"trusted and matching", true, "localhost", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::LogCapture logs;
    // Set anew for each case, so no case depends on what the one before it left in the shared
    // client.
    platform::HttpClient::shared()->setExtraCaFile(c.trustCa ? cert_ : "");
    Outcome o;
    DHRequest::send("GET", url(c.host), json::object(), o.success(), o.failure(), o.complete());
    ASSERT_TRUE(o.wait());
    if (c.ok) {
      EXPECT_EQ(o.order, (std::vector<std::string>{"success", "complete"}));
      EXPECT_EQ(o.text, "你好, world");
    } else {
      EXPECT_EQ(o.order, (std::vector<std::string>{"error", "complete"}));
      ASSERT_TRUE(o.error);
      EXPECT_EQ(o.error->code, platform::HttpError::kServerCertificateUntrusted)
          << o.error->description();
    }
  }
}

}  // namespace
