// The libusb back end of the host USB transport, driven through a stand-in for the
// libusb calls: devices with their descriptors, claims, injected results and transfers
// that the test completes.
#include "hostlib/port/usbpipe_libusb.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/port/event.h"
#include "hostlib/port/lasterror.h"
#include "tests/hostlib/port/umockdev_run.h"
#include "tests/support/damaged_input.h"

extern char** environ;

namespace {

struct FakeDevice {
  uint8_t bus = 1;
  uint8_t address = 2;
  uint16_t vendor = 0x1234;
  uint16_t product = 0x5678;
  std::string serial = "SN001";
  std::vector<libusb_endpoint_descriptor> endpoints;
  libusb_interface_descriptor setting{};
  libusb_interface iface{};
  libusb_config_descriptor config{};
  // The configuration now in force; FakeSetConfiguration changes it and FakeGetConfiguration
  // reports it, so a test can see whether the back end switched.
  int configuration = 1;
  bool heldElsewhere = false;  // another process holds the interface
};

// What a libusb_device_handle pointer really leads to. FakeOpen allocates it and FakeClose deletes
// it; the device belongs to the test.
struct FakeHandle {
  FakeDevice* device;
  std::set<int> claimed;
};

// Builds a descriptor with the fields the back end needs. Just interrupt endpoints get a polling
// interval, 4, so a test can tell that the value was carried over.
libusb_endpoint_descriptor Endpoint(uint8_t address, uint8_t type, uint16_t maxPacket) {
  libusb_endpoint_descriptor e{};
  e.bLength = LIBUSB_DT_ENDPOINT_SIZE;
  e.bDescriptorType = LIBUSB_DT_ENDPOINT;
  e.bEndpointAddress = address;
  e.bmAttributes = type;
  e.wMaxPacketSize = maxPacket;
  e.bInterval = type == LIBUSB_TRANSFER_TYPE_INTERRUPT ? 4 : 0;
  return e;
}

// The hub gadget's first configuration: lock 0x81/0x02, data 0x83/0x04, events 0x85/0x06.
std::vector<libusb_endpoint_descriptor> GadgetEndpoints(uint16_t maxPacket) {
  return {Endpoint(0x81, LIBUSB_TRANSFER_TYPE_BULK, maxPacket), Endpoint(0x02, LIBUSB_TRANSFER_TYPE_BULK, maxPacket),
          Endpoint(0x83, LIBUSB_TRANSFER_TYPE_BULK, maxPacket), Endpoint(0x04, LIBUSB_TRANSFER_TYPE_BULK, maxPacket),
          Endpoint(0x85, LIBUSB_TRANSFER_TYPE_BULK, maxPacket), Endpoint(0x06, LIBUSB_TRANSFER_TYPE_BULK, maxPacket)};
}

// A record of one accepted submission. It copies the bytes, because the transfer's buffer is the
// back end's and may have changed or gone by the time the test looks.
struct Submitted {
  unsigned char endpoint;
  unsigned char type;
  int length;
  unsigned timeout;
  std::vector<uint8_t> data;  // what an OUT transfer carried, or a control setup
};

// Stands for libusb with a transfer queue in two stages. FakeSubmit puts a transfer in pending,
// Serve moves those that can end to done, and FakeHandleEvents takes them from done and runs their
// callbacks. The test's thread and the thread that handles events both come here, so the shared
// state is guarded by mutex.
class FakeLibusb {
 public:
  // The table of calls holds plain functions with no room for an object, so they reach the test's
  // instance through this pointer. The fixture sets it before the table is installed and clears it
  // last.
  static FakeLibusb* current;

  std::mutex mutex;
  std::condition_variable wake;
  std::vector<FakeDevice*> devices;
  std::map<std::string, std::deque<int>> injected;  // call name -> results, one per call
  // Counts attempts, including those that were given an injected error.
  std::map<std::string, int> calls;
  std::vector<Submitted> submitted;
  std::vector<std::pair<unsigned char, int>> clearedHalts;
  // Transfers accepted but not ended. The pointers belong to the back end, which frees them
  // through FakeFree.
  std::deque<libusb_transfer*> pending;
  // Transfers whose status is settled but whose callback has not run yet.
  std::deque<libusb_transfer*> done;
  std::map<unsigned char, std::deque<std::vector<uint8_t>>> incoming;  // packets' worth per IN endpoint
  std::map<unsigned char, int> failAtCompletion;                      // endpoint -> transfer status
  // Remembers an interrupt until the next wait ends, so one that arrives before FakeHandleEvents
  // starts waiting is not lost.
  bool interrupted = false;
  bool holdControl = false;  // control transfers stay pending until released
  // Successful inits less exits; the fixture expects 0 at the end of each test.
  int contexts = 0;

  // Under mutex: the injected result of the call, or 0.
  int Result(const std::string& call) {
    // Counted before the queue of results is looked at, so a call that fails on demand counts too.
    // With nothing queued the call succeeds.
    ++calls[call];
    auto it = injected.find(call);
    if (it == injected.end() || it->second.empty()) return LIBUSB_SUCCESS;
    const int r = it->second.front();
    it->second.pop_front();
    return r;
  }

  // Under mutex: completes IN transfers that have data waiting, and failures set up.
  void Serve() {
    // The order of the branches matters: a failure set up for the endpoint wins over waiting data
    // and over held control transfers. A transfer that cannot end yet is stepped over and stays
    // pending.
    for (auto it = pending.begin(); it != pending.end();) {
      libusb_transfer* t = *it;
      auto fail = failAtCompletion.find(t->endpoint);
      if (fail != failAtCompletion.end()) {
        t->status = static_cast<libusb_transfer_status>(fail->second);
        t->actual_length = 0;
        // A failure serves one transfer and is then gone; a test that wants a second one has to
        // set it up again.
        failAtCompletion.erase(fail);
      } else if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL && holdControl) {
        ++it;
        continue;
      } else if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
        const auto* setup = reinterpret_cast<libusb_control_setup*>(t->buffer);
        // The length field of a setup packet is little-endian on the wire, so it is converted
        // before it is used as a count.
        const int length = libusb_le16_to_cpu(setup->wLength);
        // Data from the device goes into the buffer behind the eight setup bytes, as libusb lays
        // it out. The pattern counts up from 0xA0, so byte 3 is 0xA3 and byte 15 is 0xAF.
        if (setup->bmRequestType & LIBUSB_ENDPOINT_IN)
          for (int i = 0; i < length; ++i) t->buffer[LIBUSB_CONTROL_SETUP_SIZE + i] = static_cast<uint8_t>(0xA0 + i);
        t->status = LIBUSB_TRANSFER_COMPLETED;
        // As in libusb, the count of a control transfer covers the data alone and not the setup
        // packet.
        t->actual_length = length;
      } else if (!(t->endpoint & LIBUSB_ENDPOINT_IN)) {
        t->status = LIBUSB_TRANSFER_COMPLETED;
        // An OUT transfer is taken whole at once; short writes are not played here.
        t->actual_length = t->length;
      } else {
        auto& queue = incoming[t->endpoint];
        // Nothing has arrived for this endpoint, so the read waits until Send brings data or
        // FakeCancel ends it. Tests use this to hold a read open.
        if (queue.empty()) {
          ++it;
          continue;
        }
        std::vector<uint8_t> bytes = queue.front();
        queue.pop_front();
        // More bytes than the transfer asked for end it as an overflow, and the bytes are lost. A
        // read for 10 bytes passed straight through would fail this way on a packet of 100.
        if (static_cast<int>(bytes.size()) > t->length) {
          t->status = LIBUSB_TRANSFER_OVERFLOW;
          t->actual_length = 0;
        } else {
          // An empty entry plays a zero-length packet. It completes the transfer with a count of
          // 0, and the copy is skipped because an empty vector may have no address.
          if (!bytes.empty()) memcpy(t->buffer, bytes.data(), bytes.size());
          t->status = LIBUSB_TRANSFER_COMPLETED;
          t->actual_length = static_cast<int>(bytes.size());
        }
      }
      done.push_back(t);
      // erase returns the element after the removed one, so this path must not advance the
      // iterator again.
      it = pending.erase(it);
    }
    wake.notify_all();
  }

  // One entry ends at most one transfer: entries are not joined, even when the transfer has room
  // for more. Serving right away lets a read that was already pending end now.
  void Send(unsigned char endpoint, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    incoming[endpoint].push_back(std::move(bytes));
    Serve();
  }

  // Serves after the change, so lifting the hold ends the control transfers that were kept
  // waiting.
  void HoldControl(bool hold) {
    std::lock_guard<std::mutex> lock(mutex);
    holdControl = hold;
    Serve();
  }

  // Results queue up per call name and are used in order, one for each later call; after that the
  // call succeeds again.
  void Inject(const std::string& call, int result) {
    std::lock_guard<std::mutex> lock(mutex);
    injected[call].push_back(result);
  }

  int Calls(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    return calls[call];
  }

  // Returns copies taken under the lock, in order of submission, since the list may grow on
  // another thread while the test reads it.
  std::vector<Submitted> SubmittedOn(unsigned char endpoint) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Submitted> out;
    for (const Submitted& s : submitted)
      if (s.endpoint == endpoint) out.push_back(s);
    return out;
  }

  size_t Pending() {
    std::lock_guard<std::mutex> lock(mutex);
    return pending.size();
  }

  static const OsLibusbCalls& Table();
};

