/*
 * Splits a descriptor's input into lines on a worker thread that polls both the input and a
 * wake-up pipe. start() makes the pipe before the thread that polls it; stop() writes to it,
 * joins, then closes it. readLoop() gathers bytes across reads and hands finished lines to
 * postLine(), which queues them on the run loop.
 */
#include "apps/dh-demo/StdinReader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace dhdemo {

StdinReader::StdinReader(int fd, std::shared_ptr<platform::RunLoop> loop, LineHandler onLine,
                         ClosedHandler onClosed)
    : fd_(fd), loop_(std::move(loop)), onLine_(std::move(onLine)), onClosed_(std::move(onClosed)) {}

StdinReader::~StdinReader() { stop(); }

bool StdinReader::start() {
  if (thread_.joinable()) return true;
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    wake_[0] = wake_[1] = -1;
    return false;
  }
  try {
    thread_ = std::thread([this] { readLoop(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void StdinReader::stop() {
  if (wake_[1] >= 0) {
    char c = 'q';
    while (write(wake_[1], &c, 1) < 0 && errno == EINTR) {
    }
  }
  if (thread_.joinable()) thread_.join();
  // Closed after the join, since the thread polls the read end; the -1 makes a repeated stop()
  // harmless.
  for (int& fd : wake_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void StdinReader::postLine(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  loop_->post([handler = onLine_, line = std::move(line)] { handler(line); });
}

void StdinReader::readLoop() {
  std::string pending;
  bool dropping = false;  // the rest of an over-long line
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the input, so a stop wins over waiting data and an unfinished line is
    // discarded.
    if (fds[1].revents != 0) return;  // stop(): no end-of-input report
    if (fds[0].revents == 0) continue;
    ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      char c = buffer[i];
      if (c == '\n') {
        if (!dropping) postLine(std::move(pending));
        pending.clear();
        dropping = false;
      } else if (!dropping) {
        pending += c;
        // The first 65,536 bytes are posted at once; the newline that ends the line then just
        // resets the state, so nothing is posted twice.
        if (pending.size() >= kMaxLine) {
          postLine(std::move(pending));
          pending.clear();
          dropping = true;
        }
      }
    }
  }
  // A last line without a newline is still delivered, ahead of the closing report.
  if (!pending.empty() && !dropping) postLine(std::move(pending));
  loop_->post([handler = onClosed_] { handler(); });
}

}  // namespace dhdemo
