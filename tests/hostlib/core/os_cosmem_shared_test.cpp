// Shared blocks between real processes, their failure dumps, and the thread-safe
// named blocks' release by name.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_cosmemimpl.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/sharedmap.h"
#include "hostlib/port/thread.h"
#include "tests/hostlib/core/cfg_fixture.h"
#include "tests/support/forked_child.h"
#include "tests/support/run_as.h"
#include "tests/support/test_text.h"

namespace {

// Uses lstat, so a symbolic link counts by itself, whether or not its target exists.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Lists a folder without its "." and ".." entries. A folder that cannot be opened gives an empty
// list, not an error.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    }
    closedir(dir);
  }
  return names;
}

// Builds the text that a page-file block leaves in its backing file, so tests can forge links and
// compare real ones. The pid is in lower-case hex without leading zeros (4660 becomes 1234), the
// size in decimal. The terminating NUL that the file also holds is not included; callers append
// it.
std::string Link(unsigned long long pid, const void* handle, int size) {
  return Fmt("<osmem>\n\t<pid>%llx</pid>\t<maphandle>%p</maphandle>\n<maxsize>%d</maxsize></osmem>\n", pid, handle,
             size);
}

void WriteBytes(const std::string& path, const std::string& bytes) { WriteText(path, bytes); }

class SharedTest : public CfgTest {
 protected:
  void SetUp() override {
    CfgTest::SetUp();
    // The group that the temporary file test later expects as the owner of its backing file.
    m_layout.Set("NVQ_SHAREDGROUP", "users");
    Make();
    // The logs get a folder of their own, so the search for crash files sees no backing files from
    // the tests.
    m_logs = m_dir.Path() + "/logs";
    ASSERT_EQ(mkdir(m_logs.c_str(), 0700), 0);
    m_cfg->SetLogDirectory(m_logs.c_str());
  }
  std::string Path(const std::string& name) const { return m_dir.Path() + "/" + name; }
  // Accepts names such as NvqMemCrash_012345678.txt: a prefix of 12 characters, nine digits and a
  // four-character ending, 25 in all. The first non-digit from position 12 on must be the dot at
  // 21.
  bool CrashFileWritten() const {
    for (const std::string& entry : Entries(m_logs)) {
      if (entry.size() == 25 && entry.compare(0, 12, "NvqMemCrash_") == 0 && entry.compare(21, 4, ".txt") == 0 &&
          entry.find_first_not_of("0123456789", 12) == 21) {
        return true;
      }
    }
    return false;
  }
  // True only if each dump line was logged exactly once and a crash file exists. The capture and
  // the log folder must therefore be cleared before the call under test.
  bool DumpsWritten() const {
    return m_capture.Count("mem>>> OsMemDump begin...") == 1 && m_capture.Count("mem>>> OsMemDump end...") == 1 &&
           m_capture.Count("mem>>> DumpSystem running...") == 1 && CrashFileWritten();
  }
  std::string m_logs;
};

