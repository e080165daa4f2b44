// The browser path of the discovery monitor: instead of its own queries, "dnsmonitor"
// runs a command-line DNS-SD browser and hands its lines to "popendata", which turns them
// into device cache entries (and removals) with the same callback and net.list as the
// own-socket path. On this platform the browser is the resolver-browser in parseable
// mode; the "dns-sd" form with its resolve and query children is kept for its stand-in.
#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "hostlib/base/os_clock.h"
#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/base/os_logline.h"
#include "hostlib/port/netadapter.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosdnsbrowser.h"
#include "hostlib/scanner/os_cosdnsmessage.h"
#include "hostlib/scanner/os_cosdnsmonitor.h"
#include "hostlib/scanner/os_cosdnsnics.h"
#include "hostlib/scanner/os_cosdnsrecordmgr.h"
#include "hostlib/scanner/os_cosdnsresolver.h"
#include "hostlib/scanner/os_costoolpath.h"
#include "hostlib/system/os_costhread.h"

namespace {

constexpr uint32_t kLine = 1024;
constexpr uint32_t kChildLine = 65536;
constexpr uint32_t kLinesPerChunk = 32;
// Lines the queue holds for "popendata"; a browser that prints faster waits in its pipe.
constexpr uint32_t kQueuedLines = 1024;
constexpr int32_t kSpawnFlags = 0x601;
constexpr int32_t kChildReadMs = 100;
// The first line of a resolve or query child waits for the child's start: a loaded
// machine starts a program in more than 100 ms, and its answer would be lost.
constexpr int32_t kChildStartMs = 5000;
constexpr int kChildLines = 50;
// A killed child is waited for: the holder starts the next one only once it has gone.
constexpr int32_t kChildEndMs = 5000;
constexpr uint32_t kBrowserTtl = 120000;
constexpr size_t kStamp = 12;
constexpr size_t kTxtBytes = 1024;
constexpr char kService[] = "_scanner._tcp";
constexpr char kServiceLocal[] = "_scanner._tcp.local";

// A port as a browser's line gives it: decimal digits only, 1 to 65535.
bool PortText(const char* text) {
  uint32_t value = 0;
  size_t digits = 0;
  for (; text[digits] != '\0'; ++digits) {
    if (text[digits] < '0' || text[digits] > '9' || digits >= 5) return false;
    value = value * 10 + static_cast<uint32_t>(text[digits] - '0');
  }
  return digits > 0 && value >= 1 && value <= 65535;
}

// What a browser's line gave an entry is used only when it is what its field says: an
// address reads as one of its family, a port as a number 1 to 65535. A value the line
// did not give (a "dns-sd" child that did not answer) is empty and stays so. Otherwise
// the line is dropped with a line of its own.
bool BrowsedValues(const OsUsbFind& e, const char* instance) {
  uint8_t address[16];
  const bool good = (e.szIpv4[0] == '\0' || OsInetPton(OS_INET_FAMILY_IPV4, e.szIpv4, address) == 1) &&
                    (e.szIpv6[0] == '\0' || OsInetPton(OS_INET_FAMILY_IPV6, e.szIpv6, address) == 1) &&
                    (e.szLockPortOut[0] == '\0' || PortText(e.szLockPortOut)) &&
                    (e.szLockPortIn[0] == '\0' || PortText(e.szLockPortIn)) &&
                    (e.szEventPortIn[0] == '\0' || PortText(e.szEventPortIn));
  if (!good)
    OS_LOG(4, "usbpnp>>> browser line dropped, not an address or port...<%s> <%s> <%s> <%s> <%s> <%s>", instance,
           e.szIpv4, e.szIpv6, e.szLockPortOut, e.szLockPortIn, e.szEventPortIn);
  return good;
}

// A browsed scanner's entry takes the adapter it was seen on and its full instance name.
void OnAdapter(OsUsbFind* entry, const OsNicAddress& nic, uint32_t index, const char* fullName) {
  entry->eosusbwire = nic.eosusbwire;
  SStrCpy(entry->szNicGuid, sizeof entry->szNicGuid, nic.szNicGuid);
  SStrCpy(entry->szAdapterDescription, sizeof entry->szAdapterDescription, nic.szAdapterDescription);
  SStrCpy(entry->szNicFriendlyName, sizeof entry->szNicFriendlyName, nic.szNicFriendlyName);
  SStrCpy(entry->szDnsSuffix, sizeof entry->szDnsSuffix, nic.szDnsSuffix);
  entry->ulMtu = nic.ulMtu;
  entry->ossid = nic.ossid;
  entry->ulAdapterIndex = index;
  SStrCpy(entry->szMdnsName, sizeof entry->szMdnsName, fullName);
}
constexpr char kPlatformBrowser[] = "/usr/bin/avahi-browse";
constexpr char kDnsSdBrowser[] = "/usr/bin/dns-sd";

std::atomic<uint32_t> g_ulBrowserForm{OS_DNSBROWSER_PLATFORM};

void CopyCut(char* out, size_t size, const char* text, size_t length) {
  if (size == 0) return;
  const size_t n = length < size ? length : size - 1;
  memcpy(out, text, n);
  out[n] = '\0';
}

const char* SkipBlanks(const char* p) {
  while (*p == ' ') ++p;
  return p;
}

const char* SkipField(const char* p) {
  while (*p != '\0' && *p != ' ') ++p;
  return p;
}

// The field at p (up to a blank, CR, LF or the end) and its length.
size_t FieldLength(const char* p) {
  size_t n = 0;
  while (p[n] != '\0' && p[n] != ' ' && p[n] != '\r' && p[n] != '\n') ++n;
  return n;
}

// Whether text begins with the DNS name, ASCII letter case aside.
bool BeginsWithName(const char* text, const char* name) {
  for (size_t i = 0; name[i] != '\0'; ++i)
    if (text[i] == '\0' || OsDnsNameFold(text[i]) != OsDnsNameFold(name[i])) return false;
  return true;
}

// The line after its time stamp, or null for a line shorter than the stamp.
const char* AfterStamp(const char* line) { return strnlen(line, kStamp) < kStamp ? nullptr : line + kStamp; }

// From after the stamp: over the add/remove word and the flags field.
const char* AfterFlags(const char* line) {
  const char* p = AfterStamp(line);
  if (p == nullptr) return nullptr;
  p = SkipBlanks(p);
  p = SkipBlanks(SkipField(p));
  return SkipBlanks(SkipField(p));
}

// The answer walk of an address or TXT line: over the index field (when it is missing or
// is the index) to the name field, which must begin with name; then to the field after
// the record type and the class. Null when the line is not for name.
const char* AnswerData(const char* line, int32_t index, const char* name, const char** nameField) {
  const char* p = AfterFlags(line);
  if (p == nullptr) return nullptr;
  char number[16];
  SStrPrintf(number, sizeof number, "%d", index);
  const size_t n = FieldLength(p);
  if (n == 0 || (n == strlen(number) && strncmp(p, number, n) == 0)) p = SkipBlanks(SkipField(p));
  if (*p == '\0' || !BeginsWithName(p, name)) return nullptr;
  *nameField = p;
  p = SkipBlanks(SkipField(p));     // the rest of the name
  p = SkipBlanks(SkipField(p));     // the record type
  return SkipBlanks(SkipField(p));  // the class
}

bool HasAnswer(const char* line, int32_t index, const char* name) {
  if (strstr(line, " Add ") == nullptr) return false;
  char text[600];
  SStrPrintf(text, sizeof text, " %u %s", static_cast<unsigned>(index), name);
  return OsDnsNameContains(line, text);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value after "<quote>key" in the quoted TXT strings, ignoring case; null when absent.
const char* QuotedValue(const char* txt, const char* key, size_t* length) {
  const size_t n = strlen(key);
  for (const char* q = strchr(txt, '"'); q != nullptr; q = strchr(q + 1, '"')) {
    if (strncasecmp(q + 1, key, n) != 0) continue;
    const char* value = q + 1 + n;
    const char* end = strchr(value, '"');
    *length = end != nullptr ? static_cast<size_t>(end - value) : strlen(value);
    return value;
  }
  return nullptr;
}

}  // namespace

bool OsDnsBrowserSplitLine(const char* line, size_t length, OsDnsBrowserLine* out) {
  if (out == nullptr) return false;
  memset(out, 0, sizeof *out);
  if (line == nullptr) return false;
  length = strnlen(line, length);
  if (length > 0 && line[length - 1] == '\n') --length;
  if (length > 0 && line[length - 1] == '\r') --length;
  if (length < 2) return false;
  const char* field[10] = {};
  size_t size[10] = {};
  size_t count = 0;
  size_t start = 0;
  for (size_t i = 0; count < 10; ++i) {
    if (count < 9 && i < length && line[i] != ';') continue;
    if (count == 9) i = length;  // the tenth field takes the rest
    field[count] = line + start;
    size[count] = i - start;
    ++count;
    start = i + 1;
    if (i >= length) break;
  }
  out->ulFields = static_cast<uint32_t>(count);
  const bool resolved = size[0] == 1 && field[0][0] == '=' && count == 10;
  // A removal names the instance only: six fields are enough.
  const bool removed = size[0] == 1 && field[0][0] == '-' && count >= 6;
  if (!resolved && !removed) return false;
  out->chEvent = field[0][0];
  CopyCut(out->szInterface, sizeof out->szInterface, field[1], size[1]);
  CopyCut(out->szProtocol, sizeof out->szProtocol, field[2], size[2]);
  OsDnsBrowserUnescape(out->szInstance, sizeof out->szInstance, field[3], size[3]);
  if (!resolved) return true;
  OsDnsBrowserUnescape(out->szHost, sizeof out->szHost, field[6], size[6]);
  CopyCut(out->szAddress, sizeof out->szAddress, field[7], size[7]);
  CopyCut(out->szPort, sizeof out->szPort, field[8], size[8]);
  CopyCut(out->szTxt, sizeof out->szTxt, field[9], size[9]);
  return true;
}

void OsDnsBrowserUnescape(char* out, size_t size, const char* text, size_t length) {
  if (out == nullptr || size == 0) return;
  size_t used = 0;
  for (size_t i = 0; i < length && text[i] != '\0' && used + 1 < size; ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < length && text[i + 1] != '\0') {
      if (i + 3 < length && isdigit(static_cast<unsigned char>(text[i + 1])) &&
          isdigit(static_cast<unsigned char>(text[i + 2])) && isdigit(static_cast<unsigned char>(text[i + 3]))) {
        const int value = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
        if (value <= 255) {
          i += 3;
          if (value != 0) out[used++] = static_cast<char>(value);
          continue;
        }
      }
      c = text[++i];
    }
    out[used++] = c;
  }
  out[used] = '\0';
}

