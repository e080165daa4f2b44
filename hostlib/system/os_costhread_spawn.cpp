// The child process of a thread object: started without a shell over the port's one
// spawn primitive, its standard output and error read through pipes, line by line or
// as they come. One poll covers both pipes, the cancel event and the child's pidfd;
// once the child has ended, what its pipes still hold is read before the end is told.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostlib/base/os_clock.h"
#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/clock.h"
#include "hostlib/port/env.h"
#include "hostlib/port/event.h"
#include "hostlib/port/process.h"
#include "hostlib/port/waitset.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costhreadimpl.h"

#define IMPL_CHECK(fallback) \
  OS_IMPL_CHECK_AT(OS_THREAD_SOURCE, m_posthreadimpl, 1, "m_posthreadimpl is null...", fallback)

namespace {

constexpr uint32_t kLineCapacity = 65536;
constexpr size_t kCommandLineSize = 16384;
constexpr int kMaxArguments = 31;
constexpr int32_t kWatchWaits = 3;
constexpr int32_t kWatchWaitMs = 10;
constexpr int32_t kWatchSleepMs = 20;

int64_t NowMs() { return static_cast<int64_t>(OsPortMonotonicNs() / 1000000u); }

// The child has ended (or there is none): collected, its handle closed and cleared.
// A child still running after waitMs gives false.
bool Ended(OsThreadChild& child, int32_t waitMs) {
  uint64_t handle = child.process.load(std::memory_order_acquire);
  if (handle == 0) return true;
  if (OsPortWaitFd(static_cast<int>(handle), waitMs) != OS_PORT_WAIT_SIGNALLED) return false;
  // A socket wait on another thread may look at the child too: one of them collects it.
  if (!child.process.compare_exchange_strong(handle, 0, std::memory_order_acq_rel)) return true;
  (void)OsPortProcessReap(child.pid, true, nullptr);  // it has ended: the wait is short
  OsPortProcessWatchClose(static_cast<int>(handle));
  return true;
}

// Kills the child and collects it.
void Kill(OsThreadChild& child) {
  if (child.process.load(std::memory_order_acquire) == 0) return;
  OsPortProcessKill(child.pid);
  (void)Ended(child, -1);
}

void CloseStream(int* fd) {
  OsPortPipeClose(*fd);
  *fd = -1;
}

void CloseStreams(OsThreadChild& child) {
  CloseStream(&child.input);
  CloseStream(&child.output);
  CloseStream(&child.error);
  child.stdio = false;
}

void FreeLine(OsThreadChild& child) {
  if (child.line) OsMemFree(child.line, OS_THREAD_SOURCE, __LINE__, 0x1100, true);
  child.line = nullptr;
  child.capacity = 0;
  child.fill = 0;
  child.cuts.clear();
  child.tailStream = -1;
}

// The child's ends of the three pipes, closed once the spawn is over.
struct ChildEnds {
  int fd[3] = {-1, -1, -1};
  ~ChildEnds() {
    for (int& end : fd) CloseStream(&end);
  }
};

// Makes the three pipes; false with everything made closed again.
bool MakePipes(OsThreadChild& child, ChildEnds* ends) {
  const bool made = OsPortPipeCreate(&ends->fd[0], &child.input, false) &&
                    OsPortPipeCreate(&child.output, &ends->fd[1], true) &&
                    OsPortPipeCreate(&child.error, &ends->fd[2], true);
  if (made) return true;
  CloseStreams(child);
  for (int& end : ends->fd) CloseStream(&end);
  return false;
}

// The command line as the log shows it: the program quoted, then each argument
// quoted (bare with NOQUOTES) and followed by a blank.
void BuildCommandLine(char* line, int32_t flags, const char* program, const std::vector<const char*>& arguments) {
  const bool quotes = (flags & OS_SPAWNFLAGS_NOQUOTES) == 0;
  SStrPrintf(line, kCommandLineSize, "\"%s\" ", program);
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (quotes) SStrCat(line, kCommandLineSize, "\"");
    SStrCat(line, kCommandLineSize, arguments[i]);
    SStrCat(line, kCommandLineSize, quotes ? "\" " : " ");
  }
}

