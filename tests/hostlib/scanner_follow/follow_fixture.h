#pragma once
// The processes of the follow case: a second process of this program in a process group
// of its own (a helper case, ended with its whole group also when the test fails), the
// helpers' side of their byte channel, and the scanner's settings every process shares.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/helper_process.h"

extern char** environ;

// The scanner on both wires: the hub's ids (its store holds them), one model folder.
constexpr int32_t kVid = 0x1234;
constexpr int32_t kPid = 0x101A;
// The scanner's serial number: one of each run (the named objects of its USB pipes are
// named after it and other runs may be at work beside this one), handed to the helpers
// in NVQ_FOLLOW_SERIAL.
inline std::string Serial() {
  const char* given = getenv("NVQ_FOLLOW_SERIAL");
  return given != nullptr ? given : "FW" + std::to_string(getpid());
}
constexpr const char* kClient = "model";
// The veth pair between the test's namespace (the client and the service) and the peer
// namespace (the hub and the responder).
constexpr const char* kHostAddress = "10.77.0.1";
constexpr const char* kPeerAddress = "10.77.0.2";

// The driver's device list: the model on USB and on the network, in the scanner
// service's folder "model".
inline std::string Definitions() {
  std::string list = "<devicelist>";
  for (const char* wire : {"usb", "ether"}) {
    list += std::string("<device><group>models</group><devicetype>adf</devicetype><model>QX-5500</model>") +
            "<devicefriendlyname>Desk</devicefriendlyname><folder>" + kClient +
            "</folder><vudaduzidevaziro>true</vudaduzidevaziro><" + wire + "><vid>0x1234</vid><pid>0x101a</pid></" +
            wire + "></device>";
  }
  return list + "</devicelist>";
}

// Runs a command line without a shell's output; its exit status.
inline int Shell(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// This program again, running one disabled helper case with extra environment, in a
// process group of its own: whatever it starts (the hub, its peers, the responder) goes
// with the group. The end of its input asks it to end cleanly.
class GroupProcess : public HelperProcess {
 public:
  GroupProcess(const std::string& helperCase, const std::vector<std::string>& extraEnv)
      : HelperProcess(extraEnv, helperCase, true) {}
  // Asks for the clean end, waits up to 30 s; the group is killed in any case.
  ~GroupProcess() { (void)End(std::chrono::seconds(30)); }
  bool Started() const { return Pid() > 0; }
  // One byte within ms; 0 when none came or the helper ended.
  char Receive(int ms) {
    char c = 0;
    return HelperProcess::Receive(&c, ms) ? c : 0;
  }
};

// The helper's side of the channel: descriptors 3 (down) and 4 (up).
inline void Say(char c) { (void)!write(4, &c, 1); }
// The next byte from the test; 0 at the end of its input.
inline char Hear() {
  char c = 0;
  return read(3, &c, 1) == 1 ? c : 0;
}
