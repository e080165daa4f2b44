#pragma once
// The machine's network adapters as scanner discovery needs them: every interface that
// is up, multicast-capable and has a hardware address, with its index, name, a driver
// or product text, its type (wireless or Ethernet), MTU, a GUID that stays the same
// from run to run, and its IPv4 and IPv6 unicast addresses. Production reads them with
// getifaddrs and the interface's sysfs entries; tests install a fixed set.
#include <cstddef>
#include <cstdint>

constexpr uint32_t OS_PORT_NETADAPTER_ETHERNET = 6;   // the interface types the callers know
constexpr uint32_t OS_PORT_NETADAPTER_WIRELESS = 71;
constexpr size_t OS_PORT_NETADAPTER_ADDRESSES = 16;  // per family; further ones are left out

struct OsPortNetAdapter {
  uint32_t index;
  char name[64];          // the interface name, also its friendly name
  char description[256];  // the driver's or the product's text, else the name
  uint8_t guid[16];       // derived from the hardware address and the name
  uint32_t type;          // OS_PORT_NETADAPTER_*
  bool up;                // up and running
  uint32_t mtu;
  uint32_t ipv4Count;
  uint8_t ipv4[OS_PORT_NETADAPTER_ADDRESSES][4];  // network order
  uint32_t ipv6Count;
  uint8_t ipv6[OS_PORT_NETADAPTER_ADDRESSES][16];
};

// Fills at most capacity adapters and sets *count to how many there are: true when
// they all fitted; false with the last error 122 when capacity was too small (ask
// again with *count), else false with the system's error.
bool OsPortNetAdapterList(OsPortNetAdapter* adapters, size_t capacity, size_t* count);

// The interface index of the adapter named name; 0 when there is none.
uint32_t OsPortNetIndexOf(const char* name);

// The value of KEY in a sysfs "uevent" text (lines KEY=VALUE), cut to size; false when
// the key is not there. The text need not be terminated.
bool OsPortNetUeventValue(const char* text, size_t length, const char* key, char* value, size_t size);
// The first line of a sysfs attribute text, without its line end, cut to size.
void OsPortNetSysfsLine(const char* text, size_t length, char* line, size_t size);
// A hardware address "xx:xx:xx:xx:xx:xx" (a sysfs "address" text); false for any other
// text and for the all-zero address.
bool OsPortNetParseMac(const char* text, size_t length, uint8_t mac[6]);
// The stable GUID of an adapter: a name-based (SHA-1) GUID over the hardware address
// and the name.
void OsPortNetAdapterGuid(const uint8_t mac[6], const char* name, uint8_t guid[16]);

// Test seam: the list operation (null: the system's again).
typedef bool (*OsPortNetAdapterListFn)(OsPortNetAdapter* adapters, size_t capacity, size_t* count);
void OsPortNetAdapterSetList(OsPortNetAdapterListFn list);
