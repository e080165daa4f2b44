#pragma once
// Whole transfers on raw descriptors, shared by the port's back ends: EINTR is
// retried, and a write that makes no progress is a full disk (errno ENOSPC).
#include <sys/types.h>

#include <cstddef>
#include <functional>

bool OsPortFdWriteAll(int fd, const char* data, size_t n);
// Copies from the current position of one descriptor to the end of its data.
bool OsPortFdCopy(int from, int to);

// One OFD lock (F_RDLCK, F_WRLCK or F_UNLCK) on the byte at start, tried once or
// waited for; EINTR is retried. False with errno set.
bool OsPortFdLockByte(int fd, short type, off_t start, bool wait);

// Presence of a file's holders: each holder keeps a shared lock on one byte.
enum class OsPortPresence { kHeld, kGone, kFailed };
// Joins the holders of the file open as fd. When nobody else holds it (the byte can
// be had alone), removeName is called to drop its name if it is still this file, and
// it counts as gone, as does a file whose last holder removed it meanwhile.
OsPortPresence OsPortFdJoinHolders(int fd, off_t presenceByte, const std::function<void()>& removeName);
