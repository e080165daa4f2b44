// The configuration dump: everything the store knows written to one text file for
// support, in a fixed layout so that files from different machines compare line by line.
#include <cctype>
#include <cstring>
#include <string>

#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/env.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costime.h"

namespace {

// Control characters written as escapes, so that a value never breaks or forges a line:
// "\r", "\n", "\t", else "\x" and two hex digits.
std::string EscapeControls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // The cast matters where plain char is signed: a byte such as 0xC3 would be negative there,
    // fall below 0x20 and be escaped. As unsigned it passes through unchanged, so UTF-8 text
    // survives byte for byte.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) {
      out += c;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      // The high four bits give the first digit and the low four the second: byte 0x1B has 1 and
      // 11, so it is written as \x1b. Since there are always two digits, text that follows cannot
      // be read as part of the escape.
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

// Wraps the open file so that callers can write line after line without checking each one. The
// first failure sets m_failed, nothing clears it, and later writes are still attempted;
// COsCfg::Dump asks once at the end. The file is borrowed: it has to outlive this object, and
// closing it stays with the caller.
class DumpFile {
 public:
  explicit DumpFile(COsFile* file) : m_file(file) {}
  // Writes the text as it is, with no format processing. Text that comes from outside, such as an
  // environment entry, has to go this way, because a '%' in it would be taken for a conversion if
  // it were passed to Line as the format.
  void Text(const char* text) {
    uint32_t written = 0;
    if (m_file->Write(text, static_cast<uint32_t>(strlen(text)), &written) != OS_STS_SUCCESS) m_failed = true;
  }
  // The format is handed on at run time, so the caller has to match each conversion to its
  // argument's type. That is why the fact tables below pair every format with the kind of value it
  // takes.
  template <typename... Args>
  void Line(const char* format, Args... args) {
    if (m_file->Printf(format, args...) < 0) m_failed = true;
  }
  // Pads the name to 48 columns so that the values line up; a longer name is not cut but pushes
  // its value to the right. A null value and an empty one both come out as <>. The escaped copy is
  // a temporary that lives until the Line call has returned, so its c_str() is valid throughout
  // the write.
  void Value(const char* name, const char* value) {
    Line("%-48s <%s>\r\n", name, EscapeControls(value ? value : "").c_str());
  }
  // Whether any write of the dump failed.
  bool Failed() const { return m_failed; }

