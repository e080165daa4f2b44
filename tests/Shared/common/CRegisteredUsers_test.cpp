/*
 * Runs the reader of registered users against real files that the tests write first. A user is a
 * file of key=value lines, and the buttons lie beside it in a folder with the same name and the
 * suffix .data. ReadUser cleans the name it is given and parses the user's file; ReadEventButton
 * needs the button count from that file as well as the button's own file. ListUsers goes by the
 * folders instead, so a user file without one is not listed.
 */
#include "Shared/common/src/CRegisteredUsers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/platform/support/scanner_test_settings.h"
#include "tests/support/damaged_input.h"

namespace {

class RegisteredUsersTest : public ::testing::Test {
 protected:
  // mkdir fails if the folder already exists, and a fatal failure here keeps the test body from
  // running.
  void SetUp() override { ASSERT_EQ(mkdir(CRegisteredUsers::Folder().c_str(), 0700), 0); }
  // A file under the users' folder.
  static void Write(const std::string& relative, const std::string& text) {
    // Mode "w" replaces the former content, which the loops rely on when they rewrite the same
    // file.
    FILE* const file = fopen((CRegisteredUsers::Folder() + relative).c_str(), "w");
    ASSERT_NE(file, nullptr) << relative;
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), file), text.size());
    ASSERT_EQ(fclose(file), 0);
  }
  static void MakeFolder(const std::string& relative) {
    ASSERT_EQ(mkdir((CRegisteredUsers::Folder() + relative).c_str(), 0700), 0);
  }

  // Declared before m_users, so the settings are constructed first and destroyed last.
  ScannerTestSettings m_settings;
  CRegisteredUsers m_users;
};

// The order matters: stripping first would find no backtick in %60, and decoding would then bring
// it back.
TEST(StripShellCharsTest, DecodesThenRemovesEveryShellAndPathCharacter) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a.b/../c", "abc"},
      {"%2E%2E", ""},
      {"`~&;*\\{}$:./() x", "x"},
      {"%60id%60%3Bu%24%28a%29", "idua"},
      {"Bob-1_x", "Bob-1_x"},
      {"%41%2", "A%2"},  // a cut escape stays as written
  };
  for (const Case& c : cases) EXPECT_EQ(StripShellChars(c.in), c.out) << c.in;
}

