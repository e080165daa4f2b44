/*
 * Cuts, converts and dumps texts, and loads, saves and lists files. SaveBinaryData and
 * LoadBinaryData do the file work under an optional advisory lock from GetFileLock, which they
 * give back through ReleaseFileLock before returning; LoadTextLines and ReadStdinBuffer build on
 * LoadBinaryData. Failure messages go through UtilLog, which drops them unless the build sets
 * NVQ_UTILS_SYSLOG. Shared state is the atomic log sink and the input file's name, a plain string
 * without a lock, so SetInputFile has to run before ReadStdinBuffer and before other threads read
 * the name.
 */
#include "Shared/common/src/StringFileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#ifndef NVQ_UTILS_SYSLOG
#define NVQ_UTILS_SYSLOG 0
#endif

namespace {

constexpr bool kLogs = NVQ_UTILS_SYSLOG != 0;
constexpr int kLockTries = 50;
constexpr unsigned kSavePauseMicroseconds = 50000;

// Atomic, so the sink can be exchanged while another thread is logging.
std::atomic<UtilLogSink> g_sink{nullptr};
std::string g_inputFile;

// Formats into a 256-byte stack buffer first and takes a second pass only for longer texts. A
// result of 255 characters still fits beside its terminator; one of 300 gets a string of 301
// bytes, which is cut back to 300 afterwards.
std::string FormatV(const char* format, va_list arguments) {
  char small[256];
  va_list copy;
  // vsnprintf uses up the list it is given, so the first pass works on a copy and leaves arguments
  // intact for the second.
  va_copy(copy, arguments);
  const int length = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (length < 0) return std::string();
  if (static_cast<size_t>(length) < sizeof small) return std::string(small, static_cast<size_t>(length));
  std::string text(static_cast<size_t>(length) + 1, '\0');
  const int again = std::vsnprintf(&text[0], text.size(), format, arguments);
  if (again < 0) return std::string();
  text.resize(static_cast<size_t>(again) < text.size() ? static_cast<size_t>(again) : text.size() - 1);
  return text;
}

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool UtilWriteAll(int fd, const void* data, size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  size_t done = 0;
  // A length of 0 succeeds without calling write.
  while (done < length) {
    const ssize_t n = write(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void UtilSetLogSink(UtilLogSink sink) { g_sink.store(sink); }

bool UtilLogsToSystemLog() { return kLogs; }

void UtilLog(int priority, const char* format, ...) {
  if (!kLogs) return;
  // errno is put back at the end, so a message logged between a failed call and the reading of its
  // errno doesn't spoil the value.
  const int saved = errno;
  va_list arguments;
  va_start(arguments, format);
  const std::string text = FormatV(format, arguments);
  va_end(arguments);
  const UtilLogSink sink = g_sink.load();
  if (sink != nullptr) {
    sink(priority, text.c_str());
  } else {
    // The finished text is passed as an argument, because a percent sign in it would otherwise be
    // taken as a conversion.
    syslog(priority, "%s", text.c_str());
  }
  errno = saved;
}

std::string StringFormat(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = FormatV(format, arguments);
  va_end(arguments);
  return text;
}

// Runs of delimiters count as one and those at either end are skipped, so no piece is empty:
// ",a,,b" cut at "," gives "a" and "b".
std::vector<std::string> Tokenize(const std::string& text, const std::string& delimiters) {
  std::vector<std::string> pieces;
  size_t i = 0;
  const size_t n = text.size();
  for (;;) {
    while (i < n && delimiters.find(text[i]) != std::string::npos) ++i;
    // A NUL where a piece would begin ends the scan, while one inside a piece is kept.
    if (i >= n || text[i] == '\0') break;
    size_t j = i;
    while (j < n && delimiters.find(text[j]) == std::string::npos) ++j;
    pieces.push_back(text.substr(i, j - i));
    i = j;
  }
  return pieces;
}

// "a=b=c" cut at "=" gives "a" and "b=c", and "=b" gives an empty first piece. A text without the
// separator, or an empty separator, gives the whole text as one piece; an empty text gives none,
// so callers must check the count.
std::vector<std::string> SplitAtFirst(const std::string& text, const std::string& separator) {
  std::vector<std::string> pieces;
  if (text.empty() || text[0] == '\0') return pieces;
  const size_t at = separator.empty() ? std::string::npos : text.find(separator);
  if (at == std::string::npos) {
    pieces.push_back(text);
    return pieces;
  }
  pieces.push_back(text.substr(0, at));
  pieces.push_back(text.substr(at + separator.size()));
  return pieces;
}

std::string ToLower(const std::string& text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, hence the cast for bytes from 0x80
  // up. Working byte by byte keeps the length, which GetDir relies on when it compares name
  // endings.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ToUpper(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

int FindIndex(const std::vector<std::string>& list, const std::string& text) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == text) return static_cast<int>(i);
  }
  return -1;
}

void ReleaseFileLock(int& descriptor) {
  if (descriptor == -1) return;
  (void)flock(descriptor, LOCK_UN);  // closing releases it anyway
  (void)close(descriptor);           // nothing was written through it
  // The -1 makes a second release do nothing, so callers can release without checking whether they
  // got the lock.
  descriptor = -1;
}

// Polls for the lock instead of blocking. A lock already held in descriptor is given up first, and
// on success the new descriptor belongs to the caller, who ends the lock with ReleaseFileLock.
// flock ties the lock to this one open, so two callers within the same process also exclude each
// other.
bool GetFileLock(const std::string& lockPath, int& descriptor, unsigned pauseMicroseconds) {
  ReleaseFileLock(descriptor);
  // Without O_CREAT a missing lock file is a failure; read access is enough for flock.
  const int fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    UtilLog(LOG_ERR, "GetFileLock(%s) = %d", lockPath.c_str(), errno);
    return false;
  }
  // A pause follows every failed try, so the 50 tries with the 50000 microseconds used by load and
  // save give up after about 2.5 seconds.
  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      descriptor = fd;
      return true;
    }
    UtilLog(LOG_INFO, "GetFileLock: trying to get filelock");
    usleep(pauseMicroseconds);
  }
  UtilLog(LOG_WARNING, "Cannot obtain lock");
  (void)close(fd);  // never locked, nothing written
  descriptor = -1;
  return false;
}

