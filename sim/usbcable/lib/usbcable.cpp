// The cable: one thread serves the gadget's endpoint files (the device face); the host
// face's serving thread asks through the forwarding calls, under this object's lock,
// and is woken (Poke) whenever the device face changed.
#include "sim/usbcable/lib/usbcable.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "sim/usbcable/lib/gadget_blob.h"
#include "sim/usbgadget/lib/fake_udc.h"

namespace usbcable {
namespace {

constexpr size_t kPacket = 512;         // high speed
constexpr size_t kChunk = 32768;        // the gadget files' message part
constexpr size_t kInBound = 4u << 20;   // gadget bytes held for the host before the cable stops reading
constexpr uint8_t kEnable = 2, kDisable = 3;

// The functions: mount point, configuration, interface number in the configuration.
struct Function {
  const char* folder;
  uint8_t configuration;
  uint8_t interface;
};
const Function kFunctions[] = {
    {"gadgetcfg1intf0", 1, 0},
    {"gadgetcfg2intf0", 2, 0},
    {"gadgetcfg2intf1", 2, 1},
};

std::vector<std::string> MountPoints(const std::string& deviceDir) {
  std::vector<std::string> folders;
  for (const Function& f : kFunctions) folders.push_back(deviceDir + "/" + f.folder);
  return folders;
}

// The first line of an attribute file; empty when missing.
std::string Attribute(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

bool ReadHex16(const std::string& path, uint16_t* value, std::string* why) {
  const std::string text = Attribute(path);
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text.c_str(), &end, 16);
  if (text.empty() || *end != '\0' || parsed > 0xFFFF) {
    *why = "no attribute " + path;
    return false;
  }
  *value = static_cast<uint16_t>(parsed);
  return true;
}

int Listen(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  (void)::unlink(path.c_str());  // a file left by an earlier run
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

UsbCable::UsbCable(const CableFolders& folders)
    : m_folders(folders),
      m_udc(new FakeUdc(MountPoints(folders.deviceDir), folders.sysRoot)),
      m_device(folders.hostFolder) {
  m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wake < 0) throw std::runtime_error("eventfd");
  m_thread = std::thread([this] { Serve(); });
}

UsbCable::~UsbCable() {
  Unplug();
  m_device.SetForward(nullptr);  // no forwarding call runs once this returns
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  Wake();
  m_thread.join();
  for (Endpoint& e : m_endpoints) {
    CloseConnection(e);
    if (e.listener >= 0) ::close(e.listener);
    (void)::unlink(e.path.c_str());
  }
  ::close(m_wake);
}

void UsbCable::Wake() {
  const uint64_t one = 1;
  (void)!::write(m_wake, &one, sizeof one);  // a full counter still wakes the thread
}

void UsbCable::Note(const std::string& line) {
  m_log.push_back(line);
  m_changed.notify_all();
}

std::vector<std::string> UsbCable::Log() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_log;
}

bool UsbCable::WaitLog(const std::string& line, int ms) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    for (const std::string& l : m_log)
      if (l == line) return true;
    return false;
  });
}

uint8_t UsbCable::Configuration() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_configuration;
}

