/*
 * Sets up a configfs gadget and serves the control side of its three FunctionFS functions. The
 * order is fixed: init creates the gadget and mounts the functions, then start writes descriptors
 * and strings to the ep0 files and binds; endpoint files exist only once these are written. Events
 * then come from waitForConfig1Events or waitForConfig2Events, and their setup requests go to
 * processSetupEvent, which answers on the same ep0 descriptor. Those descriptors are the shared
 * state: start fills them and closeGadget sets them back to -1.
 */
#include "wren/UsbGadget.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/libsettingsstore/Configurator.h"
#include "platform/settings/scanner_settings.h"
#include "wren/UsbFile.h"

namespace {

// Has to stay the g1 folder named in kUdcFile, or bind would write to a gadget other than the one
// created.
constexpr char kGadgetName[] = "g1";
constexpr char kController[] = "48890000.usb";
constexpr char kConfigfsRoot[] = "/sys/kernel/config";
constexpr char kUdcFile[] = "/sys/kernel/config/usb_gadget/g1/UDC";
constexpr int kGadgetFailure = -22;
constexpr int kNoConfiguration = -5;

// The instance text ties the steps together: createFunction makes it, addConfigFunction refers to
// it and the functionfs mount uses it as its source, so all three must get the same string. The
// added name is the function's name inside its configuration.
struct FunctionNames {
  const char* instance;
  const char* added;
  ScannerDevice mountPoint;
};
constexpr FunctionNames kCfg1Intf0 = {"cfg1intf0fcn", "Cfg1Intf0FfsFunction", ScannerDevice::GadgetCfg1Intf0};
constexpr FunctionNames kCfg2Intf0 = {"cfg2intf0fcn", "Cfg2Intf0FfsFunction", ScannerDevice::GadgetCfg2Intf0};
constexpr FunctionNames kCfg2Intf1 = {"cfg2intf1fcn", "Cfg2Intf1FfsFunction", ScannerDevice::GadgetCfg2Intf1};

std::string MountPoint(const FunctionNames& function) { return ScannerDevicePath(function.mountPoint); }

}  // namespace

UsbGadget::UsbGadget() : UsbGadget(makeUsbGadgetBackend()) {}

// The product id, product name and serial hold only until init reads the settings store. bcdUSB
// 0x0310 is USB 3.1 in BCD, and bmAttributes 0xC0 is the bit USB requires plus self-powered. The
// ep0 descriptors begin at -1, which closeGadget takes as not open.
UsbGadget::UsbGadget(std::unique_ptr<UsbGadgetBackend> backend)
    : m_gadgetAttrs{0x0310, 0, 0, 0, 64, kUsbVendorId, usbffs::kDefaultProductId, 0x0001},
      m_gadgetStrs{"Norvane Quillon Inc.", "Quillon V7020 Scanner", "0000000000"},
      m_cfg1Attrs{0xC0, 80},
      m_cfg1Strs("Config 1"),
      m_cfg1Intf0Descriptors(usbffs::cfg1Intf0Descriptors()),
      m_cfg2Strs("Config 2"),
      m_cfg2Attrs{0xC0, 80},
      m_cfg2Intf0Descriptors(usbffs::cfg2Intf0Descriptors()),
      m_cfg2Intf1Descriptors(usbffs::cfg2Intf1Descriptors()),
      m_backend(std::move(backend)),
      m_log("UsbGadget", DebugLog::LEVEL_NOTICE),
      m_gadgetCfg1Intf0Ep0(-1),
      m_gadgetCfg2Intf0Ep0(-1),
      m_gadgetCfg2Intf1Ep0(-1),
      m_gadgetCfg1Intf0Ep0Path(MountPoint(kCfg1Intf0) + "/ep0"),
      m_gadgetCfg2Intf0Ep0Path(MountPoint(kCfg2Intf0) + "/ep0"),
      m_gadgetCfg2Intf1Ep0Path(MountPoint(kCfg2Intf1) + "/ep0") {}

UsbGadget::~UsbGadget() { closeGadget(); }

