/*
 * Runs the installer from choosing a package to reporting the outcome. InitInstance shows the wait
 * window, has the package confirmed, starts the worker and then pumps messages until the worker
 * says it is done. The path and driver name are filled in before the worker starts, which then
 * only reads them. The worker also steers the outcome through m_szString: whichever text was
 * loaded last is what the closing box shows, so the order of the Load calls matters.
 */
#include "flashdesk/flashdesk.h"

#include <cstring>

#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/runtime/os_services.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costhread.h"

namespace {

constexpr uint32_t kRedrawNow = RDW_UPDATENOW | RDW_ERASE | RDW_INVALIDATE;
constexpr const char* kPackagePattern = "*.fwpkg";

}  // namespace

CFlashdeskApp::CFlashdeskApp() : CWinApp(nullptr) {
  OsServicesSetProgramArguments(g_szOsServicesArgumentsFlashdesk);
  (void)OsServicesStart(nullptr);  // the services log their own failure; the program runs on what started
  // The worker posts its completion message to this thread id, so the object must be built on the
  // thread that later runs InitInstance.
  m_u32MainThreadId = static_cast<uint32_t>(OsThreadGetId());
}

CFlashdeskApp::~CFlashdeskApp() {
  // The channel goes while the library that made it still runs.
  OS_DELETE(m_pdrivercommandsLeft);
  (void)OsServicesStop();
}

bool CFlashdeskApp::InitInstance() {
  std::unique_ptr<COsThread> worker(new COsThread);
  CWinApp::InitInstance();
  m_ppleasewaitdlg.reset(new CPleaseWaitDlg);
  m_ppleasewaitdlg->Create();
  m_ppleasewaitdlg->CenterWindow();
  m_ppleasewaitdlg->RedrawWindow(kRedrawNow);
  m_pMainWnd = m_ppleasewaitdlg.get();
  // Copied into its own string, because the next Load overwrites the shared buffer.
  m_title = Load(IDS_APP_TITLE);
  if (ChooseFirmwarePackage()) {
    if (worker->Start("Download", DownloadThreadProc, this) != OS_STS_SUCCESS) {
      // Without a worker no completion message ever comes: report and end.
      OS_LOG(1, "Failed to start the Download thread...");
      m_ppleasewaitdlg->ShowWindow(SW_HIDE);
      WinMessageBox(Load(IDS_DOWNLOAD_FAILED), m_title.c_str(), MB_OK | MB_ICONERROR);
    } else {
      ThreadMessage message;
      for (;;) {
        // Without a user interface the value -1 ends the loop at once, as a failed read does; 0 is
        // the quit message.
        const int got = Ui() ? Ui()->GetMessage(&message) : -1;
        if (got == 0 || got == -1 || message.message == WM_DOWNLOAD_DONE) break;
        Ui()->TranslateMessage(message);
        Ui()->DispatchMessage(message);
      }
    }
  }
  // Cleared before the dialog is destroyed, so the framework is not left with a pointer to a dead
  // window.
  m_pMainWnd = nullptr;
  m_ppleasewaitdlg.reset();
  worker.reset();
  return false;
}

bool CFlashdeskApp::ChooseFirmwarePackage() {
  memset(m_szPackagePath, 0, sizeof m_szPackagePath);
  memset(m_szDriverName, 0, sizeof m_szDriverName);
  char pattern[512] = "";
  (void)OsFileGetCurrentDirectory(pattern, sizeof pattern);  // an empty folder searches the current one
  OsFilePathAppend(pattern, sizeof pattern, kPackagePattern);
  // With no match the path still holds the search pattern, which then becomes the initial name in
  // the file dialog.
  SStrCpy(m_szPackagePath, sizeof m_szPackagePath, pattern);
  char name[512] = "";
  int count = 0;
  OsFileInfo info;
  memset(&info, 0, sizeof info);
  if (OsFileFindFirst(pattern, &info) == OS_STS_SUCCESS) {
    do {
      if (strcmp(info.szNameLower, ".") == 0 || strcmp(info.szNameLower, "..") == 0) continue;
      SStrCpy(m_szPackagePath, sizeof m_szPackagePath, info.szPath);
      SStrCpy(name, sizeof name, info.szName);
      // Each match overwrites the one before, so path and name are usable directly only when the
      // count ends at 1.
      ++count;
    } while (OsFileFindNext(&info) == OS_STS_SUCCESS);
    (void)OsFileFindClose(&info);
  }
  // None or several packages leave the choice to the user; cancelling the dialog ends the program
  // without a message.
  if (count != 1) {
    CFileDialog dialog("*.fwpkg", m_szPackagePath, OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_FILEMUSTEXIST,
                       "(*.fwpkg)|*.fwpkg|", true);
    if (dialog.DoModal() != IDOK) return false;
    SStrCpy(m_szPackagePath, sizeof m_szPackagePath, dialog.GetPathName().c_str());
    SStrCpy(name, sizeof name, dialog.GetFileName().c_str());
  }
  // The question is in the language's code page and the file name in UTF-8, as every
  // name here: each is converted on its own before they meet, and the box takes UTF-8.
  // The buffer holds the longest question with the longest name.
  char confirm[2048] = "";
  // The translated question serves as the format string and the file name fills it in.
  SStrPrintf(confirm, sizeof confirm, LocalizedTextToUtf8(Load(IDS_CONFIRM_DOWNLOAD)).c_str(), name);
  if (!DeriveDriverName(name)) {
    OS_LOG(1, "Driver name too long...<%s>", name);
    WinMessageBox(Load(IDS_DOWNLOAD_FAILED), m_title.c_str(), MB_OK | MB_ICONERROR);
    return false;
  }
  // Only an explicit Yes goes on: a box that could not be shown confirms nothing.
  return WinMessageBoxUtf8(confirm, LocalizedTextToUtf8(m_title.c_str()).c_str(), MB_YESNO | MB_ICONQUESTION) == IDYES;
}

