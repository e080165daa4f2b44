// The main dialog and the screen manager under the offscreen harness: 128 x 128 screen,
// the panel's fixed files and screenshot folder in the test's folder.
#include "Dash/screens/DashDialog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QSignalSpy>
#include <fstream>
#include <mutex>
#include <vector>

#include "Dash/external/src/DashLights.h"
#include "Dash/external/src/ParameterStore.h"
#include "Dash/screens/CMeterValues.h"
#include "Dash/screens/CNetworkStatus.h"
#include "Dash/screens/DashDisplay.h"
#include "Dash/screens/DashResources.h"
#include "Dash/screens/DashStrings.h"
#include "Dash/screens/SorrelLowErrorScreen.h"
#include "Dash/screens/SorrelLowIdle.h"
#include "Dash/screens/SorrelLowOperatorLog.h"
#include "Dash/screens/SorrelLowPaused.h"
#include "Dash/screens/SorrelLowScanning.h"
#include "Dash/screens/SorrelLowScreenManager.h"
#include "Shared/common/src/DebugLog.h"
#include "platform/qp/posix/qf_port.h"
#include "platform/qp/qs.h"
#include "tests/Dash/support/panel_screen.h"
#include "tests/Dash/support/panel_test_app.h"
#include "tests/platform/qp/support/framework_fixture.h"

namespace {

// Stands in the panel state machine's place: records the signals posted to it.
class RecordingActor : public QP::QActive {
 public:
  RecordingActor() : QActive(Q_STATE_CAST(&RecordingActor::Initial)), m_queue() {}
  // Members are destroyed after this body, so the actor is stopped while its queue storage and
  // mutex still exist.
  ~RecordingActor() override { stop(); }
  // Priority 37. The length 8 must match the size of m_queue, and no stack storage is supplied.
  void Start() { start(37U, m_queue, 8U, nullptr, 0U); }
  // Returns a copy made under the lock, so the caller can compare it while Active may still be
  // appending.
  std::vector<unsigned> Seen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
  }

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* const) { return Q_TRAN(&RecordingActor::Active); }
  // Signals below Q_USER_SIG are the framework's own (entry, exit, initial transition) and go to
  // the top state, so just the posted signals are recorded, in order of arrival.
  static QP::QState Active(void* const me, QP::QEvt const* const e) {
    if (e->sig < QP::Q_USER_SIG) return Q_SUPER(&QP::QHsm::top);
    RecordingActor* const self = Q_ME(RecordingActor);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_seen.push_back(e->sig);
    return Q_HANDLED();
  }
  std::mutex m_mutex;
  std::vector<unsigned> m_seen;
  QP::QEvt const* m_queue[8];
};

// Builds a fresh dialog in US English for each test and diverts the panel's text-file writes into
// m_led. Tests drive the dialog by screen and button numbers and look at the result through the
// screen manager.
class DashDialogTest : public FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    DashInitResources();
    DashDisplayConfigureSize(PanelScreenSize());
    // Installed before the dialog exists, so writes made during its construction are caught too. A
    // write of "default-on" to a path ending in "/trigger" is kept as "trigger=default-on"; a path
    // without a slash is kept whole, since npos + 1 is 0.
    DashSetTextFileWriter([this](const std::string& path, const std::string& text) {
      std::lock_guard<std::mutex> lock(m_ledMutex);
      m_led.push_back(path.substr(path.rfind('/') + 1U) + "=" + text);  // recorded only
    });
    // Set before the dialog is built, because the screen manager already has its display time
    // after construction; 5 gives 5000 ms.
    ParameterStoreInstance().SetParam("SCAN_COUNT_DISPLAY_TIMEOUT", 5);
    ParameterStoreInstance().SetParam("CAL_TYPE", 255);
    m_dialog = std::make_unique<DashDialog>();
    m_dialog->LoadLanguage(0);
  }
  // Undoes SetUp in reverse: the dialog goes while the writer is still in place, and the writer,
  // which captured this fixture, goes before the fixture does.
  void TearDown() override {
    m_dialog.reset();
    DashSetTextFileWriter({});
    FrameworkTest::TearDown();
  }
  // An unchecked downcast: it holds only as long as the dialog's manager is a
  // SorrelLowScreenManager.
  SorrelLowScreenManager& Manager() { return *static_cast<SorrelLowScreenManager*>(m_dialog->Manager()); }
  QWidget* Raised() { return Manager().RaisedScreen(); }
  std::vector<std::string> Led() {
    std::lock_guard<std::mutex> lock(m_ledMutex);
    return m_led;
  }
  std::string Shot(int i) const {
    return m_settings.Settings().tmpDir + "/SorrelScreenShot_" + std::to_string(i) + ".png";
  }

  // Declared before m_dialog because Qt widgets need the application object to exist before them
  // and to outlive them.
  PanelTestApp m_app{PanelTestApp::Mode::Gui};
  std::unique_ptr<DashDialog> m_dialog;
  std::mutex m_ledMutex;
  std::vector<std::string> m_led;
};

