/*
 * Tests CHwiFpga from register access to image loading against a simulated FPGA. Most cases run
 * the simulator in this process through m_fpga and then inspect the packets, registers and pins it
 * saw; the last three start it as a child program and query it over its standard input. Access is
 * guarded by a named semaphore, which a case creates first when its register accesses are to
 * succeed and omits to see them fail. Console text and log records show what CHwiFpga reported.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Shared/common/src/CHwiFpga.h"
#include "Shared/common/src/DebugLog.h"
#include "sim/fpgasim/lib/fpgasim.h"
#include "sim/pinsim/lib/pinsim.h"
#include "tests/Shared/gen/support/child_process.h"
#include "tests/Shared/gen/support/mailbox_fixture.h"
#include "tests/support/forked_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_text.h"

namespace {

class FpgaTest : public MailboxTest {
 protected:
  void SetUp() override {
    static int cases = 0;
    // getInstance() hands out one object for the process, and it would carry its state from one
    // case into the next. The counter therefore skips any case after the first.
    if (++cases > 1) GTEST_SKIP() << "the FPGA access object is the process's: one case per process (ctest)";
    MailboxTest::SetUp();
    ASSERT_TRUE(pinsim::Init());
    m_semName = m_settings.Settings().fpgaSemaphore;
  }
  // Also runs after a skipped SetUp. The name is then still empty and the base fixture was never
  // set up, so both steps are guarded.
  void TearDown() override {
    m_fpga.Close();
    if (!m_semName.empty()) (void)sem_unlink(m_semName.c_str());  // some cases have none
    if (!IsSkipped()) MailboxTest::TearDown();
  }
  // The semaphore as the configuring process leaves it.
  void CreateSemaphore() {
    // O_EXCL makes a leftover semaphore of the same name fail the case instead of lending it an
    // unknown count. The initial value 1 means the lock is free.
    sem_t* const s = sem_open(m_semName.c_str(), O_CREAT | O_EXCL, 0600, 1U);
    ASSERT_NE(s, SEM_FAILED);
    // Closes this handle only; the named semaphore stays until TearDown unlinks it.
    sem_close(s);
  }
  void StartFpga() { ASSERT_TRUE(m_fpga.Open()); }
  std::string Dev(const std::string& name) { return m_settings.Settings().deviceDir + "/" + name; }

  static std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> bytes;
    // Steps over two digits and a blank at a time, so a trailing blank in the text does no harm.
    for (size_t i = 0; i + 1 < text.size(); i += 3)
      bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
  }

  std::string m_semName;
  // The plain register file: these cases reach arbitrary registers on purpose.
  fpgasim::Fpga m_fpga{fpgasim::Layout::Plain};
};

TEST_F(FpgaTest, WritingOneToTheDistanceRegisterSendsTheBridgePacketAndReadsBack) {
  CreateSemaphore();
  StartFpga();
  CHwiFpga& fpga = CHwiFpga::getInstance();
  ASSERT_TRUE(fpga.writeRegister(1064U, 1U));
  ASSERT_EQ(m_fpga.Requests().size(), 1U);
  // Registers are numbered in 32-bit words and the packet carries a byte address: 1064 * 4 = 4256
  // = 0x10A0, sent high byte first as 00 00 10 A0. The value 1 follows low byte first, 01 00 00
  // 00, with the end mark 7B placed before its last byte.
  EXPECT_EQ(m_fpga.Requests()[0], Hex("7A 7C 00 04 00 00 04 00 00 10 A0 01 00 00 7B 00 "));
  // The 16 bytes of the packet went out in a single transfer.
  EXPECT_EQ(m_fpga.ClockedIn(), std::vector<uint32_t>{16U});
  // The simulator's own decoder saw a 4-byte write at byte address 4256.
  ASSERT_EQ(m_fpga.Transactions().size(), 1U);
  EXPECT_EQ(m_fpga.Transactions()[0].code, 0x04U);
  EXPECT_EQ(m_fpga.Transactions()[0].address, 4256U);
  EXPECT_EQ(m_fpga.Register(1064U), 1U);
  uint32_t value = 0U;
  ASSERT_TRUE(fpga.readRegister(1064U, value));
  EXPECT_EQ(value, 1U);
  // The handle operations on a register of their own.
  m_fpga.SetRegister(20U, 0x00F0U);
  CFpgaRegisters handle(20U);
  // 0x00F0 | 0x0003 = 0x00F3, and clearing 0x0030 from that leaves 0x00C3. Both calls return the
  // new value.
  EXPECT_EQ(handle.setBits(0x0003U), 0x00F3U);
  EXPECT_EQ(handle.clearBits(0x0030U), 0x00C3U);
  EXPECT_TRUE(handle.testBits(0x0040U));
  EXPECT_FALSE(handle.testBits(0x0100U));
  // The second argument is an offset from the handle's register. The 7 therefore lands beside
  // register 20, which still holds 0x00C3 at the end.
  EXPECT_TRUE(handle.write(7U, 1U));
  uint32_t out = 0U;
  EXPECT_EQ(handle.readInto(1U, out), 7U);
  EXPECT_EQ(out, 7U);
  EXPECT_EQ(m_fpga.Register(20U), 0x00C3U);
}

TEST_F(FpgaTest, EscapesEndMarksTransactionSplitsAndLimits) {
  CreateSemaphore();
  StartFpga();
  CHwiFpga& fpga = CHwiFpga::getInstance();
  // Escapes: a data byte 0x7D, and a last byte 0x4A after the end mark.
  const uint8_t data[2] = {0x7DU, 0x4AU};
  ASSERT_TRUE(fpga.writeMemory(0x100U, data, 2U));
  const std::vector<uint8_t> request = m_fpga.Requests().back();
  const std::vector<uint8_t> tail(request.end() - 5, request.end());
  // An escaped byte is sent as an escape code and the byte XOR 0x20. The data byte 0x7D becomes 7D
  // 5D; then comes the end mark 7B; the last byte 0x4A becomes 4D 6A, with an escape code of its
  // own.
  EXPECT_EQ(tail, (std::vector<uint8_t>{0x7DU, 0x5DU, 0x7BU, 0x4DU, 0x6AU}));
  EXPECT_EQ(m_fpga.Transactions().back().data, (std::vector<uint8_t>{0x7DU, 0x4AU}));
  // 40 registers: 32 and then 8, the second at the first register + 32.
  m_fpga.ClearRecords();
  // 160 bytes, which is more than the 128 that one transaction carries.
  std::vector<uint8_t> block(40U * 4U);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(fpga.writeMultipleRegisters(500U, block.data(), 40U));
  // Copied before the read back, whose own transactions would otherwise be counted too.
  const std::vector<fpgasim::Transaction> t = m_fpga.Transactions();
  ASSERT_EQ(t.size(), 2U);
  EXPECT_EQ(t[0].size, 128U);
  EXPECT_EQ(t[0].address, 500U * 4U);
  EXPECT_EQ(t[1].size, 32U);
  // The second part continues 32 registers on: 532 * 4 = 2128, which is 2000 + 128.
  EXPECT_EQ(t[1].address, 532U * 4U);
  std::vector<uint8_t> back(block.size());
  ASSERT_TRUE(fpga.readMultipleRegisters(500U, back.data(), 40U));
  EXPECT_EQ(back, block);
  // 129 bytes are refused before anything is sent.
  m_fpga.ClearRecords();
  std::vector<uint8_t> big(129U);
  // One byte over the limit. Unlike the register calls above, readMemory does not split a long
  // request.
  EXPECT_FALSE(fpga.readMemory(0U, big.data(), 129U));
  EXPECT_TRUE(m_fpga.Requests().empty());
  EXPECT_EQ(Records("Too much data").size(), 1U);
}

// Goes through three kinds of broken answer. A failing read traces its decode failure once and
// then stays quiet until a read succeeds, while the write leaves the record named in the table.
TEST_F(FpgaTest, ABadAnswerFailsAndTheDecodeFailureIsTracedOnceUntilAReadSucceeds) {
  CreateSemaphore();
  StartFpga();
  CHwiFpga& fpga = CHwiFpga::getInstance();
  m_fpga.SetRegister(3U, 0xAABBCCDDU);
  const struct {
    fpgasim::Fault fault;
    const char* record;  // the write's trace
  } rows[] = {{fpgasim::Fault::NoEndMark, "incorrect response size"},
              {fpgasim::Fault::Garbage, "incorrect response size"},
              {fpgasim::Fault::WrongSize, "incorrect transfer size"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.record);
    m_fpga.SetFault(row.fault);
    uint32_t value = 0x55U;
    EXPECT_FALSE(fpga.readRegister(3U, value));
    // The repeat fails like the first read but adds no record.
    EXPECT_FALSE(fpga.readRegister(3U, value));
    EXPECT_EQ(value, 0x55U);  // untouched
    EXPECT_FALSE(fpga.writeRegister(4U, 1U));
    EXPECT_EQ(Records(row.record).size(), 1U);
    EXPECT_EQ(Records("defluff failed").size(), 1U);  // once for the two reads
    m_fpga.SetFault(fpgasim::Fault::None);
    // This success ends the quiet period, so the next row can expect one decode record again.
    ASSERT_TRUE(fpga.readRegister(3U, value));
    EXPECT_EQ(value, 0xAABBCCDDU);
    // Records pile up otherwise, and the counts of 1 would fail from the second row on.
    DebugLogClear();
  }
  EXPECT_EQ(CFpgaRegisters(3U).read(), 0xAABBCCDDU);
  m_fpga.SetFault(fpgasim::Fault::NoEndMark);
  // read() returns the value itself and has no separate status, so a failure shows as kFailed.
  EXPECT_EQ(CFpgaRegisters(3U).read(), CFpgaRegisters::kFailed);
}

TEST_F(FpgaTest, TheInternalErrorLineIsReportedByTheFirstAccessOnly) {
  CreateSemaphore();
  StartFpga();
  ASSERT_TRUE(pinsim::Set(134U, true));
  CHwiFpga& fpga = CHwiFpga::getInstance();
  std::string console;
  {
    StdoutCapture out;
    uint32_t value = 0U;
    // The error line is high, yet the access itself succeeds; the line only causes a report.
    EXPECT_TRUE(fpga.readRegister(1064U, value));
    EXPECT_TRUE(fpga.writeRegister(1064U, 2U));
    EXPECT_TRUE(fpga.readRegister(1064U, value));
    console = out.Text();
  }
  // 0x428 is register 1064. The comparison is exact, so the write and the second read printed
  // nothing although the line stayed high.
  EXPECT_EQ(console, "CHwiFpga: Internal ERROR readRegister(0x00000428)\n");
  EXPECT_EQ(Records("readRegister").size(), 1U);
  EXPECT_TRUE(Records("writeRegister").empty());
}

TEST_F(FpgaTest, DisablingTheErrorReportSilencesTheFirstReportToo) {
  CreateSemaphore();
  StartFpga();
  ASSERT_TRUE(pinsim::Set(134U, true));
  CHwiFpga& fpga = CHwiFpga::getInstance();
  // Must come before the first access, which would otherwise make the report.
  fpga.disableErrorReport();
  std::string console;
  {
    StdoutCapture out;
    EXPECT_TRUE(fpga.writeRegister(1064U, 2U));
    console = out.Text();
  }
  EXPECT_EQ(console, "");
  EXPECT_TRUE(Records("writeRegister").empty());
}

// A second process holds the semaphore for holdMs, then lets go.
int HoldSemaphore(ForkedChild& self, const std::string& name, int holdMs) {
  // Opens without O_CREAT, so the semaphore must exist already; otherwise the child ends with 1.
  sem_t* const s = sem_open(name.c_str(), O_RDWR);
  if (s == SEM_FAILED || sem_wait(s) != 0) return 1;
  // Sent only once the semaphore is held, so a parent that has received the byte knows that the
  // lock is taken.
  self.Send('h');
  std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
  return sem_post(s) == 0 ? 0 : 1;
}

TEST_F(FpgaTest, ASlowLockIsReportedWithItsTime) {
  CreateSemaphore();
  StartFpga();
  CHwiFpga& fpga = CHwiFpga::getInstance();
  uint32_t value = 0U;
  ASSERT_TRUE(fpga.readRegister(1U, value));  // opened before the other process holds it
  const std::string name = m_semName;
  ForkedChild holder([name](ForkedChild& self) { return HoldSemaphore(self, name, 150); });
  ASSERT_TRUE(holder.Receive());
  std::string console;
  {
    StdoutCapture out;
    // Waits until the child lets go and then succeeds: a slow lock is reported, not treated as a
    // failure.
    EXPECT_TRUE(fpga.readRegister(1U, value));
    console = out.Text();
  }
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_NE(console.find("WARN CHwiFpga::getLock() took "), std::string::npos) << console;
  // The number after PID is the thread id, which in a process's main thread equals the process id.
  EXPECT_NE(console.find(" ms in PID " + std::to_string(gettid()) + "\n"), std::string::npos) << console;
  const std::vector<std::string> slow = Records("getLock() is slow (ms,pid)");
  ASSERT_EQ(slow.size(), 1U);
  // Skips the five characters of "took "; stoul stops at the blank after the number.
  const unsigned ms = static_cast<unsigned>(std::stoul(console.substr(console.find("took ") + 5)));
  // The child's 150 ms start when it sends its byte, before this process begins to wait, so the
  // measured time can be shorter. The upper bound leaves room for a busy machine.
  EXPECT_GE(ms, 61U);
  EXPECT_LT(ms, 2000U);
}

TEST_F(FpgaTest, ALockHeldTooLongFailsTheAccess) {
  CreateSemaphore();
  StartFpga();
  const std::string name = m_semName;
  // 2600 ms outlasts the lock timeout, so the access below gives up while the child still holds
  // the semaphore.
  ForkedChild holder([name](ForkedChild& self) { return HoldSemaphore(self, name, 2600); });
  ASSERT_TRUE(holder.Receive());
  uint32_t value = 0x77U;
  EXPECT_FALSE(CHwiFpga::getInstance().readRegister(1U, value));
  // A failed read leaves the caller's variable as it was.
  EXPECT_EQ(value, 0x77U);
  EXPECT_EQ(Records("getLock() timed out (ms,pid)").size(), 1U);
  // Waits for the child to post and end before TearDown unlinks the semaphore.
  EXPECT_EQ(holder.Wait(), 0);
}

TEST_F(FpgaTest, WithoutTheSemaphoreEveryAccessFails) {
  StartFpga();
  uint32_t value = 0U;
  EXPECT_FALSE(CHwiFpga::getInstance().readRegister(1U, value));
  EXPECT_FALSE(CHwiFpga::getInstance().writeRegister(1U, 1U));
  // Two accesses, two records: the failed open is tried again each time.
  EXPECT_EQ(Records("sem_open() (errno)").size(), 2U);
  // Register access never creates it.
  sem_t* const s = sem_open(m_semName.c_str(), O_RDWR);
  // Opening without O_CREAT finds nothing, so neither access left a semaphore behind.
  EXPECT_EQ(s, SEM_FAILED);
}

TEST_F(FpgaTest, TheSemaphoreThatPowerSwitchingCreatesIsForTheGroupOnly) {
  StartFpga();
  // With the mask at 0 the process takes no permission bits away, so the 0660 checked below is
  // what setPower itself asked for. The old mask is restored before an assertion can leave the
  // test.
  const mode_t old = umask(0);
  const bool ok = CHwiFpga::getInstance().setPower(true);
  umask(old);
  ASSERT_TRUE(ok);
  struct stat st;
  // On Linux a semaphore named "/x" appears as /dev/shm/sem.x, so the leading slash is cut off.
  ASSERT_EQ(stat(("/dev/shm/sem." + m_semName.substr(1)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660U);
  for (uint32_t line : CHwiFpga::kSupplyLines) {
    // Starts at the opposite of the expected level, so a true must come from the pin.
    bool level = false;
    ASSERT_TRUE(pinsim::Get(line, level));
    EXPECT_TRUE(level) << line;
  }
}

// FpgaStampSource reads the stamp register through the same lock as other accesses. The first half
// logs with the lock free, the second with the lock held by the logging thread itself.
TEST_F(FpgaTest, AStampedRecordCarriesTheDistanceCounter) {
  CreateSemaphore();
  StartFpga();
  m_fpga.SetRegister(kFpgaStampRegister, 0x00C0FFEEU);
  DebugLogSetStampSource(&FpgaStampSource);
  static const DebugLogModule stamped("StampProbe", 0U, true);
  LogTrace(stamped, 1, "probe ", 0U, 0U);
  // Taken out at once, so that only the record above goes through the FPGA.
  DebugLogSetStampSource(nullptr);
  EXPECT_EQ(Records(" 0x00C0FFEE StampProbe").size(), 1U);
  // The thread that holds the lock gets the failed stamp at once instead of waiting
  // out the lock it holds itself.
  CHwiFpga& fpga = CHwiFpga::getInstance();
  // From here to releaseLock this thread owns the lock, which puts the stamp source in the
  // position of waiting for itself.
  ASSERT_TRUE(fpga.getLock(CHwiFpga::kLockTimeoutMs));
  DebugLogSetStampSource(&FpgaStampSource);
  const auto start = std::chrono::steady_clock::now();
  LogTrace(stamped, 2, "held ", 0U, 0U);
  const auto took = std::chrono::steady_clock::now() - start;
  DebugLogSetStampSource(nullptr);
  EXPECT_TRUE(fpga.releaseLock());
  // Together with the missing timeout record this shows that the stamp source did not wait for the
  // lock.
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  // The record is still written, carrying 0xDEADC0DE in place of a counter value.
  EXPECT_EQ(Records(" 0xDEADC0DE StampProbe").size(), 1U);
  EXPECT_TRUE(Records("getLock() timed out").empty());
}

TEST_F(FpgaTest, WithoutTheDeviceAStampedRecordCarriesTheFailedStamp) {
  // The semaphore lets the lock succeed, so the failure comes from opening the SPI device and is
  // recorded as such.
  CreateSemaphore();  // no simulator: the device is missing
  DebugLogSetStampSource(&FpgaStampSource);
  static const DebugLogModule stamped("StampProbe", 0U, true);
  LogTrace(stamped, 1, "probe ", 0U, 0U);
  DebugLogSetStampSource(nullptr);
  EXPECT_EQ(Records(" 0xDEADC0DE StampProbe").size(), 1U);
  EXPECT_EQ(Records("spi_open() (errno)").size(), 1U);
}

// The processor registers the loader sets, at their physical addresses in the memory file.
uint32_t MemoryWord(const std::string& path, uint32_t address) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Stays 0 when the file cannot be opened and becomes 0xFFFFFFFF on a short read. Neither equals
  // a value the caller expects, so both fail its checks.
  uint32_t v = 0U;
  if (fd >= 0) {
    if (pread(fd, &v, 4, static_cast<off_t>(address)) != 4) v = 0xFFFFFFFFU;
    close(fd);
  }
  return v;
}

// Loads a made-up image, computes the reversed form independently and compares it with what the
// simulator received. No semaphore is created beforehand; loadImage succeeds without one.
TEST_F(FpgaTest, LoadingAnImageProgramsTheFpgaWithItsBitsReversed) {
  StartFpga();
  const int mem = open(Dev("mem").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(mem, 0);
  // Long enough to hold the highest register checked below, at 0x4AE061AC.
  ASSERT_EQ(ftruncate(mem, 0x4B000000), 0);
  close(mem);
  // 4102 bytes are 1025 whole groups of four and two bytes over.
  std::vector<uint8_t> image(4100U + 2U);  // a partial last group
  // 37 is odd, so any 256 bytes in a row are different, and swapped or shifted bytes show up in
  // the comparison.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 37U + 1U);
  const std::string path = m_settings.Root() + "/tmp/fpga.rbf";
  WriteText(path, std::string(image.begin(), image.end()));
  CHwiFpga& fpga = CHwiFpga::getInstance();
  ASSERT_TRUE(fpga.loadImage(path.c_str())) << ::testing::PrintToString(Records("CHwiFpga"));
  EXPECT_TRUE(fpga.configured());
  const std::vector<std::string> done = Records("FPGA programmed");
  ASSERT_EQ(done.size(), 1U);
  EXPECT_NE(done[0].find("Success FPGA programmed"), std::string::npos) << done[0];
  // The record gives the file's own size, not the 4104 bytes that go out after padding.
  EXPECT_NE(done[0].find(" 4102 "), std::string::npos) << done[0];
  // Every 32-bit group reversed end for end, bits and bytes; zeros after the file.
  std::vector<uint8_t> expected(4104U, 0U);
  std::copy(image.begin(), image.end(), expected.begin());
  for (size_t g = 0; g < expected.size(); g += 4) {
    // Takes the group low byte first. The image starts 01 26 4B 70, which gives w = 0x704B2601.
    uint32_t w =
        expected[g] | expected[g + 1] << 8 | expected[g + 2] << 16 | static_cast<uint32_t>(expected[g + 3]) << 24;
    uint32_t r = 0U;
    // Bit b moves to bit 31 - b, so 0x704B2601 becomes 0x8064D20E. Stored low byte first, the
    // group goes out as 0E D2 64 80.
    for (int b = 0; b < 32; ++b) r |= ((w >> b) & 1U) << (31 - b);
    for (int k = 0; k < 4; ++k) expected[g + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  EXPECT_EQ(m_fpga.Image(), expected);
  EXPECT_EQ(m_fpga.Mode(), 1U);
  EXPECT_EQ(m_fpga.WordBits(), 8U);
  EXPECT_EQ(MemoryWord(Dev("mem"), 0x4AE061ACU), 4U);
  EXPECT_EQ(MemoryWord(Dev("mem"), 0x4AE0615CU), 14U);
  EXPECT_EQ(MemoryWord(Dev("mem"), 0x4A0086A0U), 256U);
}

TEST_F(FpgaTest, ARefusedImageIsReportedAndThePowerSwitchedOff) {
  StartFpga();
  // Makes the simulated FPGA turn the configuration down, so loadImage has to take its failure
  // path.
  m_fpga.SetRefuseConfiguration(true);
  const std::string path = m_settings.Root() + "/tmp/fpga.rbf";
  WriteText(path, "abcdefgh");
  CHwiFpga& fpga = CHwiFpga::getInstance();
  EXPECT_FALSE(fpga.loadImage(path.c_str()));
  EXPECT_FALSE(fpga.configured());
  EXPECT_EQ(Records("Programming Failed").size(), 1U);
  EXPECT_TRUE(Records("FPGA programmed").empty());
  // The simulator kept nothing of the refused image.
  EXPECT_TRUE(m_fpga.Image().empty());
  for (uint32_t line : CHwiFpga::kSupplyLines) {
    // Starts at true, so the false expected below must have been read from the pin.
    bool level = true;
    ASSERT_TRUE(pinsim::Get(line, level));
    EXPECT_FALSE(level) << line;
  }
}

TEST_F(FpgaTest, TheSimulatorProgramServesTheSameRegisters) {
  CreateSemaphore();
  Child sim({NVQ_FPGASIM, "--plain"}, m_settings.Settings());
  std::string line;
  // The program prints "ready" when it can serve; an access before that could find no device.
  ASSERT_TRUE(sim.ReadLine(line));
  ASSERT_EQ(line, "ready");
  ASSERT_TRUE(CHwiFpga::getInstance().writeRegister(1064U, 1U));
  // The commands are sent in one go and the answers read until the program closes its output after
  // quit. "reg" and "requests" each finish with "ok", while quit prints nothing.
  ASSERT_TRUE(sim.WriteInput("reg 1064\nrequests\nquit\n"));
  std::vector<std::string> lines;
  while (sim.ReadLine(line)) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"reg 1064 0x00000001", "ok",
                                             "request 7A 7C 00 04 00 00 04 00 00 10 A0 01 00 00 7B 00", "end", "ok"}));
  EXPECT_EQ(sim.Wait(), 0);
}

// The program with its default layout, the motion program's register map: what it
// refuses fails the access and is listed; the log shows each access with its value.
TEST_F(FpgaTest, TheSimulatorProgramKeepsTheRegisterMapItsLogAndItsViolations) {
  CreateSemaphore();
  Child sim({NVQ_FPGASIM}, m_settings.Settings());
  std::string line;
  ASSERT_TRUE(sim.ReadLine(line));
  ASSERT_EQ(line, "ready");
  CHwiFpga& fpga = CHwiFpga::getInstance();
  ASSERT_TRUE(fpga.writeRegister(258U, 1U));
  uint32_t value = 0U;
  // Register 805 is not in this map and 1064 is read-only here, although the plain layout accepts
  // writes to 1064.
  EXPECT_FALSE(fpga.readRegister(805U, value));
  EXPECT_FALSE(fpga.writeRegister(1064U, 1U));
  ASSERT_TRUE(fpga.readRegister(1U, value));
  EXPECT_EQ(value, 0x00010203U);
  // The move shows up as 7 in register 1064. The failure is armed for one read of 258: the next
  // read fails and the one after it succeeds.
  ASSERT_TRUE(sim.WriteInput("move 7\nfailread 258\n"));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(sim.ReadLine(line));
    ASSERT_EQ(line, "ok");
  }
  EXPECT_FALSE(fpga.readRegister(258U, value));
  ASSERT_TRUE(fpga.readRegister(258U, value));
  EXPECT_EQ(value, 1U);
  ASSERT_TRUE(fpga.readRegister(1064U, value));
  EXPECT_EQ(value, 7U);
  ASSERT_TRUE(sim.WriteInput("log 258 1064\nviolations\nquit\n"));
  std::vector<std::string> lines;
  while (sim.ReadLine(line)) lines.push_back(line);
  // The log lists just the two registers asked for, so the reads of 805 and 1 are missing. A
  // failed read is logged as 0 although the register holds 1, and a refused write with the value
  // that was tried.
  EXPECT_EQ(lines, (std::vector<std::string>{"write 258 0x00000001", "write 1064 0x00000001 failed",
                                             "read 258 0x00000000 failed", "read 258 0x00000001",
                                             "read 1064 0x00000007", "end", "ok", "violation read 805 unknown register",
                                             "violation write 1064 read-only register", "end", "ok"}));
  EXPECT_EQ(sim.Wait(), 0);
}

// The times for latency and overshoot measures: each record with the count then and its
// CLOCK_MONOTONIC time (this process's steady clock), between the case's start and end;
// the accesses only of the registers named and only those that succeeded, in order, the
// crossing before them and the image-complete pulse after them.
TEST_F(FpgaTest, TheSimulatorProgramTimesItsRecordsWithTheCountThen) {
  CreateSemaphore();
  Child sim({NVQ_FPGASIM}, m_settings.Settings());
  std::string line;
  ASSERT_TRUE(sim.ReadLine(line));
  ASSERT_EQ(line, "ready");
  const auto now = [] {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  // Waits for the "ok" before returning, so commands and register accesses happen in the order
  // written here.
  const auto command = [&](const std::string& text) {
    std::string answer;
    return sim.WriteInput(text + "\n") && sim.ReadLine(answer) && answer == "ok";
  };
  // Taken before the first command; with the end time below it brackets the recorded times.
  const long long begin = now();
  ASSERT_TRUE(command("clock lockstep"));
  CHwiFpga& fpga = CHwiFpga::getInstance();
  // Trigger 0 loaded with 99 from the count 0: crossed at 100 by a move of 150.
  ASSERT_TRUE(fpga.writeRegister(1056U, 99U));
  ASSERT_TRUE(fpga.writeRegister(1057U, 0U));
  ASSERT_TRUE(fpga.writeRegister(1059U, 1U));
  // The count passes 100 on its way to 150, giving "crossing 0 100 150": trigger 0, crossed at
  // 100, count 150 after the move.
  ASSERT_TRUE(command("move 150"));
  ASSERT_TRUE(fpga.writeRegister(258U, 1U));
  uint32_t value = 0U;
  ASSERT_TRUE(fpga.readRegister(1064U, value));
  EXPECT_EQ(value, 150U);
  EXPECT_FALSE(fpga.writeRegister(1064U, 1U));  // refused: the program saw no value
  // 150 + 5 = 155, the count that the following write to 258 is recorded with.
  ASSERT_TRUE(command("move 5"));
  ASSERT_TRUE(fpga.writeRegister(258U, 0U));
  ASSERT_TRUE(command("step 2"));  // the image-complete pulse after its one tick
  const long long end = now();
  // The first request names registers and so lists their accesses; the second names none and gets
  // just the pulse and the crossing.
  ASSERT_TRUE(sim.WriteInput("times 1064 258\ntimes\nquit\n"));
  std::vector<std::string> lines;
  std::vector<long long> stamps;
  while (sim.ReadLine(line)) {
    const size_t space = line.rfind(' ');
    if (line.rfind("end", 0) != 0 && line != "ok" && space != std::string::npos) {
      // The last word of a record is its time, which differs from run to run. It is kept in stamps
      // and replaced by T, so the lines can be compared exactly.
      stamps.push_back(std::stoll(line.substr(space + 1U)));
      line = line.substr(0U, space) + " T";
    }
    lines.push_back(line);
  }
  EXPECT_EQ(sim.Wait(), 0);
  // The pulse is listed first although it came last. The writes to 1056, 1057 and 1059 are absent
  // because those registers were not named, and the refused write to 1064 because it failed.
  EXPECT_EQ(lines, (std::vector<std::string>{"pulse 128 T", "crossing 0 100 150 T", "access write 258 1 150 T",
                                             "access read 1064 150 150 T", "access write 258 0 155 T", "end", "ok",
                                             "pulse 128 T", "crossing 0 100 150 T", "end", "ok"}));
  // Five records from the first request and two from the second.
  ASSERT_EQ(stamps.size(), 7U);
  for (long long t : stamps) {
    EXPECT_GE(t, begin);
    EXPECT_LE(t, end);
  }
  // crossing <= write <= read <= write <= pulse
  EXPECT_LE(stamps[1], stamps[2]);
  EXPECT_LE(stamps[2], stamps[3]);
  EXPECT_LE(stamps[3], stamps[4]);
  EXPECT_LE(stamps[4], stamps[0]);
  // The second listing repeats the pulse and the crossing, so their times must be identical to the
  // first ones.
  EXPECT_EQ(stamps[5], stamps[0]);
  EXPECT_EQ(stamps[6], stamps[1]);
}

}  // namespace
