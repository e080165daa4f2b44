// Named events and mutexes between real processes: groups, included processes,
// abandoned mutexes, the owner-thread rule, and the files behind the names.
#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/namedsync.h"
#include "hostlib/port/waitset.h"
#include "hostlib/system/os_cossync.h"
#include "hostlib/system/os_cossyncimpl.h"
#include "tests/hostlib/core/cfg_fixture.h"
#include "tests/support/forked_child.h"
#include "tests/support/test_text.h"

namespace {

// Names come in directory order, unsorted. A folder that can't be opened gives an empty list, so
// an empty result doesn't prove that the folder exists.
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

// Fixture for the tests that go through COsSync. Its SetUp() builds the configuration and the
// security attributes before any object is made, and m_root is where the tests read a group's
// file, as m_root + "/" + group.
class SyncTest : public CfgTest {
 protected:
  void SetUp() override {
    CfgTest::SetUp();
    // The file test below compares owning groups with "users", so this value and the getgrnam()
    // call there must change together.
    m_layout.Set("NVQ_SHAREDGROUP", "users");
    Make();
    OsCfgSecurityAttributesBuild("synctest");
    m_root = m_cfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY);
    ASSERT_FALSE(m_root.empty());
    (void)std::system(("mkdir -p '" + m_root + "'").c_str());  // the layout may leave it to its first user
  }
  void TearDown() override {
    OsCfgSecurityAttributesFree();
    CfgTest::TearDown();
  }
  std::string Named() const { return m_layout.NamedObjects(); }
  std::string m_root;
};

// x and y are members of one group, and the waits go through x alone. The child opens X by name
// and sets it, so the first wait must be satisfied from another process and report which member
// woke it.
TEST_F(SyncTest, GroupWaitNamesTheEventAnotherProcessSetAndEndsWhenAnIncludedProcessExits) {
  COsSync x, y;
  ASSERT_EQ(x.EventCreate("X", "grp", 0), OS_STS_SUCCESS);
  ASSERT_EQ(y.EventCreate("Y", "grp", 0), OS_STS_SUCCESS);
  ForkedChild setter([](ForkedChild& self) {
    COsSync opened;
    // Different return values tell which step failed; setter.Wait() hands the value back, and 0
    // means that both worked.
    if (opened.EventOpen("Global\\X") != OS_STS_SUCCESS) return 1;
    if (opened.EventSet() != OS_STS_SUCCESS) return 2;
    self.Receive();  // stays alive until told
    return 0;
  });
  char name[64] = "";
  EXPECT_EQ(x.EventWait(5000, name, sizeof name), OS_STS_SUCCESS);
  EXPECT_STREQ(name, "X");
  // The auto-reset event was taken by that wait; a second one times out.
  EXPECT_EQ(x.EventWait(0, name, sizeof name), OS_STS_TIMEOUT);
  // Any member wakes the group's wait; without a buffer the result alone.
  ASSERT_EQ(y.EventSet(), OS_STS_SUCCESS);
  EXPECT_EQ(x.EventWait(5000, nullptr, 0), OS_STS_SUCCESS);
  // The child is still blocked in Receive() here, so the zero wait that follows finds neither a
  // set event nor an ended process.
  ASSERT_EQ(x.EventIncludeProcessId(static_cast<uint64_t>(setter.Pid()), 0), OS_STS_SUCCESS);
  EXPECT_EQ(x.EventWait(0, name, sizeof name), OS_STS_TIMEOUT);
  setter.Send('q');
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(x.EventWait(5000, name, sizeof name), OS_STS_PROCESSEXITED);
  // Four seconds is below the 5000 ms timeout, so a wait that noticed the exit only when its time
  // ran out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_EQ(setter.Wait(), 0);
}