TEST_F(SharedTest, TemporaryFileBlockIsSharedWithAChildAndGoesWithItsLastHolder) {
  const std::string path = Path("block");
  auto* block = static_cast<char*>(m_mem->SharedAlloc(OS_SHAREDALLOC_CREATETEMP, path.c_str(), 4096, 0, 4096,
                                                      OS_SHAREDLOCK_LOCK, OS_SHAREDFLAG_FILEONLY, "caller.cpp", 5));
  ASSERT_NE(block, nullptr);
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  // The file is rounded up to one whole unit of 65,536 bytes, while the block's own view and its
  // trace line keep the 4,096 that were asked for.
  EXPECT_EQ(st.st_size, 65536);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, getgrnam("users")->gr_gid);
  EXPECT_EQ(m_mem->SharedIsLocked(block, "caller.cpp", 6), OS_STS_LOCKED);
  EXPECT_EQ(m_capture.CountContaining(Fmt("mem>>> f+   AD:%p   SZ:%-9d", static_cast<void*>(block), 4096)), 1u);
  strcpy(block, "from the parent");

  // Each step in the child returns its own number, so the exit code tells which one failed. The
  // two sides take turns through single characters: 'o' says the child has opened the block, 'f'
  // that the parent has freed its own.
  ForkedChild child([&](ForkedChild& self) {
    // The parent's view and table came along with the fork; the view would keep the
    // parent's open file (and its locks) alive in here. A program of its own has neither.
    if (munmap(block, 4096) != 0) return 8;  // the view was mapped as asked: 4,096 bytes
    m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
    uint64_t mapped = 0;
    auto* seen = static_cast<char*>(
        m_mem->SharedAlloc(OS_SHAREDALLOC_OPEN, path.c_str(), 0, 0, -1, OS_SHAREDLOCK_NONE, 0, "child.cpp", 1));
    if (!seen) return 1;
    OsMemSettings settings{};
    // A view of -1 maps the whole file, so the child sees 65,536 bytes although the creator mapped
    // only 4,096.
    if (m_mem->GetSettings(seen, &settings, false) != OS_STS_SUCCESS || settings.u32View != 65536) return 2;
    if (strcmp(seen, "from the parent") != 0) return 3;
    // The attempt reports failure by its status and does not wait for the parent to let go;
    // waiting would deadlock, since the parent is itself waiting for 'o'.
    if (m_mem->SharedLock(seen, "child.cpp", 2) != OS_STS_UNLOCKED) return 4;  // the parent holds byte 0
    (void)mapped;
    self.Send('o');
    if (!self.Receive()) return 5;  // the parent released its block
    // The parent created the file as temporary, but its free must not remove it while another
    // process has it open.
    if (!Exists(path)) return 6;    // ... but this process still holds the file
    OsMemFree(seen, "child.cpp", 3, OS_MEMFLAG_LOG, true);
    return Exists(path) ? 7 : 0;
  }, true);
  // If the child ended early there is no character to receive, and the message then shows its exit
  // code.
  ASSERT_TRUE(child.Receive()) << child.Wait();
  // Freed before 'f' is sent, so the child is the last holder and its free is the one that removes
  // the file.
  OsMemFree(block, "caller.cpp", 7, OS_MEMFLAG_LOG, true);
  child.Send('f');
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_FALSE(Exists(path));
  OsMemStatistics stats{};
  ASSERT_EQ(m_mem->GetStatistics(&stats), OS_STS_SUCCESS);
  EXPECT_EQ(stats.i32CC, 0);
  EXPECT_EQ(stats.u64CB, 0u);
}