TEST_F(DashDialogTest, IdleScreenIsRaisedOnTheScreenColoursWithReady) {
  EXPECT_EQ(m_dialog->objectName(), "DashDialog");
  EXPECT_EQ(DashDialog::Instance(), m_dialog.get());
  m_dialog->show();
  m_dialog->ShowScreen(2);
  QWidget* const idle = Raised();
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(idle->objectName(), "SorrelLowIdle");
  EXPECT_EQ(idle->findChild<QLabel*>("lblState")->text(), "Ready");
  EXPECT_EQ(PixelAt(idle, QPoint(3, 3)), QColor(235, 235, 235));
  EXPECT_EQ(Manager().Mode(), 1);
  EXPECT_EQ(Led().back(), "trigger=default-on");
}

// The rows with id 50 vary the severity alone: 8 and 0 bring the error screen, while 4, 6, 7, 10,
// 13 and 14 do not. Ids 124 and 6010 are forced: severity 13 leaves idle up for event 50 but
// brings the error screen for 6010.
TEST_F(DashDialogTest, ShowScreenTakesTheErrorScreenForSevereOrForcedEvents) {
  const struct {
    uint32_t id, severity;
    bool error;
  } rows[] = {{50U, 8U, true},   {50U, 4U, false},  {50U, 6U, false},  {50U, 7U, false},   {50U, 10U, false},
              {50U, 13U, false}, {50U, 14U, false}, {124U, 12U, true}, {6010U, 13U, true}, {50U, 0U, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id * 100U + row.severity);
    // Each row must start with no current event. Otherwise the row with severity 6 would lose to
    // the 4 before it, as a less severe event does not replace the current one.
    m_dialog->ClearEvent(0U);
    m_dialog->ShowScreen(4);  // paused: the event is kept without showing the error screen
    m_dialog->EventNotification(row.id, row.severity, "e");
    m_dialog->ShowScreen(2);
    EXPECT_EQ(Raised()->objectName(), row.error ? "SorrelLowErrorScreen" : "SorrelLowIdle");
  }
  QWidget* const before = Raised();
  // Screen number 12 changes nothing: the raised widget stays the very same object, not merely one
  // of the same name.
  m_dialog->ShowScreen(12);
  EXPECT_EQ(Raised(), before);
}

// A lower number is more severe. Event 2 with severity 12 does not displace event 1 with 4, but
// event 3, again with 4, does, because equal severity is enough. All three still reach the
// operator log.
TEST_F(DashDialogTest, EventsAreLoggedAndOnlyEqualOrMoreSevereOnesReplaceTheCurrent) {
  m_dialog->ShowScreen(4);
  m_dialog->EventNotification(1U, 4U, "four");
  m_dialog->EventNotification(2U, 12U, "twelve");
  EXPECT_EQ(Manager().CurrentEventId(), 1U);
  m_dialog->EventNotification(3U, 4U, "four again");
  EXPECT_EQ(Manager().CurrentEventId(), 3U);
  EXPECT_EQ(Manager().OperatorLog()->Entries().size(), 3U);
  EXPECT_EQ(Manager().Paused()->EventId(), 3U);
  // Clearing goes back to id 0 and severity 14, so the event of severity 13 that follows is severe
  // enough to become current.
  m_dialog->ClearEvent(0U);
  m_dialog->ShowScreen(6);  // scanning: the event goes to the scanning screen (which shows 12 to 14 only)
  m_dialog->EventNotification(4U, 13U, "thirteen");
  EXPECT_EQ(Manager().Scanning()->EventId(), 4U);
  // Emptied so that only the writes of the two ClearEvent calls are seen: none for id 99 and
  // exactly one for id 0, which clears whatever event is current.
  m_led.clear();
  m_dialog->ClearEvent(99U);  // not current: nothing at all
  EXPECT_EQ(Manager().CurrentEventId(), 4U);
  EXPECT_TRUE(Led().empty());
  m_dialog->ClearEvent(0U);
  EXPECT_EQ(Manager().CurrentEventId(), 0U);
  EXPECT_EQ(Manager().CurrentSeverity(), 14U);
  EXPECT_EQ(Led(), std::vector<std::string>{"trigger=default-on"});
}

