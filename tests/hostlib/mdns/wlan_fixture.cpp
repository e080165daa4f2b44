/*
 * Puts a fixed adapter table behind the port's adapter list and a matching interface into the
 * in-memory WLAN layer. FakeList reads g_fakeAdapters anew on each call, so a case changes the
 * adapters by editing that vector. The GUID shared by the adapter and the interface ties the two
 * together. The destructor takes FakeList out again and empties the vector, which outlives the
 * fixture.
 */
#include "tests/hostlib/mdns/wlan_fixture.h"

#include <cstring>

const uint8_t FakeAdaptersTest::kEtherGuid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// The first three GUID fields print with their bytes reversed, so 10 11 12 13 starts
// WifiGuidText() as 13121110.
const uint8_t FakeAdaptersTest::kWifiGuid[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                                 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
std::vector<OsPortNetAdapter> g_fakeAdapters;

namespace {

// The count is the full number even when the array is too small: with two adapters and capacity 1,
// one is copied, count is 2 and the answer is false.
bool FakeList(OsPortNetAdapter* adapters, size_t capacity, size_t* count) {
  *count = g_fakeAdapters.size();
  for (size_t i = 0; i < capacity && i < *count; ++i) adapters[i] = g_fakeAdapters[i];
  return *count <= capacity;  // the too-small answer's last error is not looked at by these cases
}

OsPortNetAdapter Adapter(uint32_t index, const char* name, const char* description, const uint8_t guid[16],
                         uint32_t type) {
  OsPortNetAdapter a{};
  a.index = index;
  strncpy(a.name, name, sizeof a.name - 1);
  strncpy(a.description, description, sizeof a.description - 1);
  memcpy(a.guid, guid, 16);
  a.type = type;
  a.up = false;  // no sockets: these cases are about the lists
  a.mtu = 1500;
  return a;
}

}  // namespace

FakeAdaptersTest::FakeAdaptersTest() {
  // The Wi-Fi adapter has to stay last, because a case removes it with pop_back().
  g_fakeAdapters = {Adapter(2, "eth0", "Onboard Ethernet", kEtherGuid, OS_PORT_NETADAPTER_ETHERNET),
                    Adapter(3, "wlan0", "Wireless Card", kWifiGuid, OS_PORT_NETADAPTER_WIRELESS)};
  OsPortNetAdapterSetList(FakeList);
  OsPortWlanFake::Interface wifi;
  memcpy(wifi.info.guid, kWifiGuid, 16);
  strncpy(wifi.info.description, "Wireless Card", sizeof wifi.info.description - 1);
  wifi.networks = {OsPortWlanFake::Network("ScanNet", "ScanNet", OS_PORT_WLAN_BSS_INFRASTRUCTURE),
                   OsPortWlanFake::Network("Other", "", OS_PORT_WLAN_BSS_INDEPENDENT)};
  m_wlan.interfaces.push_back(wifi);
}

FakeAdaptersTest::~FakeAdaptersTest() {
  OsPortNetAdapterSetList(nullptr);
  g_fakeAdapters.clear();
}

// Sets the layer's state directly and stores no profile; a case that needs one adds it to
// Wifi().profiles.
void FakeAdaptersTest::Connect(const std::string& ssid, const std::string& profile) {
  OsPortWlanFake::Interface& w = Wifi();
  w.connected = true;
  w.current = OsPortWlanConnection{};
  w.current.state = 1;
  w.current.mode = OS_PORT_WLAN_MODE_PROFILE;
  w.current.bssType = OS_PORT_WLAN_BSS_INFRASTRUCTURE;
  w.current.ssid = OsPortWlanFake::Ssid(ssid);
  strncpy(w.current.profile, profile.c_str(), sizeof w.current.profile - 1);
}
