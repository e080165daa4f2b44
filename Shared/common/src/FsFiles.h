#pragma once
// Files relative to one process-wide base folder ("./" at start; a base set by the
// caller ends in '/'). A name beginning with '/' is absolute; every other name is
// joined to the base folder by plain concatenation. Results: 0 success, -1 failure.
// The base is meant to be set once at start-up; these functions take no lock.
#include <cstddef>
#include <string>

// Creates the folder and its missing parents; an existing folder is success. A path
// longer than 276 bytes fails without creating anything.
int FsMkdir(const char* folder);
// Creates the folder (result not used), then requires read and write access to it;
// on success it becomes the base folder. Otherwise prints "access(%s) FAILED\n" and
// keeps the previous base.
int FsSetBaseDir(const char* folder);
// The base folder now.
std::string FsGetBaseDir();
// The path a name stands for.
std::string FsPath(const char* name);
// Size in bytes; 0 when the file does not exist or cannot be examined.
size_t FsFileSize(const char* name);
// Reads up to size bytes; count is what was read (0 first). -1 only when the file
// cannot be opened.
int FsReadFile(const char* name, void* buffer, size_t size, size_t* count);
// Writes every byte (append, else create or truncate with mode 0644); 0 only when
// every byte was written.
int FsWriteFile(const char* name, const void* data, size_t length, bool append);
