// A child process for tests: a test peer or a command-line tool, started without a shell from
// a fixed argument list. Its standard output is read line by line; standard input is
// /dev/null and standard error is the test's own.
//
// The destructor kills a child that still runs (SIGKILL) and reaps it. One thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  // argv[0] is the program's path. started() is false when it could not be spawned. With
  // `mergeStderr` the child's standard error is read as output too.
  explicit ChildProcess(std::vector<std::string> argv, bool mergeStderr = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of output (without the newline) not yet returned; nullopt at end of output
  // or when `timeout` of wall time passes first (a safety limit).
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The first line not yet returned that starts with `prefix`, reading on as needed. Lines
  // skipped on the way stay available to later calls.
  std::optional<std::string> waitForLine(
      std::string_view prefix, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every line read so far.
  const std::vector<std::string>& lines() const { return lines_; }

  // Waits for the child to end; its exit status, or -1 when it was killed by a signal.
  int wait();

  // Runs a program to completion and returns its exit status (-1 when it could not run);
  // its standard output and error go to `output` when given, and are dropped otherwise.
  static int run(const std::vector<std::string>& argv, std::string* output = nullptr);

 private:
  bool readMore(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int out_ = -1;
  bool eof_ = false;
  std::string pending_;
  std::vector<std::string> lines_;
  std::vector<bool> taken_;
  int status_ = 0;
  bool reaped_ = false;
};

}  // namespace testsupport
