// Packages: a file, the matches of a wildcard or a folder tree bundled into one file of
// records and split streams, made or appended to here and restored by the extractor.
#include <cstring>
#include <string>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/base/os_status.h"
#include "hostlib/port/filesystem.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/system/os_cosfileimpl.h"

namespace {

constexpr int kLevels = 34;
constexpr int kDeepest = 32;
constexpr size_t kNameSize = sizeof(OsFilePackageChunk::szFilename);

bool Has(const char* text, const char* part) { return strstr(text, part) != nullptr; }

bool IsDots(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// Drops the last '\'-separated part (either separator counts).
void DropLast(std::string* root) {
  for (char& c : *root)
    if (c == '/') c = '\\';
  const size_t at = root->rfind('\\');
  root->resize(at == std::string::npos ? 0 : at);
}

struct CreateRun {
  const char* package;
  const char* source;
  bool includeImages;
  uint32_t mode;
  bool descend;
  EOSCOMPRESS method;
  OsFileProgressCallback callback;
  OsFileProgress progress{};
  COsFile* file = nullptr;    // the package
  COsFile* reader = nullptr;  // the file being read
  OsFileInfo* stack = nullptr;
  OsFileInfo* saved = nullptr;
  OsFileInfo sourceInfo{};
  bool folderSource = false;
  std::string root;
  char spec[OS_FILE_PATH_SIZE] = {};
  std::string target;  // the append target, when the package has one
  bool append = false;
  const char* prefix = nullptr;
  uint64_t oldSize = 0;  // the package as it was before an append
  OsFilePackageHeader oldHeader{};
  bool touched = false;  // the package has been written to

  ~CreateRun() {
    for (OsFileInfo* levels : {stack, saved}) {
      if (!levels) continue;
      for (int i = 0; i < kLevels; ++i)
        if (levels[i].hFind) (void)OsFileFindClose(&levels[i]);  // nothing to lose on a listing
      OsMemFree(levels, OS_FILE_SOURCE, __LINE__, 0, true);
    }
    if (sourceInfo.hFind) (void)OsFileFindClose(&sourceInfo);
    if (reader) (void)reader->Close();  // opened for reading only
    OS_DELETE(reader);
    OS_DELETE(file);
  }

  // The filter shared by both passes, for a file entry.
  bool Packaged(const OsFileInfo& e) const {
    const char* lower = e.szNameLower;
    if (strcmp(lower, "thumbs.db") == 0 || Has(lower, ".nolog")) return false;
    if (Has(e.szPath, ".socket") || Has(e.szPath, "tapir/tmp") || Has(e.szPath, "tapir\\tmp")) return false;
    if (!includeImages && !Has(e.szPath, "profiles")) {
      for (const char* image : {".jpg", ".tif", ".bmp", ".pdf", ".png"})
        if (Has(lower, image)) return false;
    }
    return true;
  }

  EOSSTS OpenSource(const char* path) {
    EOSSTS status = OsFileOpenWith(reader, path, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ, true);
    if (status == OS_STS_SHARINGVIOLATION && !Has(path, ".lock") && !Has(path, ".xml") && !Has(path, "ui.log") &&
        !Has(path, "online")) {
      (void)OsSleep(100, OS_FILE_SOURCE, __LINE__);  // a short pause; its result says nothing here
      status = OsFileOpenWith(reader, path, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ, true);
    }
    return status;
  }

  EOSSTS WriteAll(const void* bytes, uint32_t count) {
    uint32_t done = 0;
    const EOSSTS status = file->Write(bytes, count, &done);
    if (status != OS_STS_SUCCESS) return status;
    return done == count ? OS_STS_SUCCESS : OS_STS_FAIL;
  }

  EOSSTS Record(const std::string& name, uint64_t size, const OsFileInfo& e) {
    OsFilePackageChunk record{};
    record.u64Size = size;
    SStrCpy(record.szFilename, sizeof record.szFilename, name.c_str());
    record.u32OsFileType = e.u32OsFileType;
    record.u32OsFileAccess = e.u32OsFileAccess;
    record.ostimerecordAccessed = e.ostimerecordAccessed;
    record.ostimerecordModified = e.ostimerecordModified;
    const EOSSTS status = WriteAll(&record, sizeof record);
    if (status != OS_STS_SUCCESS) OS_FILE_LOG(1, "Write failed...<%s>", package);
    return status;
  }

  // The log folder's path for a new file of this run: a fresh unique name, created
  // without following links, so nothing another user planted there is overwritten.
  bool LogTemporary(const char* prefix, std::string* path) {
    const char* folder = OsCfgValue(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, nullptr);
    if (!folder || !*folder) return false;
    return OsPortTempFileName(folder, prefix, path);
  }

  static void Remove(std::string* path) {
    if (!path->empty() && !OsPortDeleteFile(path->c_str())) OsSetLastError(OS_ERROR_SUCCESS);  // gone already
    path->clear();
  }

  // Pass 1 for one file: its size, or the replacement text's length.
  EOSSTS SizeFile(const OsFileInfo& e) {
    const EOSSTS opened = OpenSource(e.szPath);
    if (opened != OS_STS_SUCCESS) {
      char text[128];
      progress.u64TotalSize += static_cast<uint64_t>(SStrPrintf(text, sizeof text, kOsPackageReplacement, opened));
      return OS_STS_SUCCESS;
    }
    uint64_t size = 0;
    const EOSSTS status = reader->Size64(&size);
    (void)reader->Close();  // opened for reading only
    if (status != OS_STS_SUCCESS) {
      OS_FILE_LOG(1, "Size64 failed...<%s>", e.szName);
      return status;
    }
    progress.u64TotalSize += size;
    return OS_STS_SUCCESS;
  }

  // The replacement text in a new file of the log folder, left open for the size.
  EOSSTS Proxy(EOSSTS first, std::string* proxy) {
    if (!LogTemporary("pxy", proxy)) {
      OsSetLastError(OS_ERROR_SUCCESS);
      OS_FILE_LOG(1, "Open failed...<%s>", proxy->empty() ? "package.proxy" : proxy->c_str());
      Remove(proxy);
      return OS_STS_FAIL;
    }
    EOSSTS status = OsFileOpenWith(reader, proxy->c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE,
                                   OS_FILESHARE_READWRITE, true);
    const char* failed = "Open failed...<%s>";
    if (status == OS_STS_SUCCESS) {
      char text[128];
      const int length = SStrPrintf(text, sizeof text, kOsPackageReplacement, first);
      uint32_t done = 0;
      status = reader->Write(text, static_cast<uint32_t>(length), &done);
      if (status == OS_STS_SUCCESS && done != static_cast<uint32_t>(length)) status = OS_STS_FAIL;
      failed = "Write failed...<%s>";
      if (status == OS_STS_SUCCESS) {
        status = reader->SetFilePointer64(OS_FILEPOINTER_BEGIN, 0);
        failed = "SetFilePointer64 failed...<%s>";
      }
    }
    if (status != OS_STS_SUCCESS) {
      OS_FILE_LOG(1, failed, proxy->c_str());
      (void)reader->Close();  // the proxy goes anyway
      Remove(proxy);
    }
    return status;
  }

  // Pass 2 for one file: its record and its split stream.
  EOSSTS PackFile(const OsFileInfo& e, const std::string& name) {
    std::string temporary;
    const char* opened = e.szPath;
    const EOSSTS first = OpenSource(e.szPath);
    EOSSTS status = first;
    if (first != OS_STS_SUCCESS) {
      // A copy may be readable where the file is held; else the text stands in for it.
      if (LogTemporary("cpy", &temporary) && OsPortDeleteFile(temporary.c_str()) &&
          OsFileCopy(e.szPath, temporary.c_str()) == OS_STS_SUCCESS &&
          OsFileOpenWith(reader, temporary.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ,
                         true) == OS_STS_SUCCESS) {
        status = OS_STS_SUCCESS;
      } else {
        OsSetLastError(OS_ERROR_SUCCESS);
        Remove(&temporary);
        if ((status = Proxy(first, &temporary)) != OS_STS_SUCCESS) return status;
      }
      opened = temporary.c_str();
    }
    uint64_t size = 0;
    status = reader->Size64(&size);
    (void)reader->Close();  // read only, or the proxy already complete
    if (status != OS_STS_SUCCESS) {
      OS_FILE_LOG(1, "Size64 failed...<%s>", e.szName);
      Remove(&temporary);
      return status;
    }
    uint64_t at = 0;
    if ((status = file->GetFilePointer64(&at)) != OS_STS_SUCCESS ||
        (status = Record(name, size, e)) != OS_STS_SUCCESS) {
      Remove(&temporary);
      return status;
    }
    if (size > 0) {
      uint64_t appended = 0;
      status = COsFileImpl::CompressFile(file, &appended, opened, method, callback, &progress);
      Remove(&temporary);
      if (status != OS_STS_SUCCESS) {
        OS_FILE_LOG(1, "Compress failed...<%s>", source);
        return status;
      }
      if (file->SetFilePointer64(OS_FILEPOINTER_BEGIN, static_cast<int64_t>(at)) != OS_STS_SUCCESS ||
          (status = WriteAll(&appended, sizeof appended)) != OS_STS_SUCCESS ||
          file->SetFilePointer64(OS_FILEPOINTER_END, 0) != OS_STS_SUCCESS) {
        OS_FILE_LOG(1, "SetFilePointer64 failed...<%s>", source);
        return status == OS_STS_SUCCESS ? OS_STS_FAIL : status;
      }
      return OS_STS_SUCCESS;
    }
    Remove(&temporary);
    if (callback) {
      SStrCpy(progress.szName, sizeof progress.szName, e.szPath);
      progress.u64CurrentSize = progress.u64CurrentDone = 0;
      if (const int answer = callback(&progress)) {
        OS_FILE_TRACE("Cancel requested...<%s>", e.szPath);
        return static_cast<EOSSTS>(answer);
      }
    }
    return OS_STS_SUCCESS;
  }

  // One pass over the tree: sizes only, or records and data.
  EOSSTS Walk(bool write) {
    std::string name = root;
    int depth = 1;
    EOSSTS status = OsFileFindFirst(spec, &stack[1]);
    if (status != OS_STS_SUCCESS) {
      OS_FILE_LOG(1, "FindFirst failed...<%s>", spec);
      return status;
    }
    saved[0] = stack[1];
    saved[0].hFind = nullptr;
    if (write && folderSource && (status = Record(name, 0, sourceInfo)) != OS_STS_SUCCESS) return status;
    for (;;) {
      const OsFileInfo& e = stack[depth];
      bool entered = false;
      // A link is never packaged or entered: it may lead to what another user owns.
      const bool link = !IsDots(e.szName) && OsPortIsLink(e.szPath);
      const std::string inner = name + "\\" + e.szName;
      const bool fits = inner.size() < kNameSize;
      if (!fits && write) OS_FILE_LOG(1, "Name too long...<%s>", e.szPath);
      if (link || !fits) {
        // skipped
      } else if (e.u32OsFileType == OS_FILETYPE_FILE && Packaged(e)) {
        if ((status = write ? PackFile(e, inner) : SizeFile(e)) != OS_STS_SUCCESS) return status;
      } else if (e.u32OsFileType == OS_FILETYPE_DIRECTORY && descend && !IsDots(e.szName)) {
        if (depth + 1 >= kDeepest) {
          OS_FILE_LOG(1, "Directory depth overflow...<%s> %d", source, depth + 1);
          return OS_STS_FAIL;
        }
        if (write) {
          saved[depth] = e;
          saved[depth].hFind = nullptr;
          if ((status = Record(inner, 0, e)) != OS_STS_SUCCESS) return status;
        }
        char below[OS_FILE_PATH_SIZE];
        SStrCpy(below, sizeof below, e.szPath);
        OsFilePathAppend(below, sizeof below, "*");
        if (OsFileFindFirst(below, &stack[depth + 1]) == OS_STS_SUCCESS) {
          name = inner;
          ++depth;
          entered = true;
        } else if (write && (status = Record(inner, 0, saved[depth])) != OS_STS_SUCCESS) {
          return status;  // a folder that cannot be listed counts as empty
        }
      }
      if (entered) continue;
      while (OsFileFindNext(&stack[depth]) != OS_STS_SUCCESS) {
        (void)OsFileFindClose(&stack[depth]);  // the listing has ended
        --depth;
        if (depth == 0) {
          if (write && saved[0].u32OsFileType == OS_FILETYPE_DIRECTORY &&
              (status = Record(name, 0, saved[0])) != OS_STS_SUCCESS) {
            return status;
          }
          return OS_STS_SUCCESS;
        }
        if (write && (status = Record(name, 0, saved[depth])) != OS_STS_SUCCESS) return status;
        DropLast(&name);
      }
    }
  }

  // The steps of a run, in their order.

  // The package object and the reader of the files packaged.
  bool MakeFiles() {
    file = OS_NEW(COsFile);
    reader = OS_NEW(COsFile);
    if (!file || !reader) {
      OS_FILE_LOG(1, "OsMemNew failed...");
      return false;
    }
    return true;
  }

  EOSSTS OpenPackage() {
    const EOSSTS status =
        append ? file->Open(package, OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE)
               : file->Open(package, OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_WRITE, OS_FILESHARE_WRITE);
    if (status != OS_STS_SUCCESS) OS_FILE_LOG(1, "Open failed...<%s>", source);
    return status;
  }

  // The header of a package already there, checked.
  EOSSTS ReadOldHeader() {
    uint32_t got = 0;
    const EOSSTS st = file->Read(&oldHeader, sizeof oldHeader, &got);
    if (st != OS_STS_SUCCESS) {
      OS_FILE_LOG(1, "Read failed...<%s>", source);
      return st;
    }
    if (got != sizeof oldHeader || memcmp(oldHeader.au8Tag, "NVQPKG01", 8) != 0) {
      OS_FILE_LOG(1, "Not a package file...<%s>", source);
      return OS_STS_FAIL;
    }
    if (oldHeader.u32OsFilePackageHeader < sizeof(OsFilePackageHeader) ||
        oldHeader.u32OsFilePackageChunk < sizeof(OsFilePackageChunk)) {
      OS_FILE_LOG(1, "Error reading chunk...<%s>", source);
      return OS_STS_FAIL;
    }
    // Records of this run's size appended among longer ones could not be read back.
    if (oldHeader.u32OsFilePackageChunk != sizeof(OsFilePackageChunk)) {
      OS_FILE_LOG(1, "Unsupported record size...<%s> %u", source, oldHeader.u32OsFilePackageChunk);
      return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
  }

  // Every record of the package already there, to its end: the records must end
  // exactly at the file's end, and the first folder names the append target.
  EOSSTS WalkOldRecords() {
    uint64_t at = oldHeader.u32OsFilePackageHeader;
    while (at < oldSize) {
      if (file->SetFilePointer64(OS_FILEPOINTER_BEGIN, static_cast<int64_t>(at)) != OS_STS_SUCCESS) {
        OS_FILE_LOG(1, "SetFilePointer64 failed...<%s>", source);
        return OS_STS_FAIL;
      }
      OsFilePackageChunk record{};
      uint32_t got = 0;
      const EOSSTS st = file->Read(&record, sizeof record, &got);
      if (st != OS_STS_SUCCESS) {
        OS_FILE_LOG(1, "Read failed...<%s>", source);
        return st;
      }
      if (got != sizeof record) {
        OS_FILE_LOG(1, "Error reading chunk...<%s>", source);
        return OS_STS_FAIL;
      }
      record.szFilename[kNameSize - 1] = '\0';
      if (target.empty() && mode >= 3 && append && record.u32OsFileType == OS_FILETYPE_DIRECTORY) {
        target = record.szFilename;
        target += mode == 3 ? "\\extra" : mode == 4 ? "_locallow" : "_normal";
      }
      const uint64_t step = uint64_t{oldHeader.u32OsFilePackageChunk} + record.u64Size;
      at = step < record.u64Size || at + step < at ? UINT64_MAX : at + step;  // saturates past any file
    }
    if (at != oldSize) {
      OS_FILE_LOG(1, "Corrupt package file...%s (%llu != %llu)", source, static_cast<unsigned long long>(at),
                  static_cast<unsigned long long>(oldSize));
      return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
  }

  // What an append run must give back on failure (the old length and header), and the
  // place where new records go.
  EOSSTS ReadOldPackage() {
    EOSSTS st = file->Size64(&oldSize);
    if (st != OS_STS_SUCCESS) {
      OS_FILE_LOG(1, "Size64 failed...<%s>", source);
      return st;
    }
    if (oldSize == 0) return OS_STS_SUCCESS;
    if ((st = ReadOldHeader()) != OS_STS_SUCCESS || (st = WalkOldRecords()) != OS_STS_SUCCESS) return st;
    if (file->SetFilePointer64(OS_FILEPOINTER_END, 0) != OS_STS_SUCCESS) {
      OS_FILE_LOG(1, "SetFilePointer64 failed...<%s>", source);
      return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
  }

  // The two listings of the walk, one per folder level.
  EOSSTS AllocateLevels() {
    const size_t levels = kLevels * sizeof(OsFileInfo);
    stack = static_cast<OsFileInfo*>(OsMemAlloc(levels, OS_FILE_SOURCE, __LINE__, 0, true, nullptr));
    saved = static_cast<OsFileInfo*>(OsMemAlloc(levels, OS_FILE_SOURCE, __LINE__, 0, true, nullptr));
    if (!stack || !saved) {
      OS_FILE_LOG(1, "OsMemAlloc failed...");
      return OS_STS_FAIL;
    }
    memset(stack, 0, levels);
    memset(saved, 0, levels);
    return OS_STS_SUCCESS;
  }

  // The root for a source that is one entry: a folder's own name (below the append
  // target or the prefix), whose listing then takes "*".
  void RootOfEntry(const std::string& dot) {
    if (!folderSource) {
      root = dot;
      return;
    }
    const char* n = sourceInfo.szName;
    if (!*n) {
      root = dot;
    } else if (!target.empty()) {
      root = target + "\\" + n;
    } else if (prefix && *prefix) {
      root = std::string(prefix) + "\\" + n;
    } else {
      root = n;
    }
    OsFilePathAppend(spec, sizeof spec, "*");
  }

  // The listing spec and the name every record starts with: a wildcard, a file or a
  // folder (whose name becomes the root, below the append target or the prefix).
  EOSSTS ChooseRoot() {
    const std::string dot = prefix && *prefix ? std::string(".\\") + prefix : std::string(".");
    if (strchr(source, '?') || strchr(source, '*')) {
      root = dot;
      SStrCpy(spec, sizeof spec, source);
    } else {
      const EOSSTS st = OsFileFindFirst(source, &sourceInfo);
      if (st != OS_STS_SUCCESS) {
        OS_FILE_LOG(1, "FindFirst failed...<%s>", source);
        return st;
      }
      OsFileInfo listing = sourceInfo;
      sourceInfo.hFind = nullptr;
      (void)OsFileFindClose(&listing);  // only its first entry is wanted
      folderSource = sourceInfo.u32OsFileType == OS_FILETYPE_DIRECTORY;
      SStrCpy(spec, sizeof spec, source);
      RootOfEntry(dot);
    }
    if (root.size() >= kNameSize) {
      OS_FILE_LOG(1, "Name too long...<%s>", source);
      return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
  }

  // The new header at the start (totals of the old package and this run), then the
  // file pointer back at the end for the records.
  EOSSTS WriteHeader() {
    OsFilePackageHeader header;
    memcpy(header.au8Tag, "NVQPKG01", 8);
    // A longer header of a later version stays: its entries begin where it says.
    header.u32OsFilePackageHeader = oldSize > 0 ? oldHeader.u32OsFilePackageHeader : sizeof header;
    header.u32OsFilePackageChunk = sizeof(OsFilePackageChunk);
    header.u64TotalOriginalBytes = (oldSize > 0 ? oldHeader.u64TotalOriginalBytes : 0) + progress.u64TotalSize;
    touched = true;
    if (file->SetFilePointer64(OS_FILEPOINTER_BEGIN, 0) != OS_STS_SUCCESS) {
      OS_FILE_LOG(1, "SetFilePointer64 failed...<%s>", source);
      return OS_STS_FAIL;
    }
    const EOSSTS st = WriteAll(&header, sizeof header);
    if (st != OS_STS_SUCCESS) {
      OS_FILE_LOG(1, "Write failed...<%s>", source);
      return st;
    }
    if (file->SetFilePointer64(OS_FILEPOINTER_END, 0) != OS_STS_SUCCESS) {
      OS_FILE_LOG(1, "SetFilePointer64 failed...<%s>", source);
      return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
  }

  // Everything between the open and the close: sizes first, then header and records.
  EOSSTS Build() {
    EOSSTS st = OS_STS_SUCCESS;
    if ((st = ReadOldPackage()) != OS_STS_SUCCESS || (st = AllocateLevels()) != OS_STS_SUCCESS ||
        (st = ChooseRoot()) != OS_STS_SUCCESS || (st = Walk(false)) != OS_STS_SUCCESS ||
        (st = WriteHeader()) != OS_STS_SUCCESS) {
      return st;
    }
    return Walk(true);
  }

  // A failed append gives the package back as it was: its old length, and its old
  // header over the new one; a package the run made goes.
  EOSSTS UndoAppend(EOSSTS status, bool existed) {
    if (touched) {
      bool restored = file->SetFilePointer64(OS_FILEPOINTER_BEGIN, static_cast<int64_t>(oldSize)) == OS_STS_SUCCESS &&
                      file->SetEndOfFile() == OS_STS_SUCCESS;
      if (restored && oldSize > 0) {
        restored = file->SetFilePointer64(OS_FILEPOINTER_BEGIN, 0) == OS_STS_SUCCESS &&
                   WriteAll(&oldHeader, sizeof oldHeader) == OS_STS_SUCCESS;
      }
      if (!restored) OS_FILE_LOG(1, "Restore failed...<%s>", package);
    }
    (void)file->Close();  // the result is the run's failure
    if (!existed && OsFileDelete(package, OS_FILETYPE_FILE, false, false) != OS_STS_SUCCESS)
      OS_FILE_LOG(1, "OsFileDelete failed...<%s>", package);
    return status;
  }

  // The end of a run: the close's result, or the failure with the package removed
  // (a new one) or restored (an append).
  EOSSTS Finish(EOSSTS status, bool existed) {
    if (status == OS_STS_SUCCESS) return file->Close();
    if (append) return UndoAppend(status, existed);
    (void)file->Close();  // the file is deleted next
    if (OsFileDelete(package, OS_FILETYPE_FILE, false, false) != OS_STS_SUCCESS)
      OS_FILE_LOG(1, "OsFileDelete failed...<%s>", package);
    return status;
  }
};

}  // namespace

const char* const kOsPackageReplacement = "Unable to package file: eossts=0x%x\r\n";

EOSSTS COsFileImpl::PackageCreate(const char* package, const char* source, uint8_t includeImages, uint32_t mode,
                                  uint8_t descend, EOSCOMPRESS method, OsFileProgressCallback callback,
                                  const char* prefix) {
  CreateRun run;
  run.package = package;
  run.source = source;
  run.includeImages = includeImages != 0;
  run.mode = mode;
  run.descend = descend != 0;
  run.method = method;
  run.callback = callback;
  run.progress.u32Size = sizeof run.progress;
  run.append = mode >= 2 && mode <= 5;
  run.prefix = prefix;
  if (!run.MakeFiles()) return OS_STS_FAIL;
  const bool existed = OsFileExists(package) != 0;
  const EOSSTS opened = run.OpenPackage();
  if (opened != OS_STS_SUCCESS) return opened;
  return run.Finish(run.Build(), existed);
}