// The creation flags the log shows: the other platform's values, for comparison only.
uint32_t Attributes(int32_t flags) {
  uint32_t attributes = 0x20;  // normal priority
  if (flags & OS_SPAWNFLAGS_NOWINDOW) attributes |= 0x08000000;
  if (flags & OS_SPAWNFLAGS_NEWCONSOLE) attributes |= 0x10;
  return attributes;
}

// Starts one child with the arguments published into its environment; false when it
// could not be started.
bool Launch(OsThreadChild& child, const char* program, const char* directory, const std::vector<const char*>& arguments,
            const ChildEnds& ends, bool stdio, const OsPortIdentity* identity) {
  std::vector<char*> argv;
  for (const char* argument : arguments) argv.push_back(const_cast<char*>(argument));
  argv.push_back(nullptr);
  OsFilePublishLoadArguments(true);  // sets variables of this process; a failure is its own line
  const std::string block = OsPortEnvBlock();
  std::vector<char*> environment;
  // A child of another user knows that user by name and home, not this process's.
  std::vector<std::string> own;
  if (identity) own = {"USER=" + identity->name, "LOGNAME=" + identity->name, "HOME=" + identity->home};
  for (size_t at = 0; at < block.size() && block[at]; at += strlen(block.c_str() + at) + 1) {
    const char* entry = block.c_str() + at;
    const bool replaced = identity && (strncmp(entry, "USER=", 5) == 0 || strncmp(entry, "LOGNAME=", 8) == 0 ||
                                       strncmp(entry, "HOME=", 5) == 0);
    if (!replaced) environment.push_back(const_cast<char*>(entry));
  }
  for (std::string& entry : own) environment.push_back(&entry[0]);
  environment.push_back(nullptr);
  const OsPortSpawnRequest request{program,
                                   argv.data(),
                                   environment.data(),
                                   directory,
                                   {stdio ? ends.fd[0] : -1, stdio ? ends.fd[1] : -1, stdio ? ends.fd[2] : -1},
                                   identity};
  uint64_t pid = 0;
  const bool started = OsPortSpawn(request, &pid);
  OsFilePublishLoadArguments(false);
  if (!started) {
    OS_THREAD_LOG(1, "Spawn: CreateProcessW failed...<%s>", program);
    return false;
  }
  const int handle = OsPortProcessWatch(pid);
  if (handle < 0) {
    // Without a handle the child cannot be watched: it does not stay.
    OsPortProcessKill(pid);
    (void)OsPortProcessReap(pid, true, nullptr);
    return false;
  }
  child.pid = pid;
  child.process.store(static_cast<uint64_t>(handle), std::memory_order_release);
  return true;
}

// Watches a new child for the observation window: true when it still runs after it.
bool SurvivesWindow(OsThreadChild& child, const char* program) {
  const int handle = static_cast<int>(child.process.load(std::memory_order_acquire));
  for (int32_t wait = 1; wait <= kWatchWaits; ++wait) {
    const uint32_t result = OsPortWaitFd(handle, kWatchWaitMs);
    if (result == OS_PORT_WAIT_TIMEOUT) {
      if (wait < kWatchWaits) OsSleep(kWatchSleepMs, __FILE__, __LINE__);
      continue;
    }
    if (result == OS_PORT_WAIT_FAILED) {
      OS_THREAD_LOG(1, "WAIT_FAILED...<%s>", program);
    } else {
      OS_THREAD_LOG(1, "WAIT_OBJECT_0...%u <%s>", static_cast<unsigned>(wait), program);
    }
    return false;
  }
  return true;
}