UsbGadget& UsbGadget::getInstance() {
  // Never destroyed: TubeMaster's thread may still use it while the process exits.
  static UsbGadget* const instance = new UsbGadget();
  return *instance;
}

// Falls back instead of failing: without a stored product id usbProductFor gets nullptr, an
// unknown id is logged and the product it returned is still used, and a missing serial becomes ten
// zeros. Must run before createGadget, which hands these values to the back end.
void UsbGadget::fillAttributes() {
  Configurator store;
  const int readResult = store.read();
  if (readResult != 0) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Cannot read the settings store: errno %d", readResult);
  }
  std::string pidText;
  const bool havePid = store.get(Configurator::ms_usbPidKey, pidText) == 0;
  const usbffs::UsbProduct product = usbffs::usbProductFor(havePid ? &pidText : nullptr);
  if (!product.known) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Unknown PID 0x%04X: Using Sorrel USB Lo PID", product.read);
  }
  m_gadgetAttrs.idProduct = product.id;
  m_presentedProduct.store(product.id);
  m_gadgetStrs.product = product.name;
  std::string serial;
  m_gadgetStrs.serial = store.get(Configurator::ms_serialNumberKey, serial) == 0 ? serial : "0000000000";
  m_cfg1Intf0Descriptors = usbffs::cfg1Intf0Descriptors();
  m_cfg2Intf0Descriptors = usbffs::cfg2Intf0Descriptors();
  m_cfg2Intf1Descriptors = usbffs::cfg2Intf1Descriptors();
}

// A system operation in place of the shell command it stands for; a failure is a line
// and the steps go on (a folder or mount left from an earlier start is fine).
void UsbGadget::execute(const std::string& command, int result) {
  // The operation is already over here, since its result came in as an argument, so this line
  // follows the work it announces.
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Executing %s", command.c_str());
  if (result != 0) {
    m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "%s: %s", command.c_str(), std::strerror(result));
  }
}

int UsbGadget::createGadget() {
  const std::string root = ScannerSysPath(kConfigfsRoot);
  execute("mount none -t configfs " + root, m_backend->mountConfigfs(root));
  int result = m_backend->init(root);
  if (result != 0) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Error: %s : %s on USB gadget init",
                    m_backend->errorName(result).c_str(), m_backend->errorText(result).c_str());
    return kGadgetFailure;
  }
  // A step runs only if those before it returned 0; result keeps the error of the failed step and
  // failure names it for the log. A function and its configuration must both exist before the one
  // is added to the other.
  const char* failure = nullptr;
  if ((result = m_backend->createGadget(kGadgetName, m_gadgetAttrs, m_gadgetStrs)) != 0) {
    failure = "on create gadget";
  } else if ((result = m_backend->createFunction(kCfg1Intf0.instance)) != 0) {
    failure = "creating config1 interface0 function";
  } else if ((result = m_backend->createConfig(1, "WindowsConfig", m_cfg1Attrs, m_cfg1Strs)) != 0) {
    failure = "creating config1";
  } else if ((result = m_backend->addConfigFunction(1, kCfg1Intf0.added, kCfg1Intf0.instance)) != 0) {
    failure = "adding config1 interface0 function";
  } else if ((result = m_backend->createFunction(kCfg2Intf0.instance)) != 0) {
    failure = "creating config 2 interface 0 function";
  } else if ((result = m_backend->createConfig(2, "LinuxConfig", m_cfg2Attrs, m_cfg2Strs)) != 0) {
    failure = "creating config2";
  } else if ((result = m_backend->addConfigFunction(2, kCfg2Intf0.added, kCfg2Intf0.instance)) != 0) {
    failure = "adding config2 interface0 function";
  } else if ((result = m_backend->createFunction(kCfg2Intf1.instance)) != 0) {
    failure = "creating config 2 interface 1 function";
  } else if ((result = m_backend->addConfigFunction(2, kCfg2Intf1.added, kCfg2Intf1.instance)) != 0) {
    failure = "adding config2 interface1 function";
  }
  if (failure != nullptr) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Error: %s : %s %s", m_backend->errorName(result).c_str(),
                    m_backend->errorText(result).c_str(), failure);
    m_backend->cleanup();
    return kGadgetFailure;
  }
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "FFS gadget has been created");
  // Only the handles go; the gadget stays in configfs for the mounts and the binding that follow.
  m_backend->cleanup();
  return 0;
}

