// The player runs without a shell as: player -- path, its standard streams on
// /dev/null. A double fork hands it to init at once, so the program never waits for it,
// no zombie remains and the program's own SIGCHLD handling is left alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "hostlib/port/env.h"
#include "hostlib/port/sound.h"

namespace {

constexpr const char* kDefaultPlayer = "/usr/bin/aplay";
std::atomic<const OsPortSoundOps*> g_ops{nullptr};
std::mutex g_whereMutex;
std::string g_where;

struct Player {
  std::string path;
};

void* Open(const char** where) {
  std::string path;
  if (!OsPortEnvGetString("NVQ_SOUNDPLAYER", &path) || path.empty()) path = kDefaultPlayer;
  {
    std::lock_guard<std::mutex> lock(g_whereMutex);
    g_where = path;
    *where = g_where.c_str();
  }
  struct stat info;
  if (path[0] != '/' || stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || access(path.c_str(), X_OK) != 0)
    return nullptr;
  return new Player{path};
}

uint32_t Play(void* handle, const char* path) {
  const Player* player = static_cast<const Player*>(handle);
  // Everything the children need is made before the fork: after it only
  // async-signal-safe calls may run.
  const char* argv[] = {player->path.c_str(), "--", path, nullptr};
  const pid_t child = fork();
  if (child < 0) return static_cast<uint32_t>(errno);
  if (child == 0) {
    if (fork() == 0) {
      const int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        (void)dup2(null, STDIN_FILENO);  // a failed redirection leaves the inherited stream
        (void)dup2(null, STDOUT_FILENO);
        (void)dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO) (void)close(null);
      }
      (void)close_range(3, ~0U, 0);  // the player gets none of the program's files
      execv(argv[0], const_cast<char* const*>(argv));
      _exit(127);
    }
    _exit(0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

void Close(void* handle) { delete static_cast<Player*>(handle); }

const OsPortSoundOps kSystemOps = {Open, Play, Close};

}  // namespace

const OsPortSoundOps* OsPortSound() {
  const OsPortSoundOps* ops = g_ops.load();
  return ops ? ops : &kSystemOps;
}

void OsPortSoundSetOps(const OsPortSoundOps* ops) { g_ops.store(ops); }
