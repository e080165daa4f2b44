#pragma once
// The screen manager: which panel screen is on top. The abstract base holds the main
// dialog (every screen's parent); SorrelLowScreenManager is the panel's.
#include <QObject>
#include <QString>
#include <cstdint>

#include "Dash/screens/CLockNotification.h"
#include "Dash/screens/CMeterValues.h"

class QWidget;
namespace QP {
class QActive;
}

class ScreenManager : public QObject {
 public:
  explicit ScreenManager(QWidget* parent) : m_parent(parent) {}

  virtual void ShowScreen(int32_t code) = 0;
  virtual void SetDocumentCount(int32_t count) = 0;
  virtual void HandleButton(int button, int state) = 0;
  virtual void SetEvent(uint32_t id, uint32_t severity, const QString& text) = 0;
  virtual void ClearEvent(uint32_t id) = 0;
  virtual void ShowShutdown() = 0;
  virtual void RegisterUser(const char* name) = 0;
  virtual void UnregisterUser(const char* name) = 0;
  virtual void ShowProgress(uint32_t a, uint32_t b, uint32_t c) = 0;
  virtual void SetMeters(const CMeterValues* meters) = 0;
  virtual void StatusChange(uint32_t, uint32_t) {}
  virtual void HandleLock(const CLockNotification*) {}
  virtual void ShowLock(uint32_t) {}
  virtual void CalibrationRequested(uint32_t) {}
  virtual void HandleLanguageChange() {}

  // The panel state machine the screens' requests are posted to (the state machine sets
  // itself; tests put a recording actor in its place). Null: requests are dropped.
  static void SetStateMachine(QP::QActive* actor);
  static QP::QActive* StateMachine();
  // The mailbox links the screens post to: IpcDash (the image-processing controller) and
  // MovDash (the motion program); the state machine sets them when it starts, tests put
  // recorders there. Null: the post prints its console line and sends nothing.
  static void SetLinks(QP::QActive* ipc, QP::QActive* mov);
  static QP::QActive* IpcLink();
  static QP::QActive* MovLink();

 protected:
  QWidget* ParentWidget() const { return m_parent; }

 private:
  QWidget* m_parent;
};

// The panel state machine's signal that the manager posts (its own header is above the screens).
constexpr uint16_t kDashEnterSettingsSig = 0x6013U;  // DI_ENTER_SETTINGS_SIG
// The state machine's signals the menu screens post.
constexpr uint16_t kDashExitSettingsSig = 0x6014U;           // DI_EXIT_SETTINGS_SIG
constexpr uint16_t kDashEnterDiagSig = 0x6015U;              // DI_ENTER_DIAG_SIG
constexpr uint16_t kDashExitDiagSig = 0x6016U;               // DI_EXIT_DIAG_SIG
constexpr uint16_t kDashEnterDocumentHandlingSig = 0x6017U;  // DI_ENTER_DOCUMENT_HANDLING_SIG
constexpr uint16_t kDashExitDocumentHandlingSig = 0x6018U;   // DI_EXIT_DOCUMENT_HANDLING_SIG

// Posts a standard event of sig without data to the panel state machine (dropped with none).
void DashPostToStateMachine(uint16_t sig, void const* sender);
// Posts sig with data word 0 on a mailbox link.
void DashPostToLink(QP::QActive* link, uint16_t sig, uint32_t data0, void const* sender);
