// The DNS-SD service queries: the query message, its two forms, the thread that repeats
// them on a back-off schedule and marks the entries that have to answer again, and the
// names of record types and classes for the traces.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "hostlib/base/os_clock.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_logline.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosdnsmonitor.h"
#include "hostlib/scanner/os_cosdnsnics.h"
#include "hostlib/scanner/os_cosdnsnics_impl.h"
#include "hostlib/scanner/os_scannercfg.h"
#include "hostlib/system/os_costhread.h"

using scanner_cfg::CfgNumber;

namespace {

// The waits used when no fixed wait is configured: 1 s, 2 s, 4 s and so on up to 64 s, then 96 s.
// The index stops at the last row, so every later round waits 96 s.
const int32_t kBackoffMs[8] = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 96000};

// A replacement for the real wait and sleep; null means the real ones. Only the pointer is kept,
// so the clock must outlive its use here. It is atomic because the query thread loads it while
// another thread may call SetClock.
std::atomic<const OsDnsMonitorClock*> g_posclock{nullptr};

// The pointer is loaded once, so the null check and the call use the same clock even if SetClock
// runs in between. A clock without this hook falls back to the thread's own event wait.
EOSSTS ScheduleWait(COsThread* thread, int32_t ms) {
  const OsDnsMonitorClock* clock = g_posclock.load();
  if (clock != nullptr && clock->wait != nullptr) return clock->wait(clock->context, thread, ms);
  return thread->EventWait(ms, __FILE__, __LINE__);
}

void ScheduleSleep(int32_t ms) {
  const OsDnsMonitorClock* clock = g_posclock.load();
  if (clock != nullptr && clock->sleep != nullptr) {
    clock->sleep(clock->context, ms);
    return;
  }
  (void)OsSleep(ms, __FILE__, __LINE__);
}

