// The socket folder and the peer check; as root only (groups, owners and other
// users are what they are about).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/libsockbridge/UnixCommDevice.h"
#include "platform/libsockbridge/UnixCommHost.h"
#include "tests/platform/libsockbridge/sockbridge_test_support.h"
#include "tests/platform/support/scanner_test_settings.h"
#include "tests/support/run_as.h"
#include "tests/support/temp_dir.h"

namespace {

// A group the system knows that nobody (65534) is not in.
constexpr gid_t kGroupId = 1;

// Points the settings at a socket folder that does not exist yet, below a parent that does, so
// each test decides what connect finds there. The settings must be replaced before a device or
// host connects.
class SockAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const group* found = getgrgid(kGroupId);
    if (found == nullptr) GTEST_SKIP() << "no group 1";
    ScannerSettings changed = settings.Settings();
    changed.group = found->gr_name;
    changed.socketDir = settings.Root() + "/run/scanner";
    ASSERT_EQ(mkdir((settings.Root() + "/run").c_str(), 0755), 0);
    ScannerSettingsReplace(changed);
    folder = changed.socketDir;
  }

  ScannerTestSettings settings;
  SockLogCapture log;
  std::string folder;
};

TEST_F(SockAccessTest, MissingFolderIsMadeForTheGroup) {
  struct Case {
    bool knownGroup;
    mode_t mode;
    gid_t gid;
  };
  // The order matters: the unknown group put into the settings is not taken back within the loop.
  // Without a known group the folder is closed to all but its owner, while the socket keeps mode
  // 0660 in both cases.
  for (const Case& c : {Case{true, 0770, kGroupId}, Case{false, 0700, 0}}) {
    SCOPED_TRACE(c.knownGroup ? "known group" : "unknown group");
    ScannerSettings changed = ScannerSettingsGet();
    if (!c.knownGroup) changed.group = "no-such-group-here";
    ScannerSettingsReplace(changed);
    UnixCommDevice device;
    ASSERT_TRUE(device.connect("MovDash")) << log.All();
    struct stat info;
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask keeps the set-id and sticky bits as well as the permissions, so an extra bit fails
    // the test too.
    EXPECT_EQ(info.st_mode & 07777, c.mode);
    EXPECT_EQ(info.st_gid, c.gid);
    ASSERT_EQ(lstat(device.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0660u);
    EXPECT_EQ(info.st_gid, c.gid);
    device.disconnect();
    // rmdir takes only an empty folder, so this also checks that disconnect removed the socket,
    // and it lets the next case start without a folder.
    ASSERT_EQ(rmdir(folder.c_str()), 0);
  }
}

TEST_F(SockAccessTest, UnsafeFolderIsRefusedWithItsLine) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* line;
  };
  const std::string elsewhere = settings.Root() + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  const Case cases[] = {
      {"link", [&](const std::string& f) { ASSERT_EQ(symlink(elsewhere.c_str(), f.c_str()), 0); },
       "is not a directory or is a link"},
      {"writable by others",
       [](const std::string& f) {
         ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
         // The umask can cut the mode given to mkdir, but not the one given to chmod.
         ASSERT_EQ(chmod(f.c_str(), 0777), 0);
       },
       "is writable by others"},
      {"another user's",
       [](const std::string& f) {
         ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
         // The mode stays 0700, so the owner is the only thing wrong with this folder.
         ASSERT_EQ(chown(f.c_str(), kNobodyUid, kNobodyGid), 0);
       },
       "is owned by another user"},
      {"a file", [](const std::string& f) { WriteText(f, "x"); }, "is not a directory or is a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(folder);
    const std::string line = "socket folder " + folder + " " + c.line;
    // The log is kept across the cases, and the link and the plain file give the same line: its
    // count goes from 0 to 1 for the first and from 1 to 2 for the last. Hence the comparison with
    // the count before.
    const size_t before = log.Count(line);
    UnixCommDevice device;
    EXPECT_FALSE(device.connect("MovDash"));
    EXPECT_EQ(log.Count(line), before + 1) << log.All();
    struct stat info;
    EXPECT_NE(lstat((elsewhere + "/MovDash").c_str(), &info), 0) << "nothing is made behind a link";
    // Removes the link itself, not its target, and a directory only if it is empty, so a refused
    // connect must have left nothing inside.
    ASSERT_EQ(remove(folder.c_str()), 0);
  }
}

