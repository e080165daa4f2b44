// Restoring a package below a destination folder, with an optional readable dump. A
// package comes from elsewhere: its names are checked, and every level is opened
// relative to the destination without following a link found inside it.
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/base/os_status.h"
#include "hostlib/port/access.h"
#include "hostlib/port/filesystem.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/system/os_cosfileimpl.h"

// Walks a package record by record and recreates its folders and files below the destination,
// writing a text account of the headers and records when a dump is asked for. PackageExtract fills
// an ExtractRun and calls Run, which checks the headers, lets Intact read through the records
// first, and then restores them in stored order through Folder and File. Both reach their target
// through Descend, one level at a time from the destination folder held in top. They share the
// package object and its file position, so Run and ReadRecord seek before records or data are
// read. The destructor releases what the run opened, whichever return ends it.
#define IMPL_CHECK(fallback) OS_IMPL_CHECK_AT(OS_FILE_SOURCE, m_posfileimpl, 1, "m_posfileimpl is null...", fallback)

namespace {

constexpr size_t kNameSize = sizeof(OsFilePackageChunk::szFilename);

// The parts of a stored name, or false when it could leave the destination: no
// terminator within its bytes, a leading separator, a drive, or a ".." part. Both
// separators count; "." parts and empty parts are dropped.
bool SplitEntryName(const char* name, std::vector<std::string>* parts) {
  parts->clear();
  // Must come first: the loop below stops only at a terminator, so this test is what keeps it
  // within the kNameSize bytes of the field.
  if (!memchr(name, '\0', kNameSize)) return false;
  // The loop drops empty parts, so without this test "/etc/x" would pass as the parts "etc" and
  // "x".
  if (name[0] == '\\' || name[0] == '/') return false;
  std::string part;
  for (const char* c = name;; ++c) {
    // A part is judged when a separator or the terminator ends it, so the last one gets the same
    // tests as the others. "a/./b//c" gives a, b, c; "a/../b" is refused at its second part.
    if (*c == '\\' || *c == '/' || *c == '\0') {
      if (part == "..") return false;
      // Applies to every part, not just the first: "x/C:y" is refused as well as "C:y", while
      // "1:y" passes. The cast is needed because isalpha is undefined for negative char values.
      if (part.size() >= 2 && part[1] == ':' && isalpha(static_cast<unsigned char>(part[0]))) return false;
      if (!part.empty() && part != ".") parts->push_back(part);
      part.clear();
      if (*c == '\0') return true;
    } else {
      part += *c;
    }
  }
}

void Dump(COsFile* dump, const char* format, ...) {
  // Callers need no test of their own when no dump is wanted, but their arguments are still
  // evaluated.
  if (!dump) return;
  va_list args;
  va_start(args, format);
  const int written = dump->VPrintf(format, args);
  va_end(args);
  (void)written;  // the dump is a reading aid; a failed line does not stop the extraction
}

void DumpTime(COsFile* dump, const char* label, const OsTimeRecord& t) {
  Dump(dump, " %s%04d/%02d/%02d %02d:%02d:%02d.%03d (%d)\r\n", label, t.u16Year, t.u16Month, t.u16Day, t.u16Hour,
       t.u16Minute, t.u16Second, t.u16Millisecond, t.u16DayOfWeek);
}

// State of one extraction. It owns the three file objects and the top folder; destination and
// package are borrowed texts that must outlive it.
struct ExtractRun {
  const char* destination;
  const char* package;
  bool merge;
  OsFileProgressCallback callback;
  OsFileProgress progress{};
  COsFile* file = nullptr;
  COsFile* output = nullptr;
  COsFile* dump = nullptr;
  OsPortFolder* top = nullptr;
  // True until the first folder record has been handled. Only that record may clear away an
  // existing tree, so later ones cannot remove what this run has just restored.
  bool firstFolder = true;

  ~ExtractRun() {
    OsPortFolderClose(top);
    if (output) (void)output->Close();  // times only were set through it
    if (dump) (void)dump->Close();      // the dump is a reading aid
    if (file) (void)file->Close();      // read only
    OS_DELETE(output);
    OS_DELETE(dump);
    OS_DELETE(file);
  }