void OsDnsBrowserTxtQuoted(OsUsbFind* entry, const char* txt) {
  if (entry == nullptr || txt == nullptr) return;
  size_t n = 0;
  const char* v = nullptr;
  if ((v = QuotedValue(txt, "displayname=", &n)) != nullptr)
    CopyCut(entry->szDeviceFriendlyName, sizeof entry->szDeviceFriendlyName, v, n);
  if ((v = QuotedValue(txt, "lockportin=", &n)) != nullptr)
    CopyCut(entry->szLockPortIn, sizeof entry->szLockPortIn, v, n);
  if ((v = QuotedValue(txt, "eventportin=", &n)) != nullptr)
    CopyCut(entry->szEventPortIn, sizeof entry->szEventPortIn, v, n);
  if ((v = QuotedValue(txt, "mdl=", &n)) != nullptr) CopyCut(entry->szMdl, sizeof entry->szMdl, v, n);
  if ((v = QuotedValue(txt, "mfg=", &n)) != nullptr) CopyCut(entry->szMfg, sizeof entry->szMfg, v, n);
  if ((v = QuotedValue(txt, "pid=", &n)) != nullptr) entry->lPid = static_cast<int32_t>(HexToLongN(v, n));
  if ((v = QuotedValue(txt, "sn=", &n)) != nullptr) {
    CopyCut(entry->szSerialNumber, sizeof entry->szSerialNumber, v, n);
    CopyCut(entry->szNetSerialNumber, sizeof entry->szNetSerialNumber, v, n);
  }
  if ((v = QuotedValue(txt, "vid=", &n)) != nullptr) entry->lVid = static_cast<int32_t>(HexToLongN(v, n));
}

