#pragma once
// The scanner as a USB device: one configfs gadget "g1" with two configurations
// ("WindowsConfig": one interface of six bulk endpoints; "LinuxConfig": one of four for
// lock and data and one of two for events), each interface a FunctionFS function served
// from user space. A process-wide singleton; tests make their own with another back end.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/libtracelog/DebugLog.h"
#include "wren/UsbDescriptors.h"
#include "wren/UsbGadgetBackend.h"

// The maker's USB vendor id, presented by the gadget and named in its lock replies.
constexpr uint16_t kUsbVendorId = 0x1234;
// The interface-1 mark of a configuration-2 endpoint address.
constexpr uint16_t kUsbInterface1Mark = 0x100;

class UsbGadget {
 public:
  static UsbGadget& getInstance();
  explicit UsbGadget(std::unique_ptr<UsbGadgetBackend> backend);
  virtual ~UsbGadget();

  // Fills the attributes, strings and blobs, creates the gadget and mounts its three
  // functions; false when the gadget could not be created.
  [[nodiscard]] bool init();
  // Writes each function's descriptors and strings to its ep0 file and binds the gadget
  // to its controller: 0, or a negative error.
  [[nodiscard]] int start();
  void closeGadget();
  // Binds the gadget to its controller, or takes it off; false when the write failed.
  [[nodiscard]] bool bind();
  [[nodiscard]] bool unbind();
  // The descriptor of the endpoint file of address in configuration cfgNum, or a
  // negative error (-5 for a configuration other than 1 and 2).
  [[nodiscard]] int openEndpoint(int cfgNum, uint16_t epAddr);
  [[nodiscard]] int closeEndpoint(int fd);
  // Reads the ep0 file of configuration 1 (or 2) interface 0 until at least one whole
  // event has arrived and copies the whole events to events (room for 5): their number,
  // 0 after a read error. Bytes of an event cut by a read are kept for the next call.
  [[nodiscard]] int waitForConfig1Events(usbffs::Event* events);
  [[nodiscard]] int waitForConfig2Events(usbffs::Event* events);
  // Answers a setup request read from the ep0 file of configuration cfgNum's interface 0
  // and tells a set configuration (setConfig) or a reset (reset); true when it was
  // handled, else ep0 is stalled.
  [[nodiscard]] bool processSetupEvent(int cfgNum, const usbffs::Event& event, bool* setConfig, bool* reset);
  void setLogLevel(int level) { m_log.setLogLevel(level); }
  // A descriptor whose becoming readable ends every wait for events (-1: none).
  void setWakeDescriptor(int fd) { m_wakeFd.store(fd); }

  // The ids the gadget presents (after `init`; before it the defaults).
  uint16_t vendorId() const { return m_gadgetAttrs.idVendor; }
  uint16_t productId() const { return m_presentedProduct.load(); }
  const UsbGadgetStrings& strings() const { return m_gadgetStrs; }

 protected:
  UsbGadget();

 private:
  UsbGadget(const UsbGadget&) = delete;
  UsbGadget& operator=(const UsbGadget&) = delete;

  void fillAttributes();
  [[nodiscard]] int createGadget();
  void execute(const std::string& command, int result);
  [[nodiscard]] int writeEp0(int fd, const std::string& path, const void* data, size_t size);
  [[nodiscard]] int waitForEvents(int fd, usbffs::EventAssembler& assembler, const char* name,
                                  usbffs::Event* events);

  UsbGadgetAttributes m_gadgetAttrs;
  UsbGadgetStrings m_gadgetStrs;
  UsbConfigAttributes m_cfg1Attrs;
  std::string m_cfg1Strs;
  usbffs::Cfg1Intf0Descriptors m_cfg1Intf0Descriptors;
  std::string m_cfg2Strs;
  UsbConfigAttributes m_cfg2Attrs;
  usbffs::Cfg2Intf0Descriptors m_cfg2Intf0Descriptors;
  usbffs::Cfg2Intf1Descriptors m_cfg2Intf1Descriptors;
  std::unique_ptr<UsbGadgetBackend> m_backend;  // the gadget, configuration and function handles
  DebugLog m_log;
  int m_gadgetCfg1Intf0Ep0;
  int m_gadgetCfg2Intf0Ep0;
  int m_gadgetCfg2Intf1Ep0;
  std::string m_gadgetCfg1Intf0Ep0Path;
  std::string m_gadgetCfg2Intf0Ep0Path;
  std::string m_gadgetCfg2Intf1Ep0Path;
  // What each event reader kept of an event cut by its last read.
  usbffs::EventAssembler m_cfg1Events;
  usbffs::EventAssembler m_cfg2Events;
  std::atomic<int> m_wakeFd{-1};
  // The product id as init fixed it, for the lock port's thread (init may run again).
  std::atomic<uint16_t> m_presentedProduct{usbffs::kDefaultProductId};
};
