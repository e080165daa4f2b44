// The channel object's HTTP client over the port's transport (hostlib/port/http.h).
// A request runs on the caller's thread; a cancel from another thread only sets a flag
// and wakes the transport, and the request thread closes its own handles. The reply
// goes into one bounded buffer that passes to the caller.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/base/os_logline.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/clock.h"
#include "hostlib/port/env.h"
#include "hostlib/system/os_cossocket.h"
#include "hostlib/system/os_cossocketimpl.h"
#include "hostlib/system/os_cossync.h"

#define OS_SOCKET_SOURCE "os_cossocket.cpp"
#define OS_SOCKET_LOG(level, ...) OS_LOG_AT(OS_SOCKET_SOURCE, level, __VA_ARGS__)

namespace {

constexpr int32_t kMinimumTimeoutMs = 5000;
std::atomic<int32_t> g_minimumTimeoutMs{kMinimumTimeoutMs};
constexpr int32_t kUrlUnits = 1024;
constexpr int32_t kVerbUnits = 16;
constexpr char kUserAgent[] = "NVQ HttpRequest/1.0";

bool StartsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix; ++text, ++prefix) {
    const char a = *text >= 'A' && *text <= 'Z' ? static_cast<char>(*text + 32) : *text;
    if (a != *prefix) return false;
  }
  return true;
}

// Units the UTF-8 text takes in UTF-16 (without its terminator).
size_t Utf16Units(const char* text) {
  size_t units = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if ((*p & 0xC0) != 0x80) units += *p >= 0xF0 ? 2 : 1;
  }
  return units;
}

struct UrlParts {
  std::string host;
  std::string path;
  uint16_t port = 80;
  bool tls = false;
};

// The URL split: the scheme (any case) gives the default port; the host runs to the
// first '/', a ':' in it ends it and the digits after it (cut to 16 bits) are the port;
// the path is the rest with its query. TLS for the secure scheme or port 443.
bool SplitUrl(const char* url, UrlParts* parts) {
  const char* rest = url;
  bool secure = false;
  if (StartsWithNoCase(url, "https://")) {
    rest = url + 8;
    secure = true;
    parts->port = 443;
  } else if (StartsWithNoCase(url, "http://")) {
    rest = url + 7;
  }
  if (Utf16Units(rest) >= static_cast<size_t>(kUrlUnits)) return false;
  const char* slash = strchr(rest, '/');
  const std::string host = slash ? std::string(rest, static_cast<size_t>(slash - rest)) : std::string(rest);
  parts->path = slash ? slash : "";
  const size_t colon = host.find(':');
  parts->host = host.substr(0, colon);
  if (colon != std::string::npos) {
    // Read as the platform's 32-bit decimal conversion does (saturating), then cut.
    uint32_t value = 0;
    for (size_t i = colon + 1; i < host.size() && host[i] >= '0' && host[i] <= '9'; ++i) {
      value = value > 214748364u ? 2147483647u : value * 10 + static_cast<uint32_t>(host[i] - '0');
      if (value > 2147483647u) value = 2147483647u;
    }
    parts->port = static_cast<uint16_t>(value);
  }
  parts->tls = secure || parts->port == 443;
  return true;
}

// The raw header lines of the reply, as the request thread receives them.
void OnHeaderLine(void* context, const char* line, size_t length) {
  COsSocketImpl& s = *static_cast<COsSocketImpl*>(context);
  if (length >= 5 && memcmp(line, "HTTP/", 5) == 0) {
    // A status line starts the set (an interim reply's lines are dropped).
    s.m_i32HttpStatus = 0;
    s.m_i32HttpHeaderUsed = 0;
    s.m_i32HttpHeaderCount = 0;
    if (length > 9 && memcmp(line, "HTTP/1.1 ", 9) == 0)
      s.m_i32HttpStatus = atoi(std::string(line + 9, length - 9).c_str());
  }
  if (s.m_i32HttpHeaderCount >= kHttpHeaderLines - 1) return;
  if (static_cast<size_t>(kHttpHeaderUnits - s.m_i32HttpHeaderUsed) < length + 1) return;
  char16_t* text = s.m_pwszHttpHeaders + s.m_i32HttpHeaderUsed;
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<unsigned char>(line[i]);  // header bytes are Latin-1
  text[length] = 0;
  s.m_apwszHttpHeaderLines[s.m_i32HttpHeaderCount] = text;
  s.m_i32HttpHeaderUsed += static_cast<int32_t>(length + 1);
  if (OsLogGetLevel() != 0) OS_SOCKET_LOG(4, "event>>> header[%d]: %S", static_cast<int>(s.m_i32HttpHeaderCount), text);
  ++s.m_i32HttpHeaderCount;
}

}  // namespace

