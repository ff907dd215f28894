// dh-sim: the digital-human service simulator as a program. Prints the signalling URL it serves
// on its first line (then the widget page's and the RTC room's), then reads fault and message
// commands from standard input ("help" lists them) until "quit", SIGINT or SIGTERM. End of input
// keeps it serving.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/CommandLine.h"
#include "sim/Simulator.h"

namespace {

// Turns command-line flags into SimulatorOptions, starts a Simulator with them and then drives it
// from two threads. The main thread blocks in sigwait until a signal ends the run, while a
// detached thread reads standard input and hands it line by line to runCommand. Both work on the
// one Simulator that lives on main's stack, so main must not return once the input thread runs.
// The order in main matters: options are checked first, then signals are blocked, then the
// simulator starts, and only then are its URLs printed and commands read.
const char* kUsage =
    "usage: dh-sim [options]\n"
    "  --port N          port to listen on (0, the default, picks a free one)\n"
    "  --host ADDR       address to listen on (default 127.0.0.1)\n"
    "  --tls-cert FILE   PEM certificate chain: serve wss:// and https://\n"
    "  --tls-key FILE    PEM private key for --tls-cert\n"
    "  --app-id ID       appId to expect in CONNECT\n"
    "  --app-key KEY     appKey to expect in CONNECT\n"
    "  --aes-key KEY     handshake token key to expect (with --aes-iv)\n"
    "  --aes-iv IV       handshake token IV to expect (with --aes-key)\n"
    "  --queue N         QUEUE_WAITING notices before each CONNECT reply\n"
    "  --room-url URL    hand out this RTC room instead of serving one\n"
    "  --no-room         serve no RTC room\n"
    "  --no-media        serve the room without media (signalling only, SDP without ICE or DTLS)\n"
    "  --verbose         one line per event on stderr\n"
    "  --help            this text\n"
    "The first line of output is the signalling URL. Type \"help\" for the commands.\n";

// Kept by hand in step with the chain of comparisons in runCommand, so a command added there needs
// a line here. That chain also takes "exit" as another word for "quit".
const char* kCommands =
    "commands (each acts on every open WebSocket session unless it names a connection):\n"
    "  close [CODE]          close cleanly (close frame, default code 1000)\n"
    "  reset                 reset the TCP connections (RST)\n"
    "  heartbeat echo|ignore|wrong   answer heartbeats / stop answering (half-open) / wrong id\n"
    "  connect answer|hold   answer CONNECT or leave it unanswered\n"
    "  connect-error CODE [MESSAGE]  answer CONNECT with an error (CODE 0: normal again)\n"
    "  stall on|off          leave new upgrade requests unanswered\n"
    "  refuse on|off         stop / resume listening (new connections refused)\n"
    "  restart               drop every connection and listen again on the same port\n"
    "  error CODE [MESSAGE]  send an error envelope\n"
    "  nonjson | array | oversize   send text that is not JSON / a JSON array / a frame > 16 MiB\n"
    "  binary [N]            send a binary frame of N bytes (default 16)\n"
    "  down [TYPE]           send DOWN_CLIENT with command type TYPE (default faceRecognition)\n"
    "  queue [POSITION]      send QUEUE_WAITING\n"
    "  send TEXT             send TEXT as a text frame\n"
    "  room hangup|timeout|leave|join|drop|fail-signal|fail-media   RTC room faults: hang up the\n"
    "                        clients' publishers, time their sessions out, the digital human\n"
    "                        leaves / joins again, drop the room connections, close them with\n"
    "                        1011, ICE failure\n"
    "  room stall on|off     the digital human's feed stops / resumes sending video frames\n"
    "  room size WxH         the feed's video size from the next frame on\n"
    "  room drop-ice         stop answering the clients' connectivity checks\n"
    "  say TEXT              the digital human speaks TEXT\n"
    "  received              camera frames, their size and the microphone level received\n"
    "  status                open sessions, accepted connections, records\n"
    "  quit\n";

// The casts make the counters match %llu whatever their integer type. snprintf cuts an overlong
// line at the buffer's end instead of writing past it.
std::string receivedLine(const dhsim::ReceivedMedia& m) {
  char text[160];
  std::snprintf(text, sizeof text,
                "camera frames %llu (%dx%d), microphone samples %llu, level %.1f dBFS",
                static_cast<unsigned long long>(m.cameraFrames), m.cameraWidth, m.cameraHeight,
                static_cast<unsigned long long>(m.micSamples), m.micLevelDb);
  return text;
}

// Runs one input line on the calling thread. The line is split into a command word, one argument
// and the remaining text: "error 503 try later" gives cmd "error", arg "503" and rest "try later".
// Missing parts stay empty, and each branch picks its own default for them.
void runCommand(dhsim::Simulator& sim, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  std::string arg;
  in >> arg;
  std::string rest;
  std::getline(in, rest);
  // Removes just the one separating space, so further leading spaces stay part of a message.
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  // Accepts a string only if strtol consumes it to the end: "12" gives 12, while "12x" gives the
  // fallback. Empty text needs its own test, because strtol then stops at the terminator as well
  // and would yield 0.
  auto number = [](const std::string& s, int fallback) {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    return s.empty() || *end != '\0' ? fallback : static_cast<int>(v);
  };
  if (cmd.empty()) return;
  if (cmd == "help") {
    std::cout << kCommands;
  } else if (cmd == "close") {
    sim.closeConnections(0, static_cast<uint16_t>(number(arg, 1000)));
  } else if (cmd == "reset") {
    sim.resetConnections();
  } else if (cmd == "heartbeat") {
    // Any other word, or none, selects Echo, so a bare "heartbeat" restores normal answers.
    sim.setHeartbeatMode(arg == "ignore"  ? dhsim::HeartbeatMode::Ignore
                         : arg == "wrong" ? dhsim::HeartbeatMode::WrongId
                                          : dhsim::HeartbeatMode::Echo);
  } else if (cmd == "connect") {
    // Only the exact word "hold" withholds the answer; a bare "connect" turns answering back on.
    // "stall" and "refuse" work the other way round from a tester's view: without an argument they
    // switch the fault on, and only "off" ends it.
    sim.setAnswerConnect(arg != "hold");
  } else if (cmd == "connect-error") {
    // A bare "connect-error" passes code 0, which returns CONNECT to normal.
    sim.setConnectError(number(arg, 0), rest.empty() ? "connect refused by dh-sim" : rest);
  } else if (cmd == "stall") {
    sim.setStallUpgrade(arg != "off");
  } else if (cmd == "refuse") {
    sim.setRefuseConnections(arg != "off");
  } else if (cmd == "restart") {
    if (!sim.restart()) std::cout << "restart failed\n";
  } else if (cmd == "error") {
    sim.sendErrorEnvelope(number(arg, 500), rest.empty() ? "dh-sim error" : rest);
  } else if (cmd == "nonjson") {
    sim.sendNonJson();
  } else if (cmd == "array") {
    sim.sendJsonArray();
  } else if (cmd == "oversize") {
    sim.sendOversizeFrame();
  } else if (cmd == "binary") {
    // The clamp comes before the cast to size_t, where -1 would become an enormous length. "binary
    // -1" therefore sends an empty frame and "binary" sends 16 bytes.
    sim.sendBinary(std::string(static_cast<size_t>(std::max(0, number(arg, 16))), '\x01'));
  } else if (cmd == "down") {
    sim.sendDownClient(arg.empty() ? "faceRecognition" : arg);
  } else if (cmd == "queue") {
    sim.sendQueueWaiting(number(arg, 1));
  } else if (cmd == "send") {
    // Cuts the text from the whole line, since extracting arg with >> would swallow repeated
    // spaces. Searching for the command word first skips any indentation: "  send a  b" sends "a
    // b", and "send" alone sends an empty text.
    auto space = line.find(' ', line.find("send"));
    sim.sendText(space == std::string::npos ? std::string() : line.substr(space + 1));
  } else if (cmd == "room") {
    // Null when the simulator serves no room, so it is tested before any room command runs.
    dhsim::RoomServer* room = sim.roomServer();
    if (!room) {
      std::cout << "no room served\n";
    } else if (arg == "hangup") {
      room->hangUp();
    } else if (arg == "timeout") {
      room->sessionTimeout();
    } else if (arg == "leave") {
      room->digitalHumanLeave();
    } else if (arg == "join") {
      room->digitalHumanJoin();
    } else if (arg == "drop") {
      room->dropConnections();
    } else if (arg == "fail-signal") {
      room->failSignal();
    } else if (arg == "fail-media") {
      room->failMedia();
    } else if (arg == "stall") {
      // The room's subcommand took arg, so its own argument is in rest: "room stall off" has rest
      // "off".
      room->stallMedia(rest != "off");
    } else if (arg == "size") {
      int w = 0, h = 0;
      // Both numbers must be read and be positive: "720x1280" passes, "720" yields one number, and
      // "0x5" yields two but fails the width test.
      if (std::sscanf(rest.c_str(), "%dx%d", &w, &h) == 2 && w > 0 && h > 0) {
        room->setVideoSize(w, h);
      } else {
        std::cout << "room size wants WxH, for example 720x1280\n";
      }
    } else if (arg == "drop-ice") {
      room->dropIce();
    } else {
      std::cout << "unknown room command \"" << arg << "\"; type help\n";
    }
  } else if (cmd == "say") {
    auto space = line.find(' ', line.find("say"));
    if (dhsim::RoomServer* room = sim.roomServer()) {
      room->say(space == std::string::npos ? std::string() : line.substr(space + 1));
    }
  } else if (cmd == "received") {
    std::cout << receivedLine(sim.receivedMedia()) << "\n";
  } else if (cmd == "status") {
    std::cout << "open sessions " << sim.openSessions() << ", accepted "
              << sim.acceptedConnections() << ", records " << sim.records().size();
    if (dhsim::RoomServer* room = sim.roomServer()) {
      std::cout << ", room sessions " << room->openSessions();
    }
    std::cout << "\n";
  } else if (cmd == "quit" || cmd == "exit") {
    // Raises the same signal an outside caller would send. It is blocked in every thread, so it
    // stays pending until main's sigwait takes it, and "quit" shares the normal shutdown path.
    kill(getpid(), SIGTERM);
  } else {
    std::cout << "unknown command \"" << cmd << "\"; type help\n";
  }
  // Output to a pipe is buffered, so without the flush a program driving the simulator could wait
  // for an answer already written.
  std::cout.flush();
}

}  // namespace

