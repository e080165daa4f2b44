#pragma once
// What the remote-control tests share: a host process's USB connection to the simulated
// device (claimed or not, the interrupt pipe with the named objects its flags ask for),
// and a second host process, which is this test program again running only the role
// case RemoteHelper.DISABLED_Role (started afresh, so it inherits no thread of the test).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/core/os_cosstring.h"
#include "hostlib/port/event.h"
#include "hostlib/port/namedsync.h"
#include "hostlib/port/usbpipe.h"
#include "hostlib/port/waitset.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "tests/hostlib/scanner_usb/usb_rig.h"

extern char** environ;

constexpr int32_t kRcVid = 0x1a2b;
constexpr int32_t kRcPid = 0x3c4d;
constexpr const char* kRcSerial = "SER1";

inline std::string RcObjectName(const char* suffix) {
  char name[400];
  OsUsbNamedObjectName(name, sizeof name, kRcVid, kRcPid, kRcSerial, OS_USBPIPE_INTERRUPT, suffix);
  return std::string("Global\\") + name;
}

inline OsPortWaitResult RcWaitOn(uint32_t handle, int32_t timeoutMs) {
  const OsPortWaitItem item{OS_PORT_WAITITEM_SYNC, handle};
  size_t index = 0;
  return OsPortWaitAny(&item, 1, timeoutMs, &index);
}

// Whether a thread other than the caller's can take the pipe's owner mutex at once (the
// mutex belongs to a thread, so this tells whether anyone holds it).
inline bool RcMutexFree() {
  bool free = false;
  std::thread other([&free] {
    const uint32_t mutex = OsPortSyncOpen(RcObjectName("mutex").c_str(), true);
    if (mutex == 0) return;
    const OsPortWaitResult result = RcWaitOn(mutex, 0);
    free = result == OS_PORT_WAITANY_SIGNALLED || result == OS_PORT_WAITANY_ABANDONED;
    if (free) (void)OsPortSyncRelease(mutex);  // taken just now by this thread
    OsPortSyncClose(mutex);
  });
  other.join();
  return free;
}

class RcConnection {
 public:
  RcConnection(const std::string& folder, bool claim, uint32_t flags) {
    OsPortUsbDevice* control = OsPortUsbDeviceOpen(folder.c_str());
    info.apipe[OS_USBPIPE_CONTROL].posdevice = control;
    if (control != nullptr && claim) claimed = OsPortUsbDeviceClaim(control) == 0;
    OsUsbPipeRecord& record = info.apipe[OS_USBPIPE_INTERRUPT];
    if (control != nullptr) record.pospipe = OsPortUsbPipeOpen(control, kEpInterrupt, false);
    record.u8Address = 0x83;
    record.overlapped.event = OsPortEventCreate(false);
    record.poseventCancel = OsPortEventCreate(false);
    OsUsbPipeWaitSetBuild(&record);
    info.osusbfind.eosusbwire = OS_USBWIRE_USB;
    info.osusbfind.eosusbconnection = OS_USBCONNECTION_CONNECTED;
    info.osusbfind.lVid = kRcVid;
    info.osusbfind.lPid = kRcPid;
    SStrCpy(info.osusbfind.szSerialNumber, sizeof info.osusbfind.szSerialNumber, kRcSerial);
    info.eosusbconnection = OS_USBCONNECTION_CONNECTED;
    impl = new COsUsbImpl(nullptr, nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr, nullptr, 0,
                          nullptr, 0, true);
    impl->m_posusbinfo = &info;
    impl->m_lIsOpen = 1;
    impl->m_osusbopen.pipe[0].eosusbpipe = OS_USBPIPE_INTERRUPT;
    impl->m_osusbopen.pipe[0].flag = flags;
    objects = impl->OpenPipeRemoteObjects(OS_USBPIPE_INTERRUPT, flags);
  }
  ~RcConnection() {
    impl->ClosePipeMutexes();
    OsUsbPipeRecordsFree(&info);
    impl->m_posusbinfo = nullptr;
    delete impl;
  }
  RcConnection(const RcConnection&) = delete;
  RcConnection& operator=(const RcConnection&) = delete;

  // The wait for a device event on the interrupt pipe, as the interrupt reader makes it.
  EOSSTS WaitEvent(void* data, uint32_t size, uint32_t* count, OsUsbCallbackInfo* record, int32_t timeout = 20000) {
    return impl->LocalDeviceIoControl(OS_USBPIPE_INTERRUPT, OS_IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, data, size,
                                      count, timeout, record, nullptr, 0, true);
  }
  EOSSTS Request(int32_t op, const void* data = nullptr, uint32_t size = 0) {
    return impl->RemoteControl(kRcVid, kRcPid, kRcSerial, OS_USBPIPE_INTERRUPT, op, size, data);
  }

  OsUsbInfo info{};
  COsUsbImpl* impl = nullptr;
  bool claimed = false;
  EOSSTS objects = OS_STS_FAIL;
};

// A second host process in a role; its settings go in NVQ_RCTEST_* variables. It reads
// single bytes from descriptor 3 and writes them to descriptor 4.
class RcHelper {
 public:
  RcHelper(const std::string& role, const std::map<std::string, std::string>& settings) {
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("NVQ_RCTEST_ROLE=" + role);
    for (const auto& s : settings) env.push_back("NVQ_RCTEST_" + s.first + "=" + s.second);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=RemoteHelper.DISABLED_Role",
                disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {&self[0], &filter[0], &disabled[0], nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, down[0], 3);
    posix_spawn_file_actions_adddup2(&actions, up[1], 4);
    const int spawned = posix_spawn(&m_pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(down[0]);
    close(up[1]);
    m_to = down[1];
    m_from = up[0];
    if (spawned != 0) m_pid = -1;
  }
  ~RcHelper() {
    if (m_pid > 0 && !m_reaped) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_to >= 0) close(m_to);
    if (m_from >= 0) close(m_from);
  }
  RcHelper(const RcHelper&) = delete;
  RcHelper& operator=(const RcHelper&) = delete;
  pid_t Pid() const { return m_pid; }
  void Send(char c) { (void)!write(m_to, &c, 1); }
  // One byte from the helper; false when it ended first.
  bool Receive() {
    char c;
    return read(m_from, &c, 1) == 1;
  }
  // The helper's exit code (0: its case passed), -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    if (m_pid <= 0 || waitpid(m_pid, &status, 0) != m_pid) return -1;
    m_reaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t m_pid = -1;
  bool m_reaped = false;
  int m_to = -1;
  int m_from = -1;
};