FakeLibusb* FakeLibusb::current = nullptr;

FakeLibusb& F() { return *FakeLibusb::current; }

int FakeInit(libusb_context** context) {
  std::lock_guard<std::mutex> lock(F().mutex);
  const int r = F().Result("init");
  if (r == LIBUSB_SUCCESS) {
    ++F().contexts;
    *context = reinterpret_cast<libusb_context*>(&F());
  }
  return r;
}
void FakeExit(libusb_context*) {
  std::lock_guard<std::mutex> lock(F().mutex);
  ++F().calls["exit"];
  --F().contexts;
}
// Follows libusb's contract: a negative error or the number of devices, with the list ended by a
// null entry that is not counted. The entries are the test's own devices, so freeing the list
// frees just the array.
ssize_t FakeGetDeviceList(libusb_context*, libusb_device*** list) {
  std::lock_guard<std::mutex> lock(F().mutex);
  const int r = F().Result("get_device_list");
  if (r != LIBUSB_SUCCESS) return r;
  auto** out = new libusb_device*[F().devices.size() + 1];
  for (size_t i = 0; i < F().devices.size(); ++i) out[i] = reinterpret_cast<libusb_device*>(F().devices[i]);
  out[F().devices.size()] = nullptr;
  *list = out;
  return static_cast<ssize_t>(F().devices.size());
}
void FakeFreeDeviceList(libusb_device** list, int) { delete[] list; }
FakeDevice* Dev(libusb_device* device) { return reinterpret_cast<FakeDevice*>(device); }
FakeHandle* Han(libusb_device_handle* handle) { return reinterpret_cast<FakeHandle*>(handle); }
uint8_t FakeBus(libusb_device* device) { return Dev(device)->bus; }
uint8_t FakeAddress(libusb_device* device) { return Dev(device)->address; }
// The constants here are compared byte for byte with what the back end returns in
// OpensByPathOrIdsAndReportsTheDevice, so changing one means changing the expected bytes there.
// Two configurations are announced to match the values FakeConfigByValue accepts.
int FakeDeviceDescriptor(libusb_device* device, libusb_device_descriptor* d) {
  *d = libusb_device_descriptor{};
  d->bLength = LIBUSB_DT_DEVICE_SIZE;
  d->bDescriptorType = LIBUSB_DT_DEVICE;
  d->bcdUSB = 0x0200;
  d->bMaxPacketSize0 = 64;
  d->idVendor = Dev(device)->vendor;
  d->idProduct = Dev(device)->product;
  d->bcdDevice = 0x0102;
  d->iSerialNumber = 3;
  d->bNumConfigurations = 2;
  return LIBUSB_SUCCESS;
}
int FakeConfigByValue(libusb_device* device, uint8_t value, libusb_config_descriptor** config) {
  std::lock_guard<std::mutex> lock(F().mutex);
  const int r = F().Result("get_config_descriptor_by_value");
  if (r != LIBUSB_SUCCESS) return r;
  FakeDevice* d = Dev(device);
  if (value != 1 && value != 2) return LIBUSB_ERROR_NOT_FOUND;
  // The configuration is rebuilt inside the device at each call, from its current endpoints.
  // Nothing is allocated, so FakeFreeConfig has nothing to do, and a second call for the same
  // device overwrites the first result.
  d->setting = libusb_interface_descriptor{};
  d->setting.bInterfaceNumber = 0;
  d->setting.bInterfaceClass = LIBUSB_CLASS_VENDOR_SPEC;
  d->setting.bNumEndpoints = static_cast<uint8_t>(d->endpoints.size());
  d->setting.endpoint = d->endpoints.data();
  d->iface.altsetting = &d->setting;
  d->iface.num_altsetting = 1;
  d->config = libusb_config_descriptor{};
  d->config.bConfigurationValue = value;
  d->config.bNumInterfaces = 1;
  d->config.interface = &d->iface;
  *config = &d->config;
  return LIBUSB_SUCCESS;
}
void FakeFreeConfig(libusb_config_descriptor*) {}
int FakeOpen(libusb_device* device, libusb_device_handle** handle) {
  std::lock_guard<std::mutex> lock(F().mutex);
  const int r = F().Result("open");
  if (r == LIBUSB_SUCCESS) *handle = reinterpret_cast<libusb_device_handle*>(new FakeHandle{Dev(device), {}});
  return r;
}
void FakeClose(libusb_device_handle* handle) {
  std::lock_guard<std::mutex> lock(F().mutex);
  ++F().calls["close"];
  delete Han(handle);
}
// Gives the same serial number for any string index. Like libusb, it returns the length and writes
// no terminator, so the caller has to add one.
int FakeString(libusb_device_handle* handle, uint8_t, unsigned char* data, int length) {
  const std::string& serial = Han(handle)->device->serial;
  const int n = std::min(length, static_cast<int>(serial.size()));
  memcpy(data, serial.data(), static_cast<size_t>(n));
  return n;
}
int FakeGetConfiguration(libusb_device_handle* handle, int* value) {
  *value = Han(handle)->device->configuration;
  return LIBUSB_SUCCESS;
}
int FakeSetConfiguration(libusb_device_handle* handle, int value) {
  std::lock_guard<std::mutex> lock(F().mutex);
  const int r = F().Result("set_configuration");
  if (r == LIBUSB_SUCCESS) Han(handle)->device->configuration = value;
  return r;
}
int FakeClaim(libusb_device_handle* handle, int number) {
  std::lock_guard<std::mutex> lock(F().mutex);
  const int r = F().Result("claim_interface");
  // An injected result comes first; heldElsewhere then gives the busy error for as long as it is
  // set, without using up a queued result.
  if (r != LIBUSB_SUCCESS) return r;
  if (Han(handle)->device->heldElsewhere) return LIBUSB_ERROR_BUSY;
  Han(handle)->claimed.insert(number);
  return LIBUSB_SUCCESS;
}
int FakeRelease(libusb_device_handle* handle, int number) {
  std::lock_guard<std::mutex> lock(F().mutex);
  ++F().calls["release_interface"];
  Han(handle)->claimed.erase(number);
  return LIBUSB_SUCCESS;
}
int FakeAltSetting(libusb_device_handle*, int, int) {
  std::lock_guard<std::mutex> lock(F().mutex);
  return F().Result("set_interface_alt_setting");
}
int FakeClearHalt(libusb_device_handle*, unsigned char endpoint) {
  std::lock_guard<std::mutex> lock(F().mutex);
  const int r = F().Result("clear_halt");
  // Noted together with its result, so failed attempts are listed as well.
  F().clearedHalts.push_back({endpoint, r});
  return r;
}
libusb_transfer* FakeAlloc(int) { return new libusb_transfer{}; }
void FakeFree(libusb_transfer* transfer) { delete transfer; }
int FakeSubmit(libusb_transfer* t) {
  std::lock_guard<std::mutex> lock(F().mutex);
  const int r = F().Result("submit_transfer");
  // A refused submission is not recorded and never becomes pending, so no callback will follow for
  // it.
  if (r != LIBUSB_SUCCESS) return r;
  Submitted s{t->endpoint, t->type, t->length, t->timeout, {}};
  // For a control transfer the copy holds the setup packet and the data area behind it; for an OUT
  // transfer it holds the payload. IN transfers leave data empty.
  if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL)
    s.data.assign(t->buffer, t->buffer + t->length);
  else if (!(t->endpoint & LIBUSB_ENDPOINT_IN))
    s.data.assign(t->buffer, t->buffer + t->length);
  F().submitted.push_back(s);
  F().pending.push_back(t);
  // A transfer that can end at once is moved to done before the submit returns, but its callback
  // still waits for FakeHandleEvents.
  F().Serve();
  return LIBUSB_SUCCESS;
}
// Finds a transfer only while it is pending. One already in done keeps the status it ended with,
// and the caller is told that there is nothing to cancel. The callback of a cancelled transfer
// comes through FakeHandleEvents like any other.
int FakeCancel(libusb_transfer* t) {
  std::lock_guard<std::mutex> lock(F().mutex);
  for (auto it = F().pending.begin(); it != F().pending.end(); ++it) {
    if (*it != t) continue;
    F().pending.erase(it);
    t->status = LIBUSB_TRANSFER_CANCELLED;
    t->actual_length = 0;
    F().done.push_back(t);
    F().wake.notify_all();
    return LIBUSB_SUCCESS;
  }
  return LIBUSB_ERROR_NOT_FOUND;
}
int FakeHandleEvents(libusb_context*, timeval* tv, int*) {
  // The ended transfers are taken out under the lock and their callbacks run after it is released.
  // A callback that submits or cancels locks the same mutex, which is not recursive, so running it
  // inside the block would deadlock.
  std::vector<libusb_transfer*> ended;
  {
    std::unique_lock<std::mutex> lock(F().mutex);
    // Sleeps until a transfer has ended, an interrupt comes or the caller's time is up; the
    // timeval is turned into microseconds. The condition is checked first, so work already waiting
    // is taken without a sleep.
    F().wake.wait_for(lock, std::chrono::microseconds(tv->tv_sec * 1000000 + tv->tv_usec),
                      [] { return !F().done.empty() || F().interrupted; });
    F().interrupted = false;
    ended.assign(F().done.begin(), F().done.end());
    F().done.clear();
  }
  for (libusb_transfer* t : ended) t->callback(t);
  return LIBUSB_SUCCESS;
}
void FakeInterrupt(libusb_context*) {
  std::lock_guard<std::mutex> lock(F().mutex);
  F().interrupted = true;
  F().wake.notify_all();
}