TEST_F(SharedTest, FailuresLogTheirLineAndTheDumpsWhereTheyShould) {
  struct Case {
    const char* what;
    // Runs inside the loop, just before the case's allocation. The order of the table matters: the
    // descriptor case opens the file "zero" that the pid 0 case wrote.
    std::function<std::string()> prepare;  // the backing file's path
    EOSSHAREDALLOC kind;
    int32_t view;
    uint32_t flags;
    // Called after prepare and the allocation, so it can build the expected text from values that
    // prepare has set, such as wrongFd.
    std::function<std::string(const std::string&)> line;
    // Whether the failure leaves the memory dump and the crash file. A bad argument only logs its
    // lines; failures while opening or mapping also dump.
    bool dumps;
  };
  // Declared ahead of the table because its lambdas capture it by reference: prepare fills it in,
  // the expected line reads it, and it is closed after the loop.
  int wrongFd = -1;
  const Case cases[] = {
      {"short file that is no link",
       [&] {
         // Five bytes that do not form a link, so the file is taken as the block itself and the
         // failure comes from mapping it.
         WriteBytes(Path("short"), "hello");
         return Path("short");
       },
       OS_SHAREDALLOC_OPEN, -1, 0,
       [](const std::string& p) { return Fmt("mem>>> MapViewOfFile failed...<%s> %d %d", p.c_str(), 0, -1); }, true},
      {"link naming pid 0",
       [&] {
         WriteBytes(Path("zero"), Link(0, reinterpret_cast<void*>(0xAB), 100) + std::string(1, '\0'));
         return Path("zero");
       },
       OS_SHAREDALLOC_OPEN, -1, 0,
       [&](const std::string& p) {
         return Fmt("mem>>> failed to convert pid...<%s> <%s>", p.c_str(),
                    Link(0, reinterpret_cast<void*>(0xAB), 100).c_str());
       },
       true},
      {"link naming a descriptor that is no section",
       [&] {
         // A valid descriptor of this very process, but opened on an ordinary file. The pid in the
         // link can be resolved, so the failure has to come from the handle.
         wrongFd = open(Path("zero").c_str(), O_RDONLY | O_CLOEXEC);
         WriteBytes(Path("wrong"), Link(getpid(), reinterpret_cast<void*>(static_cast<intptr_t>(wrongFd)), 100) +
                                       std::string(1, '\0'));
         return Path("wrong");
       },
       OS_SHAREDALLOC_OPEN, -1, 0,
       [&](const std::string& p) {
         return Fmt("mem>>> DuplicateHandle failed...<%s> <%s>", p.c_str(),
                    Link(getpid(), reinterpret_cast<void*>(static_cast<intptr_t>(wrongFd)), 100).c_str());
       },
       true},
      {"missing file", [&] { return Path("missing"); }, OS_SHAREDALLOC_OPEN, -1, OS_SHAREDFLAG_FILEONLY,
       [](const std::string& p) { return Fmt("mem>>> CreateFile failed...<%s> %d", p.c_str(), 3); }, true},
      {"view 0 for a create", [&] { return Path("viewless"); }, OS_SHAREDALLOC_CREATE, 0, 0,
       [](const std::string&) { return std::string("mem>>> a_sizetView can only be -1 for OS_SHAREDALLOC_OPEN..."); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Crash files of earlier cases are removed, so that one found afterwards belongs to this case.
    for (const std::string& entry : Entries(m_logs)) unlink((m_logs + "/" + entry).c_str());
    const std::string path = c.prepare();
    // Cleared after prepare, so only lines from the allocation itself are counted.
    m_capture.Clear();
    EXPECT_EQ(m_mem->SharedAlloc(c.kind, path.c_str(), 0, 0, c.view, OS_SHAREDLOCK_NONE, c.flags, "caller.cpp", 11),
              nullptr);
    EXPECT_EQ(m_capture.Count(c.line(path)), 1u);
    EXPECT_EQ(m_capture.Count("mem>>> Error occurred here..."), 1u);
    EXPECT_EQ(DumpsWritten(), c.dumps);
    // Checked separately because DumpsWritten is false as soon as one trace is lacking; for a case
    // without dumps this shows that the system dump did not run at all.
    EXPECT_EQ(m_capture.Count("mem>>> DumpSystem running..."), c.dumps ? 1u : 0u);
  }
  if (wrongFd >= 0) close(wrongFd);
  OsMemStatistics stats{};
  ASSERT_EQ(m_mem->GetStatistics(&stats), OS_STS_SUCCESS);
  // None of the failed allocations may stay in the count of live blocks.
  EXPECT_EQ(stats.i32CC, 0);

  // An ordinary allocation that fails leaves the same two traces.
  for (const std::string& entry : Entries(m_logs)) unlink((m_logs + "/" + entry).c_str());
  m_capture.Clear();
  // Adding the 64 spare bytes to SIZE_MAX - 8 would wrap to 55, so the request has to fail instead
  // of getting a tiny block.
  EXPECT_EQ(OsMemAlloc(SIZE_MAX - 8, "caller.cpp", 12, OS_MEMFLAG_LOG, true, nullptr), nullptr);
  EXPECT_TRUE(DumpsWritten());

  // The lock operations answer by status, never by a dump.
  void* plain = OsMemAlloc(10, "caller.cpp", 13, OS_MEMFLAG_LOG, true, nullptr);
  m_capture.Clear();
  // A block from an ordinary allocation has nothing to lock, so the answer is the unlocked status
  // and a single log line.
  EXPECT_EQ(m_mem->SharedLock(plain, "caller.cpp", 14), OS_STS_UNLOCKED);
  EXPECT_EQ(m_capture.Count("mem>>> This isn't a memory mapped pointer..."), 1u);
  EXPECT_EQ(m_capture.Count("mem>>> OsMemDump begin..."), 0u);
  OsMemFree(plain, "caller.cpp", 15, OS_MEMFLAG_LOG, true);
}

TEST_F(SharedTest, PageFileBlockReachesAChildThroughItsLink) {
  const std::string path = Path("paged");
  // Without OS_SHAREDFLAG_FILEONLY the contents do not go into the file at this path; it holds
  // only a link with the pid and handle through which others reach the memory.
  auto* block = static_cast<char*>(m_mem->SharedAlloc(OS_SHAREDALLOC_CREATETEMP, path.c_str(), 4096, 0, 4096,
                                                      OS_SHAREDLOCK_NONE, 0, "caller.cpp", 20));
  ASSERT_NE(block, nullptr);
  OsMemSettings settings{};
  ASSERT_EQ(m_mem->GetSettings(block, &settings, false), OS_STS_SUCCESS);
  const std::string text = ReadText(path);
  // The first NUL must be the last byte, so the file holds the link, its terminator and nothing
  // after it.
  ASSERT_EQ(text.size(), text.find('\0') + 1);
  const std::string link = text.substr(0, text.size() - 1);
  // The handle field: 16 upper-case hex digits between its tags; the rest is the format.
  const size_t open = link.find("<maphandle>") + 11;
  ASSERT_EQ(link.find("</maphandle>"), open + 16) << link;
  const std::string handle = link.substr(open, 16);
  EXPECT_EQ(handle.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  const uintptr_t value = HexToPtr(handle.c_str());
  // Descriptors 0 to 2 are the standard streams, so a section opened by the test is expected from
  // 3 up.
  EXPECT_GE(value, 3u);
  // Rebuilding the link from the parsed handle checks all the remaining text at once. The size in
  // it is the 4,096 asked for, not a rounded one.
  EXPECT_EQ(link, Link(static_cast<unsigned long long>(getpid()), reinterpret_cast<void*>(value), 4096));

  ForkedChild child([&](ForkedChild& self) {
    m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);  // a table of its own
    uint64_t mapped = 0;
    auto* seen = static_cast<char*>(
        m_mem->SharedAlloc(OS_SHAREDALLOC_OPEN, path.c_str(), 0, 0, -1, OS_SHAREDLOCK_NONE, 0, "child.cpp", 1));
    if (!seen) return 1;
    (void)mapped;
    self.Send('o');
    if (!self.Receive()) return 2;
    // The parent writes this text only after the child has reported its open, so seeing it shows
    // that both map the same memory and not a copy.
    const int result = strcmp(seen, "written after the open") == 0 ? 0 : 3;
    OsMemFree(seen, "child.cpp", 2, OS_MEMFLAG_LOG, true);
    return result;
  }, true);
  ASSERT_TRUE(child.Receive());
  strcpy(block, "written after the open");
  child.Send('w');
  EXPECT_EQ(child.Wait(), 0);
  // The child has already freed its view and ended, so this free is the last and must remove the
  // link file.
  OsMemFree(block, "caller.cpp", 21, OS_MEMFLAG_LOG, true);
  EXPECT_FALSE(Exists(path));
}

TEST_F(SharedTest, LinkToAProcessOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  // The other user's process only has to exist: the reader refuses it before looking
  // at any of its descriptors.
  ForkedChild other([](ForkedChild& self) {
    // The groups are dropped before the user id: once the process is no longer root it may not
    // change its groups.
    if (setgroups(0, nullptr) != 0 || setresgid(kNobodyGid, kNobodyGid, kNobodyGid) != 0 ||
        setresuid(kNobodyUid, kNobodyUid, kNobodyUid) != 0) {
      return 1;
    }
    // Tells the parent that the ids have changed. The child then stays alive until 'q', because
    // the link must name a running process.
    self.Send('u');
    return self.Receive() ? 0 : 0;
  }, true);
  ASSERT_TRUE(other.Receive());
  const std::string path = Path("foreign");
  // The handle value does not matter here; the expected line shows that the open stops at the
  // process.
  const std::string link = Link(static_cast<unsigned long long>(other.Pid()), reinterpret_cast<void*>(3), 4096);
  WriteBytes(path, link + std::string(1, '\0'));
  EXPECT_EQ(m_mem->SharedAlloc(OS_SHAREDALLOC_OPEN, path.c_str(), 0, 0, -1, OS_SHAREDLOCK_NONE, 0, "caller.cpp", 30),
            nullptr);
  EXPECT_EQ(m_capture.Count(Fmt("mem>>> OpenProcess failed...<%s> <%s>", path.c_str(), link.c_str())), 1u);
  other.Send('q');
  EXPECT_EQ(other.Wait(), 0);
}

TEST_F(SharedTest, TemporaryFileOfAKilledHolderCountsAsMissing) {
  const std::string path = Path("orphan");
  ForkedChild holder([&](ForkedChild& self) {
    m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);  // a table of its own
    void* block = m_mem->SharedAlloc(OS_SHAREDALLOC_CREATETEMP, path.c_str(), 4096, 0, 4096, OS_SHAREDLOCK_NONE,
                                     OS_SHAREDFLAG_FILEONLY, "child.cpp", 1);
    if (!block) return 1;
    self.Send('c');
    // The child holds the block while it waits, so the kill finds the file in use and leaves no
    // time for a normal free.
    self.Receive();  // killed while waiting here
    return 0;
  }, true);
  ASSERT_TRUE(holder.Receive());
  kill(holder.Pid(), SIGKILL);
  // -1 is the answer for a child ended by a signal. Waiting for it also ensures that the kernel
  // has closed its files before the path is opened again.
  EXPECT_EQ(holder.Wait(), -1);
  ASSERT_TRUE(Exists(path));

  // The file is still there, but no process holds it. The open must fail with the same code 3 as
  // for a missing file, and take the leftover away.
  EXPECT_EQ(m_mem->SharedAlloc(OS_SHAREDALLOC_OPEN, path.c_str(), 0, 0, -1, OS_SHAREDLOCK_NONE, OS_SHAREDFLAG_FILEONLY,
                               "caller.cpp", 40),
            nullptr);
  EXPECT_EQ(m_capture.Count(Fmt("mem>>> CreateFile failed...<%s> %d", path.c_str(), 3)), 1u);
  EXPECT_FALSE(Exists(path));
  // The path is usable again at once: a new temporary block can be created and locked there, with
  // nothing left of the killed holder's state.
  void* fresh = m_mem->SharedAlloc(OS_SHAREDALLOC_CREATETEMP, path.c_str(), 4096, 0, 4096, OS_SHAREDLOCK_LOCK,
                                   OS_SHAREDFLAG_FILEONLY, "caller.cpp", 41);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(m_mem->SharedIsLocked(fresh, "caller.cpp", 42), OS_STS_LOCKED);
  OsMemFree(fresh, "caller.cpp", 43, OS_MEMFLAG_LOG, true);
  EXPECT_FALSE(Exists(path));
}

TEST_F(SharedTest, PresenceCountsATemporaryFileNobodyHoldsAsAbsent) {
  const std::string held = Path("held");
  const std::string orphan = Path("orphan");
  const std::string plain = Path("plain");
  // An ordinary empty file that no manager created, to show that the probe does not take every
  // unheld file for a leftover.
  FILE* file = fopen(plain.c_str(), "w");
  ASSERT_NE(file, nullptr);
  fclose(file);
  ForkedChild holder([&](ForkedChild& self) {
    m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);  // a table of its own
    // Both files start with the child as their only holder. The parent then opens just one of
    // them, so the kill orphans the other.
    for (const std::string& path : {held, orphan}) {
      if (!m_mem->SharedAlloc(OS_SHAREDALLOC_CREATETEMP, path.c_str(), 4096, 0, 4096, OS_SHAREDLOCK_NONE,
                              OS_SHAREDFLAG_FILEONLY, "child.cpp", 1)) {
        return 1;
      }
    }
    self.Send('c');
    self.Receive();  // killed while waiting here
    return 0;
  }, true);
  ASSERT_TRUE(holder.Receive());
  // Held by this process too, so the killed child leaves it held.
  void* block = m_mem->SharedAlloc(OS_SHAREDALLOC_OPEN, held.c_str(), 0, 0, -1, OS_SHAREDLOCK_NONE,
                                   OS_SHAREDFLAG_FILEONLY, "caller.cpp", 50);
  ASSERT_NE(block, nullptr);
  // Asked while the child is alive, this must be true; the same question after the kill gets the
  // opposite answer.
  EXPECT_TRUE(OsPortMapFilePresent(orphan.c_str()));  // its holder still lives
  holder.Kill();
  // Ensures the child is gone, and its open files with it, before the probes run.
  EXPECT_EQ(holder.Wait(), -1);
  ASSERT_TRUE(Exists(orphan));
  struct Row {
    std::string path;
    // The probe's answer, and below it whether the file still exists once the probe has run. They
    // are separate checks because the probe itself may remove a file.
    bool present;
    bool remains;
  };
  const Row rows[] = {
      {Path("missing"), false, false},
      {plain, true, true},
      {held, true, true},
      {orphan, false, false},  // removed on the way
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    // The probe has to come before the look at the file, since for the orphan it is the probe that
    // removes it.
    EXPECT_EQ(OsPortMapFilePresent(row.path.c_str()), row.present);
    EXPECT_EQ(Exists(row.path), row.remains);
  }
  // The probe leaves the holders as they were: the held file goes with its last holder.
  OsMemFree(block, "caller.cpp", 51, OS_MEMFLAG_LOG, true);
  EXPECT_FALSE(Exists(held));
  // An empty or null path is simply absent.
  EXPECT_FALSE(OsPortMapFilePresent(""));
  EXPECT_FALSE(OsPortMapFilePresent(nullptr));
}

