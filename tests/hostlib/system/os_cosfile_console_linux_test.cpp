// The console, sound, key and raw print services on Linux: a real terminal, a stand-in
// player script, a missing uinput device, and /dev/null and plain files as printers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "hostlib/port/env.h"
#include "hostlib/system/os_cosfile.h"
#include "tests/support/forked_child.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_text.h"

namespace {

// Everything the far side of fd writes until it is closed, waiting at most 5 s.
std::string Drain(int fd) {
  std::string text;
  char chunk[256];
  for (;;) {
    // The 5 s limit applies to each wait and starts again after each read. A timeout or an error
    // ends the loop, and the text collected so far is returned.
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 5000) <= 0) break;
    const ssize_t count = read(fd, chunk, sizeof chunk);
    if (count <= 0) break;  // a pseudo-terminal answers EIO once its other side is closed
    text.append(chunk, static_cast<size_t>(count));
  }
  return text;
}

// Opens the master side of a pseudo-terminal and leaves the slave for the child to open by name.
// When a step fails, slaveName stays empty, and the tests check that before going on.
struct Terminal {
  Terminal() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    // The slave can be opened only after grantpt and unlockpt have succeeded on the master.
    // O_NOCTTY above keeps the terminal from becoming the test process's controlling terminal.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    // ptsname may return a static buffer that a later call overwrites, so the name is copied at
    // once.
    slaveName = ptsname(master);
  }
  ~Terminal() {
    if (master >= 0) close(master);
  }
  int master = -1;
  std::string slaveName;
};

TEST(ConsoleLinux, ColoursAreSgrSequencesOnATerminalAndAbsentElsewhere) {
  Terminal terminal;
  ASSERT_FALSE(terminal.slaveName.empty());
  {
    // Standard error is redirected in a child process, which leaves the test runner's own output
    // alone.
    ForkedChild child([&](ForkedChild&) {
      const int slave = open(terminal.slaveName.c_str(), O_RDWR | O_NOCTTY);
      if (slave < 0 || dup2(slave, STDERR_FILENO) < 0) return 1;
      // After this, standard error is the child's only descriptor for the slave made here, so
      // closing it below hangs up the terminal and ends the parent's Drain.
      close(slave);
      COsFile file;
      // Each code is printed as a complete attribute, not as the change alone. Code 31 becomes
      // 0;31;49, red on the default background. Code 1 gives 0;97;49, and 44 after it keeps that
      // foreground: 0;97;44.
      file.ConsolePrint("\x1b[31mError\x1b[0mdone\x1b[1m\x1b[44mx\x1b[0m");
      close(STDERR_FILENO);
      return 0;
    });
    // Read before waiting for the child, so the child cannot block on a full terminal buffer while
    // the parent waits for its exit.
    const std::string printed = Drain(terminal.master);
    EXPECT_EQ(child.Wait(), 0);
    // The terminal turns "\n" into "\r\n"; none is printed here.
    EXPECT_EQ(printed, "\x1b[0;31;49mError\x1b[0mdone\x1b[0;97;49m\x1b[0;97;44mx\x1b[0m");
  }

  // The same call with a regular file as standard error: the codes must vanish and only the text
  // remain.
  TempDir dir;
  ForkedChild child([&](ForkedChild&) {
    const int out = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || dup2(out, STDERR_FILENO) < 0) return 1;
    close(out);
    COsFile file;
    file.ConsolePrint("\x1b[31mError\x1b[0mdone");
    return 0;
  });
  // The child's exit must come first, since the file is complete only then.
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(ReadText(dir / "err"), "Errordone");
}

TEST(ConsoleLinux, PromptReadsALineFromStandardInput) {
  Terminal terminal;
  ASSERT_FALSE(terminal.slaveName.empty());
  TempDir dir;
  // The second line shows that the prompt stops after the first newline, which stays in the
  // buffer.
  WriteText(dir / "in", "blue sky\nsecond line\n");
  ForkedChild child([&](ForkedChild&) {
    const int slave = open(terminal.slaveName.c_str(), O_RDWR | O_NOCTTY);
    const int in = open((dir / "in").c_str(), O_RDONLY);
    // Exit code 1 means that the redirection failed, while 2 below means that the prompt returned
    // a different line.
    if (slave < 0 || in < 0 || dup2(slave, STDERR_FILENO) < 0 || dup2(in, STDIN_FILENO) < 0) return 1;
    close(slave);
    close(in);
    COsFile file;
    char line[32];
    file.ConsolePrompt("\x1b[32m", "Colour?", line, sizeof line);
    close(STDERR_FILENO);
    return std::string(line) == "blue sky\n" ? 0 : 2;
  });
  const std::string printed = Drain(terminal.master);
  EXPECT_EQ(child.Wait(), 0);
  // The colour is reset before the space that follows the prompt, and nothing of the input is
  // echoed, since it comes from a file.
  EXPECT_EQ(printed, "\x1b[0;32;49mColour?\x1b[0m ");
}

// The player, once found, is kept by the process, so cleaning up on both sides of a test makes
// each one look it up again under its own NVQ_SOUNDPLAYER.
class SoundLinux : public ::testing::Test {
 protected:
  void SetUp() override { OsFileSoundCleanup(); }
  void TearDown() override {
    OsFileSoundCleanup();
    (void)OsPortEnvSet("NVQ_SOUNDPLAYER", nullptr);  // the test's own setting; nothing to report
  }
};

