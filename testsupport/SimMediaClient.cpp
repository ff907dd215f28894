/*
 * Passes JSON messages between a run loop and a WebSocket served by a thread of its own. Outgoing
 * text is posted to that thread, which writes one message at a time; incoming frames are parsed
 * there and posted to the loop, which stores them and calls onMessage. request() searches that
 * store for its answer.
 */
#include "testsupport/SimMediaClient.h"

#include "testsupport/SimClient.h"

namespace simtest {

// The connection runs on the I/O thread, in client.run().
struct JanusTestClient::Io {
  explicit Io(JanusTestClient& owner) : owner(owner) {}

  void read() {
    client.asyncRead([this](testsupport::SimFrame frame) {
      if (!frame.ok) return;
      owner.received(frame.parsed());
      read();
    });
  }
  void writeNext() {
    client.asyncSend(out.front(), [this](bool ok) {
      if (!ok) return;
      out.pop_front();
      if (!out.empty()) writeNext();
    });
  }

  JanusTestClient& owner;
  testsupport::SimClient client;
  std::deque<std::string> out;
  std::thread thread;
};

JanusTestClient::JanusTestClient(std::shared_ptr<platform::RunLoop> loop)
    : loop_(std::move(loop)), io_(std::make_unique<Io>(*this)) {}

JanusTestClient::~JanusTestClient() { close(); }

bool JanusTestClient::connect(uint16_t port) {
  io_->client.setSubprotocol("janus-protocol");
  io_->client.startConnect(port, "/janus");
  if (io_->client.finishConnect()) return false;
  // The first read is started before the thread, since run() returns at once when nothing is
  // pending.
  io_->read();
  io_->thread = std::thread([io = io_.get()] { io->client.run(); });
  return true;
}

void JanusTestClient::close() {
  if (!io_->thread.joinable()) return;
  // Posted because the client belongs to the I/O thread by now. The abort fails the pending read,
  // which is then not renewed, so run() returns and join() can finish.
  io_->client.post([io = io_.get()] { io->client.abort(); });
  io_->thread.join();
}

void JanusTestClient::send(json msg) {
  if (!msg.contains("transaction")) msg["transaction"] = nextTransaction();
  io_->client.post([io = io_.get(), text = msg.dump()] {
    io->out.push_back(text);
    // The message being written stays at the front until it is sent, so a size of 1 means that no
    // write is under way.
    if (io->out.size() == 1) io->writeNext();
  });
}

std::optional<json> JanusTestClient::request(json msg, const std::string& janus) {
  std::string tx = nextTransaction();
  msg["transaction"] = tx;
  size_t from = messages_.size();
  send(msg);
  std::optional<json> found;
  loop_->runUntil([&] {
    for (size_t i = from; i < messages_.size(); ++i) {
      const json& m = messages_[i];
      if (m.value("transaction", "") == tx &&
          (m.value("janus", "") == janus || m.value("janus", "") == "error")) {
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Appended rather than `"t" + ...`, on which GCC 12 at -O2 warns of an overlapping copy (a false
// positive) when the code is inlined into some callers.
std::string JanusTestClient::nextTransaction() {
  return std::string("t").append(std::to_string(++tx_));
}

// I/O thread: the message goes to the loop.
void JanusTestClient::received(json msg) {
  loop_->post([this, msg = std::move(msg)] {
    messages_.push_back(msg);
    if (onMessage) onMessage(msg);
  });
}

}  // namespace simtest