// While scanning, a severity-5 event changes neither the scanning nor the kept paused
// screen; a severity-13 event only the scanning one.
TEST_F(DashDialogTest, WhileScanningOnlyTheScanningScreenShowsItsSeverities) {
  // The paused screen is shown first so that it exists, and is kept, while the scanning screen is
  // in front.
  m_dialog->ShowScreen(4);
  m_dialog->ShowScreen(6);
  ASSERT_NE(Manager().Paused(), nullptr);
  QLabel* const scanningState = Manager().Scanning()->findChild<QLabel*>("lblState");
  QLabel* const pausedState = Manager().Paused()->findChild<QLabel*>("lblState");
  ASSERT_TRUE(scanningState != nullptr && pausedState != nullptr);
  QString const scanning = scanningState->text();
  QString const paused = pausedState->text();
  m_dialog->EventNotification(77U, 5U, "five");
  EXPECT_EQ(scanningState->text(), scanning);
  EXPECT_EQ(pausedState->text(), paused);
  m_dialog->ClearEvent(0U);
  // Severity 13 reaches the scanning label, while the paused screen keeps both its text and event
  // id 0.
  m_dialog->EventNotification(78U, 13U, "thirteen");
  EXPECT_EQ(scanningState->text(), "thirteen");
  EXPECT_EQ(pausedState->text(), paused);
  EXPECT_EQ(Manager().Paused()->EventId(), 0U);
}

// 1234 is shown as 234. Both screens were created before the count is set, and the scanning screen
// gets it although the paused one is raised.
TEST_F(DashDialogTest, CountsReachThePausedAndScanningScreensModuloAThousand) {
  m_dialog->ShowScreen(6);
  m_dialog->ShowScreen(4);
  m_dialog->SetSequenceCount(1234);
  EXPECT_EQ(Manager().Paused()->DocumentCount(), 234);
  EXPECT_EQ(Manager().Scanning()->DocumentCount(), 234);
}

// From 1 to 30 the value is in seconds, so 30 gives 30000 ms. Values outside the range fall back
// to 5000 ms: 31 gives 5000, not 31000, and -1 does the same. 0 stays 0, and 9999 is passed
// through as a marker for no time-out rather than as a duration.
TEST_F(DashDialogTest, ScanCountDisplayTimeFollowsTheParameter) {
  const struct {
    int32_t value;
    int ms;
  } rows[] = {{0, 0}, {1, 1000}, {30, 30000}, {31, 5000}, {9999, 9999}, {-1, 5000}};
  for (const auto& row : rows) {
    ParameterStoreInstance().SetParam("SCAN_COUNT_DISPLAY_TIMEOUT", row.value);
    SorrelLowScreenManager manager(nullptr, {});
    EXPECT_EQ(manager.ScanCountDisplayMs(), row.ms) << row.value;
  }
}

// Runs the same scan three times with the parameter at 5 (from SetUp), 9999 and 0. Asking for idle
// after it keeps the scanning screen with a running timer, keeps it without a timer, or shows idle
// at once.
TEST_F(DashDialogTest, CompletionDisplayTimesOutExceptAt9999AndZeroShowsIdleAtOnce) {
  m_dialog->ShowScreen(6);
  m_dialog->SetSequenceCount(3);
  m_dialog->ShowScreen(2);
  EXPECT_EQ(Raised()->objectName(), "SorrelLowScanning");
  EXPECT_TRUE(Manager().CompletionTimerActive());
  // Reset explicitly, since assigning from make_unique alone would build the new dialog while the
  // old one still exists. A new dialog is needed for the changed parameter to count.
  m_dialog.reset();
  ParameterStoreInstance().SetParam("SCAN_COUNT_DISPLAY_TIMEOUT", 9999);
  m_dialog = std::make_unique<DashDialog>();
  m_dialog->ShowScreen(6);
  m_dialog->SetSequenceCount(3);
  m_dialog->ShowScreen(2);
  EXPECT_EQ(Raised()->objectName(), "SorrelLowScanning");
  EXPECT_FALSE(Manager().CompletionTimerActive());  // kept until another screen is asked for
  m_dialog.reset();
  ParameterStoreInstance().SetParam("SCAN_COUNT_DISPLAY_TIMEOUT", 0);
  m_dialog = std::make_unique<DashDialog>();
  m_dialog->ShowScreen(6);
  m_dialog->SetSequenceCount(3);
  m_dialog->ShowScreen(2);
  EXPECT_EQ(Raised()->objectName(), "SorrelLowIdle");
}

