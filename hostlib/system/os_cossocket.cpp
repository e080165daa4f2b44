// The channel object's TCP side and the ICMP echo. Sockets are non-blocking and every
// wait is one poll over the socket, the object's cancel event and (when given) the
// peer process, so a Cancel from another thread or the peer's end wakes it at once.
#include "hostlib/system/os_cossocket.h"

#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_logline.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/event.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/process.h"
#include "hostlib/port/socket.h"
#include "hostlib/port/waitset.h"
#include "hostlib/system/os_cossync.h"
#include "hostlib/system/os_cossocketimpl.h"
#include "hostlib/system/os_costhread.h"
#include "hostlib/system/os_costime.h"

// Goes first in the public methods that reach through m_possocketimpl, because the constructor
// leaves that pointer null when it fails. The argument is what the method answers in that case;
// void methods pass none. The destructor tests the pointer itself.
#define IMPL_CHECK(fallback) OS_IMPL_CHECK(m_possocketimpl, 1, "m_possocketimpl is null...", fallback)

namespace {

// Replaces a negative time-out in Connect, so a caller who asks for no limit still gets an answer
// after 20 seconds.
constexpr int32_t kInfiniteConnectMs = 20000;
// The pause between two looks for a ping reply, and also the step by which the ping loop counts
// off the caller's waitMs.
constexpr int32_t kPingPollMs = 100;
// 8 bytes of ICMP header, 4 bytes of counter and 20 bytes of fill. The fill is written in steps of
// 4 from byte 12, so the size must stay a multiple of 4 or the last copy would run past the
// packet.
constexpr int kPingPacket = 32;

// Shared by the pings of the whole process, which all send the same identifier: the sequence
// number is what tells two of them apart when they run on different threads. It wraps from 65535
// to 0.
std::atomic<uint16_t> g_u16PingSequence{0};

// Gives the fallback when the setting is absent. Base 0 lets the text choose its own base: "16"
// and "0x10" both give 16, while "010" gives 8. Text that does not start with a number gives 0,
// not the fallback.
long CfgNumber(uint32_t tag, long fallback) {
  const char* text = OsCfgValue(OS_CFGSECTION_MAIN, tag, nullptr);
  return text ? strtol(text, OsCfgEndPtr(), 0) : fallback;
}

// Both tests compare ranges, so they depend on the order of the enum values: the shared-memory
// kinds must stay next to each other, with the message-queue kinds following them. A new kind put
// in between would be taken for one of these.
bool LocalKind(int32_t kind) { return kind >= OS_SOCKETTYPE_SHAREDMEMORY_READ && kind <= OS_SOCKETTYPE_SHAREDMEMORY; }
bool KnownNonTcp(int32_t kind) { return kind >= OS_SOCKETTYPE_SHAREDMEMORY_READ && kind <= OS_SOCKETTYPE_MESSAGEQUEUE; }

// The port text as a number; anything but 0 to 65535 gives false.
bool PortNumber(const char* text, uint16_t* port) {
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  // end == text catches empty text and text with no leading number. A number too large for long
  // comes back from strtol as the largest or smallest long, so the range test refuses it along
  // with "70000" or "-1".
  if (end == text || value < 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// A null dest or a size of 0 or less copies nothing, which lets a caller of GetAddress ask for the
// host alone or the port alone.
void Copy(char* dest, int32_t size, const char* src) {
  if (dest && size > 0) SStrCpy(dest, static_cast<size_t>(size), src);
}

// The channel's kind is TCP; otherwise the caller's "Unsupported" line (its own
// spelling) with the kind, and false.
bool IsTcp(int32_t kind, const char* unsupported) {
  // The text passed as unsupported is used as a format string, so it must hold exactly one %d for
  // the kind.
  if (kind == OS_SOCKETTYPE_TCP) return true;
  OS_LOG(64, unsupported, static_cast<int>(kind));
  return false;
}

// The descriptor is open; otherwise the caller's line, and false.
bool IsOpen(int fd, const char* missing) {
  if (fd >= 0) return true;
  OS_LOG(1, "%s", missing);
  return false;
}

}  // namespace


// Logs the address and port the object currently holds, so call it after they have been parsed.
void COsSocketImpl::TraceAddress(uint32_t level) {
  // Level 4 is the detail trace; with logging at level 0 the line is skipped before anything is
  // formatted. Other levels go through regardless of the setting.
  if (level == 4 && OsLogGetLevel() == 0) return;
  // The port is shown with its two bytes swapped, as it stands in network order on a little-endian
  // machine: 8080 is 0x1F90 and prints as 901f.
  OS_LOG(level, "sock>>> sin_family:%d sin_port:%04x sin_addr.s_addr:%08x", 2,
         static_cast<unsigned>(static_cast<uint16_t>((m_u16Port >> 8) | (m_u16Port << 8))),
         static_cast<unsigned>(m_u32Address));
}

// Without a cancel object this is a single WaitOnce over the full time. With one, the time is cut
// into short slices and the cancel object is looked at before each, because WaitOnce watches the
// channel's own cancel event but not the caller's. A negative time-out waits without limit, and 0
// just looks.
EOSSTS COsSocketImpl::Wait(uint32_t interest, int32_t timeoutMs, uint32_t* found, COsSync* cancel, COsThread* thread) {
  // The child the given thread started is watched while it runs.
  const uint64_t childHandle = thread ? thread->SpawnGetProcess() : 0;
  const int child = childHandle != 0 ? static_cast<int>(childHandle) : -1;
  const uint64_t handle = cancel ? cancel->GetHandle() : 0;
  if (handle == 0) return WaitOnce(interest, timeoutMs, found, false, child);
  // The longest a signal on the caller's cancel object goes unnoticed while the socket stays
  // silent, apart from scheduling delay.
  constexpr int32_t kSliceMs = 20;
  int32_t left = timeoutMs;
  for (;;) {
    const OsPortWaitItem item{OS_PORT_WAITITEM_SYNC, static_cast<int64_t>(handle)};
    size_t index = 0;
    // A time-out of 0 makes this a look and not a wait. It comes before the socket's turn, so a
    // cancel object already signalled wins over data that is ready.
    if (OsPortWaitAny(&item, 1, 0, &index) == OS_PORT_WAITANY_SIGNALLED) {
      OS_TRACE("sock>>> select: we've been cancelled...");
      return OS_STS_CANCELLED;
    }
    // A time-out of 50 runs as slices of 20, 20 and 10 ms. A negative one stays negative and takes
    // full slices for as long as nothing happens.
    const int32_t slice = left < 0 || left > kSliceMs ? kSliceMs : left;
    const EOSSTS status = WaitOnce(interest, slice, found, true, child);
    // A time-out of one slice is no result yet, so the loop goes on; anything else is final. The
    // slices ask for a quiet time-out, or an idle wait would write a trace line every 20 ms.
    if (status != OS_STS_TIMEOUT) return status;
    if (left >= 0) {
      left -= slice;
      if (left <= 0) return WaitOnce(interest, 0, found, false, child);  // a last look, with the usual trace
    }
  }
}

// One wait on the socket (data socket, else the listener) for interest, the cancel
// event, the given thread's child (child, -1 for none) and the peer process. found gets
// what the socket showed.
EOSSTS COsSocketImpl::WaitOnce(uint32_t interest, int32_t timeoutMs, uint32_t* found, bool quietTimeout, int child) {
  *found = 0;
  // Read once, so the whole call works with one value even if another thread changes the kind
  // meanwhile.
  const int32_t kind = m_kind.load();
  // Shared-memory channels have no socket to watch. They report success with found left at 0, so
  // success alone does not mean that data is there.
  if (LocalKind(kind)) return OS_STS_SUCCESS;
  if (!IsTcp(kind, "Unsupported...%d")) return OS_STS_FAIL;
  // Before Accept there is just the listener, where readable means a connection is pending. Once a
  // data socket exists it takes precedence.
  const int fd = m_iData >= 0 ? m_iData : m_iListen;
  if (!IsOpen(fd, "sock>>> select: must open a socket first...")) return OS_STS_INVALID;
  int others[3];
  int count = 0;
  // The cancel event must stay in slot 0, since its result is tested below as the fixed value 1.
  others[count++] = OsPortEventFd(m_pCancel);
  // The wait reports an entry of others as its slot plus 1. With both processes given, cancel is
  // 1, the child 2 and the peer 3; without a child the peer moves up to 2. The index must
  // therefore be taken before count is raised.
  const int childIndex = child >= 0 ? count + 1 : INT_MAX;  // INT_MAX: never a result
  if (child >= 0) others[count++] = child;
  const int peerIndex = m_iPeerProcess >= 0 ? count + 1 : INT_MAX;
  if (m_iPeerProcess >= 0) others[count++] = m_iPeerProcess;
  const int index = OsPortSocketWait(fd, interest, others, count, timeoutMs, found);
  if (index == OS_PORT_SOCK_WAIT_SOCKET) {
    // Closed on its own means there is nothing more to take. Closed together with readable counts
    // as success, so that the caller can still fetch the bytes that came before the end.
    if (*found == OS_PORT_SOCK_CLOSED) {
      OS_TRACE("sock>>> select: the socket isn't there anymore...");
      return OS_STS_DISCONNECTED;
    }
    return OS_STS_SUCCESS;
  }
  if (index == 1) {
    OS_TRACE("sock>>> select: we've been cancelled...");
    // Takes the signal back, so one Cancel ends one wait. Left set, it would end the next wait on
    // this object as well.
    ResetCancel();
    return OS_STS_CANCELLED;
  }
  if (index == childIndex) {
    OS_LOG(1, "sock>>> select: thread wants to exit...");
    ResetCancel();
    return OS_STS_PROCESSEXITED;
  }
  if (index == peerIndex) {
    OS_LOG(1, "sock>>> select: remote process died...");
    ResetCancel();
    return OS_STS_PROCESSEXITED;
  }
  if (index == OS_PORT_SOCK_WAIT_TIMEOUT) {
    // Set by the slices in Wait, which handle the time-out themselves and trace it once at the
    // end.
    if (quietTimeout) return OS_STS_TIMEOUT;
    if (interest & OS_PORT_SOCK_WRITE) {
      OS_TRACE("sock>>> select: select timeout on write (this is okay)...");
    } else {
      OS_TRACE("sock>>> select: select timeout...");
    }
    return OS_STS_TIMEOUT;
  }
  OS_LOG(1, "sock>>> select: WSAWaitForMultipleEvents failed...%d", static_cast<int>(OsGetLastError()));
  return OS_STS_FAIL;
}

// Does nothing before SocketCreate or Connect has set a kind. For TCP it just signals the event: a
// wait in progress ends, and if none is running the signal stays until the next wait finds it or
// ResetCancel clears it.
void COsSocketImpl::Cancel() {
  const int32_t kind = m_kind.load();
  if (kind == OS_SOCKETTYPE_NONE) return;
  if (LocalKind(kind)) {
    LocalCancel();
    return;
  }
  if (kind != OS_SOCKETTYPE_TCP) {
    OS_LOG(64, "Unsupported...%d", static_cast<int>(kind));
    return;
  }
  if (m_pCancel) (void)OsPortEventSet(m_pCancel);  // an eventfd write of 1 cannot fail
}

// Used both as the normal end and to clean up after a failed SocketCreate or Connect, so it must
// cope with a half-opened channel. Graceful matters just for a TCP channel with a data socket; a
// listener alone is closed straight away.
void COsSocketImpl::Close(bool graceful) {
  if (m_kind.load() == OS_SOCKETTYPE_TCP && m_iData >= 0) {
    if (graceful) {
      // Our end of data first, then wait for the peer's: what it still sends is dropped.
      // Only a Cancel from another thread cuts the wait short.
      (void)OsPortSocketShutdown(m_iData, 1);  // a connection already gone needs no end
      const long delay = CfgNumber(OS_CFGTAG_FORCENETCLOSEDELAY, 3000);
      const uint64_t start = OsPerformanceCounter();
      for (;;) {
        // Worked out afresh on each pass, so a peer that keeps sending cannot stretch the delay:
        // with 3000 ms allowed and 1.25 s gone, 1750 ms are left. A configured delay of 0 skips
        // the wait.
        const int64_t left = static_cast<int64_t>(delay) - static_cast<int64_t>(OsPerformanceElapsed(start) * 1000.0);
        if (left <= 0) break;
        uint32_t found = 0;
        if (Wait(OS_PORT_SOCK_READ, static_cast<int32_t>(left), &found) != OS_STS_SUCCESS) break;
        char scratch[4096];
        bool wouldBlock = false;
        const long n = OsPortSocketReceive(m_iData, scratch, sizeof scratch, &wouldBlock);
        // 0 is the peer's end of data, which is what the loop waits for. An error also ends it,
        // but a receive that would have blocked goes back to waiting for the time left.
        if (n == 0 || (n < 0 && !wouldBlock)) break;
      }
    } else {
      (void)OsPortSocketShutdown(m_iData, 2);  // the descriptor goes next either way
      // Wakes a wait that may still be running on this channel before its descriptors are closed
      // below.
      Cancel();
    }
  }
  OsPortSocketClose(m_iPeerProcess);
  OsPortSocketClose(m_iListen);
  OsPortSocketClose(m_iData);
  // -1 marks a descriptor as not open for IsOpen and WaitOnce. It also makes a second Close
  // harmless, such as the destructor's after a failed Connect; a stale number could by then belong
  // to another file or socket.
  m_iPeerProcess = m_iListen = m_iData = -1;
  LocalClose();
  // Clears the signal that the abrupt path has just set, so that it does not end the first wait if
  // the object is opened again.
  ResetCancel();
  HttpClose();
}

// The channel needs both the implementation object and its cancel event. If the event is missing
// the implementation is deleted again, so later calls have one case to check, a null pointer, and
// not a half-built object.
COsSocket::COsSocket() : m_possocketimpl(OS_NEW(COsSocketImpl)) {
  if (!m_possocketimpl) {
    OS_LOG(64, "OsMemNew failed...");
  } else if (!m_possocketimpl->m_pCancel) {
    OS_LOG(64, "OsMemNew failed...");
    OS_DELETE(m_possocketimpl);
  }
}

COsSocket::~COsSocket() {
  if (!m_possocketimpl) return;
  // Set before Close, so that code running on another thread can already see the end coming when
  // Close wakes it.
  m_possocketimpl->m_bClosing = true;
  m_possocketimpl->Close(false);
  // A request another thread still runs has been told to end; it must leave first.
  m_possocketimpl->HttpWaitIdle();
  OS_DELETE(m_possocketimpl);
}

EOSSTS COsSocket::SocketCreate(const char* host, const char* port, EOSSOCKETTYPE kind, const char* channel) {
  IMPL_CHECK(OS_STS_FAIL);
  COsSocketImpl& s = *m_possocketimpl;
  if (!port) {
    OS_LOG(1, "a_szPort is null...");
    return OS_STS_FAIL;
  }
  // Must come before the opening steps: Close, Cancel and the later calls choose their path by
  // this value.
  s.m_kind = kind;
  if (LocalKind(kind)) return s.LocalOpen(host, port, kind, channel, true);
  if (kind != OS_SOCKETTYPE_TCP) {
    OS_LOG(64, "Unsupported...%d", static_cast<int>(kind));
    s.Close(false);
    return OS_STS_FAIL;
  }
  SStrCpy(s.m_szHost, sizeof s.m_szHost, host ? host : "127.0.0.1");
  const auto fail = [&](const char* line) {
    OS_LOG(1, "%s", line);
    s.Close(false);
    return OS_STS_FAIL;
  };
  if (!OsPortSocketParseIPv4(s.m_szHost, &s.m_u32Address)) {
    OS_LOG(1, "sock>>> create: inet_pton failed...<%s>", s.m_szHost);
    s.Close(false);
    return OS_STS_FAIL;
  }
  if (!PortNumber(port, &s.m_u16Port)) {
    OS_LOG(1, "sock>>> create: bad port...<%s>", port);
    s.Close(false);
    return OS_STS_FAIL;
  }
  s.m_iListen = OsPortSocketTcp();
  if (s.m_iListen < 0) return fail("sock>>> create: socket failed...");
  s.TraceAddress(4);
  if (!OsPortSocketBind(s.m_iListen, s.m_u32Address, s.m_u16Port)) return fail("sock>>> create: bind failed...");
  // Port 0 lets the system choose a free port. The number it chose is read back here, so
  // GetAddress can give it to the caller to pass on to the peer.
  s.m_u16Port = OsPortSocketBoundPort(s.m_iListen);
  return OS_STS_SUCCESS;
}

// Needed for TCP only, between SocketCreate and Accept. Shared-memory channels answer success at
// once, so callers can make the same calls for both.
EOSSTS COsSocket::Listen(int32_t backlog) {
  IMPL_CHECK(OS_STS_FAIL);
  COsSocketImpl& s = *m_possocketimpl;
  const int32_t kind = s.m_kind.load();
  if (kind == OS_SOCKETTYPE_TCP) {
    if (!IsOpen(s.m_iListen, "sock>>> listen: must call SocketCreate() first...")) return OS_STS_INVALID;
    if (!OsPortSocketListen(s.m_iListen, backlog)) {
      OS_LOG(1, "sock>>> listen: listen failed...");
      return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
  }
  if (LocalKind(kind)) return OS_STS_SUCCESS;
  OS_LOG(64, "Unsupported...%d", static_cast<int>(kind));
  return OS_STS_FAIL;
}

// Waits for one connection and makes it the channel's data socket. With timeoutMs 0 there is no
// wait, and the call fails if no connection is pending, since the listener does not block. After a
// failed wait the listener stays open and Accept can be called again.
EOSSTS COsSocket::Accept(int32_t timeoutMs, COsThread* thread, COsSync* cancel) {
  IMPL_CHECK(OS_STS_FAIL);
  COsSocketImpl& s = *m_possocketimpl;
  const int32_t kind = s.m_kind.load();
  if (LocalKind(kind)) return s.LocalAccept(timeoutMs, thread);
  if (!IsTcp(kind, "Unsupported...%d")) return OS_STS_FAIL;
  if (!IsOpen(s.m_iListen, "sock>>> accept: must call SocketCreate() first...")) return OS_STS_INVALID;
  if (timeoutMs != 0) {
    uint32_t found = 0;
    const EOSSTS status = s.Wait(OS_PORT_SOCK_READ, timeoutMs, &found, cancel, thread);
    if (status == OS_STS_TIMEOUT) {
      OS_LOG(1, "Select timeout on %d...", static_cast<int>(s.m_u16Port));
      return status;
    }
    if (status == OS_STS_PROCESSEXITED) {
      OS_LOG(1, "Select failed when process exited on %d...", static_cast<int>(s.m_u16Port));
      return status;
    }
    if (status != OS_STS_SUCCESS) {
      OS_LOG(1, "Select failed on %d...", static_cast<int>(s.m_u16Port));
      return status;
    }
  }
  s.m_iData = OsPortSocketAccept(s.m_iListen, s.m_szPeer, sizeof s.m_szPeer);
  if (s.m_iData < 0) {
    OS_LOG(1, "sock>>> accept: accept failed...");
    return OS_STS_FAIL;
  }
  // Keep-alive is on unless the setting is 0. If it cannot be turned on the connection is still
  // used, and the failure is just logged.
  if (CfgNumber(OS_CFGTAG_FORCENETKEEPALIVE, 1) != 0 && !OsPortSocketKeepAlive(s.m_iData)) {
    OS_LOG(1, "sock>>> accept: setsockopt(SO_KEEPALIVE) failed...");
  }
  // A listener takes exactly one connection.
  (void)OsPortSocketShutdown(s.m_iListen, 2);  // a listener has no connection to end
  OsPortSocketClose(s.m_iListen);
  // From here on waits use the data socket, and another Accept gives OS_STS_INVALID until
  // SocketCreate is called again.
  s.m_iListen = -1;
  return OS_STS_SUCCESS;
}

// Opens the calling side. The special host names choose shared memory or a message queue, and the
// latter is refused; any other host is taken as an IPv4 address for TCP. With loud false, a
// refused or timed-out TCP connect is logged at level 4, which suits a caller that tries
// repeatedly. Cancels and a peer's exit are logged at level 1 either way.
EOSSTS COsSocket::Connect(const char* host, const char* port, const char* channel, uint64_t peerProcess,
                          uint8_t recorded, int32_t timeoutMs, bool loud) {
  IMPL_CHECK(OS_STS_FAIL);
  COsSocketImpl& s = *m_possocketimpl;
  OS_TRACE("sock>>> <%s> <%s> <%s> %llu %d %d", channel ? channel : "", host ? host : "", port ? port : "",
           static_cast<unsigned long long>(peerProcess), static_cast<int>(recorded), static_cast<int>(timeoutMs));
  s.m_u8Recorded = recorded;
  const bool shared = host && strcmp(host, "@SHAREDMEMORY") == 0;
  const bool queue = host && strcmp(host, "@MESSAGEQUEUE") == 0;
  if (shared || queue) {
    const char* text = port ? port : "";
    int32_t kind;
    // Two names joined by ';' mean a channel with one ring for each direction, the form that
    // GetAddress gives for that kind.
    if (strchr(text, ';')) {
      kind = shared ? OS_SOCKETTYPE_SHAREDMEMORY : OS_SOCKETTYPE_MESSAGEQUEUE;
    } else {
      const char* slash = strrchr(text, '/');
      // The letter tells the role the creator has, so this side takes the opposite one: a name
      // such as "/tmp/r1" is a ring the creator reads, and this side opens it for writing. Just
      // the part after the last '/' counts.
      const char first = slash ? slash[1] : text[0];
      if (first == 'r') {
        kind = shared ? OS_SOCKETTYPE_SHAREDMEMORY_WRITE : OS_SOCKETTYPE_MESSAGEQUEUE_WRITE;
      } else if (first == 'w') {
        kind = shared ? OS_SOCKETTYPE_SHAREDMEMORY_READ : OS_SOCKETTYPE_MESSAGEQUEUE_READ;
      } else {
        OS_LOG(1, "bad port...<%s>", text);
        s.Close(false);
        return OS_STS_FAIL;
      }
    }
    s.m_kind = kind;
    if (queue) {
      OS_LOG(1, "Unsupported...%d", static_cast<int>(kind));
      s.Close(false);
      return OS_STS_FAIL;
    }
    if (s.LocalOpen(nullptr, text, kind, channel, false) != OS_STS_SUCCESS) return OS_STS_FAIL;
    if (kind == OS_SOCKETTYPE_SHAREDMEMORY && peerProcess != 0) {
      // Without it only the peer's events end a wait; a writer waiting for room watches it too.
      (void)s.m_pRingEvent[0][0]->EventIncludeProcessId(peerProcess, 0);
      (void)s.m_pRingEvent[1][1]->EventIncludeProcessId(peerProcess, 0);
    }
    return OS_STS_SUCCESS;
  }
  s.m_kind = OS_SOCKETTYPE_TCP;
  const auto fail = [&](const char* line) {
    OS_LOG(1, "%s", line);
    s.Close(false);
    return OS_STS_FAIL;
  };
  SStrCpy(s.m_szHost, sizeof s.m_szHost, host ? host : "127.0.0.1");
  char address[64];
  SStrCpy(address, sizeof address, s.m_szHost);
  // A host that is no dotted IPv4 address would leave 0.0.0.0, which reaches this machine.
  if (!OsPortSocketParseIPv4(address, &s.m_u32Address)) {
    OS_LOG(1, "sock>>> connect: inet_pton failed...<%s>", s.m_szHost);
    s.Close(false);
    return OS_STS_FAIL;
  }
  s.m_iData = OsPortSocketTcp();
  if (s.m_iData < 0) return fail("sock>>> connect: socket failed...");
  if (CfgNumber(OS_CFGTAG_FORCENETKEEPALIVE, 1) != 0 && !OsPortSocketKeepAlive(s.m_iData)) {
    OS_LOG(1, "sock>>> connect: setsockopt(SO_KEEPALIVE) failed...");
  }
  if (!port || !PortNumber(port, &s.m_u16Port)) {
    OS_LOG(1, "sock>>> connect: bad port...<%s>", port ? port : "");
    s.Close(false);
    return OS_STS_FAIL;
  }
  s.TraceAddress(4);
  if (peerProcess != 0) {
    // Kept open after the connect, so later waits on this channel also end when the peer process
    // does. Close releases it.
    s.m_iPeerProcess = OsPortSocketProcessHandle(peerProcess);
    if (s.m_iPeerProcess < 0) return fail("sock>>> create: OpenProcess failed...");
  }
  // Only starts the connect. The socket does not block, so the outcome is known when the socket
  // becomes writable or shows an error.
  if (!OsPortSocketConnectStart(s.m_iData, s.m_u32Address, s.m_u16Port)) {
    OS_LOG(loud ? 1 : 4, "sock>>> connect: WSAConnect failed...");
    s.Close(false);
    return OS_STS_FAIL;
  }
  uint32_t found = 0;
  const EOSSTS status = s.Wait(OS_PORT_SOCK_WRITE, timeoutMs < 0 ? kInfiniteConnectMs : timeoutMs, &found);
  // A refused connect can show up as a closed socket, so a disconnected status is no verdict here
  // and is handled like success.
  if (status == OS_STS_SUCCESS || status == OS_STS_DISCONNECTED) {
    // Finished either way: the connect's own result tells a refusal from a connection.
    const int error = OsPortSocketConnectError(s.m_iData);
    if (error == 0) {
      OS_TRACE("sock>>> WSAConnect succeeded...");
      // Drops a Cancel that came in while the connect was finishing, or it would end the first
      // read or write.
      s.ResetCancel();
      return OS_STS_SUCCESS;
    }
    OS_LOG(loud ? 1 : 4, "sock>>> WSAConnect failed...%d", error);
    s.TraceAddress(loud ? 1 : 4);
    s.Close(false);
    return OS_STS_FAIL;
  }
  // These three keep their own status, so the caller can tell a time-out from a cancel or a dead
  // peer. Other failures become OS_STS_FAIL. The socket is closed in each case, so a retry starts
  // from a new one.
  switch (status) {
    case OS_STS_CANCELLED:
      OS_LOG(1, "sock>>> WSAConnect canceled...");
      s.TraceAddress(1);
      break;
    case OS_STS_PROCESSEXITED:
      OS_LOG(1, "sock>>> WSAConnect process exited...");
      s.TraceAddress(1);
      break;
    case OS_STS_TIMEOUT:
      OS_LOG(loud ? 1 : 4, "sock>>> WSAConnect timed out (device not found)...");
      s.TraceAddress(loud ? 1 : 4);
      break;
    default:
      OS_LOG(1, "sock>>> WSAConnect failed...%d", static_cast<int>(status));
      s.TraceAddress(1);
      s.Close(false);
      return OS_STS_FAIL;
  }
  s.Close(false);
  return status;
}

// Takes what is there, up to size, and does not wait for the buffer to fill: a short count is a
// success, and a caller that needs an exact length must loop. With timeoutMs 0 it does not wait,
// and OS_STS_TIMEOUT then means that nothing has come yet.
EOSSTS COsSocket::Read(void* buffer, int32_t size, int32_t* count, int32_t timeoutMs, int32_t traceValue,
                       COsThread* thread, COsSync* cancel, bool quiet) {
  IMPL_CHECK(OS_STS_FAIL);
  COsSocketImpl& s = *m_possocketimpl;
  if (count) *count = 0;
  const int32_t kind = s.m_kind.load();
  if (kind == OS_SOCKETTYPE_SHAREDMEMORY_READ || kind == OS_SOCKETTYPE_SHAREDMEMORY) {
    if (!buffer || size < 0) size = 0;
    return s.RingRead(buffer, size, count, timeoutMs);
  }
  if (!IsTcp(kind, "Unsupported...%d")) return OS_STS_FAIL;
  if (!IsOpen(s.m_iData, "sock>>> read: must open a socket first...")) return OS_STS_INVALID;
  if (!buffer || size < 0) size = 0;
  const int port = s.m_u16Port;
  for (;;) {
    if (timeoutMs != 0) {
      OS_TRACE(">>> socket Select(read,%d,%d)", static_cast<int>(timeoutMs), static_cast<int>(traceValue));
      uint32_t found = 0;
      const EOSSTS status = s.Wait(OS_PORT_SOCK_READ, timeoutMs, &found, cancel, thread);
      if (status == OS_STS_TIMEOUT) {
        OS_LOG(1, "Select timeout on %d...%d %d", port, static_cast<int>(traceValue), static_cast<int>(timeoutMs));
        return status;
      }
      if (status == OS_STS_CANCELLED) {
        OS_LOG(1, "Cancel on %d...%d %d, turning it into a disconnect...", port, static_cast<int>(traceValue),
               static_cast<int>(timeoutMs));
        return OS_STS_CANCELLED;
      }
      if (status != OS_STS_SUCCESS) {
        OS_LOG(quiet ? 4 : 1, "Select failed on %d...%d", port, static_cast<int>(status));
        return status;
      }
      // Woken without data or an end to report, so wait again.
      if (!(found & (OS_PORT_SOCK_READ | OS_PORT_SOCK_CLOSED))) continue;
    }
    // The whole buffer is cleared, not just the part that gets filled, so the bytes after the
    // count read as 0.
    if (size > 0) memset(buffer, 0, static_cast<size_t>(size));
    const long available = OsPortSocketAvailable(s.m_iData);
    if (available < 0) {
      OS_LOG(1, "sock>>> read: recv failed...");
      return OS_STS_DISCONNECTED;
    }
    // With 5000 bytes queued and room for 4096, 4096 are read and the other 904 stay for the next
    // call. With 120 queued, 120 are read.
    size_t n = static_cast<size_t>(available < size ? available : size);
    bool wouldBlock = false;
    if (n == 0 && size > 0 && timeoutMs == 0) {
      // Nothing there: an idle connection is no closed one. A peek tells them apart.
      n = 1;  // a byte that came meanwhile is read; none waiting asks for a retry
      const long got = OsPortSocketReceive(s.m_iData, buffer, n, &wouldBlock);
      if (got < 0 && wouldBlock) return OS_STS_TIMEOUT;
      if (got > 0 && count) *count = 1;
      if (got > 0) return OS_STS_SUCCESS;
      if (got == 0) {
        OS_TRACE("sock>>> read: remote connection has been closed...");
        return OS_STS_DISCONNECTED;
      }
      OS_LOG(1, "sock>>> read: recv failed...");
      return OS_STS_DISCONNECTED;
    }
    // After a wait, n is 0 when the socket is readable but holds no bytes, which on a stream is
    // the peer's end. The receive then gives 0 and the call reports a disconnect.
    const long got = n == 0 ? OsPortSocketReceive(s.m_iData, nullptr, 0, &wouldBlock)
                            : OsPortSocketReceive(s.m_iData, buffer, n, &wouldBlock);
    if (got == 0) {
      OS_TRACE("sock>>> read: remote connection has been closed...");
      return OS_STS_DISCONNECTED;
    }
    if (got > 0) {
      if (count) *count = static_cast<int32_t>(got);
      return OS_STS_SUCCESS;
    }
    // The data seen a moment ago is gone or was not there after all. A caller with a time-out
    // waits again; one without gets its answer now.
    if (wouldBlock) {
      if (timeoutMs == 0) return OS_STS_TIMEOUT;
      continue;
    }
    OS_LOG(1, "sock>>> read: recv failed...");
    return OS_STS_DISCONNECTED;
  }
}

// Reads what is waiting, cut to size. On TCP nothing adds a terminating null, so the text ends
// where *count says. No data gives OS_STS_RETRY here, where Read gives OS_STS_TIMEOUT.
EOSSTS COsSocket::ReadString(char* buffer, int32_t size, int32_t* count, int32_t timeoutMs, int32_t traceValue) {
  IMPL_CHECK(OS_STS_FAIL);
  (void)traceValue;  // shown by Read's lines only
  COsSocketImpl& s = *m_possocketimpl;
  const int32_t kind = s.m_kind.load();
  if (kind == OS_SOCKETTYPE_SHAREDMEMORY_READ || kind == OS_SOCKETTYPE_SHAREDMEMORY) {
    if (buffer && size > 0) memset(buffer, 0, static_cast<size_t>(size));
    const EOSSTS status = Read(buffer, size, count, timeoutMs, 0, nullptr, nullptr, false);
    // Brings the ring's time-out in line with the TCP path, which also asks for a retry when there
    // is no data.
    return status == OS_STS_TIMEOUT ? OS_STS_RETRY : status;
  }
  if (!IsTcp(kind, "Unsupported...%d")) return OS_STS_FAIL;
  if (!IsOpen(s.m_iData, "sock>>> readstring: must open a socket first...")) return OS_STS_INVALID;
  if (count) *count = 0;
  if (timeoutMs != 0) {
    uint32_t found = 0;
    const EOSSTS status = s.Wait(OS_PORT_SOCK_READ, timeoutMs, &found);
    if (status == OS_STS_TIMEOUT) {
      OS_LOG(1, "Select timeout on %d...", static_cast<int>(s.m_u16Port));
      return status;
    }
    if (status != OS_STS_SUCCESS) {
      OS_TRACE("Select failed on %d...", static_cast<int>(s.m_u16Port));
      return status;
    }
  }
  const long available = OsPortSocketAvailable(s.m_iData);
  if (available < 0) {
    OS_LOG(1, "sock>>> readstring: ioctlsocket failed...");
    return OS_STS_DISCONNECTED;
  }
  if (available == 0) {
    OS_TRACE("sock>>> readstring: ioctlsocket says no data, ask for a retry");
    return OS_STS_RETRY;
  }
  int32_t n = static_cast<int32_t>(available > INT32_MAX ? INT32_MAX : available);
  if (n > size) {
    OS_TRACE("sock>>> readstring: reading requested %d bytes instead of available %d", static_cast<int>(size),
             static_cast<int>(n));
    n = size;
  }
  if (buffer && n > 0) memset(buffer, 0, static_cast<size_t>(n));
  // The bytes are already queued, so the wait inside Read ends at once.
  return Read(buffer, n, count, timeoutMs, 0, nullptr, nullptr, false);
}

// Sends first and waits just when the socket's buffer is full. *count follows the progress, so
// after a time-out, cancel or disconnect it tells how many bytes have already gone out; the peer
// may then hold part of a block. A size of 0 succeeds without sending.
EOSSTS COsSocket::Write(const void* data, int32_t size, int32_t* count, int32_t timeoutMs, int32_t reserved) {
  IMPL_CHECK(OS_STS_FAIL);
  (void)reserved;  // no effect
  COsSocketImpl& s = *m_possocketimpl;
  if (count) *count = 0;
  const int32_t kind = s.m_kind.load();
  if (kind == OS_SOCKETTYPE_SHAREDMEMORY_WRITE || kind == OS_SOCKETTYPE_SHAREDMEMORY) {
    if ((!data && size > 0) || size < 0) {
      OS_LOG(1, "RingBuffer.Write failed...");
      return OS_STS_FAIL;
    }
    return s.RingWrite(data, size, count);
  }
  if (!IsTcp(kind, "Unsuppported...%d")) return OS_STS_FAIL;
  if (!IsOpen(s.m_iData, "sock>>> write: must open a socket first...")) return OS_STS_INVALID;
  if ((!data && size > 0) || size < 0) {
    OS_LOG(1, "sock>>> write: send failed...");
    return OS_STS_FAIL;
  }
  // Every byte goes out: callers write whole framed blocks in one call. A time-out of 0
  // (or less) has no limit; a finite one covers the whole write.
  const uint64_t start = OsPerformanceCounter();
  const auto* from = static_cast<const uint8_t*>(data);
  int32_t sent = 0;
  while (from && sent < size) {
    bool wouldBlock = false;
    const long n = OsPortSocketSend(s.m_iData, from + sent, static_cast<size_t>(size - sent), &wouldBlock);
    if (n > 0) {
      sent += static_cast<int32_t>(n);
      if (count) *count = sent;
      continue;
    }
    if (!wouldBlock) {
      OS_LOG(1, "sock>>> write: send failed...");
      return OS_STS_DISCONNECTED;
    }
    // -1 waits without limit. With a limit of 500 ms and 120 ms used up, the next wait gets 380
    // ms.
    int32_t wait = -1;
    if (timeoutMs > 0) {
      const int64_t left = static_cast<int64_t>(timeoutMs) - static_cast<int64_t>(OsPerformanceElapsed(start) * 1000.0);
      if (left <= 0) {
        OS_TRACE("sock>>> select: select timeout on write (this is okay)...");
        return OS_STS_TIMEOUT;
      }
      wait = static_cast<int32_t>(left);
    }
    uint32_t found = 0;
    const EOSSTS status = s.Wait(OS_PORT_SOCK_WRITE, wait, &found);
    if (status == OS_STS_CANCELLED) {
      OS_LOG(1, "Cancel on %d, turning it into a disconnect...", static_cast<int>(s.m_u16Port));
      return status;
    }
    if (status != OS_STS_SUCCESS) {
      OS_TRACE("Select failed on %d...%d", static_cast<int>(s.m_u16Port), static_cast<int>(status));
      return status;
    }
  }
  return OS_STS_SUCCESS;
}

// Sends the characters without their terminating null, so the receiver must find the end of the
// text by other means. A null text counts as empty. The time-out of 0 means that on TCP it waits
// as long as the peer needs to make room.
EOSSTS COsSocket::WriteString(const char* text, int32_t* count) {
  IMPL_CHECK(OS_STS_FAIL);
  const size_t length = text ? strlen(text) : 0;
  return Write(text, static_cast<int32_t>(length > INT32_MAX ? INT32_MAX : length), count, 0, 0);
}

void COsSocket::Cancel() {
  IMPL_CHECK();
  m_possocketimpl->Cancel();
}

void COsSocket::Close(bool graceful) {
  IMPL_CHECK();
  m_possocketimpl->Close(graceful);
}

// Gives the host and port texts that the other side passes to Connect. After SocketCreate with
// port 0, this is where the port the system chose can be had.
EOSSTS COsSocket::GetAddress(char* host, int32_t hostSize, char* port, int32_t portSize) {
  IMPL_CHECK(OS_STS_FAIL);
  COsSocketImpl& s = *m_possocketimpl;
  const int32_t kind = s.m_kind.load();
  if (kind == OS_SOCKETTYPE_TCP) {
    Copy(host, hostSize, s.m_szHost);
    char number[16];
    Copy(port, portSize, SStrFromNum(s.m_u16Port, number, sizeof number, 10));
    return OS_STS_SUCCESS;
  }
  if (KnownNonTcp(kind)) {
    const bool shared = LocalKind(kind);
    Copy(host, hostSize, shared ? "@SHAREDMEMORY" : "@MESSAGEQUEUE");
    const int base = shared ? 0 : 2;  // reader ring, writer ring, then their queue twins
    if (kind == OS_SOCKETTYPE_SHAREDMEMORY || kind == OS_SOCKETTYPE_MESSAGEQUEUE) {
      Copy(port, portSize, s.m_aszRingNames[base]);
      // Copy has skipped a null or empty destination, and the appends need the same test. The
      // result has the form "first;second", which Connect reads as the two-way kind.
      if (port && portSize > 0) {
        SStrCat(port, static_cast<size_t>(portSize), ";");
        SStrCat(port, static_cast<size_t>(portSize), s.m_aszRingNames[base + 1]);
      }
    } else {
      const bool reads = kind == OS_SOCKETTYPE_SHAREDMEMORY_READ || kind == OS_SOCKETTYPE_MESSAGEQUEUE_READ;
      Copy(port, portSize, s.m_aszRingNames[base + (reads ? 0 : 1)]);
    }
    return OS_STS_SUCCESS;
  }
  OS_LOG(64, "Unsupported...%d", static_cast<int>(kind));
  return OS_STS_FAIL;
}

// For the shared-memory and message-queue kinds it succeeds without touching *send and *receive,
// so a caller should set them beforehand. For TCP both are set to 0 first and then filled in.
EOSSTS COsSocket::GetBufferSizes(int32_t* send, int32_t* receive) {
  IMPL_CHECK(OS_STS_FAIL);
  COsSocketImpl& s = *m_possocketimpl;
  const int32_t kind = s.m_kind.load();
  if (KnownNonTcp(kind)) return OS_STS_SUCCESS;
  if (!IsTcp(kind, "Unsupported...%d")) return OS_STS_FAIL;
  if (send) *send = 0;
  if (receive) *receive = 0;
  if (!OsPortSocketGetBuffers(s.m_iData, send, receive)) {
    OS_LOG(1, "sock>>> setbuffersizes: getsockopt failed...");
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

// Has no effect on the shared-memory and message-queue kinds, which report success. For TCP the
// sizes are read before and after the change, but just the success of those reads counts. The
// system may settle on other sizes than asked, so use GetBufferSizes to learn the real ones.
EOSSTS COsSocket::SetBufferSizes(int32_t send, int32_t receive) {
  IMPL_CHECK(OS_STS_FAIL);
  COsSocketImpl& s = *m_possocketimpl;
  const int32_t kind = s.m_kind.load();
  if (KnownNonTcp(kind)) return OS_STS_SUCCESS;
  if (!IsTcp(kind, "Unsupported...%d")) return OS_STS_FAIL;
  int32_t before[2] = {};
  if (!OsPortSocketGetBuffers(s.m_iData, &before[0], &before[1])) {
    OS_LOG(1, "sock>>> setbuffersizes: getsockopt failed...");
    return OS_STS_FAIL;
  }
  if (!OsPortSocketSetBuffers(s.m_iData, send, receive)) {
    OS_LOG(1, "sock>>> setbuffersizes: setsockopt failed...");
    return OS_STS_FAIL;
  }
  if (!OsPortSocketGetBuffers(s.m_iData, &before[0], &before[1])) {
    OS_LOG(1, "sock>>> setbuffersizes: getsockopt failed...");
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

// Without the implementation object the getters for the retry count and delay answer 1, and the
// setters drop the value.
int32_t COsSocket::GetSendRetryCount() {
  IMPL_CHECK(1);
  return m_possocketimpl->m_i32SendRetryCount;
}

void COsSocket::SetSendRetryCount(int32_t count) {
  IMPL_CHECK();
  m_possocketimpl->m_i32SendRetryCount = count;
}

int32_t COsSocket::GetSendRetryDelay() {
  IMPL_CHECK(1);
  return m_possocketimpl->m_i32SendRetryDelay;
}

void COsSocket::SetSendRetryDelay(int32_t ms) {
  IMPL_CHECK();
  m_possocketimpl->m_i32SendRetryDelay = ms;
}

// Sends up to tries echo requests and returns at the first matching reply. Each attempt has its
// own sequence number, so a late reply to an earlier attempt does not count. With tries at 0 or
// less nothing is opened or sent, and the result is OS_STS_TIMEOUT.
EOSSTS OsSocketPing(const char* host, int32_t tries, int32_t waitMs) {
  // The checksum below is computed through this object, so it is tested before a socket is opened.
  if (!g_posmem) {
    OS_LOG(64, "OsMemQuickAlloc failed...");
    return OS_STS_FAIL;
  }
  uint32_t address = 0;
  int fd = -1;
  if (tries > 0) {
    const char* step = "";
    fd = OsPortIcmpOpen(host, 255, &address, &step);
    if (fd < 0) {
      if (strcmp(step, "getaddrinfo") == 0) {
        OS_LOG(1, "getaddrinfo failed...<%s>", host ? host : "");
      } else {
        OS_LOG(1, "%s failed...", step);
      }
      return OS_STS_FAIL;
    }
  }
  // The low 16 bits of the process id, to keep the replies to other processes' pings apart from
  // ours.
  const uint16_t identifier = static_cast<uint16_t>(OsPortProcessId() & 0xFFFF);
  for (int32_t attempt = 0; attempt < tries; ++attempt) {
    // Type 8, code 0 is an ICMP echo request. The other bytes start at 0, and the checksum field
    // must still be 0 when the sum is taken.
    uint8_t packet[kPingPacket] = {8, 0};
    const uint16_t sequence = g_u16PingSequence.fetch_add(1);
    // Identifier and sequence go in high byte first: 0x1234 becomes 12 34. The reply brings these
    // four bytes back unchanged, so they are compared below byte by byte.
    packet[4] = static_cast<uint8_t>(identifier >> 8);
    packet[5] = static_cast<uint8_t>(identifier);
    packet[6] = static_cast<uint8_t>(sequence >> 8);
    packet[7] = static_cast<uint8_t>(sequence);
    const uint32_t counter = static_cast<uint32_t>(OsPerformanceCounter());
    memcpy(packet + 8, &counter, sizeof counter);
    for (int i = 12; i < kPingPacket; i += 4) memcpy(packet + i, "\xEF\xBE\xAD\xDE", 4);
    // Must come after every other field is filled in, since it covers the whole packet; a later
    // change would make the receiver drop the request.
    const uint16_t checksum = g_posmem->InternetChecksum(packet, kPingPacket);
    packet[2] = static_cast<uint8_t>(checksum);  // summed as little-endian words, stored the same way
    packet[3] = static_cast<uint8_t>(checksum >> 8);
    if (!OsPortIcmpSend(fd, address, packet, sizeof packet)) {
      OS_LOG(1, "sendto failed...");
      OsPortSocketClose(fd);
      return OS_STS_FAIL;
    }
    // Counts pauses and not real time: a waitMs of 250 looks at 0, 100 and 200 ms and then gives
    // up on this attempt. A waitMs of 0 or less sends without looking for a reply.
    for (int32_t elapsed = 0; elapsed < waitMs; elapsed += kPingPollMs) {
      // The raw socket sees every ICMP packet (our own request on loopback included):
      // only an echo reply from the pinged address to this request counts.
      uint8_t reply[1044];
      uint32_t from = 0;
      long n;
      // Takes the waiting packets one after another before the next pause, so unrelated ICMP
      // traffic does not hold up our reply by a pause for each packet.
      while ((n = OsPortIcmpReceive(fd, reply, sizeof reply, &from)) > 0) {
        // Type 0 is the echo reply. The length test comes first because bytes 4 to 7 are set only
        // if at least a full 8-byte header arrived.
        if (n >= 8 && reply[0] == 0 && from == address && reply[4] == packet[4] && reply[5] == packet[5] &&
            reply[6] == packet[6] && reply[7] == packet[7]) {
          OsPortSocketClose(fd);
          return OS_STS_SUCCESS;
        }
      }
      (void)OsSleep(kPingPollMs, __FILE__, __LINE__);  // returns the time asked for
    }
  }
  OsPortSocketClose(fd);
  OS_LOG(1, "ping failed: <%s>", host ? host : "");
  return OS_STS_TIMEOUT;
}

// Chooses the kind from a setting: 1 gives TCP, 6 to 8 the message queue, and anything else,
// including an absent setting, shared memory.
EOSSOCKETTYPE OsSocketDefaultType() {
  const long value = CfgNumber(OS_CFGTAG_FORCEGUISOCKETS, 0);
  if (value == 1) return OS_SOCKETTYPE_TCP;
  if (value >= 6 && value <= 8) return OS_SOCKETTYPE_MESSAGEQUEUE;
  return OS_SOCKETTYPE_SHAREDMEMORY;
}
