/*
 * Runs the profiles screen against a small registered user written to disk, and checks what it
 * shows, what it posts and what it stores. A test prepares the user files and the stored
 * PROFILE_ID first, then builds a screen, loads the user and drives it with ShowProfile or
 * HandleButton, reading the result from the labels and the profile list. The last test follows a
 * scan outwards, to a recorder in the place of the receiving actor and into the settings store.
 * The actor pointer belongs to the class and the translator to the application, so both are reset
 * after each test.
 */
#include "Dash/screens/SorrelLowIdleWithProfiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QTranslator>
#include <cstring>
#include <fstream>
#include <string>

#include "Dash/external/src/UserEventMessages.h"
#include "Dash/screens/CNetworkStatus.h"
#include "Dash/screens/DashDisplay.h"
#include "Dash/screens/DashResources.h"
#include "Dash/screens/DashStrings.h"
#include "Shared/common/src/CRegisteredUsers.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/libsettingsstore/Configurator.h"
#include "platform/qp/posix/qf_port.h"
#include "platform/qp/qpcpp.h"
#include "platform/qp/qs.h"
#include "tests/Dash/support/dash_recorder.h"
#include "tests/Dash/support/dash_trace.h"
#include "tests/Dash/support/panel_test_app.h"
#include "tests/platform/qp/support/framework_fixture.h"

namespace {

// The profiles screen on the offscreen platform with a fixture user "u1" in the test's
// registered-users folder: button 1 "Scan%20to%20PDF" with a 64 x 64 picture, button 2
// "<b>x</b>" with a 65 x 10 picture, button 3 with none.
class ProfilesTest : public FrameworkTest {
 protected:
  // The steps depend on each other: the framework is set up before its event pool, and the
  // translator is installed before the string table is built, since Qt's lookups consult only the
  // translators installed at that moment. The user's files come last.
  void SetUp() override {
    FrameworkTest::SetUp();
    QP::QF::poolInit(m_events, sizeof m_events, 128U);  // the 80-byte user event
    DashInitResources();
    DashDisplayConfigureSize(PanelScreenSize());
    ASSERT_TRUE(m_translator.load(":/strings/resources/strings/dash_en_us.qm"));
    QCoreApplication::installTranslator(&m_translator);
    DashStrings::BuildStringTable();
    const std::string folder = CRegisteredUsers::Folder();
    // mkdir makes one level at a time and fails if the folder exists, so these checks also prove
    // that the test starts without leftovers. Names are appended directly to the folder, which
    // must therefore end in a slash.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((folder + "u1.data").c_str(), 0700), 0);
    WriteUser(3);
    Write("u1.data/ButtonInfo.01", "ButtonNumber=1\nText=Scan%20to%20PDF\n");
    Write("u1.data/ButtonInfo.02", "ButtonNumber=2\nText=<b>x</b>\n");
    Write("u1.data/ButtonInfo.03", "ButtonNumber=3\nText=Three\n");
    Picture("u1.data/Image.01.png", 64, 64);
    Picture("u1.data/Image.02.png", 65, 10);
  }
  // Clears the class-wide actor pointer because the recorder it may point to was a local of the
  // test body and is gone by now.
  void TearDown() override {
    SorrelLowIdleWithProfiles::SetUserEventActor(nullptr);
    QCoreApplication::removeTranslator(&m_translator);
    FrameworkTest::TearDown();
  }
  // Opening the stream truncates the file, so a test can call WriteUser again to change the button
  // count halfway.
  static void Write(const std::string& relative, const std::string& text) {
    std::ofstream(CRegisteredUsers::Folder() + relative) << text;
  }
  static void WriteUser(int buttons) { Write("u1", "NumEventButtons=" + std::to_string(buttons) + "\n"); }
  // A fatal check leaves only this helper: the test is marked as failed but goes on. gtest allows
  // such checks only in functions returning void.
  static void Picture(const std::string& relative, int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::blue);
    ASSERT_TRUE(image.save(QString::fromStdString(CRegisteredUsers::Folder() + relative), "PNG"));
  }
  static void StoreProfileId(const char* value) {
    Configurator settings;
    ASSERT_EQ(settings.read(), 0);
    ASSERT_EQ(settings.set("PROFILE_ID", value), 0);
    ASSERT_EQ(settings.apply(false), 0);
  }
  // Builds a new reader on each call, so that the answer does not depend on an object made before
  // the value changed. A failed lookup gives "(none)", which cannot be mistaken for an empty
  // value.
  static std::string StoredProfileId() {
    CNetworkStatus fresh;
    std::string value;
    return fresh.GetSetting("PROFILE_ID", value) == 0 ? value : std::string("(none)");
  }
  static QString Label(SorrelLowIdleWithProfiles& screen, const char* name) {
    return screen.findChild<QLabel*>(name)->text();
  }

