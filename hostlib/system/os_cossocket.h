#pragma once
// The host library's communication channel: a TCP connection over IPv4, made by
// Connect or taken by a single-use listener (SocketCreate, Listen, Accept once), and
// the ICMP reachability test. The local-channel kinds (shared-memory rings) share the
// class; until they are built their paths fail with "Unsupported...%d".
//
// The TCP contract: Write sends every byte (a time-out of 0 has no limit; a finite one
// that runs out gives 5 with the count sent); Cancel from another thread ends a pending
// connect, accept, read or write with 8; a graceful Close waits for the peer's end of
// data for ForceNetCloseDelay milliseconds.
#include <cstddef>
#include <cstdint>

#include "hostlib/base/os_types.h"

class COsSocketImpl;
class COsSync;
class COsThread;

enum EOSSOCKETTYPE : int32_t {
  OS_SOCKETTYPE_NONE = 0,
  OS_SOCKETTYPE_TCP = 1,
  OS_SOCKETTYPE_SHAREDMEMORY_READ = 3,
  OS_SOCKETTYPE_SHAREDMEMORY_WRITE = 4,
  OS_SOCKETTYPE_SHAREDMEMORY = 5,
  OS_SOCKETTYPE_MESSAGEQUEUE_WRITE = 6,
  OS_SOCKETTYPE_MESSAGEQUEUE_READ = 7,
  OS_SOCKETTYPE_MESSAGEQUEUE = 8,
};

class COsSocket {
 public:
  COsSocket();
  // Sets the closing flag and closes without grace.
  ~COsSocket();
  COsSocket(const COsSocket&) = delete;
  COsSocket& operator=(const COsSocket&) = delete;

  // A listener on host (null: "127.0.0.1") and port ("0": the system picks; GetAddress
  // tells which). 0; 1 failure (the object is closed).
  [[nodiscard]] EOSSTS SocketCreate(const char* host, const char* port, EOSSOCKETTYPE kind, const char* channel);
  [[nodiscard]] EOSSTS Listen(int32_t backlog);
  // Takes one connection (a non-zero time-out first waits for it) and stops listening.
  [[nodiscard]] EOSSTS Accept(int32_t timeoutMs, COsThread* thread, COsSync* cancel);
  // host: a dotted IPv4 address, null for "127.0.0.1", or a local-channel keyword.
  // peerProcess (0: none): the wait also ends when that process ends. 0; 1 failure or
  // refused; 5 time-out; 8 cancelled; 13 the peer process ended.
  [[nodiscard]] EOSSTS Connect(const char* host, const char* port, const char* channel, uint64_t peerProcess,
                               uint8_t recorded, int32_t timeoutMs, bool loud);
  // Up to size bytes of what has arrived. timeoutMs 0: no wait (nothing there gives 5).
  // 0; 5 time-out; 7 the peer closed or the connection failed; 8 cancelled. quiet: the
  // caller expects the connection to end, so a failed wait is only traced.
  [[nodiscard]] EOSSTS Read(void* buffer, int32_t size, int32_t* count, int32_t timeoutMs, int32_t traceValue,
                            COsThread* thread, COsSync* cancel, bool quiet);
  // What is available now, up to size; 12 when nothing is.
  [[nodiscard]] EOSSTS ReadString(char* buffer, int32_t size, int32_t* count, int32_t timeoutMs, int32_t traceValue);
  [[nodiscard]] EOSSTS Write(const void* data, int32_t size, int32_t* count, int32_t timeoutMs, int32_t reserved);
  [[nodiscard]] EOSSTS WriteString(const char* text, int32_t* count);
  // May be called from any thread while another waits in the object.
  void Cancel();
  void Close(bool graceful);
  [[nodiscard]] EOSSTS GetAddress(char* host, int32_t hostSize, char* port, int32_t portSize);
  // What the system reports (Linux reports twice the size asked for).
  [[nodiscard]] EOSSTS GetBufferSizes(int32_t* send, int32_t* receive);
  [[nodiscard]] EOSSTS SetBufferSizes(int32_t send, int32_t receive);
  int32_t GetSendRetryCount();
  void SetSendRetryCount(int32_t count);
  int32_t GetSendRetryDelay();
  void SetSendRetryDelay(int32_t ms);

  // HTTP client (one request at a time per object). url: "http://" or "https://"
  // (either in any case; none means http) host[:port][/path?query]. TLS when the
  // scheme is https or the port is 443, with the certificate and host name checked
  // against the system's trust store (NVQ_HTTPTRUSTFILE names another). Redirects are
  // returned, never followed. The time-out (raised to OsSocketHttpMinimumTimeoutMs, 5,000
  // ms; negative: none) bounds resolve and connect, and sending and receiving as idle
  // times. With both reply and replyLength the caller gets the body, zero-terminated, in
  // a block it frees with OsMemFree. *status: the reply's status from an "HTTP/1.1 "
  // line, else 0. 0 (whatever the status); 1 set-up failure or a reply longer than 2,097,151 bytes;
  // 7 after a sticky cancel; 8 a request error (resolve, connect, TLS, time-out), a
  // cancel, a closing object, or another request of this object running.
  [[nodiscard]] EOSSTS HttpRequest(const char* url, const char* verb, const char* body, int32_t bodyLength,
                                   char** reply, int32_t* replyLength, int32_t timeoutMs, int32_t reserved1,
                                   int32_t reserved2, int32_t* status);
  // From any thread: ends a running request (it returns 8) and waits until it has left
  // (at most 500 ms). sticky: every later request returns 7 until a cancel without it.
  void HttpCancel(bool sticky);

 private:
  COsSocketImpl* m_possocketimpl;
};

// The least time-out of HttpRequest (a smaller one is raised to it): 5,000 ms; 0 or less
// sets that again. Tests shorten it to run the same paths in less time.
void OsSocketHttpSetMinimumTimeoutMs(int32_t ms);
int32_t OsSocketHttpMinimumTimeoutMs();

// ICMP echo: 0 when host answered within tries attempts of waitMs each; 5 when not.
[[nodiscard]] EOSSTS OsSocketPing(const char* host, int32_t tries, int32_t waitMs);
// Copies text into out (size bytes) with each "PCID=" value masked as every log line
// shows a PC id: its first four characters, then '*' for each further one.
void OsSocketMaskPcid(const char* text, char* out, size_t size);

// The local-channel kind to use: 1 when ForceGuiSockets is 1, 8 for 6 to 8, else 5.
EOSSOCKETTYPE OsSocketDefaultType();

// Makes sure the firewall lets program (UTF-8; null or empty: this program's own file)
// talk: true when a rule whose application is the program exists (compared without
// letter case) or a pair of allowing rules (" (in)" and " (out)", local port 5353,
// local addresses "*", LAN interfaces) was added; false when switched off
// (NVQ_FORCEFIREWALL, else the setting ForceFirewall, is 0), when a rule text would not
// fit 260 characters, and on any failure. Linux has no per-application firewall: the
// result there is always false.
bool OsSocketFirewall(const char* program, const char* ruleName, const char* description, const char* ruleGroup);