// The peer check: nobody is refused; nobody with the group's id is let in.
TEST_F(SockAccessTest, PeersOutsideTheGroupAreRefused) {
  struct Case {
    gid_t gid;
    bool accepted;
  };
  UnixCommDevice device;
  ASSERT_TRUE(device.connect("MovDash"));
  // Widened so that only the peer check stands between nobody and the server.
  ASSERT_EQ(chmod(device.path().c_str(), 0666), 0);
  // Search permission alone lets other users reach the socket by its path, without listing or
  // changing the folder. The test's root folder needs the same.
  ASSERT_EQ(chmod(folder.c_str(), 0771), 0);
  ASSERT_EQ(chmod(settings.Root().c_str(), 0711), 0);
  // The refused case goes first: its log line is then the single one counted in both rounds.
  for (const Case& c : {Case{kNobodyGid, false}, Case{kGroupId, true}}) {
    SCOPED_TRACE(c.gid);
    int connection = -1;
    // open blocks until it has a client or its 2 seconds are over, so it waits in a thread while
    // this one runs the client.
    std::thread server([&] { connection = device.open(2); });
    const std::string result = RunAs(
        [&]() -> std::string {
          UnixCommHost host;
          if (!host.connect("MovDash") || !host.open()) return "no connection";
          char byte;
          uint32_t length = 0;
          // Longer than the server's wait in open. An accepted client is sent nothing and runs
          // into this time-out (11); a refused one sees the connection closed (112).
          host.setReadTimeout(3000);
          const int status = host.read(&byte, 1, length);
          return "read " + std::to_string(status);
        },
        kNobodyUid, c.gid);
    if (c.accepted) {
      device.close(connection);  // after the child's read has waited
    }
    server.join();
    if (c.accepted) {
      EXPECT_GE(connection, 0);
      EXPECT_EQ(result, "read 11");
      EXPECT_EQ(log.Count("uid 65534"), 1u) << "only the earlier refusal";
    } else {
      EXPECT_EQ(connection, -1);
      EXPECT_EQ(result, "read 112") << "closed by the server";
      EXPECT_EQ(log.Count("uid 65534 is neither root, this program's user nor in group"), 1u) << log.All();
    }
  }
}

// A client refuses a server run by a user outside the group.
TEST_F(SockAccessTest, ServerOutsideTheGroupIsRefused) {
  const std::string other = settings.Root() + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(chmod(other.c_str(), 0777), 0);
  ASSERT_EQ(chmod(settings.Root().c_str(), 0711), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const std::string path = other + "/MovDash";
  ChildPeer server([&] {
    // Groups first, user last: once the process is no longer root it may not change its groups.
    // The empty list also drops root's supplementary groups, which could otherwise let the peer
    // pass.
    if (setgroups(0, nullptr) != 0 || setresgid(kNobodyGid, kNobodyGid, kNobodyGid) != 0 ||
        setresuid(kNobodyUid, kNobodyUid, kNobodyUid) != 0) {
      return 1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) return 2;
    (void)!write(ready[1], "r", 1);
    const int client = accept(fd, nullptr, nullptr);
    char byte;
    (void)!read(client, &byte, 1);
    return 0;
  });
  close(ready[1]);
  char byte;
  // The byte is sent after listen, so a single open is enough below. If the setup fails, the pipe
  // ends without a byte and the message shows which step it was: 1 for the change of user, 2 for
  // bind or listen.
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "server exit " << server.Wait();
  ScannerSettings changed = ScannerSettingsGet();
  changed.socketDir = other;
  ScannerSettingsReplace(changed);
  UnixCommHost host;
  // Succeeds although anyone may write to this folder, so the refusal comes from the peer check in
  // open.
  ASSERT_TRUE(host.connect("MovDash"));
  EXPECT_FALSE(host.open());
  EXPECT_EQ(log.Count(path + ": peer pid"), 1u) << log.All();
  EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