int main(int argc, char** argv) {
  using Kind = dhsim::CommandLine::Kind;
  // A flag listed here also needs a branch in the loop below, or it has no effect. The bounds of
  // --port are those of the uint16_t it is cast to.
  const dhsim::CommandLine line({
      {"--help"},
      {"--port", Kind::Integer, 0, 65535},
      {"--host", Kind::Text},
      {"--tls-cert", Kind::Text},
      {"--tls-key", Kind::Text},
      {"--app-id", Kind::Text},
      {"--app-key", Kind::Text},
      {"--aes-key", Kind::Text},
      {"--aes-iv", Kind::Text},
      {"--queue", Kind::Integer, 0, 1000},
      {"--room-url", Kind::Text},
      {"--no-room"},
      {"--no-media"},
      {"--verbose"},
  });
  auto parsed = line.parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.error.empty()) {
    std::cerr << dhsim::CommandLine::refusal("dh-sim", parsed.error) << "\n";
    return 2;
  }
  dhsim::SimulatorOptions options;
  // Set before the flags are applied, so that --no-media can still turn it off.
  options.roomOptions.media = true;
  for (const auto& option : parsed.options) {
    const std::string& flag = option.name;
    // Returns at once, so the key and IV check and the simulator's start are skipped; a parse
    // error has already ended the program with 2 by then.
    if (flag == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (flag == "--port") {
      options.port = static_cast<uint16_t>(option.integer);
    } else if (flag == "--host") {
      options.host = option.text;
    } else if (flag == "--tls-cert") {
      options.tlsCertFile = option.text;
    } else if (flag == "--tls-key") {
      options.tlsKeyFile = option.text;
    } else if (flag == "--app-id") {
      options.appId = option.text;
    } else if (flag == "--app-key") {
      options.appKey = option.text;
    } else if (flag == "--aes-key") {
      options.aesKey = option.text;
    } else if (flag == "--aes-iv") {
      options.aesIv = option.text;
    } else if (flag == "--queue") {
      options.queue = static_cast<int>(option.integer);
    } else if (flag == "--room-url") {
      options.roomUrl = option.text;
    } else if (flag == "--no-room") {
      options.serveRoom = false;
    } else if (flag == "--no-media") {
      options.roomOptions.media = false;
    } else if (flag == "--verbose") {
      options.verbose = true;
    }
  }
  // The two differ in emptiness exactly when one was given without the other; both or neither
  // pass.
  if (options.aesKey.empty() != options.aesIv.empty()) {
    std::cerr << dhsim::CommandLine::refusal("dh-sim", "--aes-key and --aes-iv go together")
              << "\n";
    return 2;
  }

  // Signals are taken by sigwait below; every thread started from here inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before start(): a thread with SIGTERM unblocked could receive it, and the default
  // action would end the process without sim.stop().
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  dhsim::Simulator sim(options);
  // Exit status 1 means the simulator did not start, 2 a bad command line. Nothing has been
  // written to standard output at this point.
  if (!sim.start()) return 1;
  // Printed after start() because port 0 leaves the choice of port until then. std::endl flushes,
  // so a parent reading through a pipe gets the URL while this process goes on running.
  std::cout << sim.url() << std::endl;
  std::cout << "widget " << sim.widgetUrl() << std::endl;
  if (sim.roomServer()) std::cout << "room " << sim.roomUrl() << std::endl;

  // Detached because getline can block indefinitely and a join would then hang the shutdown. End
  // of input ends only this thread; main stays in sigwait and the simulator keeps serving.
  std::thread([&sim] {
    std::string line;
    while (std::getline(std::cin, line)) runCommand(sim, line);
  }).detach();

  int sig = 0;
  sigwait(&signals, &sig);
  sim.stop();
  // The input thread may still be inside a command: leave without running destructors.
  std::fflush(stdout);
  // _Exit leaves stdio buffers unwritten, hence the explicit flush before it. It also keeps sim
  // from being destroyed while the input thread still holds a reference to it.
  std::_Exit(0);
}
