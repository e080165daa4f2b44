#pragma once
// TCP over IPv4 and the ICMP echo for the host library's channel object: plain
// descriptors, always non-blocking, and one wait that watches a socket together
// with other pollable descriptors (events, process handles). Every failure sets the
// last error.
#include <cstddef>
#include <cstdint>

// What a wait watches on the socket, and what it found.
enum : uint32_t {
  OS_PORT_SOCK_READ = 0x1,    // data, an incoming connection or the peer's end
  OS_PORT_SOCK_WRITE = 0x2,   // room to send, or a finished connect
  OS_PORT_SOCK_CLOSED = 0x4,  // found: the peer closed (or the connection failed)
};

// Results of OsPortSocketWait besides the index of a descriptor that became ready.
enum : int {
  OS_PORT_SOCK_WAIT_SOCKET = 0,
  OS_PORT_SOCK_WAIT_TIMEOUT = -1,
  OS_PORT_SOCK_WAIT_FAILED = -2,
};

// An IPv4 address in network order from dotted text; false when it is not one.
bool OsPortSocketParseIPv4(const char* text, uint32_t* address);
// The first IPv4 address the system resolver gives for a host name, in network order;
// false when it gives none, with the last error 9003 for a name the resolver does not
// know, 1460 when it could not be asked in time, 87 otherwise.
bool OsPortSocketResolveIPv4(const char* host, uint32_t* address);
// An IPv6 address (16 bytes, network order) from its text; false when it is not one.
bool OsPortSocketParseIPv6(const char* text, uint8_t address[16]);
// The text of an IPv6 address (16 bytes, network order); false when it does not fit.
bool OsPortSocketFormatIPv6(const uint8_t address[16], char* text, size_t size);
// Dotted text of an IPv4 address in network order; false when it does not fit.
bool OsPortSocketFormatIPv4(uint32_t address, char* text, size_t size);
// The name of an IPv4 address (network order) by reverse lookup; false, name empty,
// when the resolver has no name for it or name cannot hold it, with the last error 9003
// for an address without a name, 1460 when the resolver asks to try again, 87 otherwise.
bool OsPortSocketNameOfIPv4(uint32_t address, char* name, size_t size);
// A TCP socket, non-blocking and close-on-exec; -1 on failure.
int OsPortSocketTcp();
void OsPortSocketClose(int fd);
bool OsPortSocketKeepAlive(int fd);
bool OsPortSocketBind(int fd, uint32_t address, uint16_t port);
// The port the socket is bound to (host order), 0 on failure.
uint16_t OsPortSocketBoundPort(int fd);
bool OsPortSocketListen(int fd, int backlog);
// The accepted connection (non-blocking, close-on-exec) and the peer's address text; -1.
int OsPortSocketAccept(int fd, char* peer, size_t peerSize);
// Starts a connect: true when it finished or is under way.
bool OsPortSocketConnectStart(int fd, uint32_t address, uint16_t port);
// The result of a finished connect: 0 connected, else the error (as errno).
int OsPortSocketConnectError(int fd);
// Bytes ready to read, -1 on failure.
long OsPortSocketAvailable(int fd);
// recv/send without blocking and without SIGPIPE: the count, 0 for the peer's end
// (receive), -1 with *wouldBlock telling a full or empty socket from a failure.
long OsPortSocketReceive(int fd, void* buffer, size_t size, bool* wouldBlock);
long OsPortSocketSend(int fd, const void* data, size_t size, bool* wouldBlock);
// how: 1 sending, 2 both.
bool OsPortSocketShutdown(int fd, int how);
bool OsPortSocketGetBuffers(int fd, int32_t* send, int32_t* receive);
bool OsPortSocketSetBuffers(int fd, int32_t send, int32_t receive);
// Waits up to timeoutMs (negative: no limit) for interest on fd or for one of the
// others to become readable. OS_PORT_SOCK_WAIT_SOCKET with *found set, the index + 1
// of the first ready other descriptor, or a negative result above.
int OsPortSocketWait(int fd, uint32_t interest, const int* others, int count, int32_t timeoutMs, uint32_t* found);

// ICMP echo over a raw socket. Open resolves host to IPv4 (address in network order)
// and sets the time-to-live; -1 on failure with *step naming what failed.
int OsPortIcmpOpen(const char* host, int ttl, uint32_t* address, const char** step);
bool OsPortIcmpSend(int fd, uint32_t address, const void* packet, size_t size);
// One waiting datagram without the IP header: its size, 0 when none is waiting, -1 on
// failure; *from gets the sender.
long OsPortIcmpReceive(int fd, void* buffer, size_t size, uint32_t* from);

// A descriptor that becomes readable when process pid ends (for the waits above); -1.
int OsPortSocketProcessHandle(uint64_t pid);
