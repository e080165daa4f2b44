// The web-API channel: requests over the network through COsSocket's HTTP client, or
// over the USB event pipes as frames with the 8-byte header, and the direct-mode frame
// reader. Every logged or traced text shows the PC id masked and the "SecurityPin"
// member's value as asterisks; what is sent keeps both.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/base/os_cosjson.h"
#include "hostlib/base/os_coslnk.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/clock.h"
#include "hostlib/port/event.h"
#include "hostlib/port/usbpipe.h"
#include "hostlib/port/waitset.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/scanner/os_coswireweb_read.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cossocket.h"
#include "hostlib/system/os_cossync.h"
#include "hostlib/system/os_costhread.h"
#include "hostlib/system/os_costime.h"

namespace {

constexpr size_t kReplyBuffer = 65536;
constexpr uint32_t kGrowExtra = 63336;
// The HTTP client's reply capacity plus the frame header: no answer is longer.
constexpr uint32_t kMaxFrame = 2097152 + 8;
constexpr size_t kRequestRoom = 512;
constexpr size_t kHeaderBytes = 8;
constexpr int32_t kCancelWaitMs = 100;
constexpr size_t kLogText = 4096;
// How long a drain read may take to show what is already waiting (the transport ends a
// transfer on its own thread).
constexpr int32_t kDrainLookMs = 20;

// The string value of every member key in text starred but its first keep characters.
void MaskMember(char* text, const char* key, size_t keep) {
  const size_t keyLength = strlen(key);
  for (char* at = strstr(text, key); at; at = strstr(at + 1, key)) {
    char* p = at + keyLength;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    if (*p != ':') continue;
    ++p;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    if (*p != '"') continue;
    size_t shown = 0;
    for (++p; *p && *p != '"'; ++p) {
      if (shown < keep && *p != '\\') {
        ++shown;
        continue;
      }
      if (*p == '\\' && p[1]) *p++ = '*';
      *p = '*';
    }
  }
}

// A header line named "Status" gives the number its value begins with. Header names
// have no case; a name that only ends in "Status" (or a value holding that text) is
// another header, which must not cost a reply its status.
bool StatusHeader(const char* line, int32_t* status) {
  static const char kName[] = "status";
  for (size_t i = 0; kName[i]; ++i) {
    if (tolower(static_cast<unsigned char>(line[i])) != kName[i]) return false;
  }
  const char* value = line + sizeof kName - 1;
  if (*value != ':') return false;
  ++value;
  while (*value == ' ' || *value == '\t') ++value;
  // A status has three digits: a longer number is none.
  const long number = strtol(value, nullptr, 10);
  *status = number >= 0 && number <= 999 ? static_cast<int32_t>(number) : 0;
  return true;
}

// The "SecurityPin" values starred, and the PC id of a "PCID" member as "PCID=" shows it.
void MaskPin(char* text) {
  MaskMember(text, "\"SecurityPin\"", 0);
  MaskMember(text, "\"PCID\"", 4);
}

// Frees every queued reply. Requests over USB go one at a time, so a reply still queued
// when the next one is written answered an earlier request whose caller gave up (or
// never asked): taken as the next request's reply it would report another request's
// answer as this one's.
void DropStale(COsLnk* queue) {
  if (!queue) return;
  uint32_t dropped = 0;
  while (void* item = queue->LockFirst("COsWireweb::WriteRead", __FILE__, __LINE__, true)) {
    auto* stale = static_cast<OsWirewebReply*>(item);
    if (stale->pszReply) OsMemFree(stale->pszReply, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
    stale->pszReply = nullptr;
    queue->Remove(item, false, false);
    queue->Unlock();
    ++dropped;
  }
  queue->Unlock();
  if (dropped != 0) OS_LOG(4, "event>>> dropping %u stale replies...", static_cast<unsigned>(dropped));
}

}  // namespace

namespace nvq_wireweb {

uint32_t ReadLe32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void WriteLe32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Ends a read that may still run: cancel, wait for its end, take it. The transport ends
// a cancelled transfer soon, but not always within a given time on a busy machine; a
// transfer left running would refuse the next read of the pipe.
void CancelRead(OsPortUsbPipe* pipe) {
  size_t count = 0;
  (void)CancelReadEnded(pipe, &count);  // what the transfer brought is not wanted
}

EOSPORTUSBRESULT CancelReadEnded(OsPortUsbPipe* pipe, size_t* count) {
  if (!pipe) return OS_PORT_USB_FAILED;
  OsPortUsbPipeCancel(pipe);
  size_t moved = 0;
  EOSPORTUSBRESULT ended = OS_PORT_USB_PENDING;
  while ((ended = OsPortUsbPipeResult(pipe, &moved)) == OS_PORT_USB_PENDING) {
    // Its end sets the event; the slice only bounds a look at a pipe that ended meanwhile.
    (void)OsPortEventWait(OsPortUsbPipeEvent(pipe), kCancelWaitMs);
  }
  if (count) *count = moved;
  return ended;
}

// Waits for the pipe's transfer, the cancel event and (optionally) the wake event.
// 0 the transfer, 1 cancel, 2 wake, 3 time-out, 4 failed wait.
int WaitThree(OsPortUsbPipe* pipe, OsPortEvent* cancel, OsPortEvent* wake, int32_t timeoutMs) {
  OsPortWaitItem items[3];
  size_t count = 0;
  items[count++] = {OS_PORT_WAITITEM_FD, cancel ? OsPortEventFd(cancel) : -1};
  items[count++] = {OS_PORT_WAITITEM_FD, wake ? OsPortEventFd(wake) : -1};
  items[count++] = {OS_PORT_WAITITEM_FD, OsPortEventFd(OsPortUsbPipeEvent(pipe))};
  // Missing events are left out (a descriptor of -1 cannot be polled).
  OsPortWaitItem used[3];
  int map[3];
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    if (items[i].value < 0) continue;
    used[n] = items[i];
    map[n++] = static_cast<int>(i);
  }
  size_t index = 0;
  const OsPortWaitResult result = OsPortWaitAny(used, n, timeoutMs, &index);
  if (result == OS_PORT_WAITANY_TIMEOUT) return 3;
  if (result != OS_PORT_WAITANY_SIGNALLED) return 4;
  switch (map[index]) {
    case 0:
      (void)OsPortEventReset(cancel);  // auto-reset: the wait consumes it
      return 1;
    case 1:
      (void)OsPortEventReset(wake);  // auto-reset: the wait consumes it
      return 2;
    default: return 0;
  }
}

}  // namespace nvq_wireweb