TEST_F(DashDialogTest, CancelOnIdleOrOnTheErrorOfEvent124AsksForSettings) {
  RecordingActor machine;
  machine.Start();
  QP::QF_portOpenStartGate_();  // the panel's port keeps starts until the run; this test ticks by hand
  ScreenManager::SetStateMachine(&machine);
  m_dialog->ShowScreen(2);
  m_dialog->ButtonEvent(6, 1);
  m_dialog->EventNotification(124U, 12U, "door");
  ASSERT_EQ(Raised()->objectName(), "SorrelLowErrorScreen");
  m_dialog->ButtonEvent(6, 1);
  EXPECT_EQ(Manager().CurrentEventId(), 124U);  // not cleared
  // Posting only queues a signal, so the actor gets up to 5 s to handle both before its record is
  // read. The two entries are the Cancel on idle and the Cancel on the error of event 124.
  EXPECT_TRUE(QF_waitIdle(5000U));
  EXPECT_EQ(machine.Seen(), (std::vector<unsigned>{0x6013U, 0x6013U}));
  // Severity 8 is more severe than the 12 of event 124, which is still current, so this event
  // replaces it.
  m_dialog->EventNotification(50U, 8U, "jam");  // another error: Cancel clears it
  m_dialog->ButtonEvent(6, 1);
  EXPECT_EQ(Manager().CurrentEventId(), 0U);
  EXPECT_EQ(Raised()->objectName(), "SorrelLowIdle");
  // The state machine pointer is static and the actor is a local, so it is unset before the actor
  // is destroyed.
  ScreenManager::SetStateMachine(nullptr);
}

TEST_F(DashDialogTest, LoadLanguageEmitsOnlyOnAChangeAndNetworkStatusFollows) {
  QSignalSpy config(m_dialog.get(), &DashDialog::NewConfigurationNotification);
  QSignalSpy language(m_dialog.get(), &DashDialog::LanguageChangeNotification);
  CNetworkStatus status;
  QSignalSpy changed(&status, &CNetworkStatus::ConfigurationChanged);
  // SetUp has already loaded language 0, so loading it again is no change and must stay silent.
  m_dialog->LoadLanguage(0);
  EXPECT_EQ(config.count(), 0);
  EXPECT_EQ(language.count(), 0);
  for (int32_t n : {4, 13, -3, 15})
    EXPECT_EQ(DashDialog::LanguageResource(n), ":/strings/resources/strings/dash_en_us.qm");
  // A real change from 0 to 1: each signal comes once, and the network status reports it without
  // this test having connected the two.
  m_dialog->LoadLanguage(1);
  EXPECT_EQ(config.count(), 1);
  EXPECT_EQ(language.count(), 1);
  EXPECT_EQ(changed.count(), 1);
  QString text;
  ASSERT_TRUE(DashStrings::GetString(233, text));
  EXPECT_EQ(text, QString::fromUtf8("Prêt"));
  // Number 4 has no translation of its own, so the text returns from French to US English.
  m_dialog->LoadLanguage(4);
  ASSERT_TRUE(DashStrings::GetString(233, text));
  EXPECT_EQ(text, "Ready");
}

