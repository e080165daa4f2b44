// The SSID record functions as a table of inputs and whole records, and the wait for
// the still-image service's library instances with its folders, files and service.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/port/service_fake.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "tests/hostlib/scanner/scanner_fixture.h"
#include "tests/support/layout_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"

namespace {

// The record a correct fill gives: count bytes, then zeros everywhere.
OsUsbSsid Expected(const std::vector<uint8_t>& bytes, const std::string& hex) {
  OsUsbSsid r;
  // Callers compare whole records with memcmp, so every byte has to be defined, including the
  // array tails after the last used byte and any padding.
  memset(&r, 0, sizeof r);
  r.bLength = static_cast<uint8_t>(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    r.szSsid[i] = static_cast<char>(bytes[i]);
    r.abSsid[i] = bytes[i];
  }
  // Copies the digits without a terminator; the memset above supplies the zero that ends the text.
  memcpy(r.szSsidHex, hex.data(), hex.size());
  return r;
}

class SsidTest : public ScannerTest {};

TEST_F(SsidTest, RecordsFromHexTextAndBytes) {
  // Selects the function under test: kFromHex for OsUsbSsidFromHex, kToHex for OsUsbSsidToHex,
  // kBytes for OsUsbSsidBytesToHex.
  enum Kind { kFromHex, kToHex, kBytes };
  struct Row {
    const char* name;
    Kind kind;
    std::string input;
    // When ok is false, bytes and hex are ignored, because the loop skips the record comparison.
    bool ok;
    std::vector<uint8_t> bytes;
    std::string hex;
    // The exact log text expected once; an empty string means the log is not checked for that row.
    std::string line;
  };
  // Two digits make one byte, so 64 digits fill the 32-byte limit exactly and 66 digits, or 33
  // bytes, are one byte over it.
  const std::string hex64(64, 'a');
  const std::string hex66(66, 'a');
  const std::string name32(32, 'n');
  const std::string name33(33, 'n');
  // The letter n is 0x6e, so 32 of them must come out as "6e" repeated 32 times, 64 digits in all.
  std::string hex32;
  for (int i = 0; i < 32; ++i) hex32 += "6e";
  // Hex is read pair by pair, and a bad digit does not cause a refusal: "1zzz" splits into "1z",
  // which gives 0x01, and "zz", which gives 0x00, while szSsidHex keeps the input text. The row
  // with a zero byte passes an explicit length of 3, since a string built from the bare literal
  // would end after A.
  const Row rows[] = {
      {"hex 4142", kFromHex, "4142", true, {0x41, 0x42}, "4142", ""},
      {"hex kept as given", kFromHex, "4a4B", true, {0x4A, 0x4B}, "4a4B", ""},
      {"hex stops at a non-digit", kFromHex, "1zzz", true, {0x01, 0x00}, "1zzz", ""},
      {"no 0x inside a pair", kFromHex, "0x41", true, {0x00, 0x41}, "0x41", ""},
      {"empty hex", kFromHex, "", true, {}, "", ""},
      {"64 digits", kFromHex, hex64, true, std::vector<uint8_t>(32, 0xAA), hex64, ""},
      {"66 digits", kFromHex, hex66, false, {}, "", "usb>>> ssid is too big...<" + hex66 + ">"},
      {"3 digits", kFromHex, "414", false, {}, "", "usb>>> odd number of hexits, that can't be right...<414> 3"},
      {"text", kToHex, "AB", true, {0x41, 0x42}, "4142", ""},
      {"e9", kToHex, "\xE9", true, {0xE9}, "e9", ""},
      {"32 bytes", kToHex, name32, true, std::vector<uint8_t>(32, 'n'), hex32, ""},
      {"33 bytes", kToHex, name33, false, {}, "", "usb>>> ssid is too big...<" + name33 + ">"},
      {"bytes with a zero", kBytes, std::string("A\0B", 3), true, {0x41, 0x00, 0x42}, "410042", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts with an empty log, so a count of 1 can't come from an earlier row with the
    // same text.
    m_log.Clear();
    OsUsbSsid record;
    // Starting from 0x5A bytes makes anything the function leaves unwritten show up in the memcmp
    // against the zero-filled expected record.
    memset(&record, 0x5A, sizeof record);
    bool ok = false;
    switch (row.kind) {
      case kFromHex: ok = OsUsbSsidFromHex(&record, row.input.c_str()); break;
      case kToHex: ok = OsUsbSsidToHex(&record, row.input.c_str()); break;
      // Passes data and size rather than a C string, so the byte after an embedded zero still
      // arrives.
      case kBytes: ok = OsUsbSsidBytesToHex(&record, row.input.data(), row.input.size()); break;
    }
    EXPECT_EQ(ok, row.ok);
    if (!row.line.empty()) {
      EXPECT_EQ(m_log.Count(row.line), 1u);
    }
    if (!row.ok) continue;
    const OsUsbSsid want = Expected(row.bytes, row.hex);
    EXPECT_EQ(memcmp(&record, &want, sizeof record), 0);
  }
  // The text of bytes holding a zero ends at it.
  OsUsbSsid record;
  ASSERT_TRUE(OsUsbSsidBytesToHex(&record, "A\0B", 3));
  EXPECT_STREQ(record.szSsid, "A");
}

TEST_F(SsidTest, RefusalsAndCopies) {
  OsUsbSsid a;
  OsUsbSsid b;
  EXPECT_FALSE(OsUsbSsidClear(nullptr));
  EXPECT_FALSE(OsUsbSsidFromHex(nullptr, "41"));
  EXPECT_FALSE(OsUsbSsidFromHex(&a, nullptr));
  EXPECT_FALSE(OsUsbSsidToHex(&a, nullptr));
  EXPECT_FALSE(OsUsbSsidBytesToHex(&a, "x", 0));
  EXPECT_FALSE(OsUsbSsidBytesToHex(&a, nullptr, 1));
  // The null and zero-length refusals above are silent; only the size and digit-count refusals are
  // expected to log.
  EXPECT_EQ(m_log.CountContaining("usb>>>"), 0u);
  // 40 bytes without a zero: refused, and the line shows no byte past them (ASan
  // watches the exact heap block).
  std::unique_ptr<char[]> forty(new char[40]);
  memset(forty.get(), 'q', 40);
  EXPECT_FALSE(OsUsbSsidBytesToHex(&a, forty.get(), 40));
  EXPECT_EQ(m_log.Count("usb>>> ssid is too big...<" + std::string(40, 'q') + ">"), 1u);
  ASSERT_TRUE(OsUsbSsidToHex(&a, "net"));
  // A nonzero fill proves that the copy writes the whole record, tail bytes included.
  memset(&b, 0x77, sizeof b);
  ASSERT_TRUE(OsUsbSsidCopy(&b, &a));
  EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
  EXPECT_FALSE(OsUsbSsidCopy(nullptr, &a));
  EXPECT_FALSE(OsUsbSsidCopy(&b, nullptr));
  ASSERT_TRUE(OsUsbSsidClear(&b));
  const OsUsbSsid zero = Expected({}, "");
  EXPECT_EQ(memcmp(&b, &zero, sizeof b), 0);
  // A record rebuilt from its own fields.
  ASSERT_TRUE(OsUsbSsidFromHex(&a, a.szSsidHex));
  EXPECT_STREQ(a.szSsid, "net");
  // The input points into the record being written, so the function must take the text before
  // overwriting it. The bytes of "net" are 6e, 65 and 74.
  ASSERT_TRUE(OsUsbSsidToHex(&a, a.szSsid));
  EXPECT_STREQ(a.szSsidHex, "6e6574");
}

using Clock = std::chrono::steady_clock;

class WiaWaitTest : public ScannerTest {
 protected:
  WiaWaitTest() {
    m_layout.Set("NVQ_WIADISABLED", nullptr);
    m_settings = std::make_unique<TestSettings>("wiatest");
    // The model directory is a plain name below the system directory, which is why the tests put
    // driver files under system/model/lib.
    Set(OS_CFGTAG_SYSTEMDIRECTORY, m_dir / "system");
    Set(OS_CFGTAG_MODELDIRECTORY, "model");
    Set(OS_CFGTAG_USERROOTDIRECTORY, m_dir / "user");
    OsPortServiceFakeInstall(true);
  }
  ~WiaWaitTest() override {
    OsPortServiceFakeRemove();
    m_settings.reset();
  }
  void Set(uint32_t tag, const std::string& value) { m_settings->Set(tag, value); }
  // Creates missing parent folders as well. The path is placed in single quotes for the shell, so
  // it must not contain one. A failed assertion returns from Touch alone; the calling test carries
  // on.
  void Touch(const std::string& relative) {
    const std::string path = m_dir / relative;
    ASSERT_EQ(std::system(("mkdir -p \"$(dirname '" + path + "')\" && touch '" + path + "'").c_str()), 0);
  }
  std::vector<std::string> WaitLines() const {
    std::vector<std::string> lines;
    // rfind with position 0 can match only at the start of the text, so this is a prefix test; the
    // lines stay in log order.
    for (const LoggedLine& l : m_log.Lines())
      if (l.text.rfind("WaitForWia>>> ", 0) == 0) lines.push_back(l.text);
    return lines;
  }
  double Wait(COsUsb* usb = nullptr) {
    const auto start = Clock::now();
    WaitForWia(usb);
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  LayoutEnvironment m_layout;
  TempDir m_dir;
  std::unique_ptr<TestSettings> m_settings;
};

TEST_F(WiaWaitTest, ReasonsNotToWait) {
  m_layout.Set("NVQ_WIADISABLED", "1");
  EXPECT_LT(Wait(), 1.0);
  EXPECT_EQ(WaitLines(), (std::vector<std::string>{"WaitForWia>>> enter...",
                                                   "WaitForWia>>> NVQ_WIADISABLED is set, so we won't wait...",
                                                   "WaitForWia>>> exit..."}));
  // "0" waits normally: here there is no driver.
  m_log.Clear();
  m_layout.Set("NVQ_WIADISABLED", "0");
  EXPECT_LT(Wait(), 1.0);
  EXPECT_EQ(WaitLines(), (std::vector<std::string>{"WaitForWia>>> enter...",
                                                   "WaitForWia>>> wia.dll and acqdrv.dll not found, so we won't wait...",
                                                   "WaitForWia>>> exit..."}));
  // The other driver file counts too; the service is not running.
  Touch("system/model/lib/acqdrv.so");
  // With a driver file now present, the wait gets past the driver check and reaches the service
  // check.
  OsPortServiceFakeAdd("stisvc.exe", false, 0);
  m_log.Clear();
  EXPECT_LT(Wait(), 1.0);
  EXPECT_EQ(WaitLines().at(1), "WaitForWia>>> WIA isn't running, so we won't wait...");
  // A connection that is the still-image driver never waits.
  COsUsb usb;
  COsUsbImpl impl(nullptr, nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0,
                  true);
  usb.SetImpl(&impl);
  impl.m_osusbopen.bStillImage = 1;
  m_log.Clear();
  EXPECT_LT(Wait(&usb), 1.0);
  // The service is still stopped here, yet this reason is the one logged, so the connection is
  // checked before the service.
  EXPECT_EQ(WaitLines().at(1),
            "WaitForWia>>> we're not waiting for WIA (either we are WIA or we own interrupts)...");
  // impl is declared after usb and so is destroyed first; detaching it keeps usb from holding a
  // pointer to a dead object.
  usb.SetImpl(nullptr);
}

TEST_F(WiaWaitTest, WithoutAnInstanceTheWaitEndsAfterFiveSeconds) {
  Touch("system/model/lib/wia.so");
  OsPortServiceFakeAdd("stisvc.exe", true, 4242);
  Touch("user/wia/log.1/notcomplete");  // no log.lock: nobody uses the folder
  const double seconds = Wait();
  // The full wait is 20 times 250 ms, or 5 seconds; 4.9 leaves a little room for timing.
  EXPECT_GE(seconds, 4.9);
  EXPECT_LT(seconds, 10.0);  // 20 passes of 250 ms; a loaded machine adds to each
  // Two lines leave room for just enter and exit, so the unused folder produced no notcomplete
  // line.
  EXPECT_EQ(WaitLines().size(), 2u);
}

TEST_F(WiaWaitTest, AnInstanceComingOnlineEndsTheWait) {
  Touch("system/model/lib/wia.so");
  OsPortServiceFakeAdd("stisvc.exe", true, 4242);
  Touch("user/wia/log.1/log.lock");
  Touch("user/wia/log.1/online");
  EXPECT_LT(Wait(), 1.0);
  EXPECT_EQ(m_log.Count("WaitForWia>>> online...<" + (m_dir / "user/wia/log.1/online") + ">"), 1u);

  // One still starting: waited for in 500 ms steps until it is online.
  ASSERT_EQ(std::system(("rm '" + (m_dir / "user/wia/log.1/online") + "'").c_str()), 0);
  // log.lock remains from the first half, so the folder still counts as in use.
  Touch("user/wia/log.1/notcomplete");
  m_log.Clear();
  // Creates online before removing notcomplete, so the folder is never seen with neither file.
  std::thread starter([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    Touch("user/wia/log.1/online");
    (void)std::system(("rm '" + (m_dir / "user/wia/log.1/notcomplete") + "'").c_str());
  });
  const double seconds = Wait();
  starter.join();
  EXPECT_GE(seconds, 1.0);
  EXPECT_LT(seconds, 8.0);
  // Passes near 0, 500 and 1000 ms should find notcomplete, and the one near 1500 ms finds online;
  // asking for two rather than three allows for a slow machine.
  EXPECT_GE(m_log.Count("WaitForWia>>> notcomplete...<" + (m_dir / "user/wia/log.1/notcomplete") + ">"), 2u);
  EXPECT_EQ(m_log.Count("WaitForWia>>> online...<" + (m_dir / "user/wia/log.1/online") + ">"), 1u);
}

}  // namespace
