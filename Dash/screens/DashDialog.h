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
#include "Dash/screens/CMeterValues.h"
#include "Dash/screens/CPerfMeters.h"
#include "Dash/screens/DashGuiTarget.h"

class QGraphicsView;
class ScreenManager;

// The form: the one view that shows the splash picture.
struct Ui_DashDialog {
  QGraphicsView* mainImage = nullptr;
  void setupUi(QDialog* dialog);
};

class DashDialog : public QDialog, public DashGuiTarget {
  Q_OBJECT

 public:
  explicit DashDialog(QWidget* parent = nullptr);
  ~DashDialog() override;

  static DashDialog* Instance();

  void ShowScreen(int32_t code) override;
  void SetSequenceCount(int32_t count) override;
  void ShowProgress(uint32_t a, uint32_t b, uint32_t c) override;
  void ButtonEvent(int button, int state) override;
  void EventNotification(uint32_t id, uint32_t severity, const QString& text) override;
  void ClearEvent(uint32_t id) override;
  void PopulateProfile(const uint8_t* record) override;
  void ShowShutdown() override;
  void SetMeters(const CMeterValues* meters) override;
  void SetPerfMeters(uint32_t word0, uint32_t word1) override;
  void StatusChange(uint32_t iface, uint32_t state) override;
  void RegisterUser(const char* name) override;
  void UnregisterUser(const char* name) override;
  void OnLockNotification(const CLockNotification* record) override;
  void ShowLock() override;
  void CalibrationRequested() override;
  void NotifyNewConfiguration() override;
  // Loads the translation of language number n (13 resources). A number of no shipped
  // language loads US English as language 0, with a trace record naming the number;
  // nothing happens when the language is the current one (the first load always loads).
  void LoadLanguage(int32_t n) override;
  // Writes "SorrelScreenShot_%d.png" with the first free number from 0 to 999 into the
  // screenshot folder (ScannerTmpPath); nothing when all are taken. Each name is
  // created exclusively and never through a link.
  void CaptureScreen() override;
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