bool OsDnsSdBrowseLine(const char* line, int32_t* index, char* instance, size_t size) {
  if (index != nullptr) *index = -1;
  if (instance != nullptr && size > 0) instance[0] = '\0';
  if (line == nullptr || index == nullptr || instance == nullptr || size == 0) return false;
  const char* p = AfterFlags(line);
  if (p == nullptr) return false;
  if (*p == '\0') return true;
  *index = static_cast<int32_t>(strtol(p, nullptr, 10));
  p = SkipBlanks(SkipField(p));  // the index
  p = SkipBlanks(SkipField(p));  // the domain
  p = SkipBlanks(SkipField(p));  // the service type
  CopyCut(instance, size, p, strcspn(p, "\r\n"));
  return true;
}

bool OsDnsSdResolveLine(const char* line, const char* instance, const char* fullName, int32_t index, char* host,
                        size_t hostSize, char* port, size_t portSize) {
  if (line == nullptr || instance == nullptr || fullName == nullptr || host == nullptr || port == nullptr ||
      hostSize == 0 || portSize == 0 || instance[0] == '\0')
    return false;
  char text[16];
  SStrPrintf(text, sizeof text, " %d)", index);
  if (!OsDnsNameContains(line, instance) || strstr(line, text) == nullptr) return false;
  const char* stamped = AfterStamp(line);
  if (stamped == nullptr || !BeginsWithName(SkipBlanks(stamped), fullName)) return false;
  const char* colon = strstr(line, ".:");
  if (colon == nullptr) return false;
  const char* begin = colon;
  while (begin > line && begin[-1] != ' ') --begin;
  CopyCut(host, hostSize, begin, static_cast<size_t>(colon - begin));
  SStrPrintf(port, portSize, "%d", atoi(colon + 2));
  return true;
}