bool UsbGadget::init() {
  fillAttributes();
  if (createGadget() != 0) return false;
  // The instances must exist before they can be mounted. Failures here are only logged, so a
  // function that is not mounted shows up when start cannot open its ep0.
  for (const FunctionNames* function : {&kCfg1Intf0, &kCfg2Intf0, &kCfg2Intf1}) {
    const std::string folder = MountPoint(*function);
    execute("mkdir " + folder, m_backend->makeDirectory(folder));
    execute(std::string("mount ") + function->instance + " -t functionfs " + folder,
            m_backend->mountFunctionFs(function->instance, folder));
  }
  return true;
}

// One whole write, or the negative error (-5 when a short write set none).
int UsbGadget::writeEp0(int fd, const std::string& path, const void* data, size_t size) {
  errno = 0;
  const ssize_t written = usbFileWrite(fd, data, size);
  if (written >= 0 && static_cast<size_t>(written) == size) return 0;
  // A short write sets no errno and becomes -EIO: 60 of 64 bytes give -5, while a write refused
  // with EINVAL gives -22.
  const int error = (written < 0 && errno != 0) ? -errno : -EIO;
  m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "write(%s) = %d", path.c_str(), error);
  return error;
}

int UsbGadget::start() {
  struct Function {
    int* fd;
    const std::string* path;
    const void* descriptors;
    size_t descriptorsSize;
    const char* interfaceName;
    const char* fdName;
  };
  const Function functions[] = {
      {&m_gadgetCfg1Intf0Ep0, &m_gadgetCfg1Intf0Ep0Path, &m_cfg1Intf0Descriptors, sizeof m_cfg1Intf0Descriptors,
       "Cfg1Intf0FFS", "m_gadgetCfg1Intf0Ep0"},
      {&m_gadgetCfg2Intf0Ep0, &m_gadgetCfg2Intf0Ep0Path, &m_cfg2Intf0Descriptors, sizeof m_cfg2Intf0Descriptors,
       "Cfg2Intf0FFS", "m_gadgetCfg2Intf0Ep0"},
      {&m_gadgetCfg2Intf1Ep0, &m_gadgetCfg2Intf1Ep0Path, &m_cfg2Intf1Descriptors, sizeof m_cfg2Intf1Descriptors,
       "Cfg2Intf1FFS", "m_gadgetCfg2Intf1Ep0"},
  };
  // FunctionFS takes the descriptors first and the strings second. The first failure ends start
  // before the binding; ep0 files already stored in their members stay open until closeGadget.
  for (const Function& f : functions) {
    const char* path = f.path->c_str();
    const int fd = usbFileOpen(*f.path);
    if (fd < 0) {
      const int error = -errno;
      m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "open(%s) = %d", path, error);
      return error;
    }
    const bool events = f.fd == &m_gadgetCfg2Intf1Ep0;
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, events ? "Writing scanner event descriptors" : "Writing scanner descriptors");
    int result = writeEp0(fd, *f.path, f.descriptors, f.descriptorsSize);
    if (result != 0) {
      if (f.fd == &m_gadgetCfg1Intf0Ep0) {
        m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "%s: Failed to write Config1 Intf0 descriptors", path);
      } else {
        m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "%s: Failed to write descriptors", path);
      }
      (void)usbFileClose(fd);  // never kept: nothing else uses it
      return result;
    }
    const usbffs::StringsBlob strings = usbffs::stringsBlob(f.interfaceName);
    m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "%s: writing strings", path);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&strings);
    for (size_t i = 0; i < sizeof strings; ++i) {
      m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "%d 0x%x", static_cast<int>(i), bytes[i]);
    }
    result = writeEp0(fd, *f.path, &strings, sizeof strings);
    if (result != 0) {
      (void)usbFileClose(fd);  // never kept: nothing else uses it
      return result;
    }
    *f.fd = fd;
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Successfully opened %s fd %d", f.fdName, fd);
  }
  (void)bind();  // its failure is its own line; a host that configures later finds the functions ready
  return 0;
}