const OsLibusbCalls& FakeLibusb::Table() {
  // The entries are matched to the members of OsLibusbCalls by position, so their order must
  // follow that type. The table is static because the back end is given a reference to it that
  // outlives this call.
  static const OsLibusbCalls table = {
      FakeInit,        FakeExit,      FakeGetDeviceList, FakeFreeDeviceList,   FakeBus,
      FakeAddress,     FakeDeviceDescriptor, FakeConfigByValue, FakeFreeConfig, FakeOpen,
      FakeClose,       FakeString,    FakeGetConfiguration, FakeSetConfiguration, FakeClaim,
      FakeRelease,     FakeAltSetting, FakeClearHalt,   FakeAlloc,            FakeFree,
      FakeSubmit,      FakeCancel,    FakeHandleEvents, FakeInterrupt,
  };
  return table;
}

class LibusbBackEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeLibusb::current = &fake;
    device.endpoints = GadgetEndpoints(512);
    fake.devices.push_back(&device);
    OsLibusbUseCalls(&FakeLibusb::Table());
    event = OsPortEventCreate(false);
    ASSERT_NE(event, nullptr);
  }
  void TearDown() override {
    OsPortEventClose(event);
    OsLibusbUseCalls(nullptr);
    EXPECT_EQ(fake.contexts, 0) << "the context ends with the last handle";
    FakeLibusb::current = nullptr;
  }

  // The default locator names the fixture's device, and the request asks for configuration 1,
  // interface 0, setting 0.
  OsLibusbDevice* Open(const char* locator = "/dev/bus/usb/001/002") {
    return OsLibusbDeviceOpen(locator, OsLibusbOpenRequest{1, 0, 0});
  }

  // Index of the endpoint with this address in the gadget's list.
  static int Index(uint8_t address) {
    // Must list the addresses in the order of GadgetEndpoints, since pipes are opened by position:
    // 0x83 gives 2. An address not in the list gives -1.
    const uint8_t order[] = {0x81, 0x02, 0x83, 0x04, 0x85, 0x06};
    for (int i = 0; i < 6; ++i)
      if (order[i] == address) return i;
    return -1;
  }

  // One driver-level operation on a pipe, waited for.
  uint32_t Io(OsLibusbPipe* pipe, uint32_t op, void* buffer, size_t size, size_t* count) {
    OsPortUsbOverlapped o{};
    o.event = event;
    // A start may end at once or stay pending; in both cases the event is set, so both are waited
    // for in the same way. Any other status is returned straight away, and count is then left
    // untouched.
    const uint32_t started = OsLibusbPipeIo(pipe, op, buffer, size, &o);
    if (started != OS_PORT_USBERR_SUCCESS && started != OS_PORT_USBERR_IO_PENDING) return started;
    // The limit of five seconds keeps a lost completion from hanging the whole run.
    EXPECT_EQ(OsPortEventWait(event, 5000), OS_PORT_WAIT_SIGNALLED);
    return OsLibusbPipeIoResult(pipe, &o, count);
  }

  FakeLibusb fake;
  FakeDevice device;
  OsPortEvent* event = nullptr;
};

