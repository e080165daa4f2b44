#pragma once
// The process-wide locale: the current language out of a fixed table of languages,
// and every text conversion between the current code page, UTF-16 and UTF-8.
// Languages are named by their index in s_oslanguagelookup (an eoslanguage value).
#include <cstddef>
#include <cstdint>

#include "hostlib/base/os_types.h"

constexpr int OS_LANGUAGE_COUNT = 132;
constexpr int OS_LANGUAGE_AUTO = 1;
constexpr int OS_LANGUAGE_ENUSA = 39;
constexpr int OS_LANGUAGE_END = 131;  // the end marker row
constexpr uint32_t OS_LANGUAGE_NOCODEPAGE = 9999;

// Row states.
enum : uint32_t {
  OS_LANGUAGE_STATE_USABLE = 0,    // never registered
  OS_LANGUAGE_STATE_INCLUDED = 1,  // a sublanguage of a registered primary
  OS_LANGUAGE_STATE_REGISTERED = 2,
  OS_LANGUAGE_STATE_UNSUPPORTED = 3,
};

// COsLocale::RegisterLanguage flags.
enum : uint32_t {
  OS_LANGUAGE_REGISTER_NEEDCODEPAGE = 1,  // refuse a language without a code page
  OS_LANGUAGE_REGISTER_SUBLANGS = 2,      // also include the language's sublanguages
  OS_LANGUAGE_REGISTER_DOCNAME = 4,       // the name is a documentation name; refuse rows without one
};

struct OsLanguageLookup {
  uint32_t link;  // the row's primary; a primary links to itself
  uint32_t state;
  const char* lexicon;
  uint32_t lLanguageId;
  uint32_t uiCodePage;
  const char* crtName;
  const char* docName;
  const char* culture;
  uint16_t twain;
  uint8_t rtl;
};

extern OsLanguageLookup s_oslanguagelookup[OS_LANGUAGE_COUNT];

class COsLocaleImpl;

class COsLocale {
 public:
  // Starts with en_usa and every row usable; sets g_poslocale.
  COsLocale();
  ~COsLocale();
  // False when the implementation could not be made.
  bool Ready() const { return m_poslocaleimpl != nullptr; }
  COsLocale(const COsLocale&) = delete;
  COsLocale& operator=(const COsLocale&) = delete;

  // Language selection: 0 done, 1 not found, 3 bad index.
  int GetCurrentLanguage();
  EOSSTS SetLanguage(const char* lexicon);
  EOSSTS SetLanguage(int index);
  EOSSTS SetLanguageFromTwain(uint16_t twain);
  EOSSTS RegisterLanguage(const char* name, uint32_t flags, bool reset);
  EOSSTS RegisterLanguage(int index, uint32_t flags, bool reset);
  int GetRegisteredLanguage(int index);
  // The language (or, with followNeutral, its primary) when registered, else 0; out
  // (may be null) receives its lexicon.
  int CheckLanguageAndNeutral(const char* lexicon, bool followNeutral, const char** out);
  int CheckLanguageAndNeutral(int index, bool followNeutral, const char** out);
  int GetLanguageId(const char* lexicon);
  const char* GetLanguageLexicon(int index);
  const char* GetCurrentLexicon();
  int GetLanguageRtl(const char* lexicon);
  EOSSTS GetLanguageLangId(const char* lexicon, uint32_t* langId);
  // The n-th language to try after the current one; mode 0 primary only, 1 also the
  // siblings, 2 also English last.
  int GetAlternateLanguage(int n, int mode);
  const char* GetAlternateLexicon(int n, int mode);
  const char* GetAlternateDocName(int n, int mode);
  const char* GetLanguageInfoXml();

  // Conversions: sizes in bytes for narrow and in UTF-16 units for wide destinations;
  // the destination is zeroed first and its last unit always stays zero. Each returns the
  // units written (the terminator included when the source runs to it), 0 on failure.
  [[nodiscard]] int CopyStringFromString(char* dest, size_t size, const char* src);
  [[nodiscard]] int CopyUnicodeFromString(char16_t* dest, size_t size, const char* src);
  [[nodiscard]] int CopyUnicodeFromMultibyte(char16_t* dest, size_t size, const char* src);
  [[nodiscard]] int CopyStringFromUnicode(char* dest, size_t size, const char16_t* src);
  [[nodiscard]] int CopyMultibyteFromUnicode(char* dest, size_t size, const char16_t* src);
  int CopyStringFromUtf8(char16_t* dest, size_t size, const char* src);
  // length in units, -1 up to the terminator; 0 gives an empty result.
  int CopyUtf8FromUnicode(char* dest, size_t size, const char16_t* src, long length);
  int CopyUtf8FromMultibyte(char* dest, size_t size, const char* src);
  int CopyMultibyteFromUtf8(char* dest, size_t size, const char* src);

 private:
  COsLocaleImpl* m_poslocaleimpl;
};

// The process's locale object; null while none exists.
extern COsLocale* g_poslocale;

// The object-free twins: the bounded copy (length + 1), UTF-8 to UTF-16, and UTF-16 to
// UTF-8 (a length of 0 fails).
[[nodiscard]] int CopyStringFromString(char* dest, size_t size, const char* src);
int CopyStringFromUtf8(char16_t* dest, size_t size, const char* src);
int CopyUtf8FromUnicode(char* dest, size_t size, const char16_t* src, long length);

// 1 metric, 2 U.S.: the forced setting when it is 1 or 2, else the user's locale.
int OsLocaleGetMeasurement();
// The same with the configured ForceMeasurement text (null when not set).
int OsLocaleMeasurementFrom(const char* forceMeasurement);

// True when some non-empty ';'-separated entry of list begins text, ignoring case.
bool OsLocaleMatchList(const char* list, const char* text);

// The row of a system language id: an exact match, else the first row of the same
// primary language, else en_usa.
int OsLocaleRowFromLangId(uint32_t langId);

// LANGID of a POSIX locale name ("de_CH.UTF-8" -> 0x0807) through the culture column;
// 0 when no row fits.
uint32_t OsLocaleLangIdFromName(const char* name);
