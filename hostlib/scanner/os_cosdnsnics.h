#pragma once
// The network adapters that multicast DNS runs on. For now only the description of one
// adapter address, the unit that goes with every datagram received on it and with every
// record the record cache keeps; the adapter enumeration and its sockets come later.
#include <cstdint>

#include "hostlib/scanner/os_cosusbtypes.h"

// Address families as the callers name them (the system's numbers differ).
constexpr uint32_t OS_INET_FAMILY_IPV4 = 2;
constexpr uint32_t OS_INET_FAMILY_IPV6 = 23;

// One address of one adapter. Plain data of fixed-width fields; the socket addresses
// are kept as the bytes of the system's records of the other platform (address family
// first, the IPv4 address in bytes 4 to 7, the IPv6 address in bytes 8 to 23), so that
// nothing above the port needs the system's socket types.
struct OsNicAddress {
  uint32_t ulFamily;        // OS_INET_FAMILY_IPV4 or OS_INET_FAMILY_IPV6
  uint32_t ulAdapterIndex;  // the interface index
  int32_t eosusbwire;       // 4 a Wi-Fi adapter, 2 any other
  uint8_t abSockaddrIpv4[16];
  uint8_t abSockaddrIpv6[28];
  char szDnsSuffix[128];
  char szAdapterDescription[256];
  char szNicFriendlyName[256];
  char szNicGuid[64];
  OsUsbSsid ossid;  // empty when the adapter is on no wireless network
  uint32_t ulMtu;
};

// Where the addresses sit in the socket-address bytes.
constexpr uint32_t OS_NIC_IPV4_OFFSET = 4;
constexpr uint32_t OS_NIC_IPV6_OFFSET = 8;