// The rows pair the device node form with the vendor:product:serial form. Node numbers are decimal
// with or without leading zeros, and 256 does not fit the bus. Ids are exactly four hexadecimal
// digits, both colons are required, and any colon after the second belongs to the serial number.
TEST(LibusbLocatorTest, ReadsBothForms) {
  const struct {
    const char* text;
    bool ok;
    bool byPath;
    unsigned bus, address, vendor, product;
    const char* serial;
  } cases[] = {
      {"/dev/bus/usb/001/002", true, true, 1, 2, 0, 0, ""},
      {"/dev/bus/usb/3/127", true, true, 3, 127, 0, 0, ""},
      {"/dev/bus/usb/256/001", false, true, 0, 0, 0, 0, ""},
      {"/dev/bus/usb/001", false, true, 0, 0, 0, 0, ""},
      {"/dev/bus/usb/001/0x2", false, true, 0, 0, 0, 0, ""},
      {"/dev/bus/usb//002", false, true, 0, 0, 0, 0, ""},
      {"1234:abcd:SN:with:colons", true, false, 0, 0, 0x1234, 0xabcd, "SN:with:colons"},
      {"04B8:0001:", true, false, 0, 0, 0x04b8, 0x0001, ""},
      {"12345:0001:x", false, false, 0, 0, 0, 0, ""},
      {"12g4:0001:x", false, false, 0, 0, 0, 0, ""},
      {"1234:0001", false, false, 0, 0, 0, 0, ""},
      {":0001:x", false, false, 0, 0, 0, 0, ""},
      {"", false, false, 0, 0, 0, 0, ""},
      {"\\\\.\\Usbscan0", false, false, 0, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    OsLibusbLocator locator;
    ASSERT_EQ(OsLibusbParseLocator(c.text, &locator), c.ok);
    // A refused text leaves nothing worth comparing, so the other columns of those rows are not
    // read.
    if (!c.ok) continue;
    EXPECT_EQ(locator.blByPath, c.byPath);
    EXPECT_EQ(locator.u8Bus, c.bus);
    EXPECT_EQ(locator.u8Address, c.address);
    EXPECT_EQ(locator.u16Vendor, c.vendor);
    EXPECT_EQ(locator.u16Product, c.product);
    EXPECT_STREQ(locator.szSerial, c.serial);
  }
  // A serial number too long for the locator's field is refused, not cut short, since a shortened
  // one could match another device.
  std::string tooLong = "1234:5678:" + std::string(200, 'x');
  OsLibusbLocator locator;
  EXPECT_FALSE(OsLibusbParseLocator(tooLong.c_str(), &locator));
  EXPECT_FALSE(OsLibusbParseLocator(nullptr, &locator));
}

// Damaged texts may be accepted or refused. What counts is that an accepted one leaves a
// terminated serial number inside its field.
TEST(LibusbLocatorTest, DamagedTextsAreReadWithinTheirBytes) {
  for (const char* valid : {"/dev/bus/usb/001/002", "1234:abcd:SN:with:colons"}) {
    FeedDamagedInput(valid, DamagedInputEnd::kNulTerminated, [](char* data, size_t) {
      OsLibusbLocator locator;
      if (OsLibusbParseLocator(data, &locator)) {
        EXPECT_NE(memchr(locator.szSerial, 0, sizeof locator.szSerial), nullptr);
      }
    });
  }
}

TEST(LibusbEndpointsTest, TakesAtMostTheListAndMasksThePacketSize) {
  std::vector<libusb_endpoint_descriptor> endpoints;
  // Odd numbers become IN endpoints and even ones OUT, giving 0x81, 0x02, 0x83 and so on; the
  // fifth is the one interrupt endpoint.
  for (uint8_t i = 1; i <= 10; ++i)
    endpoints.push_back(Endpoint(static_cast<uint8_t>(i | (i % 2 ? 0x80 : 0)),
                                 i == 5 ? LIBUSB_TRANSFER_TYPE_INTERRUPT : LIBUSB_TRANSFER_TYPE_BULK, 512));
  endpoints[4].wMaxPacketSize = 0x1400;  // 1024 bytes, two extra transactions per microframe
  libusb_interface_descriptor setting{};
  setting.bNumEndpoints = static_cast<uint8_t>(endpoints.size());
  setting.endpoint = endpoints.data();
  OsPortUsbEndpoint list[kOsPortUsbMaxEndpoints + 1] = {};
  // One element beyond the size handed over is marked, so a write past the end of the list would
  // show.
  list[kOsPortUsbMaxEndpoints].u8Address = 0xEE;
  EXPECT_EQ(OsLibusbEndpointsOf(setting, list, kOsPortUsbMaxEndpoints), 10);
  EXPECT_EQ(list[kOsPortUsbMaxEndpoints].u8Address, 0xEE) << "nothing beyond the list";
  EXPECT_EQ(list[0].u8Address, 0x81);
  EXPECT_EQ(list[0].u32PipeType, static_cast<uint32_t>(OS_PORT_USBPIPE_BULK));
  EXPECT_EQ(list[1].u8Address, 0x02);
  EXPECT_EQ(list[4].u32PipeType, static_cast<uint32_t>(OS_PORT_USBPIPE_INTERRUPT));
  // The low eleven bits of 0x1400 are 0x400, which is 1024; bits 11 and 12 hold the 2 for the
  // extra transactions and must not reach the packet size.
  EXPECT_EQ(list[4].u16MaxPacket, 1024);
  EXPECT_EQ(list[4].u8Interval, 4);
}

TEST_F(LibusbBackEndTest, OpensByPathOrIdsAndReportsTheDevice) {
  FakeDevice other;
  other.bus = 1;
  other.address = 9;
  other.serial = "SN002";
  other.endpoints = GadgetEndpoints(64);
  // Placed in front of the fixture's device, so that a locator without a serial number, which
  // takes the first match, gives this one and its 64-byte packets.
  fake.devices.insert(fake.devices.begin(), &other);

  const struct {
    const char* locator;
    // The packet size also tells which device was opened: 512 is the fixture's and 64 the other.
    uint32_t alignment;  // 0: not found
  } cases[] = {
      {"/dev/bus/usb/001/002", 512}, {"/dev/bus/usb/001/009", 64},  {"1234:5678:SN001", 512},
      {"1234:5678:SN002", 64},       {"1234:5678:", 64},            {"1234:5678:SN003", 0},
      {"1234:9999:", 0},             {"/dev/bus/usb/002/002", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locator);
    OsLibusbDevice* d = Open(c.locator);
    if (!c.alignment) {
      EXPECT_EQ(d, nullptr);
      EXPECT_EQ(OsGetLastError(), static_cast<uint32_t>(OS_ERROR_FILE_NOT_FOUND));
      continue;
    }
    ASSERT_NE(d, nullptr);
    OsPortUsbOverlapped o{};
    o.event = event;
    OsPortUsbChannelInfo channel{};
    size_t count = 0;
    ASSERT_EQ(OsLibusbDeviceStart(d, OS_PORT_USBOP_CHANNELINFO, nullptr, 0, &channel, sizeof channel, &o),
              OS_PORT_USBERR_SUCCESS);
    EXPECT_EQ(OsPortEventWait(event, 0), OS_PORT_WAIT_SIGNALLED) << "an operation that ended at once sets its event";
    EXPECT_EQ(OsLibusbDeviceResult(d, &o, &count), OS_PORT_USBERR_SUCCESS);
    EXPECT_EQ(count, 12u);
    EXPECT_EQ(channel.u32ReadDataAlignment, c.alignment);
    EXPECT_EQ(channel.u32WriteDataAlignment, c.alignment);
    EXPECT_EQ(channel.u32EventChannelSize, 0u) << "the gadget's event endpoints are bulk";

    // Descriptor type 1 is the device descriptor, whose 18 bytes carry their 16-bit fields low
    // byte first: vendor 0x1234 appears as 0x34, 0x12.
    const OsPortUsbDescriptorRequest request{1, 0, 0};
    uint8_t bytes[18] = {};
    ASSERT_EQ(OsLibusbDeviceStart(d, OS_PORT_USBOP_DESCRIPTOR, &request, sizeof request, bytes, sizeof bytes, &o),
              OS_PORT_USBERR_SUCCESS);
    EXPECT_EQ(OsLibusbDeviceResult(d, &o, &count), OS_PORT_USBERR_SUCCESS);
    const uint8_t expected[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x02, 0x01, 0, 0, 3, 2};
    EXPECT_EQ(count, 18u);
    EXPECT_EQ(memcmp(bytes, expected, sizeof bytes), 0);

    OsPortUsbPipeConfig config{};
    ASSERT_EQ(OsLibusbDeviceStart(d, OS_PORT_USBOP_PIPECONFIG, nullptr, 0, &config, sizeof config, &o),
              OS_PORT_USBERR_SUCCESS);
    EXPECT_EQ(OsLibusbDeviceResult(d, &o, &count), OS_PORT_USBERR_SUCCESS);
    // Four bytes for the number of endpoints and eight for each of the six: 52. The size reported
    // covers the entries filled and not the whole array.
    EXPECT_EQ(count, 4u + 6 * 8);
    ASSERT_EQ(config.u32Count, 6u);
    const uint8_t addresses[] = {0x81, 0x02, 0x83, 0x04, 0x85, 0x06};
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(config.aEndpoint[i].u8Address, addresses[i]);
      EXPECT_EQ(config.aEndpoint[i].u16MaxPacket, c.alignment);
    }
    OsLibusbDeviceClose(d);
  }
  EXPECT_EQ(fake.Calls("claim_interface"), 0) << "an open alone claims nothing";
}

