#pragma once
// The lock task protocol as the hub reads and answers it: the items of a request
// (found by substring, not parsed as XML), the reply templates with their patched
// `bytes` field, the lock-port queue message and the panel's lock notice.
#include <cstddef>
#include <cstdint>
#include <string>

// The message of a lock port's own queue: an id and five words.
struct LockingPortMsg {
  uint32_t msgId;
  uint32_t data[5];
};
static_assert(sizeof(LockingPortMsg) == 24, "lock-port queues carry 24-byte messages");

constexpr uint32_t kLockPortGrantStatus = 0x201;    // lock id, status, channel, waking count, waking maximum
constexpr uint32_t kLockPortReleaseStatus = 0x202;  // 0, status, channel, 0, 0
constexpr uint32_t kLockPortReadNext = 0x203;       // the port to itself
constexpr uint32_t kLockPortTestResult = 0x204;     // lock id, status, 0, 0, 0

// Statuses TubeMaster answers with.
enum LockStatus : uint32_t {
  kLockBusy = 0,
  kLockGranted = 1,
  kLockWaking = 2,
  kLockSuccess = 3,
  kLockNotOwner = 5,
};

// The notice to the panel's mailbox "DashRx": 70 bytes.
struct LockNotification {
  uint16_t signal;  // SHARED_DASH_NT_LOCK_NOTIFICATION_SIG
  uint16_t reserved;
  uint8_t type;     // 0 granted, 1 released
  uint8_t channel;  // 0 USB, 1 network, 2 a host on 127.0.0.1
  char userId[64];  // NUL-terminated, zero-filled
};
static_assert(sizeof(LockNotification) == 70, "the lock notice is 70 bytes");
static_assert(offsetof(LockNotification, type) == 4 && offsetof(LockNotification, userId) == 6, "notice layout");
constexpr uint8_t kLockNoticeGranted = 0;
constexpr uint8_t kLockNoticeReleased = 1;
// Longer user ids are sent empty.
constexpr size_t kLockNoticeMaxUserId = 62;

// A request is at most this long; its buffer holds one more byte for the terminator.
constexpr size_t kLockRequestMax = 4096;
constexpr size_t kLockReplyBufferSize = 4096;
// The host reads this as a read time-out of 33,000 ms.
constexpr uint32_t kLockInquiryReadTimeout = 33;

enum class LockRequestKind { Lock, Unlock, Unrecognised };

// The command kind: "<resourcelock>" wins over "<resourceunlock>".
LockRequestKind LockRequestKindOf(const char* request);
// The 20 digits after the first "id='" as an unsigned decimal number: 0 without "id='",
// 4294967295 for anything larger (what the conversion gives on the 32-bit scanner).
uint32_t LockRequestTaskId(const char* request);
// The text of an item (the tags around name), cut to size - 1.
std::string LockRequestItem(const char* request, const char* name, size_t size);
// An item equal to "true".
bool LockRequestFlag(const char* request, const char* name, size_t size);

enum class LockReply { Fail, Busy, NotOwner, Success, Waking, Granted, InquiryOneInterface, InquiryTwoInterfaces };

struct LockReplyValues {
  uint32_t lockId = 0;
  uint32_t wakingCount = 0;
  uint32_t wakingMax = 0;
  uint32_t bulkOut = 0;
  uint32_t bulkIn = 0;
  uint32_t bulkOutInterrupt = 0;
  uint32_t bulkInterrupt = 0;
  uint32_t interrupt = 0;
  uint32_t readTimeout = kLockInquiryReadTimeout;
};

// Formats a reply into buffer (kLockReplyBufferSize bytes) with provisional as the
// first `bytes` value, then patches `bytes` to the final length. Returns the length.
size_t FormatLockReply(char* buffer, LockReply reply, uint32_t provisional, uint32_t taskId,
                       const LockReplyValues& values, const std::string& vid, const std::string& pid);
// Overwrites the first "bytes='" field with the text's length in the same width.
void PatchReplyLength(char* text);

// A USB id for a reply: a stored number (automatic base, at most 16 bits) as "0x%04X",
// anything else as stored; absent gives "".
std::string LockReplyUsbId(const std::string& stored, bool present);
// A PC id for log lines: the first four characters, every further one as '*'.
std::string MaskPcid(const std::string& pcid);
