// The requesting side of the remote control against other real processes that hold
// the pipe's named objects: the request rules, the owner mutex (busy, abandoned), the
// pause acknowledgement and its time-out, and the alternate-data block as the owner
// finds it. The owner's side inside the transfer routine: tests/hostlib/usb_remote.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/namedsync.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/port/waitset.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "tests/support/damaged_input.h"
#include "tests/support/forked_child.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"

namespace {

// Shared by parent and child processes, so both sides build the same object names. It must not be
// 0: RemoteControl treats a vendor id of 0 as a request to itself, and RequestRules passes 0
// explicitly to reach that case.
constexpr int32_t kVid = 0x1a2b;
constexpr int32_t kPid = 0x3c4d;
constexpr const char* kSerial = "SER1";

// Builds the name through the library's own OsUsbNamedObjectName and puts "Global\" in front, so a
// child that opens or creates this object meets the one the request uses. Pipe and serial must
// match the request's arguments, otherwise the two sides wait on different objects.
std::string ObjectName(const char* suffix, int32_t pipe = OS_USBPIPE_INTERRUPT, const char* serial = kSerial) {
  char name[400];
  OsUsbNamedObjectName(name, sizeof name, kVid, kPid, serial, pipe, suffix);
  return std::string("Global\\") + name;
}

// What a wait of timeoutMs on one named object gives.
OsPortWaitResult WaitOn(uint32_t handle, int32_t timeoutMs) {
  const OsPortWaitItem item{OS_PORT_WAITITEM_SYNC, handle};
  size_t index = 0;
  return OsPortWaitAny(&item, 1, timeoutMs, &index);
}

// Holds one connection built without a device, so only the requesting side runs. m_mem is declared
// first and so exists before the other members; the destructor body deletes it after TearDown has
// freed the connection and the settings, but before the remaining members are destroyed.
class RemoteTest : public ::testing::Test {
 protected:
  // The common root is set before the connection is made. AlternateBlockAsTheOwnerFindsIt relies
  // on this same root when it checks where the block's file lies.
  void SetUp() override {
    m_settings = std::make_unique<TestSettings>("remotetest");
    m_root = m_dir / "common";
    m_settings->Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_root.c_str());
    m_impl = new COsUsbImpl(nullptr, nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr, nullptr, 0,
                            nullptr, 0, true);
  }
  // Closing the pipe mutexes first drops handles and a pause mark that a test may have left
  // behind, for instance after a failed assertion. The settings go last, so they are still in
  // place while the connection is being destroyed.
  void TearDown() override {
    m_impl->ClosePipeMutexes();
    delete m_impl;
    m_settings.reset();
  }
  // Sends a request without data. Product id and serial are fixed, so a test varies just the
  // operation, the vendor id (0 for a request to itself) or the pipe.
  EOSSTS Request(int32_t op, int32_t vid = kVid, int32_t pipe = OS_USBPIPE_INTERRUPT) {
    return m_impl->RemoteControl(vid, kPid, kSerial, pipe, op, 0, nullptr);
  }

  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LayoutEnvironment m_layout;
  LogCapture m_log{kLogEverything | 0x4u};
  TempDir m_dir;
  std::string m_root;
  std::unique_ptr<TestSettings> m_settings;
  COsUsbImpl* m_impl = nullptr;

 public:
  ~RemoteTest() override { delete m_mem; }
};

// Whether another process can take the pipe's owner mutex at once.
bool MutexFreeForOthers() {
  // The question is put from a forked child because this process may be the owner itself. The
  // child exits with 0 when it got the mutex, 1 when it is taken and 2 when no such object exists,
  // so a true answer also proves that the object is still there. The child does not release what
  // it takes, which is one reason why an abandoned mutex has to count as free.
  ForkedChild child([](ForkedChild&) {
    const uint32_t mutex = OsPortSyncOpen(ObjectName("mutex").c_str(), true);
    if (mutex == 0) return 2;
    const OsPortWaitResult result = WaitOn(mutex, 0);
    return result == OS_PORT_WAITANY_SIGNALLED || result == OS_PORT_WAITANY_ABANDONED ? 0 : 1;
  });
  return child.Wait() == 0;
}