// Waits for bytes of either stream into room bytes at into. 0 with *got > 0; 5, 8,
// 13 (the child ended and its pipes are empty or left to a descendant), 1.
EOSSTS Collect(OsThreadChild& child, char* into, uint32_t room, uint32_t* got, int32_t timeoutMs, int* from) {
  *got = 0;
  const int64_t start = NowMs();
  for (;;) {
    const bool ended = child.process.load(std::memory_order_acquire) == 0;
    if (ended) {
      // What the pipes held when the child ended is read first; a pipe that is empty but
      // still open belongs to a descendant now and is not waited for.
      for (int* stream : {&child.output, &child.error}) {
        if (*stream < 0) continue;
        const int64_t read = OsPortPipeRead(*stream, into, room);
        if (read > 0) {
          *got = static_cast<uint32_t>(read);
          *from = stream == &child.output ? 0 : 1;
          return OS_STS_SUCCESS;
        }
        if (read == -2) {
          OS_THREAD_LOG(1, "ReadFile failed...");
          return OS_STS_FAIL;
        }
        CloseStream(stream);
      }
      OS_THREAD_TRACE(4, "Our process died...");
      return OS_STS_PROCESSEXITED;
    }
    OsPortWaitItem items[4];
    int* streams[4] = {};
    size_t count = 0;
    for (int* stream : {&child.output, &child.error}) {
      if (*stream < 0) continue;
      streams[count] = stream;
      items[count++] = {OS_PORT_WAITITEM_FD, *stream};
    }
    const size_t cancelIndex = count;
    OsPortEvent* cancel = child.cancel.load(std::memory_order_acquire);
    items[count++] = {OS_PORT_WAITITEM_FD, OsPortEventFd(cancel)};
    const size_t processIndex = count;
    items[count++] = {OS_PORT_WAITITEM_FD, static_cast<int64_t>(child.process.load(std::memory_order_acquire))};
    int32_t left = -1;
    if (timeoutMs >= 0) {
      const int64_t spent = NowMs() - start;
      left = spent >= timeoutMs ? 0 : static_cast<int32_t>(timeoutMs - spent);
    }
    size_t index = 0;
    const OsPortWaitResult result = OsPortWaitAny(items, count, left, &index);
    if (result == OS_PORT_WAITANY_TIMEOUT) return OS_STS_TIMEOUT;
    if (result != OS_PORT_WAITANY_SIGNALLED) return OS_STS_FAIL;
    if (index < cancelIndex) {
      const int64_t read = OsPortPipeRead(*streams[index], into, room);
      if (read > 0) {
        *got = static_cast<uint32_t>(read);
        *from = streams[index] == &child.output ? 0 : 1;
        return OS_STS_SUCCESS;
      }
      if (read == 0) CloseStream(streams[index]);  // the child closed it; its end comes through the pidfd
      if (read == -2) {
        OS_THREAD_LOG(1, "ReadFile failed...");
        return OS_STS_FAIL;
      }
      continue;
    }
    if (index == cancelIndex) return OS_STS_CANCELLED;
    if (index == processIndex) (void)Ended(child, 0);
  }
}

// The length of the first line held (line feed included); a full buffer without a line
// feed, or what is left once the child's output is over, counts as one line. 0: none.
uint32_t HeldLine(const OsThreadChild& child, bool over) {
  const uint32_t cut = child.cuts.empty() ? child.fill : child.cuts.front();
  const void* feed = memchr(child.line, '\n', cut);
  if (feed) return static_cast<uint32_t>(static_cast<const char*>(feed) - child.line) + 1;
  if (cut < child.fill || child.fill == child.capacity || over) return cut;
  return 0;
}

// Bytes of one stream were added at the end of the line buffer (from the old fill on).
// A partial line of the other stream before them is never joined with them: it ends
// where they begin.
void Appended(OsThreadChild& child, uint32_t oldFill, int stream) {
  if (child.tailStream >= 0 && child.tailStream != stream && oldFill > 0) child.cuts.push_back(oldFill);
  child.tailStream = child.line[child.fill - 1] == '\n' ? -1 : stream;
}

}  // namespace

