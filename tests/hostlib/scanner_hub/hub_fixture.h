#pragma once
// The real hub for the host library's tests: `wren -c` started as a child process in
// the test's namespace with the hub's test peers (an echoing engine, a mailbox answering
// scanner state 2, the panel's mailbox), its settings and folders from
// ScannerTestSettings; and a packet capture of the namespace's loopback with tcpdump.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/libsettingsstore/Configurator.h"
#include "tests/platform/support/scanner_test_settings.h"
#include "tests/support/test_text.h"
#include "tests/wren/namespace/hub_peers.h"

extern char** environ;

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline size_t CountIn(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// A child program with its standard input on a pipe and both outputs in a file.
class ChildProgram {
 public:
  ChildProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& output)
      : m_output(output) {
    int in[2];
    // Made before the fork: a child of a threaded process that allocates may wait for
    // ever on a lock another thread held at the fork.
    std::vector<std::string> args = argv;
    std::vector<char*> a;
    for (std::string& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    std::vector<std::string> e = env;
    std::vector<char*> ev;
    for (std::string& s : e) ev.push_back(s.data());
    ev.push_back(nullptr);
    if (pipe2(in, O_CLOEXEC) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out < 0) _exit(126);
      dup2(in[0], 0);
      dup2(out, 1);
      dup2(out, 2);
      execve(a[0], a.data(), ev.data());
      _exit(127);
    }
    close(in[0]);
    m_in = in[1];
  }
  ~ChildProgram() {
    if (m_in >= 0) close(m_in);
    if (m_pid > 0 && !m_reaped) {
      kill(m_pid, SIGKILL);
      (void)Wait(std::chrono::milliseconds(5000));
    }
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool Started() const { return m_pid > 0; }
  void Send(const std::string& line) {
    const std::string text = line + "\n";
    (void)!write(m_in, text.data(), text.size());
  }
  std::string Output() const { return ReadWhole(m_output); }
  bool WaitOutput(const std::string& text, size_t count = 1, int ms = 15000) const {
    return WaitFor([&] { return CountIn(Output(), text) >= count; }, ms);
  }
  void Signal(int number) {
    if (m_pid > 0 && !m_reaped) kill(m_pid, number);
  }
  // The exit code, -1 when it did not exit normally, -2 when it did not end in time.
  int Wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t got = waitpid(m_pid, &status, WNOHANG);
      if (got == m_pid) {
        m_reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (got < 0 || std::chrono::steady_clock::now() >= until) return -2;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::string m_output;
  pid_t m_pid = -1;
  int m_in = -1;
  bool m_reaped = false;
};

// This process's environment without the test's own SCANNER_ settings.
inline std::vector<std::string> EnvironmentWithoutSettings() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (strncmp(*e, "SCANNER_", 8) != 0) env.push_back(*e);
  return env;
}

// The environment of a hub program a test starts: the test's folders and names, the
// DNS-SD and bridge commands replaced by recorder (they only leave a line behind), then extra.
inline std::vector<std::string> HubEnvironment(const ScannerSettings& s, const std::string& recorder,
                                               const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env = EnvironmentWithoutSettings();
  const std::vector<std::pair<const char*, std::string>> settings = {
      {"SCANNER_DEVICE_DIR", s.deviceDir},
      {"SCANNER_SOCKET_DIR", s.socketDir},
      {"SCANNER_TMP_DIR", s.tmpDir},
      {"SCANNER_SYS_DIR", s.sysDir},
      {"SCANNER_FILES_DIR", s.filesDir},
      {"SCANNER_SETTINGS_FILE", s.settingsFile},
      {"SCANNER_STATUS_DIR", s.statusDir},
      {"SCANNER_FPGA_SEMAPHORE", s.fpgaSemaphore},
      {"SCANNER_ASSERT_QUEUE", s.assertQueue},
      {"SCANNER_SCHED_POLICY", "normal"},
      {"SCANNER_DNSSD_COMMAND", recorder + " dnssd"},
      {"SCANNER_WIREWEB_COMMAND", recorder + " wireweb -b"},
  };
  for (const auto& setting : settings) env.push_back(std::string(setting.first) + "=" + setting.second);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The hub program with its peers. Its console is used to turn on TubeMaster's state log.
class RealHub {
 public:
  RealHub() {
    const ScannerSettings& s = m_settings.Settings();
    const std::string root = m_settings.Root();
    // The DNS-SD and bridge commands only leave a line behind.
    m_record = root + "/record";
    const std::string recorder = root + "/recorder";
    std::ofstream(recorder) << "#!/bin/sh\necho \"$@\" >> '" << m_record << "'\n";
    chmod(recorder.c_str(), 0700);
    Configurator store;
    ok = store.set("USB_ENABLED", "OFF") == 0 && store.set(Configurator::ms_usbVidKey, "0x1234") == 0 &&
         store.set(Configurator::ms_usbPidKey, "0x101A") == 0 && store.apply(false) == 0;
    m_engine.reset(new HubPeer(s.socketDir, {"engine", "--reply", "echo"}));
    m_ipcrx.reset(new HubPeer(s.socketDir, {"ipcrx", "--state", "2"}));
    m_dashrx.reset(new HubPeer(s.socketDir, {"dashrx"}));
    ok = ok && m_engine->Line() == "ready" && m_ipcrx->Line() == "ready" && m_dashrx->Line() == "ready";
    m_hub.reset(new ChildProgram({NVQ_WREN, "-c"}, HubEnvironment(s, recorder), root + "/wren.log"));
    // The engine link comes up and the hub enters Unlocked with no owner; the console
    // follows six seconds after the start.
    ok = ok && m_hub->Started() && !m_engine->Expect("accepted").empty() &&
         m_hub->WaitOutput("Scanner lock released by client 255.255.255.255", 1, 40000) &&
         m_hub->WaitOutput("Cmd: ", 1, 40000);
    if (ok) {
      m_hub->Send("c 5 t");
      ok = m_hub->WaitOutput("Level[5] tubeMaster", 1, 20000);
    }
  }
  ~RealHub() { (void)Stop(); }
  RealHub(const RealHub&) = delete;
  RealHub& operator=(const RealHub&) = delete;

  std::string Log() const { return m_hub->Output(); }
  bool WaitLog(const std::string& text, size_t count = 1, int ms = 15000) const {
    return m_hub->WaitOutput(text, count, ms);
  }
  // Returns once every line the hub logged before the call is in Log(): the hub writes
  // its lines on a thread of its own, in order, so the console's lock line marks the spot.
  bool SettleLog() {
    const size_t marks = CountIn(Log(), "Lock: Owner=");
    m_hub->Send("L");
    return WaitLog("Lock: Owner=", marks + 1);
  }
  // SIGTERM and the exit code (-2: it did not end within 20 s).
  int Stop() {
    if (m_stopped) return m_exit;
    m_stopped = true;
    m_hub->Signal(SIGTERM);
    m_exit = m_hub->Wait(std::chrono::milliseconds(20000));
    return m_exit;
  }
  // SIGKILL: the hub vanishes without closing anything itself.
  void Kill() {
    if (m_stopped) return;
    m_stopped = true;
    m_hub->Signal(SIGKILL);
    m_exit = m_hub->Wait(std::chrono::milliseconds(20000));
  }
  std::string Root() const { return m_settings.Root(); }

  bool ok = false;

 private:
  ScannerTestSettings m_settings;
  std::string m_record;
  std::unique_ptr<HubPeer> m_engine;
  std::unique_ptr<HubPeer> m_ipcrx;
  std::unique_ptr<HubPeer> m_dashrx;
  std::unique_ptr<ChildProgram> m_hub;
  bool m_stopped = false;
  int m_exit = -2;
};

// One direction of one TCP connection, as captured.
struct CapturedStream {
  std::string bytes;  // from the first byte up to the first byte never captured
  bool syn = false;   // the connection's first packet was seen
  size_t holes = 0;   // stretches of sequence space no captured packet covered
  size_t cut = 0;     // packets captured shorter than they were (snap length, ring frame)
};
// Key: source address, source port, destination address, destination port.
using StreamKey = std::tuple<uint32_t, uint16_t, uint32_t, uint16_t>;

// tcpdump on lo writing a capture file; Streams() reassembles the TCP payloads.
class LoopbackCapture {
 public:
  explicit LoopbackCapture(const std::string& folder) : m_file(folder + "/lo.pcap") {
    m_dump.reset(new ChildProgram({"/usr/bin/tcpdump", "-i", "lo", "--immediate-mode", "-U", "-B", "65536", "-s", "0",
                                   "-Z", "root", "-w", m_file, "tcp"},
                                  {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, folder + "/tcpdump.log"));
    ok = m_dump->Started() && m_dump->WaitOutput("listening on", 1, 30000);
  }
  // Ends the capture once it holds everything sent before; true when it did and
  // tcpdump ended normally.
  bool Stop() {
    // tcpdump writes packets in the order the kernel queued them, but a starved tcpdump
    // may not have read them yet, and an interrupt drops what it has not read (a file
    // that merely stopped growing for a while proved nothing on a busy machine). So a
    // connection of its own is made after the traffic, and once its first packet is
    // in the file, all that came before it is too.
    const uint16_t marker = Marker();
    bool complete = false;
    for (int i = 0; i < 600 && marker != 0 && !complete; ++i) {
      for (const auto& entry : Streams()) complete = complete || (std::get<3>(entry.first) == marker && entry.second.syn);
      if (!complete) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    m_dump->Signal(SIGINT);
    return m_dump->Wait(std::chrono::milliseconds(10000)) == 0 && complete;
  }
  // tcpdump's own lines (its counts of captured and dropped packets).
  std::string Report() const { return m_dump->Output(); }
  std::map<StreamKey, CapturedStream> Streams() const {
    std::map<StreamKey, CapturedStream> streams;
    // Per direction, the payloads by their offset after the first sequence number. The
    // file holds packets in the order the capture read them, not the order they were
    // sent: on loopback a packet is received on the processor that sent it, from that
    // processor's queue, so a sender moved to another processor between two segments
    // (a busy machine does that often) can have the later one received, and captured,
    // first. TCP puts them back in order; so does this, by sequence number.
    std::map<StreamKey, uint32_t> first;
    std::map<StreamKey, std::map<uint32_t, std::string>> segments;
    const std::string data = ReadWhole(m_file);
    if (data.size() < 24) return streams;
    uint32_t magic = 0;
    uint32_t link = 0;
    memcpy(&magic, data.data(), 4);
    memcpy(&link, data.data() + 20, 4);
    if ((magic != 0xa1b2c3d4 && magic != 0xa1b23c4d) || link != 1) return streams;  // Ethernet framing on lo
    for (size_t at = 24; at + 16 <= data.size();) {
      uint32_t length = 0;
      uint32_t wire = 0;
      memcpy(&length, data.data() + at + 8, 4);
      memcpy(&wire, data.data() + at + 12, 4);
      const size_t start = at + 16;
      if (length > data.size() - start) break;  // the last record is still being written
      at = start + length;
      if (length < 14 + 20) continue;
      const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data()) + start + 14;
      const size_t ipLength = (static_cast<size_t>(p[2]) << 8) | p[3];
      const size_t ipHeader = static_cast<size_t>(p[0] & 15) * 4;
      if ((p[0] >> 4) != 4 || p[9] != 6 || ipHeader < 20 || ipHeader + 20 > length - 14) continue;
      const unsigned char* t = p + ipHeader;
      uint32_t src = 0;
      uint32_t dst = 0;
      memcpy(&src, p + 12, 4);
      memcpy(&dst, p + 16, 4);
      const StreamKey key{src, static_cast<uint16_t>((t[0] << 8) | t[1]), dst,
                          static_cast<uint16_t>((t[2] << 8) | t[3])};
      CapturedStream& stream = streams[key];
      const size_t tcpHeader = static_cast<size_t>(t[12] >> 4) * 4;
      if (ipLength > length - 14 || wire > length) {
        // Cut short: its payload is not all here, and the hole it leaves shows.
        ++stream.cut;
        continue;
      }
      if (tcpHeader < 20 || ipHeader + tcpHeader > ipLength) continue;
      const uint32_t seq = (static_cast<uint32_t>(t[4]) << 24) | (static_cast<uint32_t>(t[5]) << 16) |
                           (static_cast<uint32_t>(t[6]) << 8) | t[7];
      if ((t[13] & 0x02) != 0) {
        stream.syn = true;
        first[key] = seq + 1;
        continue;
      }
      const size_t payload = ipLength - ipHeader - tcpHeader;
      if (payload == 0 || first.count(key) == 0) continue;
      // Offsets past 2 GiB are before the first byte (the streams here are far shorter).
      const uint32_t offset = seq - first[key];
      if (offset >= 0x80000000u) continue;
      // A packet seen again (a retransmission) keeps the longer of the two.
      std::string& bytes = segments[key][offset];
      if (payload > bytes.size()) bytes.assign(reinterpret_cast<const char*>(t + tcpHeader), payload);
    }
    for (auto& entry : segments) {
      CapturedStream& stream = streams[entry.first];
      // Contiguous from the first byte; after a hole only the holes are counted.
      size_t end = 0;
      for (const auto& segment : entry.second) {
        const size_t segmentEnd = segment.first + segment.second.size();
        if (segment.first > end)
          ++stream.holes;
        else if (stream.holes == 0 && segmentEnd > end)
          stream.bytes.append(segment.second, end - segment.first, std::string::npos);
        end = std::max(end, segmentEnd);
      }
    }
    return streams;
  }

  bool ok = false;

 private:
  // Connects to a listener of its own on 127.0.0.1 and gives its port, 0 on failure.
  static uint16_t Marker() {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool made = listener >= 0 && client >= 0 &&
                      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      listen(listener, 1) == 0 &&
                      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                      connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (client >= 0) close(client);
    if (listener >= 0) close(listener);
    return made ? ntohs(address.sin_port) : 0;
  }

  std::string m_file;
  std::unique_ptr<ChildProgram> m_dump;
};
