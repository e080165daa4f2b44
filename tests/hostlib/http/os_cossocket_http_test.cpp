// The channel object's HTTP client against a Python HTTP/1.1 server (sim/peers/
// http_peer.py) in the case's own network namespace: what goes out, statuses and
// bodies, the bounded reply, per-phase time-outs, cancels, the closing object, TLS
// and the masked PC id in the log.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/system/os_cossocket.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_peer.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// The clock is a steady one, so a change of the system time during a test cannot distort the
// result. Parts of a millisecond are cut off.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The starting values are ones a successful request does not leave. A status of -1 means that
// nothing was written, which differs from 0, a value some cases expect.
struct Reply {
  EOSSTS result = OS_STS_FAIL;
  int32_t status = -1;
  std::string body;
  bool handed = false;  // a reply block came back
};

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy the environment names is never used: these would refuse every request.
    for (const char* name : {"http_proxy", "https_proxy", "ALL_PROXY", "HTTP_PROXY", "HTTPS_PROXY"}) {
      setenv(name, "http://127.0.0.1:9", 1);
    }
    unsetenv("NVQ_HTTPTRUSTFILE");
  }
  // A case that lowered the least time-out leaves the real one to the next.
  void TearDown() override { OsSocketHttpSetMinimumTimeoutMs(0); }

  // Sends one request and takes over the reply block: the text is copied, the block freed, and
  // both rules of the outputs are checked on the way. A block ends in a zero byte after its
  // length, and without a block the length is 0.
  Reply Request(COsSocket& socket, const std::string& url, const char* verb = "GET", const std::string& body = "",
                int32_t timeoutMs = 5000) {
    Reply reply;
    char* text = nullptr;
    int32_t length = 0;
    // An empty body is passed as null with length 0, so the rows without a body exercise the null
    // case.
    reply.result =
        socket.HttpRequest(url.c_str(), verb, body.empty() ? nullptr : body.c_str(), static_cast<int32_t>(body.size()),
                           &text, &length, timeoutMs, 0, 0, &reply.status);
    if (text) {
      reply.handed = true;
      reply.body.assign(text, static_cast<size_t>(length));
      EXPECT_EQ(text[length], 0);  // always a text
      OsMemFree(text, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
    } else {
      EXPECT_EQ(length, 0);
    }
    return reply;
  }
  // Uses the fixture's own socket, so requests of one case share its buffer and its cancel state.
  // Cases that need a fresh object use the form above.
  Reply Request(const std::string& url, const char* verb = "GET", const std::string& body = "",
                int32_t timeoutMs = 5000) {
    return Request(m_socket, url, verb, body, timeoutMs);
  }
  static std::string Url(int port, const std::string& path, const char* scheme = "http") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
  }

  // Members are destroyed in reverse order, so the socket goes first, while the memory object and
  // the log capture still exist. Keep this order.
  COsMem m_mem{OS_MEM_METHOD_MALLOC, true};
  LogCapture m_capture;
  COsSocket m_socket;
};

