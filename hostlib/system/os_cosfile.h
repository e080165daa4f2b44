#pragma once
// Path helpers: build file paths in caller buffers (sizes in bytes) and bring their
// separators into the one canonical form, OS_FILE_SEPARATOR.
#include <cstddef>
#include <cstdint>

#include "hostlib/core/os_types.h"
#include "hostlib/port/wow64.h"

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
EOSSTS OsFileWow64RedirectionUsing(bool on, int machineBits, int processBits,
                                   bool (*lookup)(OsWow64Functions*), OsWow64State* state);

// 1 when name plus the library extension exists, else 0.
int OsFileSharedLibraryExists(const char* name);
// 1 when a file or folder (or an entry matching a '*'/'?' pattern) exists, else 0.
int OsFileExists(const char* path);