// The steps build on each other: the same call with vendor id 0 gives success or failure depending
// on m_lPaused, and the log counts add up over the whole test. Moving a request therefore changes
// the results expected after it.
TEST_F(RemoteTest, RequestRules) {
  // Nobody waits on the pipe: the pause holds at once with the owner mutex.
  EXPECT_EQ(Request(OS_USBREMOTECONTROL_RESUME, 0), OS_STS_SUCCESS) << "no pause held";
  EXPECT_EQ(Request(OS_USBREMOTECONTROL_PAUSE, 0), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("rc>>> We don't do Self Pause anymore..."), 1u);
  EXPECT_EQ(Request(OS_USBREMOTECONTROL_PAUSE), OS_STS_SUCCESS);
  // No process has created the pause event here, so there is nobody to wait for. The request notes
  // that and goes on, and the pause holds through the mutex alone.
  EXPECT_EQ(m_log.Count("rc>>> open event failed, continuing"), 1u);
  EXPECT_EQ(m_impl->m_lPaused, 1);
  EXPECT_FALSE(MutexFreeForOthers());
  // A second pause from the connection that already holds one is LOCKED. BUSY is the answer when
  // somebody else owns the mutex, as in AnotherHolderOfTheOwnerMutexMakesItBusy.
  EXPECT_EQ(Request(OS_USBREMOTECONTROL_PAUSE), OS_STS_LOCKED);
  EXPECT_EQ(Request(OS_USBREMOTECONTROL_RESUME, 0), OS_STS_FAIL) << "a pause is held";
  EXPECT_EQ(m_log.Count("rc>>> We don't do Self Resume anymore..."), 1u);
  EXPECT_EQ(Request(OS_USBREMOTECONTROL_RESUME), OS_STS_SUCCESS);
  EXPECT_EQ(m_log.Count("rc>>> Remote Resume success..."), 1u);
  EXPECT_EQ(m_impl->m_lPaused, 0);
  EXPECT_TRUE(MutexFreeForOthers());

  // The ids and the pipe are valid, so the operation number alone causes the refusal; the log line
  // ends with that number.
  EXPECT_EQ(Request(7), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("rc>>> Unrecognized a_eosusbremotecontrol...7"), 1u);
  // Pipe numbers index m_ahPipeMutex, so both a number that is too high and 0 must be refused,
  // even with good ids and a known operation.
  EXPECT_EQ(Request(OS_USBREMOTECONTROL_PAUSE, kVid, 13), OS_STS_FAIL);
  EXPECT_EQ(Request(OS_USBREMOTECONTROL_PAUSE, kVid, 0), OS_STS_FAIL);

  // The still-image driver's own connection lets both slide.
  m_impl->m_osusbopen.bStillImage = 1;
  // Success here does not mean that anything was paused: m_lPaused stays 0 and each call merely
  // leaves its log line. The flag is cleared again below so that the next pause is a real one.
  EXPECT_EQ(Request(OS_USBREMOTECONTROL_PAUSE), OS_STS_SUCCESS);
  EXPECT_EQ(Request(OS_USBREMOTECONTROL_RESUME), OS_STS_SUCCESS);
  EXPECT_EQ(m_log.Count("rc>>> WIA can't do pauses (but we'll let it slide)..."), 1u);
  EXPECT_EQ(m_log.Count("rc>>> WIA can't do resumes (but we'll let it slide)..."), 1u);
  EXPECT_EQ(m_impl->m_lPaused, 0);
  m_impl->m_osusbopen.bStillImage = 0;

  // The full close drops the handles and the mark.
  EXPECT_EQ(Request(OS_USBREMOTECONTROL_PAUSE), OS_STS_SUCCESS);
  // The pause is left without a resume on purpose. The handle is checked to be non-zero first,
  // otherwise the zero after ClosePipeMutexes would prove nothing.
  EXPECT_NE(m_impl->m_ahPipeMutex[OS_USBPIPE_INTERRUPT], 0);
  m_impl->ClosePipeMutexes();
  EXPECT_EQ(m_impl->m_ahPipeMutex[OS_USBPIPE_INTERRUPT], 0);
  EXPECT_EQ(m_impl->m_lPaused, 0);
}