// A run of = counts as one separator and a later = ends the value, so "=a=b" gives a and "==b"
// gives b. A key without a value stores an empty string, and an unknown key changes nothing. PCID
// is cleaned, while LastEvent keeps its %20 undecoded.
TEST_F(RegisteredUsersTest, UserFileLinesStoreTheirValueByKey) {
  struct Case {
    const char* file;
    std::string RegisteredUser::*field;
    const char* expected;
  };
  const Case cases[] = {
      {"DisplayString=a=b\n", &RegisteredUser::DisplayString, "a"},
      {"DisplayString==b\n", &RegisteredUser::DisplayString, "b"},
      {"DisplayString\n", &RegisteredUser::DisplayString, ""},
      {"EventButtons=3\n", &RegisteredUser::NumEventButtons, "kept"},
      {"NumEventButtons=3\r\n", &RegisteredUser::NumEventButtons, "3"},
      {"/PCID=x\n", &RegisteredUser::PCID, "kept"},
      {"PCID=a.b c\n", &RegisteredUser::PCID, "abc"},
      {"SecurityPin=12\nPairingId=34", &RegisteredUser::SecurityPin, "12"},
      {"SecurityPin=12\nPairingId=34", &RegisteredUser::PairingId, "34"},
      {"Colour=red\n", &RegisteredUser::PCID, "kept"},
      {"LastEvent=%20\n", &RegisteredUser::LastEvent, "%20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Write("u", c.file);
    RegisteredUser user;
    // The marker tells a field left alone from one set to the empty string.
    user.*c.field = "kept";
    EXPECT_TRUE(m_users.ReadUser("u", user));
    EXPECT_EQ(user.*c.field, c.expected);
  }
}

TEST_F(RegisteredUsersTest, UserNamesAreCleanedBeforeTheyBecomePaths) {
  Write("abc", "DisplayString=found\n");
  RegisteredUser user;
  EXPECT_TRUE(m_users.ReadUser("a.b/../c", user));
  EXPECT_EQ(user.DisplayString, "found");
  // "%2E%2E" becomes the empty name, which names no user (not the folder itself).
  EXPECT_FALSE(m_users.ReadUser("%2E%2E", user));
  EXPECT_FALSE(m_users.ReadUser("missing", user));
  Write("empty", "");
  EXPECT_TRUE(m_users.ReadUser("empty", user));  // an existing empty file
}

// The count is the highest readable button number: with 3, buttons 0 to 3 are read. File 04 exists
// too, so its refusal comes from the count.
TEST_F(RegisteredUsersTest, ButtonsUpToTheCountAreReadWithTheirImagePath) {
  Write("u", "NumEventButtons=3\n");
  MakeFolder("u.data");
  for (int n = 0; n <= 4; ++n) Write("u.data/ButtonInfo.0" + std::to_string(n), "Text=t\nImage=/etc/passwd\n");
  for (int n = 0; n <= 4; ++n) {
    SCOPED_TRACE(n);
    RegisteredUserButton button;
    const bool read = m_users.ReadEventButton("u", n, button);
    EXPECT_EQ(read, n <= 3);
    if (!read) continue;
    EXPECT_EQ(button.Text, "t");
    // No picture exists: the path is handed out all the same, never the file's word.
    EXPECT_EQ(button.Image, CRegisteredUsers::Folder() + "u.data/Image.0" + std::to_string(n) + ".png");
  }
}

TEST_F(RegisteredUsersTest, ButtonLinesStoreTheirValueAndUnknownKeysLandInThePcid) {
  Write("u", "NumEventButtons=12\n");
  MakeFolder("u.data");
  Write("u.data/ButtonInfo.12",
        "ButtonNumber=12\nText=Scan%20to%20PDF\nPaperSource=adf\nColour=red\n/PCID=x\n");
  RegisteredUserButton button;
  ASSERT_TRUE(m_users.ReadEventButton("u", 12, button));
  // Colour is not a known key, so its value lands here, unlike in a user file; the later /PCID
  // line does not replace it.
  EXPECT_EQ(button.PCID, "red");
  EXPECT_EQ(button.ButtonNumber, "12");
  EXPECT_EQ(button.Text, "Scan%20to%20PDF");
  EXPECT_EQ(button.PaperSource, "adf");
  EXPECT_EQ(button.Image, CRegisteredUsers::Folder() + "u.data/Image.12.png");

  RegisteredUserButton missing;
  EXPECT_FALSE(m_users.ReadEventButton("u", 11, missing));  // no file
  EXPECT_FALSE(m_users.ReadEventButton("nobody", 0, missing));
  Write("v", "NumEventButtons=many\n");
  MakeFolder("v.data");
  Write("v.data/ButtonInfo.00", "Text=zero\n");
  Write("v.data/ButtonInfo.01", "Text=one\n");
  EXPECT_TRUE(m_users.ReadEventButton("v", 0, missing));  // a non-number counts 0
  EXPECT_FALSE(m_users.ReadEventButton("v", 1, missing));
}

TEST_F(RegisteredUsersTest, ListUsersGivesTheDataFoldersInByteOrder) {
  // The suffix matches in upper or lower case and stays in the result, while x.dat drops out. In
  // byte order the dot (0x2E) comes before B (0x42) and a (0x61).
  for (const char* name : {"Bob.DATA", "alice.data", "x.dat", ".data"}) MakeFolder(name);
  Write("alice", "");
  std::vector<std::string> list;
  EXPECT_EQ(m_users.ListUsers(list), 0);
  EXPECT_EQ(list, (std::vector<std::string>{".data", "Bob.DATA", "alice.data"}));
}

TEST_F(RegisteredUsersTest, EveryPrefixAndFlippedByteOfTheFilesIsReadSafely) {
  MakeFolder("u.data");
  // One text serves as both user file and button file; its count of 1 lets button 1 be reached
  // while that line is intact.
  const std::string valid = "PCID=pc.1\nNumEventButtons=1\nText=Scan%20to%20PDF\nButtonNumber=1\nColour=red\n";
  size_t reads = 0;
  FeedDamagedInput(valid, DamagedInputEnd::kExact, [&](char* data, size_t size) {
    const std::string text(data, size);
    Write("u", text);
    Write("u.data/ButtonInfo.01", text);
    RegisteredUser user;
    RegisteredUserButton button;
    reads += m_users.ReadUser("u", user) ? 1U : 0U;
    (void)m_users.ReadEventButton("u", 1, button);
  });
  // Guards against a loop that ran without a single successful read.
  EXPECT_GT(reads, 0U);
}

// A plain test, because the fixture's SetUp would make the folder.
TEST(RegisteredUsersFolderTest, AFolderThatCannotBeOpenedGivesTwo) {
  ScannerTestSettings settings;  // the users' folder is not made
  CRegisteredUsers users;
  std::vector<std::string> list;
  EXPECT_EQ(users.ListUsers(list), 2);
  EXPECT_TRUE(list.empty());
}

}  // namespace