  static EOSSTS LastStatus() {
    // Reads the last error before clearing it. An error that maps to success becomes OS_STS_FAIL,
    // so a caller already on its failure path cannot return success by accident.
    const EOSSTS status = OsStatusFromLastError();
    OsSetLastError(OS_ERROR_SUCCESS);
    return status == OS_STS_SUCCESS ? OS_STS_FAIL : status;
  }

  // The destination, made when missing, held open for the run.
  bool OpenTop() {
    // Opened once and kept, so later entries start from the folder already held instead of looking
    // the destination text up again.
    if (top) return true;
    top = OsPortFolderOpen(destination);
    if (!top && OsFileCreateDirectory(destination, nullptr) == OS_STS_SUCCESS) top = OsPortFolderOpen(destination);
    return top != nullptr;
  }

  // The folder of the first count parts, each level opened below the one before and
  // never through a link; with make, missing levels are made. Null with the last error.
  OsPortFolder* Descend(const std::vector<std::string>& parts, size_t count, bool make) {
    if (!OpenTop()) return nullptr;
    // A second handle on the destination, because the loop closes each level it leaves and top has
    // to survive. The caller owns the folder returned and closes it; with a count of 0 that is
    // this handle.
    OsPortFolder* folder = OsPortFolderOpen(OsPortFolderPath(top).c_str());
    // For the parts a, b, c and a count of 2, opens a below the destination, then b below a, and
    // returns b. A level that can be neither opened nor made leaves folder null, which ends the
    // loop.
    for (size_t i = 0; folder && i < count; ++i) {
      OsPortFolder* next = OsPortFolderOpenAt(folder, parts[i].c_str());
      if (!next && make && OsPortFolderMakeAt(folder, parts[i].c_str()))
        next = OsPortFolderOpenAt(folder, parts[i].c_str());
      // Closed only now, since both the opening and the making of the next level are relative to
      // it.
      OsPortFolderClose(folder);
      folder = next;
    }
    return folder;
  }

  EOSSTS Folder(const OsFilePackageChunk& record, const std::vector<std::string>& parts, const char* outputPath) {
    // Without merge, the first folder record replaces a folder of that name. A record for the
    // destination itself has no parts, so nothing is removed for it, but it still uses up the
    // first turn.
    if (firstFolder && !merge && !parts.empty()) {
      // Only a real folder inside the destination goes, never what a link leads to.
      OsPortFolder* parent = Descend(parts, parts.size() - 1, false);
      if (parent && !OsPortDeleteOwnTree(OsPortFolderPath(parent).c_str(), parts.back().c_str()))
        OS_FILE_TRACE("OsFileDelete failed...<%s>", outputPath);
      OsPortFolderClose(parent);
      // A missing parent or tree is normal in a new destination, so no error from the removal may
      // linger and be taken for one of the steps that follow.
      OsSetLastError(OS_ERROR_SUCCESS);
    }
    firstFolder = false;
    OsPortFolder* folder = Descend(parts, parts.size(), true);
    if (!folder) {
      const EOSSTS status = LastStatus();
      OS_FILE_LOG(1, "OsFileCreateDirectory failed...<%s>", outputPath);
      return status;
    }
    // From here on failures are only logged: the folder exists, and missing times do not stop the
    // extraction.
    if (OsFileOpenWith(output, OsPortFolderPath(folder).c_str(), OS_FILEOPEN_DIRECTORY, OS_FILEACCESS_READWRITE,
                       OS_FILESHARE_READWRITE, true) != OS_STS_SUCCESS) {
      OS_FILE_LOG(1, "Open failed...<%s>", outputPath);
    } else if (output->SetFileTimes(&record.ostimerecordAccessed, &record.ostimerecordModified) != OS_STS_SUCCESS) {
      OS_FILE_LOG(1, "SetFileTimes failed...<%s>", outputPath);
    }
    (void)output->Close();  // opened for its times only
    OsPortFolderClose(folder);
    return OS_STS_SUCCESS;
  }