TEST_F(SharedTest, NamedBlocksAreExchangedAsPlainFilesAndRemapMovesTheWindow) {
  const std::string path = Path("named");
  uint64_t mapped = 0;
  auto* block = static_cast<char*>(OsMemSharedAlloc(path.c_str(), 200000, OS_SHAREDALLOC_CREATE, &mapped));
  ASSERT_NE(block, nullptr);
  // The creator gets the size it asked for, not the rounded size of the file.
  EXPECT_EQ(mapped, 200000u);
  block[0] = 'a';
  block[199999] = 'z';
  auto* opened = static_cast<char*>(OsMemSharedAlloc(path.c_str(), 0, OS_SHAREDALLOC_OPEN, &mapped));
  ASSERT_NE(opened, nullptr);
  // 200,000 bytes need four units of 65,536, which is 262,144. Opening with size 0 maps all of
  // them.
  EXPECT_EQ(mapped, 262144u);  // the file of whole units
  EXPECT_EQ(opened[0], 'a');
  EXPECT_EQ(opened[199999], 'z');

  // The window moves to the last 10 of the 200,000 bytes, so its byte 9 is byte 199,999 of the
  // file. The offset is no multiple of the unit, yet the returned pointer stands exactly at it.
  char* moved = static_cast<char*>(m_mem->SharedRemap(block, 199990, 10, "caller.cpp", 50, true, 0));
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved[9], 'z');
  OsMemSettings settings{};
  ASSERT_EQ(m_mem->GetSettings(moved, &settings, false), OS_STS_SUCCESS);
  EXPECT_EQ(settings.u32Offset, 199990u);
  // The remap replaces the old view: the former address is no longer in the table, and only the
  // new pointer may be freed.
  EXPECT_EQ(m_mem->GetSettings(block, &settings, true), OS_STS_FAIL);
  // Offset 200,000 is refused although the file has 262,144 bytes, so the limit is the size given
  // at creation. The refused call leaves the current window in place, and it is freed below.
  EXPECT_EQ(m_mem->SharedRemap(moved, 200000, 10, "caller.cpp", 51, true, 0), nullptr);
  EXPECT_EQ(m_capture.Count("mem>>> The offset is larger than the file..."), 1u);
  OsMemFree(moved, "caller.cpp", 52, OS_MEMFLAG_LOG, true);
  OsMemFree(opened, "caller.cpp", 53, OS_MEMFLAG_LOG, true);
  EXPECT_TRUE(Exists(path));  // not temporary
}

