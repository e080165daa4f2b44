#pragma once
// The gadget's FunctionFS files (ep0 and the endpoints). On the scanner they are the
// kernel's files; in the simulation build each is a simulated device, a SOCK_SEQPACKET
// socket listening at the file's path, where one message is one USB transfer: 'D' and
// its bytes, or 'Z' alone for a zero-length packet; a transfer longer than 32,768 bytes
// goes as 'M' parts and a last 'D' part (a message is bounded by the socket's buffer).
// A write to an ep0 file returns when the controller answered it, as the kernel's
// function takes or refuses descriptors before the write returns.
#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

// A read-write, close-on-exec descriptor of the file, or -1 with errno set.
int usbFileOpen(const std::string& path);
// One write of size bytes (one transfer): the bytes written, or -1 with errno set.
ssize_t usbFileWrite(int fd, const void* data, size_t size);
// One read of at most size bytes (one transfer): the bytes read (0 for a zero-length
// packet), or -1 with errno set (ESHUTDOWN when the other side closed the file).
ssize_t usbFileRead(int fd, void* buffer, size_t size);
// A zero-length read (read true) or write of ep0: a setup request's status stage, or its
// stall. 0, or -1 with errno set (EL2HLT for a stall the controller made).
int usbEp0ZeroLength(int fd, bool read);
// poll(2) over the files and other descriptors: a file is readable also while it holds
// events that came during an ep0 answer (the simulated file sets them aside; the
// kernel's file keeps them queued), so a waiter never sleeps on an event already there.
int usbFilePoll(pollfd* fds, nfds_t count, int timeoutMs);
// Closes the file (and forgets what it kept of it): 0, or -1 with errno set.
int usbFileClose(int fd);
// Ends a read or write another thread waits in (the simulated file's socket is shut
// down; a real endpoint's waits end when the host disables it): 0 or -1.
int usbFileShutdown(int fd);
