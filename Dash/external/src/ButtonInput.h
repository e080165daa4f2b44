#pragma once
// The seam between the panel's button reader and the kernel's input devices: open a
// device, attach the input library to it, read its identity, take its next event
// (blocking), release it. The program uses libevdev; tests script the devices.
#include <cstdint>
#include <string>

// Opaque: the input library's handle of an attached device.
struct ButtonHandle;

class ButtonInput {
 public:
  struct Identity {
    std::string name;
    int bus = 0;
    int vendor = 0;
    int product = 0;
  };
  // status as libevdev's next-event read gives it: 0 an event, 1 a sync notice (the
  // event is SYN_DROPPED, or during a resync the resynchronised state), negative an
  // error number (-EAGAIN ends a resync).
  struct Event {
    int status = 0;
    uint16_t type = 0;
    uint16_t code = 0;
    int32_t value = 0;
  };

  virtual ~ButtonInput() = default;
  // A descriptor opened read-only and close-on-exec, or -1.
  virtual int Open(const std::string& path) = 0;
  // The handle of the device behind fd, or nullptr (fd stays open: the caller closes it).
  virtual ButtonHandle* Attach(int fd) = 0;
  virtual Identity Identify(ButtonHandle* handle) = 0;
  // The next event; blocks until there is one. resync: the read after a sync notice.
  virtual Event Next(ButtonHandle* handle, bool resync) = 0;
  // Frees the handle (may be nullptr) and closes fd (may be -1).
  virtual void Release(ButtonHandle* handle, int fd) = 0;
};

// The libevdev back end (one per process).
ButtonInput& ButtonInputLibevdev();
// The program's back end: libevdev; in the simulation build a device path that is a
// local socket is the key device simulator (sim/buttonsim) instead.
ButtonInput& ButtonInputProgram();
