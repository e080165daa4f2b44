// Button events: the Event thread takes each scanner event from the unsolicited queue,
// adds when, who, and the pressed button's program and owner from the buttons file, and
// publishes it as the client's ".events" record (one record, the newest).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostlib/base/os_clock.h"
#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/scanner/os_coswireweb_event.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costhread.h"

namespace {

constexpr size_t kRecord = 1024;

// The value of the first element tag after at (a CDATA wrapper removed), normalised with
// '/'; empty when absent, empty or longer than 511 characters.
void ButtonValue(const char* at, const char* open, const char* close, char* out, size_t size) {
  out[0] = 0;
  const char* start = strstr(at, open);
  if (!start) return;
  const char* end = strstr(start + strlen(open), close);
  if (!end) return;
  size_t raw = static_cast<size_t>(end - start - strlen(open));
  const char* value = start + strlen(open);
  if (raw >= 12 && strncmp(value, "<![CDATA[", 9) == 0 && strncmp(end - 3, "]]>", 3) == 0) raw -= 12;
  if (raw > 511 || raw >= size) return;
  if (!OsXmlGetTagValue(start, open, close, out, size, true)) {
    out[0] = 0;
    return;
  }
  (void)OsFilePathNormalize(out, '/');  // returns the length before collapsing
}

}  // namespace

size_t OsWirewebJsonPiece(const char* text, char* piece) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  if (*p == '"' || *p == '\\') {
    piece[0] = '\\';
    piece[1] = static_cast<char>(*p);
    piece[2] = 0;
    return 1;
  }
  if (*p < 0x20 || *p == 0x7F) {
    (void)snprintf(piece, 8, "\\u%04x", *p);
    return 1;
  }
  // U+0080 to U+009F (C2 80 to C2 9F) and U+2028/U+2029 (E2 80 A8/A9).
  if (p[0] == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F) {
    (void)snprintf(piece, 8, "\\u%04x", p[1]);
    return 2;
  }
  if (p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
    (void)snprintf(piece, 8, "\\u%04x", 0x2000u + (p[2] - 0x80u));
    return 3;
  }
  piece[0] = static_cast<char>(*p);
  piece[1] = 0;
  return 1;
}

void OsWirewebJsonString(char* out, size_t size, const char* text) {
  size_t used = 0;
  if (!size) return;
  out[0] = 0;
  for (const char* p = text ? text : ""; *p;) {
    char piece[8];
    const size_t taken = OsWirewebJsonPiece(p, piece);
    const size_t length = strlen(piece);
    // A value cut inside an escape would break the text: it ends before that escape.
    if (used + length >= size) break;
    memcpy(out + used, piece, length + 1);
    used += length;
    p += taken;
  }
}

bool OsWirewebInsertMembers(char* text, size_t size, const char* members) {
  // The event object's own opening brace: the first '{' outside a string.
  bool quoted = false;
  char* brace = nullptr;
  for (char* p = text; *p; ++p) {
    if (quoted) {
      if (*p == '\\' && p[1]) {
        ++p;
      } else if (*p == '"') {
        quoted = false;
      }
    } else if (*p == '"') {
      quoted = true;
    } else if (*p == '{') {
      brace = p;
      break;
    }
  }
  if (!brace) return false;
  const char* next = brace + 1;
  while (*next == ' ' || *next == '\t' || *next == '\r' || *next == '\n') ++next;
  // An empty object takes the members without the separating comma.
  const bool comma = *next != '}';
  const size_t add = strlen(members) + (comma ? 1 : 0);
  const size_t length = strlen(text);
  if (length + add >= size) return false;
  memmove(brace + 1 + add, brace + 1, length - static_cast<size_t>(brace + 1 - text) + 1);
  memcpy(brace + 1, members, strlen(members));
  if (comma) brace[add] = ',';
  return true;
}

void COsWireweb::Event(COsThread* thread) {
  m_lEventState = 0;
  for (bool running = true; running;) {
    (void)thread->EventWait(-1, __FILE__, __LINE__);  // a stop wakes it too
    running = thread->GetRunState() == 1;
    if (!m_poslnkUnsolicited) continue;
    // Producers wake the thread once per item, and wake-ups that come while it writes fold
    // into one: each wake-up publishes every item queued, in order. A stop comes after
    // the producers have ended, so what they received before it is published too.
    for (;;) {
      // Each item's text is taken over, so the removal frees nothing.
      auto* item =
          static_cast<OsWirewebReply*>(m_poslnkUnsolicited->LockFirst("COsWireweb::Event", __FILE__, __LINE__, true));
      char* taken = nullptr;
      if (item) {
        taken = item->pszReply;
        item->pszReply = nullptr;
        m_poslnkUnsolicited->Remove(item, false, false);
      }
      m_poslnkUnsolicited->Unlock();
      if (!item) break;
      if (!taken) continue;
      char text[kRecord];
      const bool fits = strlen(taken) < sizeof text;
      if (fits) SStrCpy(text, sizeof text, taken);
      OsMemFree(taken, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
      if (!fits || !strchr(text, '{')) continue;
      char* buttons = nullptr;
      uint32_t count = 0;
      if (OsFileReadFile(m_szButtonsFile, &buttons, true, 0, &count, 3000) == OS_STS_SUCCESS && buttons) {
        const char* event = strstr(text, "\"Event\":\"");
        const int number = event ? atoi(event + 9) : 0;
        char tag[64];
        (void)SStrPrintf(tag, sizeof tag, "<buttonnumber>%d</buttonnumber>", number);  // fits
        const char* at = number != 0 ? strstr(buttons, tag) : nullptr;
        if (at) {
          char value[512];
          char escaped[1100];
          char member[1200];
          ButtonValue(at, "<program>", "</program>", value, sizeof value);
          if (value[0]) {
            OsWirewebJsonString(escaped, sizeof escaped, value);
            (void)SStrPrintf(member, sizeof member, "\"program\":\"%s\"", escaped);  // fits
            (void)OsWirewebInsertMembers(text, sizeof text, member);                 // only while it fits
          }
          ButtonValue(at, "<owner>", "</owner>", value, sizeof value);
          if (value[0]) {
            OsWirewebJsonString(escaped, sizeof escaped, value);
            (void)SStrPrintf(member, sizeof member, "\"owner\":\"%s\"", escaped);  // fits
            (void)OsWirewebInsertMembers(text, sizeof text, member);               // only while it fits
          }
        }
      }
      if (buttons) OsMemFree(buttons, __FILE__, __LINE__, 0, true);
      char user[256];
      CopyUserName(user, sizeof user);
      char escaped[600];
      OsWirewebJsonString(escaped, sizeof escaped, user);
      char member[700];
      (void)SStrPrintf(member, sizeof member, "\"timestamp\":\"%llu\",\"username\":\"%s\"",
                       static_cast<unsigned long long>(OsTimeNow()), escaped);  // fits
      (void)OsWirewebInsertMembers(text, sizeof text, member);                  // only while it fits
      // The file layer logs its own failure.
      (void)OsFileWriteShared(m_szEventsFile, text, false, 10000);
      OS_TRACE("event>>> COsMonitorCache::ButtonEvent: <%s> <%s>", m_szEventsFile, text);
    }
  }
}
