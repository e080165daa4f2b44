/*
 * Stands in for the user interface with a map of windows, a queue of expected dialogs, a queue of
 * thread messages and a list of recorded calls, all guarded by one mutex. Window calls go through
 * WithWindow, which records the call and then changes the stored state. Dialogs take the front
 * expectation under the lock but are compared and answered after it is released. Messages posted
 * by any thread wake GetMessage, which serves only the thread that constructed the object.
 */
#include "tests/platform/mfc/support/scripted_winui.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "hostlib/port/thread.h"

namespace {

uint32_t ThisThread() { return static_cast<uint32_t>(OsPortThreadId()); }

std::string Hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// A null text becomes "(null)", since building a std::string from a null pointer is undefined. A
// null caption can therefore be expected as "(null)".
std::string Text(const char* text) { return text ? text : "(null)"; }

// Serves as record, failure text and comparison alike: two requests count as equal when their
// descriptions are. A field left out here would go unchecked.
std::string Describe(const FileOpenRequest& r) {
  return "ext=" + r.defaultExtension + " file=" + r.initialFile + " flags=" + Hex(r.flags) + " filter=" + r.filter +
         (r.vistaStyle ? " vista" : "");
}

}  // namespace

ScriptedWinUi::ScriptedWinUi() : m_uiThread(ThisThread()) {}

ScriptedWinUi::~ScriptedWinUi() {
  for (const Expectation& left : m_expected) {
    ADD_FAILURE() << "expected but never shown: " << (left.box ? "message box " + left.text : Describe(left.request));
  }
}

void ScriptedWinUi::ExpectMessageBox(const std::string& text, const std::string& caption, uint32_t type, int answer,
                                     std::function<void()> onShown) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The values follow the order of the fields in Expectation; the two {} are the file request and
  // file result, which a box does not use.
  m_expected.push_back({true, text, caption, type, {}, answer, {}, std::move(onShown)});
}

void ScriptedWinUi::ExpectFileDialog(const FileOpenRequest& request, int answer, const FileOpenResult& result) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_expected.push_back({false, "", "", 0, request, answer, result, {}});
}

// The caller must hold m_mutex. It is not taken here because std::mutex is not recursive and the
// callers have it already.
void ScriptedWinUi::Record(const std::string& text) { m_calls.push_back({text, ThisThread() == m_uiThread}); }

std::vector<UiCall> ScriptedWinUi::Calls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_calls;
}

std::vector<std::string> ScriptedWinUi::CallTexts() const {
  std::vector<std::string> texts;
  // Calls() locks and returns a copy, so this method must not lock as well, and the loop runs
  // without holding up other threads.
  for (const UiCall& call : Calls()) texts.push_back(call.text);
  return texts;
}

bool ScriptedWinUi::Exists(WinWindow window) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_windows.count(window) != 0;
}

bool ScriptedWinUi::Visible(WinWindow window) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto found = m_windows.find(window);
  return found != m_windows.end() && found->second.visible;
}

std::string ScriptedWinUi::Caption(WinWindow window) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto found = m_windows.find(window);
  // An unknown window gives "", the same as an empty caption; Exists tells the two apart.
  return found == m_windows.end() ? "" : found->second.caption;
}

std::string ScriptedWinUi::ItemText(WinWindow window, int item) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto found = m_windows.find(window);
  if (found == m_windows.end() || !found->second.items.count(item)) return "";
  return found->second.items.at(item);
}

int ScriptedWinUi::WaitCursorDepth() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_waitCursor;
}

size_t ScriptedWinUi::ExpectationsLeft() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_expected.size();
}

WinWindow ScriptedWinUi::CreateDialogFromTemplate(const DialogTemplate& dialog) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Window window;
  window.caption = Text(dialog.caption);
  window.visible = (dialog.style & WS_VISIBLE) != 0;
  // If two controls share an id, the later text wins.
  for (size_t i = 0; i < dialog.controlCount; ++i) window.items[dialog.controls[i].id] = Text(dialog.controls[i].text);
  // Handles count up from 1 and are not reused, so the handle of a destroyed window stays unknown.
  const WinWindow id = m_next++;
  m_windows[id] = window;
  Record("CreateDialog " + std::to_string(dialog.id) + " -> " + std::to_string(id));
  return id;
}

// Since f runs with the mutex held, it must work only on the Window it is given: calling a method
// that locks would deadlock.
bool ScriptedWinUi::WithWindow(WinWindow window, const std::string& call, const std::function<bool(Window&)>& f) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Record(call);
  auto found = m_windows.find(window);
  return found != m_windows.end() && f(found->second);
}

bool ScriptedWinUi::DestroyWindow(WinWindow window) {
  const bool done = WithWindow(window, "DestroyWindow " + std::to_string(window), [](Window&) { return true; });
  // WithWindow has released the mutex by now, so it can be taken again. Erasing an unknown handle
  // does nothing, and done is already false for it.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_windows.erase(window);
  return done;
}

bool ScriptedWinUi::CenterWindow(WinWindow window) {
  return WithWindow(window, "CenterWindow " + std::to_string(window), [](Window&) { return true; });
}

bool ScriptedWinUi::SetWindowText(WinWindow window, const char* text) {
  return WithWindow(window, "SetWindowText " + std::to_string(window) + " " + Text(text), [text](Window& w) {
    w.caption = Text(text);
    return true;
  });
}

bool ScriptedWinUi::SetDlgItemText(WinWindow window, int item, const char* text) {
  const std::string call = "SetDlgItemText " + std::to_string(window) + " " + std::to_string(item) + " " + Text(text);
  return WithWindow(window, call, [item, text](Window& w) {
    // Checked first, because operator[] would otherwise add the missing control and report
    // success.
    if (!w.items.count(item)) return false;
    w.items[item] = Text(text);
    return true;
  });
}

