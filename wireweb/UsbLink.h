#pragma once
// The bridge's side of the web-API channel: frames of the "Wireweb" socket, which
// the hub relays unchanged to and from the USB event pipe. Every frame begins with
// the 8-byte header in its first transfer; the rest follows as plain bytes.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

class UnixCommHost;

#pragma pack(push, 1)
struct USBDataHeader {
  uint32_t totalLength;  // the whole frame, these 8 bytes included (little-endian)
  uint8_t type;          // '9' GET/POST, '8' DELETE, 'E' event long-poll; replies repeat it
  uint8_t zero[3];
};
#pragma pack(pop)
static_assert(sizeof(USBDataHeader) == 8, "the frame header is 8 bytes on the wire");
static_assert(offsetof(USBDataHeader, type) == 4, "the type byte follows the length");

// Largest transfer the bridge reads or writes, header excluded.
constexpr size_t kUsbTransferBytes = 65536;
constexpr size_t kUsbHeaderBytes = sizeof(USBDataHeader);
// The frame buffer: a header and one transfer.
constexpr size_t kUsbFrameBytes = kUsbHeaderBytes + kUsbTransferBytes;

// The time-out result of USBRead.
constexpr int kUsbReadTimedOut = -11;
// Exit codes after a link failure.
constexpr int kExitReadFailure = 1;
constexpr int kExitWriteFailure = 2;

// The process group of the script the bridge runs now (its child's pid; 0 when none
// runs). A link failure that ends the process kills that group and waits for the
// script first, so nothing the script started outlives the bridge.
void USBSetScriptGroup(pid_t group);

// Bytes read (at most 65,536, 0 when the read delivered none), or kUsbReadTimedOut
// when timeoutMs (1 or more) passed. Any other failure ends the process with 1.
int USBRead(UnixCommHost& link, void* buffer, size_t capacity, int timeoutMs);
// Writes every byte in transfers of at most 65,536 bytes; ends the process with 2 on a failure.
size_t USBWrite(UnixCommHost& link, const void* data, size_t length);
// One reply frame: bytes 0 to 3 of frame are set, 4 to 7 are left as the request's.
void USBSendReply(UnixCommHost& link, uint8_t* frame, const void* payload, size_t length);
// One reply frame of length bytes of fd from its offset, sent as they are read:
// the kernel moves each transfer from the file to the link without a copy here.
// Bytes the file no longer holds go out as zeros (with a log line), so the frame
// keeps its length. length must fit a frame's 32-bit length with the header.
void USBSendFileReply(UnixCommHost& link, uint8_t* frame, int fd, uint64_t length);
// The status page's payload for a status line.
std::string USBErrorPage(const std::string& statusLine);
void USBSendErrorPage(UnixCommHost& link, uint8_t* frame, const std::string& statusLine);

uint32_t USBFrameLength(const uint8_t* frame);