// Takes the part before the first '_' and turns its dots into '_': "ab.12_v3.fwpkg" gives "ab_12"
// and sets the dotted flag. Without a '_' the extension is included, so "x.fwpkg" gives "x_fwpkg".
bool CFlashdeskApp::DeriveDriverName(const char* fileName) {
  m_blDotted = false;
  memset(m_szDriverName, 0, sizeof m_szDriverName);
  for (size_t i = 0; fileName[i] && fileName[i] != '_'; ++i) {
    // Stops at the 32nd character, so the last byte stays 0 from the memset and ends the string.
    if (i + 1 >= sizeof m_szDriverName) return false;
    if (fileName[i] == '.') m_blDotted = true;
    m_szDriverName[i] = fileName[i] == '.' ? '_' : fileName[i];
  }
  return true;
}

uint32_t CFlashdeskApp::DownloadThreadProc(COsThread* thread) {
  if (!thread) return OS_LOG(1, "a_pvArg is NULL..."), 0;
  auto* app = static_cast<CFlashdeskApp*>(thread->GetArg());
  if (!app) return OS_LOG(1, "Thread arg is NULL..."), 0;
  app->RunDownload();
  // Posted after RunDownload has returned, so the outcome box is already closed when the pump
  // ends.
  if (app->Ui()) app->Ui()->PostThreadMessage(app->m_u32MainThreadId, WM_DOWNLOAD_DONE, 0, 0);
  thread->Exit();
  return 0;
}

void CFlashdeskApp::StopWaiting() {
  EndWaitCursor();
  m_ppleasewaitdlg->ShowWindow(SW_HIDE);
}

// Shows whatever text was loaded last, so a caller loads its message first. The wait window is
// hidden before the box appears.
void CFlashdeskApp::ErrorBox() {
  StopWaiting();
  WinMessageBox(m_szString, m_title.c_str(), MB_OK | MB_ICONERROR);
}

void CFlashdeskApp::RunDownload() {
  CPleaseWaitDlg& wait = *m_ppleasewaitdlg;
  wait.SetWindowText(m_title.c_str());
  wait.SetDlgItemText(IDC_WAIT_TEXT, Load(IDS_CONNECTING));
  wait.RedrawWindow(kRedrawNow);
  wait.ShowWindow(SW_SHOW);
  wait.BringWindowToTop();
  BeginWaitCursor();
  wait.UpdateWindow();
  // Loaded ahead of the steps below, so that an early failure finds its text ready in m_szString.
  Load(IDS_DOWNLOAD_FAILED);
  OS_DELETE(m_pdrivercommandsLeft);  // only an application run more than once has one
  CDriverCommands* channel = OS_NEW(CDriverCommands);
  if (!channel) return OS_LOG(1, "OsMemNew failed..."), ErrorBox();
  // Stored before the first step that can fail: an early return leaves the channel here for the
  // destructor to delete.
  m_pdrivercommandsLeft = channel;
  if (channel->Init(m_szDriverName, m_blDotted) != OS_STS_SUCCESS) return OS_LOG(1, "Init failed..."), ErrorBox();
  if (channel->InterfaceOpen() != OS_STS_SUCCESS) return OS_LOG(1, "InterfaceOpen failed..."), ErrorBox();
  if (channel->SessionBegin() != OS_STS_SUCCESS) {
    OS_LOG(1, "SessionBegin failed...");
    Load(IDS_OPEN_DEVICE_FAILED);
    return ErrorBox();
  }
  wait.SetDlgItemText(IDC_WAIT_TEXT, Load(IDS_DOWNLOADING));
  wait.RedrawWindow(kRedrawNow);
  wait.BringWindowToTop();
  // Success is assumed first and each failure below replaces the text; no later step loads the
  // success text again.
  Load(IDS_DOWNLOAD_OK);
  if (channel->DownloadBegin(m_szPackagePath) != OS_STS_SUCCESS) {
    OS_LOG(1, "DownloadBegin failed...");
    Load(IDS_DOWNLOAD_FAILED);
  } else {
    if (channel->DownloadRun() != OS_STS_SUCCESS) {
      OS_LOG(1, "DownloadRun failed...");
      Load(IDS_DOWNLOAD_FAILED);
    }
    // Sent even when DownloadRun failed, since DownloadBegin succeeded and the transfer has to be
    // ended.
    if (channel->DownloadEnd() != OS_STS_SUCCESS) {
      OS_LOG(1, "DownloadEnd failed...");
      Load(IDS_DOWNLOAD_FAILED);
    }
  }
  (void)channel->SessionEnd();  // the session is over either way; its outcome is already shown
  (void)channel->InterfaceClose();
  // Forgotten before it is deleted, so the destructor does not delete it a second time.
  m_pdrivercommandsLeft = nullptr;
  OS_DELETE(channel);
  StopWaiting();
  // Reached after a failed download as well as a good one; the loaded text tells them apart.
  WinMessageBox(m_szString, m_title.c_str(), MB_OK);
}
