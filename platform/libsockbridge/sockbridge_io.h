#pragma once
// Internals shared by both ends: the framing on a connected descriptor, the peer
// check, socket addresses and the library's logger.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <string>

#include "platform/libsockbridge/SockBridge.h"
#include "platform/libsockbridge/sockbridge_state.h"
#include "platform/libtracelog/DebugLog.h"

namespace sockbridge {

DebugLog& Log();

int ReadMessage(int fd, ReadState& state, bool partial, uint32_t timeoutMs, void* buffer, uint32_t capacity,
                uint32_t& length);
int WriteMessage(int fd, const void* data, uint32_t length);
// As ReadMessage without a time-out, the payload moved by take instead of copied; take
// may read the next message's length prefix ahead (Ahead), which the next read of
// either kind then starts from.
int ReadMessageWith(int fd, ReadState& state, bool partial, uint32_t capacity, uint32_t& length,
                    const PayloadTaker& take);
// Sends the length prefix, then put sends exactly length payload bytes on fd.
int WriteMessageWith(int fd, uint32_t length, const PayloadPutter& put);
// One message of prefixLength bytes of prefix, then fileLength bytes of file from
// its offset (sendfile); bytes the file no longer holds go out as zeros. fromFile
// says how many came from the file.
int WriteMessageFromFile(int fd, const void* prefix, uint32_t prefixLength, int file, uint32_t fileLength,
                         uint32_t& fromFile);
// Waits up to timeoutMs (kBlock: without limit) until fd or otherFd (when >= 0) is
// readable; kOk with the flags saying which, kTimedOut, or an errno.
int WaitEither(int fd, int otherFd, uint32_t timeoutMs, bool& readable, bool& otherReadable);

// The socket address of path; false when the path does not fit.
bool MakeAddress(const std::string& path, sockaddr_un& address);

// True when the peer of a connected socket is root, this program's user or a user
// of the scanner group; otherwise logs a line naming the path and the peer.
bool PeerAllowed(int fd, const std::string& path);

}  // namespace sockbridge