TEST_F(SharedTest, ModeIsDecidedOnceFromTheSettingAndTheFacts) {
  // The exchange returns the mode that was in force before the call. Before the first shared
  // allocation that is still undefined.
  EXPECT_EQ(m_mem->SharedModeExchange(OS_SHAREDMODE_UNDEFINED), OS_SHAREDMODE_UNDEFINED);
  // This first shared allocation settles the mode and logs it once. It also shows that a temporary
  // block can do without a path.
  void* block =
      m_mem->SharedAlloc(OS_SHAREDALLOC_CREATETEMP, nullptr, 100, 0, 100, OS_SHAREDLOCK_NONE, 0, "caller.cpp", 60);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(m_capture.Count("mem>>> shared mode is OS_SHAREDMODE_MAPPAGEFILEASNEEDED"), 1u);
  EXPECT_EQ(m_mem->SharedModeExchange(OS_SHAREDMODE_MAPFILEALL), OS_SHAREDMODE_MAPPAGEFILEASNEEDED);
  EXPECT_EQ(m_capture.Count("mem>>> new shared mode is OS_SHAREDMODE_MAPFILEALL"), 1u);
  // An unknown value is logged with its number, and the call still returns the previous mode.
  EXPECT_EQ(m_mem->SharedModeExchange(static_cast<EOSSHAREDMODE>(9)), OS_SHAREDMODE_MAPFILEALL);
  EXPECT_EQ(m_capture.Count("mem>>> new shared mode is unknown...9"), 1u);
  OsMemFree(block, "caller.cpp", 61, OS_MEMFLAG_LOG, true);
}

