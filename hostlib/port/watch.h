#pragma once
// Change notification for one folder (not its subtree): names created, deleted or
// moved, files written and closed, modified or given new attributes.
#include <cstdint>

struct OsPortWatch;
struct OsPortEvent;

// Null with the last error.
OsPortWatch* OsPortWatchOpen(const char* folder);
void OsPortWatchClose(OsPortWatch* watch);
// Waits without limit for a change (the pending notifications are consumed) or for
// stop to be signalled: 0 change, 1 stop, -1 failure with the last error.
int OsPortWatchWait(OsPortWatch* watch, OsPortEvent* stop);
// The last-write time of path as a file time (100-ns units since 1601) from the
// nanosecond modification time; false with the last error.
bool OsPortWatchFileTime(const char* path, uint64_t* fileTime);
