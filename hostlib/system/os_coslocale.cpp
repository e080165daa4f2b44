/*
 * Text is converted between UTF-16, UTF-8 and the code page of the current language, and that
 * language is chosen from the rows of s_oslanguagelookup. COsLocale methods forward to
 * COsLocaleImpl, which remembers the current row, while the support state of each row lives in the
 * table and so is shared by all COsLocale objects. Constructing an object makes the rows usable,
 * RegisterLanguage with reset narrows them to a chosen set, and SetLanguage then resolves a
 * request against that set. Registration therefore belongs before selection, and selection before
 * any conversion that goes through the code page.
 */
#include "hostlib/system/os_coslocale.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_logline.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_format.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/codepage.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/locale.h"
#include "hostlib/port/memory.h"

// The argument is what the calling method returns when there is no implementation object, so it
// must suit that method's return type. Methods that reach through m_poslocaleimpl need this first,
// since the constructor stores whatever OS_NEW gave it.
#define IMPL_CHECK(fallback) OS_IMPL_CHECK(m_poslocaleimpl, 64, "m_poslocaleimpl is null...", fallback)

// Points to the most recently constructed COsLocale, and is null once that object is destroyed.
COsLocale* g_poslocale = nullptr;

// ---- conversions -------------------------------------------------------------------