TEST_F(LibusbBackEndTest, TakesTheRequestedConfigurationInterfaceAndSetting) {
  OsLibusbDevice* d = OsLibusbDeviceOpen("/dev/bus/usb/001/002", OsLibusbOpenRequest{2, 0, 0});
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(device.configuration, 2);
  OsLibusbDeviceClose(d);
  EXPECT_EQ(OsLibusbDeviceOpen("/dev/bus/usb/001/002", OsLibusbOpenRequest{2, 1, 0}), nullptr);
  EXPECT_EQ(OsGetLastError(), static_cast<uint32_t>(OS_PORT_USBERR_INVALID_PARAMETER)) << "no interface 1";
  EXPECT_EQ(OsLibusbDeviceOpen("/dev/bus/usb/001/002", OsLibusbOpenRequest{2, 0, 1}), nullptr);
  EXPECT_EQ(OsGetLastError(), static_cast<uint32_t>(OS_PORT_USBERR_INVALID_PARAMETER)) << "no setting 1";
}

// Every libusb error reaches the caller as the transport's error, at each place it can
// arise: the claim, the start of a transfer, and the transfer's end.
TEST_F(LibusbBackEndTest, MapsLibusbErrorsToTheTransportsVocabulary) {
  const struct {
    int code;
    // The two columns differ for the busy error alone: at the claim another holder has the
    // interface, so access is denied, while at the start of a transfer it is reported as not
    // ready.
    uint32_t atClaim, atStart;
  } starts[] = {
      {LIBUSB_ERROR_NO_DEVICE, OS_PORT_USBERR_INVALID_HANDLE, OS_PORT_USBERR_INVALID_HANDLE},
      {LIBUSB_ERROR_ACCESS, OS_PORT_USBERR_ACCESS_DENIED, OS_PORT_USBERR_ACCESS_DENIED},
      {LIBUSB_ERROR_BUSY, OS_PORT_USBERR_ACCESS_DENIED, OS_PORT_USBERR_NOT_READY},
      {LIBUSB_ERROR_PIPE, OS_PORT_USBERR_GEN_FAILURE, OS_PORT_USBERR_GEN_FAILURE},
      {LIBUSB_ERROR_IO, OS_PORT_USBERR_GEN_FAILURE, OS_PORT_USBERR_GEN_FAILURE},
      {LIBUSB_ERROR_TIMEOUT, OS_PORT_USBERR_SEM_TIMEOUT, OS_PORT_USBERR_SEM_TIMEOUT},
      {LIBUSB_ERROR_NO_MEM, OS_PORT_USBERR_NO_SYSTEM_RESOURCES, OS_PORT_USBERR_NO_SYSTEM_RESOURCES},
      {LIBUSB_ERROR_NOT_SUPPORTED, OS_PORT_USBERR_NOT_SUPPORTED, OS_PORT_USBERR_NOT_SUPPORTED},
      {LIBUSB_ERROR_INVALID_PARAM, OS_PORT_USBERR_INVALID_PARAMETER, OS_PORT_USBERR_INVALID_PARAMETER},
      {LIBUSB_ERROR_INTERRUPTED, OS_PORT_USBERR_OPERATION_ABORTED, OS_PORT_USBERR_OPERATION_ABORTED},
      {LIBUSB_ERROR_OTHER, OS_PORT_USBERR_GEN_FAILURE, OS_PORT_USBERR_GEN_FAILURE},
  };
  OsLibusbDevice* d = Open();
  ASSERT_NE(d, nullptr);
  for (const auto& c : starts) {
    SCOPED_TRACE(libusb_error_name(c.code));
    fake.Inject("claim_interface", c.code);
    EXPECT_EQ(OsLibusbPipeOpen(d, Index(0x02), true), nullptr);
    EXPECT_EQ(OsGetLastError(), c.atClaim);
    EXPECT_EQ(OsLibusbDeviceClaim(d), OS_PORT_USBERR_SUCCESS);
    OsLibusbPipe* out = OsLibusbPipeOpen(d, Index(0x02), true);
    ASSERT_NE(out, nullptr);
    fake.Inject("submit_transfer", c.code);
    uint8_t bytes[4] = {1, 2, 3, 4};
    size_t count = 0;
    // The submission fails, so the error comes from the start itself and Io returns without
    // waiting for the event.
    EXPECT_EQ(Io(out, OS_PORT_USBIO_WRITE, bytes, sizeof bytes, &count), c.atStart);
    OsLibusbPipeClose(out);
    // Without this the claim would still be held in the next round, the pipe would open without a
    // new one, and the injected claim error would not be met.
    OsLibusbDeviceRelease(d);
  }

  const struct {
    int status;
    uint32_t error;
    // The same ending seen through the stream calls, which have their own smaller set of results:
    // a stall and an overflow both count as failed there.
    EOSPORTUSBRESULT stream;
  } ends[] = {
      {LIBUSB_TRANSFER_ERROR, OS_PORT_USBERR_GEN_FAILURE, OS_PORT_USB_FAILED},
      {LIBUSB_TRANSFER_STALL, OS_PORT_USBERR_GEN_FAILURE, OS_PORT_USB_FAILED},
      {LIBUSB_TRANSFER_OVERFLOW, OS_PORT_USBERR_GEN_FAILURE, OS_PORT_USB_FAILED},
      {LIBUSB_TRANSFER_TIMED_OUT, OS_PORT_USBERR_SEM_TIMEOUT, OS_PORT_USB_TIMEOUT},
      {LIBUSB_TRANSFER_CANCELLED, OS_PORT_USBERR_OPERATION_ABORTED, OS_PORT_USB_CANCELLED},
      {LIBUSB_TRANSFER_NO_DEVICE, OS_PORT_USBERR_INVALID_HANDLE, OS_PORT_USB_GONE},
  };
  OsLibusbPipe* in = OsLibusbPipeOpen(d, Index(0x83), false);
  ASSERT_NE(in, nullptr);
  for (const auto& c : ends) {
    SCOPED_TRACE(libusb_error_name(c.status));
    uint8_t buffer[512];
    // Starts at 99 so that the 0 checked after the failure must have been written by the result
    // call.
    size_t count = 99;
    {
      std::lock_guard<std::mutex> lock(fake.mutex);
      fake.failAtCompletion[0x83] = c.status;
    }
    EXPECT_EQ(Io(in, OS_PORT_USBIO_READ, buffer, sizeof buffer, &count), c.error);
    EXPECT_EQ(count, 0u);
    {
      std::lock_guard<std::mutex> lock(fake.mutex);
      // Set up a second time because the first read used it up. This read goes through
      // OsLibusbPipeStart and the pipe's own event instead of an overlapped record.
      fake.failAtCompletion[0x83] = c.status;
    }
    ASSERT_TRUE(OsLibusbPipeStart(in, buffer, sizeof buffer));
    ASSERT_EQ(OsPortEventWait(OsLibusbPipeEvent(in), 5000), OS_PORT_WAIT_SIGNALLED);
    EXPECT_EQ(OsLibusbPipeResult(in, &count), c.stream);
  }
  OsLibusbPipeClose(in);
  OsLibusbDeviceClose(d);
}