// DNS fields are big-endian whatever the host's byte order: 0x8001 is written as 80 01.
void PutWord(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

uint16_t GetWord(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

struct NameRow {
  uint16_t value;
  const char* name;
};

const NameRow kTypes[] = {
    {1, "A"},         {2, "NS"},        {3, "MD"},         {4, "MF"},         {5, "CNAME"},      {6, "SOA"},
    {7, "MB"},        {8, "MG"},        {9, "MR"},         {10, "NULL"},      {11, "WKS"},       {12, "PTR"},
    {13, "HINFO"},    {14, "MINFO"},    {15, "MX"},        {16, "TXT"},       {17, "RP"},        {18, "AFSDB"},
    {19, "X25"},      {20, "ISDN"},     {21, "RT"},        {22, "NSAP"},      {23, "NSAPPTR"},   {24, "SIG"},
    {25, "KEY"},      {26, "PX"},       {27, "GPOS"},      {28, "AAAA"},      {29, "LOC"},       {30, "NXT"},
    {31, "EID"},      {32, "NIMLOC"},   {33, "SRV"},       {34, "ATMA"},      {35, "NAPTR"},     {36, "KX"},
    {37, "CERT"},     {38, "A6"},       {39, "DNAME"},     {40, "SINK"},      {41, "OPT"},       {43, "DS"},
    {46, "RRSIG"},    {47, "NSEC"},     {48, "DNSKEY"},    {49, "DHCID"},     {100, "UINFO"},    {101, "UID"},
    {102, "GID"},     {103, "UNSPEC"},  {248, "ADDRS"},    {249, "TKEY"},     {250, "TSIG"},     {251, "IXFR"},
    {252, "AXFR"},    {253, "MAILB"},   {254, "MAILA"},    {255, "ALL"},      {65281, "WINS"},   {65282, "WINSR"},
};

// The QU rows are the QM values with the top bit set, which in a multicast DNS question asks for a
// unicast answer: 1 + 32768 = 32769, and 255 + 32768 = 33023.
const NameRow kClasses[] = {
    {1, "INTERNET/QM"},     {2, "CSNET/QM"},     {3, "CHAOS/QM"},  {4, "HESIOD/QM"},
    {254, "NONE/QM"},       {255, "ALL/QM"},     {32769, "INTERNET/QU"}, {32770, "CSNET/QU"},
    {32771, "CHAOS/QU"},    {32772, "HESIOD/QU"}, {33022, "NONE/QU"},     {33023, "ALL/QU"},
};

// Three threads name types and classes: each writes its fallback into its own text.
const char* Lookup(const NameRow* rows, size_t count, uint16_t value, char* fallback) {
  for (size_t i = 0; i < count; ++i)
    if (rows[i].value == value) return rows[i].name;
  // The fallback must hold 16 bytes. The longest text, 0xffff, needs 7 with its terminator.
  snprintf(fallback, 16, "0x%x", value);
  return fallback;
}

}  // namespace

void COsDnsMonitor::SetClock(const OsDnsMonitorClock* clock) { g_posclock.store(clock); }

// An unknown value comes back in a per-thread text that the next unknown type on the same thread
// overwrites. ClassName has its own text, so one printf can take both results.
const char* COsDnsMonitor::TypeName(uint16_t type) {
  thread_local char text[16];
  return Lookup(kTypes, sizeof kTypes / sizeof kTypes[0], type, text);
}

const char* COsDnsMonitor::ClassName(uint16_t rrclass) {
  thread_local char text[16];
  return Lookup(kClasses, sizeof kClasses / sizeof kClasses[0], rrclass, text);
}

// Hands out a zeroed message with only the id set and the position just past the 12-byte header.
// Zero flags make it a standard query, and the question count starts at 0 for AddQuestion to
// raise. The caller releases it with QueryFree.
uint8_t* COsDnsMonitor::QueryNew(uint8_t** position, uint16_t* id, bool keepId) {
  auto* message = static_cast<uint8_t*>(OsMemAlloc(OS_DNSQUERY_SIZE, __FILE__, __LINE__, 0, true, "COsDnsMonitor"));
  if (message == nullptr) return nullptr;
  memset(message, 0, OS_DNSQUERY_SIZE);
  // The caller's id is used only with keepId; otherwise it is the low 16 bits of the time.
  // ServiceQuery passes 0 and keeps it for multicast, so those queries carry id 0.
  uint16_t value = id != nullptr && keepId ? *id : static_cast<uint16_t>(OsTimeNow() & 0xFFFF);
  if (id != nullptr) *id = value;
  PutWord(message, value);
  if (position != nullptr) *position = message + 12;
  return message;
}

// Takes the address of the pointer so it can be cleared: a second call on the same variable does
// nothing.
void COsDnsMonitor::QueryFree(uint8_t** message) {
  if (message == nullptr || *message == nullptr) return;
  OsMemFree(*message, __FILE__, __LINE__, 0, true);
  *message = nullptr;
}

bool COsDnsMonitor::AddQuestion(uint8_t* message, uint8_t** position, const char* name, uint16_t type,
                                uint16_t rrclass) {
  if (message == nullptr || position == nullptr || *position == nullptr || name == nullptr) return false;
  char text[256];
  SStrCpy(text, sizeof text, name);
  // The question is built aside first, so one that would not fit leaves the message as it was.
  uint8_t question[256 + 6];
  size_t used = 0;
  char* context = nullptr;
  // Each label is written as a length byte and its characters, closed by a zero byte.
  // "_scan._tcp.local" becomes 5 _scan 4 _tcp 5 local 0, 18 bytes, and 22 with type and class.
  for (char* label = SStrTok(text, ".", &context); label != nullptr; label = SStrTok(nullptr, ".", &context)) {
    const size_t length = strlen(label);
    if (length == 0) continue;
    // A label holds at most 63 bytes, and the whole encoded name at most 255 with its length bytes
    // and closing zero. With the 4 bytes of type and class the question needs at most 259 of its
    // 262 bytes.
    if (length > 63 || used + 1 + length + 1 > 255) return false;
    question[used++] = static_cast<uint8_t>(length);
    memcpy(question + used, label, length);
    used += length;
  }
  question[used++] = 0;
  PutWord(question + used, type);
  PutWord(question + used + 2, rrclass);
  used += 4;
  const size_t at = static_cast<size_t>(*position - message);
  if (at < 12 || at + used > OS_DNSQUERY_SIZE) return false;
  memcpy(*position, question, used);
  *position += used;
  // Bytes 4 and 5 are the header's question count. It rises only once the question is in place, so
  // count and content agree after a refusal too.
  PutWord(message + 4, static_cast<uint16_t>(GetWord(message + 4) + 1));
  return true;
}

// Returns 1 when no service name is set, 7 when any write returned 7, otherwise 0. A 7 is
// remembered while the remaining repetitions and the other form still go out. A count of 0 sends
// nothing.
uint32_t COsDnsMonitor::ServiceQuery(uint32_t flags, uint32_t count, int32_t pauseMs) {
  if (m_aszServiceNames[0][0] == '\0') return 1;
  uint32_t result = 0;
  const uint32_t forms[2] = {OS_DNSQUERY_UNICAST, OS_DNSQUERY_MULTICAST};
  for (uint32_t form : forms) {
    if ((flags & form) == 0) continue;
    const bool unicast = form == OS_DNSQUERY_UNICAST;
    for (uint32_t i = 0; i < count; ++i) {
      // The pause lies between repetitions of one form: a count of 3 pauses twice.
      if (i > 0) ScheduleSleep(pauseMs);
      uint8_t* position = nullptr;
      uint16_t id = 0;
      uint8_t* message = QueryNew(&position, &id, !unicast);
      if (message == nullptr) continue;  // nothing sent in this repetition
      // All names share one message, and the list ends at the first empty slot. A question that
      // does not fit is left out and the rest are still sent. Type 12 is PTR.
      for (size_t n = 0; n < OS_DNSMONITOR_NAMES && m_aszServiceNames[n][0] != '\0'; ++n)
        (void)AddQuestion(message, &position, m_aszServiceNames[n], 12, unicast ? 0x8001 : 1);
      if (m_poscosdnsnics != nullptr &&
          m_poscosdnsnics->Write(message, static_cast<size_t>(position - message), unicast) == 7)
        result = 7;
      QueryFree(&message);
    }
  }
  return result;
}

uint32_t COsDnsMonitor::MonitorServiceQuery(COsThread* thread) {
  auto* monitor = static_cast<COsDnsMonitor*>(thread->GetArg());
  int32_t wait = CfgNumber(OS_CFGTAG_FORCENETSURPRISEREMOVALWAIT, 0);
  int32_t steps = CfgNumber(OS_CFGTAG_FORCENETSURPRISEREMOVALRETRY, 0);
  const int32_t stepMs = CfgNumber(OS_CFGTAG_FORCENETSURPRISEREMOVALTIMEOUT, 0);
  monitor->m_bSurpriseRunning = 1;
  monitor->m_bSurpriseStarted = 1;
  if (steps < 1) steps = 1;
  if (stepMs < 10) steps = 10;
  // This first query goes out before any entry is marked, so silence after it costs no entry a
  // countdown step.
  if (monitor->ServiceQuery(OS_DNSQUERY_UNICAST, 1, 0) == 7) OS_LOG(1, "usbpnp>>> MonitorServiceQuery lost a socket...");
  size_t index = 0;
  while (monitor->m_poscosdnsnics != nullptr) {
    if (thread->GetRunState() != 1) break;
    const bool trace = OsDnsMdnsTrace();
    int32_t ms = wait;
    if (wait != 0) {
      index = 0;
    } else {
      ms = kBackoffMs[index];
      if (index + 1 < 8) ++index;
    }
    if (trace) {
      OS_LOG(4, "usbpbp>>> ***************************");
      OS_LOG(4, "usbpbp>>> wait %d", ms);
    }
    (void)ScheduleWait(thread, ms);
    // The wait can end because the thread is being stopped, so the state is read again before any
    // entry is marked.
    if (thread->GetRunState() != 1) break;
    bool stopped = false;
    COsLnk* cache = monitor->m_poscosdevicelistCache != nullptr ? monitor->m_poscosdevicelistCache->Lnk() : nullptr;
    if (cache != nullptr) {
      // Marks are set before the query goes out. An answer clears its entry's mark in
      // AddServiceRecord; marking after the query could hit entries that had just answered.
      for (auto* e = static_cast<OsUsbFind*>(cache->LockFirst("COsDnsMonitor::SurpriseRemoval", __FILE__, __LINE__, true));
           e != nullptr; e = static_cast<OsUsbFind*>(cache->Next(e))) {
        if (thread->GetRunState() != 1) {
          stopped = true;
          break;
        }
        if (e->eosusbwire != OS_USBWIRE_STATICIP) e->bSurpriseRemoval = 1;
      }
      // Leaving the loop early comes through here as well, so the cache is unlocked before stopped
      // is tested.
      cache->Unlock();
    }
    if (stopped) break;
    if (monitor->ServiceQuery(static_cast<uint32_t>(CfgNumber(OS_CFGTAG_FORCEMONITORSERVICEQUERYPING, 0)),
                              static_cast<uint32_t>(CfgNumber(OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEAT, 0)),
                              CfgNumber(OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEATDELAY, 0)) == 7)
      OS_LOG(1, "usbpnp>>> MonitorServiceQuery lost a socket...");
    // The time left for answers is cut into short sleeps so that a stop is noticed after one step,
    // not after the whole period.
    for (int32_t s = 0; s < steps && !stopped; ++s) {
      ScheduleSleep(stepMs);
      stopped = thread->GetRunState() != 1;
    }
    if (stopped) break;
    // Runs only after the time for answers, so entries still marked are the ones that stayed
    // silent this round.
    monitor->SurpriseCountdown();
  }
  monitor->m_bSurpriseRunning = 0;
  thread->Exit();
  return 0;
}
