#pragma once
// Files of the host library: the file object COsFile, the whole-file and folder
// helpers, and the path helpers that build file paths in caller buffers (sizes in
// bytes) with the one canonical separator, OS_FILE_SEPARATOR. Paths are UTF-8.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "hostlib/base/os_handlers.h"
#include "hostlib/base/os_types.h"
#include "hostlib/port/wow64.h"
#include "hostlib/system/os_costime.h"

constexpr char OS_FILE_SEPARATOR = '/';
// What OsFileAddDllExtension and OsFileAddExeExtension append on this platform.
constexpr const char* OS_FILE_DLL_EXTENSION = ".so";
constexpr const char* OS_FILE_EXE_EXTENSION = "";
constexpr size_t OS_FILE_PATH_SIZE = 512;

// Replaces every run of '/' and '\\' by one separator; two leading separators of the
// requested kind are kept (a network path). Returns the length before collapsing; 0 for null.
uint32_t OsFilePathNormalize(char* path, char separator);
// Copies and normalises; a source that does not fit leaves dest empty.
void OsFilePathCopy(char* dest, size_t size, const char* src);
// Appends a separator and component (without a leading drive letter), then normalises.
uint32_t OsFilePathAppend(char* path, size_t size, const char* component);
// Normalises and removes one trailing separator; returns the normalised length before that.
uint32_t OsFilePathRemoveTrailingSlash(char* path);
// Normalises, then gives the folder part's length and the file name (the path itself
// when it has no separator). Either output may be null.
void OsFilePathSplit(char* path, uint32_t* dirLength, char** fileName);
// Appends the platform's library (or program) extension unless the path already ends
// with it in any letter case, then normalises.
uint32_t OsFileAddDllExtension(char* path, size_t size);
void OsFileAddExeExtension(char* path, size_t size);
// The absolute, normalised form of name: 0, or 1 on a bad argument or a result that
// does not fit.
EOSSTS OsFileGetFullPath(char* absolute, size_t size, const char* name);

// Switches the file-system redirection of a 32-bit process on a 64-bit machine off
// (on = false) or back on: 0 or 1. Without redirection (a 32-bit machine or a 64-bit
// process) nothing happens and the result is 0.
EOSSTS OsFileWow64Redirection(bool on);

// The switch state; one per process.
struct OsWow64State {
  OsWow64Functions functions{};
  bool resolved = false;
  bool off = false;
  void* saved = nullptr;
};
// OsFileWow64Redirection over given machine facts, function lookup and state.
EOSSTS OsFileWow64RedirectionUsing(bool on, int machineBits, int processBits, bool (*lookup)(OsWow64Functions*),
                                   OsWow64State* state);

// 1 when name plus the library extension exists, else 0.
int OsFileSharedLibraryExists(const char* name);

// How COsFile::Open finds or makes the file.
enum EOSFILEOPEN : uint32_t {
  OS_FILEOPEN_CREATEALWAYS = 1,  // create, or truncate an existing file
  OS_FILEOPEN_OPENEXISTING = 2,
  OS_FILEOPEN_OPENALWAYS = 3,  // create when missing
  OS_FILEOPEN_TEMPORARY = 4,   // create always; the file goes away when it is closed
  OS_FILEOPEN_DIRECTORY = 5,   // an existing folder, for queries
};

// Data access; also the access of an entry in OsFileInfo (1 read-only, 3 writable).
enum EOSFILEACCESS : uint32_t {
  OS_FILEACCESS_READ = 1,
  OS_FILEACCESS_WRITE = 2,
  OS_FILEACCESS_READWRITE = 3,
  OS_FILEACCESS_NONE = 4,  // queries only
};

// What other openers may do while the file is open.
enum EOSFILESHARE : uint32_t {
  OS_FILESHARE_NONE = 1,
  OS_FILESHARE_READ = 2,
  OS_FILESHARE_WRITE = 3,
  OS_FILESHARE_READWRITE = 4,
};

