// The channel object's local side: two processes of one machine exchange bytes through
// one shared ring per direction and three named events per ring. The creator makes
// rings and events under generated names in the socket folder and hands the names over
// (GetAddress); the connecting side opens them, writes its process id into each ring's
// handshake and signals the creator.
#include <cstring>

#include "hostlib/base/os_clock.h"
#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_logline.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cosringbuffer.h"
#include "hostlib/system/os_cossocketimpl.h"
#include "hostlib/system/os_cossync.h"
#include "hostlib/system/os_costhread.h"

namespace {

constexpr size_t kPath = 512;
constexpr int32_t kHandshakeSize = 16;
const char* const kEventSuffix[3] = {"EventOkToRead", "EventOkToWrite", "EventCancel"};

bool Given(const char* text) { return text && text[0] && strcmp(text, "0") != 0; }

// The socket folder: LogDirectory joined with "socket".
void SocketFolder(char* folder) {
  const char* log = OsCfgValue(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, "");
  OsFilePathCopy(folder, kPath, log ? log : "");
  (void)OsFilePathAppend(folder, kPath, "socket");  // a name that does not fit leaves it empty; the ring fails then
}

// Appends the generated part: the role letter, the UTC stamp, the channel, the creator's
// process id and ".socket".
void Generated(char* name, char role, const char* channel) {
  OsTimeRecord now{};
  (void)OsTimeGetUtc(&now, nullptr);  // fails only for a null record
  char stamp[32] = {};
  (void)OsTimeFormat(&now, stamp, sizeof stamp);  // the buffer is large enough
  char part[kPath];
  char letter[2] = {role, '\0'};
  SStrCpy(part, sizeof part, letter);
  char rest[kPath];
  SStrPrintf(rest, sizeof rest, "%s%s_pid%llu%s", stamp, channel ? channel : "",
             static_cast<unsigned long long>(OsProcessGetId()), ".socket");
  SStrCat(part, sizeof part, rest);
  (void)OsFilePathAppend(name, kPath, part);
}

// The event base of a ring: its file name without the extension.
void EventBase(const char* ring, char* base) {
  char copy[kPath];
  SStrCpy(copy, sizeof copy, ring);
  char* file = nullptr;
  OsFilePathSplit(copy, nullptr, &file);
  SStrCpy(base, kPath, file ? file : copy);
  char* dot = strrchr(base, '.');
  if (dot) *dot = '\0';
}

}  // namespace

bool OsSocketLocalInside(const char* name, const char* folder) {
  const size_t length = strlen(folder);
  if (length == 0 || strncmp(name, folder, length) != 0 || name[length] != '/') return false;
  for (const char* at = name; (at = strstr(at, "..")) != nullptr; at += 2) {
    const bool starts = at == name || at[-1] == '/';
    const bool ends = at[2] == '\0' || at[2] == '/';
    if (starts && ends) return false;
  }
  return true;
}

static bool OsSocketLocalPeerRing(char* name, const char* port, const char* folder) {
  if (port[0] == '/') {
    OsFilePathCopy(name, kPath, port);
  } else {
    SStrCpy(name, kPath, folder);
    (void)OsFilePathAppend(name, kPath, port);  // too long leaves it empty: refused below
  }
  if (name[0] && OsSocketLocalInside(name, folder)) return true;
  OS_LOG(1, "bad port...<%s>", port);
  name[0] = '\0';
  return false;
}

