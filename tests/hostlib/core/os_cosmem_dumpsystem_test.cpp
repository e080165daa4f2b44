// The system dump and the free-chunk probe: on fixed pages and modules the whole text
// against a golden text written by hand; on the real process the file name, the
// headings, the loader's modules and a mapping the test makes; from the allocator's
// failure path (lock word held) to its end.
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "hostlib/port/meminfo_fake.h"
#include "hostlib/port/memory.h"
#include "tests/hostlib/core/cfg_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

// name is prefix, nine digits and suffix.
bool StampedName(const std::string& name, const std::string& prefix, const std::string& suffix) {
  // The length is compared first, so the offset of the suffix cannot wrap below zero for a short
  // name.
  if (name.size() != prefix.size() + 9 + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  // The first character that is no digit must be where the suffix starts, so the suffix itself may
  // not begin with a digit. For "NvqMem_123456789.txt" that is position 7 + 9 = 16.
  return name.find_first_not_of("0123456789", prefix.size()) == prefix.size() + 9;
}

bool HexDigits(const std::string& text, size_t at, size_t count) {
  // The length check comes first because substr throws when it starts beyond the end. Only upper
  // case digits count.
  return text.size() >= at + count && text.substr(at, count).find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// "%p" of a block, a blank and its 64 page letters.
bool MapLine(const std::string& line) {
  // 16 address digits, one blank and 64 letters make 81 characters.
  return line.size() == 81 && HexDigits(line, 0, 16) && line[16] == ' ' &&
         line.substr(17).find_first_not_of(".rwxcgRWXCG?") == std::string::npos;
}

// Points the log directory of the configuration at an empty temporary folder, so that Files
// returns nothing but the dumps a test has written. Tests that want fixed data install the fake
// themselves.
class DumpSystemTest : public CfgTest {
 protected:
  void SetUp() override {
    CfgTest::SetUp();
    Make();
    m_folder = m_out.Path();
    ASSERT_EQ(m_cfg->Set(1, OS_CFGTAG_LOGDIRECTORY, m_folder.c_str()), OS_STS_SUCCESS);
  }
  void TearDown() override {
    // The fake operations are global. Taking them out here keeps the fixed process from reaching
    // the next test, also when an assertion ended this one early.
    OsPortMemInfoSetOps(nullptr);
    CfgTest::TearDown();
  }
  // The files of the log folder.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder)) names.push_back(entry.path().filename());
    return names;
  }

  TempDir m_out;
  std::string m_folder;
};

OsPortModuleInfo Module(uint64_t base, uint64_t size, const char* path) {
  OsPortModuleInfo module{base, size, {}};
  snprintf(module.szPath, sizeof module.szPath, "%s", path);
  return module;
}

// A page is given by address, protection number and shared flag. The golden map shows how they
// come out: 1 is r, 4 is w, 5 is c, 8 is a question mark, and shared pages with 3 and 17 are X and
// G. The shared page with 13 still shows a lower case c.
void InstallFixedProcess() {
  OsPortMemInfoFakeInstall();
  OsPortMemInfoFake& fake = OsPortFakeMemInfo();
  // The amounts are chosen to check scaling and rounding. A megabyte is 1,000,000 bytes here, so
  // 0x10000000000 prints as 1099511.628 and 12345678 as 12.346.
  fake.status = OsPortMemStatus{42, 8000000000, 0x10000000000, 16000000000, 2500000000, 1000000000000, 12345678, 0};
  // In no order; one page above the total virtual size (no chunk, but a map line) and
  // one above the highest application address (neither).
  fake.pages = {{0x200000, 4, false},       {0x10000, 1, false}, {0x43000, 8, false},  {0x11000, 4, false},
                {0x7FFFFFFFF000, 4, false}, {0x12000, 5, false}, {0x40000, 3, true},   {0x41000, 13, true},
                {0x203000, 4, false},       {0x42000, 17, true}, {0x201000, 4, false}, {0xFFFFFFFFFF600000, 2, false}};
  // The modules are out of order on purpose: the golden text lists them by rising address.
  fake.modules = {Module(0x7F0000001000, 0x2000, "/lib/b.so"), Module(0x555500000000, 123456, "/usr/bin/prog"),
                  Module(0x7F0000000000, 4096, "/lib/a.so")};
}

const char kZeroChunk[] = "  0000000000000000:0000000000000000        0.000 MB\r\n";

// Everything after the summary's two paths.
std::string GoldenAfterPaths() {
  // Pages counts the whole working set, 12 times 4096 being 49152 bytes or 0.049 MB, including the
  // two pages that belong to no chunk. A free chunk is printed with the used pages on either side
  // of it: between 0x12000 and 0x40000 lie 0x2D000 free bytes, 0.184 MB. The first chunk starts at
  // address 0 and has no used page below it.
  std::string text =
      "\r\n"
      "Memory Load:          42% in use\r\n"
      "Total Physical:       8000.000 MB\r\n"
      "Total Virtual:     1099511.628 MB\r\n"
      "Total Pagefile:      16000.000 MB\r\n"
      "Avail Physical:       2500.000 MB\r\n"
      "Avail Virtual:     1000000.000 MB\r\n"
      "Avail Pagefile:         12.346 MB\r\n"
      "Avail Extended:          0.000 MB\r\n"
      "\r\n"
      "Bytes:                   0.049 MB\r\n"
      "Pages:                      12\r\n"
      "Free Chunks:                 4\r\n"
      "Used Chunks:                 4\r\n"
      "\r\n"
      "Top 16 Largest Contiguous Free Chunks in User-Space:\r\n"
      "  0000000000043000:0000000000200000        1.819 MB\r\n"
      "  0000000000012000:0000000000040000        0.184 MB\r\n"
      "  0000000000000000:0000000000010000        0.066 MB\r\n"
      "  0000000000201000:0000000000203000        0.004 MB\r\n";
  // Four real chunks and twelve empty rows fill the table of 16.
  for (int i = 0; i < 12; ++i) text += kZeroChunk;
  // The second address of a used chunk is its last page, not the end of it. So 0x40000 to 0x43000
  // is four pages, 0.016 MB, and a single page shows the same address twice.
  text +=
      "\r\n"
      "Top 16 Largest Contiguous Used Chunks in User-Space:\r\n"
      "  0000000000040000:0000000000043000        0.016 MB\r\n"
      "  0000000000010000:0000000000012000        0.012 MB\r\n"
      "  0000000000200000:0000000000201000        0.008 MB\r\n"
      "  0000000000203000:0000000000203000        0.004 MB\r\n";
  for (int i = 0; i < 12; ++i) text += kZeroChunk;
  // A map line covers 64 pages, 0x40000 bytes. Blocks without a page are left out and a blank line
  // marks the jump, so none stands between the blocks at 0 and 0x40000. Page 0x7FFFFFFFF000 is the
  // last letter of its line, as (0x7FFFFFFFF000 - 0x7FFFFFFC0000) / 0x1000 is 63.
  text +=
      "\r\n"
      "DLLs\r\n"
      "Address    Size     Filename\r\n"
      "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\r\n"
      "0000555500000000     123456 /usr/bin/prog\r\n"
      "00007F0000000000       4096 /lib/a.so\r\n"
      "00007F0000001000       8192 /lib/b.so\r\n"
      "\r\n"
      "Key\r\n"
      "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\r\n"
      "\r\n"
      "r - readonly          w - read/write       x - executable\r\n"
      "c - copy-on-write     g - guard page       ? - not accessed\r\n"
      ". - free              (uppercase means it's shared)\r\n"
      "\r\n"
      "Memory Dump\r\n"
      "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\r\n"
      "\r\n"
      "0000000000000000 ................rwc.............................................\r\n"
      "0000000000040000 XcG?............................................................\r\n"
      "\r\n"
      "0000000000200000 ww.w............................................................\r\n"
      "\r\n"
      "00007FFFFFFC0000 ...............................................................w\r\n";
  return text;
}

TEST_F(DumpSystemTest, FixedPagesAndModulesGiveTheGoldenText) {
  InstallFixedProcess();
  m_mem->DumpSystem("Golden.txt");
  const std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 1u);
  const std::string text = ReadText(m_folder + "/" + files[0]);
  // "NVQ Memory Dump (YYYY/MM/DD hh:mm:ss.mmm)" and an empty line.
  std::string heading = text.substr(0, 45);
  // The time of the dump differs between runs. Turning digits into 9 keeps the check on the layout
  // alone.
  for (char& c : heading) c = isdigit(static_cast<unsigned char>(c)) ? '9' : c;
  EXPECT_EQ(heading, "NVQ Memory Dump (9999/99/99 99:99:99.999)\r\n\r\n");
  // Both paths depend on where the test program lies, so they are asked for at run time and put in
  // front of the fixed golden text.
  char application[256] = "", module[512] = "";
  OsCfgModuleFileName(nullptr, application, sizeof application, false);
  OsCfgModuleFileName(OsCfgModuleHandle(), module, sizeof module, false);
  const std::string paths =
      std::string("Application:          ") + application + "\r\nModule:               " + module + "\r\n";
  const size_t at = text.find("Application:");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.substr(at), paths + GoldenAfterPaths());
}

