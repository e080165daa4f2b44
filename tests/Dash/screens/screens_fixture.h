#pragma once
// The panel's screens on the offscreen platform in US English, with recorders in place of
// the IpcDash and MovDash links and of the panel state machine.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QTranslator>
#include <memory>
#include <vector>

#include "Dash/screens/DashDisplay.h"
#include "Dash/screens/DashResources.h"
#include "Dash/screens/DashStrings.h"
#include "Dash/screens/ScreenManager.h"
#include "Dash/screens/SorrelLowMenuScreen.h"
#include "platform/qp/posix/qf_port.h"
#include "platform/qp/qpcpp.h"
#include "tests/Dash/support/dash_recorder.h"
#include "tests/Dash/support/panel_test_app.h"
#include "tests/platform/qp/support/framework_fixture.h"

class ScreensTest : public FrameworkTest {
 protected:
  using Words = std::vector<std::vector<uint32_t>>;

  void SetUp() override {
    FrameworkTest::SetUp();
    DashInitResources();
    DashDisplayConfigureSize(PanelScreenSize());
    ASSERT_TRUE(m_translator.load(":/strings/resources/strings/dash_en_us.qm"));
    QCoreApplication::installTranslator(&m_translator);
    DashStrings::BuildStringTable();
    m_ipc = std::make_unique<DashRecorder>();
    m_mov = std::make_unique<DashRecorder>();
    m_machine = std::make_unique<DashRecorder>();
    m_ipc->Start(30U);
    m_mov->Start(31U);
    m_machine->Start(32U);
    QP::QF_portOpenStartGate_();  // the panel's port keeps starts until the run
    ScreenManager::SetLinks(m_ipc.get(), m_mov.get());
    ScreenManager::SetStateMachine(m_machine.get());
  }
  void TearDown() override {
    ScreenManager::SetLinks(nullptr, nullptr);
    ScreenManager::SetStateMachine(nullptr);
    m_ipc.reset();
    m_mov.reset();
    m_machine.reset();
    QCoreApplication::removeTranslator(&m_translator);
    FrameworkTest::TearDown();
  }
  // What each recorder was sent: (signal, data word 0) per record.
  static Words Sent(DashRecorder& recorder) {
    EXPECT_TRUE(recorder.Sync());
    Words sent;
    for (const DashRecorder::Record& r : recorder.Records()) sent.push_back({r.sig, r.data0});
    return sent;
  }
  Words Ipc() { return Sent(*m_ipc); }
  Words Mov() { return Sent(*m_mov); }
  Words Machine() { return Sent(*m_machine); }
  // Opens a screen as the panel does and waits until it is the active window.
  static bool Open(QWidget* screen) {
    DashOpenScreen(screen);
    return Settled(screen);
  }
  // Lets the window system catch up; true once screen is the active window.
  static bool Settled(QWidget* screen) {
    return ProcessEventsUntil([screen] { return QApplication::activeWindow() == screen; }, 5000);
  }

  PanelTestApp m_app{PanelTestApp::Mode::Gui};
  QTranslator m_translator;
  std::unique_ptr<DashRecorder> m_ipc;
  std::unique_ptr<DashRecorder> m_mov;
  std::unique_ptr<DashRecorder> m_machine;
};