  PanelTestApp m_app{PanelTestApp::Mode::Gui};
  QTranslator m_translator;
  // Room for eight events of 128 bytes. The pool works directly in this array, so it is aligned
  // for the event structures and is a member, which outlives the framework's TearDown.
  alignas(8) char m_events[8 * 128];
};

TEST_F(ProfilesTest, TheStoredProfileIsShownWhenTheUserHasIt) {
  StoreProfileId("3");
  SorrelLowIdleWithProfiles screen;
  EXPECT_EQ(screen.objectName(), "SorrelLowIdleWithProfiles");
  ASSERT_NE(screen.LoadUserProfiles("u1"), 0);
  EXPECT_EQ(screen.CurrentProfile(), 3);
  // The label is made of the button number, a full stop and the button's text.
  EXPECT_EQ(Label(screen, "lblJobName"), "3. Three");

  WriteUser(2);  // the stored number is beyond the user's buttons: 1, and the store untouched
  SorrelLowIdleWithProfiles fewer;
  ASSERT_NE(fewer.LoadUserProfiles("u1"), 0);
  EXPECT_EQ(fewer.CurrentProfile(), 1);
  // The file holds Scan%20to%20PDF; the percent escapes are decoded before the text is shown.
  EXPECT_EQ(Label(fewer, "lblJobName"), "1. Scan to PDF");
  // Falling back to profile 1 while loading does not write that choice back.
  EXPECT_EQ(StoredProfileId(), "3");
}

TEST_F(ProfilesTest, UpAndDownWrapAroundTheUsersButtons) {
  StoreProfileId("0");  // 0 counts as 1
  SorrelLowIdleWithProfiles screen;
  ASSERT_NE(screen.LoadUserProfiles("u1"), 0);
  // Starting at 1, down wraps to 3 and up returns to 1; three more ups give 2, 3 and 1. The last
  // step sends 7, which is none of the screen's buttons and leaves the profile as it was.
  const struct {
    int button;
    int shown;
  } steps[] = {{SorrelLowIdleWithProfiles::kButtonDown, 3}, {SorrelLowIdleWithProfiles::kButtonUp, 1},
               {SorrelLowIdleWithProfiles::kButtonUp, 2},   {SorrelLowIdleWithProfiles::kButtonUp, 3},
               {SorrelLowIdleWithProfiles::kButtonUp, 1},   {7, 1}};
  for (const auto& step : steps) {
    screen.HandleButton(step.button, 1);
    EXPECT_EQ(screen.CurrentProfile(), step.shown) << step.button;
    EXPECT_TRUE(Label(screen, "lblJobName").startsWith(QString::number(step.shown) + ". "));
  }
}

TEST_F(ProfilesTest, PicturesAreStretchedOnlyWhenLargerAndAMissingOneShowsItsNumber) {
  SorrelLowIdleWithProfiles screen;
  // isVisible is true only for a child whose window is shown, so without this the checks on the
  // number label would mean nothing.
  screen.show();
  ASSERT_NE(screen.LoadUserProfiles("u1"), 0);
  QLabel* const graphic = screen.findChild<QLabel*>("lblJobGraphic");
  QLabel* const number = screen.findChild<QLabel*>("lblProfileNumber");
  // The picture is centred, 32 + 64 + 32 = 128, and the name starts right below it at 16 + 64 =
  // 80.
  EXPECT_EQ(graphic->geometry(), QRect(32, 16, 64, 64));
  EXPECT_EQ(screen.findChild<QLabel*>("lblJobName")->geometry(), QRect(0, 80, 128, 48));
  EXPECT_EQ(graphic->pixmap(Qt::ReturnByValue).size(), QSize(64, 64));
  EXPECT_FALSE(number->isVisible());
  screen.ShowProfile(2);
  // One side over 64 is enough, and the proportions are not kept: the height grows from 10 to 64
  // while the width shrinks by one.
  EXPECT_EQ(graphic->pixmap(Qt::ReturnByValue).size(), QSize(64, 64));  // 65 x 10 stretched
  // A host's text is plain text: the markup is shown as written.
  EXPECT_EQ(Label(screen, "lblJobName"), "2. <b>x</b>");
  EXPECT_EQ(screen.findChild<QLabel*>("lblJobName")->textFormat(), Qt::PlainText);
  EXPECT_FALSE(number->isVisible());
  screen.ShowProfile(3);
  // Entry 0 of the list is a placeholder, so with all three buttons readable the index equals the
  // button number.
  EXPECT_TRUE(screen.Profiles()[3].defaultPicture);
  EXPECT_EQ(graphic->pixmap(Qt::ReturnByValue).toImage(),
            QPixmap(SorrelLowIdleWithProfiles::kDefaultPicture).toImage());
  EXPECT_TRUE(number->isVisible());
  EXPECT_EQ(number->text(), "3");
  EXPECT_EQ(number->palette().color(QPalette::WindowText), QColor(Qt::white));
  screen.ShowProfile(9);  // no such entry: the first
  EXPECT_EQ(screen.CurrentProfile(), 1);
}

