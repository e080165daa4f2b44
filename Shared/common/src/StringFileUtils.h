#pragma once
// String and file utilities of every scanner program: formatting, cutting texts,
// case conversion, percent coding, a hex dump, lock-file guarded load and save, line
// and key=value files, folder listing and the request body.
//
// The module is built twice from this source: silent in the motion and panel
// programs (shared_common), and with its failures and dumps written to the system
// log in the web-API bridge (shared_utils_wireweb, NVQ_UTILS_SYSLOG=1). The bridge's
// own messages go through the same writer (UtilLog), so one sink holds them all.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Printf-style text; a format the library cannot render gives an empty text.
std::string StringFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::vector<std::string> Tokenize(const std::string& text, const std::string& delimiters);
std::vector<std::string> SplitAtFirst(const std::string& text, const std::string& separator);
std::string ToLower(const std::string& text);
std::string ToUpper(const std::string& text);
int FindIndex(const std::vector<std::string>& list, const std::string& text);

// Advisory exclusive lock on an existing file; descriptor is -1 when none is held.
[[nodiscard]] bool GetFileLock(const std::string& lockPath, int& descriptor, unsigned pauseMicroseconds);
void ReleaseFileLock(int& descriptor);

[[nodiscard]] bool SaveBinaryData(const std::string& lockPath, const std::string& path, const void* data, size_t length,
                                  bool append);
// buffer is allocated with new[] and belongs to the caller (null when nothing was
// allocated).
[[nodiscard]] bool LoadBinaryData(const std::string& lockPath, const std::string& path, uint8_t*& buffer, size_t& size);

// The lines of a file: split at line feeds, every carriage return and line feed
// removed, lines beginning with '/' left out; a file that ends in a line break
// gives one empty line at its end. A file that cannot be opened gives none.
std::vector<std::string> LoadTextLines(const std::string& path);
// The same rule over bytes in memory. ends (when given) receives, per line kept,
// the offset just behind its line feed (the size for the last line).
std::vector<std::string> SplitTextLines(const char* data, size_t size, std::vector<size_t>* ends = nullptr);

void SaveKeyValues(const std::string& path, const std::vector<std::string>& keys,
                   const std::vector<std::string>& values);

// 0, or 2 (the system log build: the error number) when the folder cannot be opened.
[[nodiscard]] int GetDir(const std::string& folder, std::vector<std::string>& list, const std::string& prefix,
                         const std::string& suffix);

// The request body from the input file (SetInputFile) or standard input; buffer is
// allocated with new[] and belongs to the caller.
size_t ReadStdinBuffer(uint8_t*& buffer, size_t maximumLength);
void SetInputFile(int argc, const char* const* argv);
const std::string& GetInputFile();

uint64_t GetFileSize(const std::string& path);
std::string RemoveFirst(const std::string& text, const std::string& substring, bool caseSensitive);
std::string UrlDecode(const std::string& text);
std::string UrlEncode(const std::string& text);

// The dump's lines (16 bytes each); HexDump also writes them to the system log in
// the bridge's build.
std::vector<std::string> HexDumpLines(const void* bytes, size_t count);
void HexDump(const void* bytes, size_t count);

// Writes every byte to fd, again after an interruption or a short write; false (errno
// set, EIO for a write that took nothing) when one fails.
bool UtilWriteAll(int fd, const void* data, size_t length);

// The system log of the bridge's build (syslog priorities); nothing in the others.
void UtilLog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Receives every line UtilLog writes instead of syslog(3) (tests); null restores it.
using UtilLogSink = void (*)(int priority, const char* text);
void UtilSetLogSink(UtilLogSink sink);
// True in the build that writes to the system log.
bool UtilLogsToSystemLog();