// Opening the device needs no claim and succeeds. The refusal comes at the claim, whether asked
// for directly or by opening a pipe, and the same handle can claim later without being opened
// again.
TEST_F(LibusbBackEndTest, AnInterfaceHeldByAnotherProcessIsRefusedUntilItIsFree) {
  device.heldElsewhere = true;
  OsLibusbDevice* d = Open();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(OsLibusbDeviceClaim(d), OS_PORT_USBERR_ACCESS_DENIED);
  EXPECT_EQ(OsLibusbPipeOpen(d, Index(0x81), false), nullptr);
  EXPECT_EQ(OsGetLastError(), static_cast<uint32_t>(OS_PORT_USBERR_ACCESS_DENIED));
  device.heldElsewhere = false;  // the holder let go
  EXPECT_EQ(OsLibusbDeviceClaim(d), OS_PORT_USBERR_SUCCESS);
  OsLibusbDeviceClose(d);
}

// Two device handles opened by different locators share one libusb handle and one claim. The pipe
// keeps both alive after the device handles are closed, so the release, the last close and the end
// of the context come with the pipe's close.
TEST_F(LibusbBackEndTest, OneHandleAndClaimPerProcessAndOneEventThread) {
  OsLibusbDevice* first = Open();
  OsLibusbDevice* second = Open("1234:5678:SN001");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(fake.Calls("init"), 1);
  EXPECT_EQ(fake.Calls("open"), 2) << "the second open read the serial number, then used the first's handle";
  EXPECT_EQ(OsLibusbDeviceClaim(first), OS_PORT_USBERR_SUCCESS);
  EXPECT_EQ(OsLibusbDeviceClaim(second), OS_PORT_USBERR_SUCCESS);
  EXPECT_EQ(fake.Calls("claim_interface"), 1);
  OsLibusbPipe* in = OsLibusbPipeOpen(second, Index(0x81), false);
  ASSERT_NE(in, nullptr);
  OsLibusbDeviceClose(first);
  OsLibusbDeviceClose(second);
  EXPECT_EQ(fake.Calls("exit"), 0) << "a pipe outlives its device handle";
  // The data is queued after both device handles are closed, so this read shows that events are
  // still being handled for the pipe.
  fake.Send(0x81, {7, 8, 9});
  uint8_t buffer[3];
  size_t count = 0;
  EXPECT_EQ(Io(in, OS_PORT_USBIO_READ, buffer, sizeof buffer, &count), OS_PORT_USBERR_SUCCESS);
  EXPECT_EQ(count, 3u);
  OsLibusbPipeClose(in);
  EXPECT_EQ(fake.Calls("release_interface"), 1);
  EXPECT_EQ(fake.Calls("close"), 2);
  EXPECT_EQ(fake.Calls("exit"), 1);
}

// A pipe opened earlier does not keep the interface claimed. Releasing it makes transfers fail
// with access denied, and the same pipe works again after a new claim.
TEST_F(LibusbBackEndTest, AReleasedClaimRefusesTransfers) {
  OsLibusbDevice* d = Open();
  ASSERT_NE(d, nullptr);
  OsLibusbPipe* out = OsLibusbPipeOpen(d, Index(0x04), true);
  ASSERT_NE(out, nullptr);
  OsLibusbDeviceRelease(d);
  uint8_t bytes[1] = {0};
  size_t count = 0;
  EXPECT_EQ(Io(out, OS_PORT_USBIO_WRITE, bytes, 1, &count), OS_PORT_USBERR_ACCESS_DENIED);
  EXPECT_EQ(OsLibusbDeviceClaim(d), OS_PORT_USBERR_SUCCESS);
  EXPECT_EQ(Io(out, OS_PORT_USBIO_WRITE, bytes, 1, &count), OS_PORT_USBERR_SUCCESS);
  OsLibusbPipeClose(out);
  OsLibusbDeviceClose(d);
}

// Reads are made in whole packets; what arrived beyond the caller's size is served to
// the next reads; a zero-length packet is never data.
TEST_F(LibusbBackEndTest, ReadsWholePacketsAndSkipsZeroLengthPackets) {
  OsLibusbDevice* d = Open();
  ASSERT_NE(d, nullptr);
  OsLibusbPipe* in = OsLibusbPipeOpen(d, Index(0x83), false);
  ASSERT_NE(in, nullptr);
  std::vector<uint8_t> hundred(100);
  for (size_t i = 0; i < hundred.size(); ++i) hundred[i] = static_cast<uint8_t>(i);
  fake.Send(0x83, hundred);
  uint8_t buffer[1024];
  size_t count = 0;
  // The caller wants 10 bytes of the 100 that arrive. The transfer is raised to one packet of 512,
  // so the 100 fit, and 90 are kept for later reads.
  ASSERT_EQ(Io(in, OS_PORT_USBIO_READ, buffer, 10, &count), OS_PORT_USBERR_SUCCESS);
  ASSERT_EQ(count, 10u);
  EXPECT_EQ(buffer[9], 9);
  std::vector<Submitted> reads = fake.SubmittedOn(0x83);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].length, 512) << "a whole packet, never less";
  ASSERT_EQ(Io(in, OS_PORT_USBIO_READ, buffer, 80, &count), OS_PORT_USBERR_SUCCESS);
  EXPECT_EQ(count, 80u);
  // Continues at byte 10. These 80 bytes end at 89, which leaves ten from 90 on for the stream
  // read below, although that asks for 50.
  EXPECT_EQ(buffer[0], 10);
  ASSERT_TRUE(OsLibusbPipeStart(in, buffer, 50));
  ASSERT_EQ(OsPortEventWait(OsLibusbPipeEvent(in), 5000), OS_PORT_WAIT_SIGNALLED);
  EXPECT_EQ(OsLibusbPipeResult(in, &count), OS_PORT_USB_DONE);
  EXPECT_EQ(count, 10u) << "the rest of the transfer, no more";
  EXPECT_EQ(buffer[0], 90);
  EXPECT_EQ(fake.SubmittedOn(0x83).size(), 1u) << "served from what the first transfer brought";

  // A transfer of whole packets ends with a zero-length packet, which the next read skips.
  fake.Send(0x83, std::vector<uint8_t>(512, 0x55));
  fake.Send(0x83, {});
  fake.Send(0x83, {0x66});
  // The 512 bytes are returned as soon as they are there; the read does not go on to fill its
  // 1024.
  ASSERT_EQ(Io(in, OS_PORT_USBIO_READ, buffer, 1024, &count), OS_PORT_USBERR_SUCCESS);
  EXPECT_EQ(count, 512u);
  EXPECT_EQ(fake.SubmittedOn(0x83).back().length, 1024) << "a multiple of the packet size goes as it is";
  // The empty packet waits ahead of the byte 0x66. Returning it would give a count of 0, so the
  // read has to go on to the next data.
  ASSERT_EQ(Io(in, OS_PORT_USBIO_READ, buffer, 1024, &count), OS_PORT_USBERR_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(buffer[0], 0x66);

  // A reset drops what an earlier read kept.
  fake.Send(0x83, {1, 2, 3, 4});
  // Takes one of four bytes, so three stay behind. Without the drop at the reset, the next read
  // would give 2 and not the 9 sent after it.
  ASSERT_EQ(Io(in, OS_PORT_USBIO_READ, buffer, 1, &count), OS_PORT_USBERR_SUCCESS);
  OsPortUsbOverlapped o{};
  o.event = event;
  const OsPortUsbResetRequest reset{1, 0x83};
  ASSERT_EQ(OsLibusbDeviceStart(d, OS_PORT_USBOP_RESETPIPE, &reset, sizeof reset, nullptr, 0, &o),
            OS_PORT_USBERR_SUCCESS);
  fake.Send(0x83, {9});
  ASSERT_EQ(Io(in, OS_PORT_USBIO_READ, buffer, 1, &count), OS_PORT_USBERR_SUCCESS);
  EXPECT_EQ(buffer[0], 9);
  {
    std::lock_guard<std::mutex> lock(fake.mutex);
    ASSERT_FALSE(fake.clearedHalts.empty());
    EXPECT_EQ(fake.clearedHalts.back().first, 0x83);
  }
  OsLibusbPipeClose(in);
  OsLibusbDeviceClose(d);
}

