// The pnp.list slot file: its geometry and header, slot ownership between real
// processes, the change documents between two reads, the slot queries, and reads of
// every prefix of a valid file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costhread.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"
#include "tests/support/test_text.h"

namespace {

// kS is the size of a slot's data area, kL that of the lock area in front of it, in bytes, as the
// header of a new file states them.
constexpr size_t kS = 4096, kL = 8;
// Slot n starts at n * 4104 with its lock area, and its data follow 8 bytes later: slot 0, the
// header, at 8 and slot 1 at 4112.
constexpr size_t DataAt(size_t slot) { return kL + slot * (kL + kS); }

// A flatbed reached through a device file and a sheet-fed scanner found by its name.
const std::string kFlatbed =
    "<device><model>M1</model><devicetype>flatbed</devicetype><devicefilename>/dev/a</devicefilename>"
    "<vid>0x1a2b</vid><pid>0x0001</pid><serialnumber>S1</serialnumber></device>";
const std::string kSheet =
    "<device><model>M2</model><devicetype>adf</devicetype><mdnsname>b.local</mdnsname>"
    "<vid>0x1a2b</vid><pid>0x0002</pid><serialnumber>S2</serialnumber></device>";
// Drops the opening device tag so that a test can put it back with a pnp element behind it, the
// form change documents have. The text has to begin with that tag.
std::string Body(const std::string& device) { return device.substr(strlen("<device>")); }

class PnpListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration has to point to the temporary folder before the first list is made,
    // because Make passes no path: the list finds pnp.list through these settings.
    m_settings = std::make_unique<TestSettings>("pnptest");
    m_settings->Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_dir.Path().c_str());
    ASSERT_EQ(m_settings->Cfg()->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_dir.Path().c_str()),
              OS_STS_SUCCESS);
    m_path = m_dir / "pnp.list";
  }
  // The children wait until killed and hold their slot locks, so they are killed and reaped first.
  // The holder and the settings are released here and not left to the member destructors, as those
  // run after the fixture's destructor body has deleted m_mem.
  void TearDown() override {
    for (pid_t pid : m_children) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    m_holder.reset();
    m_settings.reset();
  }
  // Gives null if the list cannot be made, for instance with a bad header; with an entry, the
  // entry is added as well.
  std::unique_ptr<COsUsbPnpList> Make(const char* entry = nullptr) {
    return std::unique_ptr<COsUsbPnpList>(OsUsbMakePnpList(nullptr, entry, nullptr));
  }
  // Another open of the file that owns slots 1 to 4, as a live process would.
  void HoldSlots() {
    m_holder.reset(new COsFile);
    ASSERT_EQ(m_holder->Open(m_path.c_str(), OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE),
              OS_STS_SUCCESS);
    // One byte is locked at the start of each slot's lock area, for slot 1 at 4104. An unowned
    // slot counts as left behind by a dead process and a poll clears it, so tests that write slots
    // directly need these locks.
    for (uint32_t slot = 1; slot <= 4; ++slot)
      ASSERT_EQ(m_holder->Lock(static_cast<uint32_t>(slot * (kL + kS)), 1, 0, "holder", false), OS_STS_SUCCESS);
  }
  // Writes the data areas of slots 1 to 4 (absent: cleared) and moves the file's
  // last-write time on, so a comparison sees the change however fast it comes.
  void WriteSlots(const std::map<uint32_t, std::string>& slots) {
    FILE* f = fopen(m_path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    for (uint32_t slot = 1; slot <= 4; ++slot) {
      std::string data(kS, '\0');
      auto it = slots.find(slot);
      // An entry given here must fit the 4096 bytes of one slot; a slot without one is written as
      // zeros.
      if (it != slots.end()) memcpy(&data[0], it->second.data(), it->second.size());
      ASSERT_EQ(fseek(f, static_cast<long>(DataAt(slot)), SEEK_SET), 0);
      ASSERT_EQ(fwrite(data.data(), 1, kS, f), kS);
    }
    fclose(f);
    struct timeval times[2];
    gettimeofday(&times[0], nullptr);
    // Each write sets the time one second further ahead than the last: now + 1, then now + 2. Two
    // writes within the same second therefore still differ for a comparison by last-write time.
    times[0].tv_sec += ++m_tick;
    times[1] = times[0];
    ASSERT_EQ(utimes(m_path.c_str(), times), 0);
  }
  std::string FileBytes(size_t from, size_t count) {
    const std::string all = ReadText(m_path);
    return from < all.size() ? all.substr(from, count) : std::string();
  }
  // Going through c_str() cuts the text at the first zero byte, so a cleared slot reads as empty.
  std::string SlotOnDisk(uint32_t slot) { return FileBytes(DataAt(slot), kS).c_str(); }
  static std::string Poll(COsUsbPnpList& list, bool full) {
    // The buffer starts full of x so that a poll that writes no end, above all one with nothing to
    // report, would show in the returned text.
    std::vector<char> out(64 * 1024, 'x');
    EXPECT_EQ(list.Poll(out.data(), out.size(), full, true), OS_STS_SUCCESS);
    return out.data();
  }
  // A child process that adds entry, reports its first slot through a pipe and then
  // waits to be killed.
  uint32_t ForkOwner(const std::string& entry, pid_t* pid) {
    // The pipe doubles as a signal: the parent's read waits until the child has added its entry
    // and thus owns the slot. Slot 0 reports a failed add.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    *pid = fork();
    if (*pid == 0) {
      close(fds[0]);
      uint32_t slot = 0;
      COsUsbPnpList* list = OsUsbMakePnpList(nullptr, nullptr, nullptr);
      if (list != nullptr && list->AddEntry(entry.c_str(), &slot, false) != OS_STS_SUCCESS) slot = 0;
      if (write(fds[1], &slot, sizeof slot) != static_cast<ssize_t>(sizeof slot)) _exit(1);
      // The child must not return into the test code it shares with the parent; it keeps its locks
      // here until it is killed, and leaves by _exit if the pipe fails.
      for (;;) pause();
    }
    m_children.push_back(*pid);
    // Without this the read below would wait for ever if the child died before writing, as the
    // parent itself would still hold the pipe's write end.
    close(fds[1]);
    uint32_t slot = 0;
    EXPECT_EQ(read(fds[0], &slot, sizeof slot), static_cast<ssize_t>(sizeof slot));
    close(fds[0]);
    return slot;
  }

  // Declared first, so it exists before the members below are constructed; deleted in the
  // destructor, after TearDown.
  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LogCapture m_log;
  TempDir m_dir;
  std::string m_path;
  std::unique_ptr<TestSettings> m_settings;
  std::unique_ptr<COsFile> m_holder;
  std::vector<pid_t> m_children;
  int m_tick = 0;

 public:
  ~PnpListTest() override { delete m_mem; }
};