void COsThreadImpl::ChildRelease() {
  OsThreadChild& child = m_child;
  CloseStreams(child);
  FreeLine(child);
  if (child.commandLine) OsMemFree(child.commandLine, OS_THREAD_SOURCE, __LINE__, 0x1100, true);
  child.commandLine = nullptr;
  const uint64_t handle = child.process.exchange(0, std::memory_order_acq_rel);
  if (handle != 0) {
    // A child that ended is collected; one still running is let go and runs on.
    (void)OsPortProcessReap(child.pid, false, nullptr);
    OsPortProcessWatchClose(static_cast<int>(handle));
  }
  OsPortEventClose(child.cancel.exchange(nullptr));
}

void COsThread::SetSpawnUser(int64_t userId) {
  IMPL_CHECK();
  m_posthreadimpl->m_child.user = userId < 0 ? -1 : userId;
}

EOSSTS COsThread::Spawn(int32_t flags, const char* program, const char* arg0, ...) {
  IMPL_CHECK(OS_STS_FAIL);
  OsThreadChild& child = m_posthreadimpl->m_child;
  if (!program) {
    OS_THREAD_LOG(1, "Spawn: a_szProgram is NULL...");
    return OS_STS_FAIL;
  }
  if (!arg0) {
    OS_THREAD_LOG(1, "Spawn: a_szArg0 is NULL...");
    return OS_STS_FAIL;
  }
  if (SpawnGetProcess() != 0) {
    OS_THREAD_LOG(1, "Spawn: This object already has something spawned...");
    return OS_STS_FAIL;
  }
  std::vector<const char*> arguments{arg0};
  va_list list;
  va_start(list, arg0);
  for (int i = 0; i < kMaxArguments; ++i) {
    const char* argument = va_arg(list, const char*);
    if (!argument || !argument[0]) break;
    arguments.push_back(argument);
  }
  va_end(list);
  FreeLine(child);

  uint32_t attempts = 1;
  const char* retryText = OsCfgValue(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCESPAWNRETRY, "");
  const unsigned long retry = strtoul(retryText ? retryText : "", OsCfgEndPtr(), 0);
  if ((flags & OS_SPAWNFLAGS_NORETRY) == 0 && retry != 0) {
    attempts = retry > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(retry);
    flags |= OS_SPAWNFLAGS_RETRY;
  }

  // The streams of an earlier child go; the cancel event stays for other threads.
  CloseStreams(child);
  ChildEnds ends;
  const bool stdio = (flags & OS_SPAWNFLAGS_STDIO) != 0;
  if (stdio) {
    if (!child.cancel.load(std::memory_order_acquire)) {
      OsPortEvent* cancel = OsPortEventCreate(false);
      if (!cancel) {
        OS_THREAD_LOG(1, "CreateNamedPipe failed...");
        return OS_STS_FAIL;
      }
      child.cancel.store(cancel, std::memory_order_release);
    } else {
      (void)OsPortEventReset(child.cancel.load(std::memory_order_acquire));  // an eventfd read cannot fail once made
    }
    if (!MakePipes(child, &ends)) {
      OS_THREAD_LOG(1, "CreateNamedPipe failed...");
      return OS_STS_FAIL;
    }
    child.stdio = true;
  }

  // A relative path would be taken from the child's own working directory.
  char path[OS_FILE_PATH_SIZE] = {};
  if (strchr(program, '/') ? OsFileGetFullPath(path, sizeof path, program) != OS_STS_SUCCESS
                           : (SStrCpy(path, sizeof path, program), false)) {
    OS_THREAD_LOG(1, "Spawn: CreateProcessW failed...<%s>", program);
    OS_THREAD_LOG(1, "Spawn: Failed to spawn...<%s>", program);
    CloseStreams(child);
    return OS_STS_FAIL;
  }
  char directory[OS_FILE_PATH_SIZE] = {};
  if (strchr(program, '/')) {
    OsFilePathCopy(directory, sizeof directory, path);
    uint32_t folder = 0;
    OsFilePathSplit(directory, &folder, nullptr);
    directory[folder < sizeof directory ? folder : sizeof directory - 1] = '\0';
    if (!directory[0]) SStrCpy(directory, sizeof directory, "/");
  }
  const char* desktop = OsCfgValue(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEDESKTOP, nullptr);
  OsPortIdentity identity;
  if (child.user >= 0 && (child.user > UINT32_MAX || !OsPortUserIdentity(static_cast<uint32_t>(child.user), &identity))) {
    OS_THREAD_LOG(1, "Spawn: no such user...%lld <%s>", static_cast<long long>(child.user), program);
    CloseStreams(child);
    return OS_STS_FAIL;
  }

  for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
    if (!child.commandLine) {
      child.commandLine =
          static_cast<char*>(OsMemAlloc(kCommandLineSize, OS_THREAD_SOURCE, __LINE__, 0x1100, true, nullptr));
      if (!child.commandLine) {
        OS_THREAD_LOG(1, "Spawn: OsMemAlloc failed...<%s>", program);
        CloseStreams(child);
        return OS_STS_FAIL;
      }
    }
    BuildCommandLine(child.commandLine, flags, path, arguments);
    if (OsLogGetLevel() != 0) {
      OS_THREAD_LOG(4, "Spawn: a_lSpawnFlags...0x%08x", static_cast<unsigned>(flags));
      OS_THREAD_LOG(4, "Spawn: command.........%s", child.commandLine);
      OS_THREAD_LOG(4, "Spawn: directory.......%s", directory[0] ? directory : "(none)");
      OS_THREAD_LOG(4, "Spawn: desktop.........%s", desktop && desktop[0] ? desktop : "(none)");
      OS_THREAD_LOG(4, "Spawn: attributes......0x%08x", Attributes(flags));
    }
    if (flags & OS_SPAWNFLAGS_FROMSERVICE) {
      // There is no console user's session to start a child in: a child never runs
      // with this process's rights by mistake.
      OS_THREAD_TRACE(4, "Spawn: service launch");
      OS_THREAD_LOG(1, "Spawn: CreateProcessAsUserW failed...<%s>", program);
      OS_THREAD_LOG(1, "Spawn: Failed to spawn...<%s>", program);
      CloseStreams(child);
      return OS_STS_FAIL;
    }
    OS_THREAD_TRACE(4, "Spawn: regular launch");
    if (!Launch(child, path, directory, arguments, ends, stdio, child.user >= 0 ? &identity : nullptr)) {
      OS_THREAD_LOG(1, "Spawn: Failed to spawn...<%s>", program);
      CloseStreams(child);
      return OS_STS_FAIL;
    }
    if (OsLogGetLevel() != 0) {
      OS_THREAD_LOG(4, "Spawn: dwProcessId.....%u", static_cast<unsigned>(child.pid));
      OS_THREAD_LOG(4, "Spawn: dwThreadId......%u", static_cast<unsigned>(child.pid));
      OS_THREAD_LOG(4, "Spawn: hProcess........%p",
                    reinterpret_cast<void*>(static_cast<uintptr_t>(child.process.load(std::memory_order_acquire))));
      OS_THREAD_LOG(4, "Spawn: hThread.........%p", static_cast<void*>(nullptr));
    }
    if ((flags & OS_SPAWNFLAGS_RETRY) == 0 || SurvivesWindow(child, program)) return OS_STS_SUCCESS;
    OS_THREAD_LOG(1, "Retry the spawn for...<%s>", program);
    Kill(child);
  }
  OS_THREAD_LOG(1, "Retry count exceeded...");
  return OS_STS_FAIL;
}

