#include "testsupport/XvfbDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

namespace {

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

std::string start() {
  std::string program = findProgram("Xvfb");
  if (program.empty()) return "no X server for the desktop tests: Xvfb is not installed (xvfb)";
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "no X server: pipe failed";
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return "no X server: fork failed";
  if (pid == 0) {
    // The server goes when the test process goes.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    ::dup2(fds[1], 3);  // clears close-on-exec on the copy
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<std::string> args = {
        program, "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  // Xvfb writes the display number once it accepts connections (a safety limit, not a timing).
  for (int waited = 0; waited < 300; ++waited) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[16];
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  if (number.empty()) {
    ::kill(pid, SIGTERM);
    return "no X server: Xvfb did not start";
  }
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  // Xvfb has no GPU: GL would run on Mesa's software driver, which GTK unloads at exit with an
  // allocation of its own still held, a report LeakSanitizer cannot attribute to any library.
  // GTK draws with cairo instead (the same pixels for these tests).
  ::setenv("GDK_DEBUG", "gl-disable", 0);
  return {};
}

}  // namespace

std::string XvfbDisplay::ensure() {
  static const std::string reason = start();
  return reason;
}

}  // namespace testsupport
