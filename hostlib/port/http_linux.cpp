// The HTTP transport over libcurl. Each request is one easy handle on the transport's
// multi handle, driven on the caller's thread; curl_multi_wakeup ends a wait when a
// cancel arrives. The idle time-outs of sending and receiving are measured here, to the
// millisecond, from the last byte that moved; libcurl's own total time-out stays off.
#include <curl/curl.h>
#include <strings.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "hostlib/port/http.h"
#include "hostlib/port/memory.h"

// The multi handle lives as long as the transport, not just one request, so OsPortHttpWake has a
// valid target whether or not a request is running.
struct OsPortHttp {
  CURLM* pMulti = nullptr;
};

namespace {

// A monotonic clock keeps a change of the wall clock from stretching or cutting a time-out. 2 s
// and 5000000 ns give 2005.
int64_t NowMs() {
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);  // the monotonic clock cannot fail
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// libcurl's global set-up runs once per process. A failure is remembered too, so later calls
// return false without trying again.
bool GlobalInit() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

// The state of one request, shared by Run and the libcurl callbacks through a plain pointer. It
// lives on OsPortHttpPerform's stack, so the easy handle must be gone before that returns.
struct Transfer {
  OsPortHttpExchange* pExchange = nullptr;
  CURL* pEasy = nullptr;
  int64_t lastActivityMs = 0;
  curl_off_t lastMoved = 0;
  // These two flags keep the reason a callback ended the transfer; libcurl itself reports only an
  // aborted callback or a write error.
  bool blTimedOut = false;
  bool blOverflow = false;

