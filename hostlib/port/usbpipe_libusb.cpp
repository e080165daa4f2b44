// The host USB transport over libusb-1.0 (see usbpipe_libusb.h for its rules).
//
// Every transfer is asynchronous: it is submitted on the caller's thread and ends in
// OnTransfer on the process's one event thread, which records the outcome and sets the
// event the caller waits on. A transfer object belongs to one handle (a pipe or the
// device's control handle) and runs one operation at a time.
#include "hostlib/port/usbpipe_libusb.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/port/event.h"
#include "hostlib/port/lasterror.h"

namespace {

std::atomic<const OsLibusbCalls*> g_calls{nullptr};

const OsLibusbCalls& Calls() {
  const OsLibusbCalls* calls = g_calls.load();
  return calls ? *calls : OsLibusbSystemCalls();
}

// Seconds to milliseconds for libusb's unsigned time-out (0: none), without overflow.
unsigned TimeoutMs(uint32_t seconds) {
  constexpr uint32_t kMaxSeconds = UINT_MAX / 1000u;
  return seconds > kMaxSeconds ? kMaxSeconds * 1000u : seconds * 1000u;
}

// ---------------------------------------------------------------------------------------
// The process's libusb context and its event thread.

struct Context {
  std::mutex mutex;
  libusb_context* context = nullptr;
  int users = 0;
  std::thread events;
  std::atomic<bool> stop{false};
};

Context& TheContext() {
  static Context* context = new Context;  // outlives every static destructor that may close a device
  return *context;
}

void EventLoop(libusb_context* context) {
  Context& c = TheContext();
  while (!c.stop.load()) {
    timeval slice{0, 200000};
    // A failed round (interrupted, or the stand-in's) is followed by the next one; the
    // slice bounds how long a stop can go unseen.
    (void)Calls().handle_events_timeout_completed(context, &slice, nullptr);
  }
}

// The context for one more user; null with the last error.
libusb_context* ContextAcquire() {
  Context& c = TheContext();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (c.users == 0) {
    libusb_context* context = nullptr;
    const int r = Calls().init(&context);
    if (r != LIBUSB_SUCCESS) {
      OsSetLastError(OsLibusbErrorOf(r, false));
      return nullptr;
    }
    c.stop = false;
    try {
      c.events = std::thread(EventLoop, context);
    } catch (const std::system_error&) {
      Calls().exit(context);
      OsSetLastError(OS_PORT_USBERR_NO_SYSTEM_RESOURCES);
      return nullptr;
    }
    c.context = context;
  }
  ++c.users;
  return c.context;
}

void ContextRelease() {
  Context& c = TheContext();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (--c.users > 0) return;
  c.stop = true;
  Calls().interrupt_event_handler(c.context);
  c.events.join();
  Calls().exit(c.context);
  c.context = nullptr;
}

// ---------------------------------------------------------------------------------------
// One device handle per process and device interface, shared by every open of it.

struct Engine;

struct SharedDevice {
  libusb_device_handle* handle = nullptr;
  uint8_t bus = 0;
  uint8_t address = 0;
  int interfaceNumber = 0;
  int alternate = 0;
  std::mutex mutex;  // the claim and the list of pipes
  bool claimed = false;
  std::vector<Engine*> pipes;

  ~SharedDevice() {
    if (claimed) (void)Calls().release_interface(handle, interfaceNumber);  // the close releases it anyway
    Calls().close(handle);
    ContextRelease();
  }
};

std::mutex g_sharedLock;  // guards g_shared
std::vector<std::weak_ptr<SharedDevice>> g_shared;

std::shared_ptr<SharedDevice> FindShared(uint8_t bus, uint8_t address, int interfaceNumber) {
  std::lock_guard<std::mutex> lock(g_sharedLock);
  for (const std::weak_ptr<SharedDevice>& weak : g_shared) {
    std::shared_ptr<SharedDevice> shared = weak.lock();
    if (shared && shared->bus == bus && shared->address == address && shared->interfaceNumber == interfaceNumber)
      return shared;
  }
  return nullptr;
}

void AddShared(const std::shared_ptr<SharedDevice>& shared) {
  std::lock_guard<std::mutex> lock(g_sharedLock);
  g_shared.erase(std::remove_if(g_shared.begin(), g_shared.end(),
                                [](const std::weak_ptr<SharedDevice>& weak) { return weak.expired(); }),
                 g_shared.end());
  g_shared.push_back(shared);
}

uint32_t ClaimLocked(SharedDevice& shared) {
  if (shared.claimed) return OS_PORT_USBERR_SUCCESS;
  int r = Calls().claim_interface(shared.handle, shared.interfaceNumber);
  if (r != LIBUSB_SUCCESS) return OsLibusbErrorOf(r, true);
  if (shared.alternate != 0) {
    r = Calls().set_interface_alt_setting(shared.handle, shared.interfaceNumber, shared.alternate);
    if (r != LIBUSB_SUCCESS) {
      (void)Calls().release_interface(shared.handle, shared.interfaceNumber);  // the claim failed as a whole
      return OsLibusbErrorOf(r, false);
    }
  }
  shared.claimed = true;
  return OS_PORT_USBERR_SUCCESS;
}

struct Timeouts {
  std::atomic<uint32_t> readSeconds{0};
  std::atomic<uint32_t> writeSeconds{0};
  std::atomic<uint32_t> eventSeconds{0};
};

// ---------------------------------------------------------------------------------------
// One handle's transfer: a pipe's, or the control handle's.

enum class Level { kNone, kStream, kDriver };

struct Engine {
  std::shared_ptr<SharedDevice> shared;
  std::shared_ptr<Timeouts> timeouts;
  libusb_transfer* transfer = nullptr;
  uint8_t address = 0;  // endpoint address; 0 for the control handle
  bool control = false;
  bool in = false;
  bool interrupt = false;
  uint16_t maxPacket = 64;
  OsPortEvent* own = nullptr;  // the stream level's event

