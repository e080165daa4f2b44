// The open's device-configuration check against a signed test driver library: the
// driver's "DEVICECONFIG" lists the device with the library itself as the item to verify;
// certificates and signatures come from the openssl tool in the test's folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/system/os_cosresource.h"
#include "tests/support/damaged_input.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// The name lists the parts in the reverse order of the openssl subject '/O=Test/CN=Driver Signer'.
// Both test certificates carry this subject, so only the issuing CA tells them apart.
constexpr const char* kSigner = "CN=Driver Signer,O=Test";

// SetUp builds certificates, faked system facts and a configuration whose model folder holds the
// driver. Each test then calls Driver to install and sign a library before it runs the check.
class ConfigCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the trust store must be owned by root";
    const std::string d = m_dir.Path();
    // Two self-signed CAs are made, then one certificate under each. The shell expansions split
    // each pair at the colon: "signer:ca" gives n=signer and c=ca. Any failing openssl call ends
    // the script with 1, which Run reports.
    Run("cd '" + d +
        "' && for ca in ca other; do openssl req -x509 -newkey rsa:2048 -nodes -keyout $ca.key "
        "-out $ca.pem -days 2 -subj /CN=$ca-test -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign >/dev/null 2>&1 || exit 1; done && "
        "for who in signer:ca stranger:other; do n=${who%%:*}; c=${who##*:}; "
        "openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj '/O=Test/CN=Driver Signer' "
        ">/dev/null 2>&1 && openssl x509 -req -in $n.csr -CA $c.pem -CAkey $c.key -CAcreateserial "
        "-out $n.pem -days 2 >/dev/null 2>&1 || exit 1; done");
    chmod((d + "/ca.pem").c_str(), 0644);
    // Only ca.pem goes into the trust store, so a "stranger" signature, issued under other.pem,
    // has no trusted root.
    m_layout.Set("NVQ_CODESIGN_TRUST_STORE", (d + "/ca.pem").c_str());
    // Saved by value, because the function hands out a reference to a shared record that the next
    // lines change; TearDown writes the saved copy back.
    m_savedFacts = OsPortFakeSystemFacts();
    // The user name is taken once per process: the connection tests of this binary share one.
    SStrCpy(OsPortFakeSystemFacts().szUserName, sizeof OsPortFakeSystemFacts().szUserName, "Jo & ]]>Ann");
    OsCfgInfoSetProviders(OsPortSystemFactsFake, OsPortMemoryFactsFake);
    m_cfg = new COsCfg("checktest", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, "");
    m_system = d + "/system";  // the store keeps the pointer
    ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY, m_system.c_str()), OS_STS_SUCCESS);
    ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORYREAL, "model1"), OS_STS_SUCCESS);
    ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION, "checktest"), OS_STS_SUCCESS);
    // The path is the system directory, the model directory and the "lib/device.so" that Item
    // names, so the listed item is the very library that carries the list.
    m_lib = d + "/system/model1/lib/device.so";
    Run("mkdir -p '" + d + "/system/model1/lib'");
    m_impl = std::make_unique<COsUsbImpl>(nullptr, nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr,
                                          nullptr, 0, nullptr, 0, true);
    m_entry.eosusbwire = OS_USBWIRE_ETHER;
    m_entry.lVid = 0x1A2B;
    m_entry.lPid = 0x3C4D;
  }
  void TearDown() override {
    // TearDown runs after a skipped SetUp too. In that case no configuration was made and no facts
    // or providers were changed, so there is nothing to undo.
    if (m_cfg == nullptr) return;
    // The object goes first and the configuration second; the facts and providers that were set
    // before the configuration was built are restored last.
    m_impl.reset();
    delete m_cfg;
    OsPortFakeSystemFacts() = m_savedFacts;
    OsCfgInfoSetProviders(nullptr, nullptr);
  }
  // ASSERT_EQ needs a function returning void and leaves only Run. A failed command marks the test
  // as failed, but the caller continues with its next line.
  void Run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
  // The driver library with this device element in its configuration, signed by who
  // (nobody: no signature file).
  void Driver(const std::string& device, const char* who) {
    // Starting from a fresh copy drops the configuration and any changed byte that an earlier row
    // left in the library.
    Run("cp '" NVQ_TEST_DRIVER "' '" + m_lib + "'");
    const std::string config = "<devdevicelist><devicelist>" + device + "</devicelist></devdevicelist>";
    COsResource resource;
    // The configuration is written before signing because the signature covers the bytes of the
    // whole file; an update afterwards would invalidate it.
    ASSERT_EQ(resource.Update(m_lib.c_str(), "DEVICECONFIG", 1, static_cast<uint32_t>(config.size()),
                              const_cast<char*>(config.c_str()), true, nullptr),
              OS_STS_SUCCESS);
    // An old signature is removed even when a new one follows, so that a null signer really leaves
    // the library without one.
    std::remove((m_lib + ".sig").c_str());
    if (who != nullptr)
      Run("openssl cms -sign -binary -in '" + m_lib + "' -signer '" + (m_dir / (std::string(who) + ".pem")) +
          "' -inkey '" + (m_dir / (std::string(who) + ".key")) + "' -outform DER -out '" + m_lib + ".sig'");
  }
  // The vendor id is in lower case here while m_entry is compared as a number, so 0x1a2b matches
  // 0x1A2B. Passing another pid makes the element describe a different device.
  static std::string Device(const std::string& items, const char* pid = "0x3C4D") {
    return std::string("<device><group>models</group><usb><vid>0x1a2b</vid><pid>") + pid + "</pid></usb>" + items +
           "</device>";
  }
  static std::string Item(const char* signer, const char* extra = "") {
    return std::string("<validate><file>lib/device.so</file><signer>") + signer + "</signer>" + extra + "</validate>";
  }

  TempDir m_dir;
  LayoutEnvironment m_layout;
  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LogCapture m_log;
  OsPortSystemFacts m_savedFacts;
  COsCfg* m_cfg = nullptr;
  std::string m_lib;
  std::string m_system;
  std::unique_ptr<COsUsbImpl> m_impl;
  OsUsbFind m_entry{};

 public:
  ~ConfigCheckTest() override { delete m_mem; }
};

