/*
 * Recognises a complete request head at the front of a byte buffer and turns it into an HttpHead,
 * with small text helpers doing the checks. The caller passes everything received so far, starting
 * at the request line; no state is kept between calls, so after kMore the parse starts over on the
 * longer buffer. The result is built in a local and copied to *head only for kDone.
 */
#include "sim/usbcable/gateway/http_head.h"

#include <cctype>

namespace usbcable {

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trimmed(const std::string& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
  while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
  return text.substr(first, last - first);
}

// Where char is signed, bytes from 0x80 up are negative and fail the first test; elsewhere the
// second catches them. A space before a header's colon also fails here.
bool Token(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c <= ' ' || c >= 127 || c == ':') return false;
  return true;
}

// Decimal digits only, checked for overflow.
bool Number(const std::string& text, uint64_t* value) {
  // Nineteen digits give at most 9999999999999999999, which fits in 64 bits, so the loop below
  // cannot overflow.
  if (text.empty() || text.size() > 19) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = n;
  return true;
}

bool PathOf(const std::string& target, std::string* path) {
  std::string rest = target;
  const std::string scheme = "http://";
  if (Lower(rest.substr(0, scheme.size())) == scheme) {
    // The search starts after the scheme so that its own slashes are not found. Host plus "/a/b"
    // leaves "/a/b", stored as "a/b"; a host alone becomes "/", an empty path.
    const size_t slash = rest.find('/', scheme.size());
    rest = slash == std::string::npos ? "/" : rest.substr(slash);
  }
  if (rest.empty() || rest[0] != '/') return false;
  for (char c : rest)
    if (c <= ' ' || c >= 127) return false;
  *path = rest.substr(1);
  return true;
}

}  // namespace

HttpHeadResult ParseHttpHead(const std::string& bytes, uint64_t maxBody, HttpHead* head) {
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return bytes.size() > kHttpMaxHead ? HttpHeadResult::kTooLarge : HttpHeadResult::kMore;
  if (end + 4 > kHttpMaxHead) return HttpHeadResult::kTooLarge;
  HttpHead parsed;
  parsed.headBytes = end + 4;
  size_t at = bytes.find("\r\n");
  const std::string line = bytes.substr(0, at);
  const size_t first = line.find(' ');
  const size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
  if (second == std::string::npos || line.find(' ', second + 1) != std::string::npos) return HttpHeadResult::kBad;
  parsed.method = line.substr(0, first);
  parsed.target = line.substr(first + 1, second - first - 1);
  const std::string version = line.substr(second + 1);
  if (!Token(parsed.method) || version.compare(0, 7, "HTTP/1.") != 0 || version.size() != 8 ||
      !PathOf(parsed.target, &parsed.path)) {
    return HttpHeadResult::kBad;
  }
  bool haveLength = false;
  // The bound takes in the last header's own CRLF, so each find below succeeds. Without headers,
  // at is already end + 2 and the loop is skipped.
  for (at += 2; at < end + 2;) {
    const size_t next = bytes.find("\r\n", at);
    const std::string field = bytes.substr(at, next - at);
    at = next + 2;
    const size_t colon = field.find(':');
    if (colon == std::string::npos || !Token(field.substr(0, colon))) return HttpHeadResult::kBad;
    const std::string name = Lower(field.substr(0, colon));
    const std::string value = Trimmed(field.substr(colon + 1));
    if (name == "content-length") {
      uint64_t length = 0;
      // A repeated length is accepted only when it has the same value.
      if (!Number(value, &length) || (haveLength && length != parsed.bodyBytes)) return HttpHeadResult::kBad;
      haveLength = true;
      parsed.bodyBytes = length;
    } else if (name == "transfer-encoding") {
      return HttpHeadResult::kBad;
    } else if (name == "expect") {
      if (Lower(value) != "100-continue") return HttpHeadResult::kBad;
      parsed.expectContinue = true;
    }
  }
  // Checked after all headers, so a malformed head reports kBad even when its body is too large.
  if (parsed.bodyBytes > maxBody) return HttpHeadResult::kTooLarge;
  *head = parsed;
  return HttpHeadResult::kDone;
}

}  // namespace usbcable
