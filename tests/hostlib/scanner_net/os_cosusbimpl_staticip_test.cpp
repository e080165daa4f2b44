// Static-IP model discovery against the fake hub: a hub that answers vendor id 0 names
// no model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/system/os_cosresource.h"
#include "tests/hostlib/scanner_net/fake_hub.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"

namespace {

// Runs static-IP discovery against a scripted lock hub and checks the caller's buffer, the log and
// what is left in the object. Driver copies a library into the temporary system directory and
// writes a device configuration into it whose lock ports are the hub's, so discovery finds its way
// to the hub through that file. The hub therefore has to exist before Driver is called, and be
// started before discovery runs. Settings are in place before the object is built and are dropped
// after it is deleted.
class StaticipDiscoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_layout.Set("NVQ_NETCONNECTECHO", nullptr);
    m_settings = std::make_unique<TestSettings>("statictest");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_dir / "root");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_dir / "root");
    Set(OS_CFGTAG_COMMONDIRECTORY, m_dir / "common");
    Set(OS_CFGTAG_SYSTEMDIRECTORY, m_dir / "system");
    Set(OS_CFGTAG_FORCENETTIMEOUTLOCKINREAD, "1500");
    m_impl = new COsUsbImpl(nullptr, nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr, nullptr, 0,
                            nullptr, 0, true);
  }
  void TearDown() override {
    delete m_impl;
    m_settings.reset();
  }
  void Set(uint32_t tag, const std::string& value) { m_settings->Set(tag, value); }
  // The driver library with one static-IP entry of vendor id 0x1234, product id 0x101a
  // whose lock ports are the fake hub's.
  void Driver(uint16_t lockOut, uint16_t lockIn) {
    // The model's entry is the link between library and hub: with ports 40001 and 40002 it reads
    // lockportout 40001 and lockportin 40002.
    const std::string config =
        "<devdevicelist><devicelist><device><group>models</group><devicetype>adf</devicetype>"
        "<vudaduzidevaziro>true</vudaduzidevaziro><staticip><vid>0x1234</vid><pid>0x101a</pid><lockportout>" +
        std::to_string(lockOut) + "</lockportout><lockportin>" + std::to_string(lockIn) +
        "</lockportin></staticip></device></devicelist></devdevicelist>";
    const std::string library = m_dir / "system/model/lib/device.so";
    // The library is copied because the resource update below changes the file, and the shared
    // test driver has to stay as it was. NVQ_TEST_DRIVER must be a string literal, since it is
    // joined to its neighbours at compile time.
    ASSERT_EQ(std::system(("mkdir -p '" + (m_dir / "system/model/lib") + "' && cp '" NVQ_TEST_DRIVER "' '" +
                           library + "'")
                              .c_str()),
              0);
    COsResource resource;
    ASSERT_EQ(resource.Update(library.c_str(), "DEVICECONFIG", 1, static_cast<uint32_t>(config.size()),
                              const_cast<char*>(config.data()), true, nullptr),
              OS_STS_SUCCESS);
  }

  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LayoutEnvironment m_layout;
  LogCapture m_log;
  TempDir m_dir;
  std::unique_ptr<TestSettings> m_settings;
  COsUsbImpl* m_impl = nullptr;

 public:
  ~StaticipDiscoverTest() override { delete m_mem; }
};

TEST_F(StaticipDiscoverTest, AHubAnsweringVendorIdZeroNamesNoModel) {
  // The lock is granted and the product id matches the configured 0x101a, so the vendor id of zero
  // is what keeps the model from being named.
  FakeReply granted;
  granted.granted = true;
  granted.lockId = 5;
  granted.vid = "0x0";
  granted.pid = "0x101a";
  FakeReply unlocked;
  FakeLockHub hub(kHub, {granted, unlocked});
  // The host writes to the hub's RX side, so RX is the lock-out port and TX the lock-in port.
  Driver(hub.Pair().RxPort(), hub.Pair().TxPort());
  hub.Start();
  char buffer[4096];
  // Filled with x so that the empty string expected below must have been written by discovery.
  memset(buffer, 'x', sizeof buffer);
  m_impl->DiscoverStaticipModel(kHub, nullptr, nullptr, nullptr, buffer, sizeof buffer);
  hub.Join();
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(m_log.Count("usbpnp>>> DiscoverStaticipModel: no device found..."), 1u);
  ASSERT_EQ(hub.Requests().size(), 2u);  // the lock and its unlock
  // Discovery sets up a connection of its own to ask the hub; afterwards the object has to be
  // closed again, with no device information attached.
  EXPECT_EQ(m_impl->m_posusbinfo, nullptr);
  EXPECT_EQ(m_impl->m_lIsOpen, 0);
}

TEST_F(StaticipDiscoverTest, WithoutStaticipEntriesNothingIsAsked) {
  // A null buffer of size 0 must be tolerated. The message is expected once for the two calls
  // together, so one of them ends without logging it.
  m_impl->DiscoverStaticipModel(kHub, nullptr, nullptr, nullptr, nullptr, 0);
  char buffer[64] = "x";
  m_impl->DiscoverStaticipModel(kHub, nullptr, nullptr, nullptr, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(m_log.Count("upbpnp>>> DiscoverStaticipModel: no staticip's found..."), 1u);
}

}  // namespace