TEST_F(PnpListTest, NewFileHasTheHeaderAndOneSlot) {
  auto list = Make();
  ASSERT_NE(list, nullptr);
  // Slot 1 would start at 4104, so the new file ends before it and consists of the header slot
  // alone.
  EXPECT_EQ(ReadText(m_path).size(), 4097u);
  EXPECT_EQ(FileBytes(0, 8), std::string(8, '\0'));
  const std::string header = "<header><version>1</version><slotsize>4096</slotsize><locksize>8</locksize></header>";
  EXPECT_EQ(FileBytes(8, header.size() + 1), header + std::string(1, '\0'));
  EXPECT_EQ(list->SlotCount(), 1u);
}

TEST_F(PnpListTest, HeaderLimits) {
  struct Row {
    const char* header;
    const char* line;  // null: accepted
  };
  // The accepted and refused rows meet at the limits: slot size 512 against 511, lock size 8
  // against 7, version 1 against 0. A higher version such as 3 is accepted too.
  const Row rows[] = {
      {"<header><version>1</version><slotsize>512</slotsize><locksize>8</locksize></header>", nullptr},
      {"<header><version>3</version><slotsize>4096</slotsize><locksize>8</locksize></header>", nullptr},
      {"<header><version>1</version><slotsize>511</slotsize><locksize>8</locksize></header>",
       "usbpnp>>> Bad slotsize...<"},
      {"<header><version>1</version><slotsize>512</slotsize><locksize>7</locksize></header>",
       "usbpnp>>> Bad locksize...<"},
      {"<header><version>0</version><slotsize>512</slotsize><locksize>8</locksize></header>",
       "usbpnp>>> Bad version...<"},
      {"", "usbpnp>>> Can't find the header..."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.header);
    std::string file(8, '\0');
    file += row.header;
    file.resize(3 * 4097, '\0');
    WriteText(m_path, file);
    m_log.Clear();
    if (row.line == nullptr) {
      auto list = Make();
      ASSERT_NE(list, nullptr);
      EXPECT_EQ(ReadText(m_path), file) << "an accepted header is left alone";
      continue;
    }
    // Two tries show that a refusal is repeatable and does not put a usable header in the file.
    // The constructor throws, while Make gives null for the same failure.
    for (int read = 0; read < 2; ++read) {
      try {
        COsUsbPnpList list(nullptr, nullptr, nullptr);
        ADD_FAILURE() << "made";
      } catch (const OsUsbPnpListError& error) {
        EXPECT_EQ(error.status, OS_STS_FAIL);
      }
    }
    EXPECT_EQ(m_log.CountContaining(row.line), 2u);
    EXPECT_EQ(Make(kSheet.c_str()), nullptr) << "nor can an entry be added";
  }
}

TEST_F(PnpListTest, ProcessesOwnSlotsUntilTheyDie) {
  auto reader = Make();
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(Poll(*reader, true), "");
  pid_t first = 0, second = 0;
  EXPECT_EQ(ForkOwner(kFlatbed, &first), 1u);
  EXPECT_EQ(ForkOwner(kSheet, &second), 2u);
  auto own = Make();
  uint32_t slot = 0;
  const std::string mine =
      "<device><model>M3</model><devicetype>adf</devicetype><ipdns>c.example</ipdns><serialnumber>S3</serialnumber>"
      "</device>";
  ASSERT_EQ(own->AddEntry(mine.c_str(), &slot, false), OS_STS_SUCCESS);
  EXPECT_EQ(slot, 3u);
  // The size is taken while slots 1 to 3 are owned; a fourth owner finds none of them free, so the
  // file has to grow.
  const size_t before = ReadText(m_path).size();
  pid_t fourth = 0;
  const std::string other =
      "<device><model>M2</model><devicetype>adf</devicetype><mdnsname>d.local</mdnsname><serialnumber>S5</serialnumber>"
      "</device>";
  EXPECT_EQ(ForkOwner(other, &fourth), 4u) << "slots 1 to 3 owned: appended";
  EXPECT_GT(ReadText(m_path).size(), before);
  EXPECT_EQ(SlotOnDisk(1), kFlatbed);
  EXPECT_EQ(SlotOnDisk(2), kSheet);

  const std::string all = Poll(*reader, true);
  EXPECT_EQ(all, "<pnpchange>\n<device><pnp>added</pnp>" + Body(kFlatbed) + "<device><pnp>added</pnp>" +
                     Body(kSheet) + "<device><pnp>added</pnp>" + Body(mine) + "<device><pnp>added</pnp>" +
                     Body(other) + "</pnpchange>");

  // The end of the process releases its locks, and this is how the next poll tells that slot 1 is
  // abandoned: it reports the removal and clears the slot in the file.
  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  // Already reaped, so TearDown must not signal or wait for this process id again.
  m_children.erase(m_children.begin());
  EXPECT_EQ(Poll(*reader, true), "<pnpchange>\n<device><pnp>removed</pnp>" + Body(kFlatbed) + "</pnpchange>");
  EXPECT_EQ(SlotOnDisk(1), "") << "the dead owner's slot is cleared in the file";
  EXPECT_EQ(FileBytes(DataAt(1), kS), std::string(kS, '\0'));
  EXPECT_EQ(SlotOnDisk(2), kSheet) << "a live owner's slot stays";
  own.reset();
  EXPECT_EQ(SlotOnDisk(3), "") << "the destructor frees its slots";
}

