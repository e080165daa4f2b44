// The gateway's reader of HTTP request heads: a table of heads it takes or refuses, and
// every prefix of a whole request asks for more rather than deciding early.
#include "sim/usbcable/gateway/http_head.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using usbcable::HttpHead;
using usbcable::HttpHeadResult;
using usbcable::ParseHttpHead;

// Each row goes through the parser in one call with a fresh HttpHead. Two rows pin the head limit
// from both sides: a complete head longer than kHttpMaxHead, and kHttpMaxHead + 1 bytes with no
// line end, which must be refused rather than answered with kMore.
TEST(GatewayHttpHead, TakesWhatCurlSendsAndRefusesTheRest) {
  const struct {
    const char* name;
    std::string bytes;
    HttpHeadResult result;
    // The defaults from here on let rows that are not kDone stop after the result; the loop never
    // compares these fields for them.
    std::string method = {}, path = {};
    uint64_t body = 0;
    bool expectContinue = false;
  } rows[] = {
      {"get", "GET /api/config/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n", HttpHeadResult::kDone,
       "GET", "api/config/settings", 0, false},
      {"absolute", "DELETE http://usb/api/scanner/event?PCID=1 HTTP/1.0\r\n\r\n", HttpHeadResult::kDone, "DELETE",
       "api/scanner/event?PCID=1", 0, false},
      {"post", "POST /api/config HTTP/1.1\r\ncontent-length:  7 \r\nExpect: 100-continue\r\n\r\n{\"a\":1}",
       HttpHeadResult::kDone, "POST", "api/config", 7, true},
      {"same length twice", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n", HttpHeadResult::kDone,
       "POST", "", 2, false},
      {"lengths differ", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", HttpHeadResult::kBad},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", HttpHeadResult::kBad},
      {"length overflows", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", HttpHeadResult::kBad},
      {"body too large", "POST / HTTP/1.1\r\nContent-Length: 2097153\r\n\r\n", HttpHeadResult::kTooLarge},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", HttpHeadResult::kBad},
      {"other expectation", "POST / HTTP/1.1\r\nExpect: magic\r\n\r\n", HttpHeadResult::kBad},
      {"no version", "GET /\r\n\r\n", HttpHeadResult::kBad},
      {"other protocol", "GET / HTTP/2.0\r\n\r\n", HttpHeadResult::kBad},
      {"relative target", "GET api HTTP/1.1\r\n\r\n", HttpHeadResult::kBad},
      {"extra blank", "GET  / HTTP/1.1\r\n\r\n", HttpHeadResult::kBad},
      {"field without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", HttpHeadResult::kBad},
      {"head too long", "GET / HTTP/1.1\r\nX: " + std::string(usbcable::kHttpMaxHead, 'x') + "\r\n\r\n",
       HttpHeadResult::kTooLarge},
      {"no end yet", "GET / HTTP/1.1\r\nHost: x\r\n", HttpHeadResult::kMore},
      {"endless head", std::string(usbcable::kHttpMaxHead + 1, 'G'), HttpHeadResult::kTooLarge},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HttpHead head;
    // The body limit passed is 2097152, so the row declaring 2097153 is one byte over. A mismatch
    // ends the whole test, leaving later rows untried.
    ASSERT_EQ(ParseHttpHead(row.bytes, 2097152, &head), row.result);
    if (row.result != HttpHeadResult::kDone) continue;
    EXPECT_EQ(head.method, row.method);
    EXPECT_EQ(head.path, row.path);
    // This is the declared length, not the bytes present: the row with the same length twice
    // expects 2 with nothing after its head.
    EXPECT_EQ(head.bodyBytes, row.body);
    EXPECT_EQ(head.expectContinue, row.expectContinue);
    // headBytes counts through the blank line, so in the "post" row it must stop before the 7 body
    // bytes.
    EXPECT_EQ(row.bytes.substr(head.headBytes - 4, 4), "\r\n\r\n");
  }
}

TEST(GatewayHttpHead, EveryPrefixOfARequestAsksForMore) {
  const std::string request =
      "POST /api/config/settings HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Length: 7\r\n"
      "Content-Type: application/json\r\n\r\n";
  // Runs from the empty input to the request lacking only its last "\n".
  for (size_t n = 0; n < request.size(); ++n) {
    HttpHead head;
    EXPECT_EQ(ParseHttpHead(request.substr(0, n), 2097152, &head), HttpHeadResult::kMore) << n;
  }
  HttpHead head;
  // Content-Length is 7 but no body follows, so kDone depends on the head alone.
  EXPECT_EQ(ParseHttpHead(request, 2097152, &head), HttpHeadResult::kDone);
  EXPECT_EQ(head.headBytes, request.size());
}

}  // namespace
