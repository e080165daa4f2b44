#pragma once
// A scripted button input for tests: each input event device (by its number in the
// path) is missing, fails to attach, or has an identity; the attached device's events
// come from a blocking queue the test feeds, read errors and sync notices included.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Dash/external/src/ButtonInput.h"

class ScriptedButtonInput final : public ButtonInput {
 public:
  enum class Kind { Missing, AttachFails, Present };
  struct Device {
    Kind kind = Kind::Missing;
    Identity identity;
  };

  // Every device missing until set.
  void SetDevice(int number, Device device);
  // Called at every Open with the count of opens so far (1 for the first), before the
  // device table is read: lets a device appear while the search waits.
  void SetOpenHook(std::function<void(unsigned opens)> hook);
  // Queues an event for Next; Fail makes every read without a queued event fail with
  // -error at once.
  void Push(ButtonInput::Event event);
  void PushKey(uint16_t code, int32_t value) { Push(Event{0, 1U, code, value}); }
  void FailReads(int error);
  // Wakes a blocked read for good: every later read fails with -ENODEV at once.
  void Shutdown();

  // Returns once every queued event was taken and a reader waits in Next again (false
  // after timeoutMs): what the reader did with the events is then done.
  bool AwaitDrained(int timeoutMs);

  unsigned Opens() const;
  unsigned Reads() const;
  // Descriptors opened and not yet released.
  unsigned OpenDescriptors() const;
  // The paths opened, in order.
  std::vector<std::string> Paths() const;

  int Open(const std::string& path) override;
  ButtonHandle* Attach(int fd) override;
  Identity Identify(ButtonHandle* handle) override;
  Event Next(ButtonHandle* handle, bool resync) override;
  void Release(ButtonHandle* handle, int fd) override;

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<int, Device> m_devices;
  std::map<int, int> m_fdDevice;  // descriptor -> device number
  std::function<void(unsigned)> m_openHook;
  std::deque<Event> m_events;
  std::vector<std::string> m_paths;
  int m_failure = 0;
  bool m_shutdown = false;
  bool m_waiting = false;
  int m_nextFd = 100;
  unsigned m_opens = 0U;
  unsigned m_reads = 0U;
};