TEST_F(RemoteTest, AnotherHolderOfTheOwnerMutexMakesItBusy) {
  // The child takes the mutex before it sends 'h', and the parent makes no request until it has
  // received that byte, so the mutex is certain to be held. The child keeps it until 'q' arrives.
  ForkedChild holder([](ForkedChild& self) {
    const uint32_t mutex = OsPortSyncCreate(ObjectName("mutex").c_str(), OS_PORT_SYNC_MUTEX, nullptr, nullptr);
    if (mutex == 0 || WaitOn(mutex, 0) != OS_PORT_WAITANY_SIGNALLED) return 1;
    self.Send('h');
    return self.Receive() ? 0 : 2;
  });
  ASSERT_TRUE(holder.Receive());
  for (int32_t op : {OS_USBREMOTECONTROL_PAUSE, OS_USBREMOTECONTROL_ALTERNATE}) {
    SCOPED_TRACE(op);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Request(op), OS_STS_BUSY);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The lower bound shows that a request waits for the mutex instead of giving up at the first
    // look; it lies a little under a second to allow for clock rounding. The upper bound leaves
    // room for a slow machine.
    EXPECT_GE(ms, 950);
    EXPECT_LT(ms, 4000);
  }
  // Both operations go through the same owner mutex and log the same "Pause denied" text, so the
  // alternate request is counted here too.
  EXPECT_EQ(m_log.Count("rc>>> Remote Pause denied (busy)..."), 2u);
  EXPECT_EQ(m_impl->m_lPaused, 0);
  holder.Send('q');
  EXPECT_EQ(holder.Wait(), 0);
}

TEST_F(RemoteTest, AMutexLeftByADeadRequesterIsTaken) {
  ForkedChild dead([](ForkedChild& self) {
    const uint32_t mutex = OsPortSyncCreate(ObjectName("mutex").c_str(), OS_PORT_SYNC_MUTEX, nullptr, nullptr);
    if (mutex == 0 || WaitOn(mutex, 0) != OS_PORT_WAITANY_SIGNALLED) return 1;
    self.Send('h');
    // Ends holding it.
    return self.Receive() ? 0 : 2;
  });
  ASSERT_TRUE(dead.Receive());
  // Opened here, the object outlives its dead holder.
  const uint32_t held = OsPortSyncOpen(ObjectName("mutex").c_str(), true);
  ASSERT_NE(held, 0u);
  // The child returns without releasing the mutex, and Wait makes sure that it is gone before the
  // request starts. Otherwise the request could find a live holder and answer BUSY.
  dead.Send('q');
  ASSERT_EQ(dead.Wait(), 0);
  // An abandoned mutex must count as acquired. The checks that follow show that it is really
  // owned: the mark is set, others cannot take it, and the resume gives it back in the normal way.
  EXPECT_EQ(Request(OS_USBREMOTECONTROL_PAUSE), OS_STS_SUCCESS);
  EXPECT_EQ(m_impl->m_lPaused, 1);
  EXPECT_FALSE(MutexFreeForOthers());
  EXPECT_EQ(Request(OS_USBREMOTECONTROL_RESUME), OS_STS_SUCCESS);
  EXPECT_TRUE(MutexFreeForOthers());
  OsPortSyncClose(held);
}

TEST_F(RemoteTest, PauseWaitsForTheAcknowledgementOrItsTimeOut) {
  for (bool acknowledge : {true, false}) {
    SCOPED_TRACE(acknowledge);
    // An acknowledged pause must return well before a time-out a busy machine cannot
    // reach; an unacknowledged one must wait the short one out.
    const int timeoutMs = acknowledge ? 20000 : 400;
    m_settings->Set(OS_CFGTAG_FORCEPAUSETIMEOUT, std::to_string(timeoutMs).c_str());
    // Plays the pipe's owner. It creates the pause event before it sends 'r', because a request
    // that finds no event does not wait at all. Resetting the event is the acknowledgement. The
    // exit codes 1 to 5 tell which step failed.
    ForkedChild owner([acknowledge](ForkedChild& self) {
      const uint32_t event =
          OsPortSyncCreate(ObjectName("pause_event").c_str(), OS_PORT_SYNC_EVENT_MANUAL, nullptr, nullptr);
      if (event == 0) return 1;
      self.Send('r');
      if (WaitOn(event, 5000) != OS_PORT_WAITANY_SIGNALLED) return 2;
      if (acknowledge && !OsPortSyncReset(event)) return 3;
      // The parent sends this byte after its request has returned, so the poll that follows sees
      // the event as the requester left it, not in the middle of the wait.
      if (!self.Receive()) return 4;
      // Unacknowledged, the requester resets the event itself when its time runs out.
      return WaitOn(event, 0) == OS_PORT_WAITANY_TIMEOUT ? 0 : 5;
    });
    ASSERT_TRUE(owner.Receive());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Request(OS_USBREMOTECONTROL_PAUSE), OS_STS_SUCCESS);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The elapsed time and the log text together tell the two endings apart: under 20000 ms with
    // the plain success line, or at least 400 ms with the "(timeout)" one. Both return
    // OS_STS_SUCCESS, so the status alone would not show which happened.
    if (acknowledge) {
      EXPECT_LT(ms, timeoutMs);
      EXPECT_EQ(m_log.Count("rc>>> Remote Pause success..."), 1u);
    } else {
      EXPECT_GE(ms, timeoutMs);
      EXPECT_EQ(m_log.Count("rc>>> Remote Pause success (timeout)..."), 1u);
    }
    EXPECT_EQ(m_impl->m_lPaused, 1) << "an unacknowledged pause still holds";
    owner.Send('c');
    EXPECT_EQ(owner.Wait(), 0);
    // Ends the pause so that the second round does not start with one held, which would be
    // answered with LOCKED.
    EXPECT_EQ(Request(OS_USBREMOTECONTROL_RESUME), OS_STS_SUCCESS);
  }
}

