#pragma once
// Whole transfers on raw descriptors, shared by the port's back ends: EINTR is
// retried, and a write that makes no progress is a full disk (errno ENOSPC).
#include <cstddef>

bool OsPortFdWriteAll(int fd, const char* data, size_t n);
// Copies from the current position of one descriptor to the end of its data.
bool OsPortFdCopy(int from, int to);
