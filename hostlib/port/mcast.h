#pragma once
// UDP sockets for multicast DNS on one adapter address: options, group membership,
// sends and receives that tell the interface a datagram arrived on, and one wait over
// any number of sockets and events. Families are the callers' numbers (2 IPv4, 23
// IPv6); addresses are in network order. Every failure sets the last error.
#include <cstddef>
#include <cstdint>

// A UDP socket of the family, non-blocking and close-on-exec; -1.
int OsPortMcastSocket(uint32_t family);
void OsPortMcastClose(int fd);
bool OsPortMcastReuseAddress(int fd);
bool OsPortMcastHops(int fd, uint32_t family, int hops);
bool OsPortMcastLoopback(int fd, uint32_t family, bool on);
// The interface multicast leaves by: IPv4 by the adapter's address, IPv6 by its index.
bool OsPortMcastInterface(int fd, uint32_t family, const uint8_t* address, uint32_t index);
// Binds to address (null: the unspecified address) and port; IPv6 with the scope index.
bool OsPortMcastBind(int fd, uint32_t family, const uint8_t* address, uint16_t port, uint32_t scope);
// Receives only the groups this socket joined, and learns each datagram's interface.
bool OsPortMcastReceiveOnly(int fd, uint32_t family);
// Joins (or, join false, leaves) group on the adapter: IPv4 by its address, IPv6 by index.
bool OsPortMcastMembership(int fd, uint32_t family, const uint8_t* group, const uint8_t* address, uint32_t index,
                           bool join);
// Sends to group:port (IPv6 with the scope index): the count, or -1.
long OsPortMcastSend(int fd, uint32_t family, const uint8_t* group, uint16_t port, uint32_t scope, const void* data,
                     size_t size);
// One waiting datagram: its size (a longer one is cut to size), 0 when none was waiting
// (*wouldBlock set), -1 on failure; *interfaceIndex gets the arrival interface (0 when
// the system did not tell).
long OsPortMcastReceive(int fd, void* buffer, size_t size, uint32_t* interfaceIndex, bool* wouldBlock);
// Waits up to timeoutMs (negative: no limit) until one of the descriptors is readable;
// ready[i] tells which. The count of ready ones, 0 on time-out, -1 on failure.
int OsPortMcastWait(const int* fds, size_t count, int32_t timeoutMs, bool* ready);
