#pragma once
// The channel object's implementation, shared by its TCP side (os_cossocket.cpp) and
// its HTTP client (os_cossocket_http.cpp).
#include <atomic>
#include <cstdint>

#include "hostlib/base/os_types.h"
#include "hostlib/port/event.h"
#include "hostlib/port/http.h"
#include "hostlib/system/os_cossocket.h"

class COsRingBuffer;
class COsSync;
class COsThread;

constexpr int32_t kHttpReplyCapacity = 2097152;
constexpr int32_t kHttpHeaderUnits = 65536;
constexpr int32_t kHttpHeaderLines = 64;
constexpr int32_t kHttpLeaveMs = 500;

// The ring names of a connecting side from the port its peer handed over (kind 3, 4 or
// 5; a duplex port holds the creator's reader ring, ';', its writer ring). A name is
// taken only inside folder and without a ".." part: an absolute one as it stands, a
// relative one joined to folder. reader and writer hold 512 bytes; a refusal logs its
// line, empties both and gives 1.
EOSSTS OsSocketLocalPeerNames(const char* port, int32_t kind, const char* folder, char* reader, char* writer);
// Whether name lies below folder without a ".." part.
bool OsSocketLocalInside(const char* name, const char* folder);

class COsSocketImpl {
 public:
  COsSocketImpl() : m_pCancel(OsPortEventCreate(false)) {}
  ~COsSocketImpl();

  // With a caller's cancel object the wait runs in slices, looking at it between them.
  // A thread's running child joins the wait: its end gives OS_STS_PROCESSEXITED.
  EOSSTS Wait(uint32_t interest, int32_t timeoutMs, uint32_t* found, COsSync* cancel = nullptr,
              COsThread* thread = nullptr);
  EOSSTS WaitOnce(uint32_t interest, int32_t timeoutMs, uint32_t* found, bool quietTimeout, int child);
  void TraceAddress(uint32_t level);
  void Close(bool graceful);
  // The HTTP client's side of Close: cancels (not sticky) and releases the transport.
  void HttpClose();
  // Ends a running request and waits, at most kHttpLeaveMs, until it has left.
  void HttpStop();
  // Waits without limit until no request runs (the object is going away).
  void HttpWaitIdle();
  void Cancel();

  // Local channels (os_cossocket_local.cpp). Ring 0 is the one this side reads, ring 1
  // the one it writes; each has its OkToRead, OkToWrite and Cancel events.
  // The names, then the rings and events of the kind (a duplex channel: both); a failure
  // closes the object and gives 1.
  EOSSTS LocalOpen(const char* host, const char* port, int32_t kind, const char* channel, bool creator);
  EOSSTS LocalNames(const char* host, const char* port, int32_t kind, const char* channel, bool creator);
  EOSSTS RingSetUp(int32_t kind, bool creator);
  EOSSTS LocalAccept(int32_t timeoutMs, COsThread* thread);
  EOSSTS RingRead(void* buffer, int32_t size, int32_t* count, int32_t timeoutMs);
  EOSSTS RingWrite(const void* data, int32_t size, int32_t* count);
  EOSSTS RingWait(COsSync* event, int32_t timeoutMs, uint64_t start);
  template <class Call>
  EOSSTS RingRetry(Call call);
  void LocalCancel();
  void LocalClose();
  void ResetCancel() {
    if (m_pCancel) (void)OsPortEventReset(m_pCancel);  // an eventfd read cannot fail once made
  }

  int32_t m_i32SendRetryCount = 8;
  int32_t m_i32RingRetryCount = 500;
  int32_t m_i32SendRetryDelay = 100;
  std::atomic<int32_t> m_kind{OS_SOCKETTYPE_NONE};  // read by Cancel from other threads
  char m_szHost[512] = {};
  int32_t m_i32RingRetryDelay = 10;
  int32_t m_i32RingCapacity = 131072;
  uint8_t m_u8Recorded = 0;
  std::atomic<bool> m_bClosing{false};
  char m_aszRingNames[4][512] = {};
  char m_szLastEvent[512] = {};
  COsRingBuffer* m_pRing[2] = {};
  COsSync* m_pRingEvent[2][3] = {};
  // The cancel event lives as long as the object, so a Cancel from another thread never
  // meets a closed one; Close only resets it.
  OsPortEvent* m_pCancel;
  int m_iPeerProcess = -1;
  int m_iListen = -1;
  int m_iData = -1;
  uint16_t m_u16Port = 0;
  uint32_t m_u32Address = 0;
  char m_szPeer[128] = {};

  // HTTP client (os_cossocket_http.cpp). The spin-lock word guards the transport
  // pointer and the running flag; a request owns the rest while it runs.
  OsPortHttp* m_pHttp = nullptr;  // made by the first request, kept until Close
  char* m_pcHttpReply = nullptr;  // the reply buffer until a caller takes it
  int32_t m_i32HttpReplyCount = 0;
  char16_t* m_pwszHttpHeaders = nullptr;  // kHttpHeaderUnits units of raw header lines
  const char16_t* m_apwszHttpHeaderLines[kHttpHeaderLines] = {};
  int32_t m_i32HttpHeaderUsed = 0;
  int32_t m_i32HttpHeaderCount = 0;
  int32_t m_i32HttpStatus = 0;
  volatile uint32_t m_u32HttpLock = 0;
  bool m_bHttpRunning = false;
  std::atomic<bool> m_bHttpCancel{false};         // sticky: later requests are refused
  std::atomic<bool> m_bHttpCancelRequest{false};  // ends the running request
};