enum EOSFILEPOINTER : uint32_t { OS_FILEPOINTER_BEGIN = 1, OS_FILEPOINTER_CURRENT = 2, OS_FILEPOINTER_END = 3 };

enum EOSFILETYPE : uint32_t { OS_FILETYPE_DIRECTORY = 1, OS_FILETYPE_FILE = 2, OS_FILETYPE_SYSTEM = 3 };

// What a library load publishes to the library around its load: hook(true) before,
// hook(false) after; a child process's start does the same. The process's services install theirs (the arguments text) as the
// program starts; without a hook a load publishes nothing.
typedef EOSSTS (*OsFileLoadArgumentsHook)(bool publish);
void OsFileSetLoadArgumentsHook(OsFileLoadArgumentsHook hook);
// Calls the installed hook (a child process's start publishes the same way).
void OsFilePublishLoadArguments(bool publish);

// The module argument that stands for the object's own library.
static void* const OS_FILE_MODULE_OWN = reinterpret_cast<void*>(static_cast<intptr_t>(-1));



// Coding of one block of a block-compressed stream ("NVQCMP01"), and the method
// argument of the writers.
enum EOSCOMPRESS : uint32_t {
  OS_COMPRESS_STORED = 0,  // the block itself; read, never written
  OS_COMPRESS_AUTO = 1,    // the split writer picks 2 or 3 from the file; never stored
  OS_COMPRESS_BWT = 2,     // block transform, move-to-front, then the run-length code
  OS_COMPRESS_RLE = 3,     // the run-length code alone
};

// What the split stream and package operations report to their callback.
struct OsFileProgress {
  uint32_t u32Size;  // sizeof(OsFileProgress), set when the package operations clear it
  char szName[512];  // the file being read or written
  uint64_t u64CurrentSize;
  uint64_t u64CurrentDone;
  uint64_t u64TotalSize;  // every file of the operation
  uint64_t u64TotalDone;
};
static_assert(sizeof(OsFileProgress) == 552, "OsFileProgress is 552 bytes");
// 0 goes on; any other value stops the operation and becomes its status.
typedef int (*OsFileProgressCallback)(OsFileProgress* progress);

// The package file ("NVQPKG01"): this header, then per entry one record and, for a
// file, its split stream. Little-endian, no padding.
#pragma pack(push, 1)
struct OsFilePackageHeader {
  uint8_t au8Tag[8];
  uint32_t u32OsFilePackageHeader;  // 24
  uint32_t u32OsFilePackageChunk;   // 304
  uint64_t u64TotalOriginalBytes;
};
struct OsFilePackageChunk {
  uint64_t u64Size;  // bytes that follow the record
  char szFilename[256];  // '\'-separated, terminated
  uint32_t u32OsFileType;    // EOSFILETYPE
  uint32_t u32OsFileAccess;  // EOSFILEACCESS
  OsTimeRecord ostimerecordAccessed;  // UTC
  OsTimeRecord ostimerecordModified;
};
#pragma pack(pop)
static_assert(sizeof(OsFilePackageHeader) == 24, "OsFilePackageHeader is 24 bytes");
static_assert(sizeof(OsFilePackageChunk) == 304, "OsFilePackageChunk is 304 bytes");

class COsFileImpl;
class COsFile;
class COsThread;

// A file the change monitor of a folder knows; MonitorGetChanges hands out copies.
struct COsFileMonitorEntry {
  COsFileMonitorEntry* next;  // null at the end
  char szPath[512];
  uint32_t u32State;     // 1 added, 2 deleted, 3 changed, 4 unchanged
  uint16_t u16Checksum;  // RFC 1071 sum of the content
  uint8_t u8Seen;
};
// Called with the watching object; 8 ends the watch, anything else continues it.
typedef EOSSTS (*OsFileMonitorCallback)(COsFile* file);