TEST_F(HttpTest, WhatGoesOut) {
  PythonPeer peer("http_peer.py", {});
  ASSERT_NE(peer.Port(), 0);
  // The /echo path answers with the request as the server received it, so the reply body is
  // searched for what must and must not have been sent.
  struct Row {
    const char* verb;
    std::string body;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The JSON body is 22 characters long. The part starting with the blank line shows that it
  // follows the headers directly. A POST without a body still announces length 0, while a GET
  // sends no length at all.
  const Row rows[] = {
      {"GET",
       "",
       {"GET /echo?a=1&b=2 HTTP/1.1\r\n", "User-Agent: NVQ HttpRequest/1.0\r\n"},
       {"Accept:", "Expect:", "Content-Type:", "Content-Length:", "Proxy"}},
      {"POST",
       "{\"SecurityPin\":\"1234\"}",
       {"POST /echo?a=1&b=2 HTTP/1.1\r\n", "Content-Type: application/json\r\n", "Content-Length: 22\r\n",
        "\r\n\r\n{\"SecurityPin\":\"1234\"}"},
       {"Accept:", "Expect:", "x-www-form"}},
      {"POST", "", {"POST /echo?a=1&b=2 HTTP/1.1\r\n", "Content-Length: 0\r\n"}, {"Accept:", "Expect:"}},
      {"DELETE", "", {"DELETE /echo?a=1&b=2 HTTP/1.1\r\n", "Accept: text/html, */*; q=0.01\r\n"}, {"Content-Type:"}},
      // The verbs are compared with case: these carry no extra header.
      {"delete", "", {"delete /echo?a=1&b=2 HTTP/1.1\r\n"}, {"Accept:"}},
      {"post", "x", {"post /echo?a=1&b=2 HTTP/1.1\r\n", "Content-Length: 1\r\n"}, {"Content-Type:", "Expect:"}},
      {"PUT", "{}", {"PUT /echo?a=1&b=2 HTTP/1.1\r\n"}, {"Content-Type:", "Accept:"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.verb) + " " + row.body);
    const Reply reply = Request(Url(peer.Port(), "/echo?a=1&b=2"), row.verb, row.body);
    // Without a successful reply the searches below would look through an empty body, and the
    // checks for absent headers would pass for the wrong reason.
    ASSERT_EQ(reply.result, OS_STS_SUCCESS);
    EXPECT_EQ(reply.status, 200);
    for (const std::string& part : row.present) EXPECT_NE(reply.body.find(part), std::string::npos) << part;
    for (const std::string& part : row.absent) EXPECT_EQ(reply.body.find(part), std::string::npos) << part;
  }
}

TEST_F(HttpTest, UrlForms) {
  PythonPeer peer("http_peer.py", {});
  ASSERT_NE(peer.Port(), 0);
  const std::string port = std::to_string(peer.Port());
  struct Row {
    std::string url;
    EOSSTS result;
  };
  // A port above 65535 loses its upper bits: 8080 + 65536 = 73616 comes back to 8080, so the
  // request still reaches the server.
  const Row rows[] = {
      {"HTTP://127.0.0.1:" + port + "/echo", OS_STS_SUCCESS},                                 // the scheme in any case
      {"127.0.0.1:" + port + "/echo", OS_STS_SUCCESS},                                        // no scheme: plain HTTP
      {"http://127.0.0.1:" + std::to_string(peer.Port() + 65536) + "/echo", OS_STS_SUCCESS},  // cut to 16 bits
      {"http://127.0.0.1:" + port, OS_STS_SUCCESS},                                           // no path: "/"
      {"http://127.0.0.1:/echo", OS_STS_CANCELLED},                                           // port 0
      {"http://127.0.0.1/echo:" + port, OS_STS_CANCELLED},  // ':' in the path: port 80, nobody there
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(Request(row.url).result, row.result);
  }
  // A verb of more than 15 characters is refused before anything goes out.
  EXPECT_EQ(Request(Url(peer.Port(), "/echo"), "ABCDEFGHIJKLMNOP").result, OS_STS_FAIL);
  // The verb above has 16 characters. The rows that failed before it did so at a later step and
  // left a different line, so the count is 1.
  EXPECT_EQ(m_capture.CountContaining("event>>> WinHttpOpenRequest failed...<http://127.0.0.1:"), 1u);
}

TEST_F(HttpTest, StatusesAndBodies) {
  PythonPeer peer("http_peer.py", {});
  ASSERT_NE(peer.Port(), 0);
  struct Row {
    const char* path;
    EOSSTS result;
    int32_t status;
    std::string body;
  };
  // The server repeats these ten digits in its /big replies, which lets the test build the
  // expected body itself.
  const std::string digits = "0123456789";
  std::string full;
  while (full.size() < 2097152) full += digits;
  // The loop adds ten characters at a time and ends at 2097160, 8 too many, so the text is cut to
  // the exact capacity.
  full.resize(2097152);
  const std::string exact = full.substr(0, 2097151);
  // Results and statuses are separate: an error status from the server is still a successful
  // request. A reply one byte over the capacity fails, but its status of 200 had already arrived
  // and is kept.
  const Row rows[] = {
      {"/status/404", OS_STS_SUCCESS, 404, "status 404"},
      {"/status/500", OS_STS_SUCCESS, 500, "status 500"},
      {"/chunked", OS_STS_SUCCESS, 200, "chunk0;chunk1;chunk2;chunk3;chunk4;chunk5;chunk6;chunk7;chunk8;chunk9;"},
      {"/redirect", OS_STS_SUCCESS, 302, "moved"},  // returned, never followed
      {"/big/2097151", OS_STS_SUCCESS, 200, exact},
      {"/big/2097152", OS_STS_SUCCESS, 200, full},  // the whole capacity; the terminator comes after it
      {"/big/2097153", OS_STS_FAIL, 200, ""},
      {"/big/3145728", OS_STS_FAIL, 200, ""},
      {"/big/10", OS_STS_SUCCESS, 200, "0123456789"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const Reply reply = Request(Url(peer.Port(), row.path));
    EXPECT_EQ(reply.result, row.result);
    EXPECT_EQ(reply.status, row.status);
    // A block is handed out on success and not otherwise, so a caller has nothing to free after a
    // failure.
    EXPECT_EQ(reply.handed, row.result == OS_STS_SUCCESS);
    // Compared inside EXPECT_TRUE, so a mismatch prints the size and not two megabytes of digits.
    EXPECT_TRUE(reply.body == row.body) << reply.body.size();
  }
  // Two rows exceed the capacity, 2097153 and 3145728, and each logs the line once.
  EXPECT_EQ(m_capture.CountContaining("event>>> WinHttpReadData reply too long...<"), 2u);
  // Without the reply outputs the body is read and dropped.
  int32_t status = 0;
  // The same size failed above. With null for the reply outputs there is no buffer to overflow, so
  // the limit does not apply.
  EXPECT_EQ(m_socket.HttpRequest(Url(peer.Port(), "/big/3145728").c_str(), "GET", nullptr, 0, nullptr, nullptr, 5000, 0,
                                 0, &status),
            OS_STS_SUCCESS);
  EXPECT_EQ(status, 200);
}

TEST_F(HttpTest, AReplyBufferLeftByAFailedRequestIsClearedBeforeItServesAgain) {
  PythonPeer peer("http_peer.py", {});
  ASSERT_NE(peer.Port(), 0);
  // The failed reply leaves up to two megabytes of digits in the buffer the socket holds on to.
  ASSERT_EQ(Request(Url(peer.Port(), "/big/3145728")).result, OS_STS_FAIL);  // fills the buffer, keeps it
  char* text = nullptr;
  int32_t length = 0;
  // Called directly and not through Request, which copies just the reported length and then frees
  // the block. The bytes behind the text have to be seen here.
  ASSERT_EQ(m_socket.HttpRequest(Url(peer.Port(), "/status/200").c_str(), "GET", nullptr, 0, &text, &length, 5000, 0, 0,
                                 nullptr),
            OS_STS_SUCCESS);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text, static_cast<size_t>(length)), "status 200");
  bool clean = true;
  // The block has the full capacity although the reply is 10 characters long. Each byte behind the
  // text must be zero, or digits of the failed reply would reach the caller.
  for (int32_t i = length; i < 2097152; ++i) clean = clean && text[i] == 0;
  EXPECT_TRUE(clean);
  OsMemFree(text, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
}

TEST_F(HttpTest, AShortReplyAfterAnAbortedOneEndsAtItsOwnEnd) {
  // Whatever ran between them, the buffer an aborted reply filled hands over nothing of
  // it with the next reply.
  PythonPeer peer("http_peer.py", {});
  ASSERT_NE(peer.Port(), 0);
  struct Row {
    const char* aborted;  // leaves its bytes in the buffer the object keeps
    EOSSTS abortedResult;
    const char* between;  // a request without the reply outputs, or none
  };
  // A reply can be aborted by its size or by a connection that ends early. The request in between
  // may finish, be too large for the buffer or be cut off itself. None of these may make the old
  // bytes count as cleared.
  const Row rows[] = {
      {"/big/3145728", OS_STS_FAIL, nullptr},
      {"/big/3145728", OS_STS_FAIL, "/status/200"},
      {"/big/3145728", OS_STS_FAIL, "/big/3000000"},
      {"/cut/5000", OS_STS_CANCELLED, nullptr},
      {"/cut/5000", OS_STS_CANCELLED, "/status/200"},
      {"/cut/5000", OS_STS_CANCELLED, "/cut/100"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.aborted) + " then " + (row.between ? row.between : "nothing"));
    // A new object for each row, so its buffer holds what this row put there and nothing from
    // earlier rows.
    COsSocket socket;
    ASSERT_EQ(Request(socket, Url(peer.Port(), row.aborted)).result, row.abortedResult);
    if (row.between) {
      int32_t status = 0;
      (void)socket.HttpRequest(Url(peer.Port(), row.between).c_str(), "GET", nullptr, 0, nullptr, nullptr, 5000, 0, 0,
                               &status);
      // The status is 200 even for /cut/100, because the headers had arrived before the connection
      // broke off. The request's own result is therefore not checked.
      EXPECT_EQ(status, 200);
    }
    char* text = nullptr;
    int32_t length = 0;
    ASSERT_EQ(socket.HttpRequest(Url(peer.Port(), "/status/200").c_str(), "GET", nullptr, 0, &text, &length, 5000, 0, 0,
                                 nullptr),
              OS_STS_SUCCESS);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, static_cast<size_t>(length)), "status 200");
    int32_t stale = 0;
    // Adds 1 for each byte that is not zero, so a failure shows how many bytes were left over.
    for (int32_t i = length; i < 2097152; ++i) stale += text[i] != 0;
    EXPECT_EQ(stale, 0);
    OsMemFree(text, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  }
}

