#pragma once
// SimUsbDevice: a USB scanner as the host USB transport's simulation build sees it (the
// wire of hostlib/port/usbsimwire.h). It serves a device folder: the "endpoints" file,
// a "control" socket for the control handle and an "ep<i>" socket per endpoint, from a
// thread of its own, so any number of host processes can reach it.
//
// What a test scripts: the descriptors, the channel information and the endpoint list
// (any number of entries); IN data per endpoint (and for control requests); transfers
// held pending until the test completes them; one error per call, answered at once or at
// completion; unplug and replug. OUT data, control requests, resets, time-outs, cancels
// and claims are recorded. The interface is claimed by one process at a time; endpoint
// transfers of any other process are refused with access denied.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/port/usbpipe.h"

namespace usbdevice {

// The target of a call: an endpoint index, or the control handle.
constexpr int kControl = -1;

// One interface of one configuration and its endpoints (a device of several).
struct SimUsbInterface {
  uint8_t configuration;
  uint8_t number;
  std::vector<OsPortUsbEndpoint> endpoints;
};

// The other side of a device in forwarding mode (a virtual cable): endpoint transfers
// and control requests go to it instead of the script. It is called on the serving
// thread with the device's lock held, so it answers at once and never waits; "not yet"
// keeps the transfer pending (a NAK) until the forwarder calls Poke.
class SimUsbForward {
 public:
  virtual ~SimUsbForward() = default;
  // An endpoint's transfer (index over every interface's endpoints): a write's data, or
  // a read of up to want bytes into *in. True when it ended (*error 0 or the error).
  virtual bool Transfer(int endpoint, bool write, const std::vector<uint8_t>& data, uint32_t want,
                        std::vector<uint8_t>* in, uint32_t* error) = 0;
  // A control request (type: 0 standard, 1 class, 2 vendor): the data of a
  // host-to-device one, or a read of up to length bytes into *in. True when answered.
  virtual bool Request(uint8_t type, uint8_t request, uint16_t value, uint16_t index, bool deviceToHost,
                       const std::vector<uint8_t>& data, uint32_t length, std::vector<uint8_t>* in,
                       uint32_t* error) = 0;
};

class SimUsbDevice {
 public:
  explicit SimUsbDevice(std::string folder);
  ~SimUsbDevice();
  SimUsbDevice(const SimUsbDevice&) = delete;
  SimUsbDevice& operator=(const SimUsbDevice&) = delete;

  // Before Plug (or between Unplug and Plug).
  void SetEndpoints(const std::vector<OsPortUsbEndpoint>& endpoints);
  // Several configurations and interfaces: the endpoint file gets a section per
  // interface, the sockets are numbered over all of them, and the endpoint list request
  // answers for the interface the host names. The first configuration is the current
  // one until a SET_CONFIGURATION succeeds.
  void SetInterfaces(const std::vector<SimUsbInterface>& interfaces);
  // Forwarding mode (null: the script again). The forwarder outlives the device's use of
  // it: Unplug or destroy the device before the forwarder.
  void SetForward(SimUsbForward* forward);
  // Makes the serving thread ask the forwarder again about pending transfers.
  void Poke() { Wake(); }
  void SetChannelInfo(const OsPortUsbChannelInfo& info);
  void SetDescriptor(const OsPortUsbDeviceDescriptor& descriptor);

  // Writes the endpoint file, listens and serves. False when a socket cannot be made.
  bool Plug();
  // Ends every host connection (their operations end as gone) and removes the sockets.
  void Unplug();

  // One IN transfer's bytes for a read or event wait of the endpoint, or (kControl) for
  // the next control request or class request that reads.
  void QueueIn(int target, const std::vector<uint8_t>& bytes);
  // Holds the target's transfers pending until Complete (on) or lets them run (off).
  void Hold(int target, bool hold);
  // Completes the target's oldest pending transfer (a read without queued data ends
  // with 0 bytes). False when none is pending.
  bool Complete(int target);
  // The next call on the target fails with error: at once, or when it completes.
  void Inject(int target, uint32_t error, bool atCompletion);
  // Transfers of the target that are pending now.
  size_t Pending(int target);
  // Waits up to timeoutMs until the target has at least n pending transfers.
  bool WaitPending(int target, size_t n, int timeoutMs);

  // OUT transfers of an endpoint (control: the data of host-to-device requests).
  std::vector<std::vector<uint8_t>> Out(int target);
  // What happened, one line each: "claim <pid>", "claim refused <pid>", "release <pid>",
  // "request offset=<v> length=<n> index=<i> request=<r> type=<t> in=<0|1>",
  // "reset type=<t> address=<a>", "timeouts <r> <w> <e>", "cancel <target>",
  // "class <n>", "refused <target> <error>", "failed <target> <error>".
  std::vector<std::string> Log();
  void ClearLog();
  // Waits up to timeoutMs for a log line that starts with prefix.
  bool WaitLog(const std::string& prefix, int timeoutMs);

  const std::string& Folder() const { return m_folder; }

 private:
  struct Operation {
    int fd;
    uint32_t id;
    uint16_t op;
    uint32_t want;               // bytes wanted back, or a write's total
    std::vector<uint8_t> input;  // the start's payload (control input, write data)
    bool complete = false;       // every byte of a write arrived
    uint32_t error = 0;          // injected at completion
  };
  struct Connection {
    int fd;
    int target;
    pid_t pid;
  };
  struct Injection {
    uint32_t error;
    bool atCompletion;
  };

  void Serve();
  void Accept(int listener, int target);
  void Drop(int fd);
  void Handle(int fd, const std::vector<uint8_t>& message);
  void Progress();
  bool Finish(Operation& op, bool forced);
  void Send(int fd, uint8_t kind, uint16_t op, uint32_t id, uint32_t error, uint32_t length, const void* payload,
            size_t size);
  void Answer(Operation& op, const std::vector<uint8_t>& bytes);
  void Wake();
  void Note(const std::string& line);

  std::string m_folder;
  std::vector<OsPortUsbEndpoint> m_endpoints;
  std::vector<SimUsbInterface> m_interfaces;
  uint8_t m_configuration = 0;
  SimUsbForward* m_forward = nullptr;
  OsPortUsbChannelInfo m_channel{8, 512, 512};
  OsPortUsbDeviceDescriptor m_descriptor{};

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::thread m_thread;
  bool m_plugged = false;
  bool m_stop = false;
  bool m_unplug = false;  // asked of the serving thread, which owns the descriptors
  int m_wake = -1;
  std::map<int, int> m_listeners;  // fd -> target
  std::map<int, Connection> m_connections;
  std::deque<Operation> m_operations;
  std::map<int, std::deque<std::vector<uint8_t>>> m_in;
  std::map<int, std::vector<std::vector<uint8_t>>> m_out;
  std::map<int, bool> m_hold;
  std::map<int, std::deque<Injection>> m_inject;
  int m_claimFd = -1;
  pid_t m_claimPid = 0;
  std::vector<std::string> m_log;
};

// The fixture program's loop: commands from standard input, one a line (see main.cpp).
int Run(int argc, char** argv);

}  // namespace usbdevice
