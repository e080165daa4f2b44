// Network time: one SNTP query to a time server, and the reading of a time
// tool's offset line.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hostlib/base/os_logline.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/clock.h"
#include "hostlib/port/registry.h"
#include "hostlib/port/udp.h"
#include "hostlib/system/os_costime.h"
#include "hostlib/system/os_costimeimpl.h"


namespace {

constexpr size_t kServerSize = 256;
constexpr uint16_t kNtpPort = 123;
constexpr int32_t kReplyWaitMs = 5000;
constexpr size_t kPacketSize = 48;
// Seconds from 1900-01-01 (the NTP era) to 1970-01-01.
constexpr uint64_t kNtpToUnix = 2208988800ull;

// The server from the registry, cut at its first ','. false after logging.
bool ConfiguredServer(char* server, size_t size) {
  OsPortRegistryKey* key = OsPortRegistryOpen(1, "SYSTEM\\CurrentControlSet\\services\\W32Time\\Parameters");
  if (!key) {
    OS_TIME_LOG(1, "RegOpenKeyExW failed...");
    return false;
  }
  const bool found = OsPortRegistryQuery(key, "NtpServer", server, size);
  OsPortRegistryClose(key);
  if (!found) {
    OS_TIME_LOG(1, "RegQueryValueExW failed...");
    return false;
  }
  char* comma = strchr(server, ',');
  if (comma) *comma = '\0';
  return true;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port" in place; false for a bad port.
bool SplitServer(char* server, const char** host, uint16_t* port) {
  *host = server;
  *port = kNtpPort;
  char* colon = nullptr;
  if (server[0] == '[') {
    char* close = strchr(server, ']');
    if (!close) return false;
    *close = '\0';
    *host = server + 1;
    if (close[1] == ':')
      colon = close + 1;
    else if (close[1] != '\0')
      return false;
  } else if (strchr(server, ':') == strrchr(server, ':')) {
    colon = strchr(server, ':');  // more than one colon: a bare IPv6 address
  }
  if (!colon) return true;
  *colon = '\0';
  char* end = nullptr;
  const unsigned long number = strtoul(colon + 1, &end, 10);
  if (end == colon + 1 || *end != '\0' || number == 0 || number > 65535) return false;
  *port = static_cast<uint16_t>(number);
  return true;
}

// The calendar clock as an NTP 32.32 timestamp.
uint64_t NtpNow() {
  const int64_t ns = OsPortRealtimeNs();
  const uint64_t seconds = static_cast<uint64_t>(ns / 1000000000) + kNtpToUnix;
  const uint64_t fraction = (static_cast<uint64_t>(ns % 1000000000) << 32) / 1000000000u;
  return (seconds << 32) | fraction;
}

uint64_t ReadStamp(const uint8_t* at) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | at[i];
  return value;
}

void WriteStamp(uint8_t* at, uint64_t value) {
  for (int i = 7; i >= 0; --i, value >>= 8) at[i] = static_cast<uint8_t>(value);
}

// The clock offset of a server reply in whole seconds (the fraction dropped);
// false for a reply that does not answer our request or gives no valid time: a
// server that is not synchronised (leap indicator 3, stratum 0 for a
// kiss-of-death) or a reply missing a stamp.
bool ReplyOffset(const uint8_t* reply, long size, uint64_t sent, uint64_t received, int64_t* seconds) {
  const int leap = reply[0] >> 6;
  const int mode = reply[0] & 7;
  const int version = (reply[0] >> 3) & 7;
  const int stratum = reply[1];
  if (size < static_cast<long>(kPacketSize) || leap == 3 || mode != 4 || version < 1 || version > 4 || stratum < 1 ||
      stratum > 15 || ReadStamp(reply + 24) != sent) {
    return false;
  }
  const uint64_t serverReceived = ReadStamp(reply + 32);
  const uint64_t serverSent = ReadStamp(reply + 40);
  if (serverReceived == 0 || serverSent == 0) return false;
  // Differences of 32.32 stamps are exact across the NTP era's wrap.
  const int64_t there = static_cast<int64_t>(serverReceived - sent);
  const int64_t back = static_cast<int64_t>(serverSent - received);
  const int64_t offset = there / 2 + back / 2;
  *seconds = offset / (int64_t{1} << 32);
  return true;
}

// now (UTC) plus seconds into record: 0 or 1 (also for a sum past the calendar).
EOSSTS NowPlus(int64_t seconds, OsTimeRecord* record) {
  OsTimeRecord now{};
  int64_t t = 0;
  if (OsTimeGetUtc(&now, nullptr) != OS_STS_SUCCESS || OsTimeToTimet(&now, &t) != OS_STS_SUCCESS) return OS_STS_FAIL;
  if (__builtin_add_overflow(t, seconds, &t)) return OS_STS_FAIL;
  return OsTimeFromTimet(&t, record) == OS_STS_SUCCESS ? OS_STS_SUCCESS : OS_STS_FAIL;
}

// One SNTP exchange: 0, or 1 with the failure logged.
EOSSTS Query(const char* server, OsTimeRecord* record) {
  char copy[kServerSize];
  SStrCpy(copy, sizeof copy, server);
  const char* host = nullptr;
  uint16_t port = 0;
  if (!SplitServer(copy, &host, &port) || !host[0]) {
    OS_TIME_LOG(1, "Time failed...<%s>", server);
    return OS_STS_FAIL;
  }
  uint8_t request[kPacketSize] = {};
  request[0] = (4 << 3) | 3;  // version 4, client
  const uint64_t sent = NtpNow();
  WriteStamp(request + 40, sent);
  uint8_t reply[kPacketSize * 2] = {};
  const long got = OsPortUdpExchange(host, port, request, sizeof request, reply, sizeof reply, kReplyWaitMs);
  const uint64_t received = NtpNow();
  if (got < 0) {
    OS_TIME_LOG(1, "Time failed...<%s>", server);
    return OS_STS_FAIL;
  }
  int64_t seconds = 0;
  if (!ReplyOffset(reply, got, sent, received, &seconds) || NowPlus(seconds, record) != OS_STS_SUCCESS) {
    OS_TIME_LOG(1, "Couldn't read results for <%s>", server);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

}  // namespace

EOSSTS OsTimeGetNetwork(OsTimeRecord* record, const char* server) {
  if (!record) {
    OS_TIME_LOG(1, "a_ptimerecord is NULL...");
    return OS_STS_INVALID;
  }
  memset(record, 0, sizeof *record);
  char configured[kServerSize] = {};
  if (!server || !server[0]) {
    if (!ConfiguredServer(configured, sizeof configured)) return OS_STS_FAIL;
    server = configured;
  }
  if (Query(server, record) != OS_STS_SUCCESS) return OS_STS_FAIL;
  if (OsLogGetLevel() != 0) {
    OS_TIME_LOG(4, "Network time: %04d-%02d-%02d %02d:%02d:%02d.%03d", record->u16Year, record->u16Month,
                record->u16Day, record->u16Hour, record->u16Minute, record->u16Second, record->u16Millisecond);
  }
  return OS_STS_SUCCESS;
}

EOSSTS OsTimeFromStripchart(const char* text, OsTimeRecord* record) {
  if (!text || !text[0]) return OS_STS_INVALID;
  if (!record) return OS_STS_FAIL;
  long end = static_cast<long>(strlen(text)) - 1;
  while (end >= 0 && strchr("\t\n\r ", text[end])) --end;
  if (end <= 0 || text[end] != 's') return OS_STS_FAIL;
  long dot = end - 1;
  while (dot >= 0 && text[dot] != '.') --dot;
  if (dot <= 0) return OS_STS_FAIL;
  long sign = dot - 1;
  while (sign >= 0 && isdigit(static_cast<unsigned char>(text[sign]))) --sign;
  if (sign < 0 || (text[sign] != '-' && text[sign] != '+' && text[sign] != ' ')) return OS_STS_FAIL;
  char number[32] = {};
  if (dot - sign >= static_cast<long>(sizeof number)) return OS_STS_FAIL;
  memcpy(number, text + sign, static_cast<size_t>(dot - sign));
  errno = 0;
  const long long seconds = strtoll(number, nullptr, 10);
  if (errno == ERANGE) return OS_STS_FAIL;
  return NowPlus(seconds, record);
}