 private:
  COsFile* m_file;
  bool m_failed = false;
};

// Searches the tag table up to the row whose szName is null. The identifier is looked up by the
// row's position, not by the tag number. The result may point into scratch, so it has to be used
// before scratch is written again; Items uses it up within the same statement.
const char* TagName(uint32_t number, char* scratch, size_t size) {
  for (size_t row = 0; g_aoscfgtag[row].szName; ++row) {
    if (g_aoscfgtag[row].u32Number == number) return OsCfgTagIdentifier(row);
  }
  // A number without a row still gets a name, so its line is not lost: 275 would show as 0x000113.
  // Even a full 32-bit number takes ten characters and the terminator, which fits the 16 bytes
  // callers pass.
  SStrPrintf(scratch, size, "0x%06x", number);
  return scratch;
}

// Writes the system, memory and processor facts in table order. Each label, with its dots, is part
// of the format string, so changing a label or moving a row changes the layout that dumps are
// compared by.
void Facts(DumpFile* out) {
  static const struct {
    const char* format;
    uint32_t index;
  } kTexts[] = {{"OS_CFGINFO_OS_BUILDSTRING.............%s\r\n", OS_CFGINFO_OS_BUILDSTRING},
                {"OS_CFGINFO_OS_NAMESTRING..............%s\r\n", OS_CFGINFO_OS_NAMESTRING},
                {"OS_CFGINFO_OS_VERSIONSTRING...........%s\r\n", OS_CFGINFO_OS_VERSIONSTRING},
                {"OS_CFGINFO_OS_KERNELVERSIONSTRING.....%s\r\n", OS_CFGINFO_OS_KERNELVERSIONSTRING},
                {"OS_CFGINFO_OS_USERNAME................%s\r\n", OS_CFGINFO_OS_USERNAME}};
  for (const auto& fact : kTexts) out->Line(fact.format, COsCfg::InfoGetString(fact.index, 0, false));
  static const struct {
    const char* format;
    uint32_t index;
  } kMemory[] = {{"OS_CFGINFO_MEM_TOTALPHYSICAL..........%llu\r\n", OS_CFGINFO_MEM_TOTALPHYSICAL},
                 {"OS_CFGINFO_MEM_AVAILABLEPHYSICAL......%llu\r\n", OS_CFGINFO_MEM_AVAILABLEPHYSICAL},
                 {"OS_CFGINFO_MEM_TOTALVIRTUAL...........%llu\r\n", OS_CFGINFO_MEM_TOTALVIRTUAL},
                 {"OS_CFGINFO_MEM_AVAILABLEVIRTUAL.......%llu\r\n", OS_CFGINFO_MEM_AVAILABLEVIRTUAL},
                 {"OS_CFGINFO_MEM_TOTALPAGEFILE..........%llu\r\n", OS_CFGINFO_MEM_TOTALPAGEFILE},
                 {"OS_CFGINFO_MEM_AVAILABLEPAGEFILE......%llu\r\n", OS_CFGINFO_MEM_AVAILABLEPAGEFILE}};
  for (const auto& fact : kMemory) {
    // The cast makes the argument exactly the type %llu reads, whichever 64-bit integer type the
    // getter returns.
    out->Line(fact.format, static_cast<unsigned long long>(COsCfg::InfoGetLongLong(fact.index, 0, false)));
  }
  out->Line("OS_CFGINFO_MEM_LOAD...................%lu\r\n",
            static_cast<unsigned long>(COsCfg::InfoGetLong(OS_CFGINFO_MEM_LOAD, 0, false)));
  static const struct {
    const char* format;
    uint32_t index;
    int kind;  // 0 number, 1 bool, 2 text
  } kCpu[] = {{"OS_CFGINFO_CPU_CACHESIZE..............%d\r\n", OS_CFGINFO_CPU_CACHESIZE, 0},
              {"OS_CFGINFO_CPU_FAMILY.................%d\r\n", OS_CFGINFO_CPU_FAMILY, 0},
              {"OS_CFGINFO_CPU_IS_3DNOW...............%d\r\n", OS_CFGINFO_CPU_IS_3DNOW, 1},
              {"OS_CFGINFO_CPU_IS_FPU.................%d\r\n", OS_CFGINFO_CPU_IS_FPU, 1},
              {"OS_CFGINFO_CPU_IS_HYPERTHREADING......%d\r\n", OS_CFGINFO_CPU_IS_HYPERTHREADING, 1},
              {"OS_CFGINFO_CPU_IS_MMX.................%d\r\n", OS_CFGINFO_CPU_IS_MMX, 1},
              {"OS_CFGINFO_CPU_IS_POPCNT..............%d\r\n", OS_CFGINFO_CPU_IS_POPCNT, 1},
              {"OS_CFGINFO_CPU_IS_SSE.................%d\r\n", OS_CFGINFO_CPU_IS_SSE, 1},
              {"OS_CFGINFO_CPU_IS_SSE2................%d\r\n", OS_CFGINFO_CPU_IS_SSE2, 1},
              {"OS_CFGINFO_CPU_IS_SSE3................%d\r\n", OS_CFGINFO_CPU_IS_SSE3, 1},
              {"OS_CFGINFO_CPU_IS_SSE41...............%d\r\n", OS_CFGINFO_CPU_IS_SSE41, 1},
              {"OS_CFGINFO_CPU_IS_SSE42...............%d\r\n", OS_CFGINFO_CPU_IS_SSE42, 1},
              {"OS_CFGINFO_CPU_IS_SSE4A...............%d\r\n", OS_CFGINFO_CPU_IS_SSE4A, 1},
              {"OS_CFGINFO_CPU_LEVEL..................%d\r\n", OS_CFGINFO_CPU_LEVEL, 0},
              {"OS_CFGINFO_CPU_MACHINEBITS............%d\r\n", OS_CFGINFO_CPU_MACHINEBITS, 0},
              {"OS_CFGINFO_CPU_MHZ....................%d\r\n", OS_CFGINFO_CPU_MHZ, 0},
              {"OS_CFGINFO_CPU_MODEL..................%d\r\n", OS_CFGINFO_CPU_MODEL, 0},
              {"OS_CFGINFO_CPU_MODELSTRING............%s\r\n", OS_CFGINFO_CPU_MODELSTRING, 2},
              {"OS_CFGINFO_CPU_PROCESSBITS............%d\r\n", OS_CFGINFO_CPU_PROCESSBITS, 0},
              {"OS_CFGINFO_CPU_STEPPING...............%d\r\n", OS_CFGINFO_CPU_STEPPING, 0},
              {"OS_CFGINFO_CPU_TOTAL..................%d\r\n", OS_CFGINFO_CPU_TOTAL, 0},
              {"OS_CFGINFO_CPU_VENDORSTRING...........%s\r\n", OS_CFGINFO_CPU_VENDORSTRING, 2},
              {"OS_CFGINFO_CPU_HYPERVENDORSTRING......%s\r\n", OS_CFGINFO_CPU_HYPERVENDORSTRING, 2}};
  // The kind picks the getter and has to agree with the row's format: 2 goes with %s, 0 and 1 with
  // %d. A new row with the wrong pairing would compile and then make Printf read its argument as
  // the wrong type.
  for (const auto& fact : kCpu) {
    if (fact.kind == 2) {
      out->Line(fact.format, COsCfg::InfoGetString(fact.index, 0, false));
    } else {
      // Both number and bool rows end up in one int, which is what %d expects; a bool therefore
      // prints as 0 or 1.
      const int value =
          fact.kind == 1 ? COsCfg::InfoGetBool(fact.index, 0, false) : COsCfg::InfoGetLong(fact.index, 0, false);
      out->Line(fact.format, value);
    }
  }
}

// Writes one line for every tag in three fixed ranges, whether or not the tag has a value, so the
// number of lines does not depend on the configuration. The bounds are plain numbers that have to
// follow the tag numbering: a tag added outside them does not appear in the dump.
void Items(COsCfgImpl* impl, DumpFile* out) {
  char scratch[16];
  out->Text("\r\n*** OS Library Items *************************************\r\n");
  out->Text("\r\nOS_CFGSECTION_MAIN\r\n");
  for (uint32_t tag = 1; tag <= 275; ++tag) out->Value(TagName(tag, scratch, sizeof scratch), impl->Get(1, tag));
  out->Text("\r\nOS_CFGSECTION_SUPPORTEDSIZES\r\n");
  for (uint32_t tag = 319; tag <= 369; ++tag) {
    // These tags are labelled by their position in the range instead of by table name: 319 becomes
    // N00 and 369 becomes N50.
    SStrPrintf(scratch, sizeof scratch, "N%02d", static_cast<int>(tag - 319));
    out->Value(scratch, impl->Get(OS_CFGSECTION_SUPPORTEDSIZES, tag));
  }
  out->Text("\r\nOS_CFGSECTION_NVQ_ALL\r\n");
  for (uint32_t tag = 277; tag <= 318; ++tag) {
    out->Value(TagName(tag, scratch, sizeof scratch), impl->Get(OS_CFGSECTION_NVQ_ALL, tag));
  }
}

// Finds the name of a local section or tag; number and the table rows both include the
// OS_CFG_LOCAL base. The table ends at a row with a null szName, and a null table counts as empty.
// As with TagName, the result may point into scratch.
const char* LocalName(const OsCfgTableRow* rows, uint32_t number, char* scratch, size_t size) {
  for (const OsCfgTableRow* row = rows; row && row->szName; ++row) {
    if (row->u32Number == number) return row->szName;
  }
  // The base is taken off so that the fallback shows the local index: OS_CFG_LOCAL + 5 is written
  // as 0x000005.
  SStrPrintf(scratch, size, "0x%06x", number - OS_CFG_LOCAL);
  return scratch;
}

// Writes each local section with every local tag under it, including pairs that have no value.
// Local indexes start at 1 and the two counts are exclusive bounds: with counts of 3 sections and
// 4 tags, sections 1 and 2 each list tags 1 to 3, six lines in all.
void LocalItems(COsCfgImpl* impl, DumpFile* out) {
  if (!impl->HasLocal()) {
    out->Text("\r\n*** There are no local items ************************\r\n");
    return;
  }
  out->Text("\r\n*** Local Items *************************************\r\n");
  char scratch[16];
  for (uint32_t s = 1; s < impl->LocalSections(); ++s) {
    const char* section = LocalName(impl->LocalSectionRows(), OS_CFG_LOCAL + s, scratch, sizeof scratch);
    out->Line("\r\n[%s]\r\n", section);
    for (uint32_t t = 1; t < impl->LocalTags(); ++t) {
      // Tags get a buffer of their own because section may still point into scratch; sharing one
      // would overwrite the section's fallback name.
      char tagScratch[16];
      out->Value(LocalName(impl->LocalTagRows(), OS_CFG_LOCAL + t, tagScratch, sizeof tagScratch),
                 impl->Get(OS_CFG_LOCAL + s, OS_CFG_LOCAL + t));
    }
  }
}

// Pairs a member's name, as text, with its current value. The dump's label is thus the member's
// own identifier, and renaming a member changes the dump's layout.
#define OS_CFG_MEMBER(name) \
  { #name, impl->name }
// Writes the store's string members in fixed groups, each closed by a line of dashes. The table is
// built anew on every call, not static like those in Facts, because it holds values read from this
// impl.
void Directories(COsCfgImpl* impl, DumpFile* out) {
  const struct {
    const char* name;
    const char* value;
  } groups[][13] = {
      {OS_CFG_MEMBER(m_szSystemDirectory), OS_CFG_MEMBER(m_szHomeDirectory), OS_CFG_MEMBER(m_szLibraryPath)},
      {OS_CFG_MEMBER(m_szSharedRootWriteableDirectory), OS_CFG_MEMBER(m_szSharedRootCommonDirectory),
       OS_CFG_MEMBER(m_szSharedUserRootDirectory), OS_CFG_MEMBER(m_szSharedCommonDirectory),
       OS_CFG_MEMBER(m_szSharedDeviceDirectory), OS_CFG_MEMBER(m_szSharedUserDirectory)},
      {OS_CFG_MEMBER(m_szRootWriteableDirectory), OS_CFG_MEMBER(m_szRootCommonDirectory),
       OS_CFG_MEMBER(m_szUserRootDirectory), OS_CFG_MEMBER(m_szCommonDirectory), OS_CFG_MEMBER(m_szUserDirectory),
       OS_CFG_MEMBER(m_szDriverDirectory), OS_CFG_MEMBER(m_szLogDirectory), OS_CFG_MEMBER(m_szFwDirectory),
       OS_CFG_MEMBER(m_szTapirDirectory), OS_CFG_MEMBER(m_szUiDirectory), OS_CFG_MEMBER(m_szTmpDirectory)},
      {OS_CFG_MEMBER(m_szSimulatorFilename)},
      {OS_CFG_MEMBER(m_szConfigFilenameConstIni), OS_CFG_MEMBER(m_szConfigFilename),
       OS_CFG_MEMBER(m_szSharedConfigFilenameConstIni), OS_CFG_MEMBER(m_szSharedConfigFilename),
       OS_CFG_MEMBER(m_szLogFilename), OS_CFG_MEMBER(m_szGuiFilename)},
      {OS_CFG_MEMBER(m_szDesktopDirectory), OS_CFG_MEMBER(m_szSharedDesktopDirectory),
       OS_CFG_MEMBER(m_szMultimediaDirectory), OS_CFG_MEMBER(m_szVirtualizedDirectory)},
      {OS_CFG_MEMBER(m_szApplication)},
      {OS_CFG_MEMBER(m_szFudge), OS_CFG_MEMBER(m_szRootDirectory), OS_CFG_MEMBER(m_szModelDirectory),
       OS_CFG_MEMBER(m_szModelDirectoryReal), OS_CFG_MEMBER(m_szProgramFileName), OS_CFG_MEMBER(m_szLibraryName),
       OS_CFG_MEMBER(m_szLogTimeStamp)},
      {OS_CFG_MEMBER(m_szTmp), OS_CFG_MEMBER(m_szFileData), OS_CFG_MEMBER(m_szUnitsBehavior)},
      {OS_CFG_MEMBER(m_szLogDebug), OS_CFG_MEMBER(m_szLogFilter), OS_CFG_MEMBER(m_szDebugDisplayLength),
       OS_CFG_MEMBER(m_szForceSocketMonitorTimeout), OS_CFG_MEMBER(m_szForceUsbMonitorTimeout),
       OS_CFG_MEMBER(m_szUiTimeout)},
      {OS_CFG_MEMBER(m_szCompanyName), OS_CFG_MEMBER(m_szCompanyNameShort), OS_CFG_MEMBER(m_szCopyright),
       OS_CFG_MEMBER(m_szProductFamily), OS_CFG_MEMBER(m_szProductName), OS_CFG_MEMBER(m_szServiceName)},
  };
  out->Text("\r\n*** Directories *************************************\r\n\r\n---\r\n");
  for (const auto& group : groups) {
    for (const auto& member : group) {
      // Each group has room for 13 entries, and the unused ones are zero-filled, so a null name
      // marks an empty slot. The longest group uses 11; a group with more than 13 would not
      // compile.
      if (member.name) out->Line("%-36s= <%s>\r\n", member.name, member.value ? member.value : "");
    }
    out->Text("---\r\n");
  }
}
#undef OS_CFG_MEMBER

// Environments carry passwords and tokens: a variable whose name holds one of these words
// (ignoring case) is written with "***" for its value.
bool SecretName(const std::string& name) {
  static const char* const kWords[] = {"PASSWORD", "PASSWD", "SECRET", "TOKEN", "CREDENTIAL", "AUTH", "KEY"};
  std::string upper = name;
  // toupper is undefined for negative values other than EOF, so the character is made unsigned
  // first.
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  for (const char* word : kWords) {
    // The word may stand anywhere in the name: "db_password" is caught, and so is "MONKEY",
    // because it ends in KEY. Extra masking of this sort costs a value in the dump but reveals
    // nothing.
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

// Replaces the password of every "scheme://user:password@" in a value with "***". A
// password may hold anything, so the address's usual ends ('/', '?', '#', list
// separators, blanks) cannot end it: the user information runs to the last '@' before
// the next "://" (or the value's end), as URL parsers take it, so a user name may hold
// '@'; the user runs to the first ':', and a '/', '?' or '#' before that ':' means the
// address ended without a password. A path holding '@' after a password is masked with
// it, which hides more than needed but never shows a secret.
std::string MaskUrlPasswords(std::string value) {
  size_t from = 0;
  for (size_t scheme = value.find("://"); scheme != std::string::npos; scheme = value.find("://", from)) {
    // Moving from past the "://" before either continue is what makes the loop advance; otherwise
    // the next search would find the same address again.
    from = scheme + 3;
    const size_t colon = value.find_first_of(":/?#", from);
    if (colon == std::string::npos || value[colon] != ':') continue;  // no password
    const size_t first = value.find('@', colon + 1);
    if (first == std::string::npos) continue;  // "host:port", no user part
    const size_t next = value.find("://", first);
    const size_t at = value.rfind('@', next == std::string::npos ? std::string::npos : next - 1);
    value.replace(colon + 1, at - colon - 1, "***");
    from = colon + 4;  // the next address comes after "***"
  }
  return value;
}

// One environment entry as the dump writes it. The name ends at the first '=' after its
// first character (entries that begin with '=' keep it in their name).
std::string MaskedEntry(const char* entry) {
  const std::string text = entry;
  // Starting at index 1 keeps a leading '=' in the name: "=C:=C:\dir" splits into "=C:" and
  // "C:\dir". For an empty or one-character entry the search finds nothing, and the entry is
  // written whole.
  const size_t equals = text.find('=', 1);
  if (equals == std::string::npos) return EscapeControls(text);
  const std::string name = text.substr(0, equals);
  // The value is dropped entirely, even when it is empty, so the dump does not show its length or
  // whether it was set to anything.
  if (SecretName(name)) return EscapeControls(name) + "=***";
  // Masking works on the raw value and escaping comes last, so control characters in the name and
  // in what remains of the value are both covered.
  return EscapeControls(name + "=" + MaskUrlPasswords(text.substr(equals + 1)));
}

// Shared by the two steps that can fail before anything is written, creating the folder and
// opening the file, so both log the path they tried and return the same status.
EOSSTS DumpFailed(const char* path) {
  OS_CFG_LOG(1, "Error creating...<%s>", path);
  return OS_STS_CANNOTCREATE;
}

}  // namespace

// Picks the target path, opens the file, writes the sections in fixed order, then cuts the file to
// length and closes it. OS_STS_CANNOTCREATE means no file could be opened or no folder was known;
// OS_STS_FAIL means there is no store or a write failed.
EOSSTS COsCfg::Dump(const char* folder) {
  if (!m_poscfgimpl) {
    OsHandleMissing(OS_CFG_SOURCE, __LINE__, 64, "null impl...");
    return OS_STS_FAIL;
  }
  COsCfgImpl* impl = m_poscfgimpl;
  char path[OS_CFG_PATH];
  // Only a null folder falls back to the configured log folder. An empty string is kept as given
  // and counts as no folder.
  SStrCpy(path, sizeof path, folder ? folder : impl->Get(1, OS_CFGTAG_LOGDIRECTORY));
  char other[1024] = "";
  // After any failure the buffer is emptied, so the code below needs to test just other[0].
  if (GetEnv("NVQ_OSCFGDIR", "", sizeof other, other, false) != OS_STS_SUCCESS) other[0] = '\0';
  // The dump holds the whole environment: without a folder of its own (no log folder
  // and no NVQ_OSCFGDIR) there is none, never a file in the root or current folder.
  if (!path[0] && !other[0]) {
    OS_CFG_TRACE("No folder for the configuration dump...");
    return OS_STS_CANNOTCREATE;
  }
  if (path[0]) {
    const EOSSTS made = OsFileCreateDirectory(path, nullptr);
    // A folder that already exists is the normal case on every dump after the first, so that
    // status is accepted as success.
    if (made != OS_STS_SUCCESS && made != OS_STS_ALREADYEXISTS) return DumpFailed(path);
  }
  std::string name = "nvqoscfg";
  if (impl->m_eoscfgentity == OS_CFGENTITY_UTILITY || impl->m_eoscfgentity == OS_CFGENTITY_APPUTILITY) {
    // For these two entities the model folder becomes part of the name, so dumps for different
    // models in one folder do not overwrite each other: a value of "abc" gives nvqoscfg_abc.txt.
    name += std::string("_") + impl->Get(1, OS_CFGTAG_MODELDIRECTORYREAL);
  }
  OsFilePathAppend(path, sizeof path, (name + ".txt").c_str());
  if (other[0]) {
    OsTimeRecord now{};
    char stamp[64];
    (void)OsTimeGetUtc(&now, nullptr);  // fails only for a null record
    (void)OsTimeFormat(&now, stamp, sizeof stamp);
    // NVQ_OSCFGDIR takes precedence over the folder: the whole path built above is replaced, model
    // suffix included, and a UTC time stamp goes into the file name instead.
    SStrPrintf(path, sizeof path, "%s/nvqoscfg_%s.txt", other, stamp);
  }
  COsFile file;
  // An existing file is opened with its old contents still in it, which is why the end of file has
  // to be set once the new text is written.
  if (file.Open(path, OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_WRITE, OS_FILESHARE_NONE) != OS_STS_SUCCESS) {
    return DumpFailed(path);
  }
  DumpFile out(&file);
  out.Text("\r\n*** Environmentals ***************************************\r\n\r\n");
  const std::string block = OsPortEnvBlock();
  // The block is a run of zero-terminated entries closed by an empty one. With "A=1" and "BC=2",
  // at goes from 0 to 4 to 9, where the zero byte ends the loop. The size test comes first, so an
  // empty block or one without the closing entry also ends it.
  for (size_t at = 0; at < block.size() && block[at]; at += strlen(block.c_str() + at) + 1) {
    out.Text(MaskedEntry(block.c_str() + at).c_str());
    out.Text("\r\n");
  }
  out.Text("\r\n*** CFG Info *********************************************\r\n\r\n");
  Facts(&out);
  Items(impl, &out);
  LocalItems(impl, &out);
  Directories(impl, &out);
  // An older, longer dump of the same name must not leave its tail behind.
  const bool written = !out.Failed() && file.SetEndOfFile() == OS_STS_SUCCESS;
  (void)file.Close();
  // Checked only after the file is closed, so the handle is released on both outcomes. A failed
  // dump is not deleted: whatever reached the file stays there, and the caller learns of it from
  // the status.
  if (!written) {
    OS_CFG_LOG(1, "Error writing...<%s>", path);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}
