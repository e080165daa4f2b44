#include <gtest/gtest.h>
#include <signal.h>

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
  EXPECT_EQ(m_session->Take(500), "");
  EXPECT_TRUE(m_session->Alive());  // the console thread is parked, the program runs
}

TEST_F(ConsoleTest, PowerOnLogStopsAfter4000BytesAndHoldsAtMost6047) {
  Open("fill");  // 4000 'a', then 3000 'b' of which 2047 fit, then nothing more
  std::string const output = Enter("bootseq\n");
  std::string const expected = "bootseq\n" + std::string(4000, 'a') + std::string(2047, 'b') + kBootLogEnd + ">";
  EXPECT_EQ(output.size(), expected.size());
  EXPECT_TRUE(output == expected) << "the power-on log differs";
}

}  // namespace