// A group holds eight members. The ninth create must fail without a handle and without disturbing
// the others, which is checked in the group's file and by a wait that still reports m5.
TEST_F(SyncTest, NinthGroupMemberIsRefusedAndUnknownNamesAreNotFound) {
  COsSync members[9];
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(members[i].EventCreate(Fmt("m%d", i).c_str(), "full", 0), OS_STS_SUCCESS) << i;
  }
  EXPECT_EQ(members[8].EventCreate("m8", "full", 0), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("sync>>> m_possyncgroupShared is full...<m8> <full>"), 1u);
  EXPECT_EQ(members[8].GetHandle(), 0u);
  // The eight keep their slots: another process sees their names in the block.
  const std::string block = ReadText(m_root + "/full");
  ASSERT_EQ(block.size(), 65536u);
  // Each name starts 512 bytes after the one before it, from byte 44: m0 is at 44, m1 at 556 and
  // m5 at 44 + 2560 = 2604. Changing the block's layout breaks this line and the forged-slot test.
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(block.c_str() + 44 + 512 * i, Fmt("m%d", i).c_str()) << i;
  ASSERT_EQ(members[5].EventSet(), OS_STS_SUCCESS);
  char name[16] = "";
  EXPECT_EQ(members[0].EventWait(5000, name, sizeof name), OS_STS_SUCCESS);
  EXPECT_STREQ(name, "m5");

  // Taken before the failed opens and compared after them, to show that looking for an unknown
  // name leaves no file behind.
  const std::vector<std::string> before = Entries(Named());
  COsSync unknown;
  EXPECT_EQ(unknown.EventOpen("nobody-made-this"), OS_STS_FILENOTFOUND);
  EXPECT_EQ(unknown.MutexOpen("Global\\nobody-made-this"), OS_STS_FILENOTFOUND);
  EXPECT_EQ(m_capture.Count("sync>>> CreateEvent failed..."), 1u);
  EXPECT_EQ(Entries(Named()), before);
  EXPECT_EQ(unknown.GetType(), OS_SYNCTYPE_UNDEFINED);  // a failed open ends free
}