TEST_F(DashDialogTest, CaptureTakesTheFirstFreeNumberAndNeverFollowsALink) {
  m_dialog->show();
  m_dialog->ShowScreen(2);
  for (int i : {0, 1, 3, 4}) std::ofstream(Shot(i)) << "x";
  m_dialog->CaptureScreen();  // the gap at 2
  struct stat st;
  ASSERT_EQ(stat(Shot(2).c_str(), &st), 0);
  // More than the 8 bytes of the PNG signature alone.
  EXPECT_GT(st.st_size, 8);
  EXPECT_EQ(st.st_mode & 0777, 0644U);
  // An independent decoder: the PNG signature, IHDR 128 x 128 and every chunk's CRC.
  std::string const check =
      "python3 -c \"import struct,sys,zlib\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "assert d[:8]==b'\\x89PNG\\r\\n\\x1a\\n'\n"
      "p=8;idat=b''\n"
      "while p<len(d):\n"
      " n,t=struct.unpack('>I4s',d[p:p+8]);b=d[p+8:p+8+n]\n"
      " assert zlib.crc32(t+b)&0xffffffff==struct.unpack('>I',d[p+8+n:p+12+n])[0]\n"
      " idat+=b if t==b'IDAT' else b''\n"
      " w,h=struct.unpack('>II',b[:8]) if t==b'IHDR' else (w,h) if p>8 else (0,0)\n"
      " p+=12+n\n"
      "zlib.decompress(idat)\n"
      "assert (w,h)==(128,128)\" " +
      Shot(2);
  // The exit status is 0 only if python3 runs and every assert holds. The script advances by 12 +
  // n bytes for each chunk: length, type and CRC take 4 bytes each, and the data takes n.
  EXPECT_EQ(system(check.c_str()), 0);
  std::ofstream(Shot(2), std::ios::app) << "";
  // A link planted at the next free name (5) points where another user wants a file
  // made: the name looks free (the link dangles), but the capture must not create it.
  std::string const target = m_settings.Root() + "/planted-target";
  ASSERT_EQ(symlink(target.c_str(), Shot(5).c_str()), 0);
  // Number 5 is taken by the link, so the image must land at 6 and nothing may appear at the
  // link's target.
  m_dialog->CaptureScreen();
  EXPECT_NE(lstat(target.c_str(), &st), 0);
  EXPECT_EQ(stat(Shot(6).c_str(), &st), 0);
}

// Without a real screen the capture is the screen in front, not the dialog's splash.
TEST_F(DashDialogTest, CaptureIsTheScreenInFront) {
  m_dialog->show();
  m_dialog->ShowScreen(2);
  QWidget* const idle = Raised();
  ASSERT_NE(idle, nullptr);
  ASSERT_EQ(idle->objectName(), "SorrelLowIdle");
  m_dialog->CaptureScreen();
  QImage const shot(QString::fromStdString(Shot(0)));
  ASSERT_FALSE(shot.isNull());
  // Both images are brought to the same format first, because QImage's comparison also fails on
  // differing formats.
  QImage const front = idle->grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(shot.convertToFormat(QImage::Format_RGB32), front);
  // The dialog's own picture has to differ, or the match above would not show which of the two was
  // captured.
  EXPECT_NE(shot.convertToFormat(QImage::Format_RGB32),
            m_dialog->grab().toImage().convertToFormat(QImage::Format_RGB32));
}

// A sub-screen is a window of its own over its menu: the capture is that window, as the
// display shows it, not the menu the screen manager raised.
TEST_F(DashDialogTest, CaptureIsTheSubScreenOverItsMenu) {
  constexpr int kUp = 0, kScan = 1, kDown = 3;
  // Each row names the menu screen, the presses that lead from it to the sub-screen, and the
  // sub-screen's object name. For the reset screen, two downs and Scan open the maintenance menu,
  // then one down and Scan open SorrelLowResetMeter. Up from the first entry reaches the operator
  // log.
  const struct {
    int32_t screen;
    std::vector<int> buttons;
    bool meters;  // the information screen opens when the controller's meters arrive
    const char* shown;
  } rows[] = {
      {9, {kScan}, true, "SorrelLowInformation"},
      {9, {kDown, kScan}, false, "SorrelLowCalibrations"},
      {9, {kDown, kDown, kScan}, false, "SorrelLowMaintenance"},
      {9, {kDown, kDown, kScan, kScan}, false, "SorrelLowMaintenanceMeters"},
      {9, {kDown, kDown, kScan, kDown, kScan}, false, "SorrelLowResetMeter"},
      {9, {kUp, kScan}, false, "SorrelLowOperatorLog"},
      {4, {kDown}, false, "SorrelLowDocumentHandling"},
  };
  // Counts across the rows, because the files stay in the folder: the first row's capture takes
  // number 0, the second row's takes 1, and so on.
  int shot = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shown);
    m_dialog = std::make_unique<DashDialog>();
    m_dialog->LoadLanguage(0);
    m_dialog->show();
    m_dialog->ShowScreen(2);  // the settings take the buttons from idle (mode 1)
    m_dialog->ShowScreen(row.screen);
    QWidget* const menu = Raised();
    ASSERT_NE(menu, nullptr);
    for (int button : row.buttons) m_dialog->ButtonEvent(button, 1);
    if (row.meters) {
      CMeterValues const meters{1234U, {3U, 4U, 2021U}, 9U, 5U, 600U, 300U, 120U, 60U};
      m_dialog->SetMeters(&meters);
    }
    // Checked before the capture, so that a sub-screen that never opened is not mistaken for a
    // wrong capture.
    QWidget* const sub = m_dialog->findChild<QWidget*>(row.shown);
    ASSERT_NE(sub, nullptr);
    ASSERT_TRUE(sub->isVisible());
    ASSERT_EQ(QApplication::activeWindow(), sub);
    m_dialog->CaptureScreen();
    QImage const captured = QImage(QString::fromStdString(Shot(shot++))).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(captured.isNull());
    EXPECT_TRUE(captured == sub->grab().toImage().convertToFormat(QImage::Format_RGB32)) << "not the sub-screen";
    EXPECT_FALSE(captured == menu->grab().toImage().convertToFormat(QImage::Format_RGB32)) << "the menu under it";
  }
}

