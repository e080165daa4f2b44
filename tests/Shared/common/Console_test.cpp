#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <cstdio>
#include <memory>
#include <string>

#include "tests/Shared/common/console_session.h"
#include "tests/platform/support/scanner_test_settings.h"

namespace {

const char kPrompt[] = "TYPE 'help' TO DISPLAY THE MENU\n\n>";
const char kBootLogEnd[] = "\n--------------- End of power-on sequence -----------------\n\n";

std::string Row(const char* name, const char* args, const char* help) {
  char entry[80], row[160];
  snprintf(entry, sizeof entry, "%s %s", name, args);
  snprintf(row, sizeof row, "%-30.30s - %s\n", entry, help);
  return row;
}

std::string Menu() {
  return std::string("\nEnter one of the commands listed below.\n") +
         "Use the up/down arrow keys to cycle though the command history\n" +
         Row("echoargs", "<words>", "print the argument count") + Row("bootseq", "", "display boot sequence") +
         Row("hist", "", "display command history") + Row("help", "", "display this menu") +
         Row("?", "", "display this menu") + Row("quit", "", "exits the console");
}

class ConsoleTest : public ::testing::Test {
 protected:
  void Open(const char* mode) {
    m_session.reset(new ConsoleSession(m_settings.Settings().deviceDir, mode));
    ASSERT_TRUE(m_session->Started());
    ASSERT_TRUE(m_session->WaitFor(kPrompt)) << m_session->Take();
    m_session->Take();
  }
  void SetUp() override { Open("plain"); }
  // Types a line and returns what came back up to the next prompt.
  std::string Enter(const std::string& line) {
    m_session->Type(line);
    EXPECT_TRUE(m_session->WaitFor(">", 10000, false));
    return m_session->Take(50);
  }

