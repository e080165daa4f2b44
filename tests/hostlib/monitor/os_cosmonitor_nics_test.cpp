// The monitor's adapter requests as a client makes them: the service's nic.list while the
// service is online, the empty list when the file cannot be read, the request files; the
// modes that refuse them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/scanner/os_cosmonitor.h"
#include "hostlib/scanner/os_cosmonitoronline.h"
#include "hostlib/system/os_cosfile.h"
#include "tests/hostlib/monitor/monitor_fixture.h"
#include "tests/support/forked_child.h"

namespace {

// The same single USB device serves as the client's filter and, wrapped in one more list element
// by SetUp, as the definition in device.so, so the two agree on the vendor and product.
constexpr char kFilter[] =
    "<devicelist><device><folder>model</folder><group>models</group><devicetype>adf</devicetype>"
    "<usb><vid>0x04c5</vid><pid>0x1234</pid></usb></device><vudaduzidevaziro>true</vudaduzidevaziro></devicelist>";

class NicsTest : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    Set(OS_CFGTAG_MODELDIRECTORYREAL, "model");
    // A folder named in the environment would replace the one below m_dir, and NicList would then
    // point at a file the monitor does not read.
    ASSERT_EQ(unsetenv("NVQ_MONITORFOLDER"), 0);
    Install(SIM_DEVICE_PATH, "device.so", std::string("<devdevicelist>") + kFilter + "</devdevicelist>");
  }
  std::string NicList() const { return m_dir / "common/vudaduzidevaziro/lists/nic.list"; }
  // A client monitor with its filter (it has its online detector).
  std::unique_ptr<COsMonitor> Client() {
    // Callback, client name and report buffer are left out: these tests need only the mode and the
    // filter, because a filter monitor without a filter text gets no online detector.
    auto client = std::make_unique<COsMonitor>(OS_MONITORMODE_FILTER, kFilter, nullptr, nullptr, nullptr, 0, nullptr,
                                               0, false);
    EXPECT_NE(client->Online(), nullptr);
    return client;
  }
  // The service's side of the online check, in a process of its own (the lock is the
  // process's): online until told.
  static int Service(ForkedChild& self) {
    COsMonitorOnline service(2);
    // The one-character answer tells the parent that SetOnline has already run. The child then
    // blocks in Receive, which keeps the process and its lock alive until the test sends a
    // character.
    self.Send(service.SetOnline() == OS_STS_SUCCESS ? 'y' : 'n');
    (void)self.Receive();
    return 0;
  }
  // NicsGet hands its text over to the caller, so it is copied before OsMemFree releases it. A
  // null result becomes a text of its own, which keeps "no answer" distinct from an empty list in
  // the comparisons.
  static std::string Take(char* text) {
    if (text == nullptr) return "(null)";
    std::string copy = text;
    OsMemFree(text, __FILE__, __LINE__, 0, true);
    return copy;
  }
};

TEST_F(NicsTest, AClientReadsTheServicesListOnlyWhileTheServiceIsOnline) {
  auto client = Client();
  // With no service process running the answer is null, not the empty list; the empty list is kept
  // for a service that is online but whose file gives nothing.
  EXPECT_EQ(Take(client->NicsGet()), "(null)");
  EXPECT_EQ(m_log.Count("usbpnp>>> nqscannerservice is offline..."), 1u);

  ForkedChild service(Service, true);
  // Waiting for the child's answer keeps NicsGet from running before the service has gone online.
  ASSERT_TRUE(service.Receive());
  // No list yet: the empty one.
  EXPECT_EQ(Take(client->NicsGet()), "<niclist>\n</niclist>");
  // The carriage returns, the tab and the final line break have to come back unchanged. The
  // built-in empty list has bare line feeds, so the two cannot be confused.
  const std::string list = "<niclist>\r\n\t<nic><index>3</index></nic>\r\n</niclist>\r\n";
  WriteText(NicList(), list);
  EXPECT_EQ(Take(client->NicsGet()), list);
  service.Send('e');
  EXPECT_EQ(service.Wait(), 0);
}

