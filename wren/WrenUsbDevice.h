#pragma once
// The hub's USB link: the USB device agent (`WrenUsbDevice`, a process-wide singleton)
// and the gadget it runs on (`UsbGadget`), and the USB stall report, the callback of
// the hub's USB write watchdogs ("UsbSlaveDataOut" and the USB lock port).
//
// The agent runs one event thread per configuration, turning the gadget's ep0 events
// into 0x103 (configured, after a 2-s debounce) and 0x104 (unconfigured) for
// TubeMaster, and serves the six endpoint files of the current configuration.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/libtracelog/DebugLog.h"
#include "platform/libwreniface/CommunicationAgent.h"
#include "wren/CountdownTimer.h"
#include "wren/UsbGadget.h"

class WrenUsbDevice : public CommunicationAgent {
 public:
  static WrenUsbDevice& getInstance();
  // An agent on another gadget, with the debounce counted in ticks of debounceTick
  // (tests shorten it).
  explicit WrenUsbDevice(UsbGadget& gadget, std::chrono::milliseconds debounceTick = std::chrono::seconds(1));

  bool init() override;
  bool connect() override;
  void disconnect() override;
  bool open(uint32_t lockId, uint16_t connection) override;
  bool close(uint16_t connection) override;
  int read(ReadPortType port, void* buffer, uint32_t size, uint32_t* length, uint16_t connection) override;
  int write(ReadPortType port, const void* data, uint32_t size, uint32_t* written, uint16_t connection) override;
  bool getAddressList(PortAddresses* addresses) override;
  void setLogLevel(int level) { m_log.setLogLevel(level); }
  ~WrenUsbDevice() override;

  enum DebounceState { kDebounceIdle = 16, kDebouncing = 17, kDebounced = 18 };
  int debounceState() const { return m_debounceState.load(); }
  // The ids the gadget presents to a host (what the host enumerated).
  uint16_t presentedVendorId() const { return m_gadget.vendorId(); }
  uint16_t presentedProductId() const { return m_gadget.productId(); }

 protected:
  WrenUsbDevice();

 private:
  // Roles in the endpoint tables.
  enum Role { kLockIn = 0, kLockOut, kDataIn, kDataOut, kEventIn, kEventOut, kRoles };

  // One endpoint file: a read or write holds it for the length of its call, and the
  // descriptor closes only once no call uses it. A closed one that calls still use is
  // set aside (m_retired) until the last of them leaves, so its role opens afresh at once.
  struct Endpoint {
    int fd = -1;
    int users = 0;
  };

  void eventThread(int cfgNum);
  void handleEvent(int cfgNum, const usbffs::Event& event, unsigned* suspendCount);
  void completeDebounce();  // with m_mutex held
  static void debounceExpired(void* agent);
  int takeEndpoint(int role);
  // Ends the use of fd, a descriptor takeEndpoint gave for role.
  void releaseEndpoint(int role, int fd);
  static int readRole(ReadPortType port);
  static int writeRole(ReadPortType port);

  const uint16_t* m_endpoints;  // the current configuration's table, or none
  DebugLog m_log;
  UsbGadget& m_gadget;
  std::atomic<bool> m_hostConnected;
  std::thread m_usbConfig1EventThread;
  std::thread m_usbConfig2EventThread;
  std::atomic<bool> m_usbConfig1EventThreadRunning;
  std::atomic<bool> m_usbConfig2EventThreadRunning;
  Endpoint m_endpointFiles[kRoles];
  std::vector<Endpoint> m_retired;  // closed, still used by a read or write
  int m_currentConfig;
  int m_enablingConfig;
  std::mutex m_mutex;  // the table, the configurations and the opening of endpoints
  std::mutex m_endpointMutex;  // the endpoint files' use counts (never held across I/O)
  CountdownTimer m_debounceTimer;
  std::atomic<int> m_debounceState;
  int m_wake[2];  // wakes the event threads' waits on ep0
};

// Sends SHARED_EVENTMGR_NT_EVENT_SIG with the event id EVENT_USB_WRITE_STALLED and
// data 1 to the engine's mailbox "IpcRx"; nothing answers it. The argument is the
// watchdog's user data, unused.
void usbStallReport(void* unused);
