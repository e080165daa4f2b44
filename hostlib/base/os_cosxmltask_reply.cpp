// Canned task replies and the readers of a task's header fields.
#include <cctype>
#include <cstring>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxmltask.h"
#include "hostlib/base/os_cosxmltaskimpl.h"

namespace {

#define OS_XMLTASK_REPLY(bytes, word)                           \
  "<task bytes='" bytes                                         \
  "' id='00000000000000000000' reply='00000000000000000000'>\n" \
  "\t<reportstatus>\n\t\t<status>" word "</status>\n\t</reportstatus>\n</task>"

constexpr char kSuccess[] = OS_XMLTASK_REPLY("00000000000000000158", "success");
constexpr char kFail[] = OS_XMLTASK_REPLY("00000000000000000155", "fail");
constexpr char kBusy[] = OS_XMLTASK_REPLY("00000000000000000155", "busy");
constexpr char kDisconnected[] = OS_XMLTASK_REPLY("00000000000000000163", "disconnected");
constexpr char kNotAvailable[] = OS_XMLTASK_REPLY("00000000000000000163", "notavailable");
constexpr char kNotOwner[] = OS_XMLTASK_REPLY("00000000000000000159", "notowner");
static_assert(sizeof kSuccess - 1 == 158 && sizeof kFail - 1 == 155 && sizeof kBusy - 1 == 155, "reply lengths");
static_assert(sizeof kDisconnected - 1 == 163 && sizeof kNotAvailable - 1 == 163 && sizeof kNotOwner - 1 == 159,
              "reply lengths");

// The header fields are searched only in the text's first characters.
constexpr size_t kHeaderWindow = 256;

// Decimal after optional white space and "+", saturating at the type's maximum;
// reading stops at the first non-digit (no digit reads as 0). A minus sign is
// refused: ids and lengths are never negative.
bool ParseUnsigned(const char* text, uint64_t* value) {
  while (isspace(static_cast<unsigned char>(*text))) ++text;
  if (*text == '-') return false;
  if (*text == '+') ++text;
  uint64_t result = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const unsigned digit = static_cast<unsigned>(*text - '0');
    result = result > (UINT64_MAX - digit) / 10 ? UINT64_MAX : result * 10 + digit;
  }
  *value = result;
  return true;
}

bool ReadField(const char* xml, uint64_t* out, const char* outName, const char* key) {
  if (!xml) {
    OS_XMLTASK_LOG(64, "a_szXml is null");
    return false;
  }
  if (!out) {
    OS_XMLTASK_LOG(64, "%s is null", outName);
    return false;
  }
  if (strncmp(xml, "<task ", 6) != 0) {
    OS_XMLTASK_LOG(64, "not an XML task");
    return false;
  }
  const char* hit = StrNstr(xml, key, kHeaderWindow);
  if (!hit) return false;
  const char* value = hit + strlen(key);
  // The length field must be closed; a cut-off header is no length.
  if (strcmp(key, "bytes='") == 0 && !strchr(value, '\'')) return false;
  uint64_t result = 0;
  if (!ParseUnsigned(value, &result)) return false;
  *out = result;
  return true;
}

}  // namespace

const char* OsXmlTaskReplySuccess() { return kSuccess; }
const char* OsXmlTaskReplyFail() { return kFail; }
const char* OsXmlTaskReplyBusy() { return kBusy; }
const char* OsXmlTaskReplyDisconnected() { return kDisconnected; }
const char* OsXmlTaskReplyNotAvailable() { return kNotAvailable; }
const char* OsXmlTaskReplyNotOwner() { return kNotOwner; }

bool OsXmlTaskGetId(const char* a_szXml, uint64_t* a_pu64Id) {
  return ReadField(a_szXml, a_pu64Id, "a_pu64Id", "id='");
}

bool OsXmlTaskGetReply(const char* a_szXml, uint64_t* a_pu64Reply) {
  return ReadField(a_szXml, a_pu64Reply, "a_pu64Reply", "reply='");
}

bool OsXmlTaskGetBytes(const char* a_szXml, uint64_t* a_pu64Bytes) {
  return ReadField(a_szXml, a_pu64Bytes, "a_pu64Bytes", "bytes='");
}
