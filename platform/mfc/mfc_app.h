#pragma once
// The application framework over IWinUi: one application object per process, modeless
// dialogs from a template and the file-open dialog, in the shape the installer uses.
#include <string>

#include "platform/mfc/winui.h"

class CDialog;

class CWinApp {
 public:
  // Becomes the process's application object (CWinApp::Current) until destroyed.
  explicit CWinApp(const char* appName = nullptr);
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  // False ends the program without entering Run.
  virtual bool InitInstance();
  virtual int ExitInstance();
  // Pumps thread messages until WM_QUIT; its wParam is the exit code (-1 on a broken queue).
  virtual int Run();

  void BeginWaitCursor();
  void EndWaitCursor();

  void SetUi(IWinUi* ui) { m_pui = ui; }
  IWinUi* Ui() const { return m_pui; }
  const std::string& AppName() const { return m_appName; }
  static CWinApp* Current();

  CDialog* m_pMainWnd = nullptr;

 private:
  IWinUi* m_pui = nullptr;
  std::string m_appName;
};

// The framework's entry: binds ui to the application object, runs InitInstance and,
// when it returns true, Run; then ExitInstance. The exit code; -1 without an application.
int WinAppMain(IWinUi* ui);

class CDialog {
 public:
  explicit CDialog(const DialogTemplate& dialog) : m_template(dialog) {}
  virtual ~CDialog();
  CDialog(const CDialog&) = delete;
  CDialog& operator=(const CDialog&) = delete;

  // Modeless, on ui (the application's when null); false when it cannot be made.
  bool Create(IWinUi* ui = nullptr);
  bool DestroyWindow();
  bool CenterWindow();
  bool SetWindowText(const char* text);
  bool SetDlgItemText(int item, const char* text);
  bool RedrawWindow(uint32_t flags = RDW_INVALIDATE | RDW_UPDATENOW | RDW_ERASE);
  bool ShowWindow(int command);
  bool BringWindowToTop();
  bool UpdateWindow();
  WinWindow GetSafeHwnd() const { return m_window; }
  const DialogTemplate& Template() const { return m_template; }

 private:
  DialogTemplate m_template;  // its controls stay the caller's
  IWinUi* m_pui = nullptr;
  WinWindow m_window = kNoWindow;
};

class CFileDialog {
 public:
  CFileDialog(const char* defaultExtension, const char* fileName, uint32_t flags, const char* filter,
              bool vistaStyle = true);
  // IDOK or IDCANCEL; on ui (the application's when null).
  int DoModal(IWinUi* ui = nullptr);
  const std::string& GetPathName() const { return m_result.pathName; }
  const std::string& GetFileName() const { return m_result.fileName; }
  const FileOpenRequest& Request() const { return m_request; }

 private:
  FileOpenRequest m_request;
  FileOpenResult m_result;
};

// A message box without owner on the application's ui: its answer, 0 without one.
int WinMessageBox(const char* text, const char* caption, uint32_t type);
// The same with its texts in UTF-8.
int WinMessageBoxUtf8(const char* text, const char* caption, uint32_t type);
