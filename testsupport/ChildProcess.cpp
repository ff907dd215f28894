/*
 * Starts a program with posix_spawn, its output tied to a pipe, and turns the bytes into a growing
 * list of lines. readLine() and run() both end up in waitForLine(), which scans that list and
 * calls readMore() for more until a line matches, output ends or the deadline passes. lines_ and
 * taken_ grow together, one flag per line, so a returned line stays in the history but is not
 * handed out twice. pid_ and out_ stay -1 unless the spawn succeeds; wait() and readMore() check
 * them.
 */
#include "testsupport/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace testsupport {

ChildProcess::ChildProcess(std::vector<std::string> argv, bool mergeStderr) {
  int fds[2];
  if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (mergeStderr) posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go, or read() would never report the end of output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return;
  }
  pid_ = pid;
  out_ = fds[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);  // test peers keep no state worth a graceful exit
    wait();
  }
  if (out_ >= 0) close(out_);
}

bool ChildProcess::readMore(std::chrono::steady_clock::time_point deadline) {
  if (eof_ || out_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd pfd{out_, POLLIN, 0};
  int r = poll(&pfd, 1, static_cast<int>(left.count()));
  // An interrupted call counts as progress: the caller loops and the remaining time is measured
  // again.
  if (r < 0 && errno == EINTR) return true;
  if (r <= 0) return false;
  char buffer[4096];
  ssize_t n = read(out_, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    eof_ = true;
    // Output that ends without a newline still yields its last piece as a line.
    if (!pending_.empty()) {
      lines_.push_back(std::move(pending_));
      taken_.push_back(false);
      pending_.clear();
    }
    return true;
  }
  pending_.append(buffer, static_cast<size_t>(n));
  size_t start = 0;
  // With "ab\ncd" pending, "ab" becomes a line and "cd" waits for the next chunk.
  for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines_.push_back(pending_.substr(start, nl - start));
    taken_.push_back(false);
  }
  pending_.erase(0, start);
  return true;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  return waitForLine("", timeout);
}

std::optional<std::string> ChildProcess::waitForLine(std::string_view prefix,
                                                     std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Kept across readMore() calls, so lines already passed over are not compared again.
  size_t checked = 0;
  for (;;) {
    for (; checked < lines_.size(); ++checked) {
      if (!taken_[checked] && lines_[checked].starts_with(prefix)) {
        taken_[checked] = true;
        return lines_[checked];
      }
    }
    if (!readMore(deadline)) return std::nullopt;
  }
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  // A reaped pid cannot be waited for twice, so later calls answer from the stored status.
  if (!reaped_) {
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int ChildProcess::run(const std::vector<std::string>& argv, std::string* output) {
  ChildProcess child(argv, true);
  if (!child.started()) return -1;
  while (auto line = child.readLine()) {
    if (output) *output += *line + "\n";
  }
  return child.wait();
}

}  // namespace testsupport
