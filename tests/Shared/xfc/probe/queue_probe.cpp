// Creates a message queue the way the programs do, under a umask that would take
// the group's rights away, and prints the mode and group the queue got:
// "mode=<octal> gid=<number>". Run in an IPC namespace of its own.
#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>

#include <cstdio>

#include "Shared/xfc/src/xfc_msg_queue.h"

int main(int argc, char* argv[]) {
  if (argc != 2) return 2;
  umask(077);
  CMessageQueue queue;
  if (queue.Create(argv[1], 4, 4) != 0) return 3;
  mqd_t const descriptor = mq_open(argv[1], O_RDONLY | O_CLOEXEC);
  if (descriptor == static_cast<mqd_t>(-1)) return 4;
  struct stat st;
  if (fstat(descriptor, &st) != 0) return 5;
  std::printf("mode=%03o gid=%u\n", static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_gid));
  (void)mq_close(descriptor);  // the process ends next
  return queue.Delete() == 0 ? 0 : 6;
}