bool OsDnsSdAddressLine(const char* line, int32_t index, const char* host, char* ipv4, size_t size) {
  if (line == nullptr || host == nullptr || ipv4 == nullptr || size == 0 || host[0] == '\0') return false;
  if (!HasAnswer(line, index, host)) return false;
  const char* name = nullptr;
  const char* p = AnswerData(line, index, host, &name);
  if (p == nullptr) return false;
  CopyCut(ipv4, size < 32 ? size : 32, p, FieldLength(p));
  return true;
}

bool OsDnsSdTxtLine(const char* line, int32_t index, const char* fullName, uint8_t* bytes, size_t size, size_t* count) {
  if (count != nullptr) *count = 0;
  if (line == nullptr || fullName == nullptr || bytes == nullptr || count == nullptr) return false;
  if (!HasAnswer(line, index, fullName)) return false;
  const char* name = nullptr;
  if (AnswerData(line, index, fullName, &name) == nullptr) return false;
  const char* p = strstr(line, "bytes:");
  if (p == nullptr) return false;
  p += 6;
  if (*p == ' ') ++p;
  while (*p != '\0') {
    const size_t n = FieldLength(p);
    if (n == 0 || n > 2) break;
    int value = 0;
    bool hex = true;
    for (size_t i = 0; i < n; ++i) {
      const int d = HexDigit(p[i]);
      if (d < 0) hex = false;
      value = value * 16 + (d < 0 ? 0 : d);
    }
    if (!hex) break;
    if (*count < size) bytes[(*count)++] = static_cast<uint8_t>(value);
    p = SkipBlanks(p + n);
  }
  return true;
}

void OsDnsSdTxtApply(OsUsbFind* entry, const uint8_t* bytes, size_t count) {
  if (entry == nullptr || bytes == nullptr) return;
  for (size_t i = 0; i < count;) {
    const size_t length = bytes[i++];
    if (length == 0) break;
    char text[kLine] = {};
    const size_t n = length < count - i ? length : count - i;
    memcpy(text, bytes + i, n);
    OsDnsTxtKey(entry, text, n);
    i += n;
  }
}

void COsDnsMonitor::SetBrowserForm(uint32_t form) { g_ulBrowserForm = form; }

bool COsDnsMonitor::BrowseSpawn(COsThread* holder) {
  char program[512];
  const bool dnssd = g_ulBrowserForm.load() == OS_DNSBROWSER_DNSSD;
  if (!OsToolPath(dnssd ? kDnsSdBrowser : kPlatformBrowser, program, sizeof program)) return false;
  const EOSSTS status = dnssd ? holder->Spawn(kSpawnFlags, program, program, "-B", kService, nullptr)
                              : holder->Spawn(kSpawnFlags, program, program, "-p", "-r", "-k", kService, nullptr);
  return status == OS_STS_SUCCESS;
}