  EOSSTS File(const OsFilePackageChunk& record, const std::vector<std::string>& parts, const char* outputPath) {
    // Missing folders are not made here, so a file in a subfolder needs that folder to exist
    // already, for instance from an earlier folder record. For a single part the count is 0 and
    // the parent is the destination itself. SafeName guarantees at least one part, which size() -
    // 1 and back() depend on.
    OsPortFolder* parent = Descend(parts, parts.size() - 1, false);
    if (!parent) {
      const EOSSTS status = LastStatus();
      OS_FILE_LOG(1, "Open failed...<%s>", outputPath);
      return status;
    }
    const std::string path = OsPortFolderPath(parent) + "/" + parts.back();
    EOSSTS status = OS_STS_SUCCESS;
    if (record.u64Size > 0) {
      uint64_t restored = 0;
      // Takes the data from the package's current position, which Run has set just past the
      // record.
      status = COsFileImpl::DecompressFile(path.c_str(), &restored, file, callback, &progress);
      if (status != OS_STS_SUCCESS) {
        OS_FILE_LOG(1, "Decompress failed...<%s>", package);
      } else {
        // The content is already in place, so the file is opened as existing, only to give
        // SetFileTimes a handle.
        status = OsFileOpenWith(output, path.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_WRITE, OS_FILESHARE_WRITE,
                                true);
        if (status != OS_STS_SUCCESS) OS_FILE_LOG(1, "Open failed...<%s>", outputPath);
      }
    } else {
      // An empty file has no data to decompress, so the callback handed to DecompressFile above
      // would not hear of it; it is asked here instead, before anything is created.
      if (callback) {
        SStrCpy(progress.szName, sizeof progress.szName, outputPath);
        progress.u64CurrentSize = progress.u64CurrentDone = 0;
        // Any nonzero answer cancels and becomes the status of the whole run, so the caller gets
        // the callback's own value back.
        if (const int answer = callback(&progress)) {
          OS_FILE_TRACE("Cancel requested...<%s>", outputPath);
          OsPortFolderClose(parent);
          return static_cast<EOSSTS>(answer);
        }
      }
      status =
          OsFileOpenWith(output, path.c_str(), OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_WRITE, OS_FILESHARE_WRITE, true);
      if (status != OS_STS_SUCCESS) OS_FILE_LOG(1, "Open failed...<%s>", outputPath);
    }
    if (status == OS_STS_SUCCESS) {
      // Comes after the open for writing, because a file already marked read-only could refuse
      // that open. Failing to set access or times is logged but leaves the status a success.
      if (SetFileAccess(path.c_str(), static_cast<EOSFILEACCESS>(record.u32OsFileAccess), true, 1) != OS_STS_SUCCESS)
        OS_FILE_LOG(1, "SetAccess failed...<%s>", outputPath);
      if (output->SetFileTimes(&record.ostimerecordAccessed, &record.ostimerecordModified) != OS_STS_SUCCESS)
        OS_FILE_LOG(1, "SetFileTimes failed...<%s>", outputPath);
      (void)output->Close();  // only its times were set through it
    }
    OsPortFolderClose(parent);
    return status;
  }