  void Moved() { lastActivityMs = NowMs(); }
  bool Cancelled() const { return pExchange->pblCancel && pExchange->pblCancel->load(); }
  // Until the request is ready to go out, resolve and connect are bounded by libcurl's
  // connect time-out; from then on the idle time counts.
  bool Connected() const {
    curl_off_t pretransfer = 0;
    // The pretransfer time stays 0 until the connection, TLS included, is ready for the request. A
    // failed query counts as not yet connected.
    return curl_easy_getinfo(pEasy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK && pretransfer > 0;
  }
  // Milliseconds left of the idle time; -1 without a limit.
  int64_t IdleLeft() {
    if (pExchange->i32TimeoutMs < 0) return -1;
    // Restarting the clock here keeps a slow resolve or connect from using up the idle time: the
    // full time-out is still there when the request goes out.
    if (!Connected()) {
      Moved();
      return pExchange->i32TimeoutMs;
    }
    // With the last activity at 10000 and a time-out of 3000, a call at 12400 gives 600. At 13500
    // the difference is -500 and becomes 0, because a negative result would read as "no limit".
    const int64_t left = lastActivityMs + pExchange->i32TimeoutMs - NowMs();
    return left > 0 ? left : 0;
  }
};

size_t OnBody(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  OsPortHttpExchange& x = *transfer->pExchange;
  const size_t n = size * count;
  transfer->Moved();
  if (!x.pcReply) return n;  // nobody asked for the reply: dropped
  // replyLength never exceeds replyCapacity, so the subtraction cannot wrap. With 90 of 100 bytes
  // used, a chunk of 10 fits; one of 11 is refused whole. No terminator is added, so readers must
  // go by replyLength.
  if (n > x.replyCapacity - x.replyLength) {
    transfer->blOverflow = true;
    return 0;  // ends the transfer with a write error
  }
  memcpy(x.pcReply + x.replyLength, data, n);
  x.replyLength += n;
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  OsPortHttpExchange& x = *transfer->pExchange;
  const size_t n = size * count;
  transfer->Moved();
  size_t length = n;
  while (length > 0 && (data[length - 1] == '\n' || data[length - 1] == '\r')) --length;
  // The blank line that ends a header block has length 0 by now and is not passed on. The line is
  // not null-terminated; the handler must use the length.
  if (length > 0 && x.pfnHeader) x.pfnHeader(x.pvContext, data, length);
  // The full count, line end included: libcurl takes any other value as an error and ends the
  // transfer.
  return n;
}

// libcurl calls this while it works on the transfer; a nonzero return aborts it. Sent bytes have
// no callback of their own here, so the change in the totals is what shows that an upload is
// moving. Movement is noted before the idle check, so fresh bytes count in time.
int OnProgress(void* context, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* transfer = static_cast<Transfer*>(context);
  if (transfer->Cancelled()) return 1;
  if (downloaded + uploaded != transfer->lastMoved) {
    transfer->lastMoved = downloaded + uploaded;
    transfer->Moved();
  }
  if (transfer->IdleLeft() == 0) {
    transfer->blTimedOut = true;
    return 1;
  }
  return 0;
}

bool HasHeader(const OsPortHttpExchange& x, const char* name) {
  const size_t n = strlen(name);
  for (int32_t i = 0; i < x.i32HeaderCount; ++i) {
    // The colon must follow at once, so "Accept" does not match "Accept-Language: en". Index n is
    // within the string, because n equal characters came before it.
    if (strncasecmp(x.ppszHeaders[i], name, n) == 0 && x.ppszHeaders[i][n] == ':') return true;
  }
  return false;
}

void Note(OsPortHttpExchange* x, const char* text) {
  // strncpy writes no terminator when the text fills the space, so the last byte is set by hand;
  // longer texts are cut to 255 characters.
  strncpy(x->szError, text, sizeof x->szError - 1);
  x->szError[sizeof x->szError - 1] = 0;
}

// Sets up the easy handle; the step that failed, or OS_PORT_HTTP_DONE.
EOSPORTHTTP Prepare(Transfer* transfer, curl_slist** headers) {
  OsPortHttpExchange& x = *transfer->pExchange;
  CURL* e = transfer->pEasy;
  const std::string url = std::string(x.blTls ? "https://" : "http://") + x.pszHost + ":" + std::to_string(x.u16Port) +
                          (x.pszPath && *x.pszPath ? x.pszPath : "/");
  bool ok = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            // No proxy, whatever the environment says.
            curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK && curl_easy_setopt(e, CURLOPT_NOPROXY, "*") == CURLE_OK;
  if (!ok) return OS_PORT_HTTP_SETUP_CONNECT;
  // NOSIGNAL keeps libcurl from using signals, which suits a program with several threads.
  // FORBID_REUSE closes the connection after the request, so the next one connects anew. The error
  // buffer points into the exchange until OsPortHttpPerform takes it back.
  ok = curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
       curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
       curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
       curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
       curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
       curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
       (!x.pszTrustFile || curl_easy_setopt(e, CURLOPT_CAINFO, x.pszTrustFile) == CURLE_OK) &&
       curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.szError) == CURLE_OK &&
       curl_easy_setopt(e, CURLOPT_USERAGENT, x.pszUserAgent) == CURLE_OK;
  if (!ok) return OS_PORT_HTTP_SETUP_OPEN;
  const bool post = strcmp(x.pszVerb, "POST") == 0;
  // A GET with a body takes the other branch, since HTTPGET would send none.
  if (strcmp(x.pszVerb, "GET") == 0 && x.bodyLength == 0) {
    ok = curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  } else {
    ok = curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, x.pszVerb) == CURLE_OK;
    // A POST without a body still gets a size of 0 and an empty string, so it goes out with a
    // Content-Length of 0. libcurl does not copy POSTFIELDS: pvBody must stay valid until the
    // transfer ends.
    if (ok && (x.bodyLength > 0 || post)) {
      ok = curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x.bodyLength)) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_POSTFIELDS, x.bodyLength > 0 ? x.pvBody : "") == CURLE_OK;
    }
  }
  if (!ok) return OS_PORT_HTTP_SETUP_REQUEST;
  // No header lines of libcurl's own: its default Accept, Expect and form type go.
  const char* removed[] = {"Accept:", "Expect:", "Content-Type:"};
  // A name with a colon and no value tells libcurl to leave that header out. Names the exchange
  // supplies itself are skipped.
  for (const char* line : removed) {
    std::string name(line, strlen(line) - 1);
    if (HasHeader(x, name.c_str())) continue;
    curl_slist* next = curl_slist_append(*headers, line);
    // A failed append leaves the old list intact, still held by *headers, so OsPortHttpPerform can
    // free what was built so far.
    if (!next) return OS_PORT_HTTP_SETUP_HEADERS;
    *headers = next;
  }
  for (int32_t i = 0; i < x.i32HeaderCount; ++i) {
    curl_slist* next = curl_slist_append(*headers, x.ppszHeaders[i]);
    if (!next) return OS_PORT_HTTP_SETUP_HEADERS;
    *headers = next;
  }
  if (curl_easy_setopt(e, CURLOPT_HTTPHEADER, *headers) != CURLE_OK) return OS_PORT_HTTP_SETUP_HEADERS;
  // NOPROGRESS must be 0, or libcurl would never call OnProgress and the idle check inside a
  // transfer would be lost.
  ok = curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 0L) == CURLE_OK &&
       (x.i32TimeoutMs < 0 ||
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(x.i32TimeoutMs)) == CURLE_OK) &&
       curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
       curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress) == CURLE_OK &&
       curl_easy_setopt(e, CURLOPT_XFERINFODATA, transfer) == CURLE_OK;
  if (!ok) return OS_PORT_HTTP_SETUP_TIMEOUTS;
  ok = curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody) == CURLE_OK &&
       curl_easy_setopt(e, CURLOPT_WRITEDATA, transfer) == CURLE_OK &&
       curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader) == CURLE_OK &&
       curl_easy_setopt(e, CURLOPT_HEADERDATA, transfer) == CURLE_OK;
  return ok ? OS_PORT_HTTP_DONE : OS_PORT_HTTP_SETUP_OPEN;
}