  std::mutex mutex;
  std::condition_variable ended;
  bool running = false;
  bool closing = false;
  bool cancelRequested = false;
  bool zeroPhase = false;  // a write's closing zero-length packet is on its way
  Level level = Level::kNone;
  OsPortEvent* caller = nullptr;  // the driver level's event
  uint8_t* buffer = nullptr;      // the caller's
  size_t size = 0;
  bool viaBounce = false;
  std::vector<uint8_t> bounce;  // whole packets of a read, or a control request's setup and data
  std::vector<uint8_t> held;    // what a read got beyond its caller's size
  size_t heldAt = 0;
  size_t written = 0;
  uint32_t error = OS_PORT_USBERR_SUCCESS;
  size_t count = 0;

  // Under mutex.
  void Finish(uint32_t e, size_t n) {
    running = false;
    cancelRequested = false;
    zeroPhase = false;
    error = e;
    count = n;
    if (level == Level::kStream && own) (void)OsPortEventSet(own);  // an eventfd write cannot fail
    if (level == Level::kDriver && caller) (void)OsPortEventSet(caller);  // the same
    ended.notify_all();
  }

  // Under mutex: hands a read's bytes to the caller and keeps the rest.
  void Deliver(size_t actual) {
    if (!viaBounce) {
      Finish(OS_PORT_USBERR_SUCCESS, actual);
      return;
    }
    const size_t n = std::min(actual, size);
    memcpy(buffer, bounce.data(), n);
    held.assign(bounce.begin() + static_cast<std::ptrdiff_t>(n), bounce.begin() + static_cast<std::ptrdiff_t>(actual));
    heldAt = 0;
    Finish(OS_PORT_USBERR_SUCCESS, n);
  }

  void Resubmit() {
    const int r = Calls().submit_transfer(transfer);
    if (r != LIBUSB_SUCCESS) Finish(OsLibusbErrorOf(r, false), zeroPhase ? written : 0);
  }

  // Under mutex, on the event thread.
  void Ended(int status, size_t actual) {
    if (control) {
      if (status == LIBUSB_TRANSFER_COMPLETED) {
        if (in && buffer) memcpy(buffer, bounce.data() + LIBUSB_CONTROL_SETUP_SIZE, std::min(actual, size));
        Finish(OS_PORT_USBERR_SUCCESS, std::min(actual, size));
      } else {
        Finish(OsLibusbTransferErrorOf(status), 0);
      }
      return;
    }
    if (in) {
      if ((status == LIBUSB_TRANSFER_COMPLETED || status == LIBUSB_TRANSFER_TIMED_OUT) && actual > 0) {
        Deliver(actual);  // bytes that arrived before a time-out are still the device's data
      } else if (status == LIBUSB_TRANSFER_COMPLETED) {
        // A zero-length packet ends a transfer that brought nothing: read on.
        if (cancelRequested || closing)
          Finish(OS_PORT_USBERR_OPERATION_ABORTED, 0);
        else
          Resubmit();
      } else {
        Finish(OsLibusbTransferErrorOf(status), 0);
      }
      return;
    }
    if (status != LIBUSB_TRANSFER_COMPLETED) {
      Finish(OsLibusbTransferErrorOf(status), zeroPhase ? written : actual);
      return;
    }
    if (!zeroPhase && actual > 0 && actual == size && actual % maxPacket == 0) {
      // The device sees the end of a transfer of whole packets only by a zero-length one.
      written = actual;
      zeroPhase = true;
      transfer->length = 0;
      if (cancelRequested || closing) {
        Finish(OS_PORT_USBERR_OPERATION_ABORTED, written);
        return;
      }
      Resubmit();
      return;
    }
    Finish(OS_PORT_USBERR_SUCCESS, zeroPhase ? written : actual);
  }

  // Under mutex: starts a read or write of the caller's buffer. 0 when it ended at once
  // (event set), OS_PORT_USBERR_IO_PENDING, or the error of a start that failed.
  uint32_t Start(Level how, OsPortEvent* event, uint8_t* data, size_t n, uint32_t timeoutSeconds) {
    if (closing) return OS_PORT_USBERR_INVALID_HANDLE;
    if (running) return OS_PORT_USBERR_INVALID_PARAMETER;
    level = how;
    caller = event;
    buffer = data;
    size = n;
    viaBounce = false;
    zeroPhase = false;
    written = 0;
    cancelRequested = false;
    if (how == Level::kStream && own) (void)OsPortEventReset(own);  // an eventfd read cannot fail once made
    if (how == Level::kDriver && caller) (void)OsPortEventReset(caller);  // the same
    if (in && heldAt < held.size()) {
      const size_t take = std::min(held.size() - heldAt, n);
      memcpy(data, held.data() + heldAt, take);
      heldAt += take;
      Finish(OS_PORT_USBERR_SUCCESS, take);
      return OS_PORT_USBERR_SUCCESS;
    }
    if (in && n == 0) {
      Finish(OS_PORT_USBERR_SUCCESS, 0);
      return OS_PORT_USBERR_SUCCESS;
    }
    if (n > static_cast<size_t>(INT_MAX) - maxPacket) return OS_PORT_USBERR_INVALID_PARAMETER;
    uint8_t* target = data;
    size_t length = n;
    if (in && n % maxPacket != 0) {
      length = (n / maxPacket + 1) * maxPacket;
      try {
        bounce.resize(length);
      } catch (const std::bad_alloc&) {
        return OS_PORT_USBERR_NO_SYSTEM_RESOURCES;
      }
      target = bounce.data();
      viaBounce = true;
    }
    const unsigned char type = interrupt ? LIBUSB_TRANSFER_TYPE_INTERRUPT : LIBUSB_TRANSFER_TYPE_BULK;
    libusb_fill_bulk_transfer(transfer, shared->handle, address, target, static_cast<int>(length), OnTransfer, this,
                              TimeoutMs(timeoutSeconds));
    transfer->type = type;
    running = true;
    const int r = Calls().submit_transfer(transfer);
    if (r != LIBUSB_SUCCESS) {
      running = false;
      return OsLibusbErrorOf(r, false);
    }
    return OS_PORT_USBERR_IO_PENDING;
  }

  // Under mutex.
  void Cancel() {
    if (!running || cancelRequested) return;
    cancelRequested = true;
    // Not found: the transfer ended meanwhile, and its end is on its way.
    (void)Calls().cancel_transfer(transfer);
  }

  // Under mutex (held by lock): cancels what runs and waits until it has ended.
  void CancelAndWait(std::unique_lock<std::mutex>& lock) {
    Cancel();
    ended.wait(lock, [this] { return !running; });
  }