EOSSTS COsThread::SpawnReadLine(char* buffer, uint32_t size, uint32_t* length, int32_t timeoutMs) {
  IMPL_CHECK(OS_STS_FAIL);
  OsThreadChild& child = m_posthreadimpl->m_child;
  if (length) *length = 0;
  if (!child.line) {
    child.line = static_cast<char*>(OsMemAlloc(kLineCapacity, OS_THREAD_SOURCE, __LINE__, 0x1100, true, nullptr));
    if (!child.line) {
      OS_THREAD_LOG(1, "OsMemAlloc failed...");
      return OS_STS_FAIL;
    }
    memset(child.line, 0, kLineCapacity);
    child.capacity = kLineCapacity;
    child.fill = 0;
  }
  if (buffer && size > 0) memset(buffer, 0, size);
  const int64_t start = NowMs();
  for (;;) {
    const bool over = child.output < 0 && child.error < 0 && child.process.load(std::memory_order_acquire) == 0;
    const uint32_t held = HeldLine(child, over);
    if (held > 0) {
      if (!buffer || held >= size) {
        OS_THREAD_LOG(1, "Buffer is too small...%u %u", static_cast<unsigned>(held), static_cast<unsigned>(size));
        return OS_STS_FAIL;
      }
      memcpy(buffer, child.line, held);
      memmove(child.line, child.line + held, child.fill - held);
      child.fill -= held;
      for (uint32_t& cut : child.cuts) cut -= held;
      while (!child.cuts.empty() && child.cuts.front() == 0) child.cuts.pop_front();
      if (child.fill == 0) child.tailStream = -1;
      memset(child.line + child.fill, 0, child.capacity - child.fill);
      if (length) *length = held;
      return OS_STS_SUCCESS;
    }
    if (!child.stdio) {
      OS_THREAD_LOG(1, "Not set up for standard io...");
      return OS_STS_FAIL;
    }
    int32_t left = -1;
    if (timeoutMs >= 0) {
      const int64_t spent = NowMs() - start;
      left = spent >= timeoutMs ? 0 : static_cast<int32_t>(timeoutMs - spent);
    }
    uint32_t got = 0;
    int from = 0;
    const EOSSTS status = Collect(child, child.line + child.fill, child.capacity - child.fill, &got, left, &from);
    if (status == OS_STS_PROCESSEXITED && child.fill > 0) continue;  // the last line, without its line feed
    if (status != OS_STS_SUCCESS) return status;
    const uint32_t oldFill = child.fill;
    child.fill += got;
    Appended(child, oldFill, from);
  }
}

