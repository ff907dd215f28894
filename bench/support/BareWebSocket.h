// The benchmarks' reference WebSocket: a bare synchronous Boost.Beast client on a plain TCP
// socket (blocking calls, no timers, no executors in between), and an echo server of the same
// kind. Compiled once for every benchmark that pairs the kit with it.
//
// Threads: a client is used by one thread at a time. The echo server serves each connection on
// a thread of its own and lives as long as the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace bench {

class BareWebSocket {
 public:
  // Connects to 127.0.0.1:`port` (TCP_NODELAY, messages never fragmented) and upgrades at
  // `target`; text frames from then on. Throws boost::system::system_error when it cannot.
  BareWebSocket(uint16_t port, const std::string& target);
  // Closes with 1000; errors are ignored.
  ~BareWebSocket();
  BareWebSocket(const BareWebSocket&) = delete;
  BareWebSocket& operator=(const BareWebSocket&) = delete;

  // Sends one text message and blocks until it is written. Throws on failure.
  void write(std::string_view text);
  // Blocks for the next message and returns its size; its bytes are lastMessage() until the
  // next read. Throws on failure.
  size_t read();
  std::string lastMessage() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The port of a loopback echo server that sends every message back as it came (text or
// binary). Started on first use.
uint16_t echoServerPort();

}  // namespace bench