void OsSocketMaskPcid(const char* text, char* out, size_t size) {
  if (!out || size == 0) return;
  out[0] = 0;
  if (!text) return;
  size_t w = 0;
  size_t keep = 0;  // characters of a PC id still shown
  bool inId = false;
  for (size_t r = 0; text[r] && w + 1 < size; ++r) {
    const char c = text[r];
    if (inId && (c == '&' || c == '#' || c == ' ' || c == '\r' || c == '\n' || c == '"' || c == '>')) inId = false;
    if (inId) {
      out[w++] = keep > 0 ? c : '*';
      if (keep > 0) --keep;
      continue;
    }
    out[w++] = c;
    if (c == '=' && r >= 4 && strncmp(text + r - 4, "PCID", 4) == 0) {
      inId = true;
      keep = 4;
    }
  }
  out[w] = 0;
}

COsSocketImpl::~COsSocketImpl() {
  HttpWaitIdle();
  OsPortHttpDestroy(m_pHttp);
  if (m_pcHttpReply) OsMemFree(m_pcHttpReply, OS_SOCKET_SOURCE, __LINE__, OS_MEMFLAG_LOG, true);
  if (m_pwszHttpHeaders) OsMemFree(m_pwszHttpHeaders, OS_SOCKET_SOURCE, __LINE__, OS_MEMFLAG_LOG, true);
  OsPortEventClose(m_pCancel);
}

void COsSocketImpl::HttpStop() {
  {
    OsSpinLockGuard guard(&m_u32HttpLock);
    if (!m_bHttpRunning) return;
    m_bHttpCancelRequest = true;
    OsPortHttpWake(m_pHttp);  // null before the request made its transport: it sees the flag
  }
  for (int32_t waited = 0; waited < kHttpLeaveMs; waited += 5) {
    {
      OsSpinLockGuard guard(&m_u32HttpLock);
      if (!m_bHttpRunning) return;
    }
    OsPortSleepMs(5);
  }
}

void COsSocketImpl::HttpWaitIdle() {
  for (;;) {
    {
      OsSpinLockGuard guard(&m_u32HttpLock);
      if (!m_bHttpRunning) return;
      m_bHttpCancelRequest = true;
      OsPortHttpWake(m_pHttp);
    }
    OsPortSleepMs(5);
  }
}

void COsSocketImpl::HttpClose() {
  if (!m_pHttp && !m_pcHttpReply) return;
  // As a cancel without sticky: it also clears a sticky one.
  m_bHttpCancel = false;
  HttpStop();
  OsSpinLockGuard guard(&m_u32HttpLock);
  if (m_bHttpRunning) return;  // still leaving: the destructor waits for it
  OsPortHttpDestroy(m_pHttp);
  m_pHttp = nullptr;
  if (m_pcHttpReply) OsMemFree(m_pcHttpReply, OS_SOCKET_SOURCE, __LINE__, OS_MEMFLAG_LOG, true);
  m_pcHttpReply = nullptr;
  m_i32HttpReplyCount = 0;
}

void OsSocketHttpSetMinimumTimeoutMs(int32_t ms) { g_minimumTimeoutMs = ms > 0 ? ms : kMinimumTimeoutMs; }
int32_t OsSocketHttpMinimumTimeoutMs() { return g_minimumTimeoutMs.load(); }