// One open file. Results are EOSSTS: 0 success, 3 "Need to open a file first..." when
// the object is not open (unless a method says otherwise), 1 without an implementation.
// One thread uses an object at a time.
class COsFile {
 public:
  COsFile();
  ~COsFile();
  COsFile(const COsFile&) = delete;
  COsFile& operator=(const COsFile&) = delete;

  // An object that is still open is closed first. The name is kept even when the open
  // fails: 257 not found, 258 access denied, 259 cannot make, 260 sharing violation, 1.
  EOSSTS Open(const char* a_szFilename, EOSFILEOPEN a_eosfileopen, EOSFILEACCESS a_eosfileaccess,
              EOSFILESHARE a_eosfileshare);
  // Closes the file, frees the printf buffer and forgets every locked region.
  EOSSTS Close();
  bool IsOpen();
  EOSSTS GetName(char* a_szName, size_t size);

  EOSSTS Read(void* a_pBuffer, uint32_t count, uint32_t* read);
  EOSSTS Write(const void* a_pBuffer, uint32_t count, uint32_t* written);
  // Both report the system's failure: 258 access denied, 1 anything else.
  EOSSTS Flush();
  EOSSTS SetEndOfFile();
  // Low 32 bits of the size, or the whole size.
  EOSSTS Size(size_t* a_psizetBytes);
  EOSSTS Size64(uint64_t* a_pu64Bytes);
  EOSSTS GetFilePointer(size_t* a_psizetBytes);
  EOSSTS GetFilePointer64(uint64_t* a_pu64Bytes);
  // Origin 2 current, 3 end, any other value the beginning.
  EOSSTS SetFilePointer(EOSFILEPOINTER origin, int32_t distance);
  // Origins 1, 2 and 3; any other value does nothing.
  EOSSTS SetFilePointer64(EOSFILEPOINTER origin, int64_t distance);

  // Raw file times (100-ns units since 1601 UTC) or UTC records; any pointer may be null.
  EOSSTS GetFileTimes(uint64_t* accessed, uint64_t* written);
  EOSSTS GetFileTimeRecords(OsTimeRecord* accessed, OsTimeRecord* written);
  EOSSTS SetFileTimes(const OsTimeRecord* accessed, const OsTimeRecord* written);

  // Locks a region exclusively, retrying every 100 ms for timeoutMs (at least one
  // attempt): 0, or 4 while another open file holds it, 1 when the file is not open for
  // writing (only such an open can hold an exclusive lock). A region this object holds
  // returns 0 at once. Overlapping regions may be held; unlocking one keeps the bytes
  // another still covers locked.
  EOSSTS Lock(uint32_t offset, uint32_t a_sizetRegion, int32_t timeoutMs, const char* name, bool logBusy);
  EOSSTS Unlock(uint32_t offset, uint32_t a_sizetRegion);
  // 0 when the region could be locked (it is released again), 4 when it is held elsewhere.
  EOSSTS LockTest(uint32_t offset, uint32_t a_sizetRegion);

  // Formats into the object's buffer and writes the text: its length, or -1.
  [[nodiscard]] int Printf(const char* a_szFormat, ...);
  [[nodiscard]] int VPrintf(const char* a_szFormat, va_list a_valist);
  // Sets the printf buffer size for the next Printf; returns the former size.
  int64_t SetPrintfSize(uint32_t size);

  // Shared libraries. Load mode 1 loads the library (publishing the host library's
  // arguments for it); mode 2 takes it only when it is already in the process. A name
  // whose last element has no suffix gets ".so"; mode 1 loads absolute paths only.
  // alternate: null, or "+suffix" tried as name + suffix when the name fails; flags bit
  // 0 asks that the library's folder serve its dependencies. 0 held; 1 failed; 3 a
  // null or relative name or an unknown mode. A load in mode 1 or 2 first releases the
  // library held so far, so after a failed load the object holds none.
  EOSSTS SharedLibraryLoad(const char* a_szLibrary, EOSFILEOPEN a_eosfileopen, const char* alternate,
                           uint32_t flags);
  // module: a module handle, or OS_FILE_MODULE_OWN for this object's library. Modes:
  // OS_FILEPROC_EXPORT, or a handler name of the registry (OS_FILEPROC_XMLHANDLER,
  // OS_FILEPROC_SIMHANDLER). The address, or null.
  void* SharedLibraryGetProc(const char* a_szProcedure, void* module, uint32_t mode);
  // Forgets the library, unloading it when this object loaded it.
  void SharedLibraryFree();
  bool SharedLibraryIsLoaded();

