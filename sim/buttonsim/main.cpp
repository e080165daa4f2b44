// buttonsim: plays the panel's key device at an input device path of the device folder
// (SCANNER_DEVICE_DIR; event0 unless --device N), as a local SOCK_SEQPACKET socket that
// the simulation build's button back end connects instead of opening an evdev node.
//
// Written apart from the back end on purpose: the datagrams are spelled out here again.
// - identity, sent once to each client when it connects: 'I', bus, vendor, product (16
//   bits each, least significant byte first), then the name (no terminator, at most 255);
// - event: 'E', type, code (16 bits each), value (32 bits, two's complement), least
//   significant byte first: 9 bytes. Every key event is followed by the sync report
//   (type 0, code 0, value 0), as the kernel sends it.
//
// Commands, one a line from a script file (the only other argument) or standard input:
//   wait               until a client is connected: "connected"
//   key CODE VALUE     a key event to the client (VALUE 1 press, 0 release, 2 auto-repeat)
//   drop               closes the client's connection (the device went away)
//   sleep MS
//   quit
// It prints "ready" once listening, then "ok" or "error <line>" per command. Options:
//   --device N   eventN of the device folder
//   --name TEXT  the device's name ("panel keys" unless told)
//   --vendor V --product P   the identity (0x5D and 0x67 unless told: the panel's)
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/settings/scanner_settings.h"

namespace {

constexpr uint16_t kBusI2c = 0x18;
constexpr int kWaitLimitMs = 30000;

struct Device {
  uint16_t vendor = 0x5D;
  uint16_t product = 0x67;
  std::string name = "panel keys";
};

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFFU));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

std::vector<uint8_t> Identity(const Device& device) {
  std::vector<uint8_t> out{'I'};
  Put16(out, kBusI2c);
  Put16(out, device.vendor);
  Put16(out, device.product);
  out.insert(out.end(), device.name.begin(), device.name.begin() + std::min<size_t>(device.name.size(), 255U));
  return out;
}

std::vector<uint8_t> Event(uint16_t type, uint16_t code, int32_t value) {
  std::vector<uint8_t> out{'E'};
  Put16(out, type);
  Put16(out, code);
  const uint32_t v = static_cast<uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
  return out;
}

class Server {
 public:
  explicit Server(const Device& device) : m_device(device) {}
  ~Server() {
    m_stop = true;
    if (m_listen >= 0) (void)shutdown(m_listen, SHUT_RDWR);  // ends the accept
    if (m_acceptor.joinable()) m_acceptor.join();
    if (m_listen >= 0) (void)close(m_listen);
    Drop();
    if (!m_path.empty()) (void)unlink(m_path.c_str());
  }

  bool Listen(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1U);
    (void)unlink(path.c_str());  // a socket left by an earlier run
    m_listen = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (m_listen < 0) return false;
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_listen, 4) != 0) {
      return false;
    }
    m_path = path;
    m_acceptor = std::thread(&Server::Accept, this);
    return true;
  }

  bool WaitConnected() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(kWaitLimitMs), [this] { return m_client >= 0; });
  }

  bool Send(const std::vector<uint8_t>& datagram) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_client >= 0 && send(m_client, datagram.data(), datagram.size(), MSG_NOSIGNAL) ==
                                static_cast<ssize_t>(datagram.size());
  }

  void Drop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_client >= 0) (void)close(m_client);
    m_client = -1;
  }

 private:
  // One client at a time: a newer one (the reader that searches again) replaces it.
  void Accept() {
    while (!m_stop) {
      const int client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listening socket was shut down
      }
      const std::vector<uint8_t> identity = Identity(m_device);
      if (send(client, identity.data(), identity.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(identity.size())) {
        (void)close(client);  // gone before it was told who we are
        continue;
      }
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_client >= 0) (void)close(m_client);
      m_client = client;
      m_changed.notify_all();
    }
  }

  Device m_device;
  std::string m_path;
  int m_listen = -1;
  std::atomic<bool> m_stop{false};
  std::thread m_acceptor;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_client = -1;
};

std::string Run(Server& server, const std::string& line, bool* quit) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command.empty()) return "";
  if (command == "quit") {
    *quit = true;
    return "ok";
  }
  if (command == "wait") return server.WaitConnected() ? "connected" : "error " + line;
  if (command == "drop") {
    server.Drop();
    return "ok";
  }
  if (command == "sleep") {
    long ms = -1;
    if (!(in >> ms) || ms < 0 || ms > 600000) return "error " + line;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return "ok";
  }
  if (command == "key") {
    long code = -1;
    long value = -1;
    if (!(in >> code >> value) || code < 0 || code > 0x2FF || value < 0 || value > 2) return "error " + line;
    const bool sent = server.Send(Event(1U, static_cast<uint16_t>(code), static_cast<int32_t>(value))) &&
                      server.Send(Event(0U, 0U, 0));
    return sent ? "ok" : "error " + line;
  }
  return "error " + line;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Device device;
  unsigned number = 0U;
  std::string script;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--device" && hasValue) {
      number = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 0));
    } else if (arg == "--name" && hasValue) {
      device.name = argv[++i];
    } else if (arg == "--vendor" && hasValue) {
      device.vendor = static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 0));
    } else if (arg == "--product" && hasValue) {
      device.product = static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 0));
    } else if (script.empty() && arg.rfind("--", 0) != 0) {
      script = arg;
    } else {
      std::fprintf(stderr, "usage: buttonsim [--device N] [--name TEXT] [--vendor V] [--product P] [SCRIPT]\n");
      return 2;
    }
  }
  std::ifstream file;
  if (!script.empty()) {
    file.open(script);
    if (!file) {
      std::fprintf(stderr, "buttonsim: cannot read %s\n", script.c_str());
      return 2;
    }
  }
  std::istream& in = script.empty() ? std::cin : file;
  Server server(device);
  const std::string path = ScannerDevicePath(ScannerDevice::InputEvent, number);
  // The input folder of a fresh device folder is made, as the kernel has it.
  const std::string folder = path.substr(0, path.rfind('/'));
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "buttonsim: cannot make %s\n", folder.c_str());
    return 1;
  }
  if (!server.Listen(path)) {
    std::fprintf(stderr, "buttonsim: cannot listen at %s\n", path.c_str());
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::string line;
  bool quit = false;
  while (!quit && std::getline(in, line)) {
    const std::string answer = Run(server, line, &quit);
    if (!answer.empty()) std::cout << answer << std::endl;
  }
  return 0;
}
