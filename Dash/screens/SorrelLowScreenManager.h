#pragma once
// The panel's screen manager: the current event (the most severe not cleared), the
// document count and the registered user; screens are made on first use and raised one
// at a time; buttons go to the raised screen; the power-button LED follows.
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>

#include "Dash/screens/ScreenManager.h"

class SorrelLowIdle;
class SorrelLowIdleWithProfiles;
class SorrelLowScanning;
class SorrelLowPaused;
class SorrelLowDownloadProgress;
class SorrelLowSettings;
class SorrelLowErrorScreen;
class SorrelLowInteractiveMultifeed;
class SorrelLowOperatorLog;

class SorrelLowScreenManager : public ScreenManager {
  Q_OBJECT

 public:
  // dialog: the main dialog (parent of every screen, source of the language notices).
  // showSplash: puts a picture resource into the dialog's own view.
  SorrelLowScreenManager(QWidget* dialog, std::function<void(const QString&)> showSplash);
  ~SorrelLowScreenManager() override;

  void ShowScreen(int32_t code) override;
  void SetDocumentCount(int32_t count) override;
  void HandleButton(int button, int state) override;
  void SetEvent(uint32_t id, uint32_t severity, const QString& text) override;
  void ClearEvent(uint32_t id) override;
  void ShowShutdown() override;
  void RegisterUser(const char* name) override;
  void UnregisterUser(const char* name) override;
  void ShowProgress(uint32_t a, uint32_t b, uint32_t c) override;
  void SetMeters(const CMeterValues* meters) override;

  // Read-only views for checks.
  int Mode() const { return m_mode; }
  uint32_t CurrentEventId() const { return m_eventId; }
  uint32_t CurrentSeverity() const { return m_severity; }
  int32_t DocumentCount() const { return m_count; }
  QWidget* RaisedScreen() const { return m_raised; }
  int ScanCountDisplayMs() const { return m_displayMs; }
  SorrelLowOperatorLog* OperatorLog() const { return m_log; }
  SorrelLowScanning* Scanning() const { return m_scanning; }
  SorrelLowPaused* Paused() const { return m_paused; }
  SorrelLowErrorScreen* ErrorScreen() const { return m_error; }
  bool CompletionTimerActive() const { return m_completionTimer.isActive(); }

 public slots:
  void HandleLanguageChange() override;

 private slots:
  void ScanCompleteTimeout();

 private:
  void ShowIdle();
  void ShowProfiles();
  void ShowError();
  void Raise(QWidget* screen);
  template <class Screen>
  void Delete(Screen*& screen);
  void PostToStateMachine(uint16_t sig);

  std::function<void(const QString&)> m_showSplash;
  int32_t m_count = 0;
  uint32_t m_eventId = 0U;
  uint32_t m_severity = 14U;
  QString m_eventText;
  SorrelLowIdle* m_idle = nullptr;
  SorrelLowIdleWithProfiles* m_profiles = nullptr;
  SorrelLowScanning* m_scanning = nullptr;
  SorrelLowPaused* m_paused = nullptr;
  SorrelLowDownloadProgress* m_progress = nullptr;
  SorrelLowSettings* m_settings = nullptr;
  SorrelLowErrorScreen* m_error = nullptr;
  SorrelLowInteractiveMultifeed* m_multifeed = nullptr;
  SorrelLowOperatorLog* m_log = nullptr;
  QWidget* m_raised = nullptr;
  char m_user[65] = {};
  int m_displayMs = 5000;
  int m_mode = 0;
  QTimer m_completionTimer;
};
