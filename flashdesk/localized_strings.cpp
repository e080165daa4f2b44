/*
 * Finds the user's language, picks the string table and code page for it, and hands out texts as
 * 8-bit strings. LoadLocalizedString tries the table ChooseLanguage names and otherwise leaves the
 * work to LoadStringFallback, which tries further languages and uses the default code page.
 * GetLocalizedCodePage and GetLocalizedLocaleName repeat that choice to tell callers what the
 * texts are encoded in and which language they speak. A change to the lookup order must therefore
 * be made in all of them.
 */
#include "flashdesk/localized_strings.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "flashdesk/resource.h"
#include "hostlib/port/codepage.h"
#include "hostlib/port/locale.h"
#include "hostlib/system/os_coslocale.h"

namespace {

constexpr uint16_t kEnglishUs = 0x0409;

// The primary language fills the low 10 bits and the sublanguage the bits above: 0x09 with 1 gives
// 0x0409, 0x04 with 2 gives 0x0804.
uint16_t MakeLanguage(uint16_t primary, uint16_t sub) { return static_cast<uint16_t>(sub << 10 | primary); }

// The code page named by a locale codeset, 0 when this program does not convert to it.
uint32_t CodePageOfCodeset(const char* codeset) {
  static const struct {
    const char* name;
    uint32_t codePage;
  } kCodesets[] = {
      {"UTF-8", 65001}, {"UTF8", 65001},    {"ISO-8859-1", 1252}, {"ISO8859-1", 1252}, {"CP1250", 1250},
      {"CP1251", 1251}, {"CP1252", 1252},   {"CP1253", 1253},     {"CP1254", 1254},    {"CP1256", 1256},
      {"GBK", 936},     {"GB2312", 936},    {"CP936", 936},       {"BIG5", 950},       {"CP950", 950},
      {"SJIS", 932},    {"SHIFT_JIS", 932}, {"CP932", 932},       {"EUC-KR", 949},     {"CP949", 949},
  };
  // Names match without regard to case but otherwise exactly, hence the entries for several
  // spellings of one codeset.
  for (const auto& entry : kCodesets) {
    if (strcasecmp(entry.name, codeset) == 0) return entry.codePage;
  }
  return 0;
}

// UTF-16 to 8-bit text through the host library's converters; false when it cannot.
bool Convert(uint32_t codePage, const char16_t* text, size_t units, std::string* out) {
  out->clear();
  if (units == 0) return true;
  if (codePage != kCodePageUtf8) return OsPortCodePageEncode(codePage, text, units, out);
  // A UTF-16 unit needs at most 3 bytes in UTF-8, as a surrogate pair takes 4 for its two units;
  // one byte more holds the terminator.
  std::string buffer(units * 3 + 1, '\0');
  const int n = CopyUtf8FromUnicode(&buffer[0], buffer.size(), text, static_cast<long>(units));
  if (n <= 0) return false;
  // Assigning from a C string drops the unused tail of the buffer.
  out->assign(buffer.c_str());
  return true;
}

size_t Units(const char16_t* text) {
  size_t n = 0;
  while (text && text[n]) ++n;
  return n;
}

// The entry of id in a block, null when empty.
const char16_t* Entry(const StringBlock* block, int id) {
  // A block holds 16 strings and blocks count from 1, so id 35 is entry 3 of block 3.
  const char16_t* text = block->entries[id % 16];
  return text && *text ? text : nullptr;
}

}  // namespace

uint16_t GetUiLanguage() {
  char name[256];
  const uint32_t language = OsPortUiLocaleName(name, sizeof name) ? OsLocaleLangIdFromName(name) : 0;
  if (!language) return kEnglishUs;
  // The locale table names some languages by their neutral row; a user's language is
  // always a specific one: the default sublanguage (PRC for Chinese).
  const uint16_t primary = language & 0x3FF;
  // A sublanguage of 0 is filled in: 0x0007 becomes 0x0407 and 0x0004 becomes 0x0804.
  if ((language >> 10) == 0) return MakeLanguage(primary, primary == 0x04 ? 2 : 1);
  return static_cast<uint16_t>(language);
}

// Reads the codeset between '.' and '@' of the locale name: "de_DE.ISO-8859-1@euro" gives 1252. A
// missing name, a missing codeset or an unknown one gives UTF-8.
uint32_t GetDefaultCodePage() {
  char name[256];
  if (!OsPortUiLocaleName(name, sizeof name)) return kCodePageUtf8;
  const char* dot = strchr(name, '.');
  if (!dot) return kCodePageUtf8;
  std::string codeset(dot + 1);
  codeset = codeset.substr(0, codeset.find('@'));
  const uint32_t codePage = CodePageOfCodeset(codeset.c_str());
  return codePage ? codePage : kCodePageUtf8;
}

// Folds regional variants into one table per language: 0x0C0A is looked up as 0x040A. Code page 0
// in the result tells the caller to use the default one.
LanguageChoice ChooseLanguage(uint16_t uiLanguage) {
  const uint16_t primary = uiLanguage & 0x3FF;
  const uint16_t sub = uiLanguage >> 10;
  uint16_t lookupSub = 1;
  uint32_t codePage = 0;
  switch (primary) {
    case 0x01: codePage = 1256; break;
    case 0x04:
      // Sublanguages 1, 3 and 5 of Chinese share table 0x0404 with code page 950; the others use
      // 0x0804 with 936.
      if (sub == 1 || sub == 3 || sub == 5) {
        codePage = 950;
      } else {
        lookupSub = 2;
        codePage = 936;
      }
      break;
    case 0x05:
    case 0x0E:
    case 0x15:
    case 0x18: codePage = 1250; break;
    case 0x08: codePage = 1253; break;
    case 0x11: codePage = 932; break;
    case 0x12: codePage = 949; break;
    case 0x19: codePage = 1251; break;
    case 0x1F: codePage = 1254; break;
    default: break;
  }
  return {MakeLanguage(primary, lookupSub), codePage};
}