// A write whose length is a multiple of 512 is followed by an empty transfer that marks its end:
// 512 and 1024 take two transfers, 100 and 1000 take one. A write of 0 bytes is itself the empty
// transfer and gets no second one.
TEST_F(LibusbBackEndTest, AWriteOfWholePacketsEndsWithAZeroLengthPacket) {
  OsLibusbDevice* d = Open();
  ASSERT_NE(d, nullptr);
  OsLibusbPipe* out = OsLibusbPipeOpen(d, Index(0x04), true);
  ASSERT_NE(out, nullptr);
  // Time-outs are given in seconds and reach libusb in milliseconds. The three differ so that the
  // 7000 checked below must be the write's.
  ASSERT_TRUE(OsLibusbSetTimeouts(d, 3, 7, 0));
  const struct {
    size_t size;
    size_t transfers;
  } cases[] = {{100, 1}, {512, 2}, {1024, 2}, {1000, 1}, {0, 1}};
  std::vector<uint8_t> bytes(1024, 0x42);
  // The list of submissions grows over all rows, so this is where the current row's transfers
  // begin.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    size_t count = 99;
    ASSERT_EQ(Io(out, OS_PORT_USBIO_WRITE, bytes.data(), c.size, &count), OS_PORT_USBERR_SUCCESS);
    // The count covers the caller's bytes; the closing empty transfer changes nothing in it.
    EXPECT_EQ(count, c.size);
    std::vector<Submitted> writes = fake.SubmittedOn(0x04);
    ASSERT_EQ(writes.size(), seen + c.transfers);
    EXPECT_EQ(writes[seen].length, static_cast<int>(c.size));
    EXPECT_EQ(writes[seen].timeout, 7000u);
    if (c.transfers == 2) {
      EXPECT_EQ(writes[seen + 1].length, 0);
    }
    seen = writes.size();
  }
  OsLibusbPipeClose(out);
  OsLibusbDeviceClose(d);
}

TEST_F(LibusbBackEndTest, ACancelEndsTheTransferAndTheCloseWaitsForIt) {
  OsLibusbDevice* d = Open();
  ASSERT_NE(d, nullptr);
  OsLibusbPipe* in = OsLibusbPipeOpen(d, Index(0x85), false);
  ASSERT_NE(in, nullptr);
  uint8_t buffer[512];
  OsPortUsbOverlapped o{};
  o.event = event;
  // Nothing has been queued for 0x85, so the read stays pending until it is cancelled.
  ASSERT_EQ(OsLibusbPipeIo(in, OS_PORT_USBIO_WAITEVENT, buffer, sizeof buffer, &o), OS_PORT_USBERR_IO_PENDING);
  size_t count = 0;
  EXPECT_EQ(OsLibusbPipeIoResult(in, &o, &count), OS_PORT_USBERR_IO_INCOMPLETE);
  EXPECT_EQ(OsLibusbPipeIo(in, OS_PORT_USBIO_WAITEVENT, buffer, sizeof buffer, &o), OS_PORT_USBERR_INVALID_PARAMETER)
      << "one operation at a time";
  OsLibusbPipeCancelIo(in);
  EXPECT_EQ(OsPortEventWait(event, 0), OS_PORT_WAIT_SIGNALLED) << "ended when the cancel returns";
  EXPECT_EQ(OsLibusbPipeIoResult(in, &o, &count), OS_PORT_USBERR_OPERATION_ABORTED);
  // The final status is also written into the overlapped record itself.
  EXPECT_EQ(o.u64Internal, static_cast<uint64_t>(OS_PORT_USBERR_OPERATION_ABORTED));

  ASSERT_TRUE(OsLibusbPipeStart(in, buffer, sizeof buffer));
  // The stream form of cancel is followed by a real wait, unlike the zero wait after
  // OsLibusbPipeCancelIo above.
  OsLibusbPipeCancel(in);
  ASSERT_EQ(OsPortEventWait(OsLibusbPipeEvent(in), 5000), OS_PORT_WAIT_SIGNALLED);
  EXPECT_EQ(OsLibusbPipeResult(in, &count), OS_PORT_USB_CANCELLED);

  ASSERT_EQ(OsLibusbPipeIo(in, OS_PORT_USBIO_READ, buffer, sizeof buffer, &o), OS_PORT_USBERR_IO_PENDING);
  OsLibusbPipeClose(in);  // cancels and waits: the transfer is not left running
  EXPECT_EQ(fake.Pending(), 0u);
  OsLibusbDeviceClose(d);
}

// The block's fields have to become the eight setup bytes in wire order. Type 2 shifted by five is
// 0x40, and with the IN bit 0x80 it gives 0xC0; 0x0102 goes out as 0x02, 0x01 and 0x0304 as 0x04,
// 0x03.
TEST_F(LibusbBackEndTest, AControlRequestCarriesTheSetupPacket) {
  OsLibusbDevice* d = Open();
  ASSERT_NE(d, nullptr);
  uint8_t data[16] = {};
  OsPortUsbRequestBlock block{};
  block.u32Offset = 0x0102;
  block.u32Length = sizeof data;
  block.pbData = data;
  block.u32Index = 0x0304;
  block.u8Request = 0x0C;
  block.u8RequestType = 2;
  block.u8DirectionIn = 1;
  OsPortUsbOverlapped o{};
  o.event = event;
  ASSERT_EQ(OsLibusbDeviceStart(d, OS_PORT_USBOP_REQUEST, &block, sizeof block, nullptr, 0, &o),
            OS_PORT_USBERR_IO_PENDING);
  ASSERT_EQ(OsPortEventWait(event, 5000), OS_PORT_WAIT_SIGNALLED);
  size_t count = 0;
  EXPECT_EQ(OsLibusbDeviceResult(d, &o, &count), OS_PORT_USBERR_SUCCESS);
  EXPECT_EQ(count, 16u);
  // The first and last of the sixteen bytes show that the data was copied from behind the setup
  // packet and not from the start of the transfer's buffer.
  EXPECT_EQ(data[0], 0xA0);
  EXPECT_EQ(data[15], 0xAF);
  std::vector<Submitted> sent = fake.SubmittedOn(0);
  ASSERT_EQ(sent.size(), 1u);
  const uint8_t setup[8] = {0xC0, 0x0C, 0x02, 0x01, 0x04, 0x03, 16, 0};
  ASSERT_GE(sent[0].data.size(), 8u);
  EXPECT_EQ(memcmp(sent[0].data.data(), setup, 8), 0);

  // The length field of a setup packet has 16 bits, so 0x10000 cannot be sent; cut down it would
  // read as 0. It must be refused before anything is submitted.
  block.u32Length = 0x10000;
  EXPECT_EQ(OsLibusbDeviceStart(d, OS_PORT_USBOP_REQUEST, &block, sizeof block, nullptr, 0, &o),
            OS_PORT_USBERR_INVALID_PARAMETER);
  EXPECT_EQ(OsLibusbDeviceStart(d, OS_PORT_USBOP_CLASSREQUEST, nullptr, 0, nullptr, 0, &o),
            OS_PORT_USBERR_NOT_SUPPORTED);
  OsLibusbDeviceClose(d);
}

