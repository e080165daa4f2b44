#pragma once
// The firmware installer: the application object finds the package in the current
// folder (or asks for one), confirms it, and a "Download" worker drives the scanner's
// driver library while the please-wait window shows what is going on. One message box
// reports the outcome; the worker then posts WM_DOWNLOAD_DONE to the user-interface
// thread, whose pump ends on it.
#include <cstdint>
#include <memory>
#include <string>

#include "flashdesk/cdrivercommands.h"
#include "flashdesk/localized_strings.h"
#include "flashdesk/resource.h"
#include "platform/mfc/mfc_app.h"

class COsThread;

// The worker's completion message, posted by thread id with both parameters 0.
constexpr uint32_t WM_DOWNLOAD_DONE = 0x9092;

// The please-wait window (template 142); it handles no message itself.
class CPleaseWaitDlg : public CDialog {
 public:
  CPleaseWaitDlg() : CDialog(PleaseWaitTemplate()) {}
};

class CFlashdeskApp : public CWinApp {
 public:
  // Starts the host library with the installer's built-in arguments and remembers the
  // calling thread as the user-interface thread.
  CFlashdeskApp();
  // Stops the host library.
  ~CFlashdeskApp() override;

  // Chooses the package, runs the worker and pumps until it is done; always false, so
  // the framework ends the program without its own message loop.
  bool InitInstance() override;
  // Finds or asks for the package, derives the driver name and asks for confirmation;
  // false ends the program.
  bool ChooseFirmwarePackage();
  // The worker's procedure; its argument is the application object.
  static uint32_t DownloadThreadProc(COsThread* thread);
  // The conversation with the driver library, the status texts and the outcome box.
  void RunDownload();

  const char* PackagePath() const { return m_szPackagePath; }
  const char* DriverName() const { return m_szDriverName; }
  bool DottedName() const { return m_blDotted; }
  uint32_t MainThreadId() const { return m_u32MainThreadId; }

 private:
  char* Load(int id) { return LoadLocalizedString(id, m_szString); }
  // Derives the driver name from the package's file name: false when it is too long.
  [[nodiscard]] bool DeriveDriverName(const char* fileName);
  void ErrorBox();
  void StopWaiting();

  char m_szPackagePath[kPackagePathSize] = {};
  char m_szDriverName[kDriverNameSize] = {};
  bool m_blDotted = false;
  std::string m_title;
  uint32_t m_u32MainThreadId = 0;
  char m_szString[kLocalizedStringSize] = {};
  std::unique_ptr<CPleaseWaitDlg> m_ppleasewaitdlg;
  // A channel a failed conversation left behind: kept (its library loaded) until the
  // application object goes.
  CDriverCommands* m_pdrivercommandsLeft = nullptr;
};
