#pragma once
// The window system as the installer sees it: modeless dialogs built from a template,
// message boxes without owner, the file-open dialog, the wait cursor and the message
// queue of the user-interface thread. One production back end draws with Qt Widgets;
// tests use a scripted double. Texts are 8-bit bytes in the code page the back end was
// given; paths, and the texts of the UTF-8 message box, are UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>

// A window made by CreateDialogFromTemplate; 0 is no window.
using WinWindow = int;
constexpr WinWindow kNoWindow = 0;

// Window styles a dialog template may carry.
enum : uint32_t {
  WS_POPUP = 0x80000000u,
  WS_VISIBLE = 0x10000000u,
  WS_CAPTION = 0x00C00000u,
  WS_SYSMENU = 0x00080000u,  // the system menu and with it the close button
  WS_GROUP = 0x00020000u,
  WS_EX_APPWINDOW = 0x00040000u,
  DS_SETFONT = 0x40u,
  DS_MODALFRAME = 0x80u,
  DS_SETFOREGROUND = 0x200u,
  SS_LEFT = 0x0u,
};

// Message box types and the answers of boxes and dialogs.
enum : uint32_t {
  MB_OK = 0x0u,
  MB_YESNO = 0x4u,
  MB_TYPEMASK = 0xFu,
  MB_ICONERROR = 0x10u,
  MB_ICONQUESTION = 0x20u,
  MB_ICONMASK = 0xF0u,
};
enum : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

// Redraw flags, show commands.
enum : uint32_t { RDW_INVALIDATE = 0x1u, RDW_ERASE = 0x4u, RDW_UPDATENOW = 0x100u };
enum : int { SW_HIDE = 0, SW_SHOW = 5 };

// File-open dialog flags.
enum : uint32_t { OFN_HIDEREADONLY = 0x4u, OFN_NOCHANGEDIR = 0x8u, OFN_FILEMUSTEXIST = 0x1000u };

// Thread messages: WM_QUIT ends a message loop; private messages start at WM_APP.
enum : uint32_t { WM_QUIT = 0x12u, WM_APP = 0x8000u };

struct DialogControl {
  int id;
  int x, y, cx, cy;  // dialog units
  uint32_t style;
  const char* text;
};

struct DialogTemplate {
  int id;
  int x, y, cx, cy;  // dialog units
  uint32_t style;
  uint32_t exStyle;
  const char* caption;
  const char* font;
  int pointSize;
  const DialogControl* controls;
  size_t controlCount;
};

struct FileOpenRequest {
  std::string defaultExtension;  // "*.ext" or "ext"
  std::string initialFile;       // full path; a wildcard name only sets the folder
  uint32_t flags = 0;            // OFN_*
  std::string filter;            // "shown|pattern|shown|pattern|", patterns joined by ';'
  bool vistaStyle = true;
};

struct FileOpenResult {
  std::string pathName;  // the chosen file's full path
  std::string fileName;  // its last element
};

struct ThreadMessage {
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};

class IWinUi {
 public:
  virtual ~IWinUi() = default;

  // Window operations may be called from any thread; they run on the user-interface
  // thread, and a caller on another thread waits until they are done.
  // A modeless dialog, hidden unless the template carries WS_VISIBLE; kNoWindow on failure.
  virtual WinWindow CreateDialogFromTemplate(const DialogTemplate& dialog) = 0;
  // Each of these is false for an unknown window or control.
  virtual bool DestroyWindow(WinWindow window) = 0;
  virtual bool CenterWindow(WinWindow window) = 0;
  virtual bool SetWindowText(WinWindow window, const char* text) = 0;
  virtual bool SetDlgItemText(WinWindow window, int item, const char* text) = 0;
  virtual bool RedrawWindow(WinWindow window, uint32_t flags) = 0;
  virtual bool ShowWindow(WinWindow window, int command) = 0;
  virtual bool BringWindowToTop(WinWindow window) = 0;
  virtual bool UpdateWindow(WinWindow window) = 0;
  // Nested: the cursor is the wait cursor until each begin had its end.
  virtual void BeginWaitCursor() = 0;
  virtual void EndWaitCursor() = 0;

  // A modal box without owner: IDOK, IDYES or IDNO; 0 when it cannot be shown.
  virtual int MessageBox(const char* text, const char* caption, uint32_t type) = 0;
  // The same box with its texts in UTF-8 whatever the code page: for a text that holds
  // a file name, which no 8-bit code page may be able to show.
  virtual int MessageBoxUtf8(const char* text, const char* caption, uint32_t type) = 0;
  // The modal file-open dialog without owner: IDOK with result filled, else IDCANCEL.
  virtual int GetOpenFileName(const FileOpenRequest& request, FileOpenResult* result) = 0;

  // The user-interface thread's queue, addressed by thread id from any thread; false
  // for a thread that has no queue here.
  virtual uint32_t GetCurrentThreadId() = 0;
  [[nodiscard]] virtual bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam,
                                               intptr_t lParam) = 0;
  // On the user-interface thread: serves the windows until a thread message arrives;
  // 1 with the message, 0 for WM_QUIT, -1 on any other thread or when the queue broke.
  virtual int GetMessage(ThreadMessage* message) = 0;
  // Thread messages carry no keys and no window, so both leave them as they are.
  virtual void TranslateMessage(const ThreadMessage& message) = 0;
  virtual void DispatchMessage(const ThreadMessage& message) = 0;
};