// A bad value in the shared block must cost one log line and nothing more: the wait passes over it
// and still finds X, which was set.
TEST_F(SyncTest, SlotValuesThatAreNotOurObjectsAreSkipped) {
  COsSync x;
  ASSERT_EQ(x.EventCreate("X", "forged", 0), OS_STS_SUCCESS);
  // Anyone who may write the group file may put any value into a free slot.
  {
    // "r+b" updates in place; a mode that truncates would wipe out X's own slot as well.
    FILE* file = fopen((m_root + "/forged").c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    const uint32_t forged = 0x7FFFFFF0u;
    // The slot values are four bytes each and start at byte 12, so index 3 is at 12 + 12 = 24.
    // Index 0 belongs to X, and 1 to 7 are free.
    ASSERT_EQ(fseek(file, 12 + 4 * 3, SEEK_SET), 0);
    ASSERT_EQ(fwrite(&forged, sizeof forged, 1, file), 1u);
    // Closing flushes the buffered value to the file; before that the wait might not see it.
    fclose(file);
  }
  ASSERT_EQ(x.EventSet(), OS_STS_SUCCESS);
  char name[16] = "";
  EXPECT_EQ(x.EventWait(1000, name, sizeof name), OS_STS_SUCCESS);
  EXPECT_STREQ(name, "X");
  EXPECT_EQ(m_capture.Count("sync>>> failed to find event or mutex (this should be impossible)..."), 1u);
}

// The owner takes M in another process and is killed while holding it. The next waiter gets
// OS_STS_PROCESSEXITED, which still means that it now holds the mutex and has to release it.
TEST_F(SyncTest, MutexOfAKilledOwnerIsAbandonedAndBelongsToItsThread) {
  COsSync mutex;
  ASSERT_EQ(mutex.MutexCreate("M", nullptr), OS_STS_SUCCESS);
  ForkedChild owner([](ForkedChild& self) {
    COsSync opened;
    if (opened.MutexOpen("M") != OS_STS_SUCCESS) return 1;
    if (opened.MutexWait(5000, nullptr, 0) != OS_STS_SUCCESS) return 2;
    self.Send('h');
    self.Receive();
    return 0;
  });
  ASSERT_TRUE(owner.Receive());
  char name[16] = "";
  EXPECT_EQ(mutex.MutexWait(0, name, sizeof name), OS_STS_TIMEOUT);
  owner.Kill();
  EXPECT_EQ(owner.Wait(), -1);
  EXPECT_EQ(mutex.MutexWait(5000, name, sizeof name), OS_STS_PROCESSEXITED);
  EXPECT_STREQ(name, "M");
  EXPECT_EQ(m_capture.Count("sync>>> WaitForSingleObject returned WAIT_ABANDONED..."), 1u);
  // Now ours, and only this thread's.
  EOSSTS fromOther = OS_STS_SUCCESS;
  std::thread other([&] { fromOther = mutex.MutexWait(0, nullptr, 0); });
  other.join();
  EXPECT_EQ(fromOther, OS_STS_FAIL);
  EXPECT_EQ(m_capture.CountContaining("sync>>> a mutex can only be used in the thread that created it..."), 1u);
  mutex.MutexRelease("M");
  ForkedChild taker([](ForkedChild&) {
    COsSync opened;
    if (opened.MutexOpen("M") != OS_STS_SUCCESS) return 1;
    return opened.MutexWait(5000, nullptr, 0) == OS_STS_SUCCESS ? 0 : 2;
  });
  EXPECT_EQ(taker.Wait(), 0);
}

// Each row kills the only member of a group, which leaves its file behind, then creates under the
// same group name. The new object must start an empty group and not join the old one, whether it
// is an event or a mutex.
TEST_F(SyncTest, AGroupWhoseCreatorWasKilledIsMadeAfreshByTheNextCreate) {
  const std::string logs = m_cfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY);
  struct Row {
    const char* group;
    bool mutex;  // what the next create makes
  };
  const Row rows[] = {{"orphan-e", false}, {"orphan-m", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.group);
    const std::string group = row.group;
    ForkedChild creator(
        [&group](ForkedChild& self) {
          COsSync made;
          if (made.EventCreate("first", group.c_str(), 0) != OS_STS_SUCCESS) return 1;
          self.Send('c');
          self.Receive();
          return 0;
        },
        true);
    ASSERT_TRUE(creator.Receive());
    creator.Kill();
    EXPECT_EQ(creator.Wait(), -1);
    ASSERT_EQ(ReadText(m_root + "/" + group).size(), 65536u);  // left behind by the killed creator
    m_capture.Clear();
    COsSync next;
    EXPECT_EQ(row.mutex ? next.MutexCreate("second", group.c_str()) : next.EventCreate("second", group.c_str(), 0),
              OS_STS_SUCCESS);
    EXPECT_EQ(m_capture.CountContaining("Error occurred here"), 0u);
    EXPECT_EQ(m_capture.CountContaining("OsMemSharedAlloc failed"), 0u);
    // A group of its own: the dead creator's member is gone, the new one has the first slot.
    const std::string block = ReadText(m_root + "/" + group);
    EXPECT_EQ(block.size(), 65536u);
    // EXPECT_EQ doesn't end the test, so this guard keeps the reads at 44 and 556 inside the
    // string when the file has an unexpected size.
    if (block.size() == 65536u) {
      EXPECT_STREQ(block.c_str() + 44, "second");
      EXPECT_STREQ(block.c_str() + 44 + 512, "");
    }
    COsSync member;
    EXPECT_EQ(member.EventCreate("third", group.c_str(), 0), OS_STS_SUCCESS);
    ASSERT_EQ(member.EventSet(), OS_STS_SUCCESS);
    char name[16] = "";
    if (!row.mutex) {
      EXPECT_EQ(next.EventWait(5000, name, sizeof name), OS_STS_SUCCESS);
      EXPECT_STREQ(name, "third");
    }
  }
  for (const std::string& entry : Entries(logs)) EXPECT_EQ(entry.find("NvqMemCrash"), std::string::npos) << entry;
}

