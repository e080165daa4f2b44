#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Shared/common/src/CGpioPin.h"
#include "Shared/common/src/CHwiOmapMailbox.h"
#include "Shared/common/src/CSharedMemory.h"
#include "sim/pinsim/lib/pinsim.h"
#include "tests/Shared/gen/support/child_process.h"
#include "tests/Shared/gen/support/mailbox_fixture.h"
#include "tests/platform/support/scanner_test_settings.h"
#include "tests/support/test_text.h"

namespace {

constexpr uint32_t kWindow = 0x8CFFFC00U;

class DeviceTest : public MailboxTest {
 protected:
  std::string Dev(const std::string& name) { return m_settings.Settings().deviceDir + "/" + name; }
  // The sparse memory file, large enough for the link window.
  void MakeMemory() {
    const int fd = open(Dev("mem").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Only the length is set, so a file of more than 2 GiB takes up hardly any disk space.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kWindow) + 0x10000), 0);
    close(fd);
  }
};

TEST_F(DeviceTest, TheLinkWindowIsMappedFromItsPageBaseAndLandsAtItsFileOffset) {
  MakeMemory();
  CSharedMemory memory(kWindow, 512U, 0U);
  const uintptr_t start = memory.GetVirtual();
  ASSERT_NE(start, 0U);
  // The window does not start on the mapping's boundary: 0x8CFFFC00 - 0x3C00 = 0x8CFFC000 is where
  // the mapping begins. Its length is that lead plus the window, 0x3C00 + 0x200 = 0x3E00.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(memory.mapping()), start - 0x3C00U);
  EXPECT_EQ(memory.mappingLength(), 0x3E00U);
  *reinterpret_cast<volatile uint8_t*>(start) = 0x5A;
  *reinterpret_cast<volatile uint8_t*>(start + 511U) = 0xA5;
  // Reading through a separate descriptor shows that the bytes landed at the physical address used
  // as file offset, which reading the mapping back could not show.
  const int fd = open(Dev("mem").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  uint8_t first = 0;
  uint8_t last = 0;
  EXPECT_EQ(pread(fd, &first, 1, static_cast<off_t>(kWindow)), 1);
  EXPECT_EQ(pread(fd, &last, 1, static_cast<off_t>(kWindow) + 511), 1);
  close(fd);
  EXPECT_EQ(first, 0x5A);
  EXPECT_EQ(last, 0xA5);
  EXPECT_EQ(memory.PhysToVirt(kWindow + 4U), reinterpret_cast<void*>(start + 4U));
  EXPECT_EQ(memory.VirtToPhys(reinterpret_cast<void*>(start + 8U)), kWindow + 8U);
  // Valid offsets run from 0 to 511, so 512 is the first one outside. The two directions fail
  // differently: a null pointer here, address 0 below.
  EXPECT_EQ(memory.PhysToVirt(kWindow + 512U), nullptr);
  EXPECT_EQ(memory.VirtToPhys(reinterpret_cast<void*>(start + 512U)), 0U);
  EXPECT_TRUE(memory.Flush(reinterpret_cast<void*>(start), 16U));
  EXPECT_EQ(Records("Bad address").size(), 1U);
  EXPECT_EQ(Records("Bad pointer").size(), 1U);
}

TEST_F(DeviceTest, ModeOneWithoutItsDeviceWarnsAndUsesModeZero) {
  MakeMemory();
  std::string console;
  {
    StdoutCapture out;
    CSharedMemory memory(kWindow, 512U, 1U);
    // Mode 1 was asked for; the object reports the mode it fell back to and still maps the window.
    EXPECT_EQ(memory.mode(), 0U);
    EXPECT_NE(memory.GetVirtual(), 0U);
    console = out.Text();
  }
  EXPECT_NE(console.find("WARNING:: Using cache coherent memory (SLOW)!!!!\n"), std::string::npos) << console;
}

TEST_F(DeviceTest, OnlyARegularMemoryFileIsMapped) {
  // A device node behind the folder's name is refused, as is no file at all.
  for (bool link : {true, false}) {
    SCOPED_TRACE(link);
    if (link) {
      // /dev/null could be opened without trouble, so the refusal must come from a check of what
      // kind of file it is.
      ASSERT_EQ(symlink("/dev/null", Dev("mem").c_str()), 0);
    }
    std::string console;
    {
      StdoutCapture out;
      CSharedMemory memory(kWindow, 512U, 0U);
      EXPECT_EQ(memory.GetVirtual(), 0U);
      console = out.Text();
    }
    EXPECT_NE(console.find("ERROR: open(/dev/mem) = -"), std::string::npos) << console;
    (void)unlink(Dev("mem").c_str());  // the next case starts without it
  }
}

TEST_F(DeviceTest, AMemoryFileEndingBeforeTheWindowTakesTheMappingFailure) {
  // The mapping runs from the page base to the window's end; a file must hold all of it.
  const struct {
    off_t size;
    // The last two rows sit on either side of the limit: one byte short of the window's end fails,
    // and ending exactly there maps.
    bool maps;
  } rows[] = {{0x10000, false}, {static_cast<off_t>(kWindow) + 511, false}, {static_cast<off_t>(kWindow) + 512, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    // O_TRUNC drops the previous row's contents and length before the new size is set.
    const int fd = open(Dev("mem").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, row.size), 0);
    close(fd);
    const size_t before = Records("mmap failed").size();  // the rows before wrote theirs
    std::string console;
    {
      StdoutCapture out;
      CSharedMemory memory(kWindow, 512U, 0U);
      const uintptr_t start = memory.GetVirtual();
      EXPECT_EQ(start != 0U, row.maps);
      if (start != 0U) *reinterpret_cast<volatile uint8_t*>(start + 511U) = 1;  // the window's last byte is there
      console = out.Text();
    }
    EXPECT_EQ(Records("mmap failed").size() - before, row.maps ? 0U : 1U);
    // 15872 is 0x3E00: the 15360 bytes from the page base to the window plus the window's 512.
    EXPECT_EQ(console.find("ERROR: mmap(size=15872, addr=0x8CFFFC00) failed\n") != std::string::npos, !row.maps)
        << console;
  }
}

TEST_F(DeviceTest, AMailboxNumberOutOfRangeOpensNothingAndAMissingDeviceIsReported) {
  CHwiOmapMailbox mailbox;
  // Numbers 0 and 14 are turned down without a log record, unlike the valid number 5 further down,
  // whose failed open is both printed and recorded.
  EXPECT_FALSE(mailbox.Init(14U, 1U, 0U));
  EXPECT_FALSE(mailbox.Init(0U, 1U, 0U));
  EXPECT_FALSE(mailbox.isOpen());
  EXPECT_TRUE(Records("CHwiOmapMailbox").empty());
  std::string console;
  {
    StdoutCapture out;
    EXPECT_FALSE(mailbox.Init(5U, 1U, 0U));  // nobody listens at mbox5
    console = out.Text();
  }
  EXPECT_NE(console.find("ERROR: OmapMailbox(" + Dev("mbox5") + ") open = "), std::string::npos) << console;
  EXPECT_EQ(Records("Init() open FAILED (mbox,errno)").size(), 1U);
  EXPECT_EQ(Records("Init FAILED (mbox#)").size(), 1U);
}

TEST_F(DeviceTest, RangesAreCheckedLastMatchFirstAndTheTableHasRoomForThree) {
  CHwiOmapMailbox mailbox;
  struct Hit {
    int id;
    uint32_t word;
  };
  // Static, so the lambda can reach it without a capture; its context argument carries the id
  // instead. It outlives the test body, hence the clear.
  static std::vector<Hit> hits;
  hits.clear();
  auto record = [](void* context, uint32_t word) { hits.push_back({*static_cast<int*>(context), word}); };
  int ids[] = {0, 1, 2, 3, 4};
  EXPECT_TRUE(mailbox.InstallRxCallback(record, &ids[1], 1U, 255U));
  EXPECT_TRUE(mailbox.InstallRxCallback(record, &ids[2], 100U, 300U));
  EXPECT_TRUE(mailbox.InstallRxCallback(record, &ids[3], 256U, 511U));
  // The three ranges have filled the table, so a fourth is refused and recorded.
  EXPECT_FALSE(mailbox.InstallRxCallback(record, &ids[4], 0U, 0U));
  mailbox.Dispatch(5U);
  // 150 lies in 1..255 and in 100..300, and the later installed range, id 2, gets it. In the same
  // way 280 goes to id 3 rather than id 2.
  mailbox.Dispatch(150U);
  mailbox.Dispatch(280U);
  mailbox.Dispatch(600U);  // no range, no default
  // Without a range this installs the default, which does not use up one of the three places. It
  // takes the 600 that was dropped before, and a second default is refused.
  EXPECT_TRUE(mailbox.InstallRxCallback(record, &ids[0]));
  EXPECT_FALSE(mailbox.InstallRxCallback(record, &ids[0]));
  mailbox.Dispatch(600U);
  ASSERT_EQ(hits.size(), 4U);
  EXPECT_EQ(hits[0].id, 1);
  EXPECT_EQ(hits[1].id, 2);
  EXPECT_EQ(hits[2].id, 3);
  EXPECT_EQ(hits[3].id, 0);
  EXPECT_EQ(hits[3].word, 600U);
  EXPECT_EQ(Records("Dropped msgData (mbox, data)").size(), 1U);
  EXPECT_EQ(Records("out of room (mbox)").size(), 1U);
  EXPECT_EQ(Records("already called (mbox)").size(), 1U);
}

TEST_F(DeviceTest, TheDebugLedSwitchesItsLineAsPinsimShows) {
  ASSERT_TRUE(pinsim::Init());
  // The line starts high, so the first "0" below proves that the constructor switched it off.
  ASSERT_TRUE(pinsim::Set(183U, true));
  auto pinsimGet = [&] {
    // A separate process reads the pin, so the level has to be in the shared line table and not
    // just in this process.
    Child child({NVQ_PINSIM, "get", "183"}, m_settings.Settings());
    child.CloseInput();
    std::string line;
    EXPECT_TRUE(child.ReadLine(line));
    (void)child.Wait();
    return line;
  };
  CGpioLed led(183U);
  EXPECT_EQ(pinsimGet(), "0");  // off at construction
  led.On();
  EXPECT_EQ(pinsimGet(), "1");
  led.Off();
  EXPECT_EQ(pinsimGet(), "0");
}

TEST_F(DeviceTest, APinIsOpenedOnceAndAFailedOpenIsPrinted) {
  // No line table: the one attempt fails, is printed once, and every use fails.
  std::string console;
  {
    StdoutCapture out;
    CGpioPin pin(148U, 0U);
    EXPECT_EQ(pin.Write(1), -1);
    ASSERT_TRUE(pinsim::Init());  // too late: there is no second attempt
    EXPECT_EQ(pin.Write(1), -1);
    int value = 0;
    EXPECT_EQ(pin.Read(&value), -1);
    console = out.Text();
  }
  // The whole text is compared: three failed uses leave a single message.
  EXPECT_EQ(console, "m_gpioInterface.open(148) failed\n");
}

}  // namespace
