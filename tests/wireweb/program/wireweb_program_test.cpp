// The real `wireweb` program against a test that plays the hub's "Wireweb" server.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"
#include "tests/support/test_text.h"
#include "tests/wireweb/support/wireweb_fixture.h"

namespace {

const char kConfigLine[] = "GET http://usb/api/config/settings HTTP/1.1";

// The sections of the environment-dump script's output.
std::map<std::string, std::string> Sections(const std::string& output) {
  std::map<std::string, std::string> sections;
  // Lines ahead of the first marker are filed under "HEAD": "ARGC=1\n--ENV\nA=1\n" gives
  // "ARGC=1\n" for HEAD and "A=1\n" for --ENV.
  std::string name = "HEAD";
  size_t at = 0;
  while (at < output.size()) {
    // The body is taken as it stands up to the end. Splitting it into lines would add a newline to
    // a body that lacks one and would take a body line starting with "--" for a marker.
    if (name == "--BODY") {
      sections[name] = output.substr(at);
      break;
    }
    const size_t end = output.find('\n', at);
    const std::string line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // A last line without a newline moves the position to the end of the output, which ends the
    // loop.
    at = end == std::string::npos ? output.size() : end + 1;
    if (line.compare(0, 2, "--") == 0) {
      name = line;
      // Naming the entry creates it, so a section without lines is present and empty.
      sections[name];
      continue;
    }
    sections[name] += line + "\n";
  }
  return sections;
}

// Returns the second line of a status page. In "Content-Length: 87\r\nStatus: 507 ...\n" the first
// \r\n is at 18, so the status starts at 20 and runs to the next newline. That line ends without
// \r, so nothing has to be trimmed.
std::string PageStatus(const std::string& payload) {
  const size_t start = payload.find("\r\n");
  if (start == std::string::npos) return "";
  const size_t end = payload.find('\n', start + 2);
  return payload.substr(start + 2, end - start - 2);
}

// The type field of a frame is four bytes wide, the character followed by three zero bytes. It is
// built by count because a string made from a literal would stop at the first zero.
std::string Type(char c) { return std::string(1, c) + std::string(3, '\0'); }

TEST(WirewebProgram, ServesAConfigRequestAsTheWebUserWithTheNineVariables) {
  WirewebWorld world(Scripts{{"config", "env_dump"}});
  ASSERT_TRUE(world.StartDaemon());
  world.SendFrame(Frame("9", Request(kConfigLine)));
  ReplyFrame reply;
  ASSERT_TRUE(world.ReadReply(reply));
  EXPECT_EQ(reply.type, Type('9'));
  // The length in a frame header counts the 8 bytes of the header too.
  EXPECT_EQ(reply.total, reply.payload.size() + 8);
  std::map<std::string, std::string> sections = Sections(reply.payload);
  EXPECT_EQ(sections["HEAD"], "ARGC=1\nARG1=" + world.WorkFolder() + "/InUSBData.txt\n");
  // The section is compared as a whole, so a variable inherited from the daemon's own environment,
  // or a change in their order, fails the test.
  EXPECT_EQ(sections["--ENV"],
            "REQUEST_METHOD=GET\nSCRIPT_NAME=/api/config\nPATH_INFO=/settings\nSERVER_PROTOCOL=HTTP/1.1\n"
            "SERVER_PORT=80\nDOCUMENT_ROOT=/api/config/settings\nQUERY_STRING=\nGATEWAY_INTERFACE=CGI/1.1\n"
            "HTTP_HOST=USB\n");
  const std::string uid = std::to_string(WirewebWorld::RunAsUid());
  EXPECT_EQ(sections["--UID"], uid + "\n");
  // Only root can replace the group list; without root the script keeps whatever groups the test's
  // user has.
  if (geteuid() == 0) {
    EXPECT_EQ(sections["--GROUPS"], "33\n");
  }
  // The dump lists the script's open descriptors. A "socket:" among them would mean that the
  // bridge's link to the hub had leaked into the script.
  EXPECT_EQ(sections["--FDS"].find("socket:"), std::string::npos) << sections["--FDS"];
  EXPECT_EQ(sections["--BODY"], "");

  // The work folder is private to the run-as user.
  struct stat info {};
  // lstat does not follow links, so a link to some folder would not pass for the folder itself.
  ASSERT_EQ(lstat(world.WorkFolder().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, WirewebWorld::RunAsUid());

  // The hub going away ends the bridge with 1.
  world.Server().close(world.Connection());
  EXPECT_EQ(world.WaitExit(world.DaemonPid()), 1);
}

TEST(WirewebProgram, RefusedRequestsGetTheirStatusPageAndRunNoScript) {
  // The second script is linked in upper case because a script is found under the name as the URL
  // spells it, which the last request of this test relies on.
  WirewebWorld world(Scripts{{"config", "env_dump"}, {"SCANNER", "env_dump"}});
  ASSERT_TRUE(world.StartDaemon());
  struct Case {
    std::string request;
    std::string status;
  };
  // Each request breaks one rule: no path after the api name, a method in lower case, an unknown
  // api, no space after a header's colon, the wrong protocol version, and a payload too short to
  // be a request.
  const Case cases[] = {
      {Request("GET http://usb/api/config HTTP/1.1"),
       "Status: 408 Interrupted command, URI format not correct, "
       "http://usb/api/scanner/settings?param1&param2=yada..."},
      {Request("get http://usb/api/config/settings HTTP/1.1"), "Status: 408 Interrupted command, Invalid Method"},
      {Request("GET http://usb/api/other/settings HTTP/1.1"),
       "Status: 408 Interrupted command, must be one of our supported api's (config, scanner, session)"},
      {Request(kConfigLine, "Content-Type:application/json\r\n"),
       "Status: 408 Interrupted command, Header has an invalid value, must be of type: Name:Value"},
      {Request("GET http://usb/api/config/settings HTTP/1.0"), "Status: 408 Interrupted command, Not HTTP/1.1"},
      {"x", "Status: 408 Interrupted command, Empty Header/input missing"},
  };
  for (const Case& item : cases) {
    world.SendFrame(Frame("8", item.request));
    ReplyFrame reply;
    ASSERT_TRUE(world.ReadReply(reply)) << item.status;
    EXPECT_EQ(reply.type, Type('8'));
    EXPECT_EQ(PageStatus(reply.payload), item.status);
    // The dump script opens its output with "ARGC=", so a page without it shows that no script
    // ran.
    EXPECT_EQ(reply.payload.find("ARGC="), std::string::npos);
  }
  // The next request's environment holds nothing of the refused one.
  world.SendFrame(Frame("9", Request("GET HTTP://USB/API/SCANNER/event?PCID=1 HTTP/1.1", "Server: s\r\n")));
  ReplyFrame reply;
  ASSERT_TRUE(world.ReadReply(reply));
  // Scheme and host are accepted in upper case, while the api name keeps its spelling.
  // DOCUMENT_ROOT carries the path with its query, QUERY_STRING the query alone. HTTP_HOST is
  // absent because this request sends no Host header, so a value left from an earlier request
  // would show up here.
  EXPECT_EQ(Sections(reply.payload)["--ENV"],
            "REQUEST_METHOD=GET\nSCRIPT_NAME=/api/SCANNER\nPATH_INFO=/event\nSERVER_PROTOCOL=HTTP/1.1\n"
            "SERVER_PORT=80\nDOCUMENT_ROOT=/API/SCANNER/event?PCID=1\nQUERY_STRING=PCID=1\n"
            "GATEWAY_INTERFACE=CGI/1.1\nSERVER_NAME=s\n");
}

TEST(WirewebProgram, RequestFilesHoldEveryPayloadByteAndTheBodyReachesTheScriptWhole) {
  WirewebWorld world(Scripts{{"session", "env_dump"}});
  ASSERT_TRUE(world.StartDaemon());
  const std::string head = Request("POST http://usb/api/session/x HTTP/1.1", "Content-Type: a/b\r\n");
  // These are sizes of the whole frame, header included. 65536 and 65537 lie on the two sides of
  // the 64 KiB edge, 300 is far below it and 200000 spans it several times.
  for (const size_t total : {300u, 65536u, 65537u, 200000u}) {
    std::string body;
    for (size_t i = 0; body.size() + head.size() + 8 < total; ++i) {
      // The body mixes lines that start with a slash, \r\n endings and bare newlines, all of which
      // also occur in a request's head. Code that went on parsing past the end of the headers
      // would alter it.
      body += (i % 7 == 0) ? "/slash line\r\n" : std::string(1, static_cast<char>('a' + i % 26));
      if (i % 11 == 0) body += "\n";
    }
    // The last piece added may overshoot, so the body is cut to the exact size: for 300 it keeps
    // 292 bytes less the length of the head.
    body.resize(total - 8 - head.size());
    world.SendFrame(Frame("9", head + body));
    ReplyFrame reply;
    ASSERT_TRUE(world.ReadReply(reply)) << total;
    EXPECT_EQ(Sections(reply.payload)["--BODY"], body) << total;
  }
}

TEST(WirewebProgram, RepliesGoOutInTransfersOfTheirSize) {
  WirewebWorld world(Scripts{{"config", "writer"}});
  ASSERT_TRUE(world.StartDaemon());
  struct Case {
    size_t output;
    std::vector<uint32_t> transfers;
  };
  // The first transfer carries the 8 header bytes and up to 65536 bytes of output, the later ones
  // up to 65536 each. For 200000 that is 65544 + 65536 + 65536 + 3392 = 200008. An empty output
  // still sends its header.
  const Case cases[] = {{0, {8}}, {65536, {65544}}, {65537, {65544, 1}}, {200000, {65544, 65536, 65536, 3392}}};
  for (const Case& item : cases) {
    // The body tells the writer script how many bytes to put out.
    world.SendFrame(Frame("E", Request(kConfigLine, "Host: USB\r\n", std::to_string(item.output))));
    ReplyFrame reply;
    ASSERT_TRUE(world.ReadReply(reply));
    EXPECT_EQ(reply.type, Type('E'));
    EXPECT_EQ(reply.total, item.output + 8);
    EXPECT_EQ(reply.transfers, item.transfers) << item.output;
    ASSERT_EQ(reply.payload.size(), item.output);
    // The output repeats a 16-byte line, "abcdefghijklmno" and a newline, so byte 17 starts with
    // "a" again. An output shorter than 20 bytes has no such prefix to compare.
    if (item.output > 20) {
      EXPECT_EQ(reply.payload.substr(0, 20), "abcdefghijklmno\nabcd");
    }
  }
}

// The reply follows the end of the script at once, not at the end of a watch slice
// (after a second of running those slices were 500 ms long).
TEST(WirewebProgram, AScriptIsAnsweredAsSoonAsItEnds) {
  WirewebWorld world(Scripts{{"config", "napper"}});
  ASSERT_TRUE(world.StartDaemon());
  // The value 1.1 carries the script past its first second, where an answer held back to the end
  // of a 500 ms slice could miss the 0.2 s limit below.
  world.SendFrame(Frame("9", Request(kConfigLine, "Host: USB\r\n", "1.1")));
  ReplyFrame reply;
  ASSERT_TRUE(world.ReadReply(reply));
  timespec now{};
  // The script reports its end as wall-clock seconds, so the time here has to come from the
  // realtime clock. The monotonic clock counts from another zero.
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
  const double ended = std::stod(reply.payload);
  const double late = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 - ended;
  EXPECT_LT(late, 0.2) << reply.payload;
}

TEST(WirewebProgram, ScriptFailureGivesThe408PageWithTheCrashText) {
  WirewebWorld world(Scripts{{"config", "exit3"}});
  ASSERT_TRUE(world.StartDaemon());
  world.SendFrame(Frame("9", Request(kConfigLine)));
  ReplyFrame reply;
  ASSERT_TRUE(world.ReadReply(reply));
  EXPECT_EQ(PageStatus(reply.payload),
            "Status: 408 Interrupted command, Internal Server Error, Wireweb spawn of Web API crashed");
  // The failure page goes out under the type of the request it answers, just as a script's own
  // output does.
  EXPECT_EQ(reply.type, Type('9'));
}

TEST(WirewebProgram, OversizedFrameGets507AndTheNextFrameIsServed) {
  WirewebWorld world(Scripts{{"config", "env_dump"}});
  // The limit is lowered to 100000 bytes so that a body of 150000 is enough to exceed it.
  ASSERT_TRUE(world.StartDaemon({{"SCANNER_WIREWEB_REQUEST_LIMIT", "100000"}}));
  world.SendFrame(Frame("9", Request(kConfigLine, "Host: USB\r\n", std::string(150000, 'x'))));
  ReplyFrame reply;
  ASSERT_TRUE(world.ReadReply(reply));
  EXPECT_EQ(PageStatus(reply.payload), "Status: 507 Out of memory, reboot scanner");
  EXPECT_NE(reply.payload.find("Content-Length: 87\r\n"), std::string::npos);
  world.SendFrame(Frame("9", Request(kConfigLine, "Host: USB\r\n", "small")));
  ASSERT_TRUE(world.ReadReply(reply));
  // The small body arriving intact shows that the bridge got past the remaining bytes of the
  // refused frame and did not read them as the next header.
  EXPECT_EQ(Sections(reply.payload)["--BODY"], "small");
}

TEST(WirewebProgram, EmptyAndShortTransfersGetThe406PageAndTheLoopGoesOn) {
  WirewebWorld world(Scripts{{"config", "env_dump"}});
  ASSERT_TRUE(world.StartDaemon());
  // Nothing, less than a header, and a header whose length cannot hold itself.
  for (const std::string& transfer : {std::string(), std::string("abc"), Frame("9", "GET", 3)}) {
    // The third argument of Frame sets the length field by hand. A length counts the 8 header
    // bytes, so 3 is impossible.
    world.SendTransfer(transfer);
    ReplyFrame reply;
    ASSERT_TRUE(world.ReadReply(reply));
    // All three cases get the same page, although two of the transfers do contain bytes.
    EXPECT_EQ(PageStatus(reply.payload), "Status: 406 Error - USBRead is NOT BLOCKING! Read header of ZERO bytes.");
  }
  world.SendFrame(Frame("9", Request(kConfigLine)));
  ReplyFrame reply;
  ASSERT_TRUE(world.ReadReply(reply));
  EXPECT_NE(reply.payload.find("HTTP_HOST=USB"), std::string::npos);
}

TEST(WirewebProgram, InterruptingFrameKillsTheScriptGroupAndIsServedNext) {
  TempDir pids;
  // The script runs under the run-as account and has to create its file here, but mkdtemp makes a
  // folder that only its owner can enter.
  chmod(pids.Path().c_str(), 0777);
  WirewebWorld world(Scripts{{"scanner", "sleeper"}, {"config", "env_dump"}});
  ASSERT_TRUE(world.StartDaemon());
  const std::string pidFile = pids / "sleep.pid";
  world.SendFrame(Frame("E", Request("GET http://usb/api/scanner/event HTTP/1.1", "Host: USB\r\n", pidFile)));
  std::string sleeper;
  // The file appears before its content is complete. Waiting for the newline makes sure that stoi
  // gets the whole number and not its first digits.
  ASSERT_TRUE(WaitFor([&] {
    sleeper = ReadText(pidFile);
    return !sleeper.empty() && sleeper.back() == '\n';
  }));
  const pid_t sleepPid = std::stoi(sleeper);
  // With 200000 bytes the interrupting frame need not have arrived in full when the script is
  // killed. The comparison of the body below shows that nothing was lost between noticing the
  // frame and serving it.
  const std::string body(200000, 'b');
  world.SendFrame(Frame("9", Request(kConfigLine, "Host: USB\r\n", body)));
  ReplyFrame first;
  ASSERT_TRUE(world.ReadReply(first));
  // The interrupted request is answered first, under its own type E, and only then the frame that
  // interrupted it.
  EXPECT_EQ(first.type, Type('E'));
  EXPECT_EQ(PageStatus(first.payload),
            "Status: 429 Too Many Requests. Interrupted command, USBData available on processing of another command "
            "- force exit");
  ReplyFrame second;
  ASSERT_TRUE(world.ReadReply(second));
  EXPECT_EQ(second.type, Type('9'));
  EXPECT_EQ(Sections(second.payload)["--BODY"], body);
  // The script's own child went with it (gone, or a zombie handed to this process).
  EXPECT_TRUE(WaitFor([&] {
    // The line has the form "12 (sleep) Z 1 ...". The name may itself contain spaces and brackets,
    // so the last ")" is searched; here it is at 9 and the state at 11. An empty text means that
    // the process is gone.
    std::ifstream stat("/proc/" + std::to_string(sleepPid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    return text.empty() || (close != std::string::npos && text.compare(close + 2, 1, "Z") == 0);
  }));
  (void)world.WaitExit(sleepPid, 100);  // reaps the zombie when it was handed here
}

// The processes of a process group that have not ended; zombies handed to this process
// are reaped on the way.
std::vector<pid_t> RunningInGroup(pid_t group) {
  std::vector<pid_t> running;
  DIR* const proc = opendir("/proc");
  if (proc == nullptr) return running;
  while (const dirent* e = readdir(proc)) {
    // Entries that are not process ids, such as "self", convert to 0 and are skipped.
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    // A process can end between the listing and the open, which leaves the text empty.
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    char state = 0;
    int parent = 0;
    int pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp != group) continue;
    if (state == 'Z') {
      // waitpid works only on this process's own children, hence the test of the parent. WNOHANG
      // keeps the scan from blocking.
      if (parent == getpid()) (void)waitpid(pid, nullptr, WNOHANG);
      continue;
    }
    running.push_back(pid);
  }
  closedir(proc);
  return running;
}

TEST(WirewebProgram, AHubLinkClosingWhileAScriptRunsEndsTheScriptsGroupWithTheBridge) {
  TempDir pids;
  chmod(pids.Path().c_str(), 0777);
  WirewebWorld world(Scripts{{"scanner", "sleeper"}});
  ASSERT_TRUE(world.StartDaemon());
  const std::string pidFile = pids / "sleep.pid";
  world.SendFrame(Frame("E", Request("GET http://usb/api/scanner/event HTTP/1.1", "Host: USB\r\n", pidFile)));
  std::string sleeper;
  ASSERT_TRUE(WaitFor([&] {
    sleeper = ReadText(pidFile);
    return !sleeper.empty() && sleeper.back() == '\n';
  }));
  // The group is looked up while the sleeper is alive, because getpgid fails for a process that is
  // gone. The script and its child share this group.
  const pid_t group = getpgid(std::stoi(sleeper));
  ASSERT_GT(group, 0);
  // GroupEnd below signals the whole group, so if the script shared the test's own group the test
  // would kill itself.
  ASSERT_NE(group, getpgrp());
  struct GroupEnd {  // whatever outcome, nothing of the script outlives the test
    pid_t group;
    ~GroupEnd() { (void)kill(-group, SIGKILL); }
  } end{group};
  ASSERT_EQ(RunningInGroup(group).size(), 2U);  // the script and its own child
  // The hub goes: the bridge's read fails and the bridge ends.
  ASSERT_EQ(shutdown(world.Connection(), SHUT_RDWR), 0);
  EXPECT_EQ(world.WaitExit(world.DaemonPid()), 1);
  // Killed before the bridge ended; the kernel may take a moment to finish them.
  EXPECT_TRUE(WaitFor([&] { return RunningInGroup(group).empty(); })) << RunningInGroup(group).size();
}

TEST(WirewebProgram, TransfersCarryingTheNextFrameAreServedInOrder) {
  WirewebWorld world(Scripts{{"config", "env_dump"}});
  ASSERT_TRUE(world.StartDaemon());
  const std::string first = Frame("9", Request(kConfigLine, "Host: one\r\n"));
  const std::string second = Frame("8", Request(kConfigLine, "Host: two\r\n"));
  const std::string third = Frame("E", Request(kConfigLine, "Host: three\r\n"));
  // The first transfer holds a frame and 4 bytes of the next: less than its header.
  // The rest follows once the first is answered (a transfer while a script runs
  // would interrupt it), together with a whole third frame.
  world.SendTransfer(first + second.substr(0, 4));
  const std::pair<char, std::string> expected[] = {{'9', "one"}, {'8', "two"}, {'E', "three"}};
  for (const auto& item : expected) {
    ReplyFrame reply;
    ASSERT_TRUE(world.ReadReply(reply));
    EXPECT_EQ(reply.type, Type(item.first));
    EXPECT_NE(reply.payload.find("HTTP_HOST=" + item.second + "\n"), std::string::npos) << reply.payload;
    // The rest of the second frame and the whole third go out in one transfer. The bridge
    // therefore has to keep the third while the second is served, and answer it from bytes it has
    // already read.
    if (item.first == '9') world.SendTransfer(second.substr(4) + third);
  }
}

TEST(WirewebProgram, DaemonWithoutTheHubEndsWithOne) {
  WirewebWorld world(Scripts{{"config", "env_dump"}});
  const pid_t starter = world.Spawn({"-b"});
  // The starter's 0 says only that the daemon was launched. The missing hub shows in the exit code
  // of the daemon, whose pid is not known here, hence WaitAnyExit.
  EXPECT_EQ(world.WaitExit(starter), 0);
  EXPECT_EQ(world.WaitAnyExit(), 1);
}

TEST(WirewebProgram, WriteFailureEndsTheBridgeWithTwo) {
  WirewebWorld world(Scripts{{"config", "env_dump"}});
  ASSERT_TRUE(world.StartDaemon());
  // The hub stops taking bytes but keeps its side open.
  ASSERT_EQ(shutdown(world.Connection(), SHUT_RD), 0);
  world.SendFrame(Frame("9", Request(kConfigLine)));
  // A lost link found while reading ends the bridge with 1; 2 stands for a failed write.
  EXPECT_EQ(world.WaitExit(world.DaemonPid()), 2);
}

TEST(WirewebProgram, OfflineRequestLeavesItsOutputInTheWorkFolder) {
  WirewebWorld world(Scripts{{"config", "env_dump"}, {"testenv", "writer"}});
  const std::string request = world.Root() + "/request.txt";
  // The body 12 is just text to the dump script, but the writer script used further down takes it
  // as the number of bytes to put out.
  WriteText(request, Request(kConfigLine, "Host: USB\r\n", "12"));
  // The file must be readable for the run-as account too, whatever the umask left.
  chmod(request.c_str(), 0644);
  EXPECT_EQ(world.WaitExit(world.Spawn({"-c", request})), 0);
  EXPECT_NE(ReadText(world.WorkFolder() + "/OutUSBData.txt").find("HTTP_HOST=USB"), std::string::npos);
  // Test mode runs the test script for every request.
  EXPECT_EQ(world.WaitExit(world.Spawn({"-t", request})), 0);
  EXPECT_EQ(ReadText(world.WorkFolder() + "/OutUSBData.txt"), "abcdefghijkl");
  // No path: nothing to process.
  EXPECT_EQ(world.WaitExit(world.Spawn({"-c"})), 1);
  // A refused request.
  WriteText(request, Request("GET http://usb/api/config HTTP/1.1"));
  // Offline there is no hub to receive a status page, so the exit code is what tells the caller
  // about a refusal.
  EXPECT_EQ(world.WaitExit(world.Spawn({"-c", request})), 1);
}

TEST(WirewebProgram, RefusesToStartWithoutItsAccountOrOverAForeignWorkFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the drop and a foreign owner";
  // Each world first shows that a good offline request passes, then spoils one thing.
  const auto good = [](WirewebWorld& world) {
    const std::string request = world.Root() + "/request.txt";
    WriteText(request, Request(kConfigLine));
    chmod(request.c_str(), 0644);
    return request;
  };
  {
    WirewebWorld world(Scripts{{"config", "env_dump"}});
    const std::string request = good(world);
    EXPECT_EQ(world.WaitExit(world.Spawn({"-c", request})), 0);
    // The same request has just passed in the same world, so the unknown account is the only thing
    // left that can make this run fail.
    EXPECT_EQ(world.WaitExit(world.Spawn({"-c", request}, {{"SCANNER_WIREWEB_USER", "no-such-user-x"}})), 1);
  }
  {
    WirewebWorld world(Scripts{{"config", "env_dump"}});
    const std::string request = good(world);
    // The work folder's name is taken by a link that leads to the api folder.
    ASSERT_EQ(symlink((world.Root() + "/api").c_str(), world.WorkFolder().c_str()), 0);
    EXPECT_EQ(world.WaitExit(world.Spawn({"-c", request})), 1);
    struct stat info {};
    ASSERT_EQ(stat((world.Root() + "/api").c_str(), &info), 0);
    // A program that followed the link would have given the target the mode of a work folder,
    // 0700.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
  }
  {
    WirewebWorld world(Scripts{{"config", "env_dump"}});
    const std::string request = good(world);
    ASSERT_EQ(mkdir(world.WorkFolder().c_str(), 0755), 0);
    // The folder now belongs to an account that is not the one the program runs as.
    ASSERT_EQ(chown(world.WorkFolder().c_str(), 65534, 65534), 0);
    EXPECT_EQ(world.WaitExit(world.Spawn({"-c", request})), 1);
    struct stat info {};
    ASSERT_EQ(stat(world.WorkFolder().c_str(), &info), 0);
    // The folder has to be refused as it is: neither taken over by a change of owner nor narrowed
    // to 0700.
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
  }
}

}  // namespace
