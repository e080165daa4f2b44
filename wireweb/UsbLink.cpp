#include "wireweb/UsbLink.h"

#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Shared/common/src/StringFileUtils.h"
#include "platform/libsockbridge/SockBridge.h"
#include "platform/libsockbridge/UnixCommHost.h"

namespace {

// The process group of the script that runs now (0: none). The bridge has one thread.
pid_t g_scriptGroup = 0;

// A link failure ends the bridge, and the script it runs ends with it: killed with
// its whole group, as an interrupting frame kills it, and waited for.
[[noreturn]] void ExitOnLinkFailure(int code) {
  const pid_t group = g_scriptGroup;
  if (group > 0) {
    (void)kill(-group, SIGKILL);  // the script and whatever it started
    (void)kill(group, SIGKILL);   // in case it has not made its group yet
    int status = 0;
    while (waitpid(group, &status, 0) < 0 && errno == EINTR) {
    }
    g_scriptGroup = 0;
  }
  std::exit(code);
}

}  // namespace

void USBSetScriptGroup(pid_t group) { g_scriptGroup = group; }

uint32_t USBFrameLength(const uint8_t* frame) {
  return static_cast<uint32_t>(frame[0]) | static_cast<uint32_t>(frame[1]) << 8 |
         static_cast<uint32_t>(frame[2]) << 16 | static_cast<uint32_t>(frame[3]) << 24;
}

int USBRead(UnixCommHost& link, void* buffer, size_t capacity, int timeoutMs) {
  const bool timed = timeoutMs >= 1;
  if (timed) {
    (void)link.setReadTimeout(static_cast<uint32_t>(timeoutMs));  // always 0 in our socket library
  }
  uint32_t count = 0;
  const int result = link.read(buffer, static_cast<uint32_t>(std::min(capacity, kUsbTransferBytes)), count);
  if (result == sockbridge::kTimedOut && timed) return kUsbReadTimedOut;
  if (result == sockbridge::kOk) return static_cast<int>(count);
  UtilLog(LOG_ERR, "\tError reading USB, %d bytes, '%s', exiting application", result, std::strerror(result));
  ExitOnLinkFailure(kExitReadFailure);
}

size_t USBWrite(UnixCommHost& link, const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t written = 0;
  while (written < length) {
    const size_t step = std::min(length - written, kUsbFrameBytes);
    uint32_t taken = 0;
    const int result = link.write(bytes + written, static_cast<uint32_t>(step), taken);
    if (result != sockbridge::kOk) {
      UtilLog(LOG_ERR, "\tError writing USB, %d bytes, '%s', exiting application", result, std::strerror(result));
      ExitOnLinkFailure(kExitWriteFailure);
    }
    written += taken;
  }
  return written;
}

namespace {

void SetFrameLength(uint8_t* frame, uint64_t payloadLength) {
  const uint32_t total = static_cast<uint32_t>(payloadLength + kUsbHeaderBytes);
  frame[0] = static_cast<uint8_t>(total);
  frame[1] = static_cast<uint8_t>(total >> 8);
  frame[2] = static_cast<uint8_t>(total >> 16);
  frame[3] = static_cast<uint8_t>(total >> 24);
}

}  // namespace

void USBSendFileReply(UnixCommHost& link, uint8_t* frame, int fd, uint64_t length) {
  SetFrameLength(frame, length);
  bool whole = true;
  uint64_t left = length;
  size_t prefix = kUsbHeaderBytes;  // the header goes in the first transfer
  do {
    // Transfers of the same frame, 65,536 file bytes at most each.
    const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(left, kUsbTransferBytes));
    uint32_t fromFile = 0;
    const int result = link.writeFromFile(frame, static_cast<uint32_t>(prefix), fd, step, fromFile);
    if (result != sockbridge::kOk) {
      UtilLog(LOG_ERR, "\tError writing USB, %d bytes, '%s', exiting application", result, std::strerror(result));
      ExitOnLinkFailure(kExitWriteFailure);
    }
    if (fromFile < step) whole = false;
    left -= step;
    prefix = 0;
  } while (left > 0);
  if (!whole) {
    UtilLog(LOG_ERR, "Output file shorter than its %llu bytes at start, rest sent as zeros",
            static_cast<unsigned long long>(length));
  }
}

void USBSendReply(UnixCommHost& link, uint8_t* frame, const void* payload, size_t length) {
  const size_t first = std::min(length, kUsbTransferBytes);
  SetFrameLength(frame, length);
  if (first > 0) std::memmove(frame + kUsbHeaderBytes, payload, first);
  (void)USBWrite(link, frame, first + kUsbHeaderBytes);  // all or the process ends
  if (length > first) {
    // Continuation transfers of the same frame, 65,536 bytes at most each.
    const auto* rest = static_cast<const uint8_t*>(payload) + first;
    size_t left = length - first;
    while (left > 0) {
      const size_t step = std::min(left, kUsbTransferBytes);
      (void)USBWrite(link, rest, step);  // all or the process ends
      rest += step;
      left -= step;
    }
  }
}

std::string USBErrorPage(const std::string& statusLine) {
  const std::string body = StringFormat("<html><body><h1>Error</h1>%s<br /></body></html>", statusLine.c_str());
  std::string payload = StringFormat("Content-Length: %d\r\n", static_cast<int>(body.size()));
  payload += StringFormat("%s\n", statusLine.c_str());
  payload += "Content-Type: text/html\r\n\r\n";
  payload += StringFormat("%s\n", body.c_str());
  return payload;
}

void USBSendErrorPage(UnixCommHost& link, uint8_t* frame, const std::string& statusLine) {
  UtilLog(LOG_ERR, "%s", statusLine.c_str());
  const std::string payload = USBErrorPage(statusLine);
  USBSendReply(link, frame, payload.data(), payload.size());
}
