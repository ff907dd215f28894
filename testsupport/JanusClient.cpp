/*
 * Makes asynchronous socket operations blocking: each one sets a `done` flag in its handler while
 * runUntil() drives the context up to a deadline. Requests all go through exchange(), which
 * matches a reply to its request by transaction id. The VideoRoom shorthands call ensureHandle()
 * first, which creates the session and then the handle and keeps both ids for later calls.
 * connect() has to succeed before any of them.
 */
#include "testsupport/JanusClient.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using json = nlohmann::json;

struct JanusClient::Socket {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;

  // Runs the context until `done` or the deadline; false on timeout.
  bool runUntil(const bool& done, std::chrono::steady_clock::time_point deadline) {
    // A context that ran out of work stays stopped, and would run no handler for the next
    // operation without this.
    ioc.restart();
    while (!done) {
      if (ioc.run_one_until(deadline) == 0) return done;
    }
    return true;
  }
};

JanusClient::JanusClient() = default;

JanusClient::~JanusClient() {
  if (socket_ && socket_->ws.is_open()) {
    // Ends the session on the server before the connection goes, so later tests do not find it
    // there. The TCP socket is then closed directly, without a WebSocket closing handshake.
    if (session_) request({{"janus", "destroy"}, {"session_id", session_}});
    beast::error_code ignored;
    beast::get_lowest_layer(socket_->ws).socket().close(ignored);
  }
}

bool JanusClient::connect(const std::string& host, int port, bool admin,
                          std::chrono::milliseconds timeout) {
  socket_ = std::make_unique<Socket>();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  beast::error_code ec;
  // Takes a numeric address only; a name such as "localhost" is not resolved and makes connect()
  // return false.
  auto address = asio::ip::make_address(host, ec);
  if (ec) return false;
  asio::ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  bool done = false;
  auto& stream = beast::get_lowest_layer(socket_->ws);
  stream.expires_after(timeout);
  stream.async_connect(endpoint, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  if (!socket_->runUntil(done, deadline) || ec) return false;
  // The stream's own timer would otherwise still cut off operations after the connect; from here
  // runUntil() alone sets the limits.
  stream.expires_never();
  const char* protocol = admin ? "janus-admin-protocol" : "janus-protocol";
  // Must be set before the handshake, since it adds the subprotocol to the upgrade request.
  socket_->ws.set_option(websocket::stream_base::decorator([protocol](websocket::request_type& r) {
    r.set(beast::http::field::sec_websocket_protocol, protocol);
  }));
  done = false;
  socket_->ws.async_handshake(host + ":" + std::to_string(port), admin ? "/admin" : "/janus",
                              [&](beast::error_code e) {
                                ec = e;
                                done = true;
                              });
  // The deadline is the one set at the start, so connecting and the handshake share a single
  // timeout.
  return socket_->runUntil(done, deadline) && !ec;
}

json JanusClient::request(json msg, std::chrono::milliseconds timeout) {
  return exchange(std::move(msg), timeout, false);
}

json JanusClient::exchange(json msg, std::chrono::milliseconds timeout, bool ackIsAnswer) {
  if (!socket_ || !socket_->ws.is_open()) return nullptr;
  const std::string tx = "probe" + std::to_string(++tx_);
  msg["transaction"] = tx;
  // One deadline covers the write and all the reads, so a stream of unrelated events cannot
  // prolong the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  beast::error_code ec;
  bool done = false;
  // The write only refers to this text, so it has to live until the handler has run.
  const std::string text = msg.dump();
  socket_->ws.text(true);
  socket_->ws.async_write(asio::buffer(text), [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  if (!socket_->runUntil(done, deadline) || ec) return nullptr;
  for (;;) {
    done = false;
    // Reads append to the buffer; without emptying it the previous message would stand in front of
    // the new one and spoil the parse.
    socket_->buffer.consume(socket_->buffer.size());
    socket_->ws.async_read(socket_->buffer, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    if (!socket_->runUntil(done, deadline)) {
      // Give up the read: the socket is closed so the pending operation ends.
      beast::get_lowest_layer(socket_->ws).socket().close(ec);
      // The handler refers to locals of this call, so it is given up to a second to run before
      // they go. With the socket closed, later requests return null at once.
      socket_->runUntil(done, std::chrono::steady_clock::now() + std::chrono::seconds(1));
      return nullptr;
    }
    if (ec) return nullptr;
    // Parsing without exceptions turns malformed text into a non-object, which the next check
    // skips.
    json reply = json::parse(beast::buffers_to_string(socket_->buffer.data()), nullptr, false);
    if (!reply.is_object() || reply.value("transaction", "") != tx) continue;
    if (reply.value("janus", "") == "ack" && !ackIsAnswer) continue;
    return reply;
  }
}

// Zero means not made yet. Each id is kept once obtained, so if attaching is refused the next call
// reuses the session and only tries the handle again.
bool JanusClient::ensureHandle() {
  if (!session_) {
    json created = request({{"janus", "create"}});
    if (created.value("janus", "") != "success") return false;
    session_ = created["data"]["id"].get<uint64_t>();
  }
  if (!handle_) {
    json attached = request(
        {{"janus", "attach"}, {"session_id", session_}, {"plugin", "janus.plugin.videoroom"}});
    if (attached.value("janus", "") != "success") return false;
    handle_ = attached["data"]["id"].get<uint64_t>();
  }
  return true;
}

json JanusClient::videoroom(const json& body) {
  json reply = videoroomMessage(body, nullptr);
  if (!reply.is_object() || !reply.contains("plugindata")) return nullptr;
  return reply["plugindata"].value("data", json());
}

json JanusClient::videoroomMessage(const json& body, const json& jsep) {
  if (!ensureHandle()) return nullptr;
  json msg{{"janus", "message"}, {"session_id", session_}, {"handle_id", handle_}, {"body", body}};
  // Without an SDP the key is left out altogether rather than sent as null.
  if (!jsep.is_null()) msg["jsep"] = jsep;
  return request(std::move(msg));
}

bool JanusClient::trickle(const json& candidate) {
  if (!ensureHandle()) return false;
  // Janus answers a trickle with an "ack" and nothing more, so it must count as the answer here;
  // request() would skip it and wait until the timeout.
  json reply = exchange({{"janus", "trickle"},
                         {"session_id", session_},
                         {"handle_id", handle_},
                         {"candidate", candidate}},
                        std::chrono::seconds(5), true);
  return reply.value("janus", "") == "ack";
}

}  // namespace testsupport