// Another process holds the list's lock: the reader gives up and the client gets the empty list.
TEST_F(NicsTest, AListLockedTooLongGivesTheEmptyList) {
  auto client = Client();
  ForkedChild service(Service, true);
  ASSERT_TRUE(service.Receive());
  // This list is empty too, but has carriage returns. If the reader got past the lock, the
  // comparison below would see them and fail.
  WriteText(NicList(), "<niclist>\r\n</niclist>\r\n");
  const std::string path = NicList();
  ForkedChild holder(
      [&path](ForkedChild& self) {
        // POSIX record locks belong to a process and do not conflict within it, so the holder must
        // be a child. The descriptor stays open until that child ends, since closing it would drop
        // the lock.
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // The start offset is zero from the initializer, so the lock covers the first byte alone.
        // F_SETLK returns at once when it cannot lock, and the child then answers 'n'.
        lock.l_len = 1;
        self.Send(fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n');
        (void)self.Receive();
        return 0;
      },
      true);
  ASSERT_TRUE(holder.Receive());
  EXPECT_EQ(Take(client->NicsGet()), "<niclist>\n</niclist>");
  EXPECT_EQ(m_log.CountContaining("usbpnp>>> OsFileReadFile failed...<" + path + "> "), 1u);
  // The holder is released only after the log has been checked, so the lock is held for the whole
  // of the client's attempt.
  holder.Send('e');
  EXPECT_EQ(holder.Wait(), 0);
  service.Send('e');
  EXPECT_EQ(service.Wait(), 0);
}

TEST_F(NicsTest, AClientsRequestFiles) {
  auto client = Client();
  const std::string net = m_dir / "model.net";
  EXPECT_TRUE(client->NicsRevert(net.c_str(), nullptr));
  // The revert request ends its lines with a bare line feed, while the scan request below uses
  // carriage return and line feed.
  EXPECT_EQ(ReadText(net), "<net>\n\t<revert>true</revert>\n</net>");
  EXPECT_EQ(m_log.Count("usbpnp>>> NicsRevert..."), 1u);

  EXPECT_TRUE(client->NicsScanSsid(net.c_str(), nullptr, nullptr));
  const std::string scan = ReadText(net);
  const std::string head = "<net>\r\n\t<scanssid>true</scanssid>\r\n\t<timestamp>";
  const std::string tail = "</timestamp>\r\n</net>";
  // The timestamp changes with each run, so only its length is fixed at 17. This check must stop
  // the test on a mismatch, because substr throws when its start lies beyond the end of a shorter
  // text.
  ASSERT_EQ(scan.size(), head.size() + 17 + tail.size()) << scan;
  EXPECT_EQ(scan.substr(0, head.size()), head);
  EXPECT_EQ(scan.substr(head.size() + 17), tail);
  const std::string stamp = scan.substr(head.size(), 17);
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
  // The first two digits hold for the years 2000 to 2099.
  EXPECT_EQ(stamp.substr(0, 2), "20");
  EXPECT_EQ(m_log.CountContaining("usbpnp>>> NicsScanSsid("), 1u);

  // A request file that cannot be written.
  const std::string nowhere = m_dir / "missing/model.net";
  EXPECT_FALSE(client->NicsRevert(nowhere.c_str(), nullptr));
  EXPECT_FALSE(client->NicsScanSsid(nowhere.c_str(), nullptr, nullptr));
  // The folder "missing" is never made, so each of the two requests fails to write and logs one
  // line.
  EXPECT_EQ(m_log.CountContaining("OsFileWriteFile failed...<" + nowhere + ">"), 2u);
}

TEST_F(NicsTest, ModesThatRefuse) {
  auto client = Client();
  EXPECT_FALSE(client->NicsSet(nullptr, nullptr));
  EXPECT_EQ(m_log.Count("not valid for this mode...1"), 1u);

  const std::string net = m_dir / "plain.net";
  COsMonitor plain(OS_MONITORMODE_PLAIN, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, false);
  // Drops the client's refusal and the lines of both constructions, so the counts below belong to
  // the four calls on the plain monitor.
  m_log.Clear();
  EXPECT_EQ(Take(plain.NicsGet()), "(null)");
  EXPECT_FALSE(plain.NicsRevert(net.c_str(), nullptr));
  EXPECT_FALSE(plain.NicsScanSsid(net.c_str(), nullptr, nullptr));
  EXPECT_FALSE(plain.NicsSet(nullptr, nullptr));
  // NicsGet, NicsRevert and NicsScanSsid share this text, which makes three; NicsSet has its own,
  // counted next.
  EXPECT_EQ(m_log.Count("unsupported mode...4"), 3u);
  EXPECT_EQ(m_log.Count("not valid for this mode...4"), 1u);
  // The refusals come before anything is written, so no request file is left behind.
  EXPECT_EQ(OsFileExists(net.c_str()), 0);

  // A service whose watchers have not started has no discovery monitor to ask.
  char report[256] = "";
  // This monitor is a service without any filter, and its four requests give null or false just as
  // the plain one's do.
  COsMonitor service(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, report,
                     static_cast<int32_t>(sizeof report), false);
  EXPECT_EQ(Take(service.NicsGet()), "(null)");
  EXPECT_FALSE(service.NicsRevert(net.c_str(), nullptr));
  EXPECT_FALSE(service.NicsScanSsid(net.c_str(), nullptr, nullptr));
  EXPECT_FALSE(service.NicsSet(nullptr, nullptr));
  EXPECT_EQ(OsFileExists(net.c_str()), 0);
}

}  // namespace
