/*
 * Ties one application object and its dialogs to an IWinUi back end, which does the actual window
 * work. Constructing a CWinApp registers it in g_papp; WinAppMain then gives that object the back
 * end and takes it through its start, message loop and exit. Dialogs and message boxes without a
 * back end of their own find the application's through AppUi, so they work only after SetUi.
 */
#include "platform/mfc/mfc_app.h"

namespace {
CWinApp* g_papp = nullptr;

IWinUi* AppUi() { return g_papp ? g_papp->Ui() : nullptr; }
}  // namespace

CWinApp::CWinApp(const char* appName) : m_appName(appName ? appName : "") { g_papp = this; }

CWinApp::~CWinApp() {
  // A later CWinApp may have taken over the registration; destroying the older one must not clear
  // it.
  if (g_papp == this) g_papp = nullptr;
}

CWinApp* CWinApp::Current() { return g_papp; }

bool CWinApp::InitInstance() { return true; }

int CWinApp::ExitInstance() { return 0; }

int CWinApp::Run() {
  if (!m_pui) return -1;
  ThreadMessage message;
  for (;;) {
    const int got = m_pui->GetMessage(&message);
    // GetMessage returns 0 for the quit message, so a wParam of 7 ends the loop with exit code 7.
    if (got == 0) return static_cast<int>(message.wParam);
    if (got < 0) return -1;
    m_pui->TranslateMessage(message);
    m_pui->DispatchMessage(message);
  }
}

void CWinApp::BeginWaitCursor() {
  if (m_pui) m_pui->BeginWaitCursor();
}

void CWinApp::EndWaitCursor() {
  if (m_pui) m_pui->EndWaitCursor();
}

int WinAppMain(IWinUi* ui) {
  CWinApp* app = CWinApp::Current();
  if (!app || !ui) return -1;
  app->SetUi(ui);
  // ExitInstance runs on this path too, and its value alone becomes the exit code.
  if (!app->InitInstance()) return app->ExitInstance();
  const int code = app->Run();
  const int exitCode = app->ExitInstance();
  // A nonzero code from Run wins: 3 and 5 give 3, while 0 and 5 give 5.
  return code != 0 ? code : exitCode;
}

int WinMessageBox(const char* text, const char* caption, uint32_t type) {
  IWinUi* ui = AppUi();
  return ui ? ui->MessageBox(text, caption, type) : 0;
}

int WinMessageBoxUtf8(const char* text, const char* caption, uint32_t type) {
  IWinUi* ui = AppUi();
  return ui ? ui->MessageBoxUtf8(text, caption, type) : 0;
}

// m_pui is a borrowed pointer, so the back end must outlive a dialog whose window is still open.
CDialog::~CDialog() { DestroyWindow(); }

bool CDialog::Create(IWinUi* ui) {
  // One object holds at most one window; Create works again after DestroyWindow.
  if (m_window != kNoWindow) return false;
  m_pui = ui ? ui : AppUi();
  if (!m_pui) return false;
  m_window = m_pui->CreateDialogFromTemplate(m_template);
  return m_window != kNoWindow;
}

bool CDialog::DestroyWindow() {
  if (m_window == kNoWindow) return false;
  const bool done = m_pui->DestroyWindow(m_window);
  // The handle is dropped even when the back end reports failure, so a second call returns false
  // without reaching it.
  m_window = kNoWindow;
  return done;
}

// A valid handle implies that m_pui is set, because Create stores the back end first; the methods
// below rely on the same test.
bool CDialog::CenterWindow() { return m_window != kNoWindow && m_pui->CenterWindow(m_window); }

bool CDialog::SetWindowText(const char* text) { return m_window != kNoWindow && m_pui->SetWindowText(m_window, text); }

bool CDialog::SetDlgItemText(int item, const char* text) {
  return m_window != kNoWindow && m_pui->SetDlgItemText(m_window, item, text);
}

bool CDialog::RedrawWindow(uint32_t flags) { return m_window != kNoWindow && m_pui->RedrawWindow(m_window, flags); }

bool CDialog::ShowWindow(int command) { return m_window != kNoWindow && m_pui->ShowWindow(m_window, command); }

bool CDialog::BringWindowToTop() { return m_window != kNoWindow && m_pui->BringWindowToTop(m_window); }

bool CDialog::UpdateWindow() { return m_window != kNoWindow && m_pui->UpdateWindow(m_window); }

CFileDialog::CFileDialog(const char* defaultExtension, const char* fileName, uint32_t flags, const char* filter,
                         bool vistaStyle) {
  m_request.defaultExtension = defaultExtension ? defaultExtension : "";
  m_request.initialFile = fileName ? fileName : "";
  m_request.flags = flags;
  m_request.filter = filter ? filter : "";
  m_request.vistaStyle = vistaStyle;
}

int CFileDialog::DoModal(IWinUi* ui) {
  if (!ui) ui = AppUi();
  // Cleared before the early return, so a path chosen in an earlier run does not survive a
  // cancelled or impossible one.
  m_result = FileOpenResult();
  if (!ui) return IDCANCEL;
  const int answer = ui->GetOpenFileName(m_request, &m_result);
  if (answer != IDOK) m_result = FileOpenResult();
  return answer;
}