// A negative member is skipped, so an explicit call followed by the destructor's does not close a
// number that another file may have by then.
void UsbGadget::closeGadget() {
  for (int* fd : {&m_gadgetCfg1Intf0Ep0, &m_gadgetCfg2Intf0Ep0, &m_gadgetCfg2Intf1Ep0}) {
    if (*fd < 0) continue;
    if (usbFileClose(*fd) != 0) {
      // The descriptor is released whatever close reports; nothing is left to retry.
      m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "close(%d) = %d", *fd, -errno);
    }
    *fd = -1;
  }
}

// The kernel refuses the binding until the functions have their descriptors and strings, which is
// why start calls this last.
bool UsbGadget::bind() {
  const std::string udc = ScannerSysPath(kUdcFile);
  const int result = m_backend->writeUdc(udc, kController);
  execute(std::string("echo ") + kController + " > " + udc, result);
  return result == 0;
}

bool UsbGadget::unbind() {
  const std::string udc = ScannerSysPath(kUdcFile);
  const int result = m_backend->writeUdc(udc, "");
  execute("echo \"\" > " + udc, result);
  return result == 0;
}

int UsbGadget::openEndpoint(int cfgNum, uint16_t epAddr) {
  m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "openEndpoint cfgNum %d  epAddr 0x%x", cfgNum, epAddr);
  std::string folder;
  if (cfgNum == 1) {
    folder = MountPoint(kCfg1Intf0);
  } else if (cfgNum == 2) {
    // The mark 0x100 lies outside the USB endpoint address and only picks the interface. The path
    // below keeps the low seven bits, dropping mark and direction: 0x181 opens ep1 of
    // cfg2intf1fcn, 0x81 opens ep1 of cfg2intf0fcn.
    folder = MountPoint((epAddr & kUsbInterface1Mark) != 0 ? kCfg2Intf1 : kCfg2Intf0);
  } else {
    return kNoConfiguration;
  }
  const std::string path = folder + "/ep" + std::to_string(epAddr & 0x7F);
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Opening %s", path.c_str());
  const int fd = usbFileOpen(path);
  if (fd < 0) {
    const int error = -errno;
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "open(%s) = %d", path.c_str(), error);
    return error;
  }
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Successfully opened %s epAddr: (0x%02X) fd: %d", path.c_str(),
                  epAddr, fd);
  return fd;
}

// Returns 0 for a wake, a failed poll and a failed read alike. An assembler must stay with one ep0
// file, since it holds that file's partial event between calls.
int UsbGadget::waitForEvents(int fd, usbffs::EventAssembler& assembler, const char* name, usbffs::Event* events) {
  for (;;) {
    // Loaded afresh on each pass, as it may be set meanwhile. With -1 there is no poll and the
    // read itself blocks, so a descriptor set during that read is noticed only on a later pass.
    const int wake = m_wakeFd.load();
    if (wake >= 0) {
      pollfd waits[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (usbFilePoll(waits, 2, -1) < 0 && errno != EINTR) {
        m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "%s(), poll() = %d", name, -errno);
        return 0;
      }
      // Checked first, so a wake wins over an event that is ready too; that event stays unread.
      if (waits[1].revents != 0) return 0;  // asked to end
      // An interrupted poll leaves both revents at 0 and the wait starts again. An error or
      // hang-up on ep0 is not 0, so the read below runs.
      if (waits[0].revents == 0) continue;
    }
    const ssize_t got = usbFileRead(fd, assembler.readInto(), assembler.room());
    if (got < 0) {
      m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "%s(), read() = %d", name, -errno);
      return 0;
    }
    m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "%s event %d", name, assembler.data()[8]);
    // A read may end inside an event; if no event is whole yet, add returns 0 and the loop reads
    // on.
    const size_t count = assembler.add(static_cast<size_t>(got), events);
    if (count > 0) return static_cast<int>(count);
  }
}