TEST_F(SoundLinux, PlayerGetsTheFileAndIsNeverWaitedFor) {
  TempDir dir;
  // The script writes its arguments to args.tmp and renames it, so the test never reads a
  // half-written args. It then polls for go up to 100 times at 0.1 s, about 10 s, so it ends by
  // itself even if the test stops early. The file done marks its end.
  const std::string player = dir / "player";
  // Records its arguments, then waits for the test's go before it ends.
  WriteText(player, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + dir.Path() + "/args.tmp\"\nmv \"" + dir.Path() +
                        "/args.tmp\" \"" + dir.Path() + "/args\"\nn=0\nwhile [ ! -e \"" + dir.Path() +
                        "/go\" ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n+1)); done\n: > \"" + dir.Path() +
                        "/done\"\n");
  ASSERT_EQ(chmod(player.c_str(), 0700), 0);
  ASSERT_TRUE(OsPortEnvSet("NVQ_SOUNDPLAYER", player.c_str()));
  COsFile file;
  // The sound file does not exist: SoundPlay hands the path to the player without needing the
  // file.
  const std::string sound = dir / "missing.wav";
  ASSERT_EQ(file.SoundPlay(sound.c_str()), OS_STS_SUCCESS);
  // The script cannot have written done yet, because go is missing. SoundPlay therefore returned
  // while the player had not finished.
  EXPECT_FALSE(access((dir / "done").c_str(), F_OK) == 0);
  // The intermediate child is reaped and the player belongs to init: no child remains.
  int status = 0;
  // With no child left, waitpid returns -1 and sets ECHILD. A child still running would give 0,
  // and one not yet reaped would give its process id.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  ASSERT_TRUE(WaitFor([&] { return access((dir / "args").c_str(), F_OK) == 0; }));
  // The "--" ends the player's options, so a path that begins with a dash is still taken as a file
  // name.
  EXPECT_EQ(ReadText(dir / "args"), "--\n" + sound + "\n");
  WriteText(dir / "go", "");
  EXPECT_TRUE(WaitFor([&] { return access((dir / "done").c_str(), F_OK) == 0; }));
}

TEST_F(SoundLinux, MissingOrNonExecutablePlayerGivesOne) {
  TempDir dir;
  WriteText(dir / "plain", "#!/bin/sh\n");
  // The directory is the subtle case: it normally has execute permission, which means search
  // there, so testing that permission alone would accept it as a player.
  for (const std::string& player : {dir / "absent", dir / "plain", dir.Path()}) {
    SCOPED_TRACE(player);
    // No clean-up runs between the passes, so the log line with each new path also shows that a
    // failed lookup is not kept.
    ASSERT_TRUE(OsPortEnvSet("NVQ_SOUNDPLAYER", player.c_str()));
    LogCapture log;
    COsFile file;
    EXPECT_EQ(file.SoundPlay("/x.wav"), OS_STS_FAIL);
    EXPECT_EQ(log.Count("LoadLibrary failed...<" + player + ">"), 1u);
  }
}

TEST(KeysLinux, MissingDeviceFailsTheFirstEvent) {
  TempDir dir;
  // The temporary directory is empty, so the device path names nothing.
  ASSERT_TRUE(OsPortEnvSet("NVQ_UINPUTDEVICE", (dir / "uinput").c_str()));
  LogCapture log;
  // Only Ctrl is requested, so its key-down is the first event and the one named in the log.
  EXPECT_EQ(OsFileSendKey(OS_FILEKEY_F11, 0, 1, 0), OS_STS_FAIL);
  EXPECT_EQ(log.Count("SendInput(Ctrl key) failed..."), 1u);
  (void)OsPortEnvSet("NVQ_UINPUTDEVICE", nullptr);  // the test's own setting; nothing to report
}

TEST(PrinterLinux, OnlyACharacterDeviceIsAPrinter) {
  TempDir dir;
  WriteText(dir / "file", "kept");
  // Opening a pipe for writing without a reader normally blocks, so this case would hang if the
  // service simply opened whatever it was given.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The target is the same /dev/null that succeeds when named directly, so this refusal is due to
  // the link itself.
  ASSERT_EQ(symlink("/dev/null", (dir / "link").c_str()), 0);
  struct Case {
    const char* folder;
    const char* name;
    EOSSTS result;
  };
  const Case cases[] = {
      {"/dev", "null", OS_STS_SUCCESS}, {"", "file", OS_STS_FAIL}, {"", "fifo", OS_STS_FAIL},
      {"", "link", OS_STS_FAIL},        {"", "absent", OS_STS_FAIL}, {"/dev", "../x", OS_STS_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty folder in the table stands for the temporary directory, whose path is known only at
    // run time.
    const std::string folder = c.folder[0] ? std::string(c.folder) : dir.Path();
    ASSERT_TRUE(OsPortEnvSet("NVQ_PRINTERDIR", folder.c_str()));
    LogCapture log;
    EXPECT_EQ(OsFilePrintRaw(c.name, "raw bytes", 9), c.result);
    // Refusals are reported by the status alone; nothing is logged in any of the cases.
    EXPECT_TRUE(log.Lines().empty());
  }
  // The refused file must keep its text, so it was neither truncated nor written to.
  EXPECT_EQ(ReadText(dir / "file"), "kept");
  (void)OsPortEnvSet("NVQ_PRINTERDIR", nullptr);  // the test's own setting; nothing to report
}

}  // namespace
