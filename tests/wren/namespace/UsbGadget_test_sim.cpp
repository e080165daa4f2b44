// The USB gadget's attributes, strings and creation steps through the recording back end,
// the real libusbgx without a configfs root, the controller binding and the endpoint
// files of each configuration.
#include "wren/UsbGadget.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/libsettingsstore/Configurator.h"
#include "tests/platform/libsockbridge/sockbridge_test_support.h"
#include "tests/platform/support/scanner_test_settings.h"
#include "sim/usbgadget/lib/fake_udc.h"
#include "tests/wren/namespace/listening_file.h"
#include "wren/UsbGadgetRecorder.h"

namespace {

// The members are initialised in order of declaration, so record has to stay above gadget, whose
// back end is built from it. The test keeps its own shared pointer to the record, which lets it
// read the calls, or set failOn, after the gadget has been constructed.
struct RecordedGadget {
  std::shared_ptr<UsbGadgetRecord> record = std::make_shared<UsbGadgetRecord>();
  UsbGadget gadget{makeRecordingBackend(record)};
};

// Reads the store before setting keys and applies it after them. The ASSERTs return from this
// helper alone, so a failure here marks the test as failed but the calling test runs on. An empty
// list still does the read and the apply.
void Store(const std::vector<std::pair<const char*, const char*>>& keys) {
  Configurator store;
  ASSERT_EQ(store.read(), 0);
  for (const auto& key : keys) ASSERT_EQ(store.set(key.first, key.second), 0);
  ASSERT_EQ(store.apply(false), 0);
}

// Builds the exact line the recorder writes for the gadget's creation. The ids are printed as at
// least four upper-case hex digits, so a pid of 4134 appears as idProduct=0x1026.
std::string GadgetLine(const char* product, uint16_t pid, const char* serial) {
  char line[512];
  std::snprintf(line, sizeof line,
                "usbg_create_gadget g1 bcdUSB=0x0310 class=0 subclass=0 protocol=0 maxPacket0=64 idVendor=0x%04X "
                "idProduct=0x%04X bcdDevice=0x0001 manufacturer='Norvane Quillon Inc.' product='%s' serial='%s'",
                kUsbVendorId, pid, product, serial);
  return line;
}

TEST(UsbGadget, ProductAndSerialComeFromTheStoreOrTheDefaults) {
  // A stored id may be decimal or hexadecimal: "4134" is 0x1026, while "4122" and "0x101A" are the
  // same product. An absent id and an id without a product both end at 0x1019, and an absent
  // serial number becomes ten zeros.
  const struct {
    const char* pid;  // nullptr: no stored product id
    const char* serial;
    uint16_t id;
    const char* product;
    bool unknownLine;
  } cases[] = {
      {"4134", "A1B2C3", 0x1026, "Quillon V7010 Scanner", false},
      {"0x101A", nullptr, 0x101A, "Quillon V7040 Scanner", false},
      {"4122", nullptr, 0x101A, "Quillon V7040 Scanner", false},
      {nullptr, nullptr, 0x1019, "Quillon V7020 Scanner", true},
      {"0x9999", "XYZ", 0x1019, "Quillon V7020 Scanner", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid ? c.pid : "(absent)");
    // Settings, log and gadget are built anew for each case, so the counts below belong to one
    // init. The log capture starts after Store, which keeps lines logged while storing out of the
    // counts.
    ScannerTestSettings settings;
    std::vector<std::pair<const char*, const char*>> keys;
    if (c.pid) keys.emplace_back(Configurator::ms_usbPidKey, c.pid);
    if (c.serial) keys.emplace_back(Configurator::ms_serialNumberKey, c.serial);
    Store(keys);
    SockLogCapture log;
    RecordedGadget g;
    ASSERT_TRUE(g.gadget.init());
    EXPECT_EQ(g.gadget.productId(), c.id);
    EXPECT_EQ(g.gadget.vendorId(), kUsbVendorId);
    const std::string serial = c.serial ? c.serial : "0000000000";
    const std::vector<std::string> calls = g.record->Calls();
    // The gadget's creation is the third call, after the configfs mount and usbg_init. The size
    // check has to come first because calls[2] on a shorter list would be undefined behaviour.
    ASSERT_GE(calls.size(), 3U);
    EXPECT_EQ(calls[2], GadgetLine(c.product, c.id, serial.c_str()));
    // The two counts tell the fallbacks apart. With "0x9999" stored the first line appears once
    // and the second not at all; with nothing stored the id is reported as 0x0000 and the counts
    // swap. A known id logs neither.
    EXPECT_EQ(log.Count("Unknown PID 0x9999: Using Sorrel USB Lo PID"), (c.unknownLine && c.pid) ? 1U : 0U);
    EXPECT_EQ(log.Count("Unknown PID 0x0000: Using Sorrel USB Lo PID"), (c.unknownLine && !c.pid) ? 1U : 0U);
  }
}

TEST(UsbGadget, CreationFollowsItsStepsAndMountsEachFunction) {
  ScannerTestSettings settings;
  SockLogCapture log;
  RecordedGadget g;
  ASSERT_TRUE(g.gadget.init());
  const std::string sys = settings.Settings().sysDir;
  const std::string dev = settings.Settings().deviceDir;
  // The list is compared whole, so an extra, missing or moved call fails the test. Each function
  // is created before the configuration entry that refers to it, and libusbgx is released before
  // the first functionfs mount. A functionfs mount names the function instance as its device,
  // which is why cfg1intf0fcn occurs both in the creation and in the mount.
  const std::vector<std::string> expected = {
      "mount configfs " + sys + "/kernel/config",
      "usbg_init " + sys + "/kernel/config",
      GadgetLine("Quillon V7020 Scanner", 0x1019, "0000000000"),
      "usbg_create_function ffs cfg1intf0fcn",
      "usbg_create_config 1 WindowsConfig bmAttributes=0xC0 MaxPower=80 'Config 1'",
      "usbg_add_config_function 1 Cfg1Intf0FfsFunction cfg1intf0fcn",
      "usbg_create_function ffs cfg2intf0fcn",
      "usbg_create_config 2 LinuxConfig bmAttributes=0xC0 MaxPower=80 'Config 2'",
      "usbg_add_config_function 2 Cfg2Intf0FfsFunction cfg2intf0fcn",
      "usbg_create_function ffs cfg2intf1fcn",
      "usbg_add_config_function 2 Cfg2Intf1FfsFunction cfg2intf1fcn",
      "usbg_cleanup",
      "mkdir " + dev + "/gadgetcfg1intf0",
      "mount functionfs cfg1intf0fcn " + dev + "/gadgetcfg1intf0",
      "mkdir " + dev + "/gadgetcfg2intf0",
      "mount functionfs cfg2intf0fcn " + dev + "/gadgetcfg2intf0",
      "mkdir " + dev + "/gadgetcfg2intf1",
      "mount functionfs cfg2intf1fcn " + dev + "/gadgetcfg2intf1",
  };
  EXPECT_EQ(g.record->Calls(), expected);
  EXPECT_EQ(log.Count("FFS gadget has been created"), 1U);
  EXPECT_EQ(log.Count("Executing mount none -t configfs " + sys + "/kernel/config"), 1U) << log.All();
  // For each function the log must show the mkdir and the mount, and stat shows that the directory
  // really exists on disk and wasn't just recorded.
  for (const char* f : {"cfg1intf0", "cfg2intf0", "cfg2intf1"}) {
    const std::string folder = dev + "/gadget" + f;
    EXPECT_EQ(log.Count("Executing mkdir " + folder), 1U);
    EXPECT_EQ(log.Count(std::string("Executing mount ") + f + "fcn -t functionfs " + folder), 1U);
    struct stat st{};
    EXPECT_EQ(::stat(folder.c_str(), &st), 0) << folder;
  }
}

TEST(UsbGadget, EachFailingCreationCallHasItsLineAndReleasesLibusbgx) {
  // Each call text is the beginning of a recorded line, long enough to pick out one step. The two
  // functions of configuration 2 are added by the same call, so those entries go on to Cfg2Intf0
  // and Cfg2Intf1.
  const struct {
    const char* call;
    const char* line;
  } cases[] = {
      {"usbg_init", "on USB gadget init"},
      {"usbg_create_gadget", "on create gadget"},
      {"usbg_create_function ffs cfg1intf0fcn", "creating config1 interface0 function"},
      {"usbg_create_config 1", "creating config1"},
      {"usbg_add_config_function 1", "adding config1 interface0 function"},
      {"usbg_create_function ffs cfg2intf0fcn", "creating config 2 interface 0 function"},
      {"usbg_create_config 2", "creating config2"},
      {"usbg_add_config_function 2 Cfg2Intf0", "adding config2 interface0 function"},
      {"usbg_create_function ffs cfg2intf1fcn", "creating config 2 interface 1 function"},
      {"usbg_add_config_function 2 Cfg2Intf1", "adding config2 interface1 function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    ScannerTestSettings settings;
    SockLogCapture log;
    RecordedGadget g;
    // The back end shares this record, so the failure can be chosen after construction, but it
    // must be set before init runs the steps.
    g.record->failOn = c.call;
    EXPECT_FALSE(g.gadget.init());
    EXPECT_EQ(log.Count(std::string("Error: USBG_ERROR_RECORDED : Failure chosen by the test ") + c.line), 1U)
        << log.All();
    // Counting the bare prefix as well as the full line above shows that the failing step is
    // reported once and that no later step adds a second error.
    EXPECT_EQ(log.Count("Error: "), 1U) << "one line for the one failure";
    EXPECT_EQ(log.Count("FFS gadget has been created"), 0U);
    const std::vector<std::string> calls = g.record->Calls();
    ASSERT_FALSE(calls.empty());
    // When usbg_init itself fails there is no libusbgx state to release, so that call stays the
    // last one. After a later failure the last call must be usbg_cleanup. In a successful run the
    // mounts follow the cleanup, so a cleanup in last place also means that no mount was tried.
    const bool atInit = std::string(c.call) == "usbg_init";
    EXPECT_EQ(calls.back(), atInit ? "usbg_init " + settings.Settings().sysDir + "/kernel/config" : "usbg_cleanup")
        << "nothing is mounted after a failure";
  }
}

TEST(UsbGadget, RealLibusbgxWithoutAConfigfsRootFailsAtInit) {
  ScannerTestSettings settings;
  SockLogCapture log;
  // This back end calls libusbgx itself, so the error name and its text are the library's own,
  // unlike the USBG_ERROR_RECORDED of the recording back end.
  UsbGadget gadget(makeLibusbgxBackend());
  EXPECT_FALSE(gadget.init());
  EXPECT_EQ(log.Count("Error: USBG_ERROR_NOT_FOUND : Not found (file or directory removed) on USB gadget init"), 1U)
      << log.All();
}

// A file that can't be opened gives an empty string and no error. That still differs from the
// single newline expected after unbind, so a cleared UDC file isn't confused with a missing one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(UsbGadget, BindAndUnbindWriteTheControllerToTheUdcFile) {
  ScannerTestSettings settings;
  SockLogCapture log;
  RecordedGadget g;
  ASSERT_TRUE(g.gadget.init());
  const std::string udc = settings.Settings().sysDir + "/kernel/config/usb_gadget/g1/UDC";
  EXPECT_TRUE(g.gadget.bind());
  // The file holds what the logged echo command would have written, trailing newline included.
  // Unbinding replaces the content with a lone newline, which is how a configfs gadget is told to
  // let go of its controller.
  EXPECT_EQ(ReadFile(udc), "48890000.usb\n");
  EXPECT_EQ(log.Count("Executing echo 48890000.usb > " + udc), 1U) << log.All();
  EXPECT_TRUE(g.gadget.unbind());
  EXPECT_EQ(ReadFile(udc), "\n");
  EXPECT_EQ(log.Count("Executing echo \"\" > " + udc), 1U) << log.All();
  // The recorder notes the controller write as a line beginning with "udc", so this makes the next
  // bind fail at the write, after init has already succeeded.
  g.record->failOn = "udc";
  EXPECT_FALSE(g.gadget.bind()) << "a failed write is no binding";
}

TEST(UsbGadget, OpenEndpointChoosesTheFunctionOfTheAddress) {
  ScannerTestSettings settings;
  SockLogCapture log;
  RecordedGadget g;
  ASSERT_TRUE(g.gadget.init());
  const std::string dev = settings.Settings().deviceDir;
  // The low four bits give the endpoint's number, and 0x100 selects interface 1 of configuration
  // 2. So 0x181 leads to gadgetcfg2intf1/ep1 and 0x04 to gadgetcfg2intf0/ep4. The direction bit
  // 0x80 doesn't show in the file name: 0x83 opens ep3.
  const struct {
    int cfg;
    uint16_t address;
    std::string file;
  } cases[] = {
      {1, 0x83, dev + "/gadgetcfg1intf0/ep3"},
      {2, 0x181, dev + "/gadgetcfg2intf1/ep1"},
      {2, 0x04, dev + "/gadgetcfg2intf0/ep4"},
      {2, 0x102, dev + "/gadgetcfg2intf1/ep2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    {
      // The inner block ends the life of this file before the second openEndpoint below, which
      // needs the same path to be gone.
      ListeningFile file(c.file);
      const int fd = g.gadget.openEndpoint(c.cfg, c.address);
      ASSERT_GE(fd, 0);
      char line[160];
      // The address is padded to two hex digits but not cut to them, so 0x04 prints as 0x04 and
      // 0x181 keeps its third digit.
      std::snprintf(line, sizeof line, "Successfully opened %s epAddr: (0x%02X) fd: %d", c.file.c_str(), c.address,
                    fd);
      EXPECT_EQ(log.Count(line), 1U) << log.All();
      EXPECT_EQ(g.gadget.closeEndpoint(fd), 0);
    }
    const int missing = g.gadget.openEndpoint(c.cfg, c.address);
    EXPECT_LT(missing, 0) << "no file: the negative error";
    // The value returned to the caller is also the one in the log line, so the expected text is
    // built from the result instead of a fixed errno.
    EXPECT_EQ(log.Count("open(" + c.file + ") = " + std::to_string(missing)), 1U) << log.All();
  }
  // Configurations other than 1 and 2 give -5 whether or not the address carries the interface bit
  // 0x100, so the configuration is refused on its own account.
  for (uint16_t address : {0x81, 0x181}) {
    EXPECT_EQ(g.gadget.openEndpoint(3, address), -5);
    EXPECT_EQ(g.gadget.openEndpoint(0, address), -5);
  }
  EXPECT_LT(g.gadget.closeEndpoint(-1), 0);
  // On Linux -9 is -EBADF, the error of closing a descriptor that isn't open.
  EXPECT_EQ(log.Count("closeEndpoint() = -9"), 1U);
}

// The order is a contract with the tests below: the position of a mount point here is the function
// number they pass to FakeUdc. 0 is configuration 1, while 1 and 2 are interfaces 0 and 1 of
// configuration 2.
std::vector<std::string> MountPoints(const ScannerTestSettings& settings) {
  const std::string dev = settings.Settings().deviceDir;
  return {dev + "/gadgetcfg1intf0", dev + "/gadgetcfg2intf0", dev + "/gadgetcfg2intf1"};
}

template <typename T>
std::string DataMessage(const T& record) {
  // FakeUdc reports a data write as "D" followed by the bytes. The record is copied as it lies in
  // memory, so T must be a flat type whose layout is exactly what goes to ep0; a pointer or
  // padding inside it would break the comparison.
  return "D" + std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

TEST(UsbGadget, StartWritesEachFunctionsDescriptorsAndStringsThenBinds) {
  ScannerTestSettings settings;
  SockLogCapture log;
  // The fake must exist before start, which opens the ep0 files under these mount points. Without
  // them start ends with -ENOENT, as the next test shows.
  FakeUdc udc(MountPoints(settings), settings.Settings().sysDir);
  RecordedGadget g;
  ASSERT_TRUE(g.gadget.init());
  ASSERT_EQ(g.gadget.start(), 0) << log.All();
  ASSERT_TRUE(udc.WaitUdcWrites(1, 5000));
  EXPECT_EQ(udc.UdcWrites(), std::vector<std::string>{"48890000.usb"});
  // Descriptors come before strings for each function, the order in which FunctionFS accepts them
  // on ep0. Comparing the whole list also rules out a third write.
  const std::vector<std::string> expected[] = {
      {DataMessage(usbffs::cfg1Intf0Descriptors()), DataMessage(usbffs::stringsBlob("Cfg1Intf0FFS"))},
      {DataMessage(usbffs::cfg2Intf0Descriptors()), DataMessage(usbffs::stringsBlob("Cfg2Intf0FFS"))},
      {DataMessage(usbffs::cfg2Intf1Descriptors()), DataMessage(usbffs::stringsBlob("Cfg2Intf1FFS"))},
  };
  for (int f = 0; f < 3; ++f) {
    ASSERT_TRUE(udc.WaitReceived(f, 2, 5000)) << f;
    EXPECT_EQ(udc.Received(f), expected[f]) << "function " << f;
  }
  // One byte for the "D" marker and 213 bytes of descriptors. The fixed number catches a change in
  // the size of the blob, which the comparison above can't see because both of its sides come from
  // the same function.
  EXPECT_EQ(expected[0][0].size(), 1U + 213U);
  EXPECT_EQ(log.Count("Writing scanner descriptors"), 2U);
  EXPECT_EQ(log.Count("Writing scanner event descriptors"), 1U);
  for (const char* name : {"m_gadgetCfg1Intf0Ep0", "m_gadgetCfg2Intf0Ep0", "m_gadgetCfg2Intf1Ep0"}) {
    EXPECT_EQ(log.Count(std::string("Successfully opened ") + name + " fd "), 1U) << log.All();
  }
  const std::vector<std::string> calls = g.record->Calls();
  ASSERT_FALSE(calls.empty());
  // The controller write must be the last call. A FunctionFS gadget can be bound only when each of
  // its functions has received descriptors and strings.
  EXPECT_EQ(calls.back(), "udc " + settings.Settings().sysDir + "/kernel/config/usb_gadget/g1/UDC '48890000.usb'");
  g.gadget.closeGadget();
}

TEST(UsbGadget, StartWithoutTheFunctionFilesFailsUnbound) {
  {
    ScannerTestSettings settings;
    SockLogCapture log;
    RecordedGadget g;
    ASSERT_TRUE(g.gadget.init());
    // No FakeUdc is created here, so the mount directories hold no ep0 files and the first open
    // fails with ENOENT, which is the 2 in the log line below.
    EXPECT_EQ(g.gadget.start(), -ENOENT);
    EXPECT_EQ(log.Count("open(" + MountPoints(settings)[0] + "/ep0) = -2"), 1U) << log.All();
    // compare returns 0 only if the last call begins with "udc ", so this checks that start didn't
    // go on to write the controller.
    EXPECT_NE(g.record->Calls().back().compare(0, 4, "udc "), 0) << "not bound";
  }
}

// A descriptor or strings write the function refuses (or takes short) ends start with
// its negative error and its lines; the gadget stays unbound, and functions before the
// failing one stay open until closeGadget.
TEST(UsbGadget, AFailedDescriptorOrStringsWriteEndsStartWithItsLines) {
  // A refused write returns the negative of the errno the fake answers with. A short write carries
  // no errno and becomes -5, that is -EIO. Only descriptor failures log a "Failed to write" line,
  // and its wording for configuration 1 differs from the one for configuration 2.
  const struct {
    const char* name;
    int function;
    size_t write;  // 0 the descriptors, 1 the strings
    int answer;
    int result;
    const char* descriptorLine;  // "" none
  } cases[] = {
      {"configuration 1 descriptors refused", 0, 0, EINVAL, -EINVAL, ": Failed to write Config1 Intf0 descriptors"},
      {"configuration 1 descriptors short", 0, 0, FakeUdc::kShortWrite, -5, ": Failed to write Config1 Intf0 descriptors"},
      {"configuration 1 strings refused", 0, 1, EINVAL, -EINVAL, ""},
      {"configuration 2 interface 0 descriptors refused", 1, 0, ENODEV, -ENODEV, ": Failed to write descriptors"},
      {"configuration 2 interface 0 strings short", 1, 1, FakeUdc::kShortWrite, -5, ""},
      {"configuration 2 interface 1 descriptors refused", 2, 0, EINVAL, -EINVAL, ": Failed to write descriptors"},
      {"configuration 2 interface 1 strings refused", 2, 1, ENOSPC, -ENOSPC, ""},
  };
  const char* const fdNames[] = {"m_gadgetCfg1Intf0Ep0", "m_gadgetCfg2Intf0Ep0", "m_gadgetCfg2Intf1Ep0"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScannerTestSettings settings;
    SockLogCapture log;
    FakeUdc udc(MountPoints(settings), settings.Settings().sysDir);
    // The answer is set before start, because start does all the writes in one call and leaves no
    // moment in between to change it.
    udc.SetWriteAnswer(c.function, c.write, c.answer);
    RecordedGadget g;
    g.gadget.setLogLevel(DebugLog::LEVEL_INFO);  // the "writing strings" line
    ASSERT_TRUE(g.gadget.init());
    EXPECT_EQ(g.gadget.start(), c.result) << log.All();
    const std::string ep0 = MountPoints(settings)[static_cast<size_t>(c.function)] + "/ep0";
    EXPECT_EQ(log.Count("write(" + ep0 + ") = " + std::to_string(c.result)), 1U) << log.All();
    EXPECT_EQ(log.Count("Failed to write"), *c.descriptorLine != '\0' ? 1U : 0U) << log.All();
    if (*c.descriptorLine != '\0') {
      EXPECT_EQ(log.Count(ep0 + c.descriptorLine), 1U) << log.All();
    }
    // This line announces the strings write, so it appears for the failing function only if its
    // descriptors were accepted, that is when write is 1.
    EXPECT_EQ(log.Count(ep0 + ": writing strings"), c.write == 1 ? 1U : 0U) << log.All();
    for (int f = 0; f < 3; ++f) {
      // The "Successfully opened" line appears only for a function whose two writes both went
      // through. If function 1 fails, the line is there for function 0 and missing for 1 and 2,
      // although the ep0 of function 1 had been opened.
      EXPECT_EQ(log.Count(std::string("Successfully opened ") + fdNames[f] + " fd "), f < c.function ? 1U : 0U)
          << log.All();
    }
    // The function got what was written up to the failing write, nothing after it.
    ASSERT_TRUE(udc.WaitReceived(c.function, c.write + 1, 5000));
    EXPECT_EQ(udc.Received(c.function).size(), c.write + 1);
    for (int f = c.function + 1; f < 3; ++f) EXPECT_TRUE(udc.Received(f).empty()) << f;
    for (const std::string& call : g.record->Calls()) EXPECT_NE(call.compare(0, 4, "udc "), 0) << "not bound";
    EXPECT_TRUE(udc.UdcWrites().empty());
    g.gadget.closeGadget();
  }
}

// Joins one record per type, with all other fields zero. A record is 12 bytes long, which is what
// the part sizes in the test below are worked out from.
std::string EventBytes(const std::vector<uint8_t>& types) {
  std::string out;
  for (uint8_t type : types) {
    usbffs::Event e{};
    e.bRequest = type;
    e.type = type;
    out.append(reinterpret_cast<const char*>(&e), sizeof e);
  }
  return out;
}

// Events sent whole or cut anywhere reach the reader once each, in order; a controller
// that goes away ends the reading with no event.
TEST(UsbGadget, EventsCutAcrossTransfersAreReadOnceInOrder) {
  ScannerTestSettings settings;
  SockLogCapture log;
  // Held by pointer so that the test can destroy the controller while the gadget still has its ep0
  // files open.
  std::unique_ptr<FakeUdc> udc(new FakeUdc(MountPoints(settings)));
  RecordedGadget g;
  g.gadget.setLogLevel(DebugLog::LEVEL_DEBUG);  // each read's line
  ASSERT_TRUE(g.gadget.init());
  ASSERT_EQ(g.gadget.start(), 0) << log.All();
  for (int f = 0; f < 3; ++f) ASSERT_TRUE(udc->WaitReceived(f, 2, 5000));
  // A call returns the whole events gathered so far and keeps the remainder for the next one. With
  // parts 18 and 6 the first call finds one event and 6 spare bytes, and the second completes the
  // other. With 1, 11, 13 and 11 the lone byte makes no event, so the call reads on until it has
  // 12. Types 0 to 6 take 84 bytes, read as five events and then two.
  const struct {
    int function;
    std::vector<uint8_t> types;
    std::vector<size_t> parts;
    std::vector<int> counts;  // events per call
  } cases[] = {
      {0, {usbffs::kEnable}, {5, 7}, {1}},
      {0, {usbffs::kEnable, usbffs::kDisable}, {18, 6}, {1, 1}},
      {1, {usbffs::kSetup, usbffs::kEnable}, {24}, {2}},
      {1, {0, 1, 2, 3, 4, 5, 6}, {60, 24}, {5, 2}},
      {0, {usbffs::kSuspend, usbffs::kResume, usbffs::kDisable}, {1, 11, 13, 11}, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    const std::string bytes = EventBytes(c.types);
    size_t at = 0;
    for (size_t part : c.parts) {
      ASSERT_TRUE(udc->Send(c.function, bytes.substr(at, part)));
      at += part;
    }
    std::vector<uint8_t> got;
    for (int expected : c.counts) {
      usbffs::Event events[usbffs::EventAssembler::kMaxEvents];
      // Function 1, interface 0 of configuration 2, is the one whose ep0 carries that
      // configuration's events.
      const int count = c.function == 0 ? g.gadget.waitForConfig1Events(events) : g.gadget.waitForConfig2Events(events);
      EXPECT_EQ(count, expected);
      for (int i = 0; i < count; ++i) got.push_back(events[i].type);
    }
    EXPECT_EQ(got, c.types) << "function " << c.function;
  }
  EXPECT_GE(log.Count("waitForConfig1Events event 2"), 1U) << log.All();
  udc.reset();
  usbffs::Event events[usbffs::EventAssembler::kMaxEvents];
  // A result of 0 means that the controller is gone. A read that brings only part of an event
  // doesn't return 0, so a caller may take 0 as the end of reading.
  EXPECT_EQ(g.gadget.waitForConfig1Events(events), 0);
  EXPECT_EQ(log.Count("waitForConfig1Events(), read() = -" + std::to_string(ESHUTDOWN)), 1U) << log.All();
  g.gadget.closeGadget();
}

// The 16-bit fields of a setup packet are little-endian on the wire, hence LeU16. Bit 7 of
// requestType is the direction: 0x80 and 0x81 ask for data from the device, 0x00 and 0x01 don't.
usbffs::Event SetupEvent(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
  usbffs::Event e{};
  e.bRequestType = requestType;
  e.bRequest = request;
  e.wValue = usbffs::LeU16::of(value);
  e.wIndex = usbffs::LeU16::of(index);
  e.wLength = usbffs::LeU16::of(length);
  e.type = usbffs::kSetup;
  return e;
}

// Each setup request's answer on ep0 as the controller sees it ("D" and data, "Z" a
// zero-length write, "r" / "w" a zero-length read or write), its flags and lines.
TEST(UsbGadget, SetupRequestsAreAnsweredOrStalled) {
  // FunctionFS stalls a request when ep0 is used against its direction, so an IN request is
  // stalled with a zero-length read and an OUT request with a zero-length write. The same
  // zero-length read acknowledges an OUT request without data, so "r" means success for
  // SET_INTERFACE and a stall for GET_DESCRIPTOR. EL2HLT reports that the stall took effect;
  // another error adds the "can't stall" line. A failed acknowledgement is logged, yet the request
  // counts as handled.
  const struct {
    const char* name;
    usbffs::Event event;
    int stallAnswer;  // what the controller answers zero-length operations with
    std::string answer;
    bool handled, setConfig, reset;
    const char* line;    // a line that must appear ("" none)
    bool cantStallLine;  // "can't stall ep0" expected
  } cases[] = {
      {"GET_INTERFACE", SetupEvent(0x81, 10, 0, 0, 1), 0, std::string("D\0", 2), true, false, false, "", false},
      {"GET_INTERFACE of interface 1", SetupEvent(0x81, 10, 0, 1, 1), EL2HLT, "r", false, false, false,
       "ignoring USB_REQ_GET_INTERFACE event", false},
      {"SET_INTERFACE", SetupEvent(0x01, 11, 0, 0, 0), 0, "r", true, false, false, "", false},
      {"SET_INTERFACE alternate 1", SetupEvent(0x01, 11, 1, 0, 0), EL2HLT, "w", false, false, false,
       "ignoring USB_REQ_SET_INTERFACE event", false},
      {"SET_CONFIGURATION 1", SetupEvent(0x00, 9, 1, 0, 0), 0, "r", true, true, false, "", false},
      {"SET_CONFIGURATION 0", SetupEvent(0x00, 9, 0, 0, 0), 0, "r", true, false, true, "", false},
      {"SET_CONFIGURATION 2", SetupEvent(0x00, 9, 2, 0, 0), EL2HLT, "w", false, false, false, "ignoring request", false},
      {"GET_DESCRIPTOR in", SetupEvent(0x80, 6, 0x0100, 0, 18), EL2HLT, "r", false, false, false,
       "Unknown setup request 0x06", false},
      {"request 6 out", SetupEvent(0x00, 6, 0, 0, 0), EL2HLT, "w", false, false, false, "Unknown setup request 0x06", false},
      {"a stall that fails otherwise", SetupEvent(0x80, 6, 0, 0, 0), EIO, "r", false, false, false,
       "can't stall ep0 for 80.06", true},
      {"SET_INTERFACE ack failing", SetupEvent(0x01, 11, 0, 0, 0), EIO, "r", true, false, false, "read(bogusRead) = -5",
       false},
  };
  ScannerTestSettings settings;
  FakeUdc udc(MountPoints(settings));
  RecordedGadget g;
  ASSERT_TRUE(g.gadget.init());
  ASSERT_EQ(g.gadget.start(), 0);
  for (int f = 0; f < 3; ++f) ASSERT_TRUE(udc.WaitReceived(f, 2, 5000));
  // Both functions have already received descriptors and strings. The counts are kept per
  // configuration and move on with each case, so that each request can be held to exactly one
  // further message.
  size_t seen[2] = {2, 2};
  for (const auto& c : cases) {
    for (int cfg : {1, 2}) {
      SCOPED_TRACE(std::string(c.name) + " in configuration " + std::to_string(cfg));
      SockLogCapture log;
      udc.SetZeroLengthAnswer(c.stallAnswer);
      // Both flags start as true, so an expected false proves that processSetupEvent writes them
      // on each path, refusals included.
      bool setConfig = true;
      bool reset = true;
      EXPECT_EQ(g.gadget.processSetupEvent(cfg, c.event, &setConfig, &reset), c.handled);
      EXPECT_EQ(setConfig, c.setConfig);
      EXPECT_EQ(reset, c.reset);
      // Configuration 1 answers on function 0 and configuration 2 on function 1, its interface 0.
      // Interface 1 of configuration 2 takes no part in setup requests here.
      const int function = cfg - 1;
      ASSERT_TRUE(udc.WaitReceived(function, seen[function] + 1, 5000));
      const std::vector<std::string> received = udc.Received(function);
      ASSERT_EQ(received.size(), seen[function] + 1) << "one answer";
      EXPECT_EQ(received.back(), c.answer);
      seen[function] = received.size();
      if (*c.line != '\0') {
        EXPECT_EQ(log.Count(c.line), 1U) << log.All();
      }
      EXPECT_EQ(log.Count("can't stall ep0"), c.cantStallLine ? 1U : 0U) << log.All();
      EXPECT_EQ(log.Count("ignoring request"), c.handled ? 0U : 1U) << log.All();
    }
  }
  g.gadget.closeGadget();
}

// An event the controller sends while an answer is awaited is read next, not lost.
TEST(UsbGadget, AnEventArrivingDuringASetupAnswerIsReadNext) {
  ScannerTestSettings settings;
  FakeUdc udc(MountPoints(settings));
  RecordedGadget g;
  ASSERT_TRUE(g.gadget.init());
  ASSERT_EQ(g.gadget.start(), 0);
  ASSERT_TRUE(udc.WaitReceived(0, 2, 5000));
  // The event is sent before the request is processed, so it is already on its way when the
  // acknowledging read is made. That read must not swallow its 12 bytes.
  ASSERT_TRUE(udc.Send(0, EventBytes({usbffs::kEnable})));
  bool setConfig = false;
  bool reset = false;
  EXPECT_TRUE(g.gadget.processSetupEvent(1, SetupEvent(0x00, 9, 1, 0, 0), &setConfig, &reset));
  EXPECT_TRUE(setConfig);
  usbffs::Event events[usbffs::EventAssembler::kMaxEvents];
  ASSERT_EQ(g.gadget.waitForConfig1Events(events), 1);
  EXPECT_EQ(events[0].type, usbffs::kEnable);
  g.gadget.closeGadget();
}

}  // namespace