  static void LIBUSB_CALL OnTransfer(libusb_transfer* transfer) {
    auto* engine = static_cast<Engine*>(transfer->user_data);
    std::lock_guard<std::mutex> lock(engine->mutex);
    engine->Ended(transfer->status, transfer->actual_length > 0 ? static_cast<size_t>(transfer->actual_length) : 0);
  }
};

// Makes an engine's transfer object; false with the last error.
bool EngineInit(Engine& engine) {
  engine.transfer = Calls().alloc_transfer(0);
  if (!engine.transfer) {
    OsSetLastError(OS_PORT_USBERR_NO_SYSTEM_RESOURCES);
    return false;
  }
  return true;
}

void EngineEnd(Engine& engine) {
  {
    std::unique_lock<std::mutex> lock(engine.mutex);
    engine.closing = true;
    if (engine.transfer) engine.CancelAndWait(lock);
  }
  if (engine.transfer) Calls().free_transfer(engine.transfer);
  engine.transfer = nullptr;
}

bool ParseHex16(const char* text, size_t length, uint16_t* value) {
  if (length == 0 || length > 4) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<uint32_t>(c - 'A' + 10);
    else
      return false;
    v = v * 16 + digit;
  }
  *value = static_cast<uint16_t>(v);
  return true;
}

