// The other end of a socket mailbox link, in a process of its own: a mailbox actor
// on the designator given as the first argument, and an actor that sends every
// event published to it (signals 0x300 to 0x3FF) back through that mailbox with
// its signal plus 0x10 and its bytes unchanged. Runs until it is killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Shared/common/src/CMailboxSocket.h"
#include "Shared/gen/src/AMailbox.h"
#include "Shared/gen/src/MailboxPost.h"
#include "platform/qp/qpcpp.h"

extern "C" void Q_onAssert(char const* module, int location) {
  fprintf(stderr, "probe: assertion %s %d\n", module, location);
  _exit(3);
}

namespace QP {
void QF::onStartup() { QF_setTickRate(100U); }
void QF::onCleanup() {}
}  // namespace QP
void QF_onClockTick() {}

namespace {

AMailbox* g_mailbox = nullptr;

class Echo : public QP::QActive {
 public:
  Echo() : QActive(Q_STATE_CAST(&Echo::Initial)) {}
  void Start(uint_fast8_t prio) { start(prio, m_queueSto, 64U, nullptr, 0U); }

 private:
  static QP::QState Initial(void* const me, QP::QEvt const*) {
    for (QP::QSignal sig = 0x300U; sig < 0x400U; ++sig) static_cast<Echo*>(static_cast<QP::QHsm*>(me))->subscribe(sig);
    return Q_TRAN(&Echo::Active);
  }
  static QP::QState Active(void* const me, QP::QEvt const* e) {
    if (e->sig < 0x300U) return Q_SUPER(&QP::QHsm::top);
    uint32_t const size = QP::QF_pool_[e->poolId_ - 1U].getBlockSize() >= 1032U ? 1032U : 16U;
    QP::QEvt* const copy = QP::QF::newX_(size, QP::QF_NO_MARGIN, static_cast<QP::QSignal>(e->sig + 0x10U));
    memcpy(reinterpret_cast<uint8_t*>(copy) + 4, reinterpret_cast<const uint8_t*>(e) + 4, size - 4U);
    postToMailboxSized(g_mailbox, copy, size, nullptr);
    return Q_HANDLED();
  }
  QP::QEvt const* m_queueSto[64];
};

alignas(8) char g_pool16[256U * 16U];
alignas(8) char g_pool1040[64U * 1040U];
QP::QSubscrList g_subscribers[1024];

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  setvbuf(stdout, nullptr, _IONBF, 0);
  QP::QF::init();
  QP::QF::poolInit(g_pool16, sizeof g_pool16, 16U);
  QP::QF::poolInit(g_pool1040, sizeof g_pool1040, 1040U);
  QP::QF::psInit(g_subscribers, 1024U);
  static Echo echo;
  echo.Start(5U);
  static CMailboxSocket link;
  static AMailbox mailbox(static_cast<uint32_t>(atoi(argv[1])), &link);
  g_mailbox = &mailbox;
  mailbox.start(10U);
  return QP::QF::run();
}