// The control handle takes several operations at once, each known by its overlapped
// record: a time-out, a reset and the channel information while a request is pending,
// and a cancel of one leaves the others.
TEST_F(LibusbBackEndTest, TheControlHandleRunsOperationsAtOnce) {
  OsLibusbDevice* d = Open();
  ASSERT_NE(d, nullptr);
  // Keeps control transfers pending, so that the request stays open while other operations run
  // beside it.
  fake.HoldControl(true);
  uint8_t first[4] = {};
  uint8_t second[2] = {};
  OsPortUsbRequestBlock block{};
  block.u32Length = sizeof first;
  block.pbData = first;
  block.u8RequestType = 2;
  block.u8DirectionIn = 1;
  OsPortUsbOverlapped request{};
  request.event = event;
  ASSERT_EQ(OsLibusbDeviceStart(d, OS_PORT_USBOP_REQUEST, &block, sizeof block, nullptr, 0, &request),
            OS_PORT_USBERR_IO_PENDING);
  OsPortEvent* events[4] = {};
  // Each operation gets its own event, because a shared one could not tell which of them ended.
  for (OsPortEvent*& e : events) {
    e = OsPortEventCreate(false);
    ASSERT_NE(e, nullptr);
  }
  OsPortUsbOverlapped timeouts{}, reset{}, channel{}, cancelled{};
  timeouts.event = events[0];
  reset.event = events[1];
  channel.event = events[2];
  cancelled.event = events[3];
  const OsPortUsbTimeouts t{5, 6, 0};
  EXPECT_EQ(OsLibusbDeviceStart(d, OS_PORT_USBOP_TIMEOUTS, &t, sizeof t, nullptr, 0, &timeouts),
            OS_PORT_USBERR_SUCCESS);
  const OsPortUsbResetRequest r{1, 0x83};
  EXPECT_EQ(OsLibusbDeviceStart(d, OS_PORT_USBOP_RESETPIPE, &r, sizeof r, nullptr, 0, &reset), OS_PORT_USBERR_SUCCESS);
  OsPortUsbChannelInfo info{};
  EXPECT_EQ(OsLibusbDeviceStart(d, OS_PORT_USBOP_CHANNELINFO, nullptr, 0, &info, sizeof info, &channel),
            OS_PORT_USBERR_SUCCESS);
  OsPortUsbRequestBlock other = block;
  other.u32Length = sizeof second;
  other.pbData = second;
  ASSERT_EQ(OsLibusbDeviceStart(d, OS_PORT_USBOP_REQUEST, &other, sizeof other, nullptr, 0, &cancelled),
            OS_PORT_USBERR_IO_PENDING);
  // Results are fetched with the overlapped record as the key. The three short operations are done
  // while the first request still reports that it is incomplete.
  size_t count = 99;
  EXPECT_EQ(OsLibusbDeviceResult(d, &timeouts, &count), OS_PORT_USBERR_SUCCESS);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(OsLibusbDeviceResult(d, &reset, &count), OS_PORT_USBERR_SUCCESS);
  EXPECT_EQ(OsLibusbDeviceResult(d, &channel, &count), OS_PORT_USBERR_SUCCESS);
  EXPECT_EQ(count, sizeof info);
  EXPECT_EQ(OsLibusbDeviceResult(d, &request, &count), OS_PORT_USBERR_IO_INCOMPLETE);
  // The second request is cancelled alone.
  OsLibusbDeviceCancelIo(d, &cancelled);
  // The result is final as soon as the cancel returns, so no event is waited for here. The first
  // request must still be incomplete afterwards.
  EXPECT_EQ(OsLibusbDeviceResult(d, &cancelled, &count), OS_PORT_USBERR_OPERATION_ABORTED);
  EXPECT_EQ(OsLibusbDeviceResult(d, &request, &count), OS_PORT_USBERR_IO_INCOMPLETE);
  // Lets the first request end normally: four bytes, the last of them 0xA3.
  fake.HoldControl(false);
  ASSERT_EQ(OsPortEventWait(event, 5000), OS_PORT_WAIT_SIGNALLED);
  EXPECT_EQ(OsLibusbDeviceResult(d, &request, &count), OS_PORT_USBERR_SUCCESS);
  EXPECT_EQ(count, sizeof first);
  EXPECT_EQ(first[3], 0xA3);
  for (OsPortEvent* e : events) OsPortEventClose(e);
  OsLibusbDeviceClose(d);
}

constexpr char kUnderUmockdev[] = "NVQ_LIBUSB_UNDER_UMOCKDEV";

// libusb itself, on a mock device tree: the back end finds the device by its node and by
// its ids, claims the interface, and reads the descriptor and the endpoint list.
TEST(LibusbUmockdevTest, FindsClaimsAndDescribesAMockDevice) {
  // The first run has no marker in its environment: it starts this program again under
  // umockdev-run and passes on its exit status. The second run finds the marker and carries on to
  // the checks below.
  if (!getenv(kUnderUmockdev)) {
    const std::string runner = nvq_test::FindProgram("umockdev-run");
    if (runner.empty()) GTEST_SKIP() << "umockdev-run is not installed";
    EXPECT_EQ(nvq_test::RunSelfUnderUmockdev({runner, "--device", std::string(NVQ_UMOCKDEV_DIR) + "/scanner.umockdev", "--"}, "LibusbUmockdevTest.*", kUnderUmockdev), 0);
    return;
  }
  // Uses libusb itself, since an earlier test in the same process may have installed other calls.
  OsLibusbUseCalls(nullptr);
  OsLibusbDevice* d = OsLibusbDeviceOpen("/dev/bus/usb/001/002", OsLibusbOpenRequest{1, 0, 0});
  ASSERT_NE(d, nullptr) << "error " << OsGetLastError();
  EXPECT_EQ(OsLibusbDeviceClaim(d), OS_PORT_USBERR_SUCCESS);
  OsPortUsbEndpoint list[kOsPortUsbMaxEndpoints] = {};
  ASSERT_EQ(OsLibusbEndpoints(d, list, kOsPortUsbMaxEndpoints), 4);
  const uint8_t addresses[] = {0x81, 0x02, 0x83, 0x04};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(list[i].u8Address, addresses[i]);
    EXPECT_EQ(list[i].u32PipeType, static_cast<uint32_t>(OS_PORT_USBPIPE_BULK));
    EXPECT_EQ(list[i].u16MaxPacket, 512);
  }
  OsPortEvent* event = OsPortEventCreate(false);
  ASSERT_NE(event, nullptr);
  OsPortUsbOverlapped o{};
  o.event = event;
  OsPortUsbChannelInfo channel{};
  size_t count = 0;
  ASSERT_EQ(OsLibusbDeviceStart(d, OS_PORT_USBOP_CHANNELINFO, nullptr, 0, &channel, sizeof channel, &o),
            OS_PORT_USBERR_SUCCESS);
  EXPECT_EQ(OsLibusbDeviceResult(d, &o, &count), OS_PORT_USBERR_SUCCESS);
  EXPECT_EQ(channel.u32ReadDataAlignment, 512u);
  const OsPortUsbDescriptorRequest request{1, 0, 0};
  uint8_t bytes[18] = {};
  ASSERT_EQ(OsLibusbDeviceStart(d, OS_PORT_USBOP_DESCRIPTOR, &request, sizeof request, bytes, sizeof bytes, &o),
            OS_PORT_USBERR_SUCCESS);
  const uint8_t expected[18] = {0x12, 1, 0, 2, 0, 0, 0, 0x40, 0x34, 0x12, 0x78, 0x56, 2, 1, 0, 0, 0, 1};
  EXPECT_EQ(memcmp(bytes, expected, sizeof bytes), 0);
  // Opened while the first handle is still open and holds the claim, so finding the device by its
  // ids must not depend on the interface being free.
  OsLibusbDevice* byIds = OsLibusbDeviceOpen("1234:5678:", OsLibusbOpenRequest{1, 0, 0});
  EXPECT_NE(byIds, nullptr) << "error " << OsGetLastError();
  OsLibusbDeviceClose(byIds);
  OsLibusbDeviceRelease(d);
  OsLibusbDeviceClose(d);
  OsPortEventClose(event);
}

}  // namespace