bool ParseDecimal8(const char* text, size_t length, uint8_t* value) {
  if (length == 0 || length > 3) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  if (v > 255) return false;
  *value = static_cast<uint8_t>(v);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------

namespace {

// One operation of the control handle: its transfer, and the overlapped record that
// names it from its start until its result is taken or it is cancelled.
struct ControlOp {
  Engine engine;
  OsPortUsbOverlapped* owner = nullptr;
  bool reserved = false;
};

}  // namespace

struct OsLibusbDevice {
  std::shared_ptr<SharedDevice> shared;
  std::shared_ptr<Timeouts> timeouts;
  std::vector<OsPortUsbEndpoint> endpoints;  // the first kOsPortUsbMaxEndpoints
  uint32_t endpointCount = 0;                // all of the interface's
  OsPortUsbChannelInfo channel{};
  libusb_device_descriptor descriptor{};
  // The control handle's operations: several run at once (libusb queues requests on
  // endpoint 0), each with a transfer of its own, made when none is free.
  std::mutex opsLock;
  std::vector<std::unique_ptr<ControlOp>> ops;
};

struct OsLibusbPipe {
  Engine engine;
};

const OsLibusbCalls& OsLibusbSystemCalls() {
  static const OsLibusbCalls calls = {
      libusb_init,
      libusb_exit,
      libusb_get_device_list,
      libusb_free_device_list,
      libusb_get_bus_number,
      libusb_get_device_address,
      libusb_get_device_descriptor,
      libusb_get_config_descriptor_by_value,
      libusb_free_config_descriptor,
      libusb_open,
      libusb_close,
      libusb_get_string_descriptor_ascii,
      libusb_get_configuration,
      libusb_set_configuration,
      libusb_claim_interface,
      libusb_release_interface,
      libusb_set_interface_alt_setting,
      libusb_clear_halt,
      libusb_alloc_transfer,
      libusb_free_transfer,
      libusb_submit_transfer,
      libusb_cancel_transfer,
      libusb_handle_events_timeout_completed,
      libusb_interrupt_event_handler,
  };
  return calls;
}

void OsLibusbUseCalls(const OsLibusbCalls* calls) { g_calls.store(calls); }

bool OsLibusbParseLocator(const char* text, OsLibusbLocator* locator) {
  if (!text || !locator) return false;
  *locator = OsLibusbLocator{};
  static const char kPrefix[] = "/dev/bus/usb/";
  const size_t prefix = sizeof kPrefix - 1;
  if (strncmp(text, kPrefix, prefix) == 0) {
    const char* bus = text + prefix;
    const char* slash = strchr(bus, '/');
    if (!slash) return false;
    const char* address = slash + 1;
    locator->blByPath = true;
    return ParseDecimal8(bus, static_cast<size_t>(slash - bus), &locator->u8Bus) &&
           ParseDecimal8(address, strlen(address), &locator->u8Address);
  }
  const char* first = strchr(text, ':');
  if (!first) return false;
  const char* second = strchr(first + 1, ':');
  if (!second) return false;
  const size_t serial = strlen(second + 1);
  if (serial >= sizeof locator->szSerial) return false;
  memcpy(locator->szSerial, second + 1, serial + 1);
  return ParseHex16(text, static_cast<size_t>(first - text), &locator->u16Vendor) &&
         ParseHex16(first + 1, static_cast<size_t>(second - first - 1), &locator->u16Product);
}

int OsLibusbEndpointsOf(const libusb_interface_descriptor& setting, OsPortUsbEndpoint* list, int max) {
  const int all = setting.endpoint ? setting.bNumEndpoints : 0;
  for (int i = 0; i < all && i < max; ++i) {
    const libusb_endpoint_descriptor& e = setting.endpoint[i];
    list[i].u32PipeType = e.bmAttributes & 0x03u;
    list[i].u8Address = e.bEndpointAddress;
    list[i].u8Interval = e.bInterval;
    list[i].u16MaxPacket = static_cast<uint16_t>(e.wMaxPacketSize & 0x07FFu);  // bits 11-12: extra transactions
  }
  return all;
}

uint32_t OsLibusbErrorOf(int libusbError, bool claim) {
  switch (libusbError) {
    case LIBUSB_SUCCESS:
      return OS_PORT_USBERR_SUCCESS;
    case LIBUSB_ERROR_NO_DEVICE:
      return OS_PORT_USBERR_INVALID_HANDLE;
    case LIBUSB_ERROR_ACCESS:
      return OS_PORT_USBERR_ACCESS_DENIED;
    case LIBUSB_ERROR_BUSY:
      // A claim is refused busy while another process holds the interface; elsewhere
      // busy is a passing state.
      return claim ? OS_PORT_USBERR_ACCESS_DENIED : OS_PORT_USBERR_NOT_READY;
    case LIBUSB_ERROR_TIMEOUT:
      return OS_PORT_USBERR_SEM_TIMEOUT;
    case LIBUSB_ERROR_INTERRUPTED:
      return OS_PORT_USBERR_OPERATION_ABORTED;
    case LIBUSB_ERROR_NO_MEM:
      return OS_PORT_USBERR_NO_SYSTEM_RESOURCES;
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return OS_PORT_USBERR_NOT_SUPPORTED;
    case LIBUSB_ERROR_INVALID_PARAM:
    case LIBUSB_ERROR_NOT_FOUND:
      return OS_PORT_USBERR_INVALID_PARAMETER;
    default:  // stall, I/O, overflow, pipe, other
      return OS_PORT_USBERR_GEN_FAILURE;
  }
}

uint32_t OsLibusbTransferErrorOf(int transferStatus) {
  switch (transferStatus) {
    case LIBUSB_TRANSFER_COMPLETED:
      return OS_PORT_USBERR_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return OS_PORT_USBERR_SEM_TIMEOUT;
    case LIBUSB_TRANSFER_CANCELLED:
      return OS_PORT_USBERR_OPERATION_ABORTED;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return OS_PORT_USBERR_INVALID_HANDLE;
    default:  // error, stall, overflow
      return OS_PORT_USBERR_GEN_FAILURE;
  }
}

EOSPORTUSBRESULT OsLibusbStreamResultOf(uint32_t error) {
  switch (error) {
    case OS_PORT_USBERR_SUCCESS:
      return OS_PORT_USB_DONE;
    case OS_PORT_USBERR_SEM_TIMEOUT:
      return OS_PORT_USB_TIMEOUT;
    case OS_PORT_USBERR_OPERATION_ABORTED:
      return OS_PORT_USB_CANCELLED;
    case OS_PORT_USBERR_INVALID_HANDLE:
    case OS_PORT_USBERR_NOT_CONNECTED:
      return OS_PORT_USB_GONE;
    default:
      return OS_PORT_USB_FAILED;
  }
}

namespace {

// The device the locator names, opened (or this process's open of it); fills the
// device's endpoint list, channel information and descriptor. Null with the last error.
std::shared_ptr<SharedDevice> OpenShared(const OsLibusbLocator& locator, const OsLibusbOpenRequest& request,
                                         OsLibusbDevice* device) {
  libusb_context* context = ContextAcquire();
  if (!context) return nullptr;
  bool contextHeld = true;  // until a shared handle takes it over
  libusb_device** list = nullptr;
  const ssize_t n = Calls().get_device_list(context, &list);
  if (n < 0) {
    OsSetLastError(OsLibusbErrorOf(static_cast<int>(n), false));
    ContextRelease();
    return nullptr;
  }
  libusb_device* found = nullptr;
  libusb_device_handle* handle = nullptr;
  uint32_t error = OS_ERROR_FILE_NOT_FOUND;
  for (ssize_t i = 0; i < n && !found; ++i) {
    libusb_device* candidate = list[i];
    libusb_device_descriptor d{};
    if (Calls().get_device_descriptor(candidate, &d) != LIBUSB_SUCCESS) continue;
    if (locator.blByPath) {
      if (Calls().get_bus_number(candidate) == locator.u8Bus &&
          Calls().get_device_address(candidate) == locator.u8Address)
        found = candidate;
      continue;
    }
    if (d.idVendor != locator.u16Vendor || d.idProduct != locator.u16Product) continue;
    if (locator.szSerial[0] == '\0') {
      found = candidate;
      continue;
    }
    // The serial number is only read from the device itself.
    libusb_device_handle* h = nullptr;
    const int r = Calls().open(candidate, &h);
    if (r != LIBUSB_SUCCESS) {
      error = OsLibusbErrorOf(r, false);
      continue;
    }
    unsigned char serial[128] = {};
    const int got = d.iSerialNumber ? Calls().get_string_descriptor_ascii(h, d.iSerialNumber, serial, sizeof serial - 1)
                                    : LIBUSB_ERROR_NOT_FOUND;
    if (got >= 0 && strcmp(reinterpret_cast<const char*>(serial), locator.szSerial) == 0) {
      found = candidate;
      handle = h;
    } else {
      Calls().close(h);
    }
  }
  std::shared_ptr<SharedDevice> shared;
  libusb_config_descriptor* config = nullptr;
  if (found) {
    error = OS_PORT_USBERR_SUCCESS;
    const uint8_t bus = Calls().get_bus_number(found);
    const uint8_t address = Calls().get_device_address(found);
    shared = FindShared(bus, address, request.u8Interface);
    if (shared) {
      if (handle) Calls().close(handle);
      handle = nullptr;
    } else {
      int r = handle ? LIBUSB_SUCCESS : Calls().open(found, &handle);
      if (r == LIBUSB_SUCCESS && request.u8Configuration != 0) {
        int current = 0;
        r = Calls().get_configuration(handle, &current);
        if (r == LIBUSB_SUCCESS && current != request.u8Configuration)
          r = Calls().set_configuration(handle, request.u8Configuration);
      }
      if (r != LIBUSB_SUCCESS) {
        error = OsLibusbErrorOf(r, false);
        if (handle) Calls().close(handle);
        handle = nullptr;
      } else {
        try {
          shared = std::make_shared<SharedDevice>();
        } catch (const std::bad_alloc&) {
          error = OS_PORT_USBERR_NO_SYSTEM_RESOURCES;
          Calls().close(handle);
          handle = nullptr;
        }
        if (shared) {
          shared->handle = handle;
          shared->bus = bus;
          shared->address = address;
          shared->interfaceNumber = request.u8Interface;
          shared->alternate = request.u8Alternate;
          contextHeld = false;  // the shared handle releases it
          try {
            AddShared(shared);
          } catch (const std::bad_alloc&) {
            // Later opens in this process do not find it; this one works on.
          }
        }
      }
    }
    if (shared) {
      int value = request.u8Configuration;
      int r = value ? LIBUSB_SUCCESS : Calls().get_configuration(shared->handle, &value);
      if (r == LIBUSB_SUCCESS && value == 0) r = LIBUSB_ERROR_NOT_FOUND;  // unconfigured
      if (r == LIBUSB_SUCCESS) r = Calls().get_config_descriptor_by_value(found, static_cast<uint8_t>(value), &config);
      if (r == LIBUSB_SUCCESS) r = Calls().get_device_descriptor(found, &device->descriptor);
      if (r != LIBUSB_SUCCESS) error = OsLibusbErrorOf(r, false);
    }
  }
  if (error == OS_PORT_USBERR_SUCCESS && config) {
    const libusb_interface_descriptor* setting = nullptr;
    for (int i = 0; i < config->bNumInterfaces && !setting; ++i) {
      const libusb_interface& iface = config->interface[i];
      for (int a = 0; a < iface.num_altsetting; ++a) {
        const libusb_interface_descriptor& s = iface.altsetting[a];
        if (s.bInterfaceNumber == request.u8Interface && s.bAlternateSetting == request.u8Alternate) {
          setting = &s;
          break;
        }
      }
    }
    if (!setting) {
      error = OS_PORT_USBERR_INVALID_PARAMETER;
    } else {
      OsPortUsbEndpoint endpoints[kOsPortUsbMaxEndpoints];
      const int all = OsLibusbEndpointsOf(*setting, endpoints, kOsPortUsbMaxEndpoints);
      device->endpointCount = static_cast<uint32_t>(all);
      const int kept = std::min(all, kOsPortUsbMaxEndpoints);
      device->endpoints.assign(endpoints, endpoints + kept);
      for (const OsPortUsbEndpoint& e : device->endpoints) {
        const bool isIn = (e.u8Address & 0x80u) != 0;
        if (e.u32PipeType == OS_PORT_USBPIPE_BULK && isIn && !device->channel.u32ReadDataAlignment)
          device->channel.u32ReadDataAlignment = e.u16MaxPacket;
        if (e.u32PipeType == OS_PORT_USBPIPE_BULK && !isIn && !device->channel.u32WriteDataAlignment)
          device->channel.u32WriteDataAlignment = e.u16MaxPacket;
        if (e.u32PipeType == OS_PORT_USBPIPE_INTERRUPT && isIn && !device->channel.u32EventChannelSize)
          device->channel.u32EventChannelSize = e.u16MaxPacket;
      }
    }
  }
  if (config) Calls().free_config_descriptor(config);
  Calls().free_device_list(list, 1);
  if (contextHeld) ContextRelease();
  if (error != OS_PORT_USBERR_SUCCESS) {
    OsSetLastError(error);
    return nullptr;  // drops this open's reference; the last one closes the handle
  }
  return shared;
}

// A free operation of the control handle for owner, or a new one; null with the error.
ControlOp* ReserveOp(OsLibusbDevice* device, OsPortUsbOverlapped* owner, uint32_t* error) {
  std::lock_guard<std::mutex> hold(device->opsLock);
  for (auto& op : device->ops) {
    if (op->reserved) continue;
    op->reserved = true;
    op->owner = owner;
    return op.get();
  }
  std::unique_ptr<ControlOp> op(new (std::nothrow) ControlOp);
  if (!op) {
    *error = OS_PORT_USBERR_NO_SYSTEM_RESOURCES;
    return nullptr;
  }
  op->engine.shared = device->shared;
  op->engine.timeouts = device->timeouts;
  op->engine.control = true;
  if (!EngineInit(op->engine)) {
    *error = OS_PORT_USBERR_NO_SYSTEM_RESOURCES;
    return nullptr;
  }
  op->reserved = true;
  op->owner = owner;
  try {
    device->ops.push_back(std::move(op));
  } catch (const std::bad_alloc&) {
    EngineEnd(op->engine);
    *error = OS_PORT_USBERR_NO_SYSTEM_RESOURCES;
    return nullptr;
  }
  return device->ops.back().get();
}

void FreeOp(OsLibusbDevice* device, ControlOp* op, OsPortUsbOverlapped* owner) {
  std::lock_guard<std::mutex> hold(device->opsLock);
  if (op->owner == owner) op->reserved = false;
}

// The operation started with owner: running, or the last one to end.
ControlOp* FindOp(OsLibusbDevice* device, OsPortUsbOverlapped* owner) {
  std::lock_guard<std::mutex> hold(device->opsLock);
  ControlOp* ended = nullptr;
  for (auto& op : device->ops) {
    if (op->owner != owner) continue;
    if (op->reserved) return op.get();
    ended = op.get();
  }
  return ended;
}

// Starts op on the control handle with the reserved operation's engine.
uint32_t StartControlOp(OsLibusbDevice* device, Engine& engine, uint32_t op, const void* in, size_t inSize, void* out,
                        size_t outSize, OsPortUsbOverlapped* overlapped);

// Completes a control-handle operation that needs no transfer.
uint32_t FinishAtOnce(Engine& engine, OsPortUsbOverlapped* overlapped, size_t count) {
  std::lock_guard<std::mutex> lock(engine.mutex);
  if (engine.running) return OS_PORT_USBERR_INVALID_PARAMETER;
  engine.level = Level::kDriver;
  engine.caller = overlapped->event;
  overlapped->u64Internal = OS_PORT_USBERR_IO_PENDING;
  engine.Finish(OS_PORT_USBERR_SUCCESS, count);
  return OS_PORT_USBERR_SUCCESS;
}

uint32_t FetchDriverResult(Engine& engine, OsPortUsbOverlapped* overlapped, size_t* count) {
  std::lock_guard<std::mutex> lock(engine.mutex);
  if (engine.running) {
    if (overlapped) overlapped->u64Internal = OS_PORT_USBERR_IO_INCOMPLETE;
    return OS_PORT_USBERR_IO_INCOMPLETE;
  }
  if (count) *count = engine.count;
  if (overlapped) {
    overlapped->u64Internal = engine.error;
    overlapped->u64InternalHigh = engine.count;
  }
  return engine.error;
}

}  // namespace

OsLibusbDevice* OsLibusbDeviceOpen(const char* locatorText, const OsLibusbOpenRequest& request) {
  OsLibusbLocator locator;
  if (!OsLibusbParseLocator(locatorText, &locator)) {
    OsSetLastError(OS_PORT_USBERR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* device = new (std::nothrow) OsLibusbDevice;
  if (!device) {
    OsSetLastError(OS_PORT_USBERR_NO_SYSTEM_RESOURCES);
    return nullptr;
  }
  try {
    device->timeouts = std::make_shared<Timeouts>();
  } catch (const std::bad_alloc&) {
    delete device;
    OsSetLastError(OS_PORT_USBERR_NO_SYSTEM_RESOURCES);
    return nullptr;
  }
  device->shared = OpenShared(locator, request, device);
  if (!device->shared) {
    const uint32_t error = OsGetLastError();
    delete device;
    OsSetLastError(error);
    return nullptr;
  }
  return device;
}

void OsLibusbDeviceClose(OsLibusbDevice* device) {
  if (!device) return;
  for (auto& op : device->ops) {
    EngineEnd(op->engine);
    op->engine.shared.reset();
  }
  device->ops.clear();
  delete device;  // the last reference to the shared handle closes it
}

int OsLibusbEndpoints(OsLibusbDevice* device, OsPortUsbEndpoint* list, int max) {
  if (!device || !list || max < 0) return -1;
  const int n = std::min(max, static_cast<int>(device->endpoints.size()));
  std::copy(device->endpoints.begin(), device->endpoints.begin() + n, list);
  return n;
}

bool OsLibusbSetTimeouts(OsLibusbDevice* device, uint32_t readSeconds, uint32_t writeSeconds, uint32_t eventSeconds) {
  if (!device) return false;
  device->timeouts->readSeconds = readSeconds;
  device->timeouts->writeSeconds = writeSeconds;
  device->timeouts->eventSeconds = eventSeconds;
  return true;
}

uint32_t OsLibusbDeviceClaim(OsLibusbDevice* device) {
  if (!device) return OS_PORT_USBERR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(device->shared->mutex);
  return ClaimLocked(*device->shared);
}

void OsLibusbDeviceRelease(OsLibusbDevice* device) {
  if (!device) return;
  SharedDevice& shared = *device->shared;
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (!shared.claimed) return;
  (void)Calls().release_interface(shared.handle, shared.interfaceNumber);  // a gone device has let go anyway
  shared.claimed = false;
}

uint32_t OsLibusbDeviceStart(OsLibusbDevice* device, uint32_t op, const void* in, size_t inSize, void* out,
                             size_t outSize, OsPortUsbOverlapped* overlapped) {
  if (!device) return OS_PORT_USBERR_INVALID_HANDLE;
  if (!overlapped || !overlapped->event) return OS_PORT_USBERR_INVALID_PARAMETER;
  uint32_t error = OS_PORT_USBERR_SUCCESS;
  ControlOp* reserved = ReserveOp(device, overlapped, &error);
  if (!reserved) return error;
  const uint32_t started = StartControlOp(device, reserved->engine, op, in, inSize, out, outSize, overlapped);
  // An operation that ended at once keeps its record until its result is taken.
  if (started != OS_PORT_USBERR_SUCCESS && started != OS_PORT_USBERR_IO_PENDING) FreeOp(device, reserved, overlapped);
  return started;
}

uint32_t OsLibusbDeviceResult(OsLibusbDevice* device, OsPortUsbOverlapped* overlapped, size_t* count) {
  if (!device) return OS_PORT_USBERR_INVALID_HANDLE;
  ControlOp* op = FindOp(device, overlapped);
  if (!op) return OS_PORT_USBERR_INVALID_PARAMETER;  // no operation was started with this record
  const uint32_t result = FetchDriverResult(op->engine, overlapped, count);
  if (result != OS_PORT_USBERR_IO_INCOMPLETE) FreeOp(device, op, overlapped);
  return result;
}

void OsLibusbDeviceCancelIo(OsLibusbDevice* device, OsPortUsbOverlapped* overlapped) {
  if (!device) return;
  std::vector<ControlOp*> running;
  {
    std::lock_guard<std::mutex> hold(device->opsLock);
    for (auto& op : device->ops)
      if (op->reserved && (!overlapped || op->owner == overlapped)) running.push_back(op.get());
  }
  for (ControlOp* op : running) {
    {
      std::unique_lock<std::mutex> lock(op->engine.mutex);
      op->engine.CancelAndWait(lock);
    }
    // The owner's own cancel frees the operation; a cancel of everything (the close)
    // leaves each to its owner's result fetch.
    if (overlapped) FreeOp(device, op, overlapped);
  }
}

namespace {

uint32_t StartControlOp(OsLibusbDevice* device, Engine& engine, uint32_t op, const void* in, size_t inSize, void* out,
                        size_t outSize, OsPortUsbOverlapped* overlapped) {
  switch (op) {
    case OS_PORT_USBOP_CHANNELINFO: {
      if (!out || outSize < sizeof(OsPortUsbChannelInfo)) return OS_PORT_USBERR_INVALID_PARAMETER;
      memcpy(out, &device->channel, sizeof device->channel);
      return FinishAtOnce(engine, overlapped, sizeof device->channel);
    }
    case OS_PORT_USBOP_DESCRIPTOR: {
      OsPortUsbDescriptorRequest request{};
      if (!in || inSize < sizeof request || !out) return OS_PORT_USBERR_INVALID_PARAMETER;
      memcpy(&request, in, sizeof request);
      if (request.u8Type != LIBUSB_DT_DEVICE) return OS_PORT_USBERR_NOT_SUPPORTED;
      const libusb_device_descriptor& d = device->descriptor;
      // The descriptor as it travels: little-endian, 18 bytes.
      const uint8_t bytes[LIBUSB_DT_DEVICE_SIZE] = {
          d.bLength,
          d.bDescriptorType,
          static_cast<uint8_t>(d.bcdUSB),
          static_cast<uint8_t>(d.bcdUSB >> 8),
          d.bDeviceClass,
          d.bDeviceSubClass,
          d.bDeviceProtocol,
          d.bMaxPacketSize0,
          static_cast<uint8_t>(d.idVendor),
          static_cast<uint8_t>(d.idVendor >> 8),
          static_cast<uint8_t>(d.idProduct),
          static_cast<uint8_t>(d.idProduct >> 8),
          static_cast<uint8_t>(d.bcdDevice),
          static_cast<uint8_t>(d.bcdDevice >> 8),
          d.iManufacturer,
          d.iProduct,
          d.iSerialNumber,
          d.bNumConfigurations,
      };
      const size_t n = std::min(outSize, sizeof bytes);
      memcpy(out, bytes, n);
      return FinishAtOnce(engine, overlapped, n);
    }
    case OS_PORT_USBOP_PIPECONFIG: {
      if (!out || outSize < sizeof(uint32_t)) return OS_PORT_USBERR_INVALID_PARAMETER;
      auto* bytes = static_cast<uint8_t*>(out);
      memcpy(bytes, &device->endpointCount, sizeof(uint32_t));
      const size_t fit = std::min((outSize - sizeof(uint32_t)) / sizeof(OsPortUsbEndpoint), device->endpoints.size());
      if (fit) memcpy(bytes + sizeof(uint32_t), device->endpoints.data(), fit * sizeof(OsPortUsbEndpoint));
      return FinishAtOnce(engine, overlapped, sizeof(uint32_t) + fit * sizeof(OsPortUsbEndpoint));
    }
    case OS_PORT_USBOP_TIMEOUTS: {
      OsPortUsbTimeouts t{};
      if (!in || inSize < sizeof t) return OS_PORT_USBERR_INVALID_PARAMETER;
      memcpy(&t, in, sizeof t);
      (void)OsLibusbSetTimeouts(device, t.u32Read, t.u32Write, t.u32Event);  // the device is there
      return FinishAtOnce(engine, overlapped, 0);
    }
    case OS_PORT_USBOP_RESETPIPE: {
      OsPortUsbResetRequest request{};
      if (!in || inSize < sizeof request) return OS_PORT_USBERR_INVALID_PARAMETER;
      memcpy(&request, in, sizeof request);
      const int r = Calls().clear_halt(device->shared->handle, request.u8Address);
      if (r != LIBUSB_SUCCESS) return OsLibusbErrorOf(r, false);
      {
        // What an earlier read kept of the endpoint's data belongs to before the reset.
        std::lock_guard<std::mutex> lock(device->shared->mutex);
        for (Engine* pipe : device->shared->pipes) {
          if (pipe->address != request.u8Address) continue;
          std::lock_guard<std::mutex> pipeLock(pipe->mutex);
          pipe->held.clear();
          pipe->heldAt = 0;
        }
      }
      return FinishAtOnce(engine, overlapped, 0);
    }
    case OS_PORT_USBOP_REQUEST: {
      OsPortUsbRequestBlock block{};
      if (!in || inSize < sizeof block) return OS_PORT_USBERR_INVALID_PARAMETER;
      memcpy(&block, in, sizeof block);
      if (block.u32Length > 0xFFFFu || (block.u32Length && !block.pbData) || block.u32Offset > 0xFFFFu ||
          block.u32Index > 0xFFFFu || block.u8RequestType > 3)
        return OS_PORT_USBERR_INVALID_PARAMETER;
      std::lock_guard<std::mutex> lock(engine.mutex);
      if (engine.closing) return OS_PORT_USBERR_INVALID_HANDLE;
      if (engine.running) return OS_PORT_USBERR_INVALID_PARAMETER;
      try {
        engine.bounce.assign(LIBUSB_CONTROL_SETUP_SIZE + block.u32Length, 0);
      } catch (const std::bad_alloc&) {
        return OS_PORT_USBERR_NO_SYSTEM_RESOURCES;
      }
      const uint8_t type = static_cast<uint8_t>((block.u8DirectionIn ? LIBUSB_ENDPOINT_IN : LIBUSB_ENDPOINT_OUT) |
                                                (block.u8RequestType << 5) | LIBUSB_RECIPIENT_DEVICE);
      libusb_fill_control_setup(engine.bounce.data(), type, block.u8Request, static_cast<uint16_t>(block.u32Offset),
                                static_cast<uint16_t>(block.u32Index), static_cast<uint16_t>(block.u32Length));
      if (!block.u8DirectionIn && block.u32Length)
        memcpy(engine.bounce.data() + LIBUSB_CONTROL_SETUP_SIZE, block.pbData, block.u32Length);
      engine.level = Level::kDriver;
      engine.caller = overlapped->event;
      engine.in = block.u8DirectionIn != 0;
      engine.buffer = block.pbData;
      engine.size = block.u32Length;
      engine.cancelRequested = false;
      (void)OsPortEventReset(overlapped->event);  // an eventfd read cannot fail once made
      overlapped->u64Internal = OS_PORT_USBERR_IO_PENDING;
      // The caller's own wait bounds a request; the transfer has no time-out of its own.
      libusb_fill_control_transfer(engine.transfer, device->shared->handle, engine.bounce.data(), Engine::OnTransfer,
                                   &engine, 0);
      engine.running = true;
      const int r = Calls().submit_transfer(engine.transfer);
      if (r != LIBUSB_SUCCESS) {
        engine.running = false;
        return OsLibusbErrorOf(r, false);
      }
      return OS_PORT_USBERR_IO_PENDING;
    }
    default:  // the 1394 class request and anything else: no such request on USB
      return OS_PORT_USBERR_NOT_SUPPORTED;
  }
}

}  // namespace

OsLibusbPipe* OsLibusbPipeOpen(OsLibusbDevice* device, int index, bool write) {
  if (!device || index < 0 || static_cast<size_t>(index) >= device->endpoints.size()) {
    OsSetLastError(OS_PORT_USBERR_INVALID_PARAMETER);
    return nullptr;
  }
  const OsPortUsbEndpoint& endpoint = device->endpoints[static_cast<size_t>(index)];
  const bool isIn = (endpoint.u8Address & 0x80u) != 0;
  if (isIn == write) {
    OsSetLastError(OS_PORT_USBERR_INVALID_PARAMETER);
    return nullptr;
  }
  if (endpoint.u32PipeType != OS_PORT_USBPIPE_BULK && endpoint.u32PipeType != OS_PORT_USBPIPE_INTERRUPT) {
    OsSetLastError(OS_PORT_USBERR_NOT_SUPPORTED);
    return nullptr;
  }
  SharedDevice& shared = *device->shared;
  {
    // A pipe needs the interface; this process shares one claim among its opens.
    std::lock_guard<std::mutex> lock(shared.mutex);
    const uint32_t claimed = ClaimLocked(shared);
    if (claimed != OS_PORT_USBERR_SUCCESS) {
      OsSetLastError(claimed);
      return nullptr;
    }
  }
  auto* pipe = new (std::nothrow) OsLibusbPipe;
  if (!pipe) {
    OsSetLastError(OS_PORT_USBERR_NO_SYSTEM_RESOURCES);
    return nullptr;
  }
  Engine& engine = pipe->engine;
  engine.shared = device->shared;
  engine.timeouts = device->timeouts;
  engine.address = endpoint.u8Address;
  engine.in = isIn;
  engine.interrupt = endpoint.u32PipeType == OS_PORT_USBPIPE_INTERRUPT;
  engine.maxPacket = endpoint.u16MaxPacket ? endpoint.u16MaxPacket : 64;
  engine.own = OsPortEventCreate(false);
  if (!engine.own || !EngineInit(engine)) {
    OsPortEventClose(engine.own);
    delete pipe;
    OsSetLastError(OS_PORT_USBERR_NO_SYSTEM_RESOURCES);
    return nullptr;
  }
  try {
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.pipes.push_back(&engine);
  } catch (const std::bad_alloc&) {
    EngineEnd(engine);
    OsPortEventClose(engine.own);
    delete pipe;
    OsSetLastError(OS_PORT_USBERR_NO_SYSTEM_RESOURCES);
    return nullptr;
  }
  return pipe;
}

void OsLibusbPipeClose(OsLibusbPipe* pipe) {
  if (!pipe) return;
  Engine& engine = pipe->engine;
  {
    std::lock_guard<std::mutex> lock(engine.shared->mutex);
    auto& pipes = engine.shared->pipes;
    pipes.erase(std::remove(pipes.begin(), pipes.end(), &engine), pipes.end());
  }
  EngineEnd(engine);
  OsPortEventClose(engine.own);
  engine.shared.reset();
  delete pipe;
}

bool OsLibusbPipeReset(OsLibusbPipe* pipe) {
  if (!pipe) return false;
  Engine& engine = pipe->engine;
  std::lock_guard<std::mutex> lock(engine.mutex);
  if (engine.running) return false;
  engine.held.clear();
  engine.heldAt = 0;
  const int r = Calls().clear_halt(engine.shared->handle, engine.address);
  if (r != LIBUSB_SUCCESS) {
    OsSetLastError(OsLibusbErrorOf(r, false));
    return false;
  }
  return true;
}

bool OsLibusbPipeStart(OsLibusbPipe* pipe, void* buffer, size_t size) {
  if (!pipe || (!buffer && size)) return false;
  Engine& engine = pipe->engine;
  std::lock_guard<std::mutex> lock(engine.mutex);
  const uint32_t seconds = engine.in ? engine.timeouts->readSeconds.load() : engine.timeouts->writeSeconds.load();
  const uint32_t r = engine.Start(Level::kStream, nullptr, static_cast<uint8_t*>(buffer), size, seconds);
  if (r == OS_PORT_USBERR_SUCCESS || r == OS_PORT_USBERR_IO_PENDING) return true;
  OsSetLastError(r);
  return false;
}

OsPortEvent* OsLibusbPipeEvent(OsLibusbPipe* pipe) { return pipe ? pipe->engine.own : nullptr; }

EOSPORTUSBRESULT OsLibusbPipeResult(OsLibusbPipe* pipe, size_t* count) {
  if (!pipe) return OS_PORT_USB_FAILED;
  Engine& engine = pipe->engine;
  std::lock_guard<std::mutex> lock(engine.mutex);
  if (engine.running) return OS_PORT_USB_PENDING;
  if (count) *count = engine.count;
  (void)OsPortEventReset(engine.own);  // an eventfd read cannot fail once made
  return OsLibusbStreamResultOf(engine.error);
}

void OsLibusbPipeCancel(OsLibusbPipe* pipe) {
  if (!pipe) return;
  std::lock_guard<std::mutex> lock(pipe->engine.mutex);
  pipe->engine.Cancel();
}

uint32_t OsLibusbPipeIo(OsLibusbPipe* pipe, uint32_t op, void* buffer, size_t size, OsPortUsbOverlapped* overlapped) {
  if (!pipe) return OS_PORT_USBERR_INVALID_HANDLE;
  if (!overlapped || !overlapped->event || (!buffer && size)) return OS_PORT_USBERR_INVALID_PARAMETER;
  Engine& engine = pipe->engine;
  uint32_t seconds = 0;
  switch (op) {
    case OS_PORT_USBIO_READ:
      if (!engine.in) return OS_PORT_USBERR_INVALID_PARAMETER;
      seconds = engine.timeouts->readSeconds;
      break;
    case OS_PORT_USBIO_WRITE:
      if (engine.in) return OS_PORT_USBERR_INVALID_PARAMETER;
      seconds = engine.timeouts->writeSeconds;
      break;
    case OS_PORT_USBIO_WAITEVENT:
      if (!engine.in) return OS_PORT_USBERR_INVALID_PARAMETER;
      seconds = engine.timeouts->eventSeconds;
      break;
    default:
      return OS_PORT_USBERR_INVALID_PARAMETER;
  }
  {
    std::lock_guard<std::mutex> lock(engine.shared->mutex);
    if (!engine.shared->claimed) return OS_PORT_USBERR_ACCESS_DENIED;  // handed to another process
  }
  std::lock_guard<std::mutex> lock(engine.mutex);
  overlapped->u64Internal = OS_PORT_USBERR_IO_PENDING;
  overlapped->u64InternalHigh = 0;
  const uint32_t r = engine.Start(Level::kDriver, overlapped->event, static_cast<uint8_t*>(buffer), size, seconds);
  if (r != OS_PORT_USBERR_SUCCESS && r != OS_PORT_USBERR_IO_PENDING) overlapped->u64Internal = r;
  return r;
}

uint32_t OsLibusbPipeIoResult(OsLibusbPipe* pipe, OsPortUsbOverlapped* overlapped, size_t* count) {
  if (!pipe) return OS_PORT_USBERR_INVALID_HANDLE;
  return FetchDriverResult(pipe->engine, overlapped, count);
}

void OsLibusbPipeCancelIo(OsLibusbPipe* pipe) {
  if (!pipe) return;
  std::unique_lock<std::mutex> lock(pipe->engine.mutex);
  pipe->engine.CancelAndWait(lock);
}
