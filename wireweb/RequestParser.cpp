/*
 * Takes a request apart from its first line to the blank line before the body, and stops at the
 * first check that fails, with a status that names it. Each accepted piece is added to an ordered
 * list of CGI names and values, which the processor turns into the script's environment. The
 * names, methods and known headers come from one set of tables, built once and shared with the
 * processor. The masking of PCID values is separate from the parsing and serves the log dumps.
 */
#include "wireweb/RequestParser.h"

#include "Shared/common/src/StringFileUtils.h"

// Built on the first call and kept until the process ends, so callers may hold on to the
// reference.
const RequestTables& WirewebTables() {
  static const RequestTables tables = [] {
    RequestTables t;
    // The keys are the WirewebStatus values. Row 0 must stay, because StatusText falls back to it
    // with at(), which throws when the row is missing.
    t.statusTexts = {
        {0, "Unknown"},
        {1, "Success"},
        {2, "No Input File"},
        {3, "Empty Header/input missing"},
        {4, "Error Processing HTTP"},
        {5, "First Line Not Three Params"},
        {6, "Not HTTP/1.1"},
        {7, "Invalid Method"},
        {8, "Unsupported Method"},
        {9, "URI format not correct, http://usb/api/scanner/settings?param1&param2=yada..."},
        {10, "URI only supports HTTP"},
        {11, "must be http://usb..."},
        {12, "must be http://usb/api..."},
        {13, "must be one of our supported api's (config, scanner, session)"},
        {14, "Header has an invalid value, must be of type: Name:Value"},
        {15, "USBData available on processing of another command - force exit"},
        {16, "Internal Server Error, Wireweb spawn of Web API crashed"},
        {17, "Error Redirecting StdOut to file"},
    };
    // The position is the CgiId, so the order must follow that enum: QUERY_STRING stands at 12,
    // the value of kCgiQueryString.
    const char* const names[] = {
        "AUTH_TYPE",    "CONTENT_LENGTH", "CONTENT_TYPE", "DOCUMENT_ROOT",   "GATEWAY_INTERFACE", "HTTPS",
        "HTTP_HOST",    "HTTP_COOKIE",    "HTTP_REFERER", "HTTP_SESSIONID",  "PATH_INFO",         "PATH_TRANSLATED",
        "QUERY_STRING", "REMOTE_ADDR",    "REMOTE_HOST",  "REMOTE_IDENT",    "REMOTE_USER",       "REQUEST_METHOD",
        "SCRIPT_NAME",  "SERVER_NAME",    "SERVER_PORT",  "SERVER_PROTOCOL", "SERVER_SOFTWARE",   "HTTP_ACCEPT"};
    for (int32_t i = 0; i < 24; ++i) t.cgiNames[i] = names[i];
    // The ids carry meaning for ParseRequest: 0 is refused, and those above 4 are marked as passed
    // on to the script.
    t.methods = {{"HTTP_UNKNOWN", 0}, {"GET", 1},  {"PUT", 2},   {"POST", 3},   {"DELETE", 4},
                 {"OPTIONS", 5},      {"HEAD", 6}, {"TRACE", 7}, {"CONNECT", 8}};
    t.headerNames = {{"Authorization", kCgiAuthType},   {"Content-Length", kCgiContentLength},
                     {"Content-Type", kCgiContentType}, {"Host", kCgiHttpHost},
                     {"Cookie", kCgiHttpCookie},        {"Referer", kCgiHttpReferer},
                     {"SessionID", kCgiHttpSessionId},  {"Request", kCgiRequestMethod},
                     {"Server", kCgiServerName},        {"Port", kCgiServerPort},
                     {"Protocol", kCgiServerProtocol},  {"Accept", kCgiHttpAccept}};
    return t;
  }();
  return tables;
}

namespace {

// An id without a row in cgiNames makes at() throw.
void Add(ParsedRequest& request, int32_t id, const std::string& value) {
  request.variables.emplace_back(WirewebTables().cgiNames.at(id), value);
}

// The URI from the '/' behind its host segment (the second non-empty segment).
std::string AfterHost(const std::string& uri) {
  size_t at = 0;
  for (int segment = 0; segment < 2; ++segment) {
    while (at < uri.size() && uri[at] == '/') ++at;
    while (at < uri.size() && uri[at] != '/' && uri[at] != '?') ++at;
  }
  return uri.substr(at);
}

}  // namespace

