#pragma once
// The lines of the command-line DNS-SD browsers the discovery monitor can follow instead
// of its own sockets: the Linux resolver-browser's parseable output (fields separated by
// ";") and the "dns-sd" browser's columns (a 12-character time stamp, then fields
// separated by runs of blanks). Plain functions over one line each; a line is outside
// input and is read only within its length.
#include <cstddef>
#include <cstdint>

#include "hostlib/scanner/os_cosusbtypes.h"

// One used line of the Linux resolver-browser.
struct OsDnsBrowserLine {
  char chEvent;          // '=' a resolved service, '-' a removal
  uint32_t ulFields;     // fields found (at most 10)
  char szInterface[64];  // field 2
  char szProtocol[16];   // field 3: "IPv4" or "IPv6"
  char szInstance[256];  // field 4, its escapes undone
  char szHost[256];      // field 7, its escapes undone
  char szAddress[64];    // field 8
  char szPort[16];       // field 9
  char szTxt[1024];      // field 10: the quoted TXT strings
};

// Splits one line (length bytes, cut at a NUL; a trailing LF and CR dropped) at ";" into
// at most 10 fields, the tenth taking the rest. true for a resolved line ("=" with 10
// fields) and for a removal ("-" with at least 6 fields); other lines are not used.
bool OsDnsBrowserSplitLine(const char* line, size_t length, OsDnsBrowserLine* out);
// Undoes the browser's escapes in a name: "\DDD" (three decimal digits, at most 255) is
// that byte (a zero byte is left out), a backslash before any other character is that
// character. The result is cut to size.
void OsDnsBrowserUnescape(char* out, size_t size, const char* text, size_t length);
// The TXT key fields from the quoted strings of field 10: per key the text after the
// quote and the key (any letter case) up to the next quote.
void OsDnsBrowserTxtQuoted(OsUsbFind* entry, const char* txt);

// The "dns-sd" browser. Lines are terminated texts.
// A browse line (" Add " or " Rmv "): the interface index (-1 when the line ends before
// it) and the instance, the rest of the line after the service type, cut at CR or LF.
// false for a line shorter than the time stamp.
bool OsDnsSdBrowseLine(const char* line, int32_t* index, char* instance, size_t size);
// A resolve line of the instance on the interface: host (without its final ".") and port
// text; false when the line does not match.
bool OsDnsSdResolveLine(const char* line, const char* instance, const char* fullName, int32_t index, char* host,
                        size_t hostSize, char* port, size_t portSize);
// An address answer for host on the interface: the IPv4 text (at most 31 characters).
bool OsDnsSdAddressLine(const char* line, int32_t index, const char* host, char* ipv4, size_t size);
// A TXT answer for the full instance name on the interface: the record's bytes from the
// hexadecimal values after "bytes:" (at most size; more are cut) and their count.
bool OsDnsSdTxtLine(const char* line, int32_t index, const char* fullName, uint8_t* bytes, size_t size, size_t* count);
// The TXT key fields from a record's length-prefixed strings; a zero length ends them.
void OsDnsSdTxtApply(OsUsbFind* entry, const uint8_t* bytes, size_t count);
