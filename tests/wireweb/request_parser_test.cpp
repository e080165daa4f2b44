// The checks of a request and the CGI environment it gives.
#include <gtest/gtest.h>

#include "tests/support/damaged_input.h"
#include "tests/wireweb/support/wireweb_fixture.h"
#include "wireweb/RequestParser.h"

namespace {

ParsedRequest Parse(const std::string& text) { return ParseRequest(text.data(), text.size()); }

// Keeps the order and repeats a name that occurs twice, as the variables are a list of pairs and
// not a map.
std::vector<std::string> Names(const ParsedRequest& request) {
  std::vector<std::string> names;
  for (const auto& variable : request.variables) names.push_back(variable.first);
  return names;
}

TEST(RequestParser, TablesHaveTheirRows) {
  // Only the row counts are pinned here, so an added or dropped row fails while a changed text
  // passes.
  const RequestTables& tables = WirewebTables();
  EXPECT_EQ(tables.statusTexts.size(), 18u);
  EXPECT_EQ(tables.cgiNames.size(), 24u);
  EXPECT_EQ(tables.methods.size(), 9u);
  EXPECT_EQ(tables.headerNames.size(), 12u);
}

TEST(RequestParser, RequestLinesAndUris) {
  struct Case {
    std::string line;
    int32_t status;
    std::string api;
  };
  // API names match in any letter case, and api keeps the spelling of the URI: /API/CONFIG/ gives
  // "CONFIG". Methods match exactly, so "get" is refused. Runs of blanks and doubled slashes are
  // accepted, but something must follow the API name: /api/config alone is kStatusUriFormat. Every
  // refused row leaves api empty.
  const Case cases[] = {
      {"GET http://usb/api/config/settings HTTP/1.1", kStatusSuccess, "config"},
      {"GET http://usb/api/config HTTP/1.1", kStatusUriFormat, ""},
      {"GET HTTP://USB/API/CONFIG/settings HTTP/1.1", kStatusSuccess, "CONFIG"},
      {"GET http://usb/api/Config/settings HTTP/1.1", kStatusSuccess, "Config"},
      {"GET  http://usb//api/session/x/y?q   HTTP/1.1", kStatusSuccess, "session"},
      {"get http://usb/api/config/settings HTTP/1.1", kStatusInvalidMethod, ""},
      {"HTTP_UNKNOWN http://usb/api/config/settings HTTP/1.1", kStatusInvalidMethod, ""},
      {"OPTIONS http://usb/api/config/settings HTTP/1.1", kStatusSuccess, "config"},
      {"GET http://usb/api/config/settings HTTP/1.0", kStatusNotHttp11, ""},
      {"GET http://usb/api/config/settings?PCID=0123456789 x HTTP/1.1", kStatusNotThreeParams, ""},
      {"GET HTTP/1.1", kStatusNotThreeParams, ""},
      {"GET ftp://usb/api/config/x HTTP/1.1", kStatusUriNotHttp, ""},
      {"GET http://host/api/config/x HTTP/1.1", kStatusUriNotUsb, ""},
      {"GET http://usb/apis/config/x HTTP/1.1", kStatusUriNotApi, ""},
      {"GET http://usb/api/other/x HTTP/1.1", kStatusUriUnknownApi, ""},
      {"G", kStatusEmptyHeader, ""},
      {"", kStatusEmptyHeader, ""},
  };
  for (const Case& item : cases) {
    // Request adds the same Host line and empty line each time, so the rows differ in their
    // request line alone.
    const ParsedRequest request = Parse(Request(item.line));
    EXPECT_EQ(request.status, item.status) << item.line;
    EXPECT_EQ(request.api, item.api) << item.line;
  }
  EXPECT_TRUE(Parse(Request("HEAD http://usb/api/config/settings HTTP/1.1")).methodPassedOn);
  EXPECT_FALSE(Parse(Request("POST http://usb/api/config/settings HTTP/1.1")).methodPassedOn);
}

TEST(RequestParser, EnvironmentInOrderWithHeadersBehind) {
  const ParsedRequest request =
      Parse(Request("GET http://usb/api/scanner/event/deeper?PCID=x&b=c HTTP/1.1",
                    "Host: USB\r\nServer: srv\r\nX-Other: ignored\r\nRequest: POST\r\nCookie: a: b\r\n"));
  ASSERT_EQ(request.status, kStatusSuccess);
  // SCRIPT_NAME takes the first two parts of the path and PATH_INFO just the third, so "deeper"
  // shows up in DOCUMENT_ROOT alone, which holds path and query together. Header variables follow
  // in the order of their lines. X-Other gives none, and "Request: POST" adds a second
  // REQUEST_METHOD behind the first instead of replacing it. The cookie is cut at its first ": "
  // and keeps the later one.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"REQUEST_METHOD", "GET"},      {"SCRIPT_NAME", "/api/scanner"},
      {"PATH_INFO", "/event"},        {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"SERVER_PORT", "80"},          {"DOCUMENT_ROOT", "/api/scanner/event/deeper?PCID=x&b=c"},
      {"QUERY_STRING", "PCID=x&b=c"}, {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"HTTP_HOST", "USB"},           {"SERVER_NAME", "srv"},
      {"REQUEST_METHOD", "POST"},     {"HTTP_COOKIE", "a: b"},
  };
  EXPECT_EQ(request.variables, expected);
  // Lines that run out without an ending line: no body, the script runs all the same.
  const ParsedRequest open = Parse("GET http://usb/api/config/settings HTTP/1.1\r\nHost: USB");
  EXPECT_EQ(open.status, kStatusSuccess);
  EXPECT_FALSE(open.hasBody);
  // A header line without ": " refuses the request and keeps none of its variables.
  const ParsedRequest bad =
      Parse(Request("GET http://usb/api/config/settings HTTP/1.1", "Host: USB\r\nContent-Type:application/json\r\n"));
  EXPECT_EQ(bad.status, kStatusBadHeader);
  EXPECT_TRUE(Names(bad).empty());
}

