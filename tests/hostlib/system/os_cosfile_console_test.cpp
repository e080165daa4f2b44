// The console, sound, key and raw print services over the recording port layers.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "hostlib/port/console_fake.h"
#include "hostlib/port/keys_fake.h"
#include "hostlib/port/printer_fake.h"
#include "hostlib/port/sound_fake.h"
#include "hostlib/system/os_cosfile.h"
#include "tests/support/log_capture.h"

namespace {

// Routes the console calls into record, which keeps the attributes set and the text written. The
// fake holds a pointer to this member, so TearDown must detach it before the fixture is destroyed.
class ConsoleFake : public ::testing::Test {
 protected:
  void SetUp() override { OsPortConsoleFakeInstall(&record); }
  void TearDown() override { OsPortConsoleSetOps(nullptr); }
  OsConsoleFakeRecord record;
  COsFile file;
};

TEST_F(ConsoleFake, ColourCodesSetTheAttributeAndUnknownCodesPrintLiterally) {
  struct Case {
    const char* text;
    uint16_t start;
    std::vector<uint16_t> attributes;
    const char* printed;
  };
  // The low three bits are the text colour, 0x08 is brightness and the high digit is the
  // background. From 0x50, red gives 0x54 and the reset gives the saved 0x07, not 0x50. In the
  // fifth row 0x02 turns into 0x0A by code 1, 0x1A by 44 and 0x18 by 30, which keeps the
  // brightness. The unsupported code 40 loses only its escape byte.
  const Case cases[] = {
      // Red on the unchanged background, then the attribute saved at the first call.
      {"\x1b[31mError\x1b[0mdone", 0x07, {0x04, 0x07}, "Errordone"},
      {"\x1b[31mError\x1b[0mdone", 0x50, {0x54, 0x07}, "Errordone"},
      {"\x1b[40mblack", 0x07, {}, "[40mblack"},
      {"plain text", 0x07, {}, "plain text"},
      {"\x1b[1m\x1b[44mx\x1b\x1b[30m", 0x02, {0x0A, 0x1A, 0x18}, "x"},
      {"\x1b[46m\x1b[33m\x1b[37m", 0x07, {0x37, 0x36, 0x37}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    record.attribute = 0x07;
    // This has to run before the case's own start value is set. Otherwise the first case run alone
    // could save the wrong attribute, and the resets would return to that.
    file.ConsolePrint("");  // the first call of the process saves 0x07 (the fake's start)
    record.attribute = c.start;
    // Cleared after the priming call, so that only the effects of the case's own text are
    // compared.
    record.attributes.clear();
    record.err.clear();
    file.ConsolePrint(c.text);
    EXPECT_EQ(record.attributes, c.attributes);
    EXPECT_EQ(record.err, c.printed);
  }
}

TEST_F(ConsoleFake, TextBeyondTheBufferIsCut) {
  // 9000 characters go in and 8191 come out, which is 8192 less one for the terminating zero.
  const std::string text(9000, 'a');
  file.ConsolePrint(text.c_str());
  EXPECT_EQ(record.err, std::string(8191, 'a'));
}

TEST_F(ConsoleFake, PromptPrintsInColourAndReadsOneLine) {
  record.attribute = 0x07;
  file.ConsolePrint("");
  // Two lines are offered, and only "yes" with its newline may reach the buffer.
  record.input = "yes\nnext\n";
  char buffer[16];
  file.ConsolePrompt("\x1b[32m", "Go?", buffer, sizeof buffer);
  EXPECT_EQ(record.err, "Go? ");
  // Green on black, then back to the saved attribute, so that the typed answer is not coloured.
  EXPECT_EQ(record.attributes, (std::vector<uint16_t>{0x02, 0x07}));
  EXPECT_STREQ(buffer, "yes\n");

  // Without a colour the prompt goes to standard output; at most size - 2 characters.
  record.input = "abcdefgh\n";
  // Five bytes allow 5 - 2 = 3 characters, so "abcdefgh" is cut to "abc" and the terminating zero
  // still fits.
  char small[5];
  file.ConsolePrompt("", "Name:", small, sizeof small);
  // Without a colour no space is added after the text, unlike the coloured prompt above.
  EXPECT_EQ(record.out, "Name:");
  EXPECT_STREQ(small, "abc");
}

TEST(SoundFake, NullPathMissingPlayerAndPlay) {
  OsSoundFakeRecord record;
  OsPortSoundFakeInstall(&record);
  COsFile file;
  {
    LogCapture log;
    // A null path is refused with its own status, OS_STS_INVALID, so callers can tell it from a
    // missing player.
    EXPECT_EQ(file.SoundPlay(nullptr), OS_STS_INVALID);
    EXPECT_EQ(log.Count("a_szSoundName is NULL..."), 1u);
  }
  record.missing = true;
  {
    LogCapture log;
    EXPECT_EQ(file.SoundPlay("/x.wav"), OS_STS_FAIL);
    EXPECT_EQ(log.Count("LoadLibrary failed...</fake/player>"), 1u);
  }
  // There is no clean-up in between, so the next call succeeds only if the failed lookup was not
  // remembered.
  record.missing = false;
  EXPECT_EQ(file.SoundPlay("/x.wav"), OS_STS_SUCCESS);
  EXPECT_EQ(file.SoundPlay("/y.wav"), OS_STS_SUCCESS);
  // The player is found once and kept until the clean-up.
  EXPECT_EQ(record.opens, 2);
  EXPECT_EQ(record.played, (std::vector<std::string>{"/x.wav", "/y.wav"}));
  // Must run while the fake is still installed, since the kept player is closed through the layer
  // that opened it.
  OsFileSoundCleanup();
  EXPECT_EQ(record.closes, 1);
  OsPortSoundSetOps(nullptr);
}

TEST(KeysFake, EventsInOrderAndModifiersReleasedOnFailure) {
  using Events = std::vector<std::pair<uint8_t, bool>>;
  // Codes for Shift, Ctrl, Menu and the key itself. In the event lists below false is a key going
  // down and true a key coming up.
  const uint8_t S = 0x10, C = 0x11, M = 0x12, F = 0x7A;
  struct Case {
    uint32_t key;
    uint8_t shift, ctrl, menu;
    // Zero-based index of the event that fails, or -1 for none. With all three modifiers, 0 to 2
    // are their key-downs, 3 and 4 the key down and up, and 5 to 7 the releases of Shift, Ctrl and
    // Menu.
    int failAt;
    EOSSTS result;
    // Null when nothing may be logged.
    const char* line;
    // The events that got through; the failing one is not among them. With failAt 2 the Menu key
    // never went down, so only Shift and Ctrl are released. With failAt 5 the Shift release fails,
    // and Ctrl and Menu are still released.
    Events sent;
  };
  // clang-format off
  const Case cases[] = {
      {2, 0, 1, 1, -1, OS_STS_FAIL, "a_eosFileKey is bad...", {}},
      {1, 0, 1, 1, -1, OS_STS_SUCCESS, nullptr, {{C, false}, {M, false}, {F, false}, {F, true}, {C, true}, {M, true}}},
      {1, 1, 1, 1, 0, OS_STS_FAIL, "SendInput(Shift key) failed...", {}},
      {1, 1, 1, 1, 1, OS_STS_FAIL, "SendInput(Ctrl key) failed...", {{S, false}, {S, true}}},
      {1, 1, 1, 1, 2, OS_STS_FAIL, "SendInput(Menu key) failed...", {{S, false}, {C, false}, {S, true}, {C, true}}},
      {1, 1, 1, 1, 3, OS_STS_FAIL, "SendInput(input key) failed...1",
       {{S, false}, {C, false}, {M, false}, {S, true}, {C, true}, {M, true}}},
      {1, 1, 1, 1, 4, OS_STS_FAIL, "Key up(input key) failed...1",
       {{S, false}, {C, false}, {M, false}, {F, false}, {S, true}, {C, true}, {M, true}}},
      {1, 1, 1, 1, 5, OS_STS_FAIL, "Key up(Shift key) failed...",
       {{S, false}, {C, false}, {M, false}, {F, false}, {F, true}, {C, true}, {M, true}}},
      {1, 1, 1, 1, 6, OS_STS_FAIL, "Key up(Ctrl key) failed...",
       {{S, false}, {C, false}, {M, false}, {F, false}, {F, true}, {S, true}, {M, true}}},
      {1, 1, 1, 1, 7, OS_STS_FAIL, "Key up(Menu key) failed...",
       {{S, false}, {C, false}, {M, false}, {F, false}, {F, true}, {S, true}, {C, true}}},
      {1, 0, 0, 0, 0, OS_STS_FAIL, "SendInput(input key) failed...1", {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "key " << c.key << " fail at " << c.failAt);
    OsKeysFakeRecord record;
    record.failAt = c.failAt;
    OsPortKeysFakeInstall(&record);
    LogCapture log;
    // The cast lets the table pass 2, a value that the service must refuse before it sends
    // anything.
    EXPECT_EQ(OsFileSendKey(static_cast<EOSFILEKEY>(c.key), c.shift, c.ctrl, c.menu), c.result);
    EXPECT_EQ(record.sent, c.sent);
    if (c.line) {
      EXPECT_EQ(log.Count(c.line), 1u);
      // Exactly one line in total: releasing the modifiers after a failure adds no messages of its
      // own.
      EXPECT_EQ(log.Lines().size(), 1u);
    } else {
      EXPECT_TRUE(log.Lines().empty());
    }
    OsPortKeysSetOps(nullptr);
  }
}

// A printer job nests as open, document, page and write. When a step fails, whatever had started
// is ended in reverse order. If startPage fails, no page is open, so endPage is skipped while
// endDoc and close still run.
TEST(PrinterFake, EachFailingStepUnwindsWhatItStarted) {
  using Steps = std::vector<std::string>;
  struct Case {
    // Uses the same names as the steps list, and an empty string lets each step succeed. The
    // failing step is itself recorded, so it appears in the expected list.
    const char* failStep;
    // How many bytes fewer than asked the write reports: with 1, it accepts 5 of the 6 and the job
    // must fail even though no step did.
    uint32_t shortBy;
    EOSSTS result;
    Steps steps;
  };
  const Case cases[] = {
      {"", 0, OS_STS_SUCCESS, {"open", "startDoc", "startPage", "write", "endPage", "endDoc", "close"}},
      {"open", 0, OS_STS_FAIL, {"open"}},
      {"startDoc", 0, OS_STS_FAIL, {"open", "startDoc", "close"}},
      {"startPage", 0, OS_STS_FAIL, {"open", "startDoc", "startPage", "endDoc", "close"}},
      {"write", 0, OS_STS_FAIL, {"open", "startDoc", "startPage", "write", "endPage", "endDoc", "close"}},
      {"endPage", 0, OS_STS_FAIL, {"open", "startDoc", "startPage", "write", "endPage", "endDoc", "close"}},
      {"endDoc", 0, OS_STS_FAIL, {"open", "startDoc", "startPage", "write", "endPage", "endDoc", "close"}},
      // A short write is no success.
      {"", 1, OS_STS_FAIL, {"open", "startDoc", "startPage", "write", "endPage", "endDoc", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failStep);
    OsPrinterFakeRecord record;
    record.failStep = c.failStep;
    record.shortBy = c.shortBy;
    OsPortPrinterFakeInstall(&record);
    LogCapture log;
    // The length is passed separately because raw data need not be text: the escape byte, the @
    // and the four letters make 6.
    EXPECT_EQ(OsFilePrintRaw("lp0", "\x1b@page", 6), c.result);
    EXPECT_EQ(record.steps, c.steps);
    EXPECT_TRUE(log.Lines().empty());
    // The job's details are compared only on success, since a failed job may have stopped before
    // some of them were recorded.
    if (c.result == OS_STS_SUCCESS) {
      EXPECT_EQ(record.name, "lp0");
      EXPECT_EQ(record.document, "My Document");
      EXPECT_EQ(record.dataType, "RAW");
      EXPECT_EQ(record.data, "\x1b@page");
    }
    OsPortPrinterSetOps(nullptr);
  }
}

TEST(PrinterFake, NamesThatAreNotOnePlainComponentReachNoPrinter) {
  OsPrinterFakeRecord record;
  OsPortPrinterFakeInstall(&record);
  // Covers a separator at the start and in the middle, the parent directory, and the empty name.
  // Each could lead out of the printer folder or name the folder itself.
  for (const char* name : {"../x", "a/b", "", "..", "/dev/null"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(OsFilePrintRaw(name, "x", 1), OS_STS_FAIL);
  }
  EXPECT_EQ(OsFilePrintRaw(nullptr, "x", 1), OS_STS_FAIL);
  // Even a refused open would be recorded as a step, so an empty list proves that the names were
  // rejected before the printer layer was called.
  EXPECT_TRUE(record.steps.empty());
  OsPortPrinterSetOps(nullptr);
}

}  // namespace
