#include "sim/usbcable/gateway/gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/usbpipe.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/system/os_cosresource.h"

namespace usbcable {

namespace {

// The channel takes replies of at most 2 MiB; a request body beyond that is refused here.
constexpr uint64_t kMaxBody = 2097152;
// How long one client may take to send its request or take the answer.
constexpr int kClientMs = 30000;

struct Gateway {
  int listener = -1;
  int stop = -1;  // an eventfd: the serving loop ends when it is readable
  int32_t timeoutMs = 30000;
  std::atomic<bool> ended{false};
};

// Waits for fd (events) or the stop descriptor; false on stop, time-out or failure.
bool WaitFor(const Gateway& g, int fd, short events, std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entries[2] = {{fd, events, 0}, {g.stop, POLLIN, 0}};
    const int n = poll(entries, 2, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || entries[1].revents != 0) return false;
    if (entries[0].revents != 0) return true;
  }
}

bool SendAll(const Gateway& g, int fd, const std::string& bytes, std::chrono::steady_clock::time_point until) {
  for (size_t at = 0; at < bytes.size();) {
    if (!WaitFor(g, fd, POLLOUT, until)) return false;
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

void Answer(const Gateway& g, int fd, int code, const char* reason, const std::string& body,
            std::chrono::steady_clock::time_point until) {
  const std::string head =
      "HTTP/1.1 " + std::to_string(code) + " " + reason +
      "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n";
  (void)SendAll(g, fd, head + body, until);  // a client that left gets nothing
}

// One request of one connection, then the connection ends.
void Serve(COsWireweb* wireweb, const Gateway& g, int fd) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientMs);
  std::string bytes;
  HttpHead head;
  bool continued = false;
  for (;;) {
    const HttpHeadResult parsed = ParseHttpHead(bytes, kMaxBody, &head);
    if (parsed == HttpHeadResult::kBad) return Answer(g, fd, 400, "Bad Request", "", until);
    if (parsed == HttpHeadResult::kTooLarge) return Answer(g, fd, 413, "Payload Too Large", "", until);
    if (parsed == HttpHeadResult::kDone) {
      if (bytes.size() - head.headBytes >= head.bodyBytes) break;
      if (head.expectContinue && !continued) {
        continued = true;
        if (!SendAll(g, fd, "HTTP/1.1 100 Continue\r\n\r\n", until)) return;
      }
    }
    if (!WaitFor(g, fd, POLLIN, until)) return;
    char buffer[65536];
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return;  // the client left before its request was whole
    bytes.append(buffer, static_cast<size_t>(n));
  }
  if (head.method != "GET" && head.method != "POST" && head.method != "DELETE") {
    return Answer(g, fd, 405, "Method Not Allowed", "", until);
  }
  const std::string body = bytes.substr(head.headBytes, static_cast<size_t>(head.bodyBytes));
  char* reply = nullptr;
  int32_t length = 0;
  int32_t status = 0;
  const EOSSTS result = wireweb->WriteRead(head.method.c_str(), head.path.c_str(), body.empty() ? nullptr : body.data(),
                                           static_cast<int32_t>(body.size()), &reply, &length, g.timeoutMs, 1, &status);
  std::string text;
  if (reply) {
    text.assign(reply, length > 0 ? static_cast<size_t>(length) : 0);
    OsMemFree(reply, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  }
  const HttpAnswer answer = AnswerFor(static_cast<int>(result));
  std::cout << "request " << head.method << " /" << head.path << " " << static_cast<int>(result) << " " << answer.code
            << std::endl;
  // The answer has a client deadline of its own: a channel time-out may have used up the request's.
  const auto answerUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientMs);
  Answer(g, fd, answer.code, answer.reason, result == OS_STS_SUCCESS ? text : "", answerUntil);
}

// The channel's thread: a request on this thread reads its own reply.
void ServeAll(COsWireweb* wireweb, void* argument) {
  auto* g = static_cast<Gateway*>(argument);
  for (;;) {
    if (!WaitFor(*g, g->listener, POLLIN, std::chrono::steady_clock::time_point::max())) break;
    const int fd = accept4(g->listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      std::cout << "error accept " << strerror(errno) << std::endl;
      break;
    }
    Serve(wireweb, *g, fd);
    close(fd);
  }
  g->ended = true;
}

int Fail(const std::string& why) {
  std::cout << "error " << why << std::endl;
  return 1;
}

}  // namespace

