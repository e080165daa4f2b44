#include "Shared/common/src/CMailboxSocket.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/common/src/MailboxDesignators.h"
#include "Shared/common/src/MailboxSignals.h"
#include "Shared/common/src/ThreadBanner.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/settings/scanner_settings.h"

namespace {

DebugLogModule g_log("../Shared/common/src/CMailboxSocket", 0U, true);

// The link's events to its actor are constant: never allocated, never freed.
const QP::QEvt kBlockAvailable{MAILBOX_BLOCK_AVAILABLE_SIG, 0U, 0U};
const QP::QEvt kBlockReceived{MAILBOX_BLOCK_RECEIVED_SIG, 0U, 0U};
const QP::QEvt kHwiReady{MAILBOX_HWI_READY_SIG, 0U, 0U};
const QP::QEvt kHwiNotReady{MAILBOX_HWI_NOT_READY_SIG, 0U, 0U};

// How long a wait for a connection (seconds) or for a message (ms) lasts before the
// connection thread looks at a stop request; it then simply waits again.
constexpr int kAcceptPollSeconds = 1;
constexpr uint32_t kReadPollMs = 1000U;

constexpr uint32_t kEventReportId = 14U;  // a connection thread ended for good

std::atomic<CMailboxSocket::EndReport> g_endReport{nullptr};

void SleepMs(unsigned ms) {
  timespec delay{static_cast<time_t>(ms / 1000U), static_cast<long>(ms % 1000U) * 1000000L};
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

}  // namespace

void CMailboxSocket::SetEndReport(EndReport report) { g_endReport.store(report); }

CMailboxSocket::CMailboxSocket()
    : m_isServer(false),
      m_peers(),
      m_messages(0U),
      m_clientOpen(false),
      m_owner(nullptr),
      m_designator(0U),
      m_thread(),
      m_threadStarted(false),
      m_buffer(new uint8_t[kReceiveBufferSize]),
      m_receivedLength(0U),
      m_release(),
      m_stopping(false) {
  (void)sem_init(&m_release, 0, 0U);  // cannot fail for a private semaphore at 0
}

CMailboxSocket::~CMailboxSocket() {
  m_stopping.store(true);
  if (m_threadStarted) {
    (void)sem_post(&m_release);             // a thread waiting for Release goes on and stops
    (void)pthread_join(m_thread, nullptr);  // the thread is joinable and ours
  }
  Disconnect();
  (void)sem_destroy(&m_release);  // nobody waits on it any more
}

bool CMailboxSocket::Initialize(QP::QActive* owner, uint32_t designator) {
  m_owner = owner;
  m_designator = designator;
  const MailboxDesignator* const info = MailboxDesignatorInfo(designator);
  bool connected = false;
  if (info == nullptr || info->linkName == nullptr ||
      (info->end != MailboxEnd::Server && info->end != MailboxEnd::Client)) {
    LogTrace(g_log, __LINE__, "Invalid mailbox designator (mbox,0)", designator, 0U);
    QP::QFCritSect cs;
    ConsolePrintf("ERROR: CMailboxSocket::Initialize(). Bad mailbox=%u\n", static_cast<unsigned>(designator));
  } else if (info->end == MailboxEnd::Server) {
    m_isServer = true;
    connected = m_server.connect(info->linkName);
  } else {
    m_isServer = false;
    connected = m_client.connect(info->linkName);
  }
  if (!connected) {
    LogTrace(g_log, __LINE__, "Initialize() FAILED (mbox,0)", designator, 0U);
    return false;
  }
  if (owner == nullptr) return true;
  if (m_threadStarted) {  // one connection thread per link
    LogTrace(g_log, __LINE__, "Initialize() again refused (mbox,0)", designator, 0U);
    return false;
  }
  return StartThread();
}

bool CMailboxSocket::StartThread() {
  ScannerSched const sched = ScannerSchedule(SCHED_RR, sched_get_priority_max(SCHED_RR) / 2);
  // The asked policy first, then the normal one where real-time is not permitted.
  const ScannerSched attempts[] = {sched, {SCHED_OTHER, 0}};
  int rc = 0;
  for (const ScannerSched& attempt : attempts) {
    pthread_attr_t attr;
    if ((rc = pthread_attr_init(&attr)) != 0) break;
    sched_param param{};
    param.sched_priority = attempt.priority;
    rc = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    if (rc == 0) rc = pthread_attr_setschedpolicy(&attr, attempt.policy);
    if (rc == 0) rc = pthread_attr_setschedparam(&attr, &param);
    if (rc == 0) rc = pthread_create(&m_thread, &attr, &CMailboxSocket::ThreadEntry, this);
    (void)pthread_attr_destroy(&attr);  // cannot fail for an initialised attribute
    if (rc == 0) {
      m_threadStarted = true;
      return true;
    }
    if (attempt.policy == SCHED_OTHER) break;
  }
  LogTrace(g_log, __LINE__, "ConnectionThread() create FAILED (mbox,errno)", m_designator, static_cast<uint32_t>(rc));
  return false;
}

void* CMailboxSocket::ThreadEntry(void* arg) {
  static_cast<CMailboxSocket*>(arg)->ConnectionThread();
  return nullptr;
}

void CMailboxSocket::PostToOwner(const QP::QEvt* event, const char* failure) {
  if (m_owner->POST(event, m_owner)) return;
  LogTrace(g_log, __LINE__, failure, m_designator, 0U);
}

void CMailboxSocket::ConnectionThread() {
  PrintThreadBanner("CMailboxSocket(%u)", static_cast<unsigned>(m_designator));
  LogTrace(g_log, __LINE__, "Waiting for connection (mbox,0)", m_designator, 0U);
  while (!m_stopping.load()) {
    int status = Connect();
    if (status == 0) {
      PostToOwner(&kHwiReady, "POST(MAILBOX_HWI_READY_SIG) ERROR (mbox,0)");
      status = m_isServer ? ServeClients() : ReadMessages();
      if (m_stopping.load()) break;  // the owner may be going: tell it nothing more
      if (status != sockbridge::kClosed) {
        LogTrace(g_log, __LINE__, "read() error. (mbox,errno)", m_designator, static_cast<uint32_t>(status));
      }
      PostToOwner(&kHwiNotReady, "POST(MAILBOX_HWI_NOT_READY_SIG) ERROR (mbox,0)");
    }
    Disconnect();
    if (!m_isServer) SleepMs(kRetryDelayMs);
    if (status == sockbridge::kReset || status == sockbridge::kNotConnected || status == sockbridge::kClosed) continue;
    if (m_stopping.load()) break;
    LogTrace(g_log, __LINE__, "ConnectionThread() exiting (mbox,0)", m_designator, 0U);
    EndReport const report = g_endReport.load();
    if (report != nullptr) {
      report(m_designator);
    } else {
      ConsolePrintf("TODO: postToMailboxStd(NULL)[0x%x]\n", static_cast<unsigned>(SHARED_EVENTMGR_NT_EVENT_SIG));
    }
    return;
  }
}

int CMailboxSocket::Connect() {
  if (m_isServer) {
    int const descriptor = m_server.open(kAcceptPollSeconds);
    if (descriptor == -1) return sockbridge::kNotConnected;
    (void)m_server.setReadTimeout(descriptor, kReadPollMs);  // ours: cannot fail
    std::lock_guard<std::mutex> lock(m_connectionLock);
    m_peers.assign(1U, Peer{descriptor, 0U, false});
    return 0;
  }
  if (!m_client.open()) return sockbridge::kNotConnected;
  (void)m_client.setReadTimeout(kReadPollMs);  // always 0
  std::lock_guard<std::mutex> lock(m_connectionLock);
  m_clientOpen = true;
  return 0;
}

int CMailboxSocket::ReadMessages() {
  for (;;) {
    uint32_t length = 0U;
    int const status = m_client.read(m_buffer.get(), kReceiveBufferSize, length);
    if (m_stopping.load()) return status;
    if (status == sockbridge::kTimedOut) continue;  // no message yet: wait on
    if (status == sockbridge::kTooLong) {           // read and discarded whole
      LogTrace(g_log, __LINE__, "Message too long (mbox,len)", m_designator, length);
      continue;
    }
    if (status != 0) return status;
    HandOver(length);
  }
}

int CMailboxSocket::ServeClients() {
  for (;;) {
    // The list changes only in this thread: the copy is what it holds.
    std::vector<int> descriptors;
    {
      std::lock_guard<std::mutex> lock(m_connectionLock);
      for (const Peer& peer : m_peers) descriptors.push_back(peer.descriptor);
    }
    std::vector<int> ready;
    bool incoming = false;
    int const waited = m_server.waitAny(descriptors, static_cast<int>(kReadPollMs), ready, incoming);
    if (m_stopping.load()) return sockbridge::kClosed;
    if (waited == sockbridge::kTimedOut) continue;
    if (waited != 0) return waited;
    // One message from each client that has one, in the order they connected, before
    // a new client is taken: a client that went away is closed first, so the link goes
    // down and up again, as with one client, when the last one leaves as another comes.
    for (int const descriptor : ready) {
      uint32_t length = 0U;
      int const status = m_server.read(descriptor, m_buffer.get(), kReceiveBufferSize, length);
      if (m_stopping.load()) return status;
      if (status == sockbridge::kTimedOut) continue;  // nothing whole yet: wait on
      if (status == sockbridge::kTooLong) {           // read and discarded whole
        LogTrace(g_log, __LINE__, "Message too long (mbox,len)", m_designator, length);
        continue;
      }
      if (status == 0) {
        {
          std::lock_guard<std::mutex> lock(m_connectionLock);
          for (Peer& peer : m_peers) {
            if (peer.descriptor == descriptor) peer.lastMessage = ++m_messages;
          }
        }
        HandOver(length);
        continue;
      }
      if (status != sockbridge::kReset && status != sockbridge::kNotConnected && status != sockbridge::kClosed) {
        return status;  // unexpected: the link ends
      }
      bool last;
      {
        std::lock_guard<std::mutex> lock(m_connectionLock);
        m_server.close(descriptor);
        m_peers.erase(std::remove_if(m_peers.begin(), m_peers.end(),
                                     [descriptor](const Peer& peer) { return peer.descriptor == descriptor; }),
                      m_peers.end());
        last = m_peers.empty();
      }
      if (last) return status;  // the caller reports it as the end of the connection
      if (status != sockbridge::kClosed) {
        LogTrace(g_log, __LINE__, "read() error. (mbox,errno)", m_designator, static_cast<uint32_t>(status));
      }
    }
    if (!incoming) continue;
    int const descriptor = m_server.open(0);  // waiting already: no wait (a refused peer gives -1)
    if (descriptor == -1) continue;
    (void)m_server.setReadTimeout(descriptor, kReadPollMs);  // ours: cannot fail
    std::lock_guard<std::mutex> lock(m_connectionLock);
    m_peers.push_back(Peer{descriptor, 0U, false});
  }
}

void CMailboxSocket::HandOver(uint32_t length) {
  m_receivedLength = length;
  PostToOwner(&kBlockAvailable, "POST(MAILBOX_BLOCK_AVAILABLE_SIG) ERROR (mbox,0)");
  while (sem_wait(&m_release) != 0 && errno == EINTR) {
  }
}

void CMailboxSocket::Disconnect() {
  std::lock_guard<std::mutex> lock(m_connectionLock);
  if (m_isServer) {
    for (const Peer& peer : m_peers) m_server.close(peer.descriptor);
    m_peers.clear();
  } else {
    if (m_clientOpen) m_client.close();
    m_clientOpen = false;
  }
}

uint32_t CMailboxSocket::Write(const uint8_t* data, uint32_t length, uint32_t total) {
  uint32_t written = 0U;
  int status = EINVAL;  // a socket message carries a whole event, never a part
  if (length == total) {
    std::lock_guard<std::mutex> lock(m_connectionLock);
    if (m_isServer) {
      written = WriteToClients(data, total, status);
    } else {
      status = m_clientOpen ? m_client.write(data, total, written) : sockbridge::kNotConnected;
    }
  }
  if (status == 0) {
    if (m_owner != nullptr && !m_owner->POST(&kBlockReceived, m_owner)) {
      LogTrace(g_log, __LINE__, "POST MAILBOX_BLOCK_RECEIVED_SIG ERROR (mbox)", m_designator, 0U);
    }
    return written;
  }
  if (status == sockbridge::kPeerGone) {
    LogTrace(g_log, __LINE__, "agent disconnected (mbox,0)", m_designator, 0U);
  } else {
    LogTrace(g_log, __LINE__, "write ERROR (mbox,errno)", m_designator, static_cast<uint32_t>(status));
  }
  return 0U;
}

uint32_t CMailboxSocket::WriteToClients(const uint8_t* data, uint32_t total, int& status) {
  // The client whose message was read last first (a reply is for it), then the others by
  // their last message, those that sent none in the order they connected.
  std::vector<Peer*> order;
  for (Peer& peer : m_peers) {
    if (!peer.gone) order.push_back(&peer);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const Peer* a, const Peer* b) { return a->lastMessage > b->lastMessage; });
  status = sockbridge::kNotConnected;
  for (Peer* const peer : order) {
    uint32_t written = 0U;
    status = m_server.write(peer->descriptor, data, total, written);
    if (status == 0) return written;
    if (status != sockbridge::kPeerGone && status != sockbridge::kReset && status != sockbridge::kNotConnected) {
      return 0U;
    }
    peer->gone = true;  // its end is read by the connection thread, which closes it
  }
  return 0U;
}

void CMailboxSocket::Read(const uint8_t** data, uint32_t* length, uint32_t* total) {
  *data = m_buffer.get();
  *length = m_receivedLength;
  *total = m_receivedLength;
}

void CMailboxSocket::Release() {
  m_receivedLength = 0U;
  (void)sem_post(&m_release);  // cannot overflow: one post per received message
}