void COsDnsMonitor::Browse() {
  const bool dnssd = g_ulBrowserForm.load() == OS_DNSBROWSER_DNSSD;
  COsThread* holder = OS_NEW(COsThread);
  if (holder != nullptr)
    OS_LOG(4, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(holder), static_cast<int>(sizeof(COsThread)),
           "COsThread");
  m_poslnkLines = OS_NEW(COsLnk, kLine, kLinesPerChunk, nullptr);
  if (m_poslnkLines != nullptr)
    OS_LOG(4, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(m_poslnkLines), static_cast<int>(sizeof(COsLnk)),
           "COsLnk");
  m_posthreadPopen = OS_NEW(COsThread);
  if (m_posthreadPopen != nullptr)
    OS_LOG(4, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(m_posthreadPopen),
           static_cast<int>(sizeof(COsThread)), "COsThread");
  if (holder == nullptr || m_poslnkLines == nullptr || m_posthreadPopen == nullptr) {
    OS_LOG(1, "OsMemNew failed...");
    OS_DELETE(holder);
    OS_DELETE(m_poslnkLines);
    OS_DELETE(m_posthreadPopen);
    m_bMonitorStarted = 1;
    return;
  }
  // The holder is MonitorStop's from now on: it cancels the read through it and deletes it
  // once this thread has ended.
  m_posthreadBrowser = holder;
  m_ulQueuedLines = 0;
  bool running =
      m_posthreadPopen->Start("popendata", dnssd ? PopenDataWindows : PopenDataLinux, this) == OS_STS_SUCCESS &&
      m_bBrowseStop.load() == 0 && BrowseSpawn(holder);
  if (running) m_bMonitorStarted = 1;
  while (running) {
    // Announcements arrive as fast as any host on the link sends them: the queue takes
    // its fill, then the next line waits until "popendata" has taken some (or a stop).
    while (m_ulQueuedLines.load() >= kQueuedLines && m_bBrowseStop.load() == 0) {
      (void)m_posthreadPopen->EventSet(1);
      (void)OsSleep(10, __FILE__, __LINE__);
    }
    char line[kLine] = {};
    uint32_t length = 0;
    const EOSSTS status = holder->SpawnReadLine(line, sizeof line, &length, -1);
    if (status == OS_STS_CANCELLED || m_bBrowseStop.load() != 0) {
      OS_LOG(4, "mem>>> addr:%p delete-object", static_cast<void*>(m_posthreadPopen));
      OS_DELETE(m_posthreadPopen);
      OS_LOG(4, "mem>>> addr:%p delete-object", static_cast<void*>(m_poslnkLines));
      OS_DELETE(m_poslnkLines);
      return;
    }
    if (status == OS_STS_FAIL) {
      // A line too long for the queue is taken whole (the reader hands out at most its
      // 65,536 bytes as one line) and dropped: it would otherwise stay and come back.
      char* whole = static_cast<char*>(OsMemAlloc(kChildLine, __FILE__, __LINE__, 0, true, "COsDnsMonitor::Browse"));
      EOSSTS dropped = OS_STS_FAIL;
      if (whole != nullptr) {
        dropped = holder->SpawnReadLine(whole, kChildLine, &length, -1);
        OsMemFree(whole, __FILE__, __LINE__, 0, true);
      }
      if (dropped == OS_STS_SUCCESS) {
        OS_LOG(4, "usbpnp>>> browser line too long, dropped...%u", static_cast<unsigned>(length));
        continue;
      }
      if (dropped == OS_STS_CANCELLED) continue;  // the stop is seen at the next read
      // A child that cannot be read is treated as one that ended.
      OS_LOG(1, "usbpnp>>> SpawnReadLine failed...%d", static_cast<int>(dropped));
    } else if (status != OS_STS_PROCESSEXITED) {
      ++m_ulQueuedLines;  // before the line can be taken, so the count never falls below it
      if (!m_poslnkLines->Add(line, nullptr, false)) {
        --m_ulQueuedLines;
        OS_LOG(1, "usbpnp>>> Add failed...");
      }
      (void)m_posthreadPopen->EventSet(1);
      continue;
    }
    holder->SpawnTerminate(1000);
    // The pause before the restart is cut short by a stop, which then starts nothing.
    for (int i = 0; i < 10 && m_bBrowseStop.load() == 0; ++i) (void)OsSleep(100, __FILE__, __LINE__);
    running = m_bBrowseStop.load() == 0 && BrowseSpawn(holder);
  }
  OS_LOG(1, "Spawn failed...");
  (void)m_posthreadPopen->Stop(false, 70000);
  OS_DELETE(m_posthreadPopen);
  OS_DELETE(m_poslnkLines);
  m_bMonitorStarted = 1;
}

void COsDnsMonitor::BrowseCancel() {
  m_bBrowseStop = 1;
  COsThread* holder = m_posthreadBrowser.load();
  if (holder != nullptr) holder->SpawnCancel();
}

void COsDnsMonitor::BrowseRelease() {
  COsThread* holder = m_posthreadBrowser.exchange(nullptr);
  if (holder == nullptr) return;
  holder->SpawnCancel();
  holder->SpawnTerminate(kChildEndMs);
  OS_LOG(4, "mem>>> addr:%p delete-object", static_cast<void*>(holder));
  OS_DELETE(holder);
}