// A stored name has the form :name:thread:, with the thread id in hex. The test picks a name equal
// to the other thread's id, so a search that matched any field would also free the other thread's
// block.
TEST_F(SharedTest, ThreadSafeFreeOfANameMatchesOnlyThatName) {
  void* other = nullptr;
  uint64_t otherThread = 0;
  std::atomic<int> stage{0};
  // The maker stays alive, so the clean-up of ended threads leaves its block alone.
  std::thread maker([&] {
    other = m_mem->ThreadSafeAlloc("x", 100, "caller.cpp", 70, OS_MEMFLAG_LOG);
    otherThread = OsPortThreadId();
    // Set after other and otherThread are written; the main thread reads them only once it has
    // seen this value, so the plain variables need no lock.
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
  });
  while (stage.load() != 1) std::this_thread::yield();
  char name[32];
  ASSERT_GE(SStrPrintf(name, sizeof name, "%llx", static_cast<unsigned long long>(otherThread)), 0);
  void* mine = m_mem->ThreadSafeAlloc(name, 100, "caller.cpp", 71, OS_MEMFLAG_LOG);
  // Must free only the block whose name field matches, not the one that carries the same digits as
  // its thread id.
  m_mem->ThreadSafeFree(name, "caller.cpp", 72, OS_MEMFLAG_LOG);
  OsMemSettings settings{};
  EXPECT_NE(mine, nullptr);
  EXPECT_EQ(m_mem->GetSettings(mine, &settings, true), OS_STS_FAIL);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(m_mem->GetSettings(other, &settings, true), OS_STS_SUCCESS);
  EXPECT_EQ(std::string(settings.szName), Fmt(":x:%llx:", static_cast<unsigned long long>(otherThread)));
  // Lets the maker end, but only after its block has been checked, because the clean-up of ended
  // threads could otherwise remove it first.
  stage = 2;
  maker.join();
  // Called from a thread that did not allocate the block; afterwards the table must hold no entry
  // for it.
  m_mem->ThreadSafeFree("x", "caller.cpp", 73, OS_MEMFLAG_LOG);
  EXPECT_EQ(m_mem->GetSettings(other, &settings, true), OS_STS_FAIL);
}

}  // namespace