bool UsbCable::Plug(int ms, std::string* why) {
  // The descriptors: the first message each function's ep0 got ('D' and the blob).
  std::vector<usbdevice::SimUsbInterface> interfaces;
  std::vector<Endpoint> endpoints;
  for (size_t f = 0; f < sizeof kFunctions / sizeof kFunctions[0]; ++f) {
    if (!m_udc->WaitReceived(static_cast<int>(f), 1, ms)) {
      *why = std::string("no descriptors from ") + kFunctions[f].folder;
      return false;
    }
    const std::string message = m_udc->Received(static_cast<int>(f)).front();
    GadgetInterface parsed;
    if (message.empty() || message[0] != 'D' || !ParseDescriptorBlob(message.substr(1), &parsed, why)) {
      *why = std::string(kFunctions[f].folder) + ": " + (why->empty() ? "not a blob" : *why);
      return false;
    }
    usbdevice::SimUsbInterface i{kFunctions[f].configuration, kFunctions[f].interface, parsed.endpoints};
    for (OsPortUsbEndpoint& e : i.endpoints) e.u16MaxPacket = kPacket;  // what a high-speed host sees
    interfaces.push_back(i);
    for (const OsPortUsbEndpoint& e : i.endpoints) {
      Endpoint ep;
      ep.function = static_cast<int>(f);
      ep.configuration = kFunctions[f].configuration;
      ep.address = e.u8Address;
      ep.path = m_folders.deviceDir + "/" + kFunctions[f].folder + "/ep" + std::to_string(e.u8Address & 0x7F);
      endpoints.push_back(std::move(ep));
    }
  }
  // The device descriptor from the gadget's attributes.
  const std::string gadget = m_folders.sysRoot + "/kernel/config/usb_gadget/g1";
  OsPortUsbDeviceDescriptor d{};
  d.bLength = 18;
  d.bDescriptorType = 1;
  d.bMaxPacketSize0 = 64;
  d.bNumConfigurations = 2;
  d.iManufacturer = 1;
  d.iProduct = 2;
  d.iSerialNumber = 3;
  uint16_t value = 0;
  if (!ReadHex16(gadget + "/idVendor", &d.idVendor, why) || !ReadHex16(gadget + "/idProduct", &d.idProduct, why) ||
      !ReadHex16(gadget + "/bcdDevice", &d.bcdDevice, why) || !ReadHex16(gadget + "/bcdUSB", &value, why)) {
    return false;
  }
  d.bcdUSB = value;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_endpoints.empty()) {
      for (Endpoint& e : endpoints) {
        e.listener = Listen(e.path);
        if (e.listener < 0) {
          *why = "cannot listen at " + e.path;
          for (Endpoint& made : endpoints)
            if (made.listener >= 0) ::close(made.listener);
          return false;
        }
      }
      m_endpoints = std::move(endpoints);
    }
  }
  Wake();
  m_device.SetInterfaces(interfaces);
  m_device.SetDescriptor(d);
  m_device.SetForward(this);
  if (!m_device.Plug()) {
    *why = "cannot serve " + m_folders.hostFolder;
    return false;
  }
  std::unique_lock<std::mutex> lock(m_mutex);
  m_plugged = true;
  Note("plugged");
  SwitchTo(lock, 1);  // a host stack configures a new device
  return true;
}

void UsbCable::Unplug() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_plugged) return;
  }
  m_device.Unplug();  // outside the lock: its thread may be in a forwarding call
  std::unique_lock<std::mutex> lock(m_mutex);
  SwitchTo(lock, 0);
  m_plugged = false;
  Note("unplugged");
}

bool UsbCable::SendEvent(uint8_t configuration, uint8_t type) {
  std::string event(12, '\0');
  event[8] = static_cast<char>(type);
  bool sent = true;
  for (size_t f = 0; f < sizeof kFunctions / sizeof kFunctions[0]; ++f) {
    if (kFunctions[f].configuration != configuration) continue;
    sent = m_udc->Send(static_cast<int>(f), event) && sent;
  }
  return sent;
}

// Under m_mutex (held by lock): as the composite layer, DISABLE to the old
// configuration's functions and ENABLE to the new one's. The hub handles each function's
// events on a thread of its own, so the ENABLE waits until the hub has closed the old
// configuration's endpoint files (its answer to DISABLE; at most kDisableMs, then the
// cable ends them as the controller would): the hub loses an ENABLE that overtakes the
// DISABLE of the configuration it is leaving.
void UsbCable::SwitchTo(std::unique_lock<std::mutex>& lock, uint8_t configuration) {
  constexpr int kDisableMs = 5000;
  const uint8_t old = m_configuration;
  if (old != 0) {
    if (!SendEvent(old, kDisable)) Note("disable not delivered " + std::to_string(old));
    Note("disable " + std::to_string(old));
    (void)m_changed.wait_for(lock, std::chrono::milliseconds(kDisableMs), [&] {
      for (const Endpoint& e : m_endpoints)
        if (e.configuration == old && e.connection >= 0) return false;
      return true;
    });
    for (Endpoint& e : m_endpoints) {
      if (e.configuration == old) CloseConnection(e);
    }
  }
  m_configuration = configuration;
  if (configuration != 0) {
    if (!SendEvent(configuration, kEnable)) Note("enable not delivered " + std::to_string(configuration));
    Note("enable " + std::to_string(configuration));
  }
  Note("configuration " + std::to_string(configuration));
  Wake();
}

