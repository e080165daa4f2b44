#pragma once
// The installer's texts in the user's interface language, as 8-bit text in the code
// page that suits the language. Stateless: every call reads the language afresh.
#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kLocalizedStringSize = 500;  // the caller's buffer: 499 bytes and the NUL
constexpr uint32_t kCodePageUtf8 = 65001;

// The user's interface language as a Windows language id, from the first non-empty of
// LC_ALL, LC_MESSAGES and LANG ("de_CH.UTF-8" gives 0x0807); 0x0409 when none names a
// language.
uint16_t GetUiLanguage();

// The text of string id in buffer (kLocalizedStringSize bytes); buffer itself. Never
// fails outright: the worst outcome is an empty text.
char* LoadLocalizedString(int id, char* buffer);

// The language whose table is looked up for an interface language, and the code page
// its texts are converted with (0 for the system's default 8-bit code page).
struct LanguageChoice {
  uint16_t lookupLanguage;
  uint32_t codePage;
};
LanguageChoice ChooseLanguage(uint16_t uiLanguage);

// The system's default 8-bit code page: the codeset of the interface locale name
// ("de_CH.ISO-8859-1" gives 1252), UTF-8 when absent or not one this program converts to.
uint32_t GetDefaultCodePage();

// The code page of the texts LoadLocalizedString gives for the current language, for
// the windows that show them.
uint32_t GetLocalizedCodePage();

// A text in the code page of GetLocalizedCodePage as UTF-8 ("" for null), so that it
// can meet a file name, which is UTF-8 here.
std::string LocalizedTextToUtf8(const char* text);

// The language whose table the texts come from (the chosen table, else the one the
// system's loader falls back to) as a locale name ("de_DE", "zh_TW"); "" for a language
// of no table here.
const char* GetLocalizedLocaleName();

// The system's own loader in place of the one the program's table misses: the block of
// the exact language, else of its sublanguage 1, else of 0x0409, converted with the
// default code page and cut to size - 1 bytes at a character boundary. The length.
size_t LoadStringFallback(int id, char* buffer, size_t size);