TEST_F(DumpSystemTest, FreeChunksAreTheSixteenLargestGaps) {
  InstallFixedProcess();
  OsMemList list;
  // The filler shows whether the unused entries are really written: the twelve zeros expected
  // below cannot be left over from the caller.
  memset(&list, 0xA5, sizeof list);
  ASSERT_EQ(OsMemFreeChunks(&list), OS_STS_SUCCESS);
  EXPECT_EQ(list.u32Count, 16u);
  // Sizes in falling order. The largest is the gap from 0x43000 to 0x200000 less the used page at
  // its start: 0x1BD000 - 0x1000 = 0x1BC000.
  const std::vector<uint64_t> expected = {0x1BC000, 0x2D000, 0x10000, 0x1000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint64_t>(list.au64Size, list.au64Size + 16), expected);
  EXPECT_EQ(OsMemFreeChunks(nullptr), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("mem>>> a_posmemlist is null..."), 1u);
  OsPortFakeMemInfo().failWorkingSet = true;
  EXPECT_EQ(OsMemFreeChunks(&list), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("mem>>> QueryWorkingSet failed..."), 1u);
}

TEST_F(DumpSystemTest, FailingStepsEndTheDumpWithTheirLine) {
  InstallFixedProcess();
  // The working set is queried after the file was created but before anything is written to it, so
  // this failure leaves an empty file behind.
  OsPortFakeMemInfo().failWorkingSet = true;
  m_mem->DumpSystem(nullptr);
  EXPECT_EQ(m_capture.Count("mem>>> QueryWorkingSet failed..."), 1u);
  std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 1u);
  // Without a name the dump falls back to NvqMem_ with its stamp.
  EXPECT_TRUE(StampedName(files[0], "NvqMem_", ".txt")) << files[0];
  EXPECT_EQ(ReadText(m_folder + "/" + files[0]), "");
  // Removed so that the next dump is again the only file in the folder.
  std::filesystem::remove(m_folder + "/" + files[0]);
  OsPortFakeMemInfo().failWorkingSet = false;
  // The modules are listed after the chunk tables. A failure there keeps what was written so far
  // and ends the text before the DLLs heading.
  OsPortFakeMemInfo().failModules = true;
  m_mem->DumpSystem(nullptr);
  EXPECT_EQ(m_capture.Count("mem>>> EnumProcessModules failed..."), 1u);
  files = Files();
  ASSERT_EQ(files.size(), 1u);
  const std::string text = ReadText(m_folder + "/" + files[0]);
  EXPECT_NE(text.find("Top 16 Largest Contiguous Used Chunks"), std::string::npos);
  EXPECT_EQ(text.find("DLLs"), std::string::npos);
}