// A record of kind 0 gives the notice alone, while kind 1 also emits DisplayLock, here with false.
// The performance threshold is exclusive: 10000 is not above it, 10001 is.
TEST_F(DashDialogTest, LockNoticeAndPerformanceMeters) {
  QSignalSpy display(m_dialog.get(), &DashDialog::DisplayLock);
  QSignalSpy notice(m_dialog.get(), &DashDialog::LockNotification);
  CLockNotification record{0U, 2U, "host"};
  m_dialog->OnLockNotification(&record);
  EXPECT_EQ(display.count(), 0);
  EXPECT_EQ(notice.count(), 1);
  record.kind = 1U;
  m_dialog->OnLockNotification(&record);
  ASSERT_EQ(display.count(), 1);
  EXPECT_FALSE(display.at(0).at(0).toBool());
  m_dialog->SetPerfMeters(10000U, 0U);
  EXPECT_FALSE(m_dialog->PerfMeters().AboveThreshold());
  m_dialog->SetPerfMeters(10001U, 0U);
  EXPECT_TRUE(m_dialog->PerfMeters().AboveThreshold());
  EXPECT_EQ(CPerfMeters::Instance(), &m_dialog->PerfMeters());
}

}  // namespace

namespace {

TEST_F(DashDialogTest, ShutdownProgressLanguageChangeAndAFailedRegistration) {
  m_dialog->ShowScreen(2);
  // Shutdown puts its text on the idle screen's state label instead of raising a screen of its
  // own.
  m_dialog->ShowShutdown();
  ASSERT_EQ(Raised()->objectName(), "SorrelLowIdle");
  EXPECT_EQ(Raised()->findChild<QLabel*>("lblState")->text(),
            QString::fromUtf8("Turning off, please wait\xE2\x80\xA6"));
  m_dialog->ShowProgress(40U, 1U, 7U);
  EXPECT_EQ(Raised()->objectName(), "sorrellowdownloadprogress");
  // The settings screen raised: a language change shows idle and drops the settings
  // screen, so it is rebuilt in the new language.
  m_dialog->ShowScreen(9);
  ASSERT_EQ(Raised()->objectName(), "SorrelLowSettings");
  m_dialog->LoadLanguage(1);
  EXPECT_EQ(Raised()->objectName(), "SorrelLowIdle");
  // The test runs no event loop before this count, so the settings screen must really be gone; one
  // merely waiting for deleteLater would still be found.
  EXPECT_EQ(m_dialog->findChildren<QWidget*>("SorrelLowSettings").size(), 0);
  EXPECT_EQ(Raised()->findChild<QLabel*>("lblState")->text(), QString::fromUtf8("Prêt"));
  // Loading a user's profiles fails until user events exist: the profiles screen goes
  // and idle stays.
  m_dialog->ShowScreen(3);
  ASSERT_EQ(Raised()->objectName(), "SorrelLowIdleWithProfiles");
  m_dialog->RegisterUser("alice");
  EXPECT_EQ(Raised()->objectName(), "SorrelLowIdle");
  EXPECT_EQ(m_dialog->findChildren<QWidget*>("SorrelLowIdleWithProfiles").size(), 0);
}

}  // namespace

