#pragma once
// The device layer under the shared-memory link: physical memory ("/dev/mem",
// "/dev/nqMem") and the hardware mailboxes ("/dev/mbox%u"), at
// ScannerDevicePath. Failures return false or -1 with errno set.
//
// The simulation build uses only the simulated kinds of these devices: the memory
// is a regular (sparse) file whose offset is the physical address, and a mailbox
// is a SOCK_SEQPACKET socket that the simulator listens on, each word one
// datagram. Anything else (a device node, a link to one) is refused, so a
// simulation build left at the folder "/dev" never reaches real hardware.
#include <cstddef>
#include <cstdint>

// Opens the memory device of mode (0 "/dev/mem", 1 "/dev/nqMem") read-write,
// synchronous, close-on-exec.
int DeviceMemoryOpen(unsigned mode);
// Whether the memory device of mode exists.
bool DeviceMemoryExists(unsigned mode);
// Maps length bytes at the physical page base, shared, read and write; nullptr on
// failure (in the simulation build also when the memory file ends before the
// mapping does).
void* DeviceMemoryMap(int fd, uint32_t pageBase, size_t length);
void DeviceMemoryUnmap(void* mapping, size_t length);
// The cache request (256 invalidate, 512 flush) with {address, length}.
bool DeviceMemoryCache(int fd, unsigned long request, uint32_t address, uint32_t length);

// Opens mailbox number read-write, synchronous, close-on-exec.
int DeviceMailboxOpen(unsigned number);
// Device request 1 with the two configuration words. In the simulation build they
// travel as one 12-byte datagram: kDeviceMailboxConfigureTag, word 1, word 2.
bool DeviceMailboxConfigure(int fd, uint32_t word1, uint32_t word2);
constexpr uint32_t kDeviceMailboxConfigureTag = 0x47464E43U;  // "CNFG"
// One 32-bit word, blocking. The simulated device drops a datagram of another size
// with the record "Bad mailbox datagram (fd,len)" and reads on; a peer that went
// away is a failure with ECONNRESET.
bool DeviceMailboxRead(int fd, uint32_t* word);
bool DeviceMailboxWrite(int fd, uint32_t word);
void DeviceClose(int fd);