TEST_F(DumpSystemTest, RealProcessDumpShowsModulesAndATestMapping) {
  // 64 pages are what one map line shows.
  const size_t block = 64 * 4096;
  // Twice the block is mapped, because mmap aligns to pages only and a whole aligned block has to
  // fit inside.
  void* area = mmap(nullptr, 2 * block, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  // Rounds up to the next multiple of 0x40000, where a map line begins. An area at 0x7F0000012000
  // gives 0x7F0000040000.
  auto* start = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(area) + block - 1) & ~(uintptr_t{block} - 1));
  // Writing to a page brings it into memory. Pages 0, 2 and 4 are touched and the rest of the
  // block stays out of the working set, which the map shows as dots.
  start[0] = 1;
  start[2 * 4096] = 1;
  start[4 * 4096] = 1;
  // The page has to be written before it becomes read-only, since a write afterwards would end the
  // process.
  ASSERT_EQ(mprotect(start + 4 * 4096, 4096, PROT_READ), 0);
  m_mem->DumpSystem("NvqMemCrash.txt");
  const std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(StampedName(files[0], "NvqMemCrash_", ".txt")) << files[0];
  const std::string text = ReadText(m_folder + "/" + files[0]);
  EXPECT_EQ(munmap(area, 2 * block), 0);
  for (const char* heading : {"NVQ Memory Dump (", "Application:", "Top 16 Largest Contiguous Free Chunks",
                              "Top 16 Largest Contiguous Used Chunks", "DLLs\r\n", "\r\nKey\r\n", "Memory Dump\r\n"}) {
    EXPECT_NE(text.find(heading), std::string::npos) << heading;
  }
  const size_t libc = text.find("/libc.so");
  ASSERT_NE(libc, std::string::npos);
  // Steps back from the match to the start of its line, past the two characters of the line break.
  const size_t libcLine = text.rfind("\r\n", libc) + 2;
  EXPECT_TRUE(HexDigits(text, libcLine, 16) && text[libcLine + 16] == ' ') << text.substr(libcLine, 80);
  // The underline belongs to the search text, as "Memory Dump" alone would already match the title
  // of the file.
  const size_t map = text.find("Memory Dump\r\n~");
  ASSERT_NE(map, std::string::npos);
  std::istringstream lines(text.substr(text.find("\r\n\r\n", map) + 4));
  size_t count = 0;
  // getline cuts at the line feed only, so the carriage return stays at the end. A line holding
  // nothing else is the blank one between blocks.
  for (std::string line; std::getline(lines, line);) {
    if (line == "\r") continue;
    EXPECT_TRUE(!line.empty() && line.back() == '\r' && MapLine(line.substr(0, line.size() - 1))) << line;
    ++count;
  }
  EXPECT_GT(count, 0u);
  char expected[128];
  // Expects the touched pages as w, ., w, . and r, followed by 59 dots to make up the 64 letters.
  snprintf(expected, sizeof expected, "\r\n%016" PRIXPTR " w.w.r%s\r\n", reinterpret_cast<uintptr_t>(start),
           std::string(59, '.').c_str());
  EXPECT_NE(text.find(expected), std::string::npos) << expected;
}

