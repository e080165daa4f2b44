#pragma once
// The panel's one top-level window: frameless, the whole display; it owns the screen
// manager, the translator and the performance-meter relay, and is reached
// process-wide through Instance() (null in a headless run). GUI thread only.
#include <QDialog>
#include <QString>
#include <QTranslator>
#include <cstdint>
#include <memory>

#include "Dash/screens/CLockNotification.h"
#include "Dash/screens/CPerfMeters.h"

class QGraphicsView;
class ScreenManager;

// The form: the one view that shows the splash picture.
struct Ui_DashDialog {
  QGraphicsView* mainImage = nullptr;
  void setupUi(QDialog* dialog);
};

class DashDialog : public QDialog {
  Q_OBJECT

 public:
  explicit DashDialog(QWidget* parent = nullptr);
  ~DashDialog() override;

  static DashDialog* Instance();

  void ShowScreen(int32_t code);
  void SetSequenceCount(int32_t count);
  void ShowProgress(uint32_t a, uint32_t b, uint32_t c);
  void ButtonEvent(int button, int state);
  void EventNotification(uint32_t id, uint32_t severity, const QString& text);
  void ClearEvent(uint32_t id);
  void PopulateProfile(const uint8_t* record);
  void ShowShutdown();
  void SetMeters(const CMeterValues* meters);
  void SetPerfMeters(uint32_t word0, uint32_t word1);
  void StatusChange(uint32_t iface, uint32_t state);
  void RegisterUser(const char* name);
  void UnregisterUser(const char* name);
  void OnLockNotification(const CLockNotification* record);
  void ShowLock();
  void CalibrationRequested();
  void NotifyNewConfiguration();
  // Loads the translation of language number n (13 resources; unknown numbers give US
  // English); nothing when n is the current number.
  void LoadLanguage(int32_t n);
  // Writes "SorrelScreenShot_%d.png" with the first free number from 0 to 999 into the
  // screenshot folder (ScannerTmpPath); nothing when all are taken. Each name is
  // created exclusively and never through a link.
  void CaptureScreen();
  void ShowSplash(const QString& path);

  // Read-only views for checks.
  int32_t Language() const { return m_language; }
  ScreenManager* Manager() const { return m_manager.get(); }
  CPerfMeters& PerfMeters() { return m_perfMeters; }

  // The resource of language number n.
  static QString LanguageResource(int32_t n);

 signals:
  void DisplayLock(bool locked);
  void LockNotification(const CLockNotification* record);
  void NewConfigurationNotification();
  void LanguageChangeNotification();

 private:
  Ui_DashDialog m_ui;
  std::unique_ptr<QTranslator> m_translator;
  std::unique_ptr<ScreenManager> m_manager;
  CPerfMeters m_perfMeters;
  int32_t m_language = -1;
};