TEST_F(HttpTest, AnHttp10ReplyReportsStatusZero) {
  PythonPeer peer("http_peer.py", {"--http10"});
  ASSERT_NE(peer.Port(), 0);
  // The server answers 201, and the body and the logged header line show that the reply was read.
  // The status output is 0 all the same, since the reply is HTTP/1.0.
  const Reply reply = Request(Url(peer.Port(), "/status/201"));
  EXPECT_EQ(reply.result, OS_STS_SUCCESS);
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.body, "status 201");
  EXPECT_EQ(m_capture.Count("event>>> header[0]: HTTP/1.0 201 Created"), 1u);
}

TEST_F(HttpTest, ATimeOutBelowFiveSecondsCountsAsFive) {
  PythonPeer peer("http_peer.py", {});
  ASSERT_NE(peer.Port(), 0);
  // The answer comes after 3000 ms. It can arrive only if the 1000 ms asked for are raised to the
  // least time-out of 5000.
  const Reply reply = Request(Url(peer.Port(), "/delay/3000"), "GET", "", 1000);
  EXPECT_EQ(reply.result, OS_STS_SUCCESS);
  EXPECT_EQ(reply.body, "late");
}

TEST_F(HttpTest, AStalledServerTimesOutAfterFiveSeconds) {
  PythonPeer peer("http_peer.py", {});
  ASSERT_NE(peer.Port(), 0);
  const auto start = Clock::now();
  const Reply reply = Request(Url(peer.Port(), "/stall"), "GET", "", 1000);
  const int64_t elapsed = MsSince(start);
  // This also shows that a case which lowered the least time-out has had it put back by TearDown.
  EXPECT_EQ(OsSocketHttpMinimumTimeoutMs(), 5000);
  EXPECT_EQ(reply.result, OS_STS_CANCELLED);
  // The status started as -1, so the 0 was written by the request although no reply came.
  EXPECT_EQ(reply.status, 0);
  // The lower bound leaves 100 ms for timer inaccuracy, the upper one 3 s for a slow machine.
  EXPECT_GE(elapsed, 4900);
  EXPECT_LT(elapsed, 8000);
  EXPECT_EQ(m_capture.CountContaining("event>>> WinHttpSendRequest canceled...<http://127.0.0.1:"), 1u);
}