TEST_F(RemoteTest, AlternateBlockAsTheOwnerFindsIt) {
  // The second serial holds "..", slashes, a space and a control byte. It must not lead the file
  // out of the common folder, yet the block itself has to carry it unchanged.
  const char* serials[] = {kSerial, "../a b/\x01"};
  for (const char* serial : serials) {
    SCOPED_TRACE(serial);
    char path[1024];
    ASSERT_TRUE(OsUsbAlternatePath(path, sizeof path, kVid, kPid, serial, OS_USBPIPE_INTERRUPT));
    const std::string file = path;
    // rfind with position 0 tests for a prefix. The next check starts one past the separator: with
    // a root of 9 characters it searches from index 10, so a further slash means a subfolder.
    ASSERT_EQ(file.rfind(m_root + "/", 0), 0u) << file;
    EXPECT_EQ(file.find('/', m_root.size() + 1), std::string::npos) << "one file name under the folder: " << file;
    EXPECT_NE(file.find("alternate.shm"), std::string::npos);

    const std::string data = "alternate bytes for the owner";
    // Follows the owner's order: create the event, report ready, wait for the signal, map the
    // file, check it, unmap it, reset the event. The parent must not send before 'r', or it would
    // find no event to signal.
    ForkedChild owner([serial, file, data](ForkedChild& self) {
      const uint32_t event = OsPortSyncCreate(ObjectName("alternate_event", OS_USBPIPE_INTERRUPT, serial).c_str(),
                                              OS_PORT_SYNC_EVENT_MANUAL, nullptr, nullptr);
      if (event == 0) return 1;
      self.Send('r');
      if (WaitOn(event, 5000) != OS_PORT_WAITANY_SIGNALLED) return 2;
      uint64_t mapped = 0;
      auto* block = static_cast<OsUsbAlternate*>(OsMemSharedAlloc(file.c_str(), 0, OS_SHAREDALLOC_OPEN, &mapped));
      if (block == nullptr) return 3;
      int result = 0;
      // From here on the result is stored instead of returned, so the block is freed and the event
      // reset whatever the checks find; if several fail, the last one names the exit code. The
      // mapping may be larger than data plus extra, but not smaller.
      if (mapped < data.size() + OS_USBALTERNATE_BLOCKEXTRA) result = 4;
      if (block->lVid != kVid || block->lPid != kPid) result = 5;
      if (strcmp(block->szSerialNumber, serial) != 0) result = 6;
      if (block->sizetData != data.size()) result = 7;
      if (memcmp(reinterpret_cast<char*>(block) + OS_USBALTERNATE_HEAD, data.data(), data.size()) != 0) result = 8;
      // The mapping is released before the reset, because the reset is the acknowledgement that
      // lets the sender carry on and remove its block.
      OsMemFree(block, __FILE__, __LINE__, 0, true);
      if (!OsPortSyncReset(event)) return 9;
      return result;
    });
    ASSERT_TRUE(owner.Receive());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_impl->RemoteControl(kVid, kPid, serial, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_ALTERNATE,
                                    static_cast<uint32_t>(data.size()), data.data()),
              OS_STS_SUCCESS);
    // An unanswered alternate takes about five seconds, as the next test shows, so staying under
    // four proves that the owner's reset ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "acknowledged, not timed out";
    EXPECT_EQ(owner.Wait(), 0);
    EXPECT_TRUE(MutexFreeForOthers()) << "the mutex goes back after an alternate";
  }
  // The text is 29 bytes long without its terminator, and the line appears once for each of the
  // two serials.
  EXPECT_EQ(m_log.Count("rc>>> OsUsbAlternate.sizetData      = 29"), 2u);
}

