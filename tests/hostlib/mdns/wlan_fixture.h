#pragma once
// A fixed adapter set for the nic.list and wireless cases: an Ethernet adapter and a
// Wi-Fi adapter (the port's list replaced), and the in-memory WLAN layer whose one
// interface is that Wi-Fi adapter.
#include <cstdint>
#include <string>
#include <vector>

#include "hostlib/port/netadapter.h"
#include "hostlib/port/wlan_fake.h"
#include "tests/hostlib/mdns/mdns_fixture.h"

// The adapters the port's list answers while a FakeAdaptersTest runs.
extern std::vector<OsPortNetAdapter> g_fakeAdapters;

class FakeAdaptersTest : public MdnsTest {
 protected:
  FakeAdaptersTest();
  ~FakeAdaptersTest() override;
  static const uint8_t kEtherGuid[16];
  static const uint8_t kWifiGuid[16];
  static std::string WifiGuidText() { return "{13121110-1514-1716-1819-1a1b1c1d1e1f}"; }
  OsPortWlanFake::Interface& Wifi() { return m_wlan.interfaces[0]; }
  void Connect(const std::string& ssid, const std::string& profile);

  OsPortWlanFake m_wlan;
};