namespace {

// The "popendata" loop shared by both readers: waits for lines, moves the queue's lines
// into a local list and hands each to handle.
template <typename Handle>
void PopenLoop(COsThread* thread, COsLnk* queue, std::atomic<uint32_t>* queued, const char* label, Handle handle) {
  COsLnk* local = OS_NEW(COsLnk, kLine, kLinesPerChunk, nullptr);
  if (local == nullptr) {
    OS_LOG(1, "OsMemNew failed...");
    return;
  }
  while (thread->GetRunState() == 1) {
    (void)thread->EventWait(-1, __FILE__, __LINE__);
    if (thread->GetRunState() != 1) break;
    uint32_t moved = 0;
    for (void* item = queue->LockFirst(label, __FILE__, __LINE__, true); item != nullptr; item = queue->Next(item)) {
      ++moved;
      if (!local->Add(item, nullptr, false)) OS_LOG(1, "usbpnp>>> Add failed...");
    }
    queue->Remove(nullptr, true, false);
    queued->fetch_sub(moved);
    queue->Unlock();
    // Lines are taken one at a time: the cache work of a line takes other locks.
    for (;;) {
      char line[kLine];
      void* first = local->LockFirst(label, __FILE__, __LINE__, true);
      if (first == nullptr) {
        local->Unlock();
        break;
      }
      memcpy(line, first, sizeof line);
      line[sizeof line - 1] = '\0';
      local->Remove(first, false, false);
      local->Unlock();
      if (thread->GetRunState() != 1) break;
      handle(line);
    }
    local->Remove(nullptr, true, true);
  }
  OS_LOG(4, "mem>>> addr:%p delete-object", static_cast<void*>(local));
  OS_DELETE(local);
}

}  // namespace

uint32_t COsDnsMonitor::PopenDataWindows(COsThread* thread) {
  auto* monitor = static_cast<COsDnsMonitor*>(thread->GetArg());
  COsThread* children = OS_NEW(COsThread);
  if (children == nullptr) {
    OS_LOG(1, "OsMemNew failed...");
    thread->Exit();
    return 0;
  }
  std::atomic<uint32_t>* queued = &monitor->m_ulQueuedLines;
  PopenLoop(thread, monitor->m_poslnkLines, queued, "COsDnsMonitor::PopenDataWindows", [&](const char* line) {
    if (strstr(line, " Add ") != nullptr) {
      monitor->BrowseWindowsAdd(children, line);
    } else if (strstr(line, " Rmv ") != nullptr) {
      int32_t index = -1;
      char instance[256];
      if (!OsDnsSdBrowseLine(line, &index, instance, sizeof instance)) return;
      char fullName[256];
      SStrPrintf(fullName, sizeof fullName, "%s._scanner._tcp.local", instance);
      monitor->BrowseRemove(static_cast<uint32_t>(index), fullName, "COsDnsMonitor::PopenDataWindows");
    }
  });
  children->SpawnTerminate(kChildEndMs);
  OS_LOG(4, "mem>>> addr:%p delete-object", static_cast<void*>(children));
  OS_DELETE(children);
  thread->Exit();
  return 0;
}

namespace {

// Starts one resolve or query child and reads its lines (100 ms each, at most 50 that do
// not match) until match takes one. The child is ended either way.
template <typename Match>
void RunChild(COsThread* children, char* buffer, const char* a1, const char* a2, const char* a3, Match match) {
  char program[512];
  if (!OsToolPath(kDnsSdBrowser, program, sizeof program) ||
      children->Spawn(kSpawnFlags, program, program, a1, a2, a3, nullptr) != OS_STS_SUCCESS) {
    OS_LOG(1, "Spawn failed...");
    return;
  }
  for (int misses = 0; misses < kChildLines;) {
    uint32_t length = 0;
    const EOSSTS status =
        children->SpawnReadLine(buffer, kChildLine, &length, misses == 0 ? kChildStartMs : kChildReadMs);
    if (status != OS_STS_SUCCESS) break;
    if (match(buffer)) break;
    ++misses;
  }
  children->SpawnTerminate(kChildEndMs);
}

}  // namespace

