/*
 * Checks the built-in resources as data, without setting a locale: which languages have a string
 * block, whether their texts keep the layout the program relies on and survive their code page,
 * and how the wait dialog is laid out. The table test walks the blocks as stored, so a newly added
 * language is covered at once, while the language list has to be extended by hand.
 */
#include <gtest/gtest.h>

#include <string>

#include "flashdesk/localized_strings.h"
#include "flashdesk/resource.h"
#include "hostlib/port/codepage.h"

namespace {

// Counts matches that do not overlap: three newlines in a row hold one "\n\n", four hold two. The
// part must not be empty, or the search would never advance.
size_t Count(const std::u16string& text, const std::u16string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::u16string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Western languages take the system's code page; 1252 is theirs on the machines in use.
uint32_t CodePageOf(uint16_t language) {
  const uint32_t codePage = ChooseLanguage(language).codePage;
  return codePage ? codePage : 1252;
}

TEST(StringTable, HoldsTheFourteenLanguages) {
  size_t count = 0;
  StringBlocks(&count);
  EXPECT_EQ(14u, count);
  for (uint16_t language : {0x0404, 0x0405, 0x0407, 0x0409, 0x040A, 0x040C, 0x0410, 0x0411, 0x0412, 0x0413, 0x0416,
                            0x0419, 0x041F, 0x0804}) {
    EXPECT_NE(nullptr, FindStringBlock(9, language)) << language;
  }
  // Polish has a code page choice but no block, and English has no block 8, so both number and
  // language must match.
  EXPECT_EQ(nullptr, FindStringBlock(9, 0x0415));
  EXPECT_EQ(nullptr, FindStringBlock(8, 0x0409));
}

TEST(StringTable, EveryTranslationKeepsTheLayoutAndFitsItsCodePage) {
  size_t count = 0;
  const StringBlock* blocks = StringBlocks(&count);
  for (size_t b = 0; b < count; ++b) {
    const StringBlock& block = blocks[b];
    for (int position = 0; position < 16; ++position) {
      SCOPED_TRACE(testing::Message() << std::hex << block.language << " id " << std::dec << 128 + position);
      const int id = 128 + position;
      // Ids outside the range must be null, and the loop moves on before the conversion below,
      // which may not be given a null pointer.
      if (id < IDS_APP_TITLE || id > IDS_CONFIRM_DOWNLOAD) {
        EXPECT_EQ(nullptr, block.entries[position]);
        continue;
      }
      const std::u16string text = block.entries[position];
      ASSERT_FALSE(text.empty());
      const size_t blankLines = id == IDS_OPEN_DEVICE_FAILED ? 2
                                : (id == IDS_DOWNLOAD_OK || id == IDS_DOWNLOAD_FAILED || id == IDS_CONFIRM_DOWNLOAD)
                                    ? 1
                                    : 0;
      EXPECT_EQ(blankLines, Count(text, u"\n\n"));
      if (id == IDS_CONFIRM_DOWNLOAD) {
        // Together the two counts prove that the only percent sign starts "%s "; a translated "%d"
        // or an added "100%" would fail.
        EXPECT_EQ(1u, Count(text, u"%"));
        EXPECT_EQ(1u, Count(text, u"%s "));
      } else {
        EXPECT_EQ(0u, Count(text, u"%"));
      }
      if (id == IDS_APP_TITLE) {
        EXPECT_EQ(1u, Count(text, u"Norvane Quillon"));
      }
      std::string bytes;
      std::u16string back;
      const uint32_t codePage = CodePageOf(block.language);
      ASSERT_TRUE(OsPortCodePageEncode(codePage, text.data(), text.size(), &bytes));
      ASSERT_TRUE(OsPortCodePageDecode(codePage, bytes.data(), bytes.size(), &back));
      // Comparing after the round trip catches a character the code page lacks even if both
      // conversions report success.
      EXPECT_EQ(text, back) << "not all of it in code page " << codePage;
      // The limit is in encoded bytes, not UTF-16 units, with one byte kept for the terminator; a
      // Chinese character in 936 takes two.
      EXPECT_LE(bytes.size(), kLocalizedStringSize - 1);
    }
  }
}

TEST(PleaseWaitTemplate, IsHiddenWithoutCloseButtonAndHoldsTheWaitText) {
  const DialogTemplate& dialog = PleaseWaitTemplate();
  EXPECT_EQ(IDD_PLEASE_WAIT, dialog.id);
  EXPECT_EQ(215, dialog.cx);
  EXPECT_EQ(47, dialog.cy);
  EXPECT_EQ(0u, dialog.style & (WS_SYSMENU | WS_VISIBLE));
  EXPECT_EQ(WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_SETFOREGROUND | DS_SETFONT, dialog.style);
  EXPECT_EQ(static_cast<uint32_t>(WS_EX_APPWINDOW), dialog.exStyle);
  EXPECT_STREQ("flashdesk", dialog.caption);
  EXPECT_STREQ("MS Shell Dlg", dialog.font);
  EXPECT_EQ(8, dialog.pointSize);
  // Must stop the test on failure, because the first control is read next.
  ASSERT_EQ(1u, dialog.controlCount);
  const DialogControl& text = dialog.controls[0];
  EXPECT_EQ(IDC_WAIT_TEXT, text.id);
  EXPECT_EQ(7, text.x);
  EXPECT_EQ(7, text.y);
  // The text fills the dialog inside a margin of 7: 215 - 2 * 7 = 201 wide and 47 - 2 * 7 = 33
  // high.
  EXPECT_EQ(201, text.cx);
  EXPECT_EQ(33, text.cy);
  EXPECT_STREQ("Please Wait....", text.text);
  // The control carries its own visible flag, so it appears as soon as the hidden dialog is shown.
  EXPECT_NE(0u, text.style & WS_VISIBLE);
}

}  // namespace
