#pragma once
// The local-socket framing read from a byte stream: what the library's readers give
// (ActualReads, on a socket pair that ends after the stream) beside what the framing
// says they must give (ExpectedReads), for the unit tests and the fuzz target. Each read
// is one of the reader kinds below; the payload takers copy into the read's buffer, the
// greedy one reading the next length prefix ahead whenever it is there already.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/libsockbridge/SockBridge.h"
#include "platform/libsockbridge/sockbridge_io.h"

namespace framing {

using Bytes = std::vector<unsigned char>;

struct Read {
  int status = 0;
  uint32_t length = 0;
  Bytes bytes;  // the payload delivered (kOk only)
  bool operator==(const Read& other) const {
    return status == other.status && length == other.length && bytes == other.bytes;
  }
};

enum class Reader {
  Whole,       // ReadMessage into a buffer
  Taken,       // ReadMessageWith, the payload taken by plain receives
  TakenAhead,  // ReadMessageWith, reading the next prefix ahead when it is there
  Alternating  // TakenAhead and Whole in turn: a plain read starts from a prefix read ahead
};

inline const char* NameOf(Reader reader) {
  switch (reader) {
    case Reader::Whole: return "whole";
    case Reader::Taken: return "taken";
    case Reader::TakenAhead: return "taken, reading ahead";
    default: return "alternating";
  }
}

// A taker that copies the payload into buffer; greedy: reads what follows the payload
// in the same call when it is there already (as the hub's engine reader does).
inline sockbridge::PayloadTaker CopyingTaker(Bytes& buffer, bool greedy) {
  return [&buffer, greedy](int fd, uint32_t count, uint32_t& moved, sockbridge::Ahead& ahead) {
    buffer.assign(count, 0);
    moved = 0;
    ahead.got = 0;
    if (greedy && ahead.room > 0) {
      iovec parts[2] = {{buffer.data(), count}, {ahead.bytes, ahead.room}};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = 2;
      const ssize_t got = recvmsg(fd, &message, MSG_DONTWAIT);
      if (got == 0) return sockbridge::kClosed;
      if (got > 0) {
        moved = std::min(static_cast<uint32_t>(got), count);
        ahead.got = static_cast<uint32_t>(got) - moved;
      }
    }
    while (moved < count) {
      const ssize_t got = recv(fd, buffer.data() + moved, count - moved, MSG_WAITALL);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return got == 0 ? sockbridge::kClosed : errno;
      moved += static_cast<uint32_t>(got);
    }
    return sockbridge::kOk;
  };
}

// The reads a reader of capacity bytes (at least 1) makes of stream, up to and
// including the first that is neither kOk nor kTooLong, and one more after it.
inline std::vector<Read> ExpectedReads(const Bytes& stream, bool partial, uint32_t capacity) {
  std::vector<Read> reads;
  size_t at = 0;
  uint32_t remaining = 0;  // of a message delivered in parts
  bool broken = false;
  bool ended = false;
  while (reads.size() < stream.size() + 4) {
    Read read;
    const size_t left = stream.size() - at;
    if (broken) {
      read.status = sockbridge::kReset;
    } else if (remaining > 0) {
      const uint32_t part = std::min(remaining, capacity);
      if (left < part) {
        read.status = sockbridge::kReset;
        broken = true;
      } else {
        read.length = part;
        read.bytes.assign(stream.begin() + at, stream.begin() + at + part);
        at += part;
        remaining -= part;
      }
    } else if (left == 0) {
      read.status = sockbridge::kClosed;
    } else if (left < sockbridge::kHeaderBytes) {
      read.status = sockbridge::kReset;
      broken = true;
    } else {
      const uint32_t total = static_cast<uint32_t>(stream[at]) | static_cast<uint32_t>(stream[at + 1]) << 8 |
                             static_cast<uint32_t>(stream[at + 2]) << 16 | static_cast<uint32_t>(stream[at + 3]) << 24;
      at += sockbridge::kHeaderBytes;
      const size_t body = left - sockbridge::kHeaderBytes;
      const uint32_t part = total <= capacity || !partial ? total : capacity;
      if (body < part) {
        read.status = sockbridge::kReset;
        broken = true;
      } else if (total > capacity && !partial) {
        read.status = sockbridge::kTooLong;
        read.length = total;
        at += total;
      } else {
        read.length = part;
        read.bytes.assign(stream.begin() + at, stream.begin() + at + part);
        at += part;
        remaining = total - part;
      }
    }
    reads.push_back(read);
    if (ended) break;
    ended = read.status != sockbridge::kOk && read.status != sockbridge::kTooLong;
  }
  return reads;
}

// The same reads made by the library on a socket pair that holds stream and then ends.
inline std::vector<Read> ActualReads(const Bytes& stream, bool partial, uint32_t capacity, Reader reader) {
  std::vector<Read> reads;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return reads;
  // Written in one go, so that whatever follows a payload is there when it is taken.
  std::thread writer([&stream, fd = ends[0]] {
    for (size_t at = 0; at < stream.size();) {
      const ssize_t put = send(fd, stream.data() + at, stream.size() - at, MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) break;
      at += static_cast<size_t>(put);
    }
    (void)shutdown(fd, SHUT_WR);  // the end of the stream; a failure shows as a missing end
  });
  sockbridge::ReadState state;
  Bytes buffer(capacity);
  Bytes taken;
  bool ended = false;
  for (size_t n = 0; reads.size() < stream.size() + 4; ++n) {
    const bool whole = reader == Reader::Whole || (reader == Reader::Alternating && n % 2 == 1);
    Read read;
    if (whole) {
      read.status =
          sockbridge::ReadMessage(ends[1], state, partial, sockbridge::kBlock, buffer.data(), capacity, read.length);
      if (read.status == sockbridge::kOk) read.bytes.assign(buffer.begin(), buffer.begin() + read.length);
    } else {
      taken.clear();
      read.status = sockbridge::ReadMessageWith(ends[1], state, partial, capacity, read.length,
                                                CopyingTaker(taken, reader != Reader::Taken));
      if (read.status == sockbridge::kOk) read.bytes = taken;
    }
    if (read.status != sockbridge::kOk && read.status != sockbridge::kTooLong) read.length = 0;
    reads.push_back(read);
    if (ended) break;
    ended = read.status != sockbridge::kOk && read.status != sockbridge::kTooLong;
  }
  (void)shutdown(ends[1], SHUT_RDWR);  // lets a writer still sending end
  writer.join();
  (void)close(ends[0]);
  (void)close(ends[1]);
  return reads;
}

}  // namespace framing