// One object goes through refused calls, a create, a close and a new create, so the order matters:
// each refusal must leave it fit for the call after it.
TEST_F(SyncTest, EdgeCasesOfCreateOpenAndWait) {
  COsSync event;
  EXPECT_EQ(event.EventCreate(nullptr, "grp", 0), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("sync>>> cannot specify a group for an unnamed event..."), 1u);
  EXPECT_EQ(event.MutexCreate(nullptr, nullptr), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("sync>>> a mutex must have a name..."), 1u);
  EXPECT_EQ(event.Wait(0), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("sync>>> must create/open first..."), 1u);
  ASSERT_EQ(event.EventCreate("E", nullptr, 0), OS_STS_SUCCESS);
  EXPECT_EQ(event.EventCreate("E", nullptr, 0), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("sync>>> this object is already in use..."), 1u);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(event.Wait(0), OS_STS_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
  // With and without the prefix, in any case: one object.
  for (const char* alias : {"Global\\E", "GLOBAL\\E", "global\\E"}) {
    COsSync opened;
    ASSERT_EQ(opened.EventOpen(alias), OS_STS_SUCCESS) << alias;
    ASSERT_EQ(opened.Set(), OS_STS_SUCCESS);
    // This wait also uses up the signal, so the next alias can't pass on a set left over from the
    // one before.
    EXPECT_EQ(event.Wait(1000), OS_STS_SUCCESS) << alias;
  }
  COsSync wrongType;
  EXPECT_EQ(wrongType.MutexOpen("E"), OS_STS_FILENOTFOUND);
  EXPECT_EQ(event.MutexWait(0, nullptr, 0), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("sync>>> sync type isn't a mutex...1"), 1u);
  char small[4] = "";
  // A buffer of size 0 is refused, while a null buffer with size 0 is a valid way to ask for no
  // name.
  EXPECT_EQ(event.EventWait(0, small, 0), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("sync>>> a_sizetName is 0 with a non-null a_szName..."), 1u);
  event.Close();
  EXPECT_EQ(event.GetType(), OS_SYNCTYPE_UNDEFINED);
  // Reusable after close; an unnamed event is this process's alone.
  ASSERT_EQ(event.EventCreateOrOpen(nullptr, true), OS_STS_SUCCESS);
  ASSERT_EQ(event.Set(), OS_STS_SUCCESS);
  EXPECT_EQ(event.Wait(0), OS_STS_SUCCESS);
  EXPECT_EQ(event.EventCreateOrOpen(nullptr, false), OS_STS_FAIL);
}

TEST_F(SyncTest, FilesTakeTheProfileAndNamesStayInsideTheFolder) {
  struct group* users = getgrnam("users");
  ASSERT_NE(users, nullptr);
  // Several of these would leave the folder or hide a file if used as paths. The six events and
  // the mutex must give seven plain entries.
  const char* names[] = {"../escape", "a/b", "..", ".hidden", "Global\\plain-1.x", "sp ace"};
  std::vector<COsSync> objects(6);
  for (size_t i = 0; i < 6; ++i) ASSERT_EQ(objects[i].EventCreate(names[i], nullptr, 0), OS_STS_SUCCESS) << names[i];
  COsSync mutex;
  ASSERT_EQ(mutex.MutexCreate("mutex", nullptr), OS_STS_SUCCESS);
  struct stat st {};
  ASSERT_EQ(stat(Named().c_str(), &st), 0);
  // The mask drops the file type bits. 02770 is full access for owner and group plus set-group-ID,
  // which makes new entries take the folder's group.
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  EXPECT_EQ(st.st_gid, users->gr_gid);
  const std::vector<std::string> entries = Entries(Named());
  EXPECT_EQ(entries.size(), 7u);
  for (const std::string& entry : entries) {
    ASSERT_EQ(lstat((Named() + "/" + entry).c_str(), &st), 0) << entry;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << entry;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << entry;
    EXPECT_EQ(st.st_gid, users->gr_gid) << entry;
    EXPECT_EQ(entry.find('/'), std::string::npos);
    EXPECT_NE(entry[0], '.') << entry;
  }
  struct stat outside {};
  EXPECT_NE(lstat((m_layout.Dir() / "escape").c_str(), &outside), 0);
  // Every file goes with its last holder.
  objects.clear();
  mutex.Close();
  mutex.MutexClose();
  EXPECT_TRUE(Entries(Named()).empty());
}

TEST(NamedSyncPortTest, FileNamesAreOneSafeComponent) {
  // Just one prefix is removed, in any case of letters. In "../a" the leading dot becomes %2E, the
  // second stays and the slash becomes %2F. The percent sign is encoded too, "%41" giving "%2541",
  // so literal and encoded text stay apart.
  struct Case {
    std::string name;
    std::string file;
  } cases[] = {
      {"X", "X"},           {"Global\\X", "X"},     {"gLoBaL\\X", "X"}, {"Global\\Global\\X", "Global%5CX"},
      {"../a", "%2E.%2Fa"}, {"a.b-c_d", "a.b-c_d"}, {"%41", "%2541"},   {"\xC3\xA9", "%C3%A9"},
  };
  char out[256];
  for (const Case& c : cases) {
    ASSERT_TRUE(OsPortSyncFileName(c.name.c_str(), out, sizeof out)) << c.name;
    EXPECT_EQ(std::string(out), c.file) << c.name;
  }
  EXPECT_FALSE(OsPortSyncFileName("Global\\", out, sizeof out));
  // Long names keep their start and differ by their hash.
  const std::string a(300, 'a');
  std::string b = a;
  // The two names differ in their last character alone, beyond the 200 that a file name may have,
  // so shortening by cutting would give both the same file.
  b[299] = 'b';
  ASSERT_TRUE(OsPortSyncFileName(a.c_str(), out, sizeof out));
  const std::string fileA = out;
  ASSERT_TRUE(OsPortSyncFileName(b.c_str(), out, sizeof out));
  EXPECT_LE(fileA.size(), 200u);
  EXPECT_NE(fileA, std::string(out));
  EXPECT_EQ(fileA.compare(0, 100, std::string(100, 'a')), 0);
}

TEST(NamedSyncPortTest, ManualResetEventWakesEveryWaiterUntilReset) {
  LayoutEnvironment layout;
  const uint32_t event = OsPortSyncCreate("manual", OS_PORT_SYNC_EVENT_MANUAL, nullptr, nullptr);
  ASSERT_NE(event, 0u);
  ForkedChild waiter([](ForkedChild& self) {
    const uint32_t opened = OsPortSyncOpen("manual", false);
    if (opened == 0) return 1;
    self.Send('o');
    OsPortWaitItem item{OS_PORT_WAITITEM_SYNC, opened};
    size_t index = 9;
    if (OsPortWaitAny(&item, 1, 5000, &index) != OS_PORT_WAITANY_SIGNALLED || index != 0) return 2;
    return 0;
  });
  ASSERT_TRUE(waiter.Receive());
  ASSERT_TRUE(OsPortSyncSet(event));
  EXPECT_EQ(waiter.Wait(), 0);
  // Still signalled for the next waiter, and for a set with a descriptor in it.
  OsPortWaitItem items[2] = {{OS_PORT_WAITITEM_FD, -1}, {OS_PORT_WAITITEM_SYNC, event}};
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  items[0].value = pipeFds[0];
  size_t index = 9;
  // The pipe is empty and the manual event is still set, so the wait must report position 1, not
  // the first item.
  EXPECT_EQ(OsPortWaitAny(items, 2, 0, &index), OS_PORT_WAITANY_SIGNALLED);
  EXPECT_EQ(index, 1u);
  ASSERT_TRUE(OsPortSyncReset(event));
  EXPECT_EQ(OsPortWaitAny(items, 2, 30, &index), OS_PORT_WAITANY_TIMEOUT);
  ASSERT_EQ(write(pipeFds[1], "x", 1), 1);
  EXPECT_EQ(OsPortWaitAny(items, 2, 1000, &index), OS_PORT_WAITANY_SIGNALLED);
  EXPECT_EQ(index, 0u);
  close(pipeFds[0]);
  close(pipeFds[1]);
  OsPortSyncClose(event);
  EXPECT_EQ(OsPortSyncOpen("manual", false), 0u);
}

TEST(NamedSyncPortTest, ObjectOfAKilledSoleHolderCountsAsAbsent) {
  LayoutEnvironment layout;
  ForkedChild holder([](ForkedChild& self) {
    if (OsPortSyncCreate("lonely", OS_PORT_SYNC_EVENT_AUTO, nullptr, nullptr) == 0) return 1;
    self.Send('c');
    self.Receive();
    return 0;
  });
  ASSERT_TRUE(holder.Receive());
  const uint32_t seen = OsPortSyncOpen("lonely", false);
  EXPECT_NE(seen, 0u);
  // Gives up this process's handle, so that the child is the sole holder when it is killed.
  OsPortSyncClose(seen);
  holder.Kill();
  EXPECT_EQ(holder.Wait(), -1);
  EXPECT_EQ(Entries(layout.NamedObjects()).size(), 1u);  // left behind by the killed holder
  EXPECT_EQ(OsPortSyncOpen("lonely", false), 0u);
  EXPECT_EQ(OsGetLastError(), 2u);
  // The open that fails also removes the dead holder's file.
  EXPECT_TRUE(Entries(layout.NamedObjects()).empty());
}

// A mutex handle closed while its mutex is held: by the holding thread, the mutex is
// given up with the handle; by another thread, it stays the holder's, and when that
// thread ends another process finds it abandoned. Neither leaves it held for ever.
TEST(NamedSyncPortTest, AMutexHandleClosedWhileHeldNeverLeavesTheMutexHeld) {
  LayoutEnvironment layout;
  // Stays open across both rows, so the object outlives each child and the parent can wait on it.
  const uint32_t mine = OsPortSyncCreate("held", OS_PORT_SYNC_MUTEX, nullptr, nullptr);
  ASSERT_NE(mine, 0u);
  struct Row {
    const char* name;
    bool closedByHolder;
    OsPortWaitResult seen;
  };
  const Row rows[] = {{"closed by the holding thread", true, OS_PORT_WAITANY_SIGNALLED},
                      {"closed by another thread, the holder then ends", false, OS_PORT_WAITANY_ABANDONED}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool byHolder = row.closedByHolder;
    ForkedChild holder([byHolder](ForkedChild& self) {
      int failed = 0;
      const uint32_t opened = OsPortSyncOpen("held", true);
      const OsPortWaitItem item{OS_PORT_WAITITEM_SYNC, opened};
      size_t index = 0;
      if (opened == 0) {
        failed = 1;
      } else if (byHolder) {
        if (OsPortWaitAny(&item, 1, 5000, &index) != OS_PORT_WAITANY_SIGNALLED) failed = 2;
        OsPortSyncClose(opened);
      } else {
        std::atomic<int> step{0};  // 1 taken, 2 the handle closed, -1 not taken
        // step passes control between the threads: the owner takes the mutex and sets 1, the other
        // thread closes the handle and sets 2, and just then may the owner end, still holding the
        // mutex.
        std::thread owner([&] {
          step = OsPortWaitAny(&item, 1, 5000, &index) == OS_PORT_WAITANY_SIGNALLED ? 1 : -1;
          while (step == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });  // the thread ends holding the mutex, after its handle was closed
        while (step == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (step != 1) failed = 2;
        OsPortSyncClose(opened);
        step = 2;
        // The owner must be gone before 'c' is sent, since the parent expects to find the mutex
        // abandoned.
        owner.join();
      }
      self.Send('c');  // also after a failure: the parent waits for the word
      self.Receive();  // alive until the parent has looked
      return failed;
    });
    ASSERT_TRUE(holder.Receive());
    const OsPortWaitItem item{OS_PORT_WAITITEM_SYNC, mine};
    size_t index = 0;
    EXPECT_EQ(OsPortWaitAny(&item, 1, 5000, &index), row.seen);
    // Both results, signalled and abandoned, leave the mutex with this thread. Without the release
    // after the first row, the second child's owner would wait out its 5000 ms and fail.
    EXPECT_TRUE(OsPortSyncRelease(mine));
    holder.Send('x');
    EXPECT_EQ(holder.Wait(), 0);
  }
  OsPortSyncClose(mine);
}

}  // namespace
