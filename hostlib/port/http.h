#pragma once
// The HTTP transport of the channel object: one request at a time on the caller's
// thread, over libcurl's multi interface. Another thread ends a running request with
// OsPortHttpWake after setting the exchange's cancel flag.
//
// What goes out is only what the exchange names: the request line, Host, the user
// agent, Content-Length for a body, and the extra header lines; never a proxy, never
// a redirect followed. Resolve and connect (TLS included) are bounded by the time-out;
// sending and receiving are bounded by it as idle times, so a reply that keeps coming
// may take as long as it takes.
#include <atomic>
#include <cstddef>
#include <cstdint>

struct OsPortHttp;

// The step a failed request stopped at (OS_PORT_HTTP_SETUP_*), or its outcome.
enum EOSPORTHTTP : int32_t {
  OS_PORT_HTTP_DONE = 0,           // a complete reply
  OS_PORT_HTTP_SETUP_OPEN = 1,     // the transfer could not be made
  OS_PORT_HTTP_SETUP_CONNECT = 2,  // the URL (host, port) was refused
  OS_PORT_HTTP_SETUP_REQUEST = 3,  // the verb or body was refused
  OS_PORT_HTTP_SETUP_HEADERS = 4,  // a header line was refused
  OS_PORT_HTTP_SETUP_TIMEOUTS = 5,
  OS_PORT_HTTP_SETUP_SEND = 6,       // the transfer could not be started
  OS_PORT_HTTP_WAIT_FAILED = 7,      // waiting on the transfer failed
  OS_PORT_HTTP_REQUEST_ERROR = 8,    // resolution, connection, TLS, a time-out, a broken reply
  OS_PORT_HTTP_CANCELLED = 9,        // the cancel flag was seen
  OS_PORT_HTTP_REPLY_TOO_LONG = 10,  // the reply did not fit the reply buffer
};

struct OsPortHttpExchange {
  bool blTls = false;
  const char* pszHost = nullptr;  // a name or a dotted IPv4 address
  uint16_t u16Port = 0;
  const char* pszPath = nullptr;  // "/..." with its query, or empty for "/"
  const char* pszVerb = nullptr;
  const char* pszUserAgent = nullptr;
  const char* const* ppszHeaders = nullptr;  // "Name: value" lines
  int32_t i32HeaderCount = 0;
  const void* pvBody = nullptr;
  size_t bodyLength = 0;
  int32_t i32TimeoutMs = 0;            // negative: no time-out
  const char* pszTrustFile = nullptr;  // PEM certificates to trust; null: the system's store
  // The body goes here, at most capacity bytes; null drops it.
  char* pcReply = nullptr;
  size_t replyCapacity = 0;
  size_t replyLength = 0;  // out
  // Each raw header line without its line end, the status line first; a new status
  // line (an interim reply) starts a new set.
  void (*pfnHeader)(void* context, const char* line, size_t length) = nullptr;
  void* pvContext = nullptr;
  const std::atomic<bool>* pblCancel = nullptr;
  // The transport's own words when a request failed, for the log.
  char szError[256] = {};
};

// The transport with its wake-up; null when it cannot be made.
OsPortHttp* OsPortHttpCreate();
void OsPortHttpDestroy(OsPortHttp* http);
// Runs one request to its end.
EOSPORTHTTP OsPortHttpPerform(OsPortHttp* http, OsPortHttpExchange* exchange);
// Ends the wait of a running OsPortHttpPerform at once (safe from any thread); it
// then looks at the exchange's cancel flag.
void OsPortHttpWake(OsPortHttp* http);