  // Change monitor: a watch of one file (a new last-write time) or of a folder's files
  // matching ";"-separated patterns (added, changed content, deleted). The callback runs
  // once at once with the initial-call flag set, then on the monitor's own thread about
  // 100 ms after each change. 0 started (the watch is in place); 257 missing; 1 failure.
  // The path is normalised in place.
  [[nodiscard]] EOSSTS MonitorFile(const char* tag, char* path, OsFileMonitorCallback callback, void* argument);
  [[nodiscard]] EOSSTS MonitorFolder(const char* tag, char* folder, const char* patterns,
                                     OsFileMonitorCallback callback, void* argument);
  // Ends the watch and frees what it made; also run by the destructor. Always 0.
  EOSSTS MonitorStop();
  // Any output may be null; the path is copied when both buffer and size are given.
  EOSSTS MonitorGetInfo(bool* initialCall, char* path, size_t pathSize, EOSSTS* status,
                        OsFileMonitorCallback* callback, void** argument);
  // Folder watch: rescans and says whether anything was added, changed or deleted; with a
  // list, hands out a copy of the known files (give it back with MonitorFreeChanges).
  bool MonitorGetChanges(COsFileMonitorEntry** list);
  EOSSTS MonitorFreeChanges(COsFileMonitorEntry** list);
  // Runs the monitor loop of this object on the calling thread (which is thread).
  EOSSTS Monitor(COsThread* thread);

  // Packages ("NVQPKG01"); the object need not be open. mode 1 makes a new package, 2
  // appends, 3 to 5 append below the package's first folder ("\extra\", "_locallow",
  // "_normal"). A failed append leaves the package as it was. Extraction refuses entry
  // names that would leave the destination and never follows a link inside it.
  EOSSTS PackageCreate(const char* a_szPackage, const char* a_szSource, uint8_t includeImages, uint32_t mode,
                       uint8_t descend, EOSCOMPRESS method, OsFileProgressCallback callback, const char* prefix);
  EOSSTS PackageExtract(const char* a_szDestination, const char* a_szPackage, uint8_t merge,
                        OsFileProgressCallback callback, uint8_t dump);

  // The console and the sound player; the object need not be open. ConsolePrint writes
  // text to standard error, ESC and a colour code ("[31m", "[41m", "[1m", "[0m" ...)
  // changing the colour of what follows; at most 8,191 bytes are printed.
  void ConsolePrint(const char* a_szText);
  // Prints the prompt (in the colour of prefix, a colour code with its ESC, when it is not
  // empty) and reads one line of standard input into buffer, its newline kept when it fits.
  void ConsolePrompt(const char* prefix, const char* prompt, char* buffer, size_t size);
  // Starts playing a sound file and returns without waiting: 0 handed to the player, 3 a
  // null path, 1 when there is no player.
  EOSSTS SoundPlay(const char* a_szSoundName);

 private:
  friend EOSSTS OsFileLockRegion(COsFile*, uint32_t, uint32_t, int32_t, const char*, bool, bool);
  friend EOSSTS OsFileOpenWith(COsFile*, const char*, EOSFILEOPEN, EOSFILEACCESS, EOSFILESHARE, bool);
  friend EOSSTS OsFileOpenShared(COsFile*, const char*, EOSFILEOPEN, EOSFILEACCESS, EOSFILESHARE);
  COsFileImpl* m_posfileimpl;
};