  // The record at offset, which with its data must lie within the package: 0, or the
  // failure (logged when log is set).
  EOSSTS ReadRecord(uint64_t offset, uint64_t size, uint32_t recordSize, OsFilePackageChunk* record, bool log) {
    // Callers pass an offset below size, which keeps size - offset from wrapping in the bounds
    // test further down.
    if (file->SetFilePointer64(OS_FILEPOINTER_BEGIN, static_cast<int64_t>(offset)) != OS_STS_SUCCESS) {
      if (log) OS_FILE_LOG(1, "SetFilePointer64 failed...<%s>", package);
      return OS_STS_FAIL;
    }
    uint32_t got = 0;
    // Reads only the fields known here, even when recordSize is larger, so the position afterwards
    // need not be the start of the data.
    const EOSSTS status = file->Read(record, sizeof *record, &got);
    if (status != OS_STS_SUCCESS) {
      if (log) OS_FILE_LOG(1, "Read failed...<%s>", package);
      return status;
    }
    // The order matters: size - offset - recordSize is evaluated only once recordSize is known to
    // fit, so it cannot wrap. Subtracting also avoids a sum that a huge u64Size could overflow.
    // With 1000 bytes left and a recordSize of 900, a u64Size of 100 passes and 101 fails.
    if (got != sizeof *record || size - offset < recordSize || record->u64Size > size - offset - recordSize) {
      if (log) OS_FILE_LOG(1, "Error reading chunk...<%s>", package);
      return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
  }

  static bool SafeName(const OsFilePackageChunk& record, std::vector<std::string>* parts) {
    // A folder record may come down to no parts, as "." does, and then means the destination
    // itself. A file needs a last part to be named by.
    return SplitEntryName(record.szFilename, parts) &&
           (record.u32OsFileType == OS_FILETYPE_DIRECTORY || !parts->empty());
  }

  // True when every record and its data lie within the package, which they fill to its
  // end, and every name stays inside the destination.
  bool Intact(uint64_t size, uint32_t headerSize, uint32_t recordSize) {
    std::vector<std::string> parts;
    bool intact = true;
    // The step is split: the body adds the data size, the loop header the record size. ReadRecord
    // has shown that both fit, so offset cannot pass size. With nothing after the header the loop
    // is not entered and the result stays true.
    for (uint64_t offset = headerSize; offset < size; offset += recordSize) {
      OsFilePackageChunk record{};
      intact = ReadRecord(offset, size, recordSize, &record, false) == OS_STS_SUCCESS && SafeName(record, &parts);
      if (!intact) break;
      offset += record.u64Size;
    }
    OsSetLastError(OS_ERROR_SUCCESS);  // the restoring walk reports the failure
    return intact;
  }

  EOSSTS Run(uint8_t withDump) {
    progress.u32Size = sizeof progress;
    file = OS_NEW(COsFile);
    output = OS_NEW(COsFile);
    if (!file || !output) {
      OS_FILE_LOG(1, "OsMemNew failed...");
      return OS_STS_FAIL;
    }
    EOSSTS status;
    if (withDump) {
      dump = OS_NEW(COsFile);
      const char* folder = OsCfgValue(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, "");
      char path[OS_FILE_PATH_SIZE];
      SStrCpy(path, sizeof path, folder ? folder : "");
      OsFilePathAppend(path, sizeof path, "ospackagedump.txt");
      // The tests before the open guard it: no dump object or no log folder means there is nowhere
      // to write, and a dump that was asked for but cannot be opened ends the run before the
      // package is touched.
      if (!dump || !folder || !*folder ||
          (status = OsFileOpenWith(dump, path, OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_WRITE, OS_FILESHARE_WRITE,
                                   true)) != OS_STS_SUCCESS) {
        OS_FILE_LOG(1, "Open failed...<%s>", path);
        // status is set only if the open was reached, so the same tests are repeated to avoid
        // returning it unassigned.
        return dump && folder && *folder ? status : OS_STS_FAIL;
      }
    }
    // A missing destination is accepted here; OpenTop makes it when the first entry needs it.
    if (OsFileExists(destination)) {
      OsFileInfo info{};
      if ((status = OsFileFindFirst(destination, &info)) != OS_STS_SUCCESS) {
        OS_FILE_LOG(1, "OsFileFindFirst failed...<%s>", package);
        return status;
      }
      // Copied out first, because OsFileFindClose zeroes the whole record.
      const uint32_t type = info.u32OsFileType;
      (void)OsFileFindClose(&info);  // only the entry itself was wanted
      if (type != OS_FILETYPE_DIRECTORY) {
        OS_FILE_LOG(1, "Destination not a directory...<%s>", destination);
        return OS_STS_FAIL;
      }
    }
    if ((status = file->Open(package, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ)) !=
        OS_STS_SUCCESS) {
      OS_FILE_LOG(1, "Open failed...<%s>", package);
      return status;
    }
    uint64_t size = 0;
    if ((status = file->Size64(&size)) != OS_STS_SUCCESS) {
      OS_FILE_LOG(1, "Size64 failed...<%s>", package);
      return status;
    }
    OsFilePackageHeader header{};
    uint32_t got = 0;
    // The first 16 bytes hold the tag and the two sizes, enough to recognise the file before the
    // full header is read. They are dumped before being judged, so a refused file still shows what
    // was found.
    if ((status = file->Read(&header, 16, &got)) != OS_STS_SUCCESS) {
      OS_FILE_LOG(1, "Read failed...<%s>", package);
      return status;
    }
    Dump(dump, "Package: %s\r\n", package);
    Dump(dump, "\r\n");
    Dump(dump, "Package Common Header\r\n");
    Dump(dump, " au8Tag...................%8.8s\r\n", reinterpret_cast<const char*>(header.au8Tag));
    Dump(dump, " u32OsFilePackageHeader...%u\r\n", header.u32OsFilePackageHeader);
    Dump(dump, " u32OsFilePackageChunk....%u\r\n", header.u32OsFilePackageChunk);
    // Judged apart from the sizes, so a file of another kind gets its own message while one cut
    // between 8 and 16 bytes counts as damaged.
    if (got < 8 || memcmp(header.au8Tag, "NVQPKG01", 8) != 0) {
      OS_FILE_LOG(1, "Not a package file...<%s>", package);
      return OS_STS_FAIL;
    }
    const uint32_t headerSize = header.u32OsFilePackageHeader;
    const uint32_t recordSize = header.u32OsFilePackageChunk;
    // Sizes below what the format writes would leave fields unread or never advance.
    if (got < 16 || headerSize < sizeof header || recordSize < sizeof(OsFilePackageChunk)) {
      OS_FILE_LOG(1, "Error reading chunk...<%s>", package);
      return OS_STS_FAIL;
    }
    // Starts over from offset 0 to fill the whole structure; headerSize and recordSize keep the
    // values checked above.
    header = OsFilePackageHeader{};
    if (file->SetFilePointer64(OS_FILEPOINTER_BEGIN, 0) != OS_STS_SUCCESS) {
      OS_FILE_LOG(1, "SetFilePointer64 failed...<%s>", package);
      return OS_STS_FAIL;
    }
    if ((status = file->Read(&header, sizeof header, &got)) != OS_STS_SUCCESS) {
      OS_FILE_LOG(1, "Read failed...<%s>", package);
      return status;
    }
    if (got != sizeof header) {
      OS_FILE_LOG(1, "Error reading chunk...<%s>", package);
      return OS_STS_FAIL;
    }
    Dump(dump, "\r\n");
    Dump(dump, "Package Header\r\n");
    Dump(dump, " au8Tag...................%8.8s\r\n", reinterpret_cast<const char*>(header.au8Tag));
    Dump(dump, " u32OsFilePackageHeader...%u\r\n", header.u32OsFilePackageHeader);
    Dump(dump, " u32OsFilePackageChunk....%u\r\n", header.u32OsFilePackageChunk);
    Dump(dump, " u64TotalOriginalBytes....%llu\r\n", static_cast<unsigned long long>(header.u64TotalOriginalBytes));
    progress.u64TotalSize = header.u64TotalOriginalBytes;
    // A cut or damaged package changes nothing in the destination: every record is
    // checked before the first is restored. A damaged one is still walked for the dump,
    // up to the record that ends the run with its message.
    const bool intact = Intact(size, headerSize, recordSize);
    uint64_t offset = headerSize;
    int count = 0;
    std::vector<std::string> parts;
    while (offset < size) {
      OsFilePackageChunk record{};
      // Same check as in Intact, this time with logging, so a damaged package is reported at the
      // record where it fails.
      if ((status = ReadRecord(offset, size, recordSize, &record, true)) != OS_STS_SUCCESS) return status;
      Dump(dump, "\r\n");
      Dump(dump, "Package Chunk (count=%d offset=%llu)\r\n", ++count, static_cast<unsigned long long>(offset));
      Dump(dump, " u64Size..................%llu\r\n", static_cast<unsigned long long>(record.u64Size));
      Dump(dump, " szFilename...............%.*s\r\n", static_cast<int>(kNameSize), record.szFilename);
      Dump(dump, " u32OsFileType............%u (%s)\r\n", record.u32OsFileType,
           record.u32OsFileType == OS_FILETYPE_DIRECTORY ? "dir" : "file");
      Dump(dump, " u32OsFileAccess..........%u (%s)\r\n", record.u32OsFileAccess,
           record.u32OsFileAccess == OS_FILEACCESS_READ ? "readonly" : "readwrite");
      DumpTime(dump, "ostimerecordAccessed.....", record.ostimerecordAccessed);
      DumpTime(dump, "ostimerecordModified.....", record.ostimerecordModified);
      const bool folder = record.u32OsFileType == OS_FILETYPE_DIRECTORY;
      if (!SafeName(record, &parts)) {
        OS_FILE_LOG(1, "Unsafe entry name...<%s> <%.*s>", package, static_cast<int>(kNameSize), record.szFilename);
        return OS_STS_FAIL;
      }
      if (!intact) {
        // Steps over the data without restoring anything, so a damaged package only adds to the
        // dump.
        offset += recordSize + record.u64Size;
        continue;
      }
      char outputPath[OS_FILE_PATH_SIZE];
      SStrCpy(outputPath, sizeof outputPath, destination);
      for (const std::string& part : parts) OsFilePathAppend(outputPath, sizeof outputPath, part.c_str());
      // ReadRecord stops after the fields it knows, which may be short of recordSize, so the start
      // of the data is set explicitly.
      if (file->SetFilePointer64(OS_FILEPOINTER_BEGIN, static_cast<int64_t>(offset + recordSize)) != OS_STS_SUCCESS) {
        OS_FILE_LOG(1, "SetFilePointer64 failed...<%s>", package);
        return OS_STS_FAIL;
      }
      status = folder ? Folder(record, parts, outputPath) : File(record, parts, outputPath);
      if (status != OS_STS_SUCCESS) return status;
      // Advances by the record's own sizes, not by the file position, so it does not matter how
      // much of the data was consumed.
      offset += recordSize + record.u64Size;
    }
    if (!intact) {
      // The package changed between the two walks.
      OS_FILE_LOG(1, "Error reading chunk...<%s>", package);
      return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
  }
};

}  // namespace

EOSSTS COsFileImpl::PackageExtract(const char* destination, const char* package, uint8_t merge,
                                   OsFileProgressCallback callback, uint8_t dump) {
  // Lives on the stack so that its destructor closes and deletes everything on each way out of
  // Run.
  ExtractRun run;
  run.destination = destination;
  run.package = package;
  run.merge = merge != 0;
  run.callback = callback;
  return run.Run(dump);
}

EOSSTS COsFile::PackageCreate(const char* a_szPackage, const char* a_szSource, uint8_t includeImages, uint32_t mode,
                              uint8_t descend, EOSCOMPRESS method, OsFileProgressCallback callback,
                              const char* prefix) {
  IMPL_CHECK(OS_STS_FAIL);
  return COsFileImpl::PackageCreate(a_szPackage, a_szSource, includeImages, mode, descend, method, callback, prefix);
}

EOSSTS COsFile::PackageExtract(const char* a_szDestination, const char* a_szPackage, uint8_t merge,
                               OsFileProgressCallback callback, uint8_t dump) {
  // The object is only checked for its implementation; the extraction uses file objects of its
  // own, so a file open in this one is left alone.
  IMPL_CHECK(OS_STS_FAIL);
  return COsFileImpl::PackageExtract(a_szDestination, a_szPackage, merge, callback, dump);
}
