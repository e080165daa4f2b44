#pragma once
// Files relative to one process-wide base folder ("./" at start; relative names are
// joined to it by plain concatenation, so a base folder ends in '/'). Results are 0
// or -1 unless told otherwise. Names are used literally, never as command text:
// only FsRm expands shell-style wildcards, inside its folder.
#include <cstddef>
#include <cstdint>

constexpr size_t kFsMkdirMax = 276U;  // bytes of a folder path
constexpr size_t kFsRmMax = 276U;     // folder and pattern together
constexpr size_t kFsMoveMax = 273U;   // base folder and both names together

// Creates the folder (as FsMkdir), then needs read and write access to it
// ("access(%s) FAILED\n" and -1 otherwise); on success it becomes the base folder.
int FsSetBaseDir(const char* folder);
const char* FsGetBaseDir();
// append: append, else create or truncate. 0 only when every byte was written.
int FsWriteFile(const char* name, const void* bytes, size_t count, bool append);
// count := bytes read (at most size); -1 only when the file cannot be opened.
int FsReadFile(const char* name, void* buffer, size_t size, size_t* count);
// 0 when the file does not exist or cannot be examined.
uint64_t FsFileSize(const char* name);
int FsRemoveFile(const char* name);
// The file system knows the name (a file, a folder, a link).
bool FsExists(const char* name);
// Removes every file (never a folder) matching the blank-separated words of pattern,
// each a path inside folder (null: the base folder) whose last part may hold '*',
// '?' and bracket sets. 0 whenever the folder could be entered; -1 and nothing
// removed otherwise.
int FsRm(const char* folder, const char* pattern);
// Like the move and copy tools run in the base folder: a target that is a folder
// receives the source under its own name; a move across file systems copies and
// removes.
int FsMv(const char* from, const char* to);
int FsCp(const char* from, const char* to);
// Creates the folder and any missing parents; an existing folder is success.
int FsMkdir(const char* folder);