void COsDnsMonitor::BrowseWindowsAdd(COsThread* children, const char* line) {
  int32_t index = -1;
  OsUsbFind entry{};
  char instance[256];
  if (!OsDnsSdBrowseLine(line, &index, instance, sizeof instance)) return;
  char fullName[256];
  SStrPrintf(fullName, sizeof fullName, "%s._scanner._tcp.local", instance);
  char* buffer = static_cast<char*>(OsMemAlloc(kChildLine, __FILE__, __LINE__, 0, true, "COsDnsMonitor::PopenData"));
  if (buffer == nullptr) {
    OS_LOG(1, "OsMemAlloc failed...");
    return;
  }
  char indexText[16];
  SStrPrintf(indexText, sizeof indexText, "%d", index);
  RunChild(children, buffer, "-L", instance, kService, [&](const char* text) {
    return OsDnsSdResolveLine(text, instance, fullName, index, entry.szHost, sizeof entry.szHost, entry.szLockPortOut,
                              sizeof entry.szLockPortOut);
  });
  if (entry.szHost[0] != '\0') {
    RunChild(children, buffer, "-Q", entry.szHost, "A", [&](const char* text) {
      return OsDnsSdAddressLine(text, index, entry.szHost, entry.szIpv4, sizeof entry.szIpv4);
    });
  } else {
    // Nothing to ask for without a host; the entry is made with what was gathered.
    OS_LOG(4, "usbpnp>>> no host for...<%s> %s", instance, indexText);
  }
  RunChild(children, buffer, "-Q", fullName, "TXT", [&](const char* text) {
    uint8_t bytes[kTxtBytes];
    size_t count = 0;
    if (!OsDnsSdTxtLine(text, index, fullName, bytes, sizeof bytes, &count)) return false;
    OsDnsSdTxtApply(&entry, bytes, count);
    return true;
  });
  OsMemFree(buffer, __FILE__, __LINE__, 0, true);
  OsNicAddress nic{};
  if (index < 0) return;
  if (!m_poscosdnsnics->FindSocketInfo(static_cast<uint32_t>(index), &nic)) {
    (void)m_poscosdnsnics->UpdateList(nullptr, nullptr, nullptr);
    if (!m_poscosdnsnics->FindSocketInfo(static_cast<uint32_t>(index), &nic)) return;
  }
  OnAdapter(&entry, nic, static_cast<uint32_t>(index), fullName);
  BrowseAddEntry(&entry, "COsDnsMonitor::PopenDataWindows");
}

void COsDnsMonitor::BrowseAddEntry(OsUsbFind* entry, const char* label) {
  COsLnk* cache = m_poscosdevicelistCache != nullptr ? m_poscosdevicelistCache->Lnk() : nullptr;
  if (cache == nullptr || !BrowsedValues(*entry, entry->szMdnsName)) return;
  for (auto* e = static_cast<OsUsbFind*>(cache->LockFirst(label, __FILE__, __LINE__, true)); e != nullptr;
       e = static_cast<OsUsbFind*>(cache->Next(e))) {
    if (e->ulAdapterIndex == entry->ulAdapterIndex && e->lVid == entry->lVid &&
        strcmp(e->szSerialNumber, entry->szSerialNumber) == 0) {
      cache->Unlock();
      return;
    }
  }
  if (!MakeRoom(entry->ulAdapterIndex)) {
    cache->Unlock();
    return;
  }
  OsUsbFind* added = m_poscosdevicelistCache->AddAndLock(entry, false);
  if (added == nullptr) {
    OS_LOG(1, "usbpnp>>> LinkCreateAndLock failed...");
    cache->Unlock();
    return;
  }
  if (m_poscosdevicelistConfiguration != nullptr) {
    const OsUsbFind* configured = m_poscosdevicelistConfiguration->Find(label, __FILE__, __LINE__, added, false, false);
    if (configured != nullptr) {
      // The configuration gives the model's data; the scanner's own names stay.
      OsUsbFind copy = *configured;
      copy.szDeviceFriendlyName[0] = '\0';
      copy.szMfg[0] = '\0';
      copy.szMdl[0] = '\0';
      (void)COsDeviceList::EntryUpdate(added, &copy);
    }
    m_poscosdevicelistConfiguration->Unlock();
  }
  added->ulTtl = kBrowserTtl;
  added->bComplete = 1;
  added->bDeviceFound = 1;
  added->ulFlags = 0;
  added->ulPnpState = OS_USBPNP_ADDED;
  SStrCpy(added->szUsbSerialNumber, sizeof added->szUsbSerialNumber, added->szSerialNumber);
  SStrCpy(added->szAddress, sizeof added->szAddress, added->szIpv4);
  SStrCpy(added->szService, sizeof added->szService, kServiceLocal);
  if (OsInetPton(OS_INET_FAMILY_IPV4, added->szIpv4, added->abIpv4) == 0) memset(added->abIpv4, 0, 4);
  m_poscosdevicelistCache->RenamedLocked(added);  // its names as merged and set above
  OsUsbFind copy = *added;
  if (m_pfnCallback != nullptr) m_pfnCallback(&copy, m_pvCallbackArgument);
  cache->Unlock();
  Dump();
  WriteNetList();
}

