#pragma once
// The listening side of a named local socket (see SockBridge.h for the framing and
// the results). connect() creates the socket file, open() accepts one connection
// and hands out its descriptor, which the other operations take. A read and a
// write on one connection may run at the same time from two threads; two writes
// are serialised. close(descriptor) may come while a read or write on it runs: it
// shuts the connection down (that read or write returns at once) and the descriptor
// is closed when the last of them has returned.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/libsockbridge/SockBridge.h"

class UnixCommDevice {
 public:
  // open() without an argument waits without limit.
  static constexpr int kWaitForever = -1;

  UnixCommDevice();
  ~UnixCommDevice();  // closes every connection and removes the socket file
  UnixCommDevice(const UnixCommDevice&) = delete;
  UnixCommDevice& operator=(const UnixCommDevice&) = delete;

  // Creates the listening socket ScannerSocketPath(name). A missing folder is
  // created 0770 with the group ScannerGroupName() (0700 when the system does not
  // know the group); an existing one must be a directory, not a link, owned by
  // root or the effective user and not writable by others. A stale socket file is
  // replaced; the new one gets 0660 and the group. False with a log line otherwise.
  bool connect(const char* name);
  bool connect(const std::string& name) { return connect(name.c_str()); }

  // Waits up to timeoutSeconds (kWaitForever: without limit) for a connection and
  // returns its descriptor, -1 on failure or time-out. A peer that is not root,
  // this program's user or a user of the group is closed with a log line and the
  // wait goes on.
  int open(int timeoutSeconds = kWaitForever);

  // Waits up to timeoutMs (kWaitForever: without limit) until a connection waits to be
  // accepted (incoming) or one of the given connections has something for a read (a
  // message, its end or a failure; listed in ready, in the given order). kOk, kTimedOut,
  // kNotConnected without a listening socket, or an errno value. A server that serves
  // several clients at once waits here, then accepts with open(0) and reads only the
  // connections that are ready.
  int waitAny(const std::vector<int>& descriptors, int timeoutMs, std::vector<int>& ready, bool& incoming);

  // As UnixCommHost::read and ::write, on the connection descriptor.
  int read(int descriptor, void* buffer, uint32_t capacity, uint32_t& length);
  int write(int descriptor, const void* data, uint32_t length, uint32_t& written);
  // The read time-out of one connection (0 waits without limit); 107 for a
  // descriptor this object did not hand out.
  int setReadTimeout(int descriptor, uint32_t milliseconds);
  // Partial reads for the connections of this object (see UnixCommHost).
  void setPartialReads(bool partial);

  // Closes one connection from open(): shut down at once, the descriptor closed once
  // no read or write uses it.
  void close(int descriptor);
  // Closes every connection and the listening socket and removes the socket file.
  void disconnect();

  bool isListening() const;
  const std::string& path() const { return m_path; }

  struct Connection;

 private:
  std::shared_ptr<Connection> find(int descriptor) const;

  std::string m_path;
  mutable std::mutex m_lock;  // guards every member below
  int m_listenFd;
  bool m_partial;
  dev_t m_socketDev;  // the socket file this object made, removed by disconnect()
  ino_t m_socketIno;
  std::map<int, std::shared_ptr<Connection>> m_connections;
};