// Under m_mutex: the gadget's file ends (its waits end) and what was on the way goes.
void UsbCable::CloseConnection(Endpoint& e) {
  if (e.connection >= 0) {
    ::close(e.connection);
    e.connection = -1;
    Note("closed f" + std::to_string(e.function) + "/ep" + std::to_string(e.address & 0x7F));
  }
  e.in.clear();
  e.inBytes = 0;
  e.out.clear();
}

// Under m_mutex: the bytes of a host read of up to want, when the read can end now.
bool UsbCable::ReadIn(Endpoint& e, uint32_t want, bool consume, std::vector<uint8_t>* bytes) {
  bytes->clear();
  size_t segment = 0;
  size_t at = e.in.empty() ? 0 : e.in.front().at;
  bool ended = false;
  while (segment < e.in.size() && bytes->size() < want) {
    const Segment& s = e.in[segment];
    const size_t n = std::min(s.bytes.size() - at, static_cast<size_t>(want) - bytes->size());
    bytes->insert(bytes->end(), s.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  s.bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    if (at < s.bytes.size()) break;  // the read is full
    ++segment;
    at = 0;
    // A short packet ends the transfer; a lone zero-length one ends nothing for a read
    // that has nothing yet (the host's stack reads on).
    if (s.ends && !bytes->empty()) {
      ended = true;
      break;
    }
  }
  const bool done = ended || (want > 0 && bytes->size() == want) || want == 0;
  if (!done || !consume) return done;
  const size_t taken = bytes->size();
  e.inBytes -= taken;
  while (segment > 0) {
    e.in.pop_front();
    --segment;
  }
  if (!e.in.empty()) e.in.front().at = at;
  return true;
}

bool UsbCable::Transfer(int endpoint, bool write, const std::vector<uint8_t>& data, uint32_t want,
                        std::vector<uint8_t>* in, uint32_t* error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  *error = 0;
  if (endpoint < 0 || static_cast<size_t>(endpoint) >= m_endpoints.size()) {
    *error = OS_PORT_USBERR_INVALID_PARAMETER;
    return true;
  }
  Endpoint& e = m_endpoints[static_cast<size_t>(endpoint)];
  const bool isIn = (e.address & 0x80) != 0;
  if (write == isIn) {
    *error = OS_PORT_USBERR_INVALID_PARAMETER;
    return true;
  }
  // NAK while the gadget has the file closed (its configuration is not the active one,
  // or the hub has not opened the endpoint yet).
  if (e.connection < 0) return false;
  if (!write) return ReadIn(e, want, true, in);
  if (!e.out.empty()) return false;  // the transfer before is still on its way
  // The gadget file's messages: parts of 32,768 bytes, the last 'D' when a short packet
  // ends the transfer, else 'M' and the host stack's zero-length packet.
  if (data.empty()) {
    e.out.push_back("Z");
  } else {
    for (size_t at = 0; at < data.size(); at += kChunk) {
      const size_t n = std::min(kChunk, data.size() - at);
      const bool last = at + n == data.size();
      std::string message(1, last && data.size() % kPacket != 0 ? 'D' : 'M');
      message.append(reinterpret_cast<const char*>(data.data()) + at, n);
      e.out.push_back(std::move(message));
    }
    if (data.size() % kPacket == 0) e.out.push_back("Z");
  }
  Wake();
  return true;
}

bool UsbCable::Request(uint8_t type, uint8_t request, uint16_t value, uint16_t index, bool deviceToHost,
                       const std::vector<uint8_t>& data, uint32_t length, std::vector<uint8_t>* in, uint32_t* error) {
  (void)index;
  (void)data;
  (void)length;
  std::unique_lock<std::mutex> lock(m_mutex);
  *error = 0;
  if (type == 0 && request == 8 && deviceToHost) {  // GET_CONFIGURATION
    in->assign(1, m_configuration);
    return true;
  }
  if (type == 0 && request == 9 && !deviceToHost) {  // SET_CONFIGURATION: the kernel's own
    if (value > 2) {
      *error = OS_PORT_USBERR_GEN_FAILURE;  // a stall
      return true;
    }
    SwitchTo(lock, static_cast<uint8_t>(value));
    return true;
  }
  // Other requests would be SETUP events to the hub's functions, which no host of the
  // cable sends; a stall says so.
  Note("refused " + std::to_string(request));
  *error = OS_PORT_USBERR_GEN_FAILURE;
  return true;
}

void UsbCable::Serve() {
  std::vector<char> buffer(1 + kChunk + 16);
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    if (m_stop) return;
    std::vector<pollfd> polls = {{m_wake, POLLIN, 0}};
    std::vector<size_t> owners = {SIZE_MAX};
    for (size_t i = 0; i < m_endpoints.size(); ++i) {
      Endpoint& e = m_endpoints[i];
      if (e.listener >= 0) {
        polls.push_back({e.listener, POLLIN, 0});
        owners.push_back(i);
      }
      if (e.connection >= 0) {
        short events = 0;
        if ((e.address & 0x80) && e.inBytes < kInBound) events |= POLLIN;
        if (!e.out.empty()) events |= POLLOUT;
        polls.push_back({e.connection, events, 0});
        owners.push_back(i + m_endpoints.size());
      }
    }
    lock.unlock();
    const int n = ::poll(polls.data(), polls.size(), -1);
    lock.lock();
    if (n < 0) continue;
    if (polls[0].revents) {
      uint64_t count;
      (void)!::read(m_wake, &count, sizeof count);  // only clears the wake-up
    }
    bool changed = false;
    for (size_t p = 1; p < polls.size(); ++p) {
      if (!polls[p].revents) continue;
      const bool isConnection = owners[p] >= m_endpoints.size();
      Endpoint& e = m_endpoints[isConnection ? owners[p] - m_endpoints.size() : owners[p]];
      if (!isConnection) {
        if (polls[p].fd != e.listener) continue;
        const int fd = ::accept4(e.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        CloseConnection(e);  // a new open replaces an old one
        e.connection = fd;
        Note("open f" + std::to_string(e.function) + "/ep" + std::to_string(e.address & 0x7F));
        changed = true;
        continue;
      }
      if (polls[p].fd != e.connection) continue;  // closed meanwhile
      if (polls[p].revents & POLLOUT) {
        while (!e.out.empty()) {
          const std::string& m = e.out.front();
          const ssize_t sent = ::send(e.connection, m.data(), m.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (sent < 0 && (errno == EAGAIN || errno == EINTR)) break;
          if (sent < 0) {
            CloseConnection(e);
            break;
          }
          e.out.pop_front();
        }
        changed = true;
        if (e.connection < 0) continue;
      }
      if (polls[p].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t got = ::recv(e.connection, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        changed = true;
        if (got <= 0) {
          CloseConnection(e);  // the gadget closed the file
          continue;
        }
        // A gadget write: 'M' parts (whole packets) and the last 'D' part, or 'Z'.
        Segment s;
        const char kind = buffer[0];
        s.bytes.assign(buffer.begin() + 1, buffer.begin() + got);
        s.ends = kind == 'Z' || (kind == 'D' && s.bytes.size() % kPacket != 0);
        if (kind == 'Z') s.bytes.clear();
        if (kind != 'Z' && kind != 'D' && kind != 'M') continue;  // nothing the gadget writes
        e.inBytes += s.bytes.size();
        e.in.push_back(std::move(s));
      }
    }
    if (changed) {
      m_changed.notify_all();
      m_device.Poke();
    }
  }
}

}  // namespace usbcable