bool SaveBinaryData(const std::string& lockPath, const std::string& path, const void* data, size_t length,
                    bool append) {
  int lock = -1;
  // The lock must come before the open below, since O_TRUNC empties the file at once. When the
  // lock can't be had, the target stays untouched.
  if (!lockPath.empty() && !GetFileLock(lockPath, lock, kSavePauseMicroseconds)) return false;
  // Appending needs an existing file; only the replacing mode creates one.
  const int flags = append ? (O_WRONLY | O_APPEND | O_CLOEXEC) : (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  const int fd = open(path.c_str(), flags, 0666);
  bool result = false;
  if (fd < 0) {
    const int error = errno;
    UtilLog(LOG_ERR, "SaveBinaryData(%s) = %d, '%s'", path.c_str(), -error, std::strerror(error));
  } else {
    result = UtilWriteAll(fd, data, length);
    if (!result) UtilLog(LOG_ERR, "write(%s) = %d", path.c_str(), -errno);
    // Some file systems report a failed write only at close, so this counts as a failure of the
    // save too. An error already logged above isn't logged again.
    if (close(fd) != 0 && result) {
      UtilLog(LOG_ERR, "write(%s) = %d", path.c_str(), -errno);
      result = false;
    }
  }
  // Released only after the close, so the next holder of the lock finds the save finished.
  ReleaseFileLock(lock);
  return result;
}

// buffer is assigned only once memory has been allocated, so callers set it to null beforehand. It
// can be set even when the result is false, and the caller has to free it in that case too.
bool LoadBinaryData(const std::string& lockPath, const std::string& path, uint8_t*& buffer, size_t& size) {
  size = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int lock = -1;
  bool result = false;
  struct stat info {};
  // The size is taken after the lock, so a writer using the same lock can't change the file
  // between fstat and the reads. The upper bound keeps wanted + 1 from wrapping to 0.
  if ((lockPath.empty() || GetFileLock(lockPath, lock, kSavePauseMicroseconds)) && fstat(fd, &info) == 0 &&
      info.st_size >= 0 && static_cast<uint64_t>(info.st_size) <= SIZE_MAX - 1) {
    const size_t wanted = static_cast<size_t>(info.st_size);
    uint8_t* data = new (std::nothrow) uint8_t[wanted + 1];
    if (data != nullptr) {
      size_t got = 0;
      bool failed = false;
      while (got < wanted) {
        const ssize_t n = read(fd, data + got, wanted - got);
        if (n < 0 && errno == EINTR) continue;
        // An end of file before wanted bytes, as when the file shrank meanwhile, ends the loop
        // without setting failed.
        if (n <= 0) {
          failed = n < 0;
          break;
        }
        got += static_cast<size_t>(n);
      }
      if (got < wanted) {
        UtilLog(LOG_ERR, "LoadBinaryData(%s) of size: %d - error: only %d could be read.", path.c_str(),
                static_cast<int>(wanted), static_cast<int>(got));
      }
      // An empty file succeeds, and so does a partial read that brought at least one byte; size
      // then tells how much there is.
      result = (!failed && got == wanted) || got > 0;
      buffer = data;
      size = got;
    }
  }
  ReleaseFileLock(lock);
  (void)close(fd);  // read only
  return result;
}

// For "a\n/x\nb" the lines are "a" and "b" and ends holds 2 and 6: the skipped line adds to
// neither list, so the two stay in step.
std::vector<std::string> SplitTextLines(const char* data, size_t size, std::vector<size_t>* ends) {
  std::vector<std::string> lines;
  if (ends != nullptr) ends->clear();
  size_t start = 0;
  for (;;) {
    // With start at size there is nothing to search; that pass adds the empty line of an empty
    // input or after a final line feed.
    const void* found = start < size ? std::memchr(data + start, '\n', size - start) : nullptr;
    const size_t stop = found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - data) : size;
    const size_t next = found != nullptr ? stop + 1 : size;
    // The length test comes first because data[start] may lie behind the end. Only the first byte
    // decides, so a line with a blank before the '/' is kept.
    if (!(stop > start && data[start] == '/')) {
      std::string line;
      line.reserve(stop - start);
      for (size_t i = start; i < stop; ++i) {
        if (data[i] != '\r') line.push_back(data[i]);
      }
      lines.push_back(std::move(line));
      if (ends != nullptr) ends->push_back(next);
    }
    if (found == nullptr) break;
    start = next;
  }
  return lines;
}

