// Copying a file from a sandboxed (protected-mode) browser process: the copy goes
// through the browser's save broker on a thread of its own, which owns the dialog's
// window and runs its message loop while the caller waits. Everywhere else it is a
// plain copy.
#include "hostlib/system/os_cosfile_protected.h"

#include <atomic>
#include <cstring>
#include <deque>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/savebroker.h"
#include "hostlib/system/os_cosfileimpl.h"

namespace {

COsThread* NewThread() { return OS_NEW(COsThread); }
EOSSTS StartThread(COsThread* thread, const char* name, OsThreadProc procedure, void* argument) {
  return thread->Start(name, procedure, argument);
}
EOSSTS WaitThread(COsThread* thread, int32_t timeoutMs) { return thread->ThreadWait(timeoutMs); }

const OsFileProtectedModeSteps kOwnSteps = {OsProcessGetIntegrity, NewThread, StartThread, WaitThread};
std::atomic<const OsFileProtectedModeSteps*> g_steps{&kOwnSteps};

// The messages of the copy window, with the platform's numbers.
constexpr uint32_t kMsgCreate = 0x0001;
constexpr uint32_t kMsgDestroy = 0x0002;
constexpr uint32_t kMsgQuit = 0x0012;
constexpr uint32_t kMsgApp = 0x8000;  // run the save

// The copy thread's one window and its message queue.
struct CopyWindow {
  OsPortSaveBroker* broker = nullptr;
  OsFileProtectedModeCopyArgs* args = nullptr;
  void* owner = nullptr;
  std::deque<uint32_t> queue;
};

void WindowProc(CopyWindow* window, uint32_t message) {
  switch (message) {
    case kMsgCreate: window->queue.push_back(kMsgApp); break;
    case kMsgApp: {
      OsFileProtectedModeCopyArgs* args = window->args;
      if (OsFileProtectedModeSave(window->owner, args->szSource, args->szTarget) == OS_STS_SUCCESS) {
        args->posthread->SetResult(0);
      }
      window->broker->DestroyOwner(window->owner);
      window->owner = nullptr;
      WindowProc(window, kMsgDestroy);
      break;
    }
    case kMsgDestroy: window->queue.push_back(kMsgQuit); break;
    default: break;
  }
}

// The next message: 1 with one, 0 for the quit message, -1 when the thread has
// neither a window nor a message (nothing could ever arrive).
int GetMessage(CopyWindow* window, uint32_t* message) {
  if (window->queue.empty()) return -1;
  *message = window->queue.front();
  window->queue.pop_front();
  return *message == kMsgQuit ? 0 : 1;
}

void RunWindow(OsFileProtectedModeCopyArgs* args) {
  CopyWindow window;
  window.broker = OsPortSaveBrokerGet();
  window.args = args;
  window.owner = window.broker->CreateOwner(u"OsFileProtectedModeCopy", args);
  if (!window.owner) {
    // Without a window no message would ever come; the copy ends as not saved.
    OS_FILE_LOG(1, "CreateWindow failed...<%s> <%s>", args->szSource, args->szTarget);
    return;
  }
  WindowProc(&window, kMsgCreate);
  uint32_t message = 0;
  while (GetMessage(&window, &message) == 1) WindowProc(&window, message);
}

uint32_t ProtectedModeCopyProc(COsThread* thread) {
  RunWindow(static_cast<OsFileProtectedModeCopyArgs*>(thread->GetArg()));
  thread->Exit();
  return 0;
}

EOSSTS FallBack(const char* message, COsThread** thread, const char* source, const char* target) {
  OS_FILE_LOG(1, message, source, target);
  OS_DELETE(*thread);
  return OsFileCopy(source, target);
}

}  // namespace

void OsFileProtectedModeSetSteps(const OsFileProtectedModeSteps* steps) { g_steps.store(steps ? steps : &kOwnSteps); }

const OsFileProtectedModeSteps* OsFileProtectedModeDefaultSteps() { return &kOwnSteps; }

EOSSTS OsFileProtectedModeCopy(const char* a_szFilename, const char* a_szNewFilename) {
  if (!a_szFilename) return OS_FILE_LOG(64, "a_szFilename is null..."), OS_STS_INVALID;
  if (!a_szNewFilename) return OS_FILE_LOG(64, "a_szNewFilename is NULL..."), OS_STS_INVALID;
  const OsFileProtectedModeSteps* steps = g_steps.load();
  if (steps->integrity() != OS_INTEGRITY_PROTECTEDLOW) return OsFileCopy(a_szFilename, a_szNewFilename);
  // A path cut to fit the record would name another file.
  if (strlen(a_szFilename) >= 512 || strlen(a_szNewFilename) >= 512) return OsFileCopy(a_szFilename, a_szNewFilename);
  OsFileProtectedModeCopyArgs args{};
  args.posthread = steps->newThread();
  if (!args.posthread) return FallBack("OsMemNew failed...<%s> <%s>", &args.posthread, a_szFilename, a_szNewFilename);
  args.posthread->SetResult(1);
  SStrCpy(args.szSource, sizeof args.szSource, a_szFilename);
  SStrCpy(args.szTarget, sizeof args.szTarget, a_szNewFilename);
  if (steps->start(args.posthread, "protectedmodecopy", ProtectedModeCopyProc, &args) != OS_STS_SUCCESS) {
    return FallBack("Start failed...<%s> <%s>", &args.posthread, a_szFilename, a_szNewFilename);
  }
  if (steps->wait(args.posthread, -1) != OS_STS_SUCCESS) {
    return FallBack("ThreadWait failed...<%s> <%s>", &args.posthread, a_szFilename, a_szNewFilename);
  }
  const EOSSTS result = static_cast<EOSSTS>(args.posthread->GetResult());
  OS_DELETE(args.posthread);
  return result;
}