// Callers must look at status first: a request refused for its URI still has its method among the
// variables.
ParsedRequest ParseRequest(const char* data, size_t size) {
  ParsedRequest request;
  std::vector<size_t> ends;
  const std::vector<std::string> lines = SplitTextLines(data, size, &ends);
  request.lineCount = lines.size();
  // The processor's empty buffer after a failed read of the request file ends here too.
  if (lines.empty() || lines[0].size() < 2) {
    request.status = kStatusEmptyHeader;
    return request;
  }
  request.firstLine = lines[0];
  const std::vector<std::string> fields = Tokenize(lines[0], " ");
  if (fields.size() != 3) {
    request.status = kStatusNotThreeParams;
    return request;
  }
  if (fields[2] != "HTTP/1.1") {
    request.status = kStatusNotHttp11;
    return request;
  }
  const RequestTables& tables = WirewebTables();
  const auto method = tables.methods.find(fields[0]);
  // The table's own "HTTP_UNKNOWN" has id 0 and is refused like a word that is not in it.
  if (method == tables.methods.end() || method->second == 0) {
    request.status = kStatusInvalidMethod;
    return request;
  }
  request.method = fields[0];
  request.methodPassedOn = method->second > 4;
  Add(request, kCgiRequestMethod, fields[0]);

  const std::string& uri = fields[1];
  // The query is cut off first, so that a '/' inside it does not count as a segment.
  const std::vector<std::string> parts = Tokenize(uri, "?");
  const std::string path = parts.empty() ? std::string() : parts[0];
  const std::vector<std::string> segments = Tokenize(path, "/");
  if (segments.size() < 5) {
    request.status = kStatusUriFormat;
    return request;
  }
  if (ToUpper(segments[0]) != "HTTP:") {
    request.status = kStatusUriNotHttp;
    return request;
  }
  if (ToUpper(segments[1]) != "USB") {
    request.status = kStatusUriNotUsb;
    return request;
  }
  if (ToUpper(segments[2]) != "API") {
    request.status = kStatusUriNotApi;
    return request;
  }
  const std::string api = ToUpper(segments[3]);
  if (api != "CONFIG" && api != "SCANNER" && api != "SESSION") {
    request.status = kStatusUriUnknownApi;
    return request;
  }
  // Compared in upper case but kept as written, since the processor appends it to the script
  // folder's path.
  request.api = segments[3];
  Add(request, kCgiScriptName, StringFormat("/api/%s", segments[3].c_str()));
  Add(request, kCgiPathInfo, StringFormat("/%s", segments[4].c_str()));
  Add(request, kCgiServerProtocol, "HTTP/1.1");
  Add(request, kCgiServerPort, "80");
  const std::string documentRoot = AfterHost(uri);
  Add(request, kCgiDocumentRoot, documentRoot);
  // Everything behind the first '?'; without one the whole value goes and the
  // query is empty.
  const size_t question = documentRoot.find('?');
  // "/api/scanner/settings?x=1" gives "/api/scanner/settings?", and removing that leaves "x=1". A
  // second '?' stays part of the query.
  const std::string throughQuestion =
      question == std::string::npos ? documentRoot + "?" : documentRoot.substr(0, question + 1);
  Add(request, kCgiQueryString, RemoveFirst(documentRoot, throughQuestion, false));
  Add(request, kCgiGatewayInterface, "CGI/1.1");

  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // A line of at most one character ends the headers. Without such a line hasBody stays false
    // and the processor writes no body file.
    if (line.size() <= 1) {
      request.hasBody = true;
      request.bodyOffset = ends[i];
      break;
    }
    const std::vector<std::string> pieces = SplitAtFirst(line, ": ");
    if (pieces.size() != 2) {
      request.status = kStatusBadHeader;
      // Drops what was gathered so far, so a refused request leaves no partial environment.
      request.variables.clear();
      return request;
    }
    const auto header = tables.headerNames.find(pieces[0]);
    // Other headers must have the right form too, but add no variable.
    if (header != tables.headerNames.end()) Add(request, header->second, pieces[1]);
  }
  request.status = kStatusSuccess;
  return request;
}

// Each character is replaced by exactly one, so the length and all offsets stay those of the
// original.
std::string MaskPcIds(const char* data, size_t size) {
  std::string text(data, size);
  static const char kKey[] = "PCID=";
  const size_t keyLength = sizeof kKey - 1;
  size_t at = 0;
  while ((at = text.find(kKey, at)) != std::string::npos) {
    size_t i = at + keyLength;
    size_t shown = 0;
    while (i < text.size() && text[i] != '&' && text[i] != ' ' && text[i] != '\r' && text[i] != '\n') {
      // "PCID=AB12CD34&x" becomes "PCID=AB12****&x"; a value of four characters or fewer stays
      // whole.
      if (shown >= 4) text[i] = '*';
      ++shown;
      ++i;
    }
    // Going on behind the value moves forward by at least the key's length, so the loop ends even
    // when values are empty.
    at = i;
  }
  return text;
}