bool ScriptedWinUi::RedrawWindow(WinWindow window, uint32_t flags) {
  return WithWindow(window, "RedrawWindow " + std::to_string(window) + " " + Hex(flags), [](Window&) { return true; });
}

bool ScriptedWinUi::ShowWindow(WinWindow window, int command) {
  return WithWindow(window, "ShowWindow " + std::to_string(window) + " " + std::to_string(command),
                    [command](Window& w) {
                      // Any command but SW_HIDE counts as showing the window.
                      w.visible = command != SW_HIDE;
                      return true;
                    });
}

bool ScriptedWinUi::BringWindowToTop(WinWindow window) {
  return WithWindow(window, "BringWindowToTop " + std::to_string(window), [](Window&) { return true; });
}

bool ScriptedWinUi::UpdateWindow(WinWindow window) {
  return WithWindow(window, "UpdateWindow " + std::to_string(window), [](Window&) { return true; });
}

void ScriptedWinUi::BeginWaitCursor() {
  std::lock_guard<std::mutex> lock(m_mutex);
  Record("BeginWaitCursor");
  ++m_waitCursor;
}

void ScriptedWinUi::EndWaitCursor() {
  std::lock_guard<std::mutex> lock(m_mutex);
  Record("EndWaitCursor");
  // The depth stops at 0, so a surplus End does not swallow the next Begin.
  if (m_waitCursor > 0) --m_waitCursor;
}

// The caller must hold m_mutex. Only the front is looked at: if a file dialog is due and a box
// comes, the box is unexpected and the file dialog stays queued. *next is written only when the
// result is true.
bool ScriptedWinUi::Expected(Expectation* next, bool box) {
  if (m_expected.empty() || m_expected.front().box != box) return false;
  *next = m_expected.front();
  m_expected.pop_front();
  return true;
}

int ScriptedWinUi::MessageBox(const char* text, const char* caption, uint32_t type) {
  return Box("MessageBox", text, caption, type);
}

int ScriptedWinUi::MessageBoxUtf8(const char* text, const char* caption, uint32_t type) {
  return Box("MessageBoxUtf8", text, caption, type);
}

int ScriptedWinUi::Box(const char* call, const char* text, const char* caption, uint32_t type) {
  Expectation next;
  bool expected;
  {
    // The lock covers only the record and the queue. onShown runs after it is released, so it may
    // ask this object for window states or post messages without a deadlock.
    std::lock_guard<std::mutex> lock(m_mutex);
    Record(std::string(call) + " " + Hex(type) + " " + Text(caption) + ": " + Text(text));
    expected = Expected(&next, true);
  }
  if (!expected) {
    ADD_FAILURE() << "unexpected message box: " << Text(text);
    // The mask strips the icon bits: MB_YESNO | MB_ICONQUESTION is 0x24, and 0x24 & 0xF is 4,
    // MB_YESNO, so the answer is IDNO. The caller thus gets an answer that its buttons allow.
    return (type & MB_TYPEMASK) == MB_YESNO ? IDNO : IDOK;
  }
  EXPECT_EQ(next.text, Text(text));
  EXPECT_EQ(next.caption, Text(caption));
  // Compared as hexadecimal text so that a failure shows "0x10" rather than 16. These checks do
  // not stop the call: the scripted answer is returned even after a mismatch.
  EXPECT_EQ(Hex(next.type), Hex(type)) << "box " << Text(text);
  if (next.onShown) next.onShown();
  return next.answer;
}

int ScriptedWinUi::GetOpenFileName(const FileOpenRequest& request, FileOpenResult* result) {
  Expectation next;
  bool expected;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    Record("GetOpenFileName " + Describe(request));
    expected = Expected(&next, false);
  }
  if (!expected) {
    ADD_FAILURE() << "unexpected file dialog: " << Describe(request);
    return IDCANCEL;
  }
  EXPECT_EQ(Describe(next.request), Describe(request));
  // On a cancel the caller's result stays as it was, whatever the expectation holds.
  if (next.answer == IDOK && result) *result = next.result;
  return next.answer;
}

uint32_t ScriptedWinUi::GetCurrentThreadId() { return ThisThread(); }

bool ScriptedWinUi::PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Record("PostThreadMessage " + Hex(message));
  // Only the constructing thread has a queue here. The refused post is recorded all the same.
  if (threadId != m_uiThread) return false;
  ThreadMessage posted;
  posted.message = message;
  posted.wParam = wParam;
  posted.lParam = lParam;
  m_queue.push_back(posted);
  m_posted.notify_all();
  return true;
}

int ScriptedWinUi::GetMessage(ThreadMessage* message) {
  // A unique_lock, because the wait has to release the mutex for another thread to post. This call
  // is not recorded, so it does not appear in Calls().
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!message || ThisThread() != m_uiThread) return -1;
  // The condition is tested before waiting, so a message posted earlier is not missed, and again
  // after each wake. When the time runs out the test fails instead of hanging.
  if (!m_posted.wait_for(lock, m_timeout, [this] { return !m_queue.empty(); })) {
    ADD_FAILURE() << "no thread message within " << m_timeout.count() << " ms";
    return -1;
  }
  *message = m_queue.front();
  m_queue.pop_front();
  // WM_QUIT is copied out and removed like any other message, so its wParam, the exit code, can
  // still be read after the 0.
  return message->message == WM_QUIT ? 0 : 1;
}

void ScriptedWinUi::TranslateMessage(const ThreadMessage& message) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Record("TranslateMessage " + Hex(message.message));
}

void ScriptedWinUi::DispatchMessage(const ThreadMessage& message) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Record("DispatchMessage " + Hex(message.message));
}