// Drives the transfer to its end.
EOSPORTHTTP Run(OsPortHttp* http, Transfer* transfer) {
  OsPortHttpExchange& x = *transfer->pExchange;
  transfer->Moved();
  for (;;) {
    // Looked at on every turn, before any work: a flag set before the first turn ends the request
    // with nothing sent.
    if (transfer->Cancelled()) return OS_PORT_HTTP_CANCELLED;
    int running = 0;
    if (curl_multi_perform(http->pMulti, &running) != CURLM_OK) {
      Note(&x, "curl_multi_perform failed");
      return OS_PORT_HTTP_WAIT_FAILED;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(http->pMulti, &queued)) {
      if (message->msg != CURLMSG_DONE || message->easy_handle != transfer->pEasy) continue;
      const CURLcode code = message->data.result;
      // The order decides the outcome. A complete reply counts even if a cancel came late; then
      // the flags are asked, since the code alone does not tell a cancel from an idle time-out.
      if (code == CURLE_OK) return OS_PORT_HTTP_DONE;
      if (transfer->blOverflow) return OS_PORT_HTTP_REPLY_TOO_LONG;
      if (transfer->Cancelled()) return OS_PORT_HTTP_CANCELLED;
      if (transfer->blTimedOut) {
        Note(&x, "idle time-out");
      } else if (!x.szError[0]) {
        Note(&x, curl_easy_strerror(code));
      }
      return OS_PORT_HTTP_REQUEST_ERROR;
    }
    // Nothing runs and no result was queued; without this exit the loop would go on waiting for a
    // transfer that is over.
    if (running == 0) {
      Note(&x, "transfer ended without a result");
      return OS_PORT_HTTP_REQUEST_ERROR;
    }
    const int64_t left = transfer->IdleLeft();
    if (left == 0) {
      Note(&x, "idle time-out");
      return OS_PORT_HTTP_REQUEST_ERROR;
    }
    // At most a second per wait, so the cancel flag is seen even without a wake-up: 250 left waits
    // 250, while 5000 or no limit (-1) waits 1000.
    const int wait = left < 0 || left > 1000 ? 1000 : static_cast<int>(left);
    // curl_multi_wakeup acts on curl_multi_poll, not on curl_multi_wait. A wake-up sent just
    // before the poll begins still makes it return at once, so it is not lost.
    if (curl_multi_poll(http->pMulti, nullptr, 0, wait, nullptr) != CURLM_OK) {
      Note(&x, "curl_multi_poll failed");
      return OS_PORT_HTTP_WAIT_FAILED;
    }
  }
}

}  // namespace

OsPortHttp* OsPortHttpCreate() {
  if (!GlobalInit()) return nullptr;
  auto* http = new (std::nothrow) OsPortHttp;
  if (!http) {
    OsPortNoteAllocationFailure();
    return nullptr;
  }
  http->pMulti = curl_multi_init();
  if (!http->pMulti) {
    delete http;
    return nullptr;
  }
  return http;
}

// No request may be running and no other thread may still call OsPortHttpWake, as both use the
// handle freed here.
void OsPortHttpDestroy(OsPortHttp* http) {
  if (!http) return;
  (void)curl_multi_cleanup(http->pMulti);  // no transfer is attached between requests
  delete http;
}

void OsPortHttpWake(OsPortHttp* http) {
  if (http) (void)curl_multi_wakeup(http->pMulti);  // fails only for a bad handle
}

EOSPORTHTTP OsPortHttpPerform(OsPortHttp* http, OsPortHttpExchange* exchange) {
  // Cleared first so that an exchange can be used again: replyLength is where OnBody appends, and
  // a leftover error text would keep Run from noting the new one.
  exchange->replyLength = 0;
  exchange->szError[0] = 0;
  Transfer transfer;
  transfer.pExchange = exchange;
  transfer.pEasy = curl_easy_init();
  if (!transfer.pEasy) {
    Note(exchange, "curl_easy_init failed");
    return OS_PORT_HTTP_SETUP_OPEN;
  }
  curl_slist* headers = nullptr;
  EOSPORTHTTP result = Prepare(&transfer, &headers);
  if (result == OS_PORT_HTTP_DONE) {
    if (curl_multi_add_handle(http->pMulti, transfer.pEasy) != CURLM_OK) {
      Note(exchange, "curl_multi_add_handle failed");
      result = OS_PORT_HTTP_SETUP_SEND;
    } else {
      // Run may stop in mid-transfer, on a cancel or an idle time-out. Taking the easy handle off
      // the multi handle ends it and leaves the transport ready for the next request.
      result = Run(http, &transfer);
      (void)curl_multi_remove_handle(http->pMulti, transfer.pEasy);  // both handles are ours and valid
    }
  }
  // The error buffer belongs to the exchange; libcurl must not write it after this.
  (void)curl_easy_setopt(transfer.pEasy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));  // always accepted
  curl_easy_cleanup(transfer.pEasy);
  // Freed after the easy handle, which refers to the list without copying it. This also covers a
  // list left half built by a failed Prepare.
  curl_slist_free_all(headers);
  return result;
}