// COsFile::Open for a file that every account of the host opens, in a folder others
// may write: a last component that is a link is never followed (the open fails with
// 258), and a file this open makes takes the library's shared access (the general
// permission profile, through the open file; "SetFullAccess failed...<%s>" at level 4
// when it does not take, the file then its owner's).
EOSSTS OsFileOpenShared(COsFile* file, const char* path, EOSFILEOPEN open, EOSFILEACCESS access, EOSFILESHARE share);

// One entry of a folder enumeration; the caller owns it.
struct OsFileInfo {
  char szName[512];
  char szNameLower[512];
  char szPath[512];
  uint32_t u32Size;
  uint32_t u32OsFileType;    // EOSFILETYPE
  uint32_t u32OsFileAccess;  // EOSFILEACCESS: 1 read-only, 3 writable
  OsTimeRecord ostimerecordAccessed;
  OsTimeRecord ostimerecordModified;
  void* hFind;  // the running enumeration; null when none
};

// What OsFileCopyTree asks its callback about (szName null for a folder).
struct OsFileCopyTreeEntry {
  uint32_t u32Size;
  const char* szName;
  const char* szPath;
  uint32_t u32User;
};
// 0 copy (or descend), 8 skip, 6 descend and copy everything below unasked.
typedef EOSSTS (*OsFileCopyTreeCallback)(OsFileCopyTreeEntry* entry);

// Reads a whole file under a lock of byte 0 (timeoutMs -1: no lock). bufferSize 0 hands
// out a terminated buffer of the memory manager in *output; else *output is the caller's
// buffer, which gets at most bufferSize - 1 bytes. 0; 5 lock time-out; 2 file not
// smaller than the caller's buffer, or too large for a buffer of its own (4 GiB - 1
// bytes or more); 1 failure (also a null caller buffer with a size).
EOSSTS OsFileReadFile(const char* path, char** output, bool quiet, uint32_t bufferSize, uint32_t* count,
                      int32_t timeoutMs);
// Replaces a file's content with text under a lock of byte 0: 0; 5; 1 (also when the
// cut or the asked-for flush fails).
EOSSTS OsFileWriteFile(const char* path, const char* text, bool quiet, bool flush, int32_t timeoutMs);
// OsFileWriteFile for a file of a folder other users may write, where a link or a second
// name of a file elsewhere may stand under the name: the text goes to a new file beside
// it, flushed and renamed over the name (OsPortReplaceEntry), so nothing is written
// through the name and a crash leaves the old text or the new. The byte-0 lock is taken
// on the file the name holds when that is a file (never through a link); a name without
// one needs none. A regular file's owner, group and mode are kept. 0; 5; 1.
EOSSTS OsFileWriteShared(const char* path, const char* text, bool quiet, int32_t timeoutMs);
// Copies a file; the target must not exist.
EOSSTS OsFileCopy(const char* a_szFilename, const char* a_szNewFilename);
EOSSTS OsFileMove(const char* a_szFilename, const char* a_szNewFilename);
// Copies a folder's files (and, with descend, its folders); returns the first failure.
EOSSTS OsFileCopyTree(const char* source, const char* target, bool descend, OsFileCopyTreeCallback callback,
                      uint32_t user);