int UsbGadget::waitForConfig1Events(usbffs::Event* events) {
  return waitForEvents(m_gadgetCfg1Intf0Ep0, m_cfg1Events, "waitForConfig1Events", events);
}

int UsbGadget::waitForConfig2Events(usbffs::Event* events) {
  return waitForEvents(m_gadgetCfg2Intf0Ep0, m_cfg2Events, "waitForConfig2Events", events);
}

bool UsbGadget::processSetupEvent(int cfgNum, const usbffs::Event& event, bool* setConfig, bool* reset) {
  constexpr uint8_t kGetInterface = 10;
  constexpr uint8_t kSetInterface = 11;
  constexpr uint8_t kSetConfiguration = 9;
  // Any cfgNum but 1 is served as configuration 2. It must match the ep0 the event was read from,
  // where the request is pending.
  const int fd = cfgNum == 1 ? m_gadgetCfg1Intf0Ep0 : m_gadgetCfg2Intf0Ep0;
  const uint16_t wValue = event.wValue.value();
  const uint16_t wIndex = event.wIndex.value();
  const uint16_t wLength = event.wLength.value();
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "processSetupEvent(%02x.%02x v%04x i%04x %d)", event.bRequestType,
                  event.bRequest, wValue, wIndex, wLength);
  *setConfig = false;
  *reset = false;
  bool handled = false;
  switch (event.bRequest) {
    case kGetInterface:
      // 0x81 is a device-to-host request to an interface. The answer is the byte 0, the only
      // alternate setting that SET_INTERFACE below accepts; a wLength above 1 is stalled.
      if (event.bRequestType == 0x81 && wIndex == 0 && wLength <= 1) {
        const uint8_t alternateSetting = 0;
        const ssize_t written = usbFileWrite(fd, &alternateSetting, wLength);
        if (written != static_cast<ssize_t>(wLength)) {
          m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "write(USB_REQ_GET_INTERFACE) = %d",
                          written < 0 ? -errno : static_cast<int>(written));
        }
        handled = true;
      } else {
        m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "ignoring USB_REQ_GET_INTERFACE event");
      }
      break;
    case kSetInterface:
      if (event.bRequestType == 0x01 && wIndex == 0 && wValue == 0) {
        // The request carries no data, so a zero-length read acknowledges it.
        if (usbEp0ZeroLength(fd, true) != 0) {
          m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "read(bogusRead) = %d", -errno);
        }
        handled = true;
      } else {
        m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "ignoring USB_REQ_SET_INTERFACE event");
      }
      break;
    case kSetConfiguration:
      // Value 1 raises setConfig and 0 raises reset, even if the acknowledgement then fails. Value
      // 2 raises neither, leaves handled false and is stalled below.
      if (event.bRequestType == 0 && (wValue == 0 || wValue == 1)) {
        *reset = wValue == 0;
        *setConfig = wValue == 1;
        if (usbEp0ZeroLength(fd, true) != 0) {
          m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "USB_REQ_SET_CONFIGURATION ack failed (%d)", -errno);
        }
        handled = true;
      }
      break;
    default:
      m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "Unknown setup request 0x%02X", event.bRequest);
      break;
  }
  if (!handled) {
    m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "ignoring request");
    // A stall is the failure EL2HLT by design; any other failure is worth a line.
    const bool deviceToHost = (event.bRequestType & usbffs::kEndpointIn) != 0;
    // Moving data against the request's direction makes FunctionFS stall ep0: a refused 0x81
    // request, where the host waits for data, gets a read here instead of a write.
    if (usbEp0ZeroLength(fd, deviceToHost) != 0 && errno != EL2HLT) {
      m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "can't stall ep0 for %02x.%02x", event.bRequestType,
                      event.bRequest);
    }
  }
  return handled;
}

int UsbGadget::closeEndpoint(int fd) {
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "closeEndpoint(%d)", fd);
  if (usbFileClose(fd) != 0) {
    // Linux releases the descriptor even when close reports an error, so the caller must not close
    // it again.
    const int error = -errno;
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "closeEndpoint() = %d", error);
    return error;
  }
  return 0;
}
