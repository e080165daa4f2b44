/*
 * Turns the operator's choice into one of three answers, 1 accept, 2 cancel or 3 rescan, posted to
 * the IPC link under a single signal. The base class routes Scan to ItemActivated and the Cancel
 * button to Cancel; neither override here calls hide, unlike the base Cancel. The document counter
 * is separate from the menu and follows SetDocumentCount.
 */
#include "Dash/screens/SorrelLowInteractiveMultifeed.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPixmap>

#include "Dash/screens/DashScreenLook.h"
#include "Dash/screens/DashStrings.h"
#include "Dash/screens/NMenu.h"
#include "Dash/screens/ScreenManager.h"
#include "Shared/signalplan/SharedSignals.h"

namespace {
constexpr int kTextMultifeed = 188, kTextAccept = 94, kTextRescan = 237;
constexpr uint32_t kAnswerAccept = 1U, kAnswerCancel = 2U, kAnswerRescan = 3U;
}  // namespace

SorrelLowInteractiveMultifeed::SorrelLowInteractiveMultifeed(QWidget* parent)
    : SorrelLowMenuScreen(parent), m_counterGraphic(new QLabel(this)), m_counter(new QLabel(this)) {
  setObjectName("SorrelLowInteractiveMultifeed");
  SetGraphic(":/graphics/resources/interactivemultifeed.png");
  AddItem(DashText(kTextMultifeed), kHeading, ItemHeading, 0);
  AddItem(DashText(kTextAccept), kAccept, ItemPlain, 0);
  AddItem(DashText(kTextRescan), kRescan, ItemPlain, 0);
  // Accept is preselected, so the operator can answer with a single Scan.
  SelectItem(kAccept);
  m_counterGraphic->setObjectName("lblCounterGraphic");
  m_counterGraphic->setGeometry(2, 2, 24, 32);
  m_counterGraphic->setPixmap(QPixmap(":/graphics/resources/sorrellowscanning.png"));
  // Picture and number stay hidden until SetDocumentCount receives a count other than zero.
  m_counterGraphic->hide();
  m_counter->setObjectName("lblCounter");
  m_counter->setGeometry(2, 2, 24, 32);
  m_counter->setAlignment(Qt::AlignCenter);
  m_counter->setFont(DashFont(QCoreApplication::translate("SorrelLowInteractiveMultifeed", "Open Sans"), 10, 75));
  m_counter->hide();
}

void SorrelLowInteractiveMultifeed::ItemActivated() {
  switch (CurrentItemId()) {
    case kAccept:
      DashPostToLink(ScreenManager::IpcLink(), SHARED_IPCONTROLLER_DI_MULTIFEED_RESPONSE_SIG, kAnswerAccept, this);
      break;
    case kRescan:
      DashPostToLink(ScreenManager::IpcLink(), SHARED_IPCONTROLLER_DI_MULTIFEED_RESPONSE_SIG, kAnswerRescan, this);
      // Rescan is also announced inside the program, besides the answer on the link; Accept and
      // Cancel have no such signal.
      emit RescanNotification();
      break;
    default: break;
  }
}

void SorrelLowInteractiveMultifeed::Cancel() {
  DashPostToLink(ScreenManager::IpcLink(), SHARED_IPCONTROLLER_DI_MULTIFEED_RESPONSE_SIG, kAnswerCancel, this);
}

void SorrelLowInteractiveMultifeed::SetDocumentCount(int count) {
  if (count == 0) {
    m_counterGraphic->hide();
    m_counter->hide();
    return;
  }
  m_counterGraphic->show();
  m_counter->show();
  // Both labels occupy the same rectangle, so the number has to lie above the picture to be
  // readable.
  m_counter->raise();
  m_counter->setText(QString::number(count));
}