TEST_F(HttpTest, TheTimeOutIsPerPhaseNotForTheWholeReply) {
  // One byte every 400 ms for 4 s: no phase waits the 1-s time-out, the whole takes four
  // times that (the least time-out lowered: the real 5 s would make it 20 s, the same path).
  OsSocketHttpSetMinimumTimeoutMs(1000);
  PythonPeer peer("http_peer.py", {});
  ASSERT_NE(peer.Port(), 0);
  const auto start = Clock::now();
  const Reply reply = Request(Url(peer.Port(), "/drip/10/400"), "GET", "", 1000);
  EXPECT_EQ(reply.result, OS_STS_SUCCESS);
  EXPECT_EQ(reply.body, "dddddddddd");
  // Ten bytes at 400 ms each take about 4000 ms. A limit on the whole reply would have ended it
  // after 1000.
  EXPECT_GE(MsSince(start), 3900);
  // The lowered time-out is the one in force: a server that sends nothing is left after 1 s.
  const auto stalled = Clock::now();
  EXPECT_EQ(Request(Url(peer.Port(), "/stall"), "GET", "", 1000).result, OS_STS_CANCELLED);
  EXPECT_GE(MsSince(stalled), 900);
  // The upper bound lies below 5000, so the least time-out of 5 s cannot have been the one that
  // ended the request.
  EXPECT_LT(MsSince(stalled), 4000);
}

