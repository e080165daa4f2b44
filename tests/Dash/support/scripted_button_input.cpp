/*
 * Plays input devices to a reader from a test's script. The test fills the device table and the
 * event queue, while the reader opens a path, attaches, identifies the device and then blocks in
 * Next. One mutex guards the shared state, and one condition variable serves both directions: it
 * wakes the reader for events, failure or shutdown, and AwaitDrained when the reader waits again.
 */
#include "tests/Dash/support/scripted_button_input.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace {
// The device number at the end of ".../eventN", or -1.
int DeviceNumber(const std::string& path) {
  // The last "event" in the path counts, and only digits may follow: ".../event3" gives 3, while
  // ".../event3x" and a bare ".../event" give -1.
  const size_t at = path.rfind("event");
  if (at == std::string::npos || at + 5U >= path.size()) return -1;
  char* end = nullptr;
  const long number = std::strtol(path.c_str() + at + 5U, &end, 10);
  return *end == '\0' ? static_cast<int>(number) : -1;
}
}  // namespace

// The handles are the device numbers plus one behind the opaque pointer.
static ButtonHandle* HandleOf(int device) { return reinterpret_cast<ButtonHandle*>(static_cast<intptr_t>(device + 1)); }
// The plus one keeps device 0 from becoming the null pointer that Attach returns on failure.
static int DeviceOf(ButtonHandle* handle) { return static_cast<int>(reinterpret_cast<intptr_t>(handle)) - 1; }

void ScriptedButtonInput::SetDevice(int number, Device device) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_devices[number] = std::move(device);
}

void ScriptedButtonInput::SetOpenHook(std::function<void(unsigned)> hook) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_openHook = std::move(hook);
}

void ScriptedButtonInput::Push(Event event) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_events.push_back(event);
  m_changed.notify_all();
}

void ScriptedButtonInput::FailReads(int error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_failure = error;
  m_changed.notify_all();
}

void ScriptedButtonInput::Shutdown() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_shutdown = true;
  m_changed.notify_all();
}

bool ScriptedButtonInput::AwaitDrained(int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // An empty queue alone is not enough, since the reader may still be working on the last event it
  // took; m_waiting shows that it came back.
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [this] { return m_waiting && m_events.empty(); });
}

unsigned ScriptedButtonInput::Opens() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_opens;
}

unsigned ScriptedButtonInput::Reads() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_reads;
}

unsigned ScriptedButtonInput::OpenDescriptors() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<unsigned>(m_fdDevice.size());
}

std::vector<std::string> ScriptedButtonInput::Paths() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_paths;
}

int ScriptedButtonInput::Open(const std::string& path) {
  std::function<void(unsigned)> hook;
  unsigned opens = 0U;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    opens = ++m_opens;
    m_paths.push_back(path);
    hook = m_openHook;
  }
  // Called without the mutex, because the hook may call SetDevice, which locks it; the lookup
  // below then sees the new device.
  if (hook) hook(opens);
  std::lock_guard<std::mutex> lock(m_mutex);
  const int number = DeviceNumber(path);
  const auto found = m_devices.find(number);
  if (found == m_devices.end() || found->second.kind == Kind::Missing) return -1;
  const int fd = m_nextFd++;
  m_fdDevice[fd] = number;
  return fd;
}

ButtonHandle* ScriptedButtonInput::Attach(int fd) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto fdFound = m_fdDevice.find(fd);
  if (fdFound == m_fdDevice.end()) return nullptr;
  const Device& device = m_devices[fdFound->second];
  // A device of kind AttachFails fails only here, so its descriptor still counts as open until
  // Release.
  return device.kind == Kind::Present ? HandleOf(fdFound->second) : nullptr;
}

ButtonInput::Identity ScriptedButtonInput::Identify(ButtonHandle* handle) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_devices[DeviceOf(handle)].identity;
}

ButtonInput::Event ScriptedButtonInput::Next(ButtonHandle*, bool) {
  std::unique_lock<std::mutex> lock(m_mutex);
  ++m_reads;
  m_waiting = true;
  m_changed.notify_all();
  m_changed.wait(lock, [this] { return m_shutdown || m_failure != 0 || !m_events.empty(); });
  m_waiting = false;
  Event event;
  // Queued events go out before a shutdown or failure is reported, and shutdown wins over failure.
  if (!m_events.empty()) {
    event = m_events.front();
    m_events.pop_front();
  } else if (m_shutdown) {
    event.status = -ENODEV;
  } else {
    event.status = -m_failure;
  }
  return event;
}

void ScriptedButtonInput::Release(ButtonHandle*, int fd) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fdDevice.erase(fd);
}