TEST_F(DumpSystemTest, AllocatorFailureDumpCompletesUnderTheLockWord) {
  // The page walk of the real process is covered above; here the fixed one keeps the
  // two dumps short.
  InstallFixedProcess();
  delete m_mem;
  // The manager with the unknown method takes the place of the deleted one in the member as well,
  // so m_mem does not keep a stale pointer.
  m_mem = new COsMem(99, true);  // no such method: every allocation fails
  EXPECT_EQ(OsMemAlloc(64, "caller.cpp", 7, OS_MEMFLAG_LOG, true, nullptr), nullptr);
  EXPECT_EQ(m_capture.Count("mem>>> DumpSystem running..."), 1u);
  const std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 1u);
  // Finding the last section shows that the dump ran to its end although the failing allocation
  // still held the lock word.
  EXPECT_NE(ReadText(m_folder + "/" + files[0]).find("Memory Dump\r\n~"), std::string::npos);
  // The lock word was given back: the next request reaches the manager again.
  EXPECT_EQ(OsMemAlloc(64, "caller.cpp", 8, OS_MEMFLAG_LOG, true, nullptr), nullptr);
  EXPECT_EQ(m_capture.Count("mem>>> DumpSystem running..."), 2u);
}

TEST_F(DumpSystemTest, HeapValidationLogsTheFirstFailureAtTheCallersPlace) {
  // The failures are set up before both halves, so the silence of the first comes from the missing
  // bit 0x200 and not from a heap found in order.
  OsPortHeapInjectFailures(2);
  {
    LogCapture without(kLogEverything & ~0x200u);
    OsMemHeapValidate("caller.cpp", 31);
    EXPECT_EQ(without.CountContaining("HeapValidate failed"), 0u);
    EXPECT_EQ(without.CountContaining("The error occurred here"), 0u);
  }
  LogCapture validating(kLogEverything | 0x200u);
  OsMemHeapValidate("caller.cpp", 31);
  // Takes back injected failures that were not used up, before they can reach another test.
  OsPortHeapInjectFailures(0);
  EXPECT_EQ(validating.Count("mem>>> HeapValidate failed..."), 1u);
  size_t here = 0;
  for (const LoggedLine& line : validating.Lines()) {
    if (line.text == "mem>>> The error occurred here...") {
      ++here;
      // The logger shows the source without its extension, so caller.cpp arrives as caller.
      EXPECT_EQ(line.source, "caller");
      EXPECT_EQ(line.line, 31);
    }
  }
  EXPECT_EQ(here, 1u);
}

TEST_F(DumpSystemTest, CleanRamLogsBeforeAndAfterAndFlushes) {
  OsPortMemInfoFakeInstall();
  OsMemCleanRam();
  EXPECT_EQ(m_capture.CountContaining("mem>>> CleanRam Before: FreePhysical:"), 1u);
  EXPECT_EQ(m_capture.CountContaining("mem>>> CleanRam After:  FreePhysical:"), 1u);
  // The fake only counts these calls, which lets the test see one flush and one trim without
  // touching the real machine.
  EXPECT_EQ(OsPortFakeMemInfo().flushes, 1);
  EXPECT_EQ(OsPortFakeMemInfo().trims, 1);
}

}  // namespace