TEST_F(HttpTest, CancelEndsTheRequestAtOnceAndTheNextOneWorks) {
  PythonPeer peer("http_peer.py", {});
  ASSERT_NE(peer.Port(), 0);
  Reply stalled;
  // The thread writes the reply, so the test reads it only after the join. The 60-second time-out
  // cannot be what ends the request within the limits below.
  std::thread request([&] { stalled = Request(Url(peer.Port(), "/stall"), "GET", "", 60000); });
  // Gives the thread time to send its request and wait on the silent server, so that the cancel
  // meets a running request.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  m_socket.HttpCancel(false);
  // The call itself and the end of the request are measured separately: the cancel must return
  // quickly, and the thread must be gone soon after.
  const int64_t cancelMs = MsSince(start);
  request.join();
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_LT(cancelMs, 600);
  EXPECT_EQ(stalled.result, OS_STS_CANCELLED);
  // A cancel with false applies to the running request and leaves no mark on the object.
  EXPECT_EQ(Request(Url(peer.Port(), "/status/200")).result, OS_STS_SUCCESS);
}

TEST_F(HttpTest, AStickyCancelRefusesUntilCleared) {
  PythonPeer peer("http_peer.py", {});
  ASSERT_NE(peer.Port(), 0);
  Reply stalled;
  std::thread request([&] { stalled = Request(Url(peer.Port(), "/stall"), "GET", "", 60000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  m_socket.HttpCancel(true);
  request.join();
  // A sticky cancel gives DISCONNECTED where a plain one gives CANCELLED, so a caller can tell the
  // two apart.
  EXPECT_EQ(stalled.result, OS_STS_DISCONNECTED);
  // Asked twice, because the first refusal must not use up the mark.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Request(Url(peer.Port(), "/status/200")).result, OS_STS_DISCONNECTED);
  // No request is running now. Here the call with false serves to remove the sticky mark.
  m_socket.HttpCancel(false);
  EXPECT_EQ(Request(Url(peer.Port(), "/status/200")).result, OS_STS_SUCCESS);
}

TEST_F(HttpTest, ASecondRequestWhileOneRunsIsRefusedAndLeavesTheFirstAlone) {
  PythonPeer peer("http_peer.py", {});
  ASSERT_NE(peer.Port(), 0);
  Reply first;
  std::thread request([&] { first = Request(Url(peer.Port(), "/delay/1500")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  const Reply second = Request(Url(peer.Port(), "/status/200"));
  // The first request has about 1200 ms to go, so an answer within 500 shows that the second one
  // was refused and did not wait its turn.
  EXPECT_LT(MsSince(start), 500);
  request.join();
  EXPECT_EQ(second.result, OS_STS_CANCELLED);
  EXPECT_EQ(m_capture.Count("event>>> HttpRequest already running..."), 1u);
  // The refusal must not cancel the running request or touch its buffer: the first reply still
  // arrives whole.
  EXPECT_EQ(first.result, OS_STS_SUCCESS);
  EXPECT_EQ(first.body, "late");
}

TEST_F(HttpTest, AClosingObjectEndsItsRequest) {
  PythonPeer peer("http_peer.py", {});
  ASSERT_NE(peer.Port(), 0);
  // Held by pointer, so the object can be destroyed on this thread while the other is still inside
  // its request.
  auto* socket = new COsSocket;
  // Starts as success, so the CANCELLED expected at the end must have come from the request.
  std::atomic<EOSSTS> result{OS_STS_SUCCESS};
  std::thread request([&] {
    char* text = nullptr;
    int32_t length = 0;
    result.store(socket->HttpRequest(Url(peer.Port(), "/stall").c_str(), "GET", nullptr, 0, &text, &length, 60000, 0, 0,
                                     nullptr));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  delete socket;  // waits until the request has left
  // The request had a time-out of 60 s. A quick return shows that the destructor cancels it and
  // does not sit it out.
  EXPECT_LT(MsSince(start), 1000);
  request.join();
  EXPECT_EQ(result.load(), OS_STS_CANCELLED);
}

// Adds certificates made for each case in a temporary folder and names their authority in the
// trust file variable.
class HttpsTest : public HttpTest {
 protected:
  void SetUp() override {
    // The base comes first because it removes NVQ_HTTPTRUSTFILE; called later, it would undo the
    // setting made below.
    HttpTest::SetUp();
    ASSERT_EQ(system(("sh " NVQ_MAKE_CERTS " " + m_dir.Path()).c_str()), 0);
    setenv("NVQ_HTTPTRUSTFILE", (m_dir / "ca.pem").c_str(), 1);
  }
  void TearDown() override { unsetenv("NVQ_HTTPTRUSTFILE"); }
  TempDir m_dir;
};

TEST_F(HttpsTest, TlsFollowsTheSchemeOrPort443WithCertificatesChecked) {
  {
    // Each server lives in a block of its own, so it has ended and freed its port before the next
    // one asks for the same number.
    PythonPeer peer("http_peer.py", {"--port", "8443", "--tls", m_dir / "server.pem", m_dir / "server.key"});
    ASSERT_EQ(peer.Port(), 8443);
    const Reply reply = Request(Url(8443, "/echo", "https"));
    EXPECT_EQ(reply.result, OS_STS_SUCCESS);
    EXPECT_EQ(reply.status, 200);
    // Without TLS this server answers nothing sensible.
    EXPECT_NE(Request(Url(8443, "/echo")).result, OS_STS_SUCCESS);
  }
  {
    // A certificate of an authority the trust file does not name.
    PythonPeer peer("http_peer.py", {"--port", "8443", "--tls", m_dir / "other.pem", m_dir / "other.key"});
    ASSERT_EQ(peer.Port(), 8443);
    // The scheme and port are those of the successful request above. Only the certificate differs,
    // so it is the check of the authority that refuses.
    EXPECT_EQ(Request(Url(8443, "/echo", "https")).result, OS_STS_CANCELLED);
  }
  {
    // The plain scheme to port 443 speaks TLS.
    PythonPeer peer("http_peer.py", {"--port", "443", "--tls", m_dir / "server.pem", m_dir / "server.key"});
    ASSERT_EQ(peer.Port(), 443);
    // Url gives the plain "http" scheme here, so the port alone decides that TLS is used.
    const Reply reply = Request(Url(443, "/status/200"));
    EXPECT_EQ(reply.result, OS_STS_SUCCESS);
    EXPECT_EQ(reply.body, "status 200");
  }
  // The system's store does not know the test authority.
  unsetenv("NVQ_HTTPTRUSTFILE");
  PythonPeer peer("http_peer.py", {"--port", "8443", "--tls", m_dir / "server.pem", m_dir / "server.key"});
  ASSERT_EQ(peer.Port(), 8443);
  // The server certificate is the one accepted in the first block. What has changed is the trust
  // file, which is no longer named.
  EXPECT_EQ(Request(Url(8443, "/echo", "https")).result, OS_STS_CANCELLED);
}

TEST_F(HttpTest, LoggedUrlsMaskThePcId) {
  // Nobody listens on port 1: the failure line names the URL.
  const Reply reply = Request("http://127.0.0.1:1/api/scanner/event?PCID=0123456789&LP");
  EXPECT_EQ(reply.result, OS_STS_CANCELLED);
  // The first four characters of the id remain and each further one becomes a star: ten characters
  // give four and six stars. The rest of the URL is left as it was.
  EXPECT_EQ(m_capture.Count("event>>> WinHttpSendRequest canceled...<http://127.0.0.1:1/api/scanner/event?"
                            "PCID=0123******&LP>"),
            1u);
  // The full id must not appear in any captured line, not just in the failure line.
  for (const LoggedLine& line : m_capture.Lines()) EXPECT_EQ(line.text.find("0123456789"), std::string::npos);
  struct Row {
    const char* text;
    const char* masked;
  };
  // The id ends at '&' or a space. One of up to four characters, such as 012, has nothing left to
  // cover and stays as it is, while 01234 becomes 0123*. A text without PCID is copied unchanged.
  const Row rows[] = {
      {"a?PCID=0123456789abcdef", "a?PCID=0123************"},
      {"a?x=1&PCID=012&y=2", "a?x=1&PCID=012&y=2"},
      {"PCID=01234 HTTP/1.1", "PCID=0123* HTTP/1.1"},
      {"no id", "no id"},
  };
  for (const Row& row : rows) {
    char out[128];
    OsSocketMaskPcid(row.text, out, sizeof out);
    EXPECT_STREQ(out, row.masked);
  }
}

}  // namespace