std::vector<std::string> LoadTextLines(const std::string& path) {
  uint8_t* data = nullptr;
  size_t size = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  (void)close(fd);  // only asked whether it opens; an empty file still gives its line
  const bool loaded = LoadBinaryData("", path, data, size);
  // A file that opens but can't be loaded is treated as empty and gives one empty line.
  std::vector<std::string> lines = SplitTextLines(loaded ? reinterpret_cast<const char*>(data) : "", loaded ? size : 0);
  // Also frees what a failed load left behind; deleting null does nothing.
  delete[] data;
  return lines;
}

void SaveKeyValues(const std::string& path, const std::vector<std::string>& keys,
                   const std::vector<std::string>& values) {
  std::FILE* file = std::fopen(path.c_str(), "we");
  if (file == nullptr) {
    UtilLog(LOG_ERR, "Failed to create %s", path.c_str());
    return;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    // Keys without a value are written as "key=", and surplus values are ignored.
    const std::string& value = i < values.size() ? values[i] : std::string();
    std::fprintf(file, "%s=%s\n", keys[i].c_str(), value.c_str());
  }
  // Buffered text may reach the file only now, so a full disk can first show here.
  if (std::fclose(file) != 0) UtilLog(LOG_ERR, "Failed to create %s", path.c_str());
}

// Matches prefix and suffix without regard to case and adds the names to what list already holds;
// the sort then covers the old entries too.
int GetDir(const std::string& folder, std::vector<std::string>& list, const std::string& prefix,
           const std::string& suffix) {
  UtilLog(LOG_DEBUG, "\tGetDir for %s\n", folder.c_str());
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    const int error = errno;
    UtilLog(LOG_ERR, "Unable to open directory: '%s', errno:%d", folder.c_str(), error);
    return kLogs ? error : 2;
  }
  const std::string lowPrefix = ToLower(prefix);
  const std::string lowSuffix = ToLower(suffix);
  std::vector<std::string> taken;
  while (const dirent* entry = readdir(dir)) {
    const std::string name(entry->d_name);
    if (name == "." || name == "..") continue;
    // These length checks keep the subtraction in the suffix comparison from wrapping. A name
    // equal to the prefix is left out, while prefix and suffix may overlap: "aba" passes for "ab"
    // and "ba".
    if (name.size() < suffix.size() || name.size() <= prefix.size()) continue;
    const std::string low = ToLower(name);
    if (low.compare(0, lowPrefix.size(), lowPrefix) != 0) continue;
    if (low.compare(low.size() - lowSuffix.size(), lowSuffix.size(), lowSuffix) != 0) continue;
    taken.push_back(name);
  }
  (void)closedir(dir);  // read only
  list.insert(list.end(), taken.begin(), taken.end());
  std::sort(list.begin(), list.end());
  return 0;
}

void SetInputFile(int argc, const char* const* argv) {
  // Without a first argument the earlier name stays, and an empty name makes ReadStdinBuffer read
  // standard input.
  if (argc >= 2 && argv != nullptr && argv[1] != nullptr) g_inputFile = argv[1];
}

