#pragma once
// The connecting side of a named local socket (see SockBridge.h for the framing
// and the results). One object holds at most one connection. A read and a write
// may run at the same time from two threads; two writes are serialised, so
// messages never interleave. close() must not race a read or write in progress.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/libsockbridge/SockBridge.h"
#include "platform/libsockbridge/sockbridge_state.h"

class UnixCommHost {
 public:
  UnixCommHost();
  ~UnixCommHost();  // closes the connection
  UnixCommHost(const UnixCommHost&) = delete;
  UnixCommHost& operator=(const UnixCommHost&) = delete;

  // Binds the object to the socket name (ScannerSocketPath(name)) without any I/O.
  // False, with a log line, only when the path does not fit a socket address.
  bool connect(const char* name);
  bool connect(const std::string& name) { return connect(name.c_str()); }

  // Connects to the server; true when connected (also when already connected). A
  // server whose peer credentials are not root, this program's user or a user of
  // the group ScannerGroupName() is closed with a log line, and open() is false.
  bool open();

  // Reads one message into buffer. Whole-message reads (the default): a message
  // longer than capacity gives kTooLong with its full length in length. Partial
  // reads: at most capacity bytes now, the rest of the message over the following
  // reads. length is 0 unless the result is 0 or kTooLong.
  int read(void* buffer, uint32_t capacity, uint32_t& length);

  // Sends length bytes as one message; written is length on success, else 0.
  int write(const void* data, uint32_t length, uint32_t& written);

  // As read, but take moves the payload from the descriptor (for a relay that passes
  // it on without copying it through this process); kNotSupported, with nothing
  // read, while a read time-out is set.
  int readWith(uint32_t capacity, uint32_t& length, const sockbridge::PayloadTaker& take);
  // As write, but put sends the length payload bytes on the descriptor it is given.
  int writeWith(uint32_t length, const sockbridge::PayloadPutter& put);

  // Sends one message: prefixLength bytes of prefix, then fileLength bytes read from
  // file at its offset, which the kernel moves without a copy through this process
  // (sendfile). Bytes the file no longer holds go out as zeros, so the message keeps
  // its length; fromFile says how many came from the file. Results as write().
  int writeFromFile(const void* prefix, uint32_t prefixLength, int file, uint32_t fileLength, uint32_t& fromFile);

  // The read time-out in ms: how long a read waits for a message to begin, and for
  // each further part of a message; kBlock (0) waits without limit. Always 0.
  int setReadTimeout(uint32_t milliseconds);

  // Waits up to milliseconds (kBlock: without limit) until a read would find bytes
  // (or the end of the connection; bytes of the next message a readWith read ahead
  // count) or the caller's descriptor wakeFd is readable,
  // for a reader that watches the link and something else at once (a child's pidfd).
  // kOk with readable and woken saying which, kTimedOut, kNotConnected or an errno.
  int waitReadable(int wakeFd, uint32_t milliseconds, bool& readable, bool& woken);

  // Partial reads instead of whole-message reads, for byte relays.
  void setPartialReads(bool partial) { m_partial.store(partial); }

  // The send buffer of every connection opened from now on, in bytes (0: the system's
  // default). The system may give less (net.core.wmem_max): no failure.
  void setSendBuffer(uint32_t bytes) { m_sendBuffer.store(bytes); }

  bool isOpen() const { return m_fd.load() >= 0; }

  // Ends the connection; open() may connect again.
  void close();
  // Shuts the connection down without giving up its descriptor: a read waiting on it
  // returns (the end of the connection) and the peer sees the end at once. Safe while
  // a read is in progress, unlike close(); close() follows once that read has returned.
  void shutdown();
  // Ends the connection and forgets the name.
  void disconnect();

  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
  std::atomic<int> m_fd;
  std::atomic<uint32_t> m_timeoutMs;
  std::atomic<bool> m_partial;
  std::atomic<uint32_t> m_sendBuffer;
  std::mutex m_writeLock;
  // Reader state of the connection (only the reading thread touches it).
  sockbridge::ReadState m_state;
};
