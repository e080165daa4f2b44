// The request processor in this process: its log lines and dumps, the privilege
// drop and the watch on the link while a script runs.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/platform/support/scanner_test_settings.h"
#include "tests/support/run_as.h"
#include "tests/support/temp_dir.h"
#include "tests/wireweb/support/wireweb_fixture.h"
#include "wireweb/USBRequestProcessor.h"
#include "wireweb/UsbLink.h"

namespace {

// Settings with the script folder and the run-as account, and a work folder.
class ProcessorWorld {
 public:
  explicit ProcessorWorld(const Scripts& scripts) {
    // Mode 0711 lets the run-as account pass through these folders to a path it knows, without
    // being able to list them.
    chmod(m_settings.Root().c_str(), 0711);
    chmod((m_settings.Root() + "/tmp").c_str(), 0711);
    ScannerSettings settings = m_settings.Settings();
    settings.wirewebApiDir = m_settings.Root() + "/api";
    settings.wirewebUser = WirewebWorld::RunAsUser();
    ScannerSettingsReplace(settings);
    mkdir(settings.wirewebApiDir.c_str(), 0755);
    for (const auto& script : scripts) {
      // The first of each pair is the name under the api folder, the second the script behind it:
      // {"config", "env_dump"} makes api/config a link to env_dump.
      const std::string target = std::string(NVQ_WIREWEB_SCRIPTS) + "/" + script.second;
      // A constructor cannot use the ASSERT macros, which return a value from the function, so a
      // missing link ends the run here.
      if (symlink(target.c_str(), (settings.wirewebApiDir + "/" + script.first).c_str()) != 0) std::abort();
    }
  }
  std::string WorkPath() const { return ScannerTmpPath(kWorkFolderName); }
  // A processor with its work folder and, for daemon mode, the request in it.
  void Prepare(USBRequestProcessor& processor) {
    const int fd = OpenWorkFolder(WorkPath(), WirewebWorld::RunAsUid(), WirewebWorld::RunAsUid());
    ASSERT_GE(fd, 0);
    processor.SetWorkFolder(fd, WorkPath());
  }
  void WriteRequest(const USBRequestProcessor& processor, const std::string& text) {
    // The file is opened relative to the processor's folder descriptor, so Prepare has to come
    // first. O_TRUNC keeps the tail of a longer earlier request out of this one.
    const int fd = openat(processor.WorkFolder(), kRequestFileName, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }

 private:
  ScannerTestSettings m_settings;
};

TEST(RequestProcessor, NoInputFileAndFirstLineDumpsAreLogged) {
  ProcessorWorld world(Scripts{{"config", "env_dump"}});
  SystemLogCapture log;
  USBRequestProcessor processor(false, false);
  world.Prepare(processor);
  // No request file has been set yet, which is a status of its own and not a parse failure.
  EXPECT_EQ(processor.USBProcessHTTP(), kStatusNoInputFile);
  EXPECT_TRUE(log.Has("No input file"));

  TempDir dir;
  WriteText(dir / "request",
            Request("GET http://usb/api/config/settings?PCID=0123456789 extra HTTP/1.1", "Cookie: secret\r\n"));
  // The word "extra" gives the request line four parts where three are expected.
  processor.SetRequestFile(dir / "request");
  log.Clear();
  EXPECT_EQ(processor.USBProcessHTTP(), kStatusNotThreeParams);
  EXPECT_TRUE(log.Has("Contents of first line, 4 lines:"));
  // The PCID keeps its first four characters and loses the rest: 0123456789 is logged as
  // 0123******. The whole dump is compared, so the cookie header after the first line cannot have
  // been logged.
  EXPECT_EQ(log.DumpText(), "GET http://usb/api/config/settings?PCID=0123****** extra HTTP/1.1");
  EXPECT_TRUE(processor.Environment().empty());

  // No line ends the headers: no body file, and the script runs all the same.
  WriteText(dir / "request", "TRACE http://usb/api/config/settings HTTP/1.1");
  log.Clear();
  // An unknown method does not stop the request at this level: it is logged, and the status is
  // that of the script.
  EXPECT_EQ(processor.USBProcessHTTP(), kStatusSuccess);
  EXPECT_TRUE(log.Has("Invalid method: TRACE, let CGI script report error of it's choosing."));
  EXPECT_TRUE(processor.Environment().empty());
}

TEST(RequestProcessor, ScriptFailuresAreReportedWithTheirWaitStatus) {
  ProcessorWorld world(Scripts{{"config", "exit3"}});
  SystemLogCapture log;
  USBRequestProcessor processor(false, false);
  world.Prepare(processor);
  TempDir dir;
  WriteText(dir / "request", Request("GET http://usb/api/config/settings HTTP/1.1"));
  processor.SetRequestFile(dir / "request");
  // The processor returns the same status for every failed script; only the log line tells the
  // exit codes apart.
  EXPECT_EQ(processor.USBProcessHTTP(), kStatusScriptFailed);
  EXPECT_TRUE(log.Has("fork exited, status=3\n"));
  // A script that is not there ends its child with 255.
  WriteText(dir / "request", Request("GET http://usb/api/session/settings HTTP/1.1"));
  // Without this the line logged for exit3 would still be in the capture.
  log.Clear();
  EXPECT_EQ(processor.USBProcessHTTP(), kStatusScriptFailed);
  EXPECT_TRUE(log.Has("fork exited, status=255\n"));
}

TEST(RequestProcessor, InterruptingFrameIsKeptAndDumpedOnlyToItsRequestLine) {
  ProcessorWorld world(Scripts{{"scanner", "sleeper"}});
  SystemLogCapture log;
  UnixCommDevice server;
  // The server side takes the socket name first, since the processor's link connects to that name
  // a few lines below in the same thread.
  ASSERT_TRUE(server.connect(kWirewebSocketName));
  USBRequestProcessor processor(true, false);
  world.Prepare(processor);
  ASSERT_TRUE(processor.Link().connect(kWirewebSocketName));
  ASSERT_TRUE(processor.Link().open());
  processor.Link().setPartialReads(true);
  const int connection = server.open(10);
  ASSERT_GE(connection, 0);

  processor.SetRequestFile(world.WorkPath() + "/" + kRequestFileName);
  // The sleeper gets a file path as its body and writes a process id there. This test has no use
  // for the id, hence /dev/null.
  world.WriteRequest(processor, Request("GET http://usb/api/scanner/event HTTP/1.1", "Host: USB\r\n", "/dev/null"));
  const std::string interrupting =
      Frame("9", Request("GET http://usb/api/config/x?PCID=0123456789 HTTP/1.1", "Cookie: secret\r\nSessionID: s\r\n"));
  uint32_t written = 0;
  // The second frame is sent before the first request is processed, so it is already waiting on
  // the link when the script starts and no second thread is needed.
  ASSERT_EQ(server.write(connection, interrupting.data(), static_cast<uint32_t>(interrupting.size()), written), 0);

  EXPECT_EQ(processor.USBProcessHTTP(), kStatusInterrupted);
  const std::vector<uint8_t> kept = processor.TakeInterruptingBytes();
  // The kept bytes are complete and unmasked, header included, because the frame still has to be
  // served as a request. Masking applies to the log only.
  EXPECT_EQ(std::string(kept.begin(), kept.end()), interrupting);
  EXPECT_TRUE(log.Has("Dumping 256 bytes max of offending command"));
  const std::string dumped = log.DumpText();
  // Offset 8 skips the frame header, which is dumped in front of the request line.
  EXPECT_EQ(dumped.substr(8), "GET http://usb/api/config/x?PCID=0123****** HTTP/1.1");
  EXPECT_EQ(dumped.find("secret"), std::string::npos);
  EXPECT_TRUE(processor.Environment().empty());
  server.close(connection);
}

TEST(RequestProcessor, DropKeepsOnlyTheAccountsGroupAndCannotReturnToRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ScannerTestSettings settings;
  SystemLogCapture log;
  // The drop cannot be undone, so it runs in a child. The ids 0, 0 keep that child root, as
  // DropPrivileges needs a root process to start from.
  const std::string failure = RunAs(
      [] {
        if (!DropPrivileges("www-data")) return std::string("drop failed");
        gid_t groups[8];
        const int count = getgroups(8, groups);
        // RunAs has already cleared the supplementary groups, so the one group found here was set
        // by the drop itself.
        if (count != 1 || groups[0] != 33) return "groups: " + std::to_string(count);
        if (getuid() != 33 || geteuid() != 33 || getgid() != 33 || getegid() != 33) return std::string("ids");
        // setuid(0) would succeed if the saved user id were still 0, even with the real and
        // effective ids changed. This shows that all three were replaced.
        if (setuid(0) == 0) return std::string("root came back");
        // Already the account: nothing to do, and nothing fails.
        if (!DropPrivileges("www-data")) return std::string("second drop failed");
        if (DropPrivileges("no-such-user-x")) return std::string("unknown account accepted");
        return std::string();
      },
      0, 0);
  EXPECT_EQ(failure, "");
  // This call runs in the test process itself, so a drop that went through here would take root
  // away from the tests that follow.
  EXPECT_FALSE(DropPrivileges("no-such-user-x"));
  EXPECT_TRUE(log.Has("Not found"));
}

TEST(RequestProcessor, StatusPageLayout) {
  const std::string page = USBErrorPage("Status: 507 Out of memory, reboot scanner");
  // The length 87 is made of 26 bytes before the status text, 41 of status text and 20 after it;
  // the final newline is not counted. The status line ends in a bare newline while the header
  // lines around it end in \r\n.
  EXPECT_EQ(page,
            "Content-Length: 87\r\nStatus: 507 Out of memory, reboot scanner\nContent-Type: text/html\r\n\r\n"
            "<html><body><h1>Error</h1>Status: 507 Out of memory, reboot scanner<br /></body></html>\n");
}

}  // namespace