TEST_F(RemoteTest, AlternateWithoutAnOwnerGivesUpAfterFiveSeconds) {
  const auto start = std::chrono::steady_clock::now();
  const char data[] = "x";
  // With no owner to answer, the request still reports success once its wait is over. A caller
  // cannot tell from the status whether the data was taken.
  EXPECT_EQ(m_impl->RemoteControl(kVid, kPid, kSerial, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_ALTERNATE, 1, data),
            OS_STS_SUCCESS);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 4900);
  EXPECT_LT(ms, 9000);
  char path[1024];
  ASSERT_TRUE(OsUsbAlternatePath(path, sizeof path, kVid, kPid, kSerial, OS_USBPIPE_INTERRUPT));
  struct stat st;
  // lstat fails when nothing exists under that name, and unlike stat it would also notice a
  // dangling link.
  EXPECT_NE(lstat(path, &st), 0) << "the block went with its sender";
  // A vendor id of 0 opens no owner mutex: refused on a pipe without one.
  EXPECT_EQ(m_impl->RemoteControl(0, kPid, kSerial, OS_USBPIPE_BULKIN, OS_USBREMOTECONTROL_ALTERNATE, 1, data),
            OS_STS_FAIL);
}

}  // namespace

namespace {

// Gives the raw bytes of a block as a sender would lay them out: the head, then the data. The
// announced size is a separate argument, so a test can claim more than is there. The head starts
// zeroed, which keeps the unused rest of the serial field defined.
std::string Block(uint32_t announced, const std::string& data, const char* serial = kSerial) {
  OsUsbAlternate head{};
  head.lVid = kVid;
  head.lPid = kPid;
  SStrCpy(head.szSerialNumber, sizeof head.szSerialNumber, serial);
  head.sizetData = announced;
  return std::string(reinterpret_cast<const char*>(&head), sizeof head) + data;
}

TEST(AlternateReadTest, CopiesWithinTheMappingAndTheBuffer) {
  struct Row {
    const char* name;
    uint32_t announced;
    std::string data;
    uint32_t bufferSize;
    uint32_t copied;
    bool clamped;
    bool cut;
  };
  // The copied count is the smallest of the announced size, the bytes mapped after the head and
  // the buffer size. For 0xFFFFFFFF announced, 10 mapped and a buffer of 4, the size is first
  // clamped to 10 and then cut to 4, so both flags are set. A size equal to the buffer sets
  // neither.
  const Row rows[] = {
      {"smaller than the buffer", 10, "0123456789", 64, 10, false, false},
      {"as large as the buffer", 10, "0123456789", 10, 10, false, false},
      {"larger than the buffer", 10, "0123456789", 4, 4, false, true},
      {"announced past the mapping", 100000, "0123456789", 64, 10, true, false},
      {"past the mapping and the buffer", 0xFFFFFFFF, "0123456789", 4, 4, true, true},
      {"nothing", 0, "", 64, 0, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string bytes = Block(row.announced, row.data);
    // Exactly the mapped bytes in a block of their own: a read past them shows under ASan.
    std::vector<char> mapped(bytes.begin(), bytes.end());
    std::vector<char> buffer(row.bufferSize, 'x');
    OsUsbAlternateTaken taken;
    ASSERT_TRUE(OsUsbAlternateRead(mapped.data(), mapped.size(), buffer.data(), row.bufferSize, &taken));
    EXPECT_EQ(taken.lVid, kVid);
    EXPECT_EQ(taken.lPid, kPid);
    EXPECT_STREQ(taken.szSerialNumber, kSerial);
    EXPECT_EQ(taken.u32Announced, row.announced);
    EXPECT_EQ(taken.u32Copied, row.copied);
    EXPECT_EQ(taken.blClamped, row.clamped);
    EXPECT_EQ(taken.blCut, row.cut);
    EXPECT_EQ(std::string(buffer.data(), taken.u32Copied), row.data.substr(0, row.copied));
  }
  // A serial that fills its 128 bytes without a terminator comes back cut and terminated.
  std::string full = Block(1, "z");
  // Offset 8 is where the serial starts, behind the two ids. Filling all 128 bytes removes the
  // terminator, so the reader has to stop at the field's end by itself and keep 127 characters
  // plus its own terminator.
  memset(&full[8], 'S', 128);
  char one = 0;
  OsUsbAlternateTaken taken;
  ASSERT_TRUE(OsUsbAlternateRead(full.data(), full.size(), &one, 1, &taken));
  EXPECT_EQ(strlen(taken.szSerialNumber), 127u);
  EXPECT_EQ(one, 'z');
  // One byte less than the head is refused. The "nothing" row above is the other side of this
  // limit: a head with no data after it is accepted with 0 bytes copied.
  EXPECT_FALSE(OsUsbAlternateRead(full.data(), OS_USBALTERNATE_HEAD - 1, &one, 1, &taken));
}

TEST(AlternateReadTest, DamagedBlocks) {
  // Undamaged, the block announces 10 bytes and has 13 after the head, against a buffer of 8, so
  // the cutting path runs as well. The exact end leaves no slack behind the input.
  FeedDamagedInput(Block(10, "0123456789") + std::string(3, '\0'), DamagedInputEnd::kExact,
                   [](char* data, size_t size) {
                     char buffer[8];
                     OsUsbAlternateTaken taken;
                     if (OsUsbAlternateRead(data, size, buffer, sizeof buffer, &taken)) {
                       EXPECT_LE(taken.u32Copied, sizeof buffer);
                       EXPECT_LE(taken.u32Copied, size - OS_USBALTERNATE_HEAD);
                     } else {
                       // A block may be refused solely for being shorter than its head. Any other
                       // damage has to be accepted and kept within both bounds, and the
                       // subtraction above cannot wrap as long as that holds.
                       EXPECT_LT(size, OS_USBALTERNATE_HEAD);
                     }
                   });
}

}  // namespace

namespace {

TEST_F(RemoteTest, PipeRemoteControlOnlyForPipesFlaggedForPausing) {
  OsUsbInfo info{};
  info.osusbfind.lVid = kVid;
  info.osusbfind.lPid = kPid;
  SStrCpy(info.osusbfind.szSerialNumber, sizeof info.osusbfind.szSerialNumber, kSerial);
  // Points at a local variable, so it must be set back to null before the test returns; TearDown
  // still uses the connection after info is gone.
  m_impl->m_posusbinfo = &info;
  m_impl->m_osusbopen.pipe[0].eosusbpipe = OS_USBPIPE_BULKIN;
  m_impl->m_osusbopen.pipe[1].eosusbpipe = OS_USBPIPE_INTERRUPT;
  m_impl->m_osusbopen.pipe[1].flag = OS_USBPIPEFLAGS_PAUSE;
  // Not flagged: nothing is asked.
  EXPECT_EQ(m_impl->PipeRemoteControl(nullptr, OS_USBPIPE_BULKIN, OS_USBREMOTECONTROL_PAUSE), OS_STS_SUCCESS);
  EXPECT_EQ(m_impl->m_lPaused, 0);
  // No handle was opened either, so the success came from skipping the request and not from a
  // pause that was quickly given back.
  EXPECT_EQ(m_impl->m_ahPipeMutex[OS_USBPIPE_BULKIN], 0);
  // Flagged: the connection's own ids ask for the pause, held until the resume.
  EXPECT_EQ(m_impl->PipeRemoteControl(nullptr, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_PAUSE), OS_STS_SUCCESS);
  EXPECT_EQ(m_impl->m_lPaused, 1);
  EXPECT_FALSE(MutexFreeForOthers());
  // Passing the info explicitly reaches the same pipe as passing null, so the pause already held
  // makes this one LOCKED.
  EXPECT_EQ(m_impl->PipeRemoteControl(&info, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_PAUSE), OS_STS_LOCKED);
  EXPECT_EQ(m_impl->PipeRemoteControl(nullptr, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_RESUME), OS_STS_SUCCESS);
  EXPECT_TRUE(MutexFreeForOthers());
  // A failed resume is logged and its status handed back.
  m_impl->m_lPaused = 1;
  info.osusbfind.lVid = 0;
  EXPECT_EQ(m_impl->PipeRemoteControl(nullptr, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_RESUME), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("usb>>> RemoteControl(resume) failed, continuing anyways..."), 1u);
  m_impl->m_lPaused = 0;
  // In still-image mode nothing is asked.
  info.osusbfind.lVid = kVid;
  m_impl->m_osusbopen.bStillImage = 1;
  EXPECT_EQ(m_impl->PipeRemoteControl(nullptr, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_PAUSE), OS_STS_SUCCESS);
  EXPECT_EQ(m_impl->m_lPaused, 0);
  m_impl->m_posusbinfo = nullptr;
}

}  // namespace