namespace {

// CompareWithReference gives an empty string for a match. The idle picture is matched before the
// download as a baseline and again afterwards, and the Cancel press then shows that the buttons
// reach idle as well.
TEST_F(DashDialogTest, AfterADownloadTheIdleScreenIsInFrontAndTakesTheButtons) {
  RecordingActor machine;
  machine.Start();
  QP::QF_portOpenStartGate_();  // as in the Cancel test: no run, ticks by hand
  ScreenManager::SetStateMachine(&machine);
  TrackPanelWindows();
  m_dialog->ShowScreen(2);
  ASSERT_EQ(CompareWithReference(GrabPanelScreen(), "idle_ready", "."), "");
  // The download: progress up to 100 %, the completion, then the scanner is initialised.
  for (uint32_t step : {0U, 1U, 99U}) m_dialog->ShowProgress(step, 0U, 0U);
  m_dialog->ShowProgress(100U, 0U, 0U);
  m_dialog->ShowProgress(100U, 1U, 0U);
  // The progress display must really cover idle here, otherwise the match after ShowScreen(2)
  // would prove nothing.
  EXPECT_NE(CompareWithReference(GrabPanelScreen(), "idle_ready", "."), "");
  m_dialog->ShowScreen(2);
  EXPECT_EQ(Raised()->objectName(), "SorrelLowIdle");
  EXPECT_EQ(CompareWithReference(GrabPanelScreen(), "idle_ready", "."), "");
  m_dialog->ButtonEvent(6, 1);  // Cancel on the idle screen asks for the settings
  EXPECT_TRUE(QF_waitIdle(5000U));
  // Exactly one signal: the download steps posted none to the state machine.
  EXPECT_EQ(machine.Seen(), std::vector<unsigned>{0x6013U});
  ScreenManager::SetStateMachine(nullptr);
}

// Language numbers of no shipped translation load US English and are traced; -1 (the
// number before any load) loads as well.
TEST_F(DashDialogTest, ALanguageNumberWithoutTranslationsLoadsUsEnglishAndNamesTheNumber) {
  static std::vector<uint8_t> trace(kDebugLogTraceBufferSize);  // the trace keeps it until the process ends
  DebugLogInit(trace.data(), static_cast<uint32_t>(trace.size()), kDebugLogChannels);
  for (int32_t n : {-1, 99, 4, 13}) {
    SCOPED_TRACE(n);
    // A new dialog for each number makes each load a change, so the signal is expected once even
    // though Language() ends at 0 every time.
    m_dialog = std::make_unique<DashDialog>();  // no language loaded yet
    QSignalSpy language(m_dialog.get(), &DashDialog::LanguageChangeNotification);
    m_dialog->LoadLanguage(n);
    EXPECT_EQ(language.count(), 1);
    EXPECT_EQ(m_dialog->Language(), 0);
    m_dialog->ShowScreen(2);
    EXPECT_EQ(Raised()->findChild<QLabel*>("lblState")->text(), "Ready");
    char* dumped = nullptr;
    size_t size = 0U;
    FILE* const stream = open_memstream(&dumped, &size);
    DebugLogDump(stream, 0, 0U);
    // The memory stream's buffer and size are final only after the close. The buffer then belongs
    // to the caller, so it is copied into a string and freed.
    fclose(stream);
    std::string const text(dumped, size);
    free(dumped);
    // The trace keeps the lines of earlier rounds, so the search runs from the end.
    size_t const at = text.rfind("Language not shipped, US English loaded (lang)");  // this load's
    ASSERT_NE(at, std::string::npos) << text;
    size_t const start = text.rfind('\n', at) + 1U;  // npos + 1 is the first line
    std::string const line = text.substr(start, text.find('\n', at) - start);
    char number[16];
    // The number is traced as 32 unsigned bits: -1 appears as 0xFFFFFFFF and 99 as 0x00000063.
    // That is 10 characters plus the terminator, which fits the 16 bytes.
    snprintf(number, sizeof number, "0x%08X", static_cast<uint32_t>(n));
    EXPECT_NE(line.find(number), std::string::npos) << line;
  }
  // The trace filters are global to the process, so they are turned off for the tests that run
  // after this one.
  QP::QS::filterOff(QP::QS_ALL_RECORDS);
}

}  // namespace