TEST(RequestParser, BodyIsEveryByteBehindTheEmptyLine) {
  // Holds what reading by lines would lose or change: a carriage return, a leading slash, an empty
  // line and an end without a line feed.
  const std::string body = "line one\r\n/slash line\n\nlast";
  const std::string text = Request("POST http://usb/api/config/settings HTTP/1.1", "Host: USB\r\n", body);
  const ParsedRequest request = Parse(text);
  // Must stop the test on failure, since the offset below has a meaning only with a body.
  ASSERT_TRUE(request.hasBody);
  EXPECT_EQ(text.substr(request.bodyOffset), body);
  // The ending line without a line feed: an empty body.
  const ParsedRequest bare = Parse("GET http://usb/api/config/settings HTTP/1.1\r\nHost: USB\r\n\r");
  ASSERT_TRUE(bare.hasBody);
  // An offset equal to the size is valid and means no body bytes, so code that uses it must not
  // read at that position unchecked.
  EXPECT_EQ(bare.bodyOffset, std::string("GET http://usb/api/config/settings HTTP/1.1\r\nHost: USB\r\n\r").size());
}

TEST(RequestParser, PcIdsAreMaskedBehindTheirFirstFourCharacters) {
  // A value ends at '&', a blank or the carriage return. Each further character becomes one '*',
  // so the length stays the same: "abcdef" gives "abcd**", while "01" is too short to be masked.
  // Every id in the text is treated, not just the first.
  const std::pair<std::string, std::string> cases[] = {
      {"GET /x?PCID=0123456789 HTTP/1.1", "GET /x?PCID=0123****** HTTP/1.1"},
      {"a?PCID=01&PCID=abcdef\r\n", "a?PCID=01&PCID=abcd**\r\n"},
      {"PCID=", "PCID="},
      {"no id", "no id"},
  };
  for (const auto& item : cases) EXPECT_EQ(MaskPcIds(item.first.data(), item.first.size()), item.second);
}

TEST(RequestParser, DamagedRequestsAreReadSafely) {
  const std::string valid = Request("POST http://usb/api/config/settings?PCID=abcdef HTTP/1.1",
                                    "Host: USB\r\nContent-Length: 4\r\nCookie: c\r\n", "body\n/x");
  // The undamaged text must pass first, or the damaged ones might exercise nothing but an early
  // refusal.
  ASSERT_EQ(Parse(valid).status, kStatusSuccess);
  FeedDamagedInput(valid, DamagedInputEnd::kExact, [](char* data, size_t size) {
    const ParsedRequest request = ParseRequest(data, size);
    if (request.hasBody) {
      // Equal is allowed: it is the empty body. The status is left open, as a damaged request may
      // still be a valid one.
      EXPECT_LE(request.bodyOffset, size);
    }
    (void)MaskPcIds(data, size);
  });
}

}  // namespace