namespace {

constexpr uint32_t kUtf8 = 65001;  // the code page number of UTF-8

// Counts 16-bit units, not characters: a surrogate pair counts as 2. The string must be non-null
// and terminated.
size_t Utf16Length(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Hands a converted text over as the platform conversion does into size - 1 units: all
// of it, or as much as fits with last error 122 and 0.
template <class C>
int Deliver(const std::basic_string<C>& text, C* dest, size_t size) {
  // The size must be at least 1, or this subtraction wraps; ToWide and FromWide refuse 0 before
  // they get here. The unit held back stays zero from their memset and ends the text. With length
  // -1 the terminator is part of the text as well, so "abc" is 4 units and needs a size of 5; with
  // size 4 only "abc" is copied and the result is 0.
  const size_t capacity = size - 1;
  if (text.empty() || text.size() > capacity) {
    memcpy(dest, text.data(), (text.size() < capacity ? text.size() : capacity) * sizeof(C));
    // An empty text counts as a failure too, so a result of 0 has two causes that only the last
    // error tells apart.
    OsSetLastError(text.empty() ? OS_ERROR_INVALID_PARAMETER : OS_ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(dest, text.data(), text.size() * sizeof(C));
  return static_cast<int>(text.size());
}

// Code page (or UTF-8) to UTF-16; length -1 converts the terminator too.
int ToWide(uint32_t codePage, const char* src, long length, char16_t* dest, size_t size) {
  if (!dest || !size) return OsSetLastError(OS_ERROR_INVALID_PARAMETER), 0;
  // Clearing comes before the source is checked, so a null source still leaves an empty string. It
  // also supplies the terminator when an explicit length brings none.
  memset(dest, 0, size * sizeof(char16_t));
  if (!src) return OsSetLastError(OS_ERROR_INVALID_PARAMETER), 0;
  const size_t n = length < 0 ? strlen(src) + 1 : static_cast<size_t>(length);
  std::u16string text;
  // A decoding failure returns directly and leaves the destination all zero, unlike an overflow in
  // Deliver, which leaves the part that fitted.
  if (codePage == kUtf8) text = OsUtf8ToUtf16(src, static_cast<long>(n));
  else if (!OsPortCodePageDecode(codePage, src, n, &text)) return 0;
  return Deliver(text, dest, size);
}

// UTF-16 to code page (or UTF-8); length -1 converts the terminator too.
int FromWide(uint32_t codePage, const char16_t* src, long length, char* dest, size_t size) {
  if (!dest || !size) return OsSetLastError(OS_ERROR_INVALID_PARAMETER), 0;
  memset(dest, 0, size);
  // A length of 0 is refused here, whereas ToWide lets it run on to Deliver, which reports the
  // same error for the empty text.
  if (!src || length == 0) return OsSetLastError(OS_ERROR_INVALID_PARAMETER), 0;
  const size_t n = length < 0 ? Utf16Length(src) + 1 : static_cast<size_t>(length);
  std::string text;
  if (codePage == kUtf8) text = OsUtf16ToUtf8(src, static_cast<long>(n));
  else if (!OsPortCodePageEncode(codePage, src, n, &text)) return 0;
  return Deliver(text, dest, size);
}

// Null does not count as empty: it goes on to the conversion, which refuses it and sets the last
// error.
bool IsEmpty(const char* s) { return s && !*s; }
bool IsEmpty(const char16_t* s) { return s && !*s; }

// Empty input gives an empty destination and 0 without touching the last error or the log. The 0
// alone thus does not tell a caller of the methods using this that something failed.
template <class C>
int EmptyResult(C* dest, size_t size) {
  if (dest && size) memset(dest, 0, size * sizeof(C));
  return 0;
}

// Narrow to narrow through a zeroed UTF-16 buffer of size units.
int TwoStep(uint32_t from, uint32_t to, char* dest, size_t size, const char* src, const char* failure) {
  // Checked before the memset and the calloc, both of which use these values.
  if (!dest || !size) {
    OS_LOG(64, failure, src);
    return 0;
  }
  memset(dest, 0, size);
  // UTF-8 takes at least one byte for each UTF-16 unit, so with UTF-8 as the target this buffer is
  // never the tighter limit. The result can fail to fit only where the destination would be too
  // small as well.
  auto* wide = static_cast<char16_t*>(calloc(size, sizeof(char16_t)));
  if (!wide) {
    OsPortNoteAllocationFailure();
    OS_LOG(64, "calloc failed...");
    return 0;
  }
  // Passing -1 both times carries the terminator through both steps, so the count returned
  // includes it. If the first step fails the destination stays zeroed; if the second overflows it
  // holds the part that fitted.
  int n = ToWide(from, src, -1, wide, size);
  if (n) n = FromWide(to, wide, -1, dest, size);
  if (!n) OS_LOG(64, failure, src);
  free(wide);
  return n;
}

}  // namespace

// The result counts the terminator, as the conversions with length -1 do: "abc" gives 4.
int CopyStringFromString(char* dest, size_t size, const char* src) {
  SStrCpy(dest, size, src);
  // After a refused argument the destination is untouched and may hold no terminator.
  if (!dest || !size || !src) return 0;
  return static_cast<int>(strnlen(dest, size)) + 1;
}

int CopyStringFromUtf8(char16_t* dest, size_t size, const char* src) {
  int n = ToWide(kUtf8, src, -1, dest, size);
  if (!n) OS_LOG(64, "CopyStringFromUtf8 failed <%s>", src);
  return n;
}

// A length of -1 converts up to and including the terminator. A positive length converts just that
// many units, and the count returned then has no terminator in it.
int CopyUtf8FromUnicode(char* dest, size_t size, const char16_t* src, long length) {
  int n = FromWide(kUtf8, src, length, dest, size);
  if (!n) OS_LOG(64, "WideCharToMultiByte failed...");
  return n;
}

// ---- the language table's logic ----------------------------------------------------

class COsLocaleImpl {
 public:
  // Row index used for the code page and as the default language. Only SetLanguage changes it, and
  // only to a row that Resolve accepted or to US English, so it can index the table unchecked.
  int m_current = OS_LANGUAGE_ENUSA;
  // Stays 0 until the first successful SetLanguage, so that a first request for the initial row is
  // still resolved against the row states.
  int m_set = 0;
  // Row found for the platform's UI locale; 0 means it has not been looked up yet.
  int m_system = 0;

  uint32_t CodePage() const { return s_oslanguagelookup[m_current].uiCodePage; }
  int Resolve(int index, bool follow);
  int GetCurrentLanguage();
  EOSSTS SetLanguage(int index);
  EOSSTS RegisterLanguage(int index, uint32_t flags, bool reset);
  void IncludeSublanguages(int index, uint32_t flags);
  int CheckLanguageAndNeutral(int index, bool followNeutral, const char** out);
  const char* GetLanguageLexicon(int index);
  std::vector<int> Alternates(int mode);
};

namespace {

// Makes no range check, so the index must be tested first.
const OsLanguageLookup& Row(int index) { return s_oslanguagelookup[index]; }

// First row in [from, end marker) whose field equals text, ignoring case; -1 when none.
int FindRow(int from, const char* text, const char* OsLanguageLookup::*field) {
  if (!text) return -1;
  for (int i = from; i < OS_LANGUAGE_END; ++i) {
    if (strcasecmp(Row(i).*field, text) == 0) return i;
  }
  return -1;
}

// Returns the first row whose id agrees with the wanted one in the mask's bits, or 0 for none. The
// search starts at row 1 because index 0 is the "not found" answer.
uint32_t LookUpLangId(uint32_t id, uint32_t mask) {
  for (int i = 1; i < OS_LANGUAGE_END; ++i) {
    OS_TRACE("s_oslanguagelookup[%d]: lLanguageId=0x%x uiCodePage=%d", i, Row(i).lLanguageId, Row(i).uiCodePage);
    if ((Row(i).lLanguageId & mask) == (id & mask)) return static_cast<uint32_t>(i);
  }
  return 0;
}

}  // namespace

// Finds the row that can serve a language: the row itself if its state allows, otherwise, with
// follow, the row it links to, and so on. The result 0 means none. The walk ends only at a row
// with a suitable state or one linked to itself, so links in the table must not form a longer
// loop.
int COsLocaleImpl::Resolve(int index, bool follow) {
  for (;;) {
    if (index < 0 || index > OS_LANGUAGE_END) {
      OS_LOG(64, "SetLanguage overflow...");
      return 0;
    }
    const uint32_t state = Row(index).state;
    // This relies on the numeric order of the state constants: whatever is not above REGISTERED is
    // accepted as it stands.
    if (state <= OS_LANGUAGE_STATE_REGISTERED) return index;
    if (state != OS_LANGUAGE_STATE_UNSUPPORTED) {
      OS_LOG(64, "SetLanguage invalid language state...");
      return 0;
    }
    const int link = static_cast<int>(Row(index).link);
    // A row that links to itself is the top of its group, so there is nowhere further to look.
    if (!follow || link == index) return 0;
    index = link;
  }
}

// The answer is kept for the life of the object, so a later change of the UI locale is not
// noticed. A locale name that cannot be read or matched gives id 0, which becomes US English.
int COsLocaleImpl::GetCurrentLanguage() {
  if (m_system) {
    OS_TRACE("GetCurrentLanguage: already set to %d", m_system);
    return m_system;
  }
  char name[128];
  const uint32_t id = OsPortUiLocaleName(name, sizeof name) ? OsLocaleLangIdFromName(name) : 0;
  OS_TRACE("GetUserDefaultUILanguage=0x%x", id);
  m_system = OsLocaleRowFromLangId(id);
  return m_system;
}

int OsLocaleRowFromLangId(uint32_t id) {
  uint32_t found = 0;
  // Id 0 stands for no language at all; it must not match the rows that carry no id.
  if (id) {
    OS_TRACE("Pass #1...primary and sublanguage, look for 0x%x", id);
    found = LookUpLangId(id, 0xFFFF);
    if (!found) {
      OS_TRACE("Pass #2...primary only, look for: 0x%x", id & 0x3FF);
      // The low ten bits of a Windows language id are the primary language. Canadian French,
      // 0x0C0C, reduces to 0x00C, so without a row of its own it gets the first row for any kind
      // of French.
      found = LookUpLangId(id, 0x3FF);
    }
  }
  return found ? static_cast<int>(found) : OS_LANGUAGE_ENUSA;
}

EOSSTS COsLocaleImpl::SetLanguage(int index) {
  // This shortcut skips Resolve, so row states changed by RegisterLanguage are not applied when
  // the current index is simply set again.
  if (m_set && index == m_current) {
    OS_TRACE("SetLanguage already %d", index);
    return OS_STS_SUCCESS;
  }
  // Both values ask for the system's language, which is then resolved like an explicit choice.
  if (index == 0 || index == OS_LANGUAGE_AUTO) {
    index = GetCurrentLanguage();
  } else if (index < 2 || index >= OS_LANGUAGE_END) {
    OS_LOG(1, "SetLanguage bad arg...");
    return OS_STS_INVALID;
  }
  // An unsupported language falls back along its links and finally to US English, so a valid index
  // always succeeds. Callers who need to know which language took effect must ask for the current
  // one.
  int resolved = Resolve(index, true);
  if (!resolved) {
    OS_TRACE("SetLanguage: not supported, so use English");
    resolved = OS_LANGUAGE_ENUSA;
  }
  m_current = resolved;
  m_set = 1;
  return OS_STS_SUCCESS;
}

// Marks one row as registered and, on request, its sublanguages as included. A row that fails the
// code page or documentation name condition is skipped, yet the call returns success; a reset
// asked for in the same call has been carried out by then.
EOSSTS COsLocaleImpl::RegisterLanguage(int index, uint32_t flags, bool reset) {
  if (index < 0 || index > OS_LANGUAGE_END) {
    OS_LOG(1, "RegisterLanguage bad arg (%d)...", index);
    return OS_STS_INVALID;
  }
  OS_TRACE("RegisterLanguage: %d %d", index, reset ? 1 : 0);
  if (reset) {
    OS_TRACE("RegisterLanguage: initialize all languages to not supported");
    // The current language is left alone here, even if its own row becomes unsupported.
    for (int i = 0; i < OS_LANGUAGE_END; ++i) s_oslanguagelookup[i].state = OS_LANGUAGE_STATE_UNSUPPORTED;
    s_oslanguagelookup[OS_LANGUAGE_AUTO].state = OS_LANGUAGE_STATE_INCLUDED;
  }
  OsLanguageLookup& row = s_oslanguagelookup[index];
  if ((flags & OS_LANGUAGE_REGISTER_NEEDCODEPAGE) && row.uiCodePage == OS_LANGUAGE_NOCODEPAGE) {
    OS_TRACE("RegisterLanguage: not a valid code page");
    return OS_STS_SUCCESS;
  }
  if ((flags & OS_LANGUAGE_REGISTER_DOCNAME) && !*row.docName) {
    OS_TRACE("RegisterLanguage: documentation name is blank");
    return OS_STS_SUCCESS;
  }
  row.state = OS_LANGUAGE_STATE_REGISTERED;
  if (!(flags & OS_LANGUAGE_REGISTER_SUBLANGS)) {
    // Only a row linked to itself heads a group; a sublanguage has no rows below it to include.
    OS_TRACE("RegisterLanguage: caller doesn't want sublangs");
  } else if (static_cast<int>(row.link) != index) {
    OS_TRACE("RegisterLanguage: at sublangs, so we are done");
  } else {
    IncludeSublanguages(index, flags);
  }
  return OS_STS_SUCCESS;
}

// Depends on the table's order: sublanguages must follow their primary row directly, because the
// walk stops at the first row that links elsewhere. With a primary at 10 and rows 11 and 12 linked
// to 10, a row 14 linked to 10 would be missed if 13 belonged to another group.
void COsLocaleImpl::IncludeSublanguages(int index, uint32_t flags) {
  for (int i = index + 1; i < OS_LANGUAGE_END && static_cast<int>(Row(i).link) == index; ++i) {
    OsLanguageLookup& sub = s_oslanguagelookup[i];
    // An explicit registration outranks inclusion and must not be lowered, since
    // CheckLanguageAndNeutral accepts only registered rows.
    if (sub.state == OS_LANGUAGE_STATE_REGISTERED) continue;
    if ((flags & OS_LANGUAGE_REGISTER_NEEDCODEPAGE) && sub.uiCodePage == OS_LANGUAGE_NOCODEPAGE) {
      OS_TRACE("RegisterLanguage: sublang %d's code page is not valid", i);
    } else if ((flags & OS_LANGUAGE_REGISTER_DOCNAME) && !*sub.docName) {
      OS_TRACE("RegisterLanguage: sublang %d's documentation name is blank", i);
    } else {
      OS_TRACE("RegisterLanguage: include sublang at %d (%s)", i, sub.lexicon);
      sub.state = OS_LANGUAGE_STATE_INCLUDED;
    }
  }
}

// Returns the registered row that covers the language, either itself or the one it links to, and 0
// for none. Included and usable rows do not count as registered. Only one link is followed, and
// *out is written only on success.
int COsLocaleImpl::CheckLanguageAndNeutral(int index, bool followNeutral, const char** out) {
  if (index < 0 || index >= OS_LANGUAGE_END) {
    OS_LOG(1, "CheckLanguageAndNeutral bad arg (%d)...", index);
    return 0;
  }
  OS_TRACE("CheckLanguageAndNeutral: %d %d", index, out ? 1 : 0);
  if (Row(index).state == OS_LANGUAGE_STATE_REGISTERED) {
    OS_TRACE("CheckLanguageAndNeutral: given language is supported");
    if (out) *out = Row(index).lexicon;
    return index;
  }
  if (!followNeutral) return 0;
  const int link = static_cast<int>(Row(index).link);
  if (link >= OS_LANGUAGE_END) {
    OS_LOG(1, "CheckLanguageAndNeutral bad arg (%d)...", link);
    return 0;
  }
  if (link == index) {
    OS_TRACE("CheckLanguageAndNeutral: at neutral and it is not supported");
    return 0;
  }
  if (Row(link).state != OS_LANGUAGE_STATE_REGISTERED) return 0;
  OS_TRACE("CheckLanguageAndNeutral: neutral is supported (%d)", link);
  if (out) *out = Row(link).lexicon;
  return link;
}

// An included row is passed over in favour of the row it links to, so a sublanguage that came in
// with its primary reports the primary's lexicon. Index 0 stands for the current language, and
// "en_usa" is the answer when the walk finds nothing.
const char* COsLocaleImpl::GetLanguageLexicon(int index) {
  if (index == 0) index = m_current;
  for (;;) {
    if (index < 0 || index > OS_LANGUAGE_END) break;
    const uint32_t state = Row(index).state;
    if (state == OS_LANGUAGE_STATE_USABLE || state == OS_LANGUAGE_STATE_REGISTERED) return Row(index).lexicon;
    const int link = static_cast<int>(Row(index).link);
    if (link < 0 || link >= OS_LANGUAGE_END) {
      OS_LOG(1, "SetLanguage out of range...");
      return "en_usa";
    }
    if (link == index) break;
    index = link;
  }
  OS_LOG(64, "GetLanguageLexicon: language not supported %d", m_current);
  return "en_usa";
}

// Builds the order in which to try languages: the current one, its primary, then for a nonzero
// mode the group's other supported rows, and for mode 2 US English last. With primary 10, rows 11
// and 12 linked to it, all usable, and 11 current, mode 0 gives 11, 10; mode 1 gives 11, 10, 12;
// mode 2 adds US English.
std::vector<int> COsLocaleImpl::Alternates(int mode) {
  std::vector<int> list{m_current};
  const int primary = static_cast<int>(Row(m_current).link);
  // If neither the primary nor what it links to is supported, this entry is 0.
  if (primary != m_current) list.push_back(Resolve(primary, true));
  if (mode == 0) return list;
  for (int i = primary + 1; i < OS_LANGUAGE_END && static_cast<int>(Row(i).link) == primary; ++i) {
    // Resolved without following links, because a fallback would lead back to the primary already
    // considered above.
    if (i != m_current && Resolve(i, false)) list.push_back(i);
  }
  // When US English is the primary, the steps above have already dealt with it.
  if (mode == 2 && primary != OS_LANGUAGE_ENUSA) list.push_back(OS_LANGUAGE_ENUSA);
  return list;
}

// ---- the handle ----------------------------------------------------------------------

COsLocale::COsLocale() : m_poslocaleimpl(OS_NEW(COsLocaleImpl)) {
  // The states belong to the table, not the object, so constructing another COsLocale discards the
  // registrations made before it.
  for (OsLanguageLookup& row : s_oslanguagelookup) row.state = OS_LANGUAGE_STATE_USABLE;
  g_poslocale = this;
}

COsLocale::~COsLocale() {
  // Destroying an older object must not hide a newer one that has taken over the global pointer.
  if (g_poslocale == this) g_poslocale = nullptr;
  OS_DELETE(m_poslocaleimpl);
}

int COsLocale::GetCurrentLanguage() {
  IMPL_CHECK(OS_LANGUAGE_ENUSA);
  return m_poslocaleimpl->GetCurrentLanguage();
}

EOSSTS COsLocale::SetLanguage(int index) {
  IMPL_CHECK(OS_STS_FAIL);
  return m_poslocaleimpl->SetLanguage(index);
}

EOSSTS COsLocale::SetLanguage(const char* lexicon) {
  IMPL_CHECK(OS_STS_FAIL);
  OS_TRACE("SetLanguage(%s)", lexicon);
  // The search begins at 1 because row 0, passed on as an index, would ask for the system's
  // language.
  const int index = FindRow(1, lexicon, &OsLanguageLookup::lexicon);
  if (index < 0) {
    OS_LOG(1, "SetLanguage could not find language %s", lexicon);
    return OS_STS_FAIL;
  }
  OS_TRACE("eoslanguage = %d", index);
  return m_poslocaleimpl->SetLanguage(index);
}

EOSSTS COsLocale::SetLanguageFromTwain(uint16_t twain) {
  IMPL_CHECK(OS_STS_FAIL);
  OS_TRACE("SetLanguageFromTwain(%d)", twain);
  // If several rows share a TWAIN number, the first one is set.
  for (int i = 1; i < OS_LANGUAGE_END; ++i) {
    if (Row(i).twain == twain) return m_poslocaleimpl->SetLanguage(i);
  }
  OS_LOG(1, "SetLanguageFromTwain could not find TWAIN language %d", twain);
  return OS_STS_FAIL;
}

EOSSTS COsLocale::RegisterLanguage(const char* name, uint32_t flags, bool reset) {
  IMPL_CHECK(OS_STS_FAIL);
  const bool byDocName = (flags & OS_LANGUAGE_REGISTER_DOCNAME) != 0;
  // The flag does double duty: it selects the column the name is looked up in, and it makes rows
  // without a documentation name ineligible.
  const int index = FindRow(0, name, byDocName ? &OsLanguageLookup::docName : &OsLanguageLookup::lexicon);
  if (index < 0) {
    OS_TRACE("RegisterLanguage not found (%s)...", name);
    return OS_STS_INVALID;
  }
  return m_poslocaleimpl->RegisterLanguage(index, flags, reset);
}

EOSSTS COsLocale::RegisterLanguage(int index, uint32_t flags, bool reset) {
  IMPL_CHECK(OS_STS_FAIL);
  return m_poslocaleimpl->RegisterLanguage(index, flags, reset);
}

// Steps through the supported languages: start with 0, pass each result back in, and stop at 0.
// Rows that are merely usable are not listed, so before any registration there is nothing to find.
int COsLocale::GetRegisteredLanguage(int index) {
  IMPL_CHECK(0);
  if (index < 0 || index >= OS_LANGUAGE_END) {
    OS_LOG(1, "GetRegisteredLanguage bad arg (%d)...", index);
    return 0;
  }
  for (int i = index + 1; i < OS_LANGUAGE_END; ++i) {
    if (Row(i).state == OS_LANGUAGE_STATE_INCLUDED || Row(i).state == OS_LANGUAGE_STATE_REGISTERED) {
      OS_TRACE("GetRegisteredLanguage supported language %d", i);
      return i;
    }
  }
  OS_TRACE("GetRegisteredLanguage no more supported languages (%d)...", index);
  return 0;
}

int COsLocale::CheckLanguageAndNeutral(const char* lexicon, bool followNeutral, const char** out) {
  IMPL_CHECK(0);
  const int index = FindRow(0, lexicon, &OsLanguageLookup::lexicon);
  if (index < 0) {
    OS_LOG(1, "CheckLanguageAndNeutral not found (%s)...", lexicon);
    return 0;
  }
  return m_poslocaleimpl->CheckLanguageAndNeutral(index, followNeutral, out);
}

int COsLocale::CheckLanguageAndNeutral(int index, bool followNeutral, const char** out) {
  IMPL_CHECK(0);
  return m_poslocaleimpl->CheckLanguageAndNeutral(index, followNeutral, out);
}

// A null lexicon asks for the current language. An unknown one gives 0.
int COsLocale::GetLanguageId(const char* lexicon) {
  IMPL_CHECK(0);
  if (!lexicon) return m_poslocaleimpl->m_current;
  const int index = FindRow(0, lexicon, &OsLanguageLookup::lexicon);
  if (index < 0) {
    OS_LOG(1, "GetLanguageId: not found (%s)...", lexicon);
    return 0;
  }
  return index;
}

const char* COsLocale::GetLanguageLexicon(int index) {
  IMPL_CHECK("en_usa");
  return m_poslocaleimpl->GetLanguageLexicon(index);
}

const char* COsLocale::GetCurrentLexicon() {
  IMPL_CHECK("en_usa");
  return Row(m_poslocaleimpl->m_current).lexicon;
}

// The result 0 covers both a left-to-right language and a lexicon that is not in the table.
int COsLocale::GetLanguageRtl(const char* lexicon) {
  IMPL_CHECK(0);
  OS_TRACE("GetLanguageRtl(%s)", lexicon ? lexicon : "null");
  if (!lexicon) {
    const int rtl = Row(m_poslocaleimpl->m_current).rtl;
    OS_TRACE("rtl = %d", rtl);
    return rtl;
  }
  const int index = FindRow(1, lexicon, &OsLanguageLookup::lexicon);
  if (index < 0) {
    OS_LOG(64, "GetLanguageRtl: language not found %s", lexicon);
    return 0;
  }
  OS_TRACE("eoslanguage = %d, rtl = %d", index, Row(index).rtl);
  return Row(index).rtl;
}

// A row without a language id counts as a failure, and *langId is then left unchanged.
EOSSTS COsLocale::GetLanguageLangId(const char* lexicon, uint32_t* langId) {
  IMPL_CHECK(OS_STS_FAIL);
  const int index = lexicon ? FindRow(0, lexicon, &OsLanguageLookup::lexicon) : m_poslocaleimpl->m_current;
  if (index < 0 || !langId || Row(index).lLanguageId == 0) return OS_STS_FAIL;
  *langId = Row(index).lLanguageId;
  return OS_STS_SUCCESS;
}

int COsLocale::GetAlternateLanguage(int n, int mode) {
  IMPL_CHECK(0);
  const std::vector<int> list = m_poslocaleimpl->Alternates(mode);
  // An index past the end gives 0, which the lexicon and documentation name variants turn into
  // null.
  return n >= 0 && static_cast<size_t>(n) < list.size() ? list[static_cast<size_t>(n)] : 0;
}

const char* COsLocale::GetAlternateLexicon(int n, int mode) {
  const int index = GetAlternateLanguage(n, mode);
  return index ? Row(index).lexicon : nullptr;
}

const char* COsLocale::GetAlternateDocName(int n, int mode) {
  const int index = GetAlternateLanguage(n, mode);
  return index ? Row(index).docName : nullptr;
}

const char* COsLocale::GetLanguageInfoXml() {
  static char s_info[512];
  // No row has index -1, so the first call always fills the buffer.
  static int s_infoFor = -1;
  IMPL_CHECK(s_info);
  const int current = m_poslocaleimpl->m_current;
  // The text is rebuilt only when the current row differs from the one it was made for. The
  // pointer returned refers to the static buffer, so a call after a language change overwrites
  // text handed out earlier.
  if (current != s_infoFor) {
    const OsLanguageLookup& row = Row(current);
    SStrPrintf(s_info, sizeof s_info,
               "\t\t<languageinfo>\n\t\t\t<language>%s</language>\n\t\t\t<languagefolder><![CDATA[%s]]>"
               "</languagefolder>\n\t\t\t<languageiso>%s</languageiso>\n\t\t\t<languagertl>%s</languagertl>\n"
               "\t\t</languageinfo>\n",
               row.lexicon, row.docName, row.culture, row.rtl ? "true" : "false");
    s_infoFor = current;
  }
  return s_info;
}

// ---- conversions through the current code page -----------------------------------------

int COsLocale::CopyStringFromString(char* dest, size_t size, const char* src) {
  return ::CopyStringFromString(dest, size, src);
}

int COsLocale::CopyUnicodeFromString(char16_t* dest, size_t size, const char* src) {
  IMPL_CHECK(0);
  if (IsEmpty(src)) return EmptyResult(dest, size);
  int n = ToWide(m_poslocaleimpl->CodePage(), src, -1, dest, size);
  if (!n) OS_LOG(64, "CopyUnicodeFromString failed <%s>", src);
  return n;
}

// Unlike CopyUnicodeFromString, an empty source is not singled out: its terminator is converted
// like any other character and counted in the result.
int COsLocale::CopyUnicodeFromMultibyte(char16_t* dest, size_t size, const char* src) {
  IMPL_CHECK(0);
  int n = ToWide(m_poslocaleimpl->CodePage(), src, -1, dest, size);
  if (!n) OS_LOG(64, "CopyUnicodeFromMultibyte failed <%s>", src);
  return n;
}

int COsLocale::CopyStringFromUnicode(char* dest, size_t size, const char16_t* src) {
  IMPL_CHECK(0);
  if (IsEmpty(src)) return EmptyResult(dest, size);
  int n = FromWide(m_poslocaleimpl->CodePage(), src, -1, dest, size);
  if (!n) OS_LOG(1, "CopyStringFromUnicode failed <%S>", src);
  return n;
}

// Treats an empty source as text to convert, so its terminator counts, where CopyStringFromUnicode
// would return 0.
int COsLocale::CopyMultibyteFromUnicode(char* dest, size_t size, const char16_t* src) {
  IMPL_CHECK(0);
  int n = FromWide(m_poslocaleimpl->CodePage(), src, -1, dest, size);
  if (!n) OS_LOG(64, "CopyMultibyteFromUnicode failed <%S>", src);
  return n;
}

int COsLocale::CopyStringFromUtf8(char16_t* dest, size_t size, const char* src) {
  return ::CopyStringFromUtf8(dest, size, src);
}

int COsLocale::CopyUtf8FromUnicode(char* dest, size_t size, const char16_t* src, long length) {
  // Handled here because the free function would treat a length of 0 as an invalid parameter and
  // log a failure.
  if (length == 0) return EmptyResult(dest, size);
  return ::CopyUtf8FromUnicode(dest, size, src, length);
}

int COsLocale::CopyUtf8FromMultibyte(char* dest, size_t size, const char* src) {
  IMPL_CHECK(0);
  if (IsEmpty(src)) return EmptyResult(dest, size);
  return TwoStep(m_poslocaleimpl->CodePage(), kUtf8, dest, size, src, "WideCharToMultiByte overflow...<%s>");
}

int COsLocale::CopyMultibyteFromUtf8(char* dest, size_t size, const char* src) {
  IMPL_CHECK(0);
  if (IsEmpty(src)) return EmptyResult(dest, size);
  return TwoStep(kUtf8, m_poslocaleimpl->CodePage(), dest, size, src, "MultiByteToWideChar overflow...<%s>");
}

// ---- free helpers ------------------------------------------------------------------------

int OsLocaleGetMeasurement() {
  return OsLocaleMeasurementFrom(OsCfgValue(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEMEASUREMENT, nullptr));
}

int OsLocaleMeasurementFrom(const char* forceMeasurement) {
  if (forceMeasurement) {
    // Base 0 also accepts hexadecimal and octal forms, so "0x2" forces 2. A value other than 1 or
    // 2, including text that is no number, leaves the choice to the platform.
    const long forced = strtol(forceMeasurement, nullptr, 0);
    if (forced == 1 || forced == 2) return static_cast<int>(forced);
  }
  const char digit = OsPortMeasurementDigit();
  if (digit == '0') return 1;
  if (digit == '1') return 2;
  OS_LOG(1, "GetLocaleInfo failed...%d", digit);
  return 2;
}

// Each entry of the semicolon-separated list is a prefix to look for, ignoring case: "en;fr"
// matches "French" through its second entry. An entry longer than the text cannot match.
bool OsLocaleMatchList(const char* list, const char* text) {
  if (!list || !text) return false;
  for (const char* entry = list; *entry;) {
    const char* end = strchr(entry, ';');
    const size_t n = end ? static_cast<size_t>(end - entry) : strlen(entry);
    // Empty entries, as in "en;;fr", are skipped; comparing zero characters would match every
    // text.
    if (n > 0 && strncasecmp(entry, text, n) == 0) return true;
    if (!end) break;
    entry = end + 1;
  }
  return false;
}

// Turns a POSIX locale name into a language id. "de_AT.UTF-8" is split into "de" and "AT" and
// looked up as "de-AT"; if no row has that culture, the first self-linked row whose culture starts
// with "de-" supplies the id.
uint32_t OsLocaleLangIdFromName(const char* name) {
  if (!name) return 0;
  // "ll_CC.codeset@modifier" -> "ll-CC"
  std::string language, territory;
  const char* p = name;
  while (*p && *p != '_' && *p != '.' && *p != '@') language += *p++;
  if (*p == '_') {
    ++p;
    while (*p && *p != '.' && *p != '@') territory += *p++;
  }
  // The C and POSIX locales name no language; the 0 makes OsLocaleRowFromLangId choose US English.
  if (language.empty() || language == "C" || language == "POSIX") return 0;
  if (!territory.empty()) {
    const int exact = FindRow(2, (language + "-" + territory).c_str(), &OsLanguageLookup::culture);
    if (exact > 0) return Row(exact).lLanguageId;
  }
  // A country the table does not list: the language's primary row.
  const std::string prefix = language + "-";
  for (int i = 2; i < OS_LANGUAGE_END; ++i) {
    // The hyphen in the prefix keeps a short language code from matching a longer one that begins
    // with the same letters.
    if (static_cast<int>(Row(i).link) == i && strncasecmp(Row(i).culture, prefix.c_str(), prefix.size()) == 0) {
      return Row(i).lLanguageId;
    }
  }
  return 0;
}