void COsDnsMonitor::BrowseRemove(uint32_t index, const char* fullName, const char* label) {
  COsLnk* cache = m_poscosdevicelistCache != nullptr ? m_poscosdevicelistCache->Lnk() : nullptr;
  if (cache == nullptr) return;
  for (auto* e = static_cast<OsUsbFind*>(cache->LockFirst(label, __FILE__, __LINE__, true)); e != nullptr;
       e = static_cast<OsUsbFind*>(cache->Next(e))) {
    if (e->ulAdapterIndex != index || !OsDnsNameEqual(e->szMdnsName, fullName, sizeof e->szMdnsName)) continue;
    OsUsbFind copy = *e;
    copy.ulPnpState = OS_USBPNP_REMOVED;
    copy.ulTtl = 0;
    if (m_pfnCallback != nullptr) m_pfnCallback(&copy, m_pvCallbackArgument);
    m_poscosdevicelistCache->RemoveLocked(e);
    break;
  }
  cache->Unlock();
  Dump();
  WriteNetList();
}

uint32_t COsDnsMonitor::PopenDataLinux(COsThread* thread) {
  auto* monitor = static_cast<COsDnsMonitor*>(thread->GetArg());
  PopenLoop(thread, monitor->m_poslnkLines, &monitor->m_ulQueuedLines, "COsDnsMonitor::PopenDataLinux",
            [&](const char* line) { monitor->BrowseLinuxLine(line); });
  thread->Exit();
  return 0;
}

void COsDnsMonitor::BrowseLinuxLine(const char* text) {
  OsDnsBrowserLine line;
  if (!OsDnsBrowserSplitLine(text, kLine, &line)) return;
  // The interface's own index: the socket-info items carry the adapters' real indexes.
  const uint32_t index = OsPortNetIndexOf(line.szInterface);
  OsNicAddress nic{};
  if (index == 0 || !m_poscosdnsnics->FindSocketInfo(index, &nic)) return;
  char fullName[256];
  SStrPrintf(fullName, sizeof fullName, "%s._scanner._tcp.local", line.szInstance);
  const bool ipv6 = strcmp(line.szProtocol, "IPv6") == 0;
  if (line.chEvent == '-' && !ipv6) {
    BrowseRemove(index, fullName, "COsDnsMonitor::PopenDataLinux");
    return;
  }
  if (!ipv6 && strcmp(line.szProtocol, "IPv4") != 0) return;
  if (line.chEvent == '=') {
    // A resolved line's address and port are its fields 8 and 9: both must be there.
    OsUsbFind given{};
    SStrCpy(ipv6 ? given.szIpv6 : given.szIpv4, ipv6 ? sizeof given.szIpv6 : sizeof given.szIpv4, line.szAddress);
    SStrCpy(given.szLockPortOut, sizeof given.szLockPortOut, line.szPort);
    if (line.szAddress[0] == '\0' || line.szPort[0] == '\0' ||
        (ipv6 ? given.szIpv6[0] : given.szIpv4[0]) == '\0' || given.szLockPortOut[0] == '\0') {
      OS_LOG(4, "usbpnp>>> browser line dropped, not an address or port...<%s> <%s> <%s> <> <> <>", fullName,
             line.szAddress, line.szPort);
      return;
    }
    if (!BrowsedValues(given, fullName)) return;
  }
  if (ipv6) {
    // The IPv4 line makes the entry; an IPv6 line only fills (or, removed, clears) its
    // IPv6 address: a scanner that loses its IPv6 address is still there.
    COsLnk* cache = m_poscosdevicelistCache != nullptr ? m_poscosdevicelistCache->Lnk() : nullptr;
    if (cache == nullptr) return;
    for (auto* e = static_cast<OsUsbFind*>(cache->LockFirst("COsDnsMonitor::PopenDataLinux", __FILE__, __LINE__, true));
         e != nullptr; e = static_cast<OsUsbFind*>(cache->Next(e))) {
      if (e->ulAdapterIndex != index || !OsDnsNameEqual(e->szMdnsName, fullName, sizeof e->szMdnsName)) continue;
      SStrCpy(e->szIpv6, sizeof e->szIpv6, line.chEvent == '-' ? "" : line.szAddress);
      if (OsInetPton(OS_INET_FAMILY_IPV6, e->szIpv6, e->abIpv6) == 0) memset(e->abIpv6, 0, sizeof e->abIpv6);
      break;
    }
    cache->Unlock();
    WriteNetList();
    return;
  }
  OsUsbFind entry{};
  SStrCpy(entry.szHost, sizeof entry.szHost, line.szHost);
  SStrCpy(entry.szLockPortOut, sizeof entry.szLockPortOut, line.szPort);
  SStrCpy(entry.szIpv4, sizeof entry.szIpv4, line.szAddress);
  OsDnsBrowserTxtQuoted(&entry, line.szTxt);
  OnAdapter(&entry, nic, index, fullName);
  BrowseAddEntry(&entry, "COsDnsMonitor::PopenDataLinux");
}
