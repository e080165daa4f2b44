#pragma once
// Checks one HTTP/1.1 request (the bytes of the request file) and derives the CGI
// environment, the script's API name and where the body begins. Pure: no files, no
// log lines; the processor reports what it finds.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Status ids of a request's outcome (the texts are the processor's table).
enum WirewebStatus : int32_t {
  kStatusUnknown = 0,
  kStatusSuccess = 1,
  kStatusNoInputFile = 2,
  kStatusEmptyHeader = 3,
  kStatusErrorProcessing = 4,
  kStatusNotThreeParams = 5,
  kStatusNotHttp11 = 6,
  kStatusInvalidMethod = 7,
  kStatusUnsupportedMethod = 8,
  kStatusUriFormat = 9,
  kStatusUriNotHttp = 10,
  kStatusUriNotUsb = 11,
  kStatusUriNotApi = 12,
  kStatusUriUnknownApi = 13,
  kStatusBadHeader = 14,
  kStatusInterrupted = 15,
  kStatusScriptFailed = 16,
  kStatusRedirectFailed = 17,
};

// CGI variable ids (index of the processor's name table).
enum CgiId : int32_t {
  kCgiAuthType = 0,
  kCgiContentLength,
  kCgiContentType,
  kCgiDocumentRoot,
  kCgiGatewayInterface,
  kCgiHttps,
  kCgiHttpHost,
  kCgiHttpCookie,
  kCgiHttpReferer,
  kCgiHttpSessionId,
  kCgiPathInfo,
  kCgiPathTranslated,
  kCgiQueryString,
  kCgiRemoteAddr,
  kCgiRemoteHost,
  kCgiRemoteIdent,
  kCgiRemoteUser,
  kCgiRequestMethod,
  kCgiScriptName,
  kCgiServerName,
  kCgiServerPort,
  kCgiServerProtocol,
  kCgiServerSoftware,
  kCgiHttpAccept,
};

struct RequestTables {
  std::map<int32_t, std::string> statusTexts;  // 18 rows
  std::map<int32_t, std::string> cgiNames;     // 24 rows
  std::map<std::string, int32_t> methods;      // 9 rows
  std::map<std::string, int32_t> headerNames;  // 12 rows
};
const RequestTables& WirewebTables();

struct ParsedRequest {
  int32_t status = kStatusUnknown;  // kStatusSuccess: checks passed, the script may run
  size_t lineCount = 0;
  std::string firstLine;
  std::string method;
  bool methodPassedOn = false;                                 // a method the script itself refuses (ids 5 to 8)
  std::string api;                                             // the fourth URI segment as written
  std::vector<std::pair<std::string, std::string>> variables;  // in order
  bool hasBody = false;
  size_t bodyOffset = 0;  // the body is every byte from here on
};

ParsedRequest ParseRequest(const char* data, size_t size);

// A copy of the bytes in which each "PCID=" value shows its first four characters
// and '*' for every further one (values end at '&', a blank, CR, LF or the end).
std::string MaskPcIds(const char* data, size_t size);