// Makes every missing level: 0, or 261 when the whole path already exists. With
// security attributes (an OsSecurityAttributes) every level made gets their
// permission profile; null or an empty record keeps the defaults.
EOSSTS OsFileCreateDirectory(const char* a_szDirectory, const void* securityAttributes);
// Gives a path the library's shared access (the general permission profile) when mode
// is 3: 0, also when there is nothing to do, or 1.
EOSSTS OsFileSetFullAccess(const char* path, uint32_t mode);
// Makes an entry read-only (access 1) or writable (3), with descend every entry below a
// folder first (their results do not count); a caller passes depth 0. With the library
// started the entry also takes the general permission profile. 0; 257 not found; 3 a
// null path or another access; 1 failure.
EOSSTS SetFileAccess(const char* a_szFilename, EOSFILEACCESS access, bool descend, int depth);
// Copies a file (the target must not exist). A process in a sandboxed browser hands the
// copy to the browser's save broker, whose dialog lets the user choose the place: 0
// saved, 1 cancelled or failed; where no broker can be reached, and in every other
// process, the result of OsFileCopy. 3 for a null argument.
EOSSTS OsFileProtectedModeCopy(const char* a_szFilename, const char* a_szNewFilename);
// Deletes a file (type 2) or folder (type 1, with descend its content too); with
// matchEach, every entry that the wildcard path matches.
EOSSTS OsFileDelete(const char* path, EOSFILETYPE type, bool descend, bool matchEach);
// 1 when a file or folder (or an entry matching a '*'/'?' pattern) exists, else 0.
int OsFileExists(const char* path);
// 0 when path has a detached CMS signature beside it (path + ".sig", DER or PEM) over its
// exact bytes, whose signer's certificate chains to the trust store (NVQ_CODESIGN_TRUST_STORE,
// default /etc/nvq/codesign-ca.pem: a root-owned file only root may write) and whose
// subject (RFC 2253) or SHA-256 fingerprint (64 hex digits) is signer; otherwise 1.
[[nodiscard]] EOSSTS OsFileVerifySignature(const char* path, const char* signer);
// Stands in place of a file name when only the items of a list are to be verified.
constexpr const char* OS_FILE_VERIFY_ITEMS_ONLY = "DON'T TEST THIS DLL";
// The item-list form: every <validate> item of items (a <device> element) that applies
// to the running application is verified as above. An item holds <file> (absolute, or
// relative to SystemDirectory/ModelDirectoryReal, the driver's folder), <signer> and,
// optionally, <application> (the file-name part of the configuration value Application,
// any case; absent or empty: every application) and <disablescanning>. file is
// OS_FILE_VERIFY_ITEMS_ONLY, or a file that must itself be named by an applying item.
// 0 when every applying item passes (no item at all passes); 1 when one fails, including
// an item without a file or signer. *disableScanning (may be null) becomes 1 when an
// applying item's <disablescanning> holds "true", and is left as it was otherwise.
[[nodiscard]] EOSSTS OsFileVerifySignature(const char* file, const char* items, uint8_t* disableScanning);
EOSSTS OsFileFindFirst(const char* a_szFilename, OsFileInfo* a_posfileinfo);
EOSSTS OsFileFindNext(OsFileInfo* a_posfileinfo);
EOSSTS OsFileFindClose(OsFileInfo* a_posfileinfo);
EOSSTS OsFileGetCurrentDirectory(char* buffer, size_t size);
EOSSTS OsFileSetCurrentDirectory(const char* a_szDirectory);
// The configuration's temporary folder (made on the first call).
EOSSTS OsFileGetTempDirectory(char* a_szTempDir, size_t size);
// Makes a new empty file with a unique name from prefix in folder and gives its name.
EOSSTS OsFileGetTempFileName(const char* a_szTempDir, char* a_szTempName, const char* a_szTempPrefix, size_t size);
// Forgets the sound player SoundPlay found.
void OsFileSoundCleanup();

// The keys OsFileSendKey can press.
enum EOSFILEKEY : uint32_t { OS_FILEKEY_F11 = 1 };
// Presses and releases the key with the modifiers whose flags are set (pressed Shift,
// Ctrl, Menu, released after the key in the same order): 0, or 1 when the key is not
// known or an event fails (modifiers already pressed are released again).
[[nodiscard]] EOSSTS OsFileSendKey(EOSFILEKEY a_eosFileKey, uint8_t shift, uint8_t ctrl, uint8_t menu);
// Sends data unchanged to the printer of that name (one plain name): 0 when every byte
// was written, else 1.
[[nodiscard]] EOSSTS OsFilePrintRaw(const char* printer, const void* data, uint32_t size);

// Until the configuration store exists, OsFileGetTempDirectory reads TmpDirectory
// (section 1, tag 23) through this source; without one it is the system's temporary
// folder (TMPDIR, else "/tmp").
