// Fuzz target of the reader of a client's events record, in both forms (JSON object and
// the service's <events> record): every field ends inside itself, a refused text leaves
// the record empty, the texts are lower-cased where they must be, and the documents the
// record gives fit, carry no markup from it and are well-formed.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/scanner/os_cosmonitor.h"
#include "hostlib/scanner/os_cosmonitor_callbacks.h"

namespace {

void Terminated(const char* field, size_t size) {
  if (strnlen(field, size) >= size) abort();
}
void Lowered(const char* field) {
  for (; *field != '\0'; ++field)
    if (isupper(static_cast<unsigned char>(*field))) abort();
}
// Outside its tags and CDATA sections the document holds no '&' and no '>': the values
// it took from the record are well-formed character data for any XML reader.
void WellFormedText(const char* document) {
  for (const char* p = document; *p != '\0';) {
    if (strncmp(p, "<![CDATA[", 9) == 0) {
      const char* end = strstr(p + 9, "]]>");
      if (end == nullptr) abort();
      p = end + 3;
    } else if (*p == '<') {
      const char* end = strchr(p, '>');
      if (end == nullptr) abort();
      p = end + 1;
    } else if (*p == '&' || *p == '>') {
      abort();
    } else {
      ++p;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  if (size > 256 * 1024) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  OsMonitorEventsRecord record;
  memset(&record, 0x5a, sizeof record);
  const bool read = OsMonitorReadEventsRecord(text.c_str(), &record);
  Terminated(record.szUserName, sizeof record.szUserName);
  Terminated(record.szSource, sizeof record.szSource);
  Terminated(record.szEvent, sizeof record.szEvent);
  Terminated(record.szOwner, sizeof record.szOwner);
  Terminated(record.szProgram, sizeof record.szProgram);
  if (record.bHasUserName > 1) abort();
  if (!read) {
    const OsMonitorEventsRecord empty{};
    if (memcmp(&record, &empty, sizeof record) != 0) abort();
    return 0;
  }
  Lowered(record.szSource);
  Lowered(record.szEvent);
  char document[COsMonitor::kCallbackTextSize];
  const bool built = OsMonitorEventIsButton(record.szEvent)
                         ? OsMonitorClientButtonDocument(document, sizeof document, record.szUserName, record.szOwner,
                                                         record.szSource, record.szEvent)
                         : OsMonitorClientEventDocument(document, sizeof document, record.szEvent, record.szUserName,
                                                        record.szSource);
  if (!built) abort();  // the fields are bounded: every document fits
  // The record's values add no element and end no CDATA section.
  size_t opens = 0;
  size_t cdataEnds = 0;
  for (const char* p = document; (p = strchr(p, '<')) != nullptr; ++p) ++opens;
  for (const char* p = document; (p = strstr(p, "]]>")) != nullptr; ++p) ++cdataEnds;
  const bool button = strstr(document, "<owner>") != nullptr;
  const bool source = strstr(document, "<source>") != nullptr;
  // Tags of the form, plus the "<" a CDATA value may hold (user name, owner).
  size_t inCdata = 0;
  for (const char* p = record.szUserName; (p = strchr(p, '<')) != nullptr; ++p) ++inCdata;
  if (button)
    for (const char* p = record.szOwner; (p = strchr(p, '<')) != nullptr; ++p) ++inCdata;
  const size_t tags = button ? 14 : (source ? 9 : 7);
  if (opens > tags + inCdata) abort();
  if (cdataEnds != (button ? 2u : 1u)) abort();
  WellFormedText(document);
  return 0;
}
