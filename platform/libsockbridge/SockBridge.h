#pragma once
// Named local sockets of the scanner programs: AF_UNIX stream sockets in the
// folder of the setting SCANNER_SOCKET_DIR (ScannerSocketPath). Every message
// travels as a 4-byte little-endian length followed by that many bytes; there is
// no handshake of its own. A write sends the whole message or fails; a read never
// mixes two messages.
//
// Results are errno numbers (0 success). A read that fails inside a message leaves
// the connection unusable: every later read on it gives 104 until it is closed.
#include <cstdint>
#include <functional>

namespace sockbridge {

constexpr int kOk = 0;
// The read time-out passed before a message began.
constexpr int kTimedOut = 11;  // EAGAIN
// A write to a peer that has gone (no SIGPIPE is raised).
constexpr int kPeerGone = 32;  // EPIPE
// A whole-message read met a message longer than its capacity: the message was
// read and discarded whole and the out length holds its full length.
constexpr int kTooLong = 90;  // EMSGSIZE
// A reset, or a peer that closed or stalled past the read time-out inside a message.
constexpr int kReset = 104;  // ECONNRESET
// No connection (never opened, closed, or an unknown descriptor).
constexpr int kNotConnected = 107;  // ENOTCONN
// The peer closed the connection between two messages: the normal end.
constexpr int kClosed = 112;  // EHOSTDOWN
// A read whose payload the caller moves itself was refused (a read time-out is set):
// nothing was read; the caller reads with read().
constexpr int kNotSupported = 95;  // EOPNOTSUPP

// The length prefix in front of every message.
constexpr uint32_t kHeaderBytes = 4;

// A read time-out of 0 ms blocks without limit.
constexpr uint32_t kBlock = 0;

// Room for the bytes that follow a message's payload on the socket (the next message's
// length prefix): a taker that finds them there already may read them in the call that
// ends the payload, saving the next read a system call. got says how many it put in
// bytes (at most room; room is 0 where nothing may be read ahead). The library keeps
// them as the start of the next message.
struct Ahead {
  unsigned char* bytes = nullptr;
  uint32_t room = 0;
  uint32_t got = 0;
};

// Moves count payload bytes of the current message from the blocking descriptor fd to
// somewhere of the caller's (a pipe: no copy through the process): kOk with moved ==
// count, or a status, moved saying how many went; ahead as above (a taker may leave it).
using PayloadTaker = std::function<int(int fd, uint32_t count, uint32_t& moved, Ahead& ahead)>;
// Sends the whole payload of the message begun on fd: kOk or a status.
using PayloadPutter = std::function<int(int fd)>;

}  // namespace sockbridge