EOSSTS OsSocketLocalPeerNames(const char* port, int32_t kind, const char* folder, char* reader, char* writer) {
  reader[0] = writer[0] = '\0';
  if (kind != OS_SOCKETTYPE_SHAREDMEMORY) {
    char* name = kind == OS_SOCKETTYPE_SHAREDMEMORY_READ ? reader : writer;
    return OsSocketLocalPeerRing(name, port, folder) ? OS_STS_SUCCESS : OS_STS_FAIL;
  }
  const char* split = strchr(port, ';');
  if (!split) {
    OS_LOG(64, "badly constructed name...<%s>", port);
    return OS_STS_FAIL;
  }
  // The creator's reader ring is this side's writer ring.
  char first[kPath];
  const size_t length = static_cast<size_t>(split - port);
  if (length >= sizeof first) {
    OS_LOG(1, "bad port...<%s>", port);
    return OS_STS_FAIL;
  }
  memcpy(first, port, length);
  first[length] = '\0';
  if (!OsSocketLocalPeerRing(writer, first, folder) || !OsSocketLocalPeerRing(reader, split + 1, folder)) {
    reader[0] = writer[0] = '\0';
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

EOSSTS COsSocketImpl::LocalNames(const char* host, const char* port, int32_t kind, const char* channel,
                                 bool creator) {
  char folder[kPath];
  SocketFolder(folder);
  char* reader = m_aszRingNames[0];
  char* writer = m_aszRingNames[1];
  reader[0] = writer[0] = '\0';
  if (!creator) return OsSocketLocalPeerNames(port ? port : "", kind, folder, reader, writer);
  if (kind == OS_SOCKETTYPE_SHAREDMEMORY) {
    if (Given(host)) {
      const char* split = port ? strchr(port, ';') : nullptr;
      if (!split) {
        OS_LOG(64, "badly constructed name...<%s>", port ? port : "");
        return OS_STS_FAIL;
      }
      SStrCpy(reader, kPath, port);
      reader[split - port < static_cast<long>(kPath) ? split - port : kPath - 1] = '\0';
      SStrCpy(writer, kPath, split + 1);
      return OS_STS_SUCCESS;
    }
    (void)OsFileCreateDirectory(folder, nullptr);  // an existing folder is fine; a missing one fails the ring
    SStrCpy(reader, kPath, folder);
    Generated(reader, 'r', channel);
    SStrCpy(writer, kPath, folder);
    Generated(writer, 'w', channel);
    return OS_STS_SUCCESS;
  }
  char* name = kind == OS_SOCKETTYPE_SHAREDMEMORY_READ ? reader : writer;
  if (Given(host)) {
    OsFilePathCopy(name, kPath, host);
  } else {
    SStrCpy(name, kPath, folder);
  }
  (void)OsFileCreateDirectory(folder, nullptr);  // an existing folder is fine; a missing one fails the ring
  if (Given(port)) {
    (void)OsFilePathAppend(name, kPath, port);  // too long leaves it empty: the ring fails
  } else {
    Generated(name, kind == OS_SOCKETTYPE_SHAREDMEMORY_READ ? 'r' : 'w', channel);
  }
  return OS_STS_SUCCESS;
}

// Retries a ring call while it reports a held lock: the ring retry count, the delay apart.
template <class Call>
EOSSTS COsSocketImpl::RingRetry(Call call) {
  EOSSTS status = call();
  for (int32_t left = m_i32RingRetryCount; status == OS_STS_BUSY && left > 0; --left) {
    OsSleep(m_i32RingRetryDelay, __FILE__, __LINE__);
    status = call();
  }
  return status;
}

EOSSTS COsSocketImpl::RingSetUp(int32_t kind, bool creator) {
  const int ring = kind == OS_SOCKETTYPE_SHAREDMEMORY_READ ? 0 : 1;
  const bool writer = ring == 1;
  const char* name = m_aszRingNames[ring];
  COsRingBuffer* buffer = OS_NEW(COsRingBuffer);
  if (!buffer) {
    OS_LOG(64, "OsMemNew failed...");
    return OS_STS_FAIL;
  }
  m_pRing[ring] = buffer;
  const EOSSTS opened =
      creator ? buffer->Create(name, writer, m_i32RingCapacity) : RingRetry([&] { return buffer->Connect(name, writer); });
  if (opened != OS_STS_SUCCESS) {
    OS_LOG(1, "RingBuffer.Create failed...<%d>", static_cast<int>(opened));
    return OS_STS_FAIL;
  }
  uint8_t handshake[kHandshakeSize] = {};
  const uint64_t self = OsProcessGetId();
  if (!creator) {
    int32_t read = 0;
    const EOSSTS status = RingRetry([&] { return buffer->UserAreaRead(handshake, kHandshakeSize, &read); });
    if (status != OS_STS_SUCCESS || read != kHandshakeSize) {
      OS_LOG(1, "RingBuffer.UserAreaRead failed...<%d>", static_cast<int>(status));
      return OS_STS_FAIL;
    }
  }
  for (int i = 0; i < 8; ++i) handshake[(creator ? 0 : 8) + i] = static_cast<uint8_t>(self >> (8 * i));
  int32_t written = 0;
  const EOSSTS status = RingRetry([&] { return buffer->UserAreaWrite(handshake, kHandshakeSize, &written); });
  if (status != OS_STS_SUCCESS) {
    OS_LOG(1, "RingBuffer.UserAreaWrite failed...<%d>", static_cast<int>(status));
    return OS_STS_FAIL;
  }
  char base[kPath];
  EventBase(name, base);
  for (int event = 0; event < 3; ++event) {
    COsSync* sync = OS_NEW(COsSync);
    if (!sync) {
      OS_LOG(1, "OsMemNew failed to create ossync...");
      return OS_STS_FAIL;
    }
    m_pRingEvent[ring][event] = sync;
    char eventName[kPath];
    SStrCpy(eventName, sizeof eventName, base);
    SStrCat(eventName, sizeof eventName, kEventSuffix[event]);
    if (creator) {
      // The event the creator waits on and the cancel event share its group, so one wait
      // ends on either.
      const bool grouped = event == 2 || event == ring;
      const EOSSTS created = sync->EventCreate(eventName, grouped ? base : nullptr, 0);
      if (created != OS_STS_SUCCESS) {
        OS_LOG(1, "OsSync.EventCreate failed...<%d>", static_cast<int>(created));
        return OS_STS_FAIL;
      }
    } else {
      const EOSSTS opened2 = sync->EventOpen(eventName);
      if (opened2 != OS_STS_SUCCESS) {
        OS_LOG(1, event == 2 ? "OsSync.EventOpen failed...<%d>" : "OsSync.EventCreate failed...<%d>",
               static_cast<int>(opened2));
        return OS_STS_FAIL;
      }
    }
  }
  if (!creator) {
    // The creator waits on OkToWrite of a ring it writes, OkToRead of one it reads.
    const EOSSTS set = m_pRingEvent[ring][ring == 0 ? 1 : 0]->EventSet();
    if (set != OS_STS_SUCCESS) {
      OS_LOG(1, "OsSync.EventSet failed...<%d>", static_cast<int>(set));
      return OS_STS_FAIL;
    }
  }
  return OS_STS_SUCCESS;
}

EOSSTS COsSocketImpl::LocalOpen(const char* host, const char* port, int32_t kind, const char* channel, bool creator) {
  EOSSTS status = LocalNames(host, port, kind, channel, creator);
  if (status == OS_STS_SUCCESS) {
    if (kind == OS_SOCKETTYPE_SHAREDMEMORY) {
      status = RingSetUp(OS_SOCKETTYPE_SHAREDMEMORY_READ, creator);
      if (status == OS_STS_SUCCESS) status = RingSetUp(OS_SOCKETTYPE_SHAREDMEMORY_WRITE, creator);
    } else {
      status = RingSetUp(kind, creator);
    }
  }
  if (status != OS_STS_SUCCESS) {
    Close(false);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

EOSSTS COsSocketImpl::LocalAccept(int32_t timeoutMs, COsThread* thread) {
  const int32_t kind = m_kind.load();
  OS_TRACE("Accept(sockettype=%d,timeout=%ld,thread=%p) lretry=%ld timeout=%ld", static_cast<int>(kind),
           static_cast<long>(timeoutMs), static_cast<void*>(thread), static_cast<long>(m_i32RingRetryCount),
           static_cast<long>(m_i32RingRetryDelay));
  // An unbounded accept (INFINITE among them) still reads the handshake.
  int32_t retries = m_i32RingRetryCount;
  if (timeoutMs > retries) retries = timeoutMs;
  const int ring = kind == OS_SOCKETTYPE_SHAREDMEMORY_WRITE ? 1 : 0;
  COsRingBuffer* buffer = m_pRing[ring];
  COsSync* waited = m_pRingEvent[ring][ring == 0 ? 0 : 1];
  if (!buffer || !waited) {
    OS_LOG(1, "sock>>> accept: must call SocketCreate() first...");
    return OS_STS_INVALID;
  }
  // The thread's running child joins the wait: its end gives 13.
  const uint64_t child = thread ? thread->SpawnGetProcess() : 0;
  if (child != 0) (void)waited->EventIncludeProcessId(child, static_cast<int64_t>(child));  // borrowed; dropped below
  const EOSSTS status = waited->EventWait(timeoutMs, m_szLastEvent, sizeof m_szLastEvent);
  if (child != 0) (void)waited->EventIncludeProcessId(0, 0);  // forgets the borrowed handle
  if (status != OS_STS_SUCCESS) {
    OS_TRACE("Accept: EventWait failed...%d", static_cast<int>(status));
    return status;
  }
  if (strstr(m_szLastEvent, "Cancel")) {
    OS_TRACE("Accept: EventWait cancelled...");
    return OS_STS_CANCELLED;
  }
  uint8_t handshake[kHandshakeSize] = {};
  int32_t read = 0;
  EOSSTS got = buffer->UserAreaRead(handshake, kHandshakeSize, &read);
  for (int32_t left = retries; got == OS_STS_BUSY && left > 0; --left) {
    OsSleep(m_i32RingRetryDelay, __FILE__, __LINE__);
    got = buffer->UserAreaRead(handshake, kHandshakeSize, &read);
  }
  if (got != OS_STS_SUCCESS || read != kHandshakeSize) {
    OS_LOG(1, "Accept: RingBuffer.UserAreaRead failed...");
    Close(false);
    return OS_STS_FAIL;
  }
  uint64_t peer = 0;
  for (int i = 0; i < 8; ++i) peer |= static_cast<uint64_t>(handshake[8 + i]) << (8 * i);
  const EOSSTS included = waited->EventIncludeProcessId(peer, 0);
  if (included != OS_STS_SUCCESS) {
    OS_LOG(1, "Accept: OsSync.EventIncludeProcessId failed...");
    Close(false);
    return included;
  }
  // A duplex writer waiting for room must not wait for a peer that is gone either.
  if (kind == OS_SOCKETTYPE_SHAREDMEMORY) (void)m_pRingEvent[1][1]->EventIncludeProcessId(peer, 0);
  return OS_STS_SUCCESS;
}

// Waits on a ring's event for what is left of the time-out: 0 to go on, 13 the peer is
// gone, else the loop's result.
EOSSTS COsSocketImpl::RingWait(COsSync* event, int32_t timeoutMs, uint64_t start) {
  int32_t left = timeoutMs;
  if (timeoutMs >= 0) {
    const double spent = OsPerformanceElapsed(start) * 1000.0;
    left = spent >= timeoutMs ? 0 : static_cast<int32_t>(timeoutMs - spent);
  }
  const EOSSTS status = event->EventWait(left, m_szLastEvent, sizeof m_szLastEvent);
  if (status == OS_STS_SUCCESS) return strstr(m_szLastEvent, "Cancel") ? OS_STS_CANCELLED : OS_STS_SUCCESS;
  if (status == OS_STS_TIMEOUT || status == OS_STS_PROCESSEXITED) return status;
  OS_LOG(1, "Event Failed %d...", static_cast<int>(status));
  return OS_STS_FAIL;
}

EOSSTS COsSocketImpl::RingRead(void* buffer, int32_t size, int32_t* count, int32_t timeoutMs) {
  COsRingBuffer* ring = m_pRing[0];
  if (!ring) {
    OS_LOG(1, "sock>>> read: must open a socket first...");
    return OS_STS_INVALID;
  }
  const uint64_t start = OsPerformanceCounter();
  int32_t retries = m_i32RingRetryCount;
  bool peerGone = false;
  for (;;) {
    int32_t read = 0;
    int32_t remaining = 0;
    const EOSSTS status = ring->Read(buffer, 0, size, &read, &remaining);
    if (status == OS_STS_SUCCESS) {
      // A finished record frees room: a waiting writer tries again.
      if (remaining == 0) (void)m_pRingEvent[0][1]->EventSet();  // a failed set leaves the writer to its own wait
      if (count) *count = read;
      return OS_STS_SUCCESS;
    }
    if (status == OS_STS_BUSY) {
      if (retries <= 0) {
        OS_LOG(1, "Retry %d for the busy RingBuffer.Read()", static_cast<int>(m_i32RingRetryCount));
        return OS_STS_FAIL;
      }
      OsSleep(m_i32RingRetryDelay, __FILE__, __LINE__);
      --retries;
      continue;
    }
    if (status != OS_STS_NOTFOUND) {
      OS_LOG(1, "RingBuffer.Read failed...");
      return OS_STS_FAIL;
    }
    // A peer that wrote its last bytes and ended may be seen gone before they are read:
    // the ring is read once more before its end counts.
    if (peerGone) return OS_STS_FAIL;
    retries = m_i32RingRetryCount;
    const EOSSTS waited = RingWait(m_pRingEvent[0][0], timeoutMs, start);
    if (waited == OS_STS_PROCESSEXITED) {
      peerGone = true;
      continue;
    }
    if (waited != OS_STS_SUCCESS) return waited;
  }
}

EOSSTS COsSocketImpl::RingWrite(const void* data, int32_t size, int32_t* count) {
  COsRingBuffer* ring = m_pRing[1];
  if (!ring) {
    OS_LOG(1, "sock>>> write: must open a socket first...");
    return OS_STS_INVALID;
  }
  const uint64_t start = OsPerformanceCounter();
  int32_t retries = m_i32RingRetryCount;
  int32_t done = 0;
  for (;;) {
    int32_t written = 0;
    const EOSSTS status = done < size ? ring->Write(data, done, size - done, &written) : OS_STS_SUCCESS;
    if (status == OS_STS_SUCCESS) {
      done += written;
      if (written > 0) (void)m_pRingEvent[1][0]->EventSet();  // a failed set leaves the reader to its own wait
      if (count) *count = done;
      if (done >= size) return OS_STS_SUCCESS;
      if (written > 0) continue;
    } else if (status == OS_STS_BUSY) {
      if (retries <= 0) {
        OS_LOG(1, "Retry %d for the busy RingBuffer.Write()", static_cast<int>(m_i32RingRetryCount));
        return OS_STS_FAIL;
      }
      OsSleep(m_i32RingRetryDelay, __FILE__, __LINE__);
      --retries;
      continue;
    } else if (status != OS_STS_NOTFOUND) {
      OS_LOG(1, "RingBuffer.Write failed...");
      return OS_STS_FAIL;
    }
    retries = m_i32RingRetryCount;
    const EOSSTS waited = RingWait(m_pRingEvent[1][1], OS_INFINITE, start);
    if (waited == OS_STS_PROCESSEXITED) return OS_STS_FAIL;  // nobody reads any more
    if (waited != OS_STS_SUCCESS) return waited;
  }
}

void COsSocketImpl::LocalCancel() {
  const int32_t kind = m_kind.load();
  for (int ring = 0; ring < 2; ++ring) {
    const bool wanted = kind == OS_SOCKETTYPE_SHAREDMEMORY || (ring == 0) == (kind == OS_SOCKETTYPE_SHAREDMEMORY_READ);
    if (wanted && m_pRingEvent[ring][2]) (void)m_pRingEvent[ring][2]->EventSet();  // nothing more to do on failure
  }
}

void COsSocketImpl::LocalClose() {
  for (int ring = 0; ring < 2; ++ring) {
    if (m_pRing[ring]) {
      m_pRing[ring]->Detach();
      OS_DELETE(m_pRing[ring]);
      m_pRing[ring] = nullptr;
    }
    for (COsSync*& event : m_pRingEvent[ring]) {
      if (!event) continue;
      event->EventClose();
      OS_DELETE(event);
      event = nullptr;
    }
  }
}