using namespace nvq_wireweb;

bool nvq_wireweb::EventSeqNumOf(COsJson& json, const char* body, char* value, int32_t size) {
  // The word alone (a value that holds it) is no "Registered" member: the event's own
  // number is read then, or the next poll would ask for the same event again.
  if (strstr(body, "Registered") && json.GetValue("Registered.EventSeqNum", value, size, nullptr, false, nullptr))
    return true;
  return json.GetValue("EventSeqNum", value, size, nullptr, false, nullptr);
}

void OsWirewebMaskText(const char* text, char* out, size_t size) {
  OsSocketMaskPcid(text, out, size);
  if (out && size) MaskPin(out);
}

bool COsWireweb::OnMonitorThread() const {
  const uint64_t id = m_u64MonitorThreadId.load();
  return id != 0 && id == OsThreadGetId();
}

EOSSTS COsWireweb::WriteRead(const char* method, const char* path, const char* body, int32_t bodyLength, char** reply,
                             int32_t* replyLength, int32_t timeoutMs, uint8_t bReturnOnError, int32_t* status) {
  if (reply) *reply = nullptr;
  if (replyLength) *replyLength = 0;
  if (!method || !path) {
    OS_LOG(64, "null argument...");
    return OS_STS_FAIL;
  }
  char url[256];
  (void)SStrPrintf(url, sizeof url, "%s/%s", m_szBaseUrl, path);  // the URL is cut at 255 characters
  if (!m_possocket)
    return WriteReadUsb(method, url, body, bodyLength, reply, replyLength, timeoutMs, bReturnOnError, status);
  char* logged = static_cast<char*>(OsMemAlloc(2 * kLogText, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, "wireweb log"));
  char* maskedUrl = logged;
  char* maskedBody = logged ? logged + kLogText : nullptr;
  if (logged) {
    OsWirewebMaskText(url, maskedUrl, kLogText);
    OsWirewebMaskText(body && bodyLength ? body : "", maskedBody, kLogText);
  }
  const bool hasBody = body && bodyLength;
  if (m_pfnTrace && logged) {
    m_pfnTrace("\n>>> REQUEST BEGIN");
    m_pfnTrace(method);
    m_pfnTrace(maskedUrl);
    if (hasBody) m_pfnTrace(maskedBody);
    m_pfnTrace(">>> REQUEST END");
  }
  if (logged && OsLogGetLevel() != 0) {
    if (hasBody) {
      OS_LOG(4, "event>>> req <%s> <%s> <%d> <%s>", method, maskedUrl, static_cast<int>(timeoutMs), maskedBody);
    } else {
      OS_LOG(4, "event>>> req <%s> <%s> <%d>", method, maskedUrl, static_cast<int>(timeoutMs));
    }
  }
  char* text = nullptr;
  int32_t length = 0;
  // The object's client serves one request at a time and the Monitor thread keeps a poll
  // running on it: another thread's request (the stop's withdrawal, a logout) goes out on
  // a client of its own.
  COsSocket* own = OnMonitorThread() ? nullptr : OS_NEW(COsSocket);
  COsSocket* client = OnMonitorThread() ? m_possocket : own;
  const EOSSTS result = client ? client->HttpRequest(url, method, body, bodyLength, &text, &length, timeoutMs, 0, 0, status)
                               : OS_STS_FAIL;
  if (!client) OS_LOG(1, "OsMemNew failed...");
  OS_DELETE(own);
  if (result != OS_STS_SUCCESS) {
    if (text) OsMemFree(text, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
    if (logged) OsMemFree(logged, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
    return result;
  }
  if (logged && text) {
    OsWirewebMaskText(text, maskedBody, kLogText);
    if (m_pfnTrace) {
      m_pfnTrace("\n>>> RESPONSE BEGIN");
      m_pfnTrace(maskedBody);
      m_pfnTrace(">>> RESPONSE END");
    }
  }
  if (OsLogGetLevel() != 0) OS_LOG(4, "event>>> rsp <%d> <%s>", 0, logged && text ? maskedBody : "");
  if (reply) {
    *reply = text;
  } else if (text) {
    OsMemFree(text, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  }
  if (replyLength) *replyLength = length;
  if (logged) OsMemFree(logged, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  return OS_STS_SUCCESS;
}

int COsWireweb::WriteBulkOut(const uint8_t* frame, size_t length, int32_t timeoutMs, uint32_t* detail) {
  std::lock_guard<std::mutex> hold(m_mtxBulkOut);
  *detail = 0;
  if (!m_hBulkOut || !OsPortUsbPipeStart(m_hBulkOut, const_cast<uint8_t*>(frame), length)) return 1;
  const uint32_t waited = OsPortEventWait(OsPortUsbPipeEvent(m_hBulkOut), timeoutMs);
  if (waited == OS_PORT_WAIT_TIMEOUT) {
    *detail = waited;
    CancelRead(m_hBulkOut);
    return 2;
  }
  if (waited != OS_PORT_WAIT_SIGNALLED) {
    *detail = waited;
    CancelRead(m_hBulkOut);
    return 3;
  }
  size_t count = 0;
  const EOSPORTUSBRESULT written = OsPortUsbPipeResult(m_hBulkOut, &count);
  if (written != OS_PORT_USB_DONE) {
    *detail = static_cast<uint32_t>(written);
    return 4;
  }
  return 0;
}

EOSSTS COsWireweb::WriteReadUsb(const char* method, const char* url, const char* body, int32_t bodyLength, char** reply,
                                int32_t* replyLength, int32_t timeoutMs, uint8_t bReturnOnError, int32_t* status) {
  if (!m_posthreadMonitor) return OS_STS_FAIL;
  const int32_t state = m_lMonitorState.load();
  if (state != 0) return static_cast<EOSSTS>(state);
  OsSpinLockGuard guard(&m_lUsbLock);
  const bool post = strcmp(method, "POST") == 0;
  const bool del = strcmp(method, "DELETE") == 0;
  if (!post && !del && strcmp(method, "GET") != 0) {
    OS_LOG(1, "unrecognized method...<%s>", method);
    return OS_STS_FAIL;
  }
  if (bodyLength < 0 || (!body && bodyLength > 0)) bodyLength = 0;
  const size_t room = kRequestRoom + (post ? static_cast<size_t>(bodyLength) : 0);
  auto* frame = static_cast<uint8_t*>(OsMemAlloc(room, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, "wireweb frame"));
  if (!frame) {
    OS_LOG(1, "OsMemAlloc failed...");
    return OS_STS_FAIL;
  }
  char* text = reinterpret_cast<char*>(frame + kHeaderBytes);
  const size_t textRoom = room - kHeaderBytes;
  if (post) {
    (void)SStrPrintf(text, textRoom,
                     "POST %s HTTP/1.1\r\nHost: USB\r\nContent-Length: %d\r\nContent-Type: application/json; "
                     "charset=UTF-8\r\n\r\n",
                     url, static_cast<int>(bodyLength));  // the room holds the body and 504 bytes of head
    const size_t head = strlen(text);
    const size_t take =
        head + static_cast<size_t>(bodyLength) < textRoom ? static_cast<size_t>(bodyLength) : textRoom - head - 1;
    if (take) memcpy(text + head, body, take);
    text[head + take] = 0;
  } else if (del) {
    (void)SStrPrintf(text, textRoom, "DELETE %s HTTP/1.1\r\nHost: USB\r\nAccept: text/html, */*; q=0.01\r\n\r\n",
                     url);  // a URL of at most 255 characters fits
  } else {
    (void)SStrPrintf(text, textRoom, "GET %s HTTP/1.1\r\nHost: USB\r\n\r\n", url);  // fits as above
  }
  const size_t textLength = strlen(text);
  WriteLe32(frame, static_cast<uint32_t>(textLength + kHeaderBytes));
  const uint8_t type = method[0] == 'D' ? '8' : '9';
  frame[4] = type;
  char* logged = static_cast<char*>(OsMemAlloc(kLogText, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, "wireweb log"));
  if (logged) {
    OsWirewebMaskText(text, logged, kLogText);
    if (m_pfnTrace) {
      m_pfnTrace("\n>>> REQUEST BEGIN");
      m_pfnTrace(logged);
      m_pfnTrace(">>> REQUEST END");
    }
    if (OsLogGetLevel() != 0) {
      char maskedUrl[256];
      OsWirewebMaskText(url, maskedUrl, sizeof maskedUrl);
      char maskedBody[kLogText];
      OsWirewebMaskText(post && bodyLength ? body : "", maskedBody, sizeof maskedBody);
      if (post && bodyLength) {
        OS_LOG(4, "event>>> req <%s> <%s> <%d> <%s>", method, maskedUrl, static_cast<int>(timeoutMs), maskedBody);
      } else {
        OS_LOG(4, "event>>> req <%s> <%s> <%d>", method, maskedUrl, static_cast<int>(timeoutMs));
      }
      OS_LOG(4, "event>>> usb <%s>", logged);
    }
  }
  EOSSTS result = OS_STS_SUCCESS;
  if (!OnMonitorThread()) DropStale(m_poslnkSolicited);
  do {
    uint32_t detail = 0;
    const int failed = WriteBulkOut(frame, textLength + kHeaderBytes, timeoutMs, &detail);
    if (failed == 1) {
      OS_LOG(1, "event>>> rsp <writefile failed>...%u", detail);
      result = OS_STS_FAIL;
      break;
    }
    if (failed == 2) {
      OS_LOG(1, "event>>> rsp <waitforsingleobject timeout>...%u", detail);
      result = OS_STS_TIMEOUT;
      break;
    }
    if (failed == 3) {
      OS_LOG(1, "event>>> rsp <waitforsingleobject failed>");
      result = OS_STS_FAIL;
      break;
    }
    if (failed == 4) {
      OS_LOG(1, "event>>> rsp <getoverlappedresult failed>...%u", detail);
      result = OS_STS_FAIL;
      break;
    }
    if (!reply && !replyLength) break;
    if (OnMonitorThread()) {
      // The Monitor thread owns the reading of the bulk-in pipe: it reads its reply itself.
      result = ReadReply(nullptr, reply, replyLength, timeoutMs, 1, bReturnOnError, type);
    } else {
      // Another thread takes the reply the Monitor thread queues.
      int32_t waitedMs = 0;
      while (m_poslnkSolicited && m_poslnkSolicited->IsEmpty() && waitedMs < timeoutMs) {
        OsPortSleepMs(20);
        waitedMs += 20;
      }
      if (!m_poslnkSolicited || m_poslnkSolicited->IsEmpty()) {
        OS_LOG(1, "Timeout waiting for event reply on USB...");
        result = OS_STS_TIMEOUT;
        break;
      }
      void* item = m_poslnkSolicited->LockFirst("COsWireweb::WriteRead", __FILE__, __LINE__, true);
      if (!item) {
        m_poslnkSolicited->Unlock();
        OS_LOG(1, "Event reply on USB failed...");
        result = OS_STS_TIMEOUT;
        break;
      }
      auto* queued = static_cast<OsWirewebReply*>(item);
      if (status) *status = queued->i32Status;
      char* copy = queued->pszReply ? SStrDup(queued->pszReply, __FILE__, __LINE__) : nullptr;
      if (replyLength) *replyLength = copy ? static_cast<int32_t>(strlen(copy)) : 0;
      if (reply) {
        *reply = copy;
      } else if (copy) {
        OsMemFree(copy, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
      }
      if (queued->pszReply) OsMemFree(queued->pszReply, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
      m_poslnkSolicited->Remove(item, false, false);
      m_poslnkSolicited->Unlock();
    }
  } while (false);
  // The caller's trace takes the reply whether or not the log is on.
  if (logged) {
    if (result != OS_STS_SUCCESS) {
      if (OsLogGetLevel() != 0) OS_LOG(4, "event>>> rsp <%d> <%s>", static_cast<int>(result), "error");
    } else {
      OsWirewebMaskText(reply && *reply ? *reply : "", logged, kLogText);
      if (m_pfnTrace && reply && *reply) {
        m_pfnTrace("\n>>> RESPONSE BEGIN");
        m_pfnTrace(logged);
        m_pfnTrace(">>> RESPONSE END");
      }
      if (OsLogGetLevel() != 0) OS_LOG(4, "event>>> rsp <%d> <%s>", 0, logged);
    }
  }
  if (logged) OsMemFree(logged, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  OsMemFree(frame, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  return result;
}

EOSSTS COsWireweb::ReadReply(COsThread* monitor, char** reply, int32_t* replyLength, int32_t timeoutMs, uint8_t bDirect,
                             uint8_t bReturnOnError, uint8_t expectedType) {
  if (!bDirect) return ReadReplyPoll(monitor);
  if (reply) *reply = nullptr;
  if (replyLength) *replyLength = 0;
  if (!m_hBulkIn) return OS_STS_FAIL;
  OsWirewebRead read{reply, replyLength, timeoutMs, bReturnOnError, expectedType};
  // 1. The reply buffer.
  read.capacity = kReplyBuffer;
  read.buffer =
      static_cast<uint8_t*>(OsMemAlloc(read.capacity, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, "wireweb reply"));
  if (!read.buffer) {
    OS_LOG(1, "OsMemAlloc failed...");
    return OS_STS_FAIL;
  }
  while (ReplyReadFrame(read) == OsWirewebStep::kAgain) {
  }
  // 10. Every exit: a read still pending is cancelled, the buffer freed.
  if (read.pending) CancelRead(m_hBulkIn);
  if (read.buffer) OsMemFree(read.buffer, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  return read.result;
}

OsWirewebStep COsWireweb::ReplyReadFrame(OsWirewebRead& read) {
  // 2. The frame's length word.
  OsWirewebStep step = ReplyReadLength(read);
  // 3. Room for the frame; 4. the rest of it.
  if (step == OsWirewebStep::kOn) step = ReplyMakeRoom(read);
  if (step == OsWirewebStep::kOn) step = ReplyReadRest(read);
  if (step != OsWirewebStep::kOn) return step;
  // 5. A frame of another type is not this request's answer.
  if (read.expectedType && read.buffer[4] != read.expectedType) return OsWirewebStep::kAgain;
  // 6. The header; 7. its status.
  step = ReplyParseHeader(read);
  if (step == OsWirewebStep::kOn) step = ReplyCheckStatus(read);
  if (step != OsWirewebStep::kOn) return step;
  // 8. The event sequence number; 9. the body to the caller.
  ReplyTakeEventSeqNum(read);
  return ReplyHandOver(read);
}

OsWirewebStep COsWireweb::ReplyReadLength(OsWirewebRead& read) {
  memset(read.buffer, 0, read.capacity);
  if (!OsPortUsbPipeStart(m_hBulkIn, read.buffer, 4)) {
    OS_LOG(1, "event>>> rsp <error>");
    return ReadEnds(read, OS_STS_CANCELLED);
  }
  read.pending = true;
  const int woke = WaitThree(m_hBulkIn, m_hCancelEvent, m_hWakeEvent, read.timeoutMs);
  if (woke == 1) {
    OS_LOG(1, "event>>> rsp <canceled>");
    return ReadEnds(read, OS_STS_CANCELLED);
  }
  if (woke == 2 || woke == 3) {
    // A transfer that ended with the length word before the cancel took has begun the
    // next frame: it is read on, as the wake's new read or poll would have read it,
    // since dropping the word would leave the rest to be taken as a frame.
    size_t moved = 0;
    const EOSPORTUSBRESULT ended = CancelReadEnded(m_hBulkIn, &moved);
    read.pending = false;
    if (ended == OS_PORT_USB_DONE && moved >= 4) {
      read.total = ReadLe32(read.buffer);
      return OsWirewebStep::kOn;
    }
    if (woke == 3) {
      OS_TRACE("event>>> rsp <timeout>");
      return ReadEnds(read, OS_STS_TIMEOUT);
    }
    OS_LOG(1, "event>>> rsp <canceled-update>");
    return OsWirewebStep::kAgain;
  }
  size_t count = 0;
  const EOSPORTUSBRESULT got = OsPortUsbPipeResult(m_hBulkIn, &count);
  if (got == OS_PORT_USB_PENDING) {
    // The wait failed with the transfer still running: as the platform's unknown error.
    OS_TRACE("event>>> rsp <error>");
    OS_LOG(1, "GetOverlappedResult failed...%u", static_cast<unsigned>(got));
    return ReadEnds(read, OS_STS_CANCELLED);
  }
  read.pending = false;
  if (got == OS_PORT_USB_GONE) {
    OS_LOG(1, "event>>> rsp <offline>");
    return ReadEnds(read, OS_STS_DISCONNECTED);
  }
  if (got == OS_PORT_USB_TIMEOUT || got == OS_PORT_USB_CANCELLED) {
    OS_TRACE("event>>> rsp <timeout>");
    return ReadEnds(read, OS_STS_TIMEOUT);
  }
  if (got != OS_PORT_USB_DONE) {
    OS_TRACE("event>>> rsp <error>");
    OS_LOG(1, "GetOverlappedResult failed...%u", static_cast<unsigned>(got));
    return ReadEnds(read, OS_STS_CANCELLED);
  }
  if (count < 4) {
    OS_TRACE("event>>> rsp <error>");
    OS_LOG(1, "GetOverlappedResult failed to get 4-bytes...%u", static_cast<unsigned>(count));
    return ReadEnds(read, OS_STS_CANCELLED);
  }
  read.total = ReadLe32(read.buffer);
  return OsWirewebStep::kOn;
}

OsWirewebStep COsWireweb::ReplyMakeRoom(OsWirewebRead& read) {
  const uint32_t total = read.total;
  // The length comes from the peer: below the header it would underflow, near 2^32
  // the grown buffer would wrap.
  if (total < kHeaderBytes || total > kMaxFrame) {
    OS_LOG(1, "event>>> rsp <bad frame length>...%u", static_cast<unsigned>(total));
    // A frame too long to take is read to its announced end, so the next one starts
    // where the reader looks; one that cannot be (or a length below the header, whose
    // end nobody knows) leaves the pipe reset and drained.
    if (total < kHeaderBytes || !DiscardFrame(read.buffer, read.capacity, total - 4, read.timeoutMs)) {
      (void)OsPortUsbPipeReset(m_hBulkIn);  // drops what is left of the transfer
      Drain();
    }
    return ReadEnds(read, OS_STS_CANCELLED);
  }
  if (total < read.capacity) return OsWirewebStep::kOn;
  OsMemFree(read.buffer, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  read.capacity = static_cast<size_t>(total) + kGrowExtra;
  read.buffer =
      static_cast<uint8_t*>(OsMemAlloc(read.capacity, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, "wireweb reply"));
  if (!read.buffer) {
    OS_LOG(1, "OsMemAlloc failed...");
    return ReadEnds(read, OS_STS_FAIL);
  }
  WriteLe32(read.buffer, total);
  return OsWirewebStep::kOn;
}

OsWirewebStep COsWireweb::ReplyReadRest(OsWirewebRead& read) {
  // The rest of the frame, in as many reads as the pipe needs.
  size_t have = 4;
  while (have < read.total) {
    if (!OsPortUsbPipeStart(m_hBulkIn, read.buffer + have, read.total - have)) {
      OS_LOG(1, "event>>> rsp <error>");
      return ReadEnds(read, OS_STS_CANCELLED);
    }
    read.pending = true;
    const int part = WaitThree(m_hBulkIn, m_hCancelEvent, nullptr, -1);
    if (part == 1) {
      OS_LOG(1, "event>>> rsp <canceled>");
      return ReadEnds(read, OS_STS_CANCELLED);
    }
    size_t count = 0;
    const EOSPORTUSBRESULT got = OsPortUsbPipeResult(m_hBulkIn, &count);
    if (got == OS_PORT_USB_PENDING) continue;
    read.pending = false;
    if (got == OS_PORT_USB_GONE) {
      OS_LOG(1, "event>>> rsp <offline>");
      return ReadEnds(read, OS_STS_DISCONNECTED);
    }
    if (got == OS_PORT_USB_TIMEOUT || got == OS_PORT_USB_CANCELLED) {
      OS_TRACE("event>>> rsp <timeout>");
      return OsWirewebStep::kAgain;
    }
    if (got != OS_PORT_USB_DONE) {
      OS_TRACE("event>>> rsp <error>");
      OS_LOG(1, "GetOverlappedResult failed...%u", static_cast<unsigned>(got));
      return ReadEnds(read, OS_STS_CANCELLED);
    }
    have += count;
  }
  return OsWirewebStep::kOn;
}

OsWirewebStep COsWireweb::ReplyParseHeader(OsWirewebRead& read) {
  // Every line is examined, the last one too.
  const char* text = reinterpret_cast<const char*>(read.buffer + kHeaderBytes);
  read.status = 0;
  read.body = nullptr;
  int index = 0;
  for (const char* line = text; *line;) {
    const char* feed = strchr(line, '\n');
    if (!feed) break;
    size_t length = static_cast<size_t>(feed - line);
    if (length > 0 && line[length - 1] == '\r') --length;
    if (length == 0) {
      read.body = feed + 1;
      break;
    }
    char examined[512];
    const size_t keep = length < sizeof examined - 1 ? length : sizeof examined - 1;
    memcpy(examined, line, keep);
    examined[keep] = 0;
    OS_TRACE("event>>> header[%d]: %s", index++, examined);
    (void)StatusHeader(examined, &read.status);  // any other line leaves the status
    line = feed + 1;
  }
  if (!read.body || !*read.body) {
    OS_LOG(1, "event>>> no data...");
    return ReadEnds(read, OS_STS_FAIL);
  }
  return OsWirewebStep::kOn;
}

OsWirewebStep COsWireweb::ReplyCheckStatus(OsWirewebRead& read) {
  if (read.status == 200) return OsWirewebStep::kOn;
  if (OsLogGetLevel() != 0) {
    char masked[kLogText];
    OsWirewebMaskText(read.body, masked, sizeof masked);
    OS_LOG(4, "event>>> rsp <error> <%d> <%s>", static_cast<int>(read.status), masked);
  }
  if (read.status == 429) return ReadEnds(read, OS_STS_RETRY);
  if (read.status == 403) return ReadEnds(read, OS_STS_NOTOWNER);
  if (read.bReturnOnError) return ReadEnds(read, OS_STS_FAIL);
  if (read.status != 408) m_bUpdateButtons = 1;
  return OsWirewebStep::kAgain;
}

void COsWireweb::ReplyTakeEventSeqNum(const OsWirewebRead& read) {
  if (!strstr(read.body, "EventSeqNum")) return;
  COsJson json;
  if (!json.Load(read.body, nullptr, false)) {
    OS_LOG(1, "event>>> load failed...<%s>", read.body);
    return;
  }
  char value[64];
  if (!EventSeqNumOf(json, read.body, value, sizeof value) || strcmp(value, "skip") == 0) return;
  const unsigned long number = strtoul(value, nullptr, 10);
  if (number == 0 && strcmp(value, "0") != 0) {
    OS_LOG(1, "event>>> bad EventSeqNum...<%s> (but we'll keep going)", value);
  }
  m_ulEventSeqNum = static_cast<uint32_t>(number);
}

OsWirewebStep COsWireweb::ReplyHandOver(OsWirewebRead& read) {
  if (read.reply && read.replyLength) {
    *read.reply = SStrDup(read.body, __FILE__, __LINE__);
    if (!*read.reply) {
      OS_LOG(1, "OsStrDup failed...");
      return ReadEnds(read, OS_STS_FAIL);
    }
    *read.replyLength = static_cast<int32_t>(strlen(read.body));
  }
  return ReadEnds(read, OS_STS_SUCCESS);
}

bool COsWireweb::DiscardFrame(uint8_t* scratch, size_t size, uint32_t rest, int32_t timeoutMs) {
  while (rest > 0) {
    const size_t piece = rest < size ? rest : size;
    if (!OsPortUsbPipeStart(m_hBulkIn, scratch, piece)) return false;
    // Each piece comes within the caller's time-out, or the frame is not coming whole.
    const int woke = WaitThree(m_hBulkIn, m_hCancelEvent, nullptr, timeoutMs);
    if (woke != 0) {
      if (woke == 1) OS_LOG(1, "event>>> rsp <canceled>");
      CancelRead(m_hBulkIn);
      return false;
    }
    size_t count = 0;
    const EOSPORTUSBRESULT got = OsPortUsbPipeResult(m_hBulkIn, &count);
    if (got == OS_PORT_USB_PENDING) CancelRead(m_hBulkIn);
    if (got != OS_PORT_USB_DONE) return false;
    rest -= static_cast<uint32_t>(count < rest ? count : rest);
  }
  return true;
}

void COsWireweb::Drain() {
  if (!m_hBulkIn || !OnMonitorThread()) return;
  uint8_t scratch[8192];
  for (;;) {
    if (!OsPortUsbPipeStart(m_hBulkIn, scratch, sizeof scratch)) return;
    // Only what is already there: a read that has not ended is cancelled.
    if (OsPortEventWait(OsPortUsbPipeEvent(m_hBulkIn), kDrainLookMs) != OS_PORT_WAIT_SIGNALLED) {
      CancelRead(m_hBulkIn);
      return;
    }
    size_t count = 0;
    const EOSPORTUSBRESULT got = OsPortUsbPipeResult(m_hBulkIn, &count);
    if (got != OS_PORT_USB_DONE || count > 0) return;
  }
}

namespace {

void FreeOwned(char*& text) {
  if (text) OsMemFree(text, __FILE__, __LINE__, 0, true);
  text = nullptr;
}

}  // namespace

COsWireweb::~COsWireweb() {
  MonitorStop();
  UsbClose();
  OS_DELETE(m_posxmlbuttons);
  FreeOwned(m_pszDisplayImage);
  FreeOwned(m_pszEventButtons);
  // The button images are owned texts too; nothing else frees them at the end.
  FreeOwned(m_osdashbuttonCurrent.pszImage);
  for (OsDashButton& button : m_aosdashbutton) FreeOwned(button.pszImage);
}

void COsWireweb::UsbClose() {
  OsPortEventClose(m_hCancelEvent);
  OsPortEventClose(m_hWakeEvent);
  OsPortUsbPipeClose(m_hBulkIn);
  OsPortUsbPipeClose(m_hBulkOut);
  m_hCancelEvent = m_hWakeEvent = nullptr;
  m_hBulkIn = m_hBulkOut = nullptr;
}

namespace {

// The decimal value of the first element tag ("endpoint", "interface") after name in
// the device configuration (at most 15 characters); 0 when there is none.
uint32_t ConfigElement(const char* config, const char* name, const char* tag) {
  const char* at = strstr(config, name);
  if (!at) return 0;
  char openTag[24];
  char closeTag[24];
  (void)SStrPrintf(openTag, sizeof openTag, "<%s>", tag);
  (void)SStrPrintf(closeTag, sizeof closeTag, "</%s>", tag);
  const char* open = strstr(at, openTag);
  if (!open) return 0;
  open += strlen(openTag);
  const char* close = strstr(open, closeTag);
  if (!close) return 0;
  char value[16];
  const size_t n =
      static_cast<size_t>(close - open) < sizeof value - 1 ? static_cast<size_t>(close - open) : sizeof value - 1;
  memcpy(value, open, n);
  value[n] = 0;
  return static_cast<uint32_t>(strtoul(value, nullptr, 10));
}

uint32_t ConfigEndpoint(const char* config, const char* name) { return ConfigElement(config, name, "endpoint"); }

}  // namespace

long nvq_wireweb::CfgNumber(uint32_t tag) {
  const char* text = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, tag) : nullptr;
  return text ? strtol(text, OsCfgEndPtr(), 0) : 0;
}

const char* nvq_wireweb::CfgText(uint32_t tag) {
  const char* text = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, tag) : nullptr;
  return text ? text : "";
}

EOSSTS COsWireweb::UsbOpen() {
  char* config = OsUsbDeviceConfig(nullptr);
  if (!config) {
    OS_LOG(1, "usbpnp>>> OsMemAlloc failed...");
    return OS_STS_FAIL;
  }
  uint32_t in = ConfigEndpoint(config, "OS_USBPIPE_BULKINTERRUPT");
  uint32_t out = ConfigEndpoint(config, "OS_USBPIPE_BULKOUTINTERRUPT");
  // The interface of the event pair (configuration 2 of the hub's gadget has it on
  // interface 1, whose endpoint numbers repeat interface 0's); absent: interface 0.
  const uint32_t interface = ConfigElement(config, "OS_USBPIPE_BULKINTERRUPT", "interface");
  if (m_szTestFolder[0]) in = out = 3;
  if (in == 0 || out == 0) {
    OS_LOG(1, "missing interrupt info...<%s>", config);
    OsMemFree(config, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
    return OS_STS_FAIL;
  }
  OsMemFree(config, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  if (interface > 255) {
    OS_LOG(1, "bad interface info...%u", static_cast<unsigned>(interface));
    return OS_STS_FAIL;
  }
  const OsPortUsbInterfaceChoice choice{0, static_cast<uint8_t>(interface), 0};
  OsPortUsbDevice* device = OsPortUsbDeviceOpen(m_osusbfind.szDevicefilename, choice);
  if (!device) {
    OS_LOG(1, "CreateFileW failed...<%s>", m_osusbfind.szDevicefilename);
    return OS_STS_FAIL;
  }
  OS_TRACE("event>>> CreateFile(%s)", m_osusbfind.szDevicefilename);
  OsPortUsbEndpoint endpoints[kOsPortUsbMaxEndpoints];
  const int count = OsPortUsbEndpoints(device, endpoints, kOsPortUsbMaxEndpoints);
  if (count < 0) {
    OS_LOG(1, "DeviceIoControl(IOCTL_GET_PIPE_CONFIGURATION) failed...<%s>", m_osusbfind.szDevicefilename);
    OsPortUsbDeviceClose(device);
    return OS_STS_FAIL;
  }
  OS_TRACE("event>>> DeviceIoControl(IOCTL_GET_PIPE_CONFIGURATION)...%u", static_cast<unsigned>(count));
  const bool reset = CfgNumber(OS_CFGTAG_FORCEUSBRESET) != 0;
  for (int i = 0; i < count; ++i) {
    const bool isIn = endpoints[i].u8Address == 128 + in;
    const bool isOut = endpoints[i].u8Address == out;
    if (!isIn && !isOut) continue;
    OsPortUsbPipe* pipe = OsPortUsbPipeOpen(device, i, isOut);
    char path[64];
    (void)SStrPrintf(path, sizeof path, "%s\\%d", m_osusbfind.szDevicefilename, i);  // a name for the log only
    if (!pipe) {
      OS_LOG(1, "event>>> CreateFileW failed...<%s>", path);
      OsPortUsbDeviceClose(device);
      UsbClose();
      return OS_STS_FAIL;
    }
    (isIn ? m_hBulkIn : m_hBulkOut) = pipe;
    OS_TRACE("event>>> CreateFile(bulkin=%s)", path);
    if (reset) {
      if (OsPortUsbPipeReset(pipe)) {
        OS_TRACE("event>>> DeviceIoControl(IOCTL_RESET_PIPE)");
      } else {
        OS_LOG(1, "event>>> DeviceIoControl(IOCTL_RESET_PIPE) failed...");
      }
    } else {
      OS_TRACE("%s", isIn ? "event>>> DeviceIoControl(IOCTL_RESET_PIPE) disabled for bulkinterrupt"
                          : "event>>> DeviceIoControl(IOCTL_RESET_PIPE) disabled for bulkoutinterrupt");
    }
  }
  const uint32_t readSeconds = static_cast<uint32_t>(CfgNumber(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTGETEVENT) / 1000);
  const uint32_t writeSeconds = static_cast<uint32_t>(CfgNumber(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTFILTERSET) / 1000);
  if (OsPortUsbSetTimeouts(device, readSeconds, writeSeconds)) {
    OS_TRACE("event>>> DeviceIoControl(IOCTL_SET_TIMEOUT) read=%u write=%u", readSeconds, writeSeconds);
  } else {
    OS_LOG(1, "DeviceIoControl(IOCTL_SET_TIMEOUT) failed...");
  }
  if (!m_hBulkIn || !m_hBulkOut) {
    OS_LOG(1, "Missing one or more pipes...");
    OsPortUsbDeviceClose(device);
    UsbClose();
    return OS_STS_FAIL;
  }
  OsPortUsbDeviceClose(device);
  m_hCancelEvent = OsPortEventCreate(false);
  m_hWakeEvent = OsPortEventCreate(false);
  if (!m_hCancelEvent || !m_hWakeEvent) {
    OS_LOG(1, "CreateEventW failed...");
    UsbClose();
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}