TEST_F(ProfilesTest, AnUnreadableButtonIsSkippedAndAMissingUserFails) {
  std::vector<uint8_t> trace(kDebugLogTraceBufferSize);
  // Tracing must be on before the load, whose messages are counted below.
  DebugLogInit(trace.data(), static_cast<uint32_t>(trace.size()), kDebugLogChannels);
  // The user file still promises three buttons, so the load meets a gap in the middle and has to
  // carry on to button 3.
  ASSERT_EQ(unlink((CRegisteredUsers::Folder() + "u1.data/ButtonInfo.02").c_str()), 0);
  SorrelLowIdleWithProfiles screen;
  ASSERT_NE(screen.LoadUserProfiles("u1"), 0);
  EXPECT_EQ(DashTraceCount(DashTraceText(), "Failed to load Event button data"), 1U);
  ASSERT_EQ(screen.Profiles().size(), 3U);  // the placeholder, buttons 1 and 3
  // After a skipped button the index and the button number differ: button 3 is now entry 2.
  EXPECT_EQ(screen.Profiles()[2].buttonNumber, 3U);
  EXPECT_EQ(screen.LoadUserProfiles("nobody"), 0);
  EXPECT_EQ(DashTraceCount(DashTraceText(), "Failed to User event data"), 1U);
  EXPECT_EQ(screen.Profiles().size(), 3U);  // left as it was
  WriteUser(0);
  EXPECT_EQ(screen.LoadUserProfiles("u1"), 0);
  screen.HandleButton(SorrelLowIdleWithProfiles::kButtonScan, 1);  // only the placeholder: nothing
  DebugLogClear();
  // The trace buffer is a local vector, so recording is switched off before the test ends and the
  // memory is released.
  QP::QS::filterOff(QP::QS_ALL_RECORDS);
}

TEST_F(ProfilesTest, ScanPostsTheUserEventAndStoresTheProfileNumber) {
  DashRecorder recorder;
  recorder.Start(30U);
  QP::QF_portOpenStartGate_();  // the panel's port keeps starts until the run
  // Set before the scan, so that the event goes to the recorder.
  SorrelLowIdleWithProfiles::SetUserEventActor(&recorder);
  StoreProfileId("1");
  SorrelLowIdleWithProfiles screen;
  ASSERT_NE(screen.LoadUserProfiles("u1"), 0);
  screen.HandleButton(SorrelLowIdleWithProfiles::kButtonUp, 1);
  screen.HandleButton(SorrelLowIdleWithProfiles::kButtonScan, 1);
  // The event is delivered through the recorder's queue, so the records are read only after the
  // recorder has caught up.
  ASSERT_TRUE(recorder.Sync());
  const std::vector<DashRecorder::Record> events = recorder.Records();
  ASSERT_EQ(events.size(), 1U);
  const std::vector<uint8_t>& e = events[0].bytes;
  // The furthest read below takes 4 bytes at offset 76, which needs 80 bytes.
  ASSERT_GE(e.size(), 80U);
  uint16_t sig = 0;
  // The fields are copied out because a byte vector promises no alignment for wider types. The
  // signal is at 0, the user name at 4, the type at 72 and the button at 76.
  std::memcpy(&sig, e.data(), 2);
  EXPECT_EQ(sig, SHARED_USEREVENT_DI_USER_EVENT_SIG);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&e[4])), "u1");
  // The start values differ from the expected 0 and 2, so a copy that did nothing would show.
  uint32_t type = 1, button = 0;
  std::memcpy(&type, &e[72], 4);
  std::memcpy(&button, &e[76], 4);
  EXPECT_EQ(type, 0U);
  EXPECT_EQ(button, 2U);
  // The number may reach the store after HandleButton has returned, so the test keeps processing
  // events and reads the store afresh until it says 2 or the time is up.
  ASSERT_TRUE(ProcessEventsUntil([] { return StoredProfileId() == "2"; }, 5000)) << StoredProfileId();
}

}  // namespace