EOSSTS COsThread::SpawnRead(char* buffer, uint32_t size, uint32_t* count, int32_t timeoutMs) {
  IMPL_CHECK(OS_STS_FAIL);
  OsThreadChild& child = m_posthreadimpl->m_child;
  if (count) *count = 0;
  if (!child.stdio) {
    OS_THREAD_LOG(1, "Not set up for standard io...");
    return OS_STS_FAIL;
  }
  if (!buffer || size == 0) {
    OS_THREAD_LOG(1, "Buffer is too small...%u %u", 1u, static_cast<unsigned>(size));
    return OS_STS_FAIL;
  }
  uint32_t got = 0;
  int from = 0;
  const EOSSTS status = Collect(child, buffer, size, &got, timeoutMs, &from);
  if (count) *count = got;
  return status;
}

void COsThread::SpawnCancel() {
  IMPL_CHECK();
  OsPortEvent* cancel = m_posthreadimpl->m_child.cancel.load(std::memory_order_acquire);
  if (cancel) (void)OsPortEventSet(cancel);  // an eventfd write cannot fail once made
}

EOSSTS COsThread::SpawnWait(int32_t timeoutMs) {
  IMPL_CHECK(OS_STS_FAIL);
  return Ended(m_posthreadimpl->m_child, timeoutMs) ? OS_STS_SUCCESS : OS_STS_TIMEOUT;
}

void COsThread::SpawnTerminate(int32_t timeoutMs) {
  IMPL_CHECK();
  OsThreadChild& child = m_posthreadimpl->m_child;
  if (child.process.load(std::memory_order_acquire) == 0) return;
  OsPortProcessKill(child.pid);
  (void)Ended(child, timeoutMs);
}

bool COsThread::SpawnIsRunning() {
  IMPL_CHECK(false);
  return !Ended(m_posthreadimpl->m_child, 0);
}

uint64_t COsThread::SpawnGetProcess() {
  IMPL_CHECK(0);
  OsThreadChild& child = m_posthreadimpl->m_child;
  if (Ended(child, 0)) return 0;
  return child.process.load(std::memory_order_acquire);
}