const std::string& GetInputFile() { return g_inputFile; }

size_t ReadStdinBuffer(uint8_t*& buffer, size_t maximumLength) {
  buffer = nullptr;
  if (g_inputFile.empty()) {
    // The buffer needs one byte more for the closing NUL, and SIZE_MAX + 1 would wrap to 0.
    if (maximumLength == SIZE_MAX) return 0;
    uint8_t* data = new (std::nothrow) uint8_t[maximumLength + 1];
    if (data == nullptr) return 0;
    size_t got = 0;
    while (got < maximumLength) {
      const ssize_t n = read(STDIN_FILENO, data + got, maximumLength - got);
      if (n < 0 && errno == EINTR) continue;
      // A read error ends the body just like its end does; what came in so far is returned.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    data[got] = 0;
    buffer = data;
    return got;
  }
  size_t size = 0;
  // The input file serves as its own lock file, so it is opened a second time for the lock.
  if (!LoadBinaryData(g_inputFile, g_inputFile, buffer, size)) {
    UtilLog(LOG_ERR, "Failure reading the stdin buffer from file: %s", g_inputFile.c_str());
  }
  return size;
}

// Gives 0 for a file that can't be examined as well as for an empty one, so the result doesn't
// tell whether the file exists.
uint64_t GetFileSize(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || info.st_size < 0) return 0;
  return static_cast<uint64_t>(info.st_size);
}

std::string RemoveFirst(const std::string& text, const std::string& substring, bool caseSensitive) {
  if (caseSensitive) {
    const size_t at = substring.empty() ? std::string::npos : text.find(substring);
    if (at == std::string::npos) return text;
    return text.substr(0, at) + text.substr(at + substring.size());
  }
  if (substring.size() >= text.size()) return std::string();
  return text.substr(substring.size());
}

// Decodes in one pass, so "%2541" becomes "%41" and not "A". A '%' without two hex digits behind
// it is copied unchanged, and '+' stays '+'.
std::string UrlDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i + 2 < text.size()) {
    const int high = HexValue(static_cast<unsigned char>(text[i + 1]));
    const int low = HexValue(static_cast<unsigned char>(text[i + 2]));
    if (text[i] == '%' && high >= 0 && low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 3;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  // The loop needs two characters behind the current one, so up to two are left over; they can't
  // hold a whole escape and are copied as they are.
  out.append(text, i, std::string::npos);
  return out;
}

std::string UrlEncode(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Only ASCII letters and digits pass, whatever the locale; '-', '.' and '_' are encoded too,
    // and a space becomes "%20". UrlDecode reverses all of it.
    if (IsAsciiAlnum(byte)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 0x0F]);
    }
  }
  return out;
}

// Each line is 64 columns wide: '>' in column 1, hex digits from 2, the text from 39 and the
// offset from 56.
std::vector<std::string> HexDumpLines(const void* bytes, size_t count) {
  static const char kDigits[] = "0123456789ABCDEF";
  constexpr size_t kPerLine = 16;
  constexpr size_t kTextColumn = 39;
  constexpr size_t kOffsetColumn = 56;
  std::vector<std::string> lines;
  const auto* data = static_cast<const unsigned char*>(bytes);
  for (size_t offset = 0; offset < count; offset += kPerLine) {
    std::string line(64, ' ');
    line[1] = '>';
    char stamp[24];
    std::snprintf(stamp, sizeof stamp, "%08lX", static_cast<unsigned long>(offset));
    line.replace(kOffsetColumn, 8, stamp, 8);
    const size_t n = std::min(kPerLine, count - offset);
    size_t column = 2;
    for (size_t i = 0; i < n; ++i) {
      // A blank follows every fourth byte: byte 4 lands at 2 + 8 + 1 = 11, and byte 15 at 2 + 30 +
      // 3 = 35.
      column = 2 + 2 * i + i / 4;
      line[column] = kDigits[data[offset + i] >> 4];
      line[column + 1] = kDigits[data[offset + i] & 0x0F];
      const unsigned char c = data[offset + i];
      line[kTextColumn + i] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
    }
    // column still points at the last byte, so '<' closes short lines early: at column 13 for 5
    // bytes and 37 for 16, just clear of the text.
    line[column + 2] = '<';
    lines.push_back(std::move(line));
  }
  return lines;
}

void HexDump(const void* bytes, size_t count) {
  const std::vector<std::string> lines = HexDumpLines(bytes, count);
  if (!kLogs) return;
  for (const std::string& line : lines) UtilLog(LOG_DEBUG, "%s\n", line.c_str());
}
