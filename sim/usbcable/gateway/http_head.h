#pragma once
// The head of one HTTP/1.x request as the cable's test gateway reads it from a client
// on loopback: request line, the headers it acts on, and where the body starts.
#include <cstddef>
#include <cstdint>
#include <string>

namespace usbcable {

struct HttpHead {
  std::string method;
  std::string target;
  std::string path;        // the target's path without its leading '/' (an absolute URL's too)
  size_t headBytes = 0;    // the head's length, its blank line included
  uint64_t bodyBytes = 0;  // Content-Length (0 without one)
  bool expectContinue = false;
};

enum class HttpHeadResult {
  kMore,      // no blank line yet, and the head is still within kHttpMaxHead
  kDone,      // *head describes the request
  kBad,       // not a request this gateway takes
  kTooLarge,  // the head, or the body it announces, exceeds the limits
};

constexpr size_t kHttpMaxHead = 16384;

// Reads the head at the start of bytes; a body larger than maxBody is kTooLarge. A body
// sent in chunks is refused (kBad): every client of the gateway announces its length.
HttpHeadResult ParseHttpHead(const std::string& bytes, uint64_t maxBody, HttpHead* head);

}  // namespace usbcable