TEST_F(PnpListTest, ChangeDocuments) {
  const std::string moved = "<device><pnp>removed</pnp>" + Body(kFlatbed) + "<device><pnp>added</pnp>" +
                            Body(kFlatbed);
  // The resource form puts the body, without its closing tag, inside a resource element and closes
  // the device after it.
  std::string resource = Body(kFlatbed);
  resource.erase(resource.size() - strlen("</device>"));
  struct Row {
    const char* name;
    std::map<uint32_t, std::string> before;
    std::map<uint32_t, std::string> after;
    // False leaves out the sheet-fed scanner and wraps a flatbed's addition or removal in the
    // resource form; true reports both kinds with their plain text.
    bool full;
    std::string document;
  };
  // Slots are compared by the device they describe, not by number alone: a flatbed that leaves
  // slot 1 for slot 2 goes unreported while slot 3 describes it unchanged. An entry with just a
  // model yields no document.
  const std::vector<Row> rows = {
      {"addition", {}, {{1, kSheet}}, true, "<pnpchange>\n<device><pnp>added</pnp>" + Body(kSheet) + "</pnpchange>"},
      {"removal", {{1, kSheet}}, {}, true, "<pnpchange>\n<device><pnp>removed</pnp>" + Body(kSheet) + "</pnpchange>"},
      {"non-flatbed removal, flatbed only", {{1, kSheet}}, {}, false, ""},
      {"flatbed removal, resource form", {{2, kFlatbed}}, {}, false,
       "<pnpchange>\n<device><pnp>removed</pnp><resource>" + resource + "</resource></device></pnpchange>"},
      {"flatbed addition, resource form", {}, {{2, kFlatbed}}, false,
       "<pnpchange>\n<device><pnp>added</pnp><resource>" + resource + "</resource></device></pnpchange>"},
      {"moved while an unchanged slot describes it", {{1, kFlatbed}, {3, kFlatbed}}, {{2, kFlatbed}, {3, kFlatbed}},
       false, ""},
      {"moved alone", {{1, kFlatbed}}, {{2, kFlatbed}}, true, "<pnpchange>\n" + moved + "</pnpchange>"},
      {"unchanged", {{1, kFlatbed}, {2, kSheet}}, {{1, kFlatbed}, {2, kSheet}}, false, ""},
      {"entry without an identity", {}, {{1, "<device><model>M9</model></device>"}}, true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a new file. Making the reader writes its header, the locks come next so
    // that the polls keep the slots, and the poll of the former state sets what the later one is
    // compared with.
    unlink(m_path.c_str());
    auto reader = Make();
    ASSERT_NE(reader, nullptr);
    HoldSlots();
    WriteSlots(row.before);
    (void)Poll(*reader, true);  // the state before
    WriteSlots(row.after);
    EXPECT_EQ(Poll(*reader, row.full), row.document);
    // A poll takes over what it has seen as the new state, so the same change is not reported
    // again.
    EXPECT_EQ(Poll(*reader, row.full), "") << "reported once";
    m_holder.reset();
  }
}

TEST_F(PnpListTest, FirstFullComparisonReportsEveryDevice) {
  // The writer is there to create the file with its header, so that the reader is made on a file
  // that already holds both entries.
  auto writer = Make();
  HoldSlots();
  WriteSlots({{1, kFlatbed}, {3, kSheet}});
  auto reader = Make();
  // A reader knows the slots from when it was made, so a poll that is not full finds no change,
  // yet the first full one still reports both devices as added.
  EXPECT_EQ(Poll(*reader, false), "") << "not full: nothing changed since it was made";
  EXPECT_EQ(Poll(*reader, true), "<pnpchange>\n<device><pnp>added</pnp>" + Body(kFlatbed) +
                                     "<device><pnp>added</pnp>" + Body(kSheet) + "</pnpchange>");
}

TEST_F(PnpListTest, ButtonRecordReplacesTheFormerOne) {
  auto reader = Make();
  HoldSlots();
  WriteSlots({{1, kFlatbed}, {2, kSheet}});
  (void)Poll(*reader, true);
  const std::string first =
      "<events><button><buttonnumber>1</buttonnumber><timestamp>11</timestamp><programstart><![CDATA[a]]>"
      "</programstart></button></events>";
  const std::string second =
      "<events><button><buttonnumber>2</buttonnumber><timestamp>22</timestamp><programstart><![CDATA[b]]>"
      "</programstart></button></events>";
  // The events record belongs between the entry's last element and its closing tag; head is the
  // part in front of it and stays the same for both records.
  const std::string head = kFlatbed.substr(0, kFlatbed.size() - strlen("</device>"));
  ASSERT_EQ(reader->UpdateSlot(1, first.c_str()), OS_STS_SUCCESS);
  EXPECT_EQ(SlotOnDisk(1), head + first + "</device>");
  EXPECT_EQ(Poll(*reader, false), "<pnpchange>\n<device><pnp>events</pnp>" + Body(head + first + "</device>") +
                                      "</pnpchange>");
  // Were the record appended, the slot would now hold both; the former one has to go, or a slot
  // would grow with each button press.
  ASSERT_EQ(reader->UpdateSlot(1, second.c_str()), OS_STS_SUCCESS);
  EXPECT_EQ(SlotOnDisk(1), head + second + "</device>");
  EXPECT_EQ(Poll(*reader, false), "<pnpchange>\n<device><pnp>events</pnp>" + Body(head + second + "</device>") +
                                      "</pnpchange>")
      << "events only: no removal, no addition";

  m_log.Clear();
  EXPECT_EQ(reader->UpdateSlot(0, first.c_str()), OS_STS_FAIL);
  EXPECT_EQ(m_log.CountContaining("usbpnp>>> Trying to update slot 0..."), 1u);
  const std::string tooLong(kS, 'e');
  EXPECT_EQ(reader->UpdateSlot(1, tooLong.c_str()), OS_STS_FAIL);
  EXPECT_EQ(m_log.CountContaining("usbpnp>>> Write failed...1"), 1u);
  EXPECT_EQ(SlotOnDisk(1), head + second + "</device>") << "a refused update leaves the slot";
  EXPECT_EQ(reader->UpdateSlot(3, first.c_str()), OS_STS_SUCCESS) << "an empty slot: nothing to do";
  EXPECT_EQ(SlotOnDisk(3), "");
}

TEST_F(PnpListTest, SlotQueries) {
  auto reader = Make();
  HoldSlots();
  // The claimed device file is what makes the answer busy for /dev/c; /dev/a is listed without a
  // claim and /dev/x is in no slot.
  const std::string claimer =
      "<device><model>M4</model><devicetype>adf</devicetype><devicefilename>/dev/c</devicefilename>"
      "<resourcedevicefilename>/dev/c</resourcedevicefilename><vid>0x1a2b</vid><pid>0x0004</pid>"
      "<serialnumber>S4</serialnumber></device>";
  WriteSlots({{1, kFlatbed}, {2, kSheet}, {4, claimer}});
  // Numbers are compared by value: 0x1A2B matches 0x1a2b, and a pid of 2 matches 0x0002. In the
  // queries that follow, another product or another serial number is enough to give 0, the answer
  // for no slot.
  EXPECT_EQ(reader->GetSlot("<device><vid>0x1A2B</vid><pid>2</pid><serialnumber>S2</serialnumber></device>"), 2u);
  EXPECT_EQ(reader->GetSlot("<device><vid>0x1a2b</vid><pid>0x0003</pid><serialnumber>S2</serialnumber></device>"),
            0u)
      << "another scanner of the same maker";
  EXPECT_EQ(reader->GetSlot("<device><vid>0x1a2b</vid><pid>0x0002</pid><serialnumber>S9</serialnumber></device>"),
            0u);
  EXPECT_EQ(reader->GetSlot(""), 0u);
  EXPECT_EQ(reader->IsResourceAvailable("/dev/a"), OS_STS_SUCCESS);
  EXPECT_EQ(reader->IsResourceAvailable("/dev/c"), OS_STS_BUSY);
  EXPECT_EQ(reader->IsResourceAvailable("/dev/x"), OS_STS_FILENOTFOUND);
  char serials[64];
  memset(serials, 'x', sizeof serials);
  ASSERT_EQ(reader->GetSerialNumbers(serials, sizeof serials), OS_STS_SUCCESS);
  // Each serial number ends with a zero byte and an empty text closes the list: three times 3
  // bytes plus 1 is 10.
  EXPECT_EQ(std::string(serials, 10), std::string("S1\0S2\0S4\0\0", 10));
  // S1 takes 3 of the 5 bytes; S2 would need 3 more and the closing byte, so it is left out whole.
  char small[5];
  ASSERT_EQ(reader->GetSerialNumbers(small, sizeof small), OS_STS_SUCCESS);
  EXPECT_EQ(std::string(small, 5), std::string("S1\0\0\0", 5)) << "always ends with an empty text";
}

TEST_F(PnpListTest, FindByKeyAndOwnSlot) {
  auto reader = Make();
  HoldSlots();
  // The wire type selects the element to compare with: usb, wifi or ether, each with its own
  // vendor and product. Slot 3 has no serial number, which the row with serial X relies on.
  WriteSlots({{1, "<device><model>U</model><devicefilename>/dev/u</devicefilename><usb><vid>0x1a2b</vid>"
                  "<pid>0x0001</pid><serialnumber>S1</serialnumber></usb><adapterindex>0</adapterindex></device>"},
              {2, "<device><model>W</model><mdnsname>w.local</mdnsname><wifi><vid>0x1a2b</vid><pid>0x0005</pid>"
                  "<serialnumber>S5</serialnumber></wifi><adapterindex>3</adapterindex><ssidadhoc>true</ssidadhoc>"
                  "<nicguid>{ABC}</nicguid><ssidname>net</ssidname></device>"},
              {3, "<device><model>E</model><ipdns>e.example</ipdns><ether><vid>0x1a2b</vid><pid>0x0006</pid>"
                  "</ether><adapterindex>2</adapterindex></device>"}});
  struct Row {
    const char* name;
    int32_t wire;
    int32_t pid;
    const char* serial;
    uint32_t adapter;
    const char* guid;
    const char* ssidHex;
    EOSSTS expected;
  };
  // An adapter index of 0 matches on either side: the first row's slot has 0 against 7, the ether
  // row's key has 0 against 2, while 2 against 5 fails. A serial number missing on one side is
  // ignored too. For the ad-hoc slot GUID and SSID must also match; the GUID ignores case, and
  // 6E6574 is the hex of net.
  const Row rows[] = {
      {"slot adapter 0 matches any", OS_USBWIRE_USB, 1, "S1", 7, "", "", OS_STS_SUCCESS},
      {"other serial", OS_USBWIRE_USB, 1, "S9", 0, "", "", OS_STS_FILENOTFOUND},
      {"key without serial", OS_USBWIRE_USB, 1, "", 0, "", "", OS_STS_SUCCESS},
      {"other wire", OS_USBWIRE_ETHER, 1, "S1", 0, "", "", OS_STS_FILENOTFOUND},
      {"ad-hoc with GUID and SSID", OS_USBWIRE_WIFI, 5, "S5", 3, "{abc}", "6E6574", OS_STS_SUCCESS},
      {"ad-hoc, other GUID", OS_USBWIRE_WIFI, 5, "S5", 3, "{abd}", "6e6574", OS_STS_FILENOTFOUND},
      {"ad-hoc, other SSID", OS_USBWIRE_WIFI, 5, "S5", 3, "{abc}", "6e6575", OS_STS_FILENOTFOUND},
      {"ad-hoc, other adapter", OS_USBWIRE_WIFI, 5, "S5", 4, "{abc}", "6e6574", OS_STS_FILENOTFOUND},
      {"slot without serial", OS_USBWIRE_ETHER, 6, "X", 0, "", "", OS_STS_SUCCESS},
      {"slot adapter 2, key 5", OS_USBWIRE_ETHER, 6, "X", 5, "", "", OS_STS_FILENOTFOUND},
      {"a wire without an element", OS_USBWIRE_1394, 1, "S1", 0, "", "", OS_STS_FILENOTFOUND},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OsUsbFind key{};
    key.eosusbwire = row.wire;
    key.lVid = 0x1a2b;
    key.lPid = row.pid;
    key.ulAdapterIndex = row.adapter;
    SStrCpy(key.szSerialNumber, sizeof key.szSerialNumber, row.serial);
    SStrCpy(key.szNicGuid, sizeof key.szNicGuid, row.guid);
    SStrCpy(key.ossid.szSsidHex, sizeof key.ossid.szSsidHex, row.ssidHex);
    std::unique_ptr<OsUsbInfo> out(new OsUsbInfo{});
    EXPECT_EQ(reader->Find(out.get(), &key, false), row.expected);
    if (row.expected == OS_STS_SUCCESS) {
      EXPECT_EQ(out->osusbfind.eosusbconnection, 1);
      EXPECT_EQ(out->eosusbconnection, 2);
      // The result carries the serial number of the key, not of the slot: the row without one
      // gives an empty text though the slot has S1, and the ether row gives X.
      EXPECT_STREQ(out->osusbfind.szSerialNumber, row.serial);
    }
  }
  auto own = Make();
  ASSERT_EQ(own->AddEntry("<device><model>O</model><devicefilename>/dev/o</devicefilename><mdnsname>o.local"
                          "</mdnsname><vid>0x1a2b</vid><pid>0x00ff</pid><adapterindex>9</adapterindex>"
                          "<serialnumber>SO</serialnumber></device>",
                          nullptr, false),
            OS_STS_SUCCESS);
  std::unique_ptr<OsUsbInfo> out(new OsUsbInfo{});
  // Without a key the list describes the slot it owns itself. The missing ipdns element gives an
  // empty text, and the pid 0x00ff reads as 0xff.
  ASSERT_EQ(own->Find(out.get(), nullptr, true), OS_STS_SUCCESS);
  EXPECT_STREQ(out->osusbfind.szDevicefilename, "/dev/o");
  EXPECT_STREQ(out->osusbfind.szMdnsName, "o.local");
  EXPECT_STREQ(out->osusbfind.szIpdns, "");
  EXPECT_EQ(out->osusbfind.ulAdapterIndex, 9u);
  EXPECT_EQ(out->osusbfind.lVid, 0x1a2b);
  EXPECT_EQ(out->osusbfind.lPid, 0xff);
  EXPECT_STREQ(out->osusbfind.szSerialNumber, "SO");
}

std::atomic<int> g_monitorCalls{0};
EOSSTS CountMonitorCall(COsFile*) {
  ++g_monitorCalls;
  return OS_STS_SUCCESS;
}

TEST_F(PnpListTest, MonitorCallsAtOnceAndOnChanges) {
  auto list = Make();
  g_monitorCalls = 0;
  ASSERT_EQ(list->MonitorStart(CountMonitorCall, nullptr), OS_STS_SUCCESS);
  EXPECT_GE(g_monitorCalls.load(), 1) << "called once at once";
  EXPECT_EQ(list->MonitorStart(CountMonitorCall, nullptr), OS_STS_FAIL);
  EXPECT_EQ(m_log.CountContaining("usbpnp>>> pnp.list file monitor is already running..."), 1u);
  const int before = g_monitorCalls.load();
  auto writer = Make(kSheet.c_str());
  // Waits up to 10 seconds, 200 steps of 50 ms, for a call beyond the ones counted before the
  // entry was added.
  for (int i = 0; i < 200 && g_monitorCalls.load() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GT(g_monitorCalls.load(), before) << "an added entry is seen";
  list->MonitorStop();
  list->MonitorStop();  // nothing left to stop
}

TEST_F(PnpListTest, SecondEntryReplacesTheFirst) {
  auto own = Make();
  auto reader = Make();
  uint32_t slot = 0;
  ASSERT_EQ(own->AddEntry(kFlatbed.c_str(), &slot, false), OS_STS_SUCCESS);
  EXPECT_EQ(slot, 1u);
  // With true as the last argument the list gives up its former entry, so the new one takes slot 1
  // again and slot 2 stays empty.
  ASSERT_EQ(own->AddEntry(kSheet.c_str(), &slot, true), OS_STS_SUCCESS);
  EXPECT_EQ(slot, 1u);
  EXPECT_EQ(SlotOnDisk(1), kSheet);
  EXPECT_EQ(SlotOnDisk(2), "");
  char serials[64] = {};
  // The reader was made before either entry, so its queries have to look at the file as it is now.
  EXPECT_EQ(reader->IsResourceAvailable("/dev/a"), OS_STS_FILENOTFOUND);
  ASSERT_EQ(reader->GetSerialNumbers(serials, sizeof serials), OS_STS_SUCCESS);
  EXPECT_EQ(std::string(serials, 4), std::string("S2\0\0", 4));
  own->FreeSlots();
  EXPECT_EQ(SlotOnDisk(1), "");
  EXPECT_EQ(reader->IsResourceAvailable("/dev/a"), OS_STS_FILENOTFOUND);
}

TEST_F(PnpListTest, EntryLimits) {
  auto own = Make();
  uint32_t slot = 0;
  // The filler alone is one data area long, so the entry needs a second slot; the reported number
  // is the first of the two.
  const std::string twoSlots = "<device><model>M</model><devicefilename>/dev/z</devicefilename>" +
                               std::string(kS, 'p') + "</device>";
  ASSERT_EQ(own->AddEntry(twoSlots.c_str(), &slot, false), OS_STS_SUCCESS);
  EXPECT_EQ(slot, 1u);
  auto reader = Make();
  EXPECT_EQ(Poll(*reader, true), "<pnpchange>\n<device><pnp>added</pnp>" + Body(twoSlots) + "</pnpchange>")
      << "a text spanning two slots is read whole";
  const std::string tooLong = "<device>" + std::string(16 * kS, 'q') + "</device>";
  m_log.Clear();
  EXPECT_NE(reader->AddEntry(tooLong.c_str(), &slot, false), OS_STS_SUCCESS);
  EXPECT_EQ(m_log.CountContaining("usbpnp>>> FileAddEntry failed..."), 1u);
}

// Every prefix of a file with a header and two device slots (one spanning two data
// areas) is read, compared and queried.
TEST_F(PnpListTest, EveryPrefixOfAValidFile) {
  std::string file(DataAt(4), '\0');
  const std::string header = "<header><version>1</version><slotsize>4096</slotsize><locksize>8</locksize></header>";
  memcpy(&file[DataAt(0)], header.data(), header.size());
  memcpy(&file[DataAt(1)], kFlatbed.data(), kFlatbed.size());
  const std::string longer = kSheet.substr(0, kSheet.size() - 9) + std::string(kS, 'l') + "</device>";
  memcpy(&file[DataAt(2)], longer.data(), longer.size());
  HoldSlots();  // the slots stay as written
  LogCapture quiet(0);
  std::vector<char> out(64 * 1024);
  char serials[256];
  // Written once; each shorter prefix is then one cut of the file's end: rewriting the
  // file for every prefix cost more than reading it.
  if (truncate(m_path.c_str(), 0) != 0) FAIL();
  FILE* f = fopen(m_path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(file.data(), 1, file.size(), f), file.size());
  ASSERT_EQ(fclose(f), 0);
  // The test in the loop head lowers length before the body, so the first pass has the full size
  // and the last one 0.
  for (size_t length = file.size() + 1; length-- > 0;) {
    ASSERT_EQ(truncate(m_path.c_str(), static_cast<off_t>(length)), 0);
    std::unique_ptr<COsUsbPnpList> list(OsUsbMakePnpList(nullptr, nullptr, nullptr));
    // A prefix that cuts the header may be refused; there is nothing to query then.
    if (list == nullptr) continue;
    (void)list->Poll(out.data(), out.size(), true, true);
    (void)list->GetSerialNumbers(serials, sizeof serials);
    (void)list->IsResourceAvailable("/dev/a");
    // Only an empty file gets a header written, and it is the last one read.
    struct stat after;
    ASSERT_EQ(stat(m_path.c_str(), &after), 0);
    if (length > 0) {
      ASSERT_EQ(static_cast<size_t>(after.st_size), length) << "the reader changed the file";
    }
  }
}

}  // namespace

namespace {

class NewPnpListTest : public PnpListTest {
 protected:
  void SetUp() override {
    // The base has to run first: it creates the settings, and the value set here decides the name
    // of the client's files, client1.pnp.list and client1.events.
    PnpListTest::SetUp();
    m_settings->Set(OS_CFGTAG_MODELDIRECTORYREAL, "client1");
    m_lists = m_dir / "vudaduzidevaziro/lists";
    ASSERT_EQ(std::system(("mkdir -p '" + m_lists + "'").c_str()), 0);
  }
  // The client's pnp.list text of one USB scanner, as the service writes it.
  static std::string ClientList(const char* serial) {
    OsUsbFind entry{};
    entry.eosusbwire = OS_USBWIRE_USB;
    entry.lVid = 0x1a2b;
    entry.lPid = 0x0001;
    SStrCpy(entry.szGroup, sizeof entry.szGroup, "models");
    SStrCpy(entry.szDeviceType, sizeof entry.szDeviceType, "adf");
    SStrCpy(entry.szModelName, sizeof entry.szModelName, "M1");
    SStrCpy(entry.szSerialNumber, sizeof entry.szSerialNumber, serial);
    entry.bComplete = 1;
    std::vector<char> text(16 * 1024);
    EXPECT_EQ(COsDeviceList::CreateDeviceList(nullptr, true, &entry, text.data(), text.size(), nullptr, false),
              OS_STS_SUCCESS);
    return std::string("<pnplist>") + text.data() + "</pnplist>";
  }
  // (serial, state) of each entry; empty for no list.
  static std::vector<std::pair<std::string, uint32_t>> Entries(COsDeviceList* list) {
    std::vector<std::pair<std::string, uint32_t>> out;
    if (list == nullptr) return out;
    // Takes over the list, which is deleted below. LockFirst locks it for the walk, and the lock
    // is given up before the delete.
    for (void* i = list->Lnk()->LockFirst("test", __FILE__, __LINE__, true); i != nullptr; i = list->Lnk()->Next(i)) {
      const OsUsbFind* e = static_cast<const OsUsbFind*>(i);
      out.emplace_back(e->szSerialNumber, e->ulPnpState);
    }
    list->Lnk()->Unlock();
    delete list;
    return out;
  }
  std::string m_lists;
};

TEST_F(NewPnpListTest, PollReportsTheFirstEntrysChanges) {
  COsUsbNewPnpList watcher(nullptr);
  EXPECT_EQ(std::string(watcher.PnpListPath()), m_lists + "/client1.pnp.list");
  EXPECT_EQ(std::string(watcher.EventsPath()), m_lists + "/client1.events");
  EXPECT_EQ(watcher.Poll(), nullptr) << "no file";
  WriteText(watcher.PnpListPath(), ClientList("S1"));
  using Rows = std::vector<std::pair<std::string, uint32_t>>;
  // State 1 marks an added scanner and 2 a removed one; at a replacement the removed entry comes
  // first.
  EXPECT_EQ(Entries(watcher.Poll()), (Rows{{"S1", 1}}));
  EXPECT_EQ(watcher.Poll(), nullptr) << "unchanged";
  WriteText(watcher.PnpListPath(), ClientList("S2"));
  EXPECT_EQ(Entries(watcher.Poll()), (Rows{{"S1", 2}, {"S2", 1}})) << "replaced";
  EXPECT_EQ(watcher.Poll(), nullptr);
  WriteText(watcher.PnpListPath(), "<pnplist></pnplist>");
  EXPECT_EQ(Entries(watcher.Poll()), (Rows{{"S2", 2}})) << "gone";
}

TEST_F(NewPnpListTest, EventsTextReachesTheCallback) {
  // Declared before the watcher, so it outlives it; the callback may run while the test reads the
  // texts, hence the mutex.
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> texts;  // "(null)" for a pnp.list change
  } seen;
  COsUsbNewPnpList watcher(nullptr);
  auto callback = [](void* argument, const char* text) {
    Seen* s = static_cast<Seen*>(argument);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->texts.push_back(text != nullptr ? text : "(null)");
  };
  ASSERT_EQ(watcher.MonitorStart(callback, &seen), OS_STS_SUCCESS);
  EXPECT_EQ(watcher.MonitorStart(callback, &seen), OS_STS_FAIL) << "one watch";
  const std::string events = "<events><button><buttonnumber>3</buttonnumber></button></events>";
  WriteText(watcher.EventsPath(), events);
  bool found = false;
  for (int i = 0; i < 200 && !found; ++i) {
    {
      std::lock_guard<std::mutex> lock(seen.mutex);
      for (const std::string& t : seen.texts) found = found || t == events;
    }
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  watcher.MonitorStop();
  EXPECT_TRUE(found);
  std::lock_guard<std::mutex> lock(seen.mutex);
  ASSERT_FALSE(seen.texts.empty());
  EXPECT_EQ(seen.texts.front(), "(null)") << "the service is not online: the start reports the list";
}

// Any client may write the lists folder: an events record beyond 64 KiB is no record of
// ours, refused with a line and never handed on; one of exactly 64 KiB still is.
TEST_F(NewPnpListTest, AnEventsRecordBeyondItsBoundIsRefused) {
  struct Seen {
    std::mutex mutex;
    std::vector<size_t> sizes;  // of every events text handed on
  } seen;
  COsUsbNewPnpList watcher(nullptr);
  auto callback = [](void* argument, const char* text) {
    Seen* s = static_cast<Seen*>(argument);
    std::lock_guard<std::mutex> lock(s->mutex);
    if (text != nullptr) s->sizes.push_back(strlen(text));
  };
  ASSERT_EQ(watcher.MonitorStart(callback, &seen), OS_STS_SUCCESS);
  const std::string record = "<events><button><buttonnumber>3</buttonnumber></button></events>";
  // Fills up with spaces to the exact size, which must not be below the record's own length or the
  // subtraction would wrap.
  const auto padded = [&record](size_t size) { return record + std::string(size - record.size(), ' '); };
  const std::string path = watcher.EventsPath();
  // The text is written under another name and renamed into place, so the watcher cannot see it
  // half written; a part of the large one could pass as a record within the bound.
  WriteText(path + ".tmp", padded(65537));
  ASSERT_EQ(rename((path + ".tmp").c_str(), path.c_str()), 0);
  // The refusal has to be logged before the next text takes the file's place, or the large one
  // might go unseen.
  ASSERT_TRUE(WaitFor([&] { return m_log.CountContaining("usbpnp>>> events record too large") >= 1; }, 10000));
  WriteText(path + ".tmp", padded(65536));
  ASSERT_EQ(rename((path + ".tmp").c_str(), path.c_str()), 0);
  const auto delivered = [&seen](size_t size) {
    std::lock_guard<std::mutex> lock(seen.mutex);
    return std::count(seen.sizes.begin(), seen.sizes.end(), size);
  };
  EXPECT_TRUE(WaitFor([&] { return delivered(65536) >= 1; }, 10000));
  watcher.MonitorStop();
  EXPECT_EQ(delivered(65537), 0);
  EXPECT_GE(m_log.Count("usbpnp>>> events record too large, not delivered...<" + path + "> 65536"), 1u);
}

}  // namespace

namespace {

// A running program of the given file name (a copy of sleep), ended with the object.
class NamedProgram {
 public:
  NamedProgram(const std::string& folder, const std::string& name) {
    const std::string path = folder + "/" + name;
    // If the copy fails the process id stays -1, and the destructor then has nothing to end.
    if (std::system(("cp /bin/sleep '" + path + "'").c_str()) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      execl(path.c_str(), name.c_str(), "300", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~NamedProgram() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  NamedProgram(const NamedProgram&) = delete;
  NamedProgram& operator=(const NamedProgram&) = delete;
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
};

// A whole file at once, as the service writes its lists (never seen half written).
void Publish(const std::string& path, const std::string& text) {
  WriteText(path + ".tmp", text);
  // A rename within one folder replaces the old file in one step, so a reader finds the old text
  // or the new one.
  ASSERT_EQ(rename((path + ".tmp").c_str(), path.c_str()), 0);
}

// With the service online (the "online" file and its program running) a pnp.list change
// is reported only when the list's text changed; offline every look reports it.
TEST_F(NewPnpListTest, AnOnlineServiceReportsOnlyChangedLists) {
  NamedProgram service(m_dir.Path(), "NQSCAN~1.EXE");
  ASSERT_GT(service.Pid(), 0);
  // A process id above 0 only shows that the fork worked; the wait covers the time until the child
  // runs under the new name.
  ASSERT_TRUE(WaitFor([] { return OsProcessFind("NQSCAN~1.EXE", false, nullptr, 0) == OS_STS_SUCCESS; }, 10000));
  WriteText(m_lists + "/online", "");
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> texts;  // "(null)" for a pnp.list change
  } seen;
  auto texts = [&seen] {
    std::lock_guard<std::mutex> lock(seen.mutex);
    return seen.texts;
  };
  COsUsbNewPnpList watcher(nullptr);
  auto callback = [](void* argument, const char* text) {
    Seen* s = static_cast<Seen*>(argument);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->texts.push_back(text != nullptr ? text : "(null)");
  };
  ASSERT_EQ(watcher.MonitorStart(callback, &seen), OS_STS_SUCCESS);
  using Texts = std::vector<std::string>;
  const std::string first = "<events><button><buttonnumber>1</buttonnumber></button></events>";
  const std::string second = "<events><button><buttonnumber>2</buttonnumber></button></events>";
  const std::string third = "<events><button><buttonnumber>3</buttonnumber></button></events>";
  // Online and nothing written yet: the start reports nothing; a new list is reported.
  Publish(watcher.PnpListPath(), ClientList("S1"));
  EXPECT_TRUE(WaitFor([&] { return texts() == Texts{"(null)"}; }, 10000)) << texts().size();
  Publish(watcher.EventsPath(), first);
  EXPECT_TRUE(WaitFor([&] { return texts() == (Texts{"(null)", first}); }, 10000)) << texts().size();
  // The same list again: nothing for it, the next events only.
  Publish(watcher.PnpListPath(), ClientList("S1"));
  // The events text comes after the unchanged list and serves as a marker: once it has arrived, an
  // earlier report for the list would be in the record as well.
  Publish(watcher.EventsPath(), second);
  EXPECT_TRUE(WaitFor([&] { return texts().size() >= 3 && texts().back() == second; }, 10000)) << texts().size();
  EXPECT_EQ(texts(), (Texts{"(null)", first, second}));
  // Offline (no "online" file): the unchanged list is reported with every look.
  ASSERT_EQ(unlink((m_lists + "/online").c_str()), 0);
  // The program still runs; taking away the online file alone makes the service count as offline.
  Publish(watcher.EventsPath(), third);
  // Five reports at least: the three before, the null for the unchanged list and the third events
  // text.
  EXPECT_TRUE(WaitFor([&] { return texts().size() >= 5 && texts().back() == third; }, 10000)) << texts().size();
  watcher.MonitorStop();
  const Texts all = texts();
  ASSERT_GE(all.size(), 5u);
  EXPECT_EQ(all[3], "(null)") << "offline: reported although unchanged";
}

}  // namespace