TEST_F(ConfigCheckTest, SignedDriversAndTheirDamage) {
  struct Row {
    const char* name;
    std::string device;
    const char* signedBy;
    bool flipByte;
    bool passes;
    uint32_t flags;
  };
  // Some rows pass although their item could not be verified. A device without items needs no
  // signature, and items of another application or device are passed over. "CheckTest" applies to
  // the application "checktest", so case does not matter there. With two matching elements the
  // failing second one is not reached.
  const Row rows[] = {
      {"a signed driver", Device(Item(kSigner)), "signer", false, true, 0},
      {"one flipped byte", Device(Item(kSigner)), "signer", true, false, 0},
      {"a wrong signer", Device(Item("CN=Someone Else")), "signer", false, false, 0},
      {"an untrusted CA", Device(Item(kSigner)), "stranger", false, false, 0},
      {"a missing signature file", Device(Item(kSigner)), nullptr, false, false, 0},
      {"a device without items", Device(""), nullptr, false, true, 0},
      {"scanning disabled", Device(Item(kSigner, "<disablescanning>true</disablescanning>")), "signer", false, true,
       OS_USBFIND_FLAG_SCANNINGDISABLED},
      {"an item of another application", Device(Item("CN=Someone Else", "<application>other</application>")), "signer",
       false, true, 0},
      {"an item of this application", Device(Item("CN=Someone Else", "<application>CheckTest</application>")), "signer",
       false, false, 0},
      {"another device's failing item", Device(Item("CN=Someone Else"), "0x0001"), "signer", false, true, 0},
      {"the first matching element counts", Device(Item(kSigner)) + Device(Item("CN=Someone Else")), "signer", false,
       true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_log.Clear();
    Driver(row.device, row.signedBy);
    if (row.flipByte) {
      // Opening for both reading and writing keeps the file's length and contents. The byte at
      // offset 200 is replaced after signing, so the signature no longer fits the file.
      std::fstream f(m_lib, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(200);
      f.put('\x5a');
    }
    // The check writes flags into the entry, so each row gets its own copy; otherwise the
    // scanning-disabled flag would carry over into the next row.
    OsUsbFind entry = m_entry;
    EXPECT_EQ(m_impl->DeviceConfigCheck(&entry), row.passes);
    EXPECT_EQ(entry.ulFlags, row.flags);
    // A refusal is logged once and a pass not at all. This relies on the log being cleared at the
    // start of the row.
    EXPECT_EQ(m_log.Count("corrupted binary..."), row.passes ? 0u : 1u);
  }
}

TEST_F(ConfigCheckTest, TheOpenStopsOnACorruptedBinary) {
  Driver(Device(Item("CN=Someone Else")), "signer");
  OsUsbInfo info{};
  info.osusbfind = m_entry;
  SStrCpy(info.osusbfind.szLockPortOut, sizeof info.osusbfind.szLockPortOut, "5000");
  SStrCpy(info.osusbfind.szLockPortIn, sizeof info.osusbfind.szLockPortIn, "5001");
  m_impl->m_posusbinfo = &info;
  OsUsbOpen request{};
  // The handle is the address of the find record inside info, the same record the object reaches
  // through m_posusbinfo.
  request.pvHandle = &info.osusbfind;
  request.bSkipLock = 1;
  EXPECT_EQ(m_impl->Open(&request, true), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("corrupted binary..."), 1u);
  // The refused open leaves the object closed, so the same object can be opened again below.
  EXPECT_EQ(m_impl->m_lIsOpen, 0);
  // Signed as listed, the same open goes on.
  Driver(Device(Item(kSigner)), "signer");
  // A new request keeps anything the failed open may have written out of the second attempt.
  request = OsUsbOpen{};
  request.pvHandle = &info.osusbfind;
  request.bSkipLock = 1;
  EXPECT_EQ(m_impl->Open(&request, true), OS_STS_SUCCESS);
  // Closed while info still exists, because the object and the request both point into it.
  EXPECT_EQ(m_impl->Close(0, "test", __LINE__), OS_STS_SUCCESS);
}

// The verifier the damaged-input case hands the check: it reads the element it gets and
// passes it when it names the signer.
int g_verified = 0;
EOSSTS VerifyNamed(const char*, const char* items, uint8_t* disableScanning) {
  // Counting the calls lets the tests tell a pass by verification from a pass where no item was
  // checked.
  ++g_verified;
  if (strstr(items, "<disablescanning>true") != nullptr) *disableScanning = 1;
  return strstr(items, "CN=ok") != nullptr ? OS_STS_SUCCESS : OS_STS_FAIL;
}

TEST(DeviceConfigCheckList, EveryDamagedConfiguration) {
  COsMem mem(OS_MEM_METHOD_MALLOC, true);
  LogCapture log;
  // The first device has other ids and no usb element; the second one matches and carries the
  // item. A correct walk therefore skips one element and verifies once.
  const std::string valid =
      "<devdevicelist><devicelist><device><vid>0x0001</vid><pid>0x0002</pid></device>"
      "<device><usb><vid>0x1A2B</vid><pid>0x3c4d</pid></usb><validate><file>x</file><signer>CN=ok</signer>"
      "<disablescanning>true</disablescanning></validate></device></devicelist></devdevicelist>";
  {
    std::string copy = valid;
    OsUsbFind entry{};
    entry.lVid = 0x1A2B;
    entry.lPid = 0x3C4D;
    g_verified = 0;
    // The list is passed as writable text, so the check works on a copy and valid stays intact for
    // the damaged variants.
    EXPECT_TRUE(OsUsbDeviceConfigCheckList(&copy[0], true, &entry, VerifyNamed));
    EXPECT_EQ(g_verified, 1);
    EXPECT_EQ(entry.ulFlags, OS_USBFIND_FLAG_SCANNINGDISABLED);
  }
  FeedDamagedInput(valid, DamagedInputEnd::kNulTerminated, [](char* data, size_t) {
    for (bool cut : {true, false}) {
      // Building the string from a pointer stops at the first null, so a variant with a null in
      // the middle is tested as the shorter text. Each cut mode gets a new copy.
      std::string copy = data;
      OsUsbFind entry{};
      entry.lVid = 0x1A2B;
      entry.lPid = 0x3C4D;
      g_verified = 0;
      const bool passed = OsUsbDeviceConfigCheckList(&copy[0], cut, &entry, VerifyNamed);
      EXPECT_LE(g_verified, 1);
      // Only the verifier can refuse. If damage turns the pid into another number, no device
      // matches, nothing is verified and the result must be a pass.
      if (g_verified == 0) {
        EXPECT_TRUE(passed);
      }
    }
    // In place, on the exact block.
    OsUsbFind entry{};
    // This run uses the block itself, since a std::string may have spare room behind its text
    // where a read past the end would go unnoticed. It comes last because the call may change the
    // data.
    entry.lVid = 0x1A2B;
    entry.lPid = 0x3C4D;
    (void)OsUsbDeviceConfigCheckList(data, true, &entry, VerifyNamed);  // no result is wrong here
  });
}

}  // namespace