HttpAnswer AnswerFor(int channelStatus) {
  switch (static_cast<EOSSTS>(channelStatus)) {
    case OS_STS_SUCCESS: return {200, "OK"};
    case OS_STS_RETRY: return {429, "Too Many Requests"};
    case OS_STS_NOTOWNER: return {403, "Forbidden"};
    case OS_STS_TIMEOUT: return {504, "Gateway Timeout"};
    default: return {502, "Bad Gateway"};
  }
}

int RunGateway(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: usbcable --http HOST_FOLDER CONFIGURATION DEVICE_CONFIGURATION [PORT [TIMEOUT_MS]]\n";
    return 2;
  }
  const std::string folder = argv[1];
  const long configuration = strtol(argv[2], nullptr, 10);
  const std::string deviceConfig = argv[3];
  const long port = argc > 4 ? strtol(argv[4], nullptr, 10) : 0;
  const long timeoutMs = argc > 5 ? strtol(argv[5], nullptr, 10) : 30000;
  OsUsbFind find{};
  if (folder.size() >= sizeof find.szDevicefilename) return Fail("the host folder's name is too long");
  if (configuration < 0 || configuration > 255) return Fail("bad configuration");
  if (port < 0 || port > 65535 || timeoutMs <= 0 || timeoutMs > 3600000) return Fail("bad port or time-out");

  // SIGTERM and SIGINT are taken by this thread alone: every thread made later inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return Fail("signal mask");
  (void)signal(SIGPIPE, SIG_IGN);  // sends use MSG_NOSIGNAL; the transport may not

  COsMem mem(OS_MEM_METHOD_MALLOC, true);
  const OsResourceEntry entry{"DEVICECONFIG", deviceConfig.data(), static_cast<uint32_t>(deviceConfig.size())};
  OsResourceSetProgramTable(&entry, 1);
  int code = 0;
  {
    // An open naming the configuration sets it, as a host stack does; the channel then
    // opens the current one.
    if (configuration != 0) {
      OsPortUsbDevice* device =
          OsPortUsbDeviceOpen(folder.c_str(), OsPortUsbInterfaceChoice{static_cast<uint8_t>(configuration), 0, 0});
      if (!device) {
        OsResourceSetProgramTable(nullptr, 0);
        return Fail("configuration " + std::to_string(configuration) + " " + std::to_string(OsGetLastError()));
      }
      OsPortUsbDeviceClose(device);
    }
    char pcid[64] = {};
    COsWireweb wireweb(-1, "", nullptr, false, pcid, sizeof pcid);
    SStrCpy(wireweb.m_osusbfind.szDevicefilename, sizeof wireweb.m_osusbfind.szDevicefilename, folder.c_str());
    SStrCpy(wireweb.m_szBaseUrl, sizeof wireweb.m_szBaseUrl, "http://usb");
    Gateway g;
    g.timeoutMs = static_cast<int32_t>(timeoutMs);
    g.stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    const int on = 1;
    if (g.stop < 0 || g.listener < 0 || setsockopt(g.listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(g.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(g.listener, 8) != 0 ||
        getsockname(g.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      code = Fail(std::string("listen ") + strerror(errno));
    } else if (wireweb.UsbOpen() != OS_STS_SUCCESS) {
      code = Fail("the web-API channel did not open");
    } else if (wireweb.MonitorStart(ServeAll, &g) != OS_STS_SUCCESS) {
      wireweb.UsbClose();
      code = Fail("the channel's thread did not start");
    } else {
      std::cout << "listening " << ntohs(address.sin_port) << std::endl;
      // Until a signal comes or the serving thread gave up.
      const timespec slice{0, 200 * 1000 * 1000};
      bool signalled = false;
      while (!g.ended && !signalled) {
        const int got = sigtimedwait(&signals, nullptr, &slice);
        signalled = got == SIGTERM || got == SIGINT;
      }
      const uint64_t one = 1;
      (void)!write(g.stop, &one, sizeof one);  // an eventfd below its maximum takes it
      wireweb.MonitorStop();                   // cancels a reply read that still waits
      wireweb.UsbClose();
      code = signalled ? 0 : 1;  // the serving thread gave up on its own
      std::cout << "stopped" << std::endl;
    }
    if (g.listener >= 0) close(g.listener);
    if (g.stop >= 0) close(g.stop);
  }
  OsResourceSetProgramTable(nullptr, 0);
  return code;
}

}  // namespace usbcable
