// The cache manager's choice of the cache that watches a scanner's buttons.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostlib/scanner/os_cosmonitorcache.h"
#include "hostlib/scanner/os_cosmonitorcachemgr.h"
#include "tests/hostlib/monitor/monitor_fixture.h"

namespace {

std::string Device(const char* wire, const char* serial) {
  return std::string("<device><folder>model</folder><") + wire + "><vid>0x04c5</vid><pid>0x1234</pid></" + wire +
         "><serialnumber>" + serial + "</serialnumber></device>";
}

class ManagerTest : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    // The threads wait for the wire change time and so never touch a driver here.
    Set(OS_CFGTAG_FORCENETINITIALIZEBUTTONCHANGINGWIRES, "600000");
  }
};

TEST_F(ManagerTest, BestWireTable) {
  struct Cache {
    const char* wire;
    const char* serial;
  };
  struct Row {
    const char* name;
    std::vector<Cache> caches;  // made in this order with the best-wire flag
    int removed;                // index removed afterwards, -1 none
    std::vector<bool> running;  // per cache (the removed one left out)
  } const rows[] = {
      {"USB, then Ethernet", {{"usb", "A1"}, {"ether", "A1"}}, -1, {true, false}},
      {"Wi-Fi, then USB", {{"wifi", "A1"}, {"usb", "A1"}}, -1, {false, true}},
      {"USB removed, Ethernet of the same serial", {{"usb", "A1"}, {"ether", "A1"}}, 0, {true}},
      {"USB removed, Ethernet of another serial", {{"usb", "A1"}, {"ether", "B2"}}, 0, {false}},
      {"USB removed, Wi-Fi listed before Ethernet", {{"usb", "A1"}, {"wifi", "A1"}, {"ether", "A1"}}, 0, {false, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    COsMonitorCacheMgr manager;
    std::vector<COsMonitorCache*> caches;
    for (const Cache& cache : row.caches) {
      caches.push_back(manager.New(0, 1, Device(cache.wire, cache.serial).c_str(), nullptr, nullptr, nullptr));
      ASSERT_NE(caches.back(), nullptr);
    }
    if (row.removed >= 0) {
      manager.Remove(&caches[row.removed]);
      EXPECT_EQ(caches[row.removed], nullptr);
      caches.erase(caches.begin() + row.removed);
    }
    std::vector<bool> running;
    for (COsMonitorCache* cache : caches) running.push_back(cache->ReconnectionRunning());
    EXPECT_EQ(running, row.running);
    // The walk sees the remaining caches in the order they were made.
    std::vector<COsMonitorCache*> walked;
    for (COsMonitorCache* cache = manager.LockFirst("ManagerTest", __FILE__, __LINE__); cache != nullptr;
         cache = manager.Next()) {
      walked.push_back(cache);
    }
    manager.Unlock();
    EXPECT_EQ(walked, caches);
  }
}

TEST_F(ManagerTest, OtherScannersAndNoBestWire) {
  COsMonitorCacheMgr manager;
  COsMonitorCache* usb = manager.New(0, 1, Device("usb", "A1").c_str(), nullptr, nullptr, nullptr);
  // Another scanner's cache starts its own thread; without the flag none starts.
  const std::string other = "<device><folder>model</folder><usb><vid>0x04c5</vid><pid>0x9999</pid></usb></device>";
  COsMonitorCache* second = manager.New(0, 1, other.c_str(), nullptr, nullptr, nullptr);
  COsMonitorCache* plain = manager.New(0, 0, Device("wifi", "A1").c_str(), nullptr, nullptr, nullptr);
  ASSERT_TRUE(usb && second && plain);
  EXPECT_TRUE(usb->ReconnectionRunning());
  EXPECT_TRUE(second->ReconnectionRunning());
  EXPECT_FALSE(plain->ReconnectionRunning());
  // Removing a cache without a thread hands nothing over.
  manager.Remove(&plain);
  EXPECT_TRUE(usb->ReconnectionRunning());
  EXPECT_TRUE(second->ReconnectionRunning());
  // An empty walk still ends with the unlock.
  COsMonitorCacheMgr empty;
  EXPECT_EQ(empty.LockFirst("ManagerTest", __FILE__, __LINE__), nullptr);
  empty.Unlock();
}

}  // namespace
