#pragma once
// A monitor store in a temporary folder with the stand-in device library defining the
// scanners, device texts of the filters and lists, and a lock-port listener that counts
// the connections it is offered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosmonitor.h"
#include "tests/hostlib/monitor/monitor_fixture.h"

namespace staticip_test {

constexpr int32_t kVid = 0x04c5;
constexpr int32_t kPid = 0x1234;
constexpr int32_t kOtherPid = 0x5678;

inline std::string Marked(const std::string& devices) {
  return "<devicelist>" + devices + "<vudaduzidevaziro>true</vudaduzidevaziro></devicelist>";
}

inline std::string Ids(int32_t pid) {
  char ids[64];
  snprintf(ids, sizeof ids, "<vid>0x%04x</vid><pid>0x%04x</pid>", static_cast<unsigned>(kVid),
           static_cast<unsigned>(pid));
  return ids;
}

// A device of the model folder on a wire; inner goes into the wire's element.
inline std::string Device(const char* wire, int32_t pid, const std::string& inner = "") {
  return std::string("<device><folder>model</folder><group>models</group><devicetype>adf</devicetype><") + wire +
         ">" + Ids(pid) + inner + "</" + wire + "></device>";
}

// A static-IP entry: its host, and its lock-out port when given.
inline std::string Staticip(int32_t pid, const std::string& host, int port) {
  std::string inner = "<ipdns><![CDATA[" + host + "]]></ipdns>";
  if (port != 0) inner += "<lockportout>" + std::to_string(port) + "</lockportout>";
  return Device("staticip", pid, inner);
}

inline std::vector<OsUsbFind> Entries(COsDeviceList* list) {
  std::vector<OsUsbFind> out;
  if (list == nullptr || list->Lnk() == nullptr) return out;
  COsLnk* lnk = list->Lnk();
  for (void* item = lnk->LockFirst("test", __FILE__, __LINE__, true); item != nullptr; item = lnk->Next(item))
    out.push_back(*static_cast<OsUsbFind*>(item));
  lnk->Unlock();
  return out;
}

// Listens on address:port and accepts (and closes) every connection, counting them, until
// closed; a closed listener refuses further connections.
class PortListener {
 public:
  PortListener(const char* address, int port) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    (void)setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    m_ok = m_fd >= 0 && inet_pton(AF_INET, address, &at.sin_addr) == 1 &&
           bind(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(m_fd, 16) == 0;
    if (m_ok) m_thread = std::thread([this] { Run(); });
  }
  ~PortListener() { Close(); }
  PortListener(const PortListener&) = delete;
  PortListener& operator=(const PortListener&) = delete;

  bool Ok() const { return m_ok; }
  int Accepted() const { return m_accepted.load(); }
  // Steady-clock time of the first connection (zero before any).
  std::chrono::steady_clock::time_point First() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(m_first.load()));
  }
  void Close() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }

 private:
  void Run() {
    while (!m_stop) {
      pollfd entry{m_fd, POLLIN, 0};
      if (poll(&entry, 1, 20) != 1) continue;
      const int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (m_accepted.fetch_add(1) == 0)
        m_first = std::chrono::steady_clock::now().time_since_epoch().count();
      close(client);
    }
  }
  int m_fd = -1;
  bool m_ok = false;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  std::atomic<std::chrono::steady_clock::rep> m_first{0};
  std::thread m_thread;
};

class StaticipFixture : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    Set(OS_CFGTAG_MODELDIRECTORYREAL, "model");
    Set(OS_CFGTAG_FORCENETSURPRISECOUNTDOWN, "3");
    // Monitor caches wait this long before they talk to a driver: none does here.
    Set(OS_CFGTAG_FORCENETINITIALIZEBUTTONCHANGINGWIRES, "600000");
    ASSERT_EQ(unsetenv("NVQ_MONITORFOLDER"), 0);
  }
  void TearDown() override {
    (void)unsetenv("NVQ_MONITORFOLDER");
    MonitorTest::TearDown();
  }
  std::string Filters() const { return m_dir / "common/vudaduzidevaziro/filters"; }
  std::string DataLists() const { return m_dir / "common/vudaduzidevaziro/lists"; }
  // The device library that works through the service, defining devices.
  void Library(const std::string& devices) {
    Install(SIM_DEVICE_PATH, "device.so", "<devdevicelist>" + Marked(devices) + "</devdevicelist>");
  }
  // A client's filter in the monitor folder, as the list text it is.
  void FilterFile(const std::string& text, const std::string& client = "model") {
    ASSERT_EQ(std::system(("mkdir -p '" + Filters() + "'").c_str()), 0);
    WriteText(Filters() + "/" + client + ".filter", text);
  }
  void Filter(const std::string& devices) { FilterFile(Marked(devices)); }
  COsMonitor* Service() {
    m_report[0] = '\0';
    return new COsMonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, m_report,
                          static_cast<int32_t>(sizeof m_report), false);
  }
  char m_report[256] = {};
};

}  // namespace staticip_test
