#pragma once
// The hub's USB link: the USB device agent (`WrenUsbDevice`, a process-wide singleton)
// and the gadget it runs on (`UsbGadget`), and the USB stall report, the callback of
// the hub's USB write watchdogs ("UsbSlaveDataOut" and the USB lock port).
//
// So far the agent is its smallest piece: it makes the gadget (`init`) but starts no
// event thread and has no endpoint table, so `connect` and `open` fail and every read
// and write is ENODEV. TubeMaster logs "Failure to open UsbDevice" on a configuration
// message then; a hub with the setting "USB_ENABLED" "OFF" never asks for it.
#include <cstdint>

#include "platform/libtracelog/DebugLog.h"
#include "platform/libwreniface/CommunicationAgent.h"
#include "wren/UsbGadget.h"

class WrenUsbDevice : public CommunicationAgent {
 public:
  static WrenUsbDevice& getInstance();

  bool init() override;
  bool connect() override;
  void disconnect() override;
  bool open(uint32_t lockId, uint16_t connection) override;
  bool close(uint16_t connection) override;
  int read(ReadPortType port, void* buffer, uint32_t size, uint32_t* length, uint16_t connection) override;
  int write(ReadPortType port, const void* data, uint32_t size, uint32_t* written, uint16_t connection) override;
  void setLogLevel(int level) { m_log.setLogLevel(level); }
  ~WrenUsbDevice() override;

 protected:
  WrenUsbDevice();

 private:
  DebugLog m_log;
};

// Sends SHARED_EVENTMGR_NT_EVENT_SIG with the event id EVENT_USB_WRITE_STALLED and
// data 1 to the engine's mailbox "IpcRx"; nothing answers it. The argument is the
// watchdog's user data, unused.
void usbStallReport(void* unused);