  ScannerTestSettings m_settings;
  std::unique_ptr<ConsoleSession> m_session;
};

TEST_F(ConsoleTest, HelpWithOrWithoutAWordAndQuestionMarkShowTheMenu) {
  for (const char* line : {"help", "help x", "?"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Enter(std::string(line) + "\n"), std::string(line) + "\n" + Menu() + ">");
  }
}

TEST_F(ConsoleTest, HistWithAWordPrintsNothing) { EXPECT_EQ(Enter("hist x\n"), "hist x\n>"); }

TEST_F(ConsoleTest, HistoryKeepsTenDistinctLinesNewestFirst) {
  for (int i = 1; i <= 11; ++i) {
    std::string const line = "echoargs " + std::to_string(i);
    EXPECT_EQ(Enter(line + "\n"), line + "\nargs 2\n>");
  }
  EXPECT_EQ(Enter("echoargs 11\n"), "echoargs 11\nargs 2\n>");  // equal to the newest: not stored again
  std::string expected = "hist\n1: hist\n";
  for (int i = 11, n = 2; n <= 10; --i, ++n) expected += std::to_string(n) + ": echoargs " + std::to_string(i) + "\n";
  EXPECT_EQ(Enter("hist\n"), expected + ">");
}

TEST_F(ConsoleTest, ArrowKeysRecallHistory) {
  const std::string erase = "\x1b[1K\r>";
  m_session->Type("\x1b[A");  // nothing to recall: only the prompt is redrawn
  EXPECT_TRUE(m_session->WaitFor(erase));
  EXPECT_EQ(m_session->Take(200), erase);
  Enter("\n");
  Enter("echoargs a\n");
  Enter("echoargs b c\n");
  const struct {
    const char* key;
    std::string shown;
  } steps[] = {
      {"\x1b[A", "echoargs b c"}, {"\x1b[A", "echoargs a"}, {"\x1b[A", "echoargs a"}, {"\x1b[B", "echoargs b c"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.shown);
    m_session->Type(step.key);
    EXPECT_TRUE(m_session->WaitFor(erase + step.shown));
    EXPECT_EQ(m_session->Take(200), erase + step.shown);
  }
  EXPECT_EQ(Enter("\n"), "\nargs 3\n>");
}

TEST_F(ConsoleTest, BackspaceRemovesTheLastCharacter) {
  EXPECT_EQ(Enter("echoargs xy\x7f\x7fz\n"), "echoargs xy\b \b\b \bz\nargs 2\n>");
}

TEST_F(ConsoleTest, SeventyNineCharactersEndTheLineAndAnUnknownWordRunsInTheShell) {
  const std::string word(79, 'x');
  m_session->Type(word);
  EXPECT_TRUE(m_session->WaitFor("not found\n>", 10000, false)) << m_session->Take();
  std::string const output = m_session->Take(100);
  EXPECT_EQ(output.find(word + "\n"), 0U) << output;
  EXPECT_NE(output.find(word + ": not found"), std::string::npos) << output;
}

TEST_F(ConsoleTest, UnknownCommandShowsItsErrorOutput) {
  std::string const output = Enter("ls /nonexistent\n");
  EXPECT_NE(output.find("ls: cannot access '/nonexistent': No such file or directory\n"), std::string::npos) << output;
}

TEST_F(ConsoleTest, BootseqShowsThePowerOnLogAndItsEndLine) {
  EXPECT_EQ(Enter("bootseq\n"),
            std::string("bootseq\nprobe ready\n") + "TYPE 'help' TO DISPLAY THE MENU\n\n" + kBootLogEnd + ">");
}

TEST_F(ConsoleTest, AfterQuitNothingIsWritten) {
  m_session->Type("quit\n");
  EXPECT_EQ(m_session->Take(300), "quit\n");
  m_session->Signal(SIGUSR1);  // the probe writes the power-on log and prints a line
  m_session->Type("help\n");
  // Only the terminal's own echo: its settings are back, the console writes nothing.
  EXPECT_EQ(m_session->Take(500), "help\n");
  EXPECT_TRUE(m_session->Alive());  // the console thread is parked, the program runs
}

TEST_F(ConsoleTest, ACommandThatReadsInputGetsNoneAndTheConsoleKeepsItsKeys) {
  EXPECT_EQ(Enter("cat\n"), "cat\n>");
  EXPECT_EQ(Enter("echoargs a b\n"), "echoargs a b\nargs 3\n>");
}

TEST_F(ConsoleTest, CtrlCClosesTheConsoleAndTheProgramKeepsRunning) {
  m_session->Type("echo\x03");
  EXPECT_EQ(m_session->Take(300), "echo\n");
  EXPECT_TRUE(m_session->Alive());
  m_session->Signal(SIGUSR1);  // a silenced console writes nothing more
  m_session->Type("help\n");
  EXPECT_EQ(m_session->Take(300), "help\n");  // the restored terminal's own echo only
  EXPECT_TRUE(m_session->Alive());
}

TEST_F(ConsoleTest, AnOverLongLineIsRefusedWholeAndNothingRuns) {
  const std::string word(79, 'y');
  m_session->Type(word + "zzz tail\n");  // pasted: everything is waiting at once
  EXPECT_TRUE(m_session->WaitFor(">", 10000, false)) << m_session->Take();
  EXPECT_EQ(m_session->Take(200), word + "\nERROR: line longer than 79 characters, nothing run\n>");
  EXPECT_EQ(Enter("hist\n"), "hist\n1: hist\n>");  // the refused line was not kept either
}

TEST_F(ConsoleTest, TheTerminalSettingsComeBackHoweverTheConsoleEnds) {
  const struct {
    const char* name;
    const char* keys;  // typed, or nothing: the program ends
  } rows[] = {{"quit", "quit\n"}, {"Ctrl-C", "\x03"}, {"program exit", nullptr}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Open("plain");
    unsigned flags = 0U;
    ASSERT_TRUE(m_session->LocalFlags(&flags));
    EXPECT_EQ(flags & (ICANON | ECHO | ISIG), 0U);  // raw while the console runs
    if (row.keys != nullptr) {
      m_session->Type(row.keys);
      m_session->Take(300);
      EXPECT_TRUE(m_session->Alive());
    } else {
      m_session->Signal(SIGUSR2);
      ASSERT_TRUE(m_session->WaitForExit(10000));
    }
    ASSERT_TRUE(m_session->LocalFlags(&flags));
    EXPECT_EQ(flags & (ICANON | ECHO | ISIG), static_cast<unsigned>(ICANON | ECHO | ISIG));
  }
}

TEST_F(ConsoleTest, PowerOnLogStopsAfter4000BytesAndHoldsAtMost6047) {
  Open("fill");  // 4000 'a', then 3000 'b' of which 2047 fit, then nothing more
  std::string const output = Enter("bootseq\n");
  std::string const expected = "bootseq\n" + std::string(4000, 'a') + std::string(2047, 'b') + kBootLogEnd + ">";
  EXPECT_EQ(output.size(), expected.size());
  EXPECT_TRUE(output == expected) << "the power-on log differs";
}

// Raw-key sessions as the back shell runs them: ConsoleRestore gives the terminal its
// settings back and leaves the console open for the next session; ConsoleClose after
// it silences the console and parks the next start.
TEST(ConsoleSessions, RestoreLeavesTheConsoleOpenAndCloseSilencesIt) {
  ScannerTestSettings settings;
  ConsoleSession session(settings.Settings().deviceDir, "sessions");
  ASSERT_TRUE(session.Started());
  ASSERT_TRUE(session.WaitFor("probe ready\nsession\n")) << session.Take();
  session.Take();
  unsigned flags = 0U;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(session.LocalFlags(&flags));
    EXPECT_EQ(flags & (ICANON | ECHO | ISIG), 0U);
    session.Type("a");
    ASSERT_TRUE(session.WaitFor("key a\n")) << session.Take();
    EXPECT_EQ(session.Take(), "key a\n");  // no echo
    session.Type("r");
    ASSERT_TRUE(session.WaitFor("restored\n")) << session.Take();
    EXPECT_EQ(session.Take(100), "restored\n");
    ASSERT_TRUE(session.LocalFlags(&flags));
    EXPECT_EQ(flags & (ICANON | ECHO | ISIG), static_cast<unsigned>(ICANON | ECHO | ISIG));
    session.Type("x\n");  // a line as the terminal reads it, echoed; then the next session
    ASSERT_TRUE(session.WaitFor("session\n")) << session.Take();
    EXPECT_EQ(session.Take(), "x\nsession\n");
  }
  session.Type("c");
  EXPECT_EQ(session.Take(300), "");
  ASSERT_TRUE(session.LocalFlags(&flags));
  EXPECT_EQ(flags & (ICANON | ECHO | ISIG), static_cast<unsigned>(ICANON | ECHO | ISIG));
  session.Signal(SIGUSR1);  // the probe prints: a silenced console writes nothing
  EXPECT_EQ(session.Take(300), "");
  EXPECT_TRUE(session.Alive());  // the next session's start parked its thread only
}

}  // namespace