EOSSTS COsSocket::HttpRequest(const char* url, const char* verb, const char* body, int32_t bodyLength, char** reply,
                              int32_t* replyLength, int32_t timeoutMs, int32_t reserved1, int32_t reserved2,
                              int32_t* status) {
  OS_IMPL_CHECK_AT(OS_SOCKET_SOURCE, m_possocketimpl, 1, "m_possocketimpl is null...", OS_STS_FAIL);
  (void)reserved1;  // kept for the callers' signature
  (void)reserved2;
  COsSocketImpl& s = *m_possocketimpl;
  if (s.m_bHttpCancel) return OS_STS_DISCONNECTED;
  if (s.m_bClosing) return OS_STS_CANCELLED;
  if (reply) *reply = nullptr;
  if (replyLength) *replyLength = 0;
  const int32_t minimumMs = g_minimumTimeoutMs.load();
  if (static_cast<uint32_t>(timeoutMs) < static_cast<uint32_t>(minimumMs)) timeoutMs = minimumMs;
  if (!url || !verb) {
    OS_SOCKET_LOG(64, "event>>> HttpRequest: null argument...");
    return OS_STS_FAIL;
  }
  {
    OsSpinLockGuard guard(&s.m_u32HttpLock);
    if (s.m_bHttpRunning) {
      guard.Unlock();
      OS_SOCKET_LOG(1, "event>>> HttpRequest already running...");
      return OS_STS_CANCELLED;
    }
    s.m_bHttpRunning = true;
    s.m_bHttpCancelRequest = false;
  }
  // Every URL this client logs has its PC id masked; the URL sent is unchanged.
  char logged[1024];
  OsSocketMaskPcid(url, logged, sizeof logged);
  EOSSTS result = OS_STS_FAIL;
  const auto fail = [&](const char* line) {
    OS_SOCKET_LOG(1, line, logged);
    return OS_STS_FAIL;
  };
  do {
    if (!s.m_pHttp || !s.m_pwszHttpHeaders) {
      OsPortHttp* http = s.m_pHttp ? s.m_pHttp : OsPortHttpCreate();
      if (!s.m_pwszHttpHeaders) {
        s.m_pwszHttpHeaders = static_cast<char16_t*>(OsMemAlloc(kHttpHeaderUnits * sizeof(char16_t), OS_SOCKET_SOURCE,
                                                                __LINE__, OS_MEMFLAG_LOG, true, "COsSocket headers"));
      }
      OsSpinLockGuard guard(&s.m_u32HttpLock);
      s.m_pHttp = http;
      if (!http || !s.m_pwszHttpHeaders) {
        guard.Unlock();
        OS_SOCKET_LOG(1, "event>>> WinHttpOpen failed...");
        result = OS_STS_FAIL;
        break;
      }
    }
    UrlParts parts;
    if (!SplitUrl(url, &parts)) {
      result = fail("event>>> WinHttpConnect failed...<%s>");
      break;
    }
    if (Utf16Units(verb) >= static_cast<size_t>(kVerbUnits)) {
      result = fail("event>>> WinHttpOpenRequest failed...<%s>");
      break;
    }
    if (bodyLength < 0 || (!body && bodyLength > 0)) {
      result = fail("event>>> WinHttpSendRequest failed...<%s>");
      break;
    }
    // The reply buffer: allocated once. A buffer kept from a failed request is cleared
    // over what that reply wrote before anything else happens, whatever this request
    // asks, since the count is forgotten here.
    const bool wanted = reply && replyLength;
    if (s.m_pcHttpReply) memset(s.m_pcHttpReply, 0, static_cast<size_t>(s.m_i32HttpReplyCount));
    s.m_i32HttpReplyCount = 0;
    if (wanted && !s.m_pcHttpReply) {
      // The whole capacity for the reply and one byte more for its terminator.
      s.m_pcHttpReply = static_cast<char*>(
          OsMemAlloc(kHttpReplyCapacity + 1, OS_SOCKET_SOURCE, __LINE__, OS_MEMFLAG_LOG, true, "COsSocket reply"));
      if (!s.m_pcHttpReply) {
        result = fail("event>>> WinHttpReadData failed...<%s>");
        break;
      }
    }
    s.m_i32HttpStatus = 0;
    s.m_i32HttpHeaderUsed = 0;
    s.m_i32HttpHeaderCount = 0;
    const char* headers[1];
    int32_t headerCount = 0;
    if (strcmp(verb, "DELETE") == 0) headers[headerCount++] = "Accept: text/html, */*; q=0.01";
    if (strcmp(verb, "POST") == 0) headers[headerCount++] = "Content-Type: application/json";
    std::string trust;
    const bool ownTrust = OsPortEnvGetString("NVQ_HTTPTRUSTFILE", &trust) && !trust.empty();
    OsPortHttpExchange exchange;
    exchange.blTls = parts.tls;
    exchange.pszHost = parts.host.c_str();
    exchange.u16Port = parts.port;
    exchange.pszPath = parts.path.c_str();
    exchange.pszVerb = verb;
    exchange.pszUserAgent = kUserAgent;
    exchange.ppszHeaders = headers;
    exchange.i32HeaderCount = headerCount;
    exchange.pvBody = body;
    exchange.bodyLength = static_cast<size_t>(bodyLength);
    exchange.i32TimeoutMs = timeoutMs;
    exchange.pszTrustFile = ownTrust ? trust.c_str() : nullptr;
    // The terminator's byte lies beyond the capacity, so the reply is always a text.
    exchange.pcReply = wanted ? s.m_pcHttpReply : nullptr;
    exchange.replyCapacity = wanted ? kHttpReplyCapacity : 0;
    exchange.pfnHeader = OnHeaderLine;
    exchange.pvContext = &s;
    exchange.pblCancel = &s.m_bHttpCancelRequest;
    const EOSPORTHTTP outcome = OsPortHttpPerform(s.m_pHttp, &exchange);
    s.m_i32HttpReplyCount = static_cast<int32_t>(exchange.replyLength);
    if (outcome != OS_PORT_HTTP_DONE && OsLogGetLevel() != 0) {
      OS_SOCKET_LOG(4, "event>>> transport: %s...<%s>", exchange.szError, logged);
    }
    switch (outcome) {
      case OS_PORT_HTTP_DONE:
        if (wanted) {
          *reply = s.m_pcHttpReply;
          *replyLength = s.m_i32HttpReplyCount;
          s.m_pcHttpReply = nullptr;
          s.m_i32HttpReplyCount = 0;
        }
        result = OS_STS_SUCCESS;
        break;
      case OS_PORT_HTTP_SETUP_OPEN:
      case OS_PORT_HTTP_SETUP_REQUEST: result = fail("event>>> WinHttpOpenRequest failed...<%s>"); break;
      case OS_PORT_HTTP_SETUP_CONNECT: result = fail("event>>> WinHttpConnect failed...<%s>"); break;
      case OS_PORT_HTTP_SETUP_HEADERS: result = fail("event>>> WinHttpAddRequestHeaders failed...<%s>"); break;
      case OS_PORT_HTTP_SETUP_TIMEOUTS: result = fail("event>>> WinHttpSetTimeouts failed...<%s>"); break;
      case OS_PORT_HTTP_SETUP_SEND: result = fail("event>>> WinHttpSendRequest failed...<%s>"); break;
      case OS_PORT_HTTP_WAIT_FAILED: result = fail("event>>> WinHttpSendRequest error...<%s>"); break;
      case OS_PORT_HTTP_REPLY_TOO_LONG: result = fail("event>>> WinHttpReadData reply too long...<%s>"); break;
      case OS_PORT_HTTP_REQUEST_ERROR:
      case OS_PORT_HTTP_CANCELLED:
        OS_SOCKET_LOG(1, "event>>> WinHttpSendRequest canceled...<%s>", logged);
        result = OS_STS_CANCELLED;
        break;
    }
  } while (false);
  if (status) *status = s.m_i32HttpStatus;
  // The request leaves: nothing of the object is touched after the flag is cleared.
  OsSpinLockGuard guard(&s.m_u32HttpLock);
  if (s.m_bHttpCancel) result = OS_STS_DISCONNECTED;
  s.m_bHttpRunning = false;
  return result;
}

void COsSocket::HttpCancel(bool sticky) {
  OS_IMPL_CHECK_AT(OS_SOCKET_SOURCE, m_possocketimpl, 1, "m_possocketimpl is null...", );
  COsSocketImpl& s = *m_possocketimpl;
  if (OsLogGetLevel() != 0) OS_SOCKET_LOG(4, "event>>> HttpCancel()");
  s.m_bHttpCancel = sticky;
  s.HttpStop();
}
