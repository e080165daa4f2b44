#pragma once
// UsbCable: a virtual USB cable between the host library's simulated transport and the
// hub's USB gadget in the simulation build. Never part of a deliverable.
//
// Device face: `FakeUdc` at the three functions' ep0 files (it records the descriptor
// blobs the gadget writes and carries ENABLE and DISABLE to it), and the functions'
// endpoint files "ep" + the address's low seven bits, each a listening SOCK_SEQPACKET
// socket served here. Host face: a `SimUsbDevice` in forwarding mode on the host's
// device folder (configuration 1: one interface; configuration 2: interfaces 0 and 1),
// whose device descriptor comes from the gadget's attributes as configfs shows them.
//
// Rules (high speed only, 512-byte packets):
// - Host to gadget: a host write is one transfer; one of whole packets ends with the
//   zero-length packet the host's stack adds. It waits (NAK) until the gadget has the
//   endpoint file open and the cable has passed on the transfer before.
// - Gadget to host: each gadget write is one transfer in packets of the maximum size; a
//   host read ends when its length is filled or a short packet (a zero-length one too)
//   ends the transfer, and the rest waits for the next read. A zero-length packet that
//   would end a read with nothing is passed over, as the host's stack does. The cable
//   adds no zero-length packet of its own.
// - SET_CONFIGURATION N (or an open asking for N): DISABLE to the old configuration's
//   functions, then (once the hub closed their endpoint files, or after 5 s when the
//   cable ends them) ENABLE to N's. Plug enables configuration 1,
//   as a host stack configures a new device; unplug disables it and ends every host
//   operation as a lost device.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/usbdevice/lib/usbdevice.h"

class FakeUdc;

namespace usbcable {

struct CableFolders {
  std::string deviceDir;   // holds the functions' mount points "gadgetcfg1intf0", ...
  std::string sysRoot;     // the redirected "/sys" (configfs attributes, UDC, speed)
  std::string hostFolder;  // the device folder the host opens
};

class UsbCable : public usbdevice::SimUsbForward {
 public:
  explicit UsbCable(const CableFolders& folders);
  ~UsbCable() override;
  UsbCable(const UsbCable&) = delete;
  UsbCable& operator=(const UsbCable&) = delete;

  // Waits up to ms for the gadget's descriptor blobs, reads its attributes, serves the
  // host face and enables configuration 1. False with why.
  bool Plug(int ms, std::string* why);
  // Disables the configuration and ends the host face (host operations end as a lost
  // device; the folder's files go).
  void Unplug();
  uint8_t Configuration();

  // What happened, one line each: "enable C", "disable C", "configuration C",
  // "plugged", "unplugged", "open EP" (the gadget opened an endpoint file, "f<i>/ep<n>"),
  // "closed EP", "refused REQUEST".
  std::vector<std::string> Log();
  bool WaitLog(const std::string& line, int ms);
  FakeUdc& Udc() { return *m_udc; }
  usbdevice::SimUsbDevice& Device() { return m_device; }

  // SimUsbForward.
  bool Transfer(int endpoint, bool write, const std::vector<uint8_t>& data, uint32_t want, std::vector<uint8_t>* in,
                uint32_t* error) override;
  bool Request(uint8_t type, uint8_t request, uint16_t value, uint16_t index, bool deviceToHost,
               const std::vector<uint8_t>& data, uint32_t length, std::vector<uint8_t>* in,
               uint32_t* error) override;

 private:
  // A piece of an IN transfer: bytes in whole packets, ending the transfer when its last
  // packet is short (or it is a zero-length packet).
  struct Segment {
    std::vector<uint8_t> bytes;
    size_t at = 0;
    bool ends = false;
  };
  struct Endpoint {
    int function = 0;
    uint8_t configuration = 0;
    uint8_t address = 0;
    std::string path;
    int listener = -1;
    int connection = -1;  // the gadget's open file
    std::deque<Segment> in;  // gadget to host
    size_t inBytes = 0;
    std::deque<std::string> out;  // host to gadget: messages not yet sent
  };

  void Serve();
  void Wake();
  void Note(const std::string& line);
  void CloseConnection(Endpoint& e);
  void SwitchTo(std::unique_lock<std::mutex>& lock, uint8_t configuration);
  bool SendEvent(uint8_t configuration, uint8_t type);
  bool ReadIn(Endpoint& e, uint32_t want, bool consume, std::vector<uint8_t>* bytes);

  CableFolders m_folders;
  std::unique_ptr<FakeUdc> m_udc;
  usbdevice::SimUsbDevice m_device;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Endpoint> m_endpoints;  // the host's endpoint index
  uint8_t m_configuration = 0;
  bool m_plugged = false;
  bool m_stop = false;
  int m_wake = -1;
  std::thread m_thread;
  std::vector<std::string> m_log;
};

// The program's command loop (see sim/usbcable/README.md).
int Run(int argc, char** argv);

}  // namespace usbcable