// Expects text as LoadLocalizedString returns it. Text that is already UTF-8, or that cannot be
// decoded, comes back unchanged.
std::string LocalizedTextToUtf8(const char* text) {
  if (!text) return "";
  const uint32_t codePage = GetLocalizedCodePage();
  std::u16string wide;
  if (codePage == kCodePageUtf8 || !OsPortCodePageDecode(codePage, text, strlen(text), &wide)) return text;
  if (wide.empty()) return "";
  std::string utf8(wide.size() * 3 + 1, '\0');
  if (CopyUtf8FromUnicode(&utf8[0], utf8.size(), wide.c_str(), static_cast<long>(wide.size())) <= 0) return "";
  return utf8.c_str();
}

const char* GetLocalizedLocaleName() {
  static const struct {
    uint16_t language;
    const char* name;
  } kNames[] = {
      {0x0404, "zh_TW"}, {0x0405, "cs_CZ"}, {0x0407, "de_DE"}, {0x0409, "en_US"}, {0x040A, "es_ES"},
      {0x040C, "fr_FR"}, {0x0410, "it_IT"}, {0x0411, "ja_JP"}, {0x0412, "ko_KR"}, {0x0413, "nl_NL"},
      {0x0416, "pt_BR"}, {0x0419, "ru_RU"}, {0x041F, "tr_TR"}, {0x0804, "zh_CN"},
  };
  const uint16_t ui = GetUiLanguage();
  // The block that holds the title stands for the whole language: if it exists, the language
  // counts as present.
  const uint16_t block = IDS_APP_TITLE / 16 + 1;
  // The table LoadLocalizedString reads, else the first the system's loader finds.
  uint16_t found = 0;
  for (uint16_t language : {ChooseLanguage(ui).lookupLanguage, ui, MakeLanguage(ui & 0x3FF, 1), kEnglishUs}) {
    if (FindStringBlock(block, language)) {
      found = language;
      break;
    }
  }
  for (const auto& entry : kNames) {
    if (entry.language == found) return entry.name;
  }
  return "";
}

uint32_t GetLocalizedCodePage() {
  const LanguageChoice choice = ChooseLanguage(GetUiLanguage());
  // Without that table LoadLocalizedString falls back to texts in the default code page, so the
  // same code page is reported here.
  if (!FindStringBlock(IDS_APP_TITLE / 16 + 1, choice.lookupLanguage)) return GetDefaultCodePage();
  return choice.codePage ? choice.codePage : GetDefaultCodePage();
}

// Returns the number of bytes without the terminator. The size includes the terminator, and the
// buffer is zeroed first, so the result is ended in each case.
size_t LoadStringFallback(int id, char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  memset(buffer, 0, size);
  if (id < 0 || id > 0xFFFF) return 0;
  const uint16_t ui = GetUiLanguage();
  const uint16_t block = static_cast<uint16_t>(id / 16 + 1);
  const StringBlock* found = nullptr;
  for (uint16_t language : {ui, MakeLanguage(ui & 0x3FF, 1), kEnglishUs}) {
    if ((found = FindStringBlock(block, language)) != nullptr) break;
  }
  // The first language that has the block decides; if its entry is empty the result is empty and
  // no further language is tried.
  const char16_t* text = found ? Entry(found, id) : nullptr;
  size_t units = Units(text);
  const uint32_t codePage = GetDefaultCodePage();
  std::string converted;
  // Cut whole characters until the text fits; a surrogate pair goes as one.
  while (units > 0 && (!Convert(codePage, text, units, &converted) || converted.size() > size - 1)) {
    // A last unit from 0xDC00 to 0xDFFF is the second half of a pair, so both halves are removed
    // together.
    units -= (units >= 2 && text[units - 1] >= 0xDC00 && text[units - 1] <= 0xDFFF) ? 2 : 1;
    converted.clear();
  }
  memcpy(buffer, converted.data(), converted.size());
  return converted.size();
}

// The buffer must hold kLocalizedStringSize bytes, as no size is passed in. It is returned so that
// the call can be used as an argument.
char* LoadLocalizedString(int id, char* buffer) {
  if (!buffer) return buffer;
  const LanguageChoice choice = ChooseLanguage(GetUiLanguage());
  // The language is read again: the lookup takes its primary with the chosen sublanguage.
  const uint16_t language = MakeLanguage(GetUiLanguage() & 0x3FF, choice.lookupLanguage >> 10);
  const StringBlock* block =
      (id >= 0 && id <= 0xFFFF) ? FindStringBlock(static_cast<uint16_t>(id / 16 + 1), language) : nullptr;
  if (!block) {
    LoadStringFallback(id, buffer, kLocalizedStringSize);
    return buffer;
  }
  memset(buffer, 0, kLocalizedStringSize);
  const char16_t* text = Entry(block, id);
  // An empty entry in an existing block gives an empty text and does not go to the fallback.
  if (!text) return buffer;
  std::string converted;
  const uint32_t codePage = choice.codePage ? choice.codePage : GetDefaultCodePage();
  // A text that cannot be converted or is too long goes to the fallback, which shortens it until
  // it fits.
  if (!Convert(codePage, text, Units(text), &converted) || converted.empty() ||
      converted.size() > kLocalizedStringSize - 1) {
    LoadStringFallback(id, buffer, kLocalizedStringSize);
    return buffer;
  }
  // At most size minus 1 bytes are copied, so a 0 from the memset ends the string.
  memcpy(buffer, converted.data(), converted.size());
  return buffer;
}
