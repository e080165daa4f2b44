#include "hostlib/port/namedsync_linux.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "hostlib/port/env.h"
#include "hostlib/port/fdio_linux.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/namedsync.h"

namespace {

constexpr uint32_t kMagic = 0x4E565153u;  // "NVQS", written last by the creator
constexpr off_t kPresenceByte = 1;
constexpr size_t kMaxHandles = 4096;
constexpr size_t kKeepBytes = 200;
constexpr char kDefaultFolder[] = "/run/nvq-sync";

// The record every holder maps. Only processes of this machine and build read it.
struct SyncRecord {
  uint32_t magic;
  uint32_t kind;   // OsPortSyncKind
  uint32_t state;  // events: 1 signalled
  uint32_t reserved;
  uint64_t generation;  // events: counts every set
  pthread_mutex_t mutex;
  pthread_cond_t cond;
};
static_assert(sizeof(SyncRecord) == 24 + sizeof(pthread_mutex_t) + sizeof(pthread_cond_t), "record layout");
static_assert(offsetof(SyncRecord, mutex) == 24, "record layout");

}  // namespace

struct OsPortSyncObject {
  SyncRecord* record = nullptr;
  size_t length = 0;
  int fd = -1;  // -1: unnamed
  std::string path;
  // A mutex: how often threads of this process took it through this object and have
  // not released it yet.
  std::atomic<int> held{0};
  ~OsPortSyncObject();
};

namespace {

bool Fail(int err) {
  OsSetLastErrorFromErrno(err);
  return false;
}

size_t MapLength() {
  const long page = sysconf(_SC_PAGESIZE);
  const size_t size = page > 0 ? static_cast<size_t>(page) : 4096;
  return (sizeof(SyncRecord) + size - 1) / size * size;
}

bool RangeLock(int fd, short type, bool wait) { return OsPortFdLockByte(fd, type, kPresenceByte, wait); }

bool NamesFile(const char* path, int fd) {
  struct stat byName {
  }, byFd{};
  return lstat(path, &byName) == 0 && fstat(fd, &byFd) == 0 && byName.st_dev == byFd.st_dev &&
         byName.st_ino == byFd.st_ino;
}

// Takes the record's mutex; a holder that died while inside leaves it consistent
// again (the state it guards is a word or two, always whole). false on failure.
bool LockGuard(SyncRecord* record) {
  const int rc = pthread_mutex_lock(&record->mutex);
  if (rc == EOWNERDEAD) return pthread_mutex_consistent(&record->mutex) == 0 || Fail(EINVAL);
  return rc == 0 || Fail(rc);
}

void UnlockGuard(SyncRecord* record) {
  (void)pthread_mutex_unlock(&record->mutex);  // held by this thread: cannot fail
}

bool InitRecord(SyncRecord* record, OsPortSyncKind kind, bool shared) {
  pthread_mutexattr_t ma;
  pthread_condattr_t ca;
  if (pthread_mutexattr_init(&ma) != 0) return Fail(ENOMEM);
  (void)pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);  // valid constants: cannot fail
  if (shared) (void)pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
  // A named mutex may be waited on again by its owner thread, as often as it releases it.
  if (kind == OS_PORT_SYNC_MUTEX) (void)pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(&record->mutex, &ma);
  (void)pthread_mutexattr_destroy(&ma);  // holds nothing after init
  if (rc != 0) return Fail(rc);
  if (pthread_condattr_init(&ca) != 0) return Fail(ENOMEM);
  if (shared) (void)pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
  (void)pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  rc = pthread_cond_init(&record->cond, &ca);
  (void)pthread_condattr_destroy(&ca);
  if (rc != 0) return Fail(rc);
  record->kind = kind;
  __atomic_store_n(&record->magic, kMagic, __ATOMIC_RELEASE);
  return true;
}

SyncRecord* MapRecord(int fd, size_t length) {
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    Fail(errno);
    return nullptr;
  }
  return static_cast<SyncRecord*>(base);
}

// The process's table of open objects; a handle value is index + 1.
std::mutex s_tableLock;
std::vector<std::shared_ptr<OsPortSyncObject>> s_table;
size_t s_cursor = 0;

uint32_t Register(std::shared_ptr<OsPortSyncObject> object) {
  std::lock_guard<std::mutex> hold(s_tableLock);
  if (s_table.size() < kMaxHandles) s_table.resize(kMaxHandles);
  // Values are handed out round the table, so a value just closed is not at once
  // another object's.
  for (size_t n = 0; n < kMaxHandles; ++n) {
    const size_t i = (s_cursor + n) % kMaxHandles;
    if (!s_table[i]) {
      s_table[i] = std::move(object);
      s_cursor = i + 1;
      return static_cast<uint32_t>(i + 1);
    }
  }
  Fail(EMFILE);
  return 0;
}

bool FolderPath(std::string* folder) {
  std::string value;
  if (!OsPortEnvGetString("NVQ_NAMEDOBJECTDIR", &value) || value.empty()) value = kDefaultFolder;
  *folder = value;
  return true;
}

// The folder, made with the profile when missing. Its descriptor, or -1.
int OpenFolder(const OsPortAccessProfile* profile, bool create) {
  std::string folder;
  (void)FolderPath(&folder);  // always yields a folder
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir < 0 && errno == ENOENT && create) {
    if (!OsPortMakeFolder(folder.c_str(), profile, nullptr) && OsGetLastError() != OS_ERROR_ALREADY_EXISTS) return -1;
    dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (dir < 0) Fail(errno);
  return dir;
}

// Joins the holders of the file open as fd (name in dir). A file nobody holds is
// removed here and counts as gone.
OsPortPresence JoinHolders(int dir, const char* name, int fd) {
  return OsPortFdJoinHolders(fd, kPresenceByte, [dir, name, fd] {
    struct stat byName {
    }, byFd{};
    if (fstatat(dir, name, &byName, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &byFd) == 0 &&
        byName.st_ino == byFd.st_ino && byName.st_dev == byFd.st_dev) {
      (void)unlinkat(dir, name, 0);  // gone already or replaced: nothing of ours to remove
    }
  });
}

bool KindMatches(uint32_t stored, bool mutex) { return (stored == OS_PORT_SYNC_MUTEX) == mutex; }

// Opens an existing object file and joins its holders. nullptr with *gone when
// there is none (or it was stale), else nullptr with the last error.
std::shared_ptr<OsPortSyncObject> OpenExisting(int dir, const char* name, bool mutex, bool* gone) {
  *gone = false;
  const int fd = openat(dir, name, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      *gone = true;
    } else {
      Fail(errno);
    }
    return nullptr;
  }
  auto object = std::make_shared<OsPortSyncObject>();
  object->fd = fd;
  const size_t length = MapLength();
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) < length) {
    // Not a record of ours (or one still being made, which is never under this name).
    Fail(EACCES);
    return nullptr;
  }
  const OsPortPresence joined = JoinHolders(dir, name, fd);
  if (joined == OsPortPresence::kGone) *gone = true;
  if (joined != OsPortPresence::kHeld) {
    if (joined == OsPortPresence::kFailed) Fail(errno);
    return nullptr;
  }
  object->record = MapRecord(fd, length);
  if (!object->record) return nullptr;
  object->length = length;
  if (__atomic_load_n(&object->record->magic, __ATOMIC_ACQUIRE) != kMagic) {
    Fail(EACCES);
    return nullptr;
  }
  if (!KindMatches(object->record->kind, mutex)) {
    OsSetLastError(OS_ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

// Makes a complete record under a private name and links it under name: nobody ever
// sees a half-made record or one without a holder. *exists when name was taken.
std::shared_ptr<OsPortSyncObject> CreateNew(int dir, const char* name, OsPortSyncKind kind,
                                            const OsPortAccessProfile* profile, bool* exists) {
  *exists = false;
  static std::atomic<uint32_t> s_counter{0};
  char temp[64];
  snprintf(temp, sizeof temp, ".make-%ld-%u", static_cast<long>(getpid()), s_counter.fetch_add(1));
  const int fd = openat(dir, temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    Fail(errno);
    return nullptr;
  }
  auto object = std::make_shared<OsPortSyncObject>();
  object->fd = fd;
  const size_t length = MapLength();
  bool ok = ftruncate(fd, static_cast<off_t>(length)) == 0 && RangeLock(fd, F_RDLCK, false);
  if (ok && profile && !OsPortApplyProfileFd(fd, profile)) ok = false;
  int err = errno;
  if (ok) {
    object->record = MapRecord(fd, length);
    ok = object->record != nullptr;
    err = errno;
  }
  if (ok) {
    object->length = length;
    ok = InitRecord(object->record, kind, true);
    err = errno;
  }
  if (ok && linkat(dir, temp, dir, name, 0) != 0) {
    err = errno;
    ok = false;
    *exists = err == EEXIST;
  }
  (void)unlinkat(dir, temp, 0);  // the private name served its purpose either way
  if (!ok) {
    if (!*exists) Fail(err);
    return nullptr;
  }
  return object;
}

}  // namespace

namespace {

// Mappings of mutexes another thread of this process still held when their last handle
// went: they stay until the process ends. Unmapped, the kernel could not mark such a
// mutex abandoned when its thread ends (its robust list points into the mapping), and
// every other holder would wait for it for ever.
std::mutex s_keptLock;
std::vector<std::pair<SyncRecord*, int>> s_kept;

}  // namespace

OsPortSyncObject::~OsPortSyncObject() {
  if (record && record->kind == OS_PORT_SYNC_MUTEX && held.load() > 0) {
    // Held by the closing thread: given up with its handle, as often as it was taken.
    while (held.load() > 0 && pthread_mutex_unlock(&record->mutex) == 0) --held;
    if (held.load() > 0) {
      std::lock_guard<std::mutex> hold(s_keptLock);
      try {
        s_kept.emplace_back(record, fd);
      } catch (const std::bad_alloc&) {
        // Not listed, still kept: the mapping and the descriptor are never freed.
      }
      return;
    }
  }
  if (record && fd < 0) {
    (void)pthread_cond_destroy(&record->cond);  // unnamed: nobody else can wait on it
    (void)pthread_mutex_destroy(&record->mutex);
  }
  if (record) (void)munmap(record, length);  // a mapping of ours: cannot fail
  if (fd >= 0) {
    struct stat st {};
    // The last holder removes the name while still holding the presence byte alone.
    if (!path.empty() && fstat(fd, &st) == 0 && st.st_nlink > 0 && RangeLock(fd, F_WRLCK, false) &&
        NamesFile(path.c_str(), fd)) {
      (void)unlink(path.c_str());  // a failure leaves a file nobody holds: removed when found
    }
    close(fd);
  }
}

bool OsPortSyncFolder(char* out, size_t size) {
  std::string folder;
  (void)FolderPath(&folder);  // always yields a folder
  if (!out || folder.size() + 1 > size) return Fail(ENAMETOOLONG);
  memcpy(out, folder.c_str(), folder.size() + 1);
  return true;
}

bool OsPortSyncFileName(const char* name, char* out, size_t size) {
  if (!out || size < 256) return Fail(EINVAL);
  if (name && strncasecmp(name, "Global\\", 7) == 0) name += 7;
  if (!name || !*name) {
    OsSetLastError(OS_ERROR_INVALID_NAME);
    return false;
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string mapped;
  for (const char* c = name; *c; ++c) {
    const unsigned char b = static_cast<unsigned char>(*c);
    const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' ||
                      b == '-' || (b == '.' && c != name);
    if (keep) {
      mapped += static_cast<char>(b);
    } else {
      mapped += '%';
      mapped += kHex[b >> 4];
      mapped += kHex[b & 15];
    }
  }
  if (mapped.size() > kKeepBytes) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a over the whole name
    for (const char* c = name; *c; ++c) hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
    char tail[24];
    snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(hash));
    mapped.resize(kKeepBytes - 17);
    mapped += tail;
  }
  memcpy(out, mapped.c_str(), mapped.size() + 1);
  return true;
}

uint32_t OsPortSyncCreate(const char* name, OsPortSyncKind kind, const OsPortAccessProfile* profile, bool* existed) {
  if (existed) *existed = false;
  if (kind < OS_PORT_SYNC_EVENT_AUTO || kind > OS_PORT_SYNC_MUTEX) {
    Fail(EINVAL);
    return 0;
  }
  if (!name) {
    auto object = std::make_shared<OsPortSyncObject>();
    object->length = MapLength();
    void* base = mmap(nullptr, object->length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    object->record = base == MAP_FAILED ? nullptr : static_cast<SyncRecord*>(base);
    if (!object->record) {
      Fail(errno);
      return 0;
    }
    if (!InitRecord(object->record, kind, false)) {
      (void)munmap(object->record, object->length);  // never shared
      object->record = nullptr;
      return 0;
    }
    return Register(std::move(object));
  }
  char file[256];
  if (!OsPortSyncFileName(name, file, sizeof file)) return 0;
  const int dir = OpenFolder(profile, true);
  if (dir < 0) return 0;
  std::string folder;
  (void)FolderPath(&folder);  // always yields a folder
  std::shared_ptr<OsPortSyncObject> object;
  // A stale file or a race with another creator settles within a few rounds.
  for (int round = 0; round < 8 && !object; ++round) {
    bool gone = false;
    object = OpenExisting(dir, file, kind == OS_PORT_SYNC_MUTEX, &gone);
    if (object) {
      if (existed) *existed = true;
      break;
    }
    if (!gone) break;
    bool exists = false;
    object = CreateNew(dir, file, kind, profile, &exists);
    if (!object && !exists) break;
  }
  const uint32_t lastError = OsGetLastError();
  close(dir);
  if (!object) {
    OsSetLastError(lastError ? lastError : OS_ERROR_GEN_FAILURE);
    return 0;
  }
  object->path = folder + "/" + file;
  return Register(std::move(object));
}

uint32_t OsPortSyncOpen(const char* name, bool mutex) {
  char file[256];
  if (!OsPortSyncFileName(name, file, sizeof file)) return 0;
  const int dir = OpenFolder(nullptr, false);
  if (dir < 0) {
    if (OsGetLastError() == OS_ERROR_PATH_NOT_FOUND) OsSetLastError(OS_ERROR_FILE_NOT_FOUND);
    return 0;
  }
  std::string folder;
  (void)FolderPath(&folder);  // always yields a folder
  bool gone = false;
  auto object = OpenExisting(dir, file, mutex, &gone);
  const uint32_t lastError = OsGetLastError();
  close(dir);
  if (!object) {
    OsSetLastError(gone ? OS_ERROR_FILE_NOT_FOUND : lastError ? lastError : OS_ERROR_GEN_FAILURE);
    return 0;
  }
  object->path = folder + "/" + file;
  return Register(std::move(object));
}

std::shared_ptr<OsPortSyncObject> OsPortSyncFind(uint32_t handle) {
  std::lock_guard<std::mutex> hold(s_tableLock);
  if (handle == 0 || handle > s_table.size()) return nullptr;
  return s_table[handle - 1];
}

void OsPortSyncClose(uint32_t handle) {
  std::shared_ptr<OsPortSyncObject> object;
  {
    std::lock_guard<std::mutex> hold(s_tableLock);
    if (handle == 0 || handle > s_table.size()) return;
    object.swap(s_table[handle - 1]);
  }
  // The object goes with its last reference (a wait in progress may still hold one).
}

bool OsPortSyncIsOpen(uint32_t handle) { return OsPortSyncFind(handle) != nullptr; }

namespace {

bool SetState(uint32_t handle, uint32_t state) {
  const auto object = OsPortSyncFind(handle);
  if (!object || object->record->kind == OS_PORT_SYNC_MUTEX) {
    OsSetLastError(OS_ERROR_INVALID_HANDLE);
    return false;
  }
  SyncRecord* record = object->record;
  if (!LockGuard(record)) return false;
  record->state = state;
  if (state) {
    ++record->generation;
    (void)pthread_cond_broadcast(&record->cond);  // an initialised condition: cannot fail
  }
  UnlockGuard(record);
  return true;
}

}  // namespace

bool OsPortSyncSet(uint32_t handle) { return SetState(handle, 1); }
bool OsPortSyncReset(uint32_t handle) { return SetState(handle, 0); }

bool OsPortSyncRelease(uint32_t handle) {
  const auto object = OsPortSyncFind(handle);
  if (!object || object->record->kind != OS_PORT_SYNC_MUTEX) {
    OsSetLastError(OS_ERROR_INVALID_HANDLE);
    return false;
  }
  // A robust mutex refuses an unlock by a thread that does not own it.
  if (pthread_mutex_unlock(&object->record->mutex) == 0) {
    --object->held;
    return true;
  }
  OsSetLastError(OS_ERROR_NOT_OWNER);
  return false;
}

OsPortWaitResult OsPortSyncTry(OsPortSyncObject* object) {
  SyncRecord* record = object->record;
  if (record->kind == OS_PORT_SYNC_MUTEX) {
    const int rc = pthread_mutex_trylock(&record->mutex);
    if (rc == 0) {
      ++object->held;
      return OS_PORT_WAITANY_SIGNALLED;
    }
    if (rc == EBUSY) return OS_PORT_WAITANY_TIMEOUT;
    if (rc == EOWNERDEAD) {
      (void)pthread_mutex_consistent(&record->mutex);  // we own it: cannot fail
      ++object->held;
      return OS_PORT_WAITANY_ABANDONED;
    }
    Fail(rc);
    return OS_PORT_WAITANY_FAILED;
  }
  if (!LockGuard(record)) return OS_PORT_WAITANY_FAILED;
  const bool signalled = record->state != 0;
  if (signalled && record->kind == OS_PORT_SYNC_EVENT_AUTO) record->state = 0;
  UnlockGuard(record);
  return signalled ? OS_PORT_WAITANY_SIGNALLED : OS_PORT_WAITANY_TIMEOUT;
}

namespace {

struct timespec Deadline(int32_t timeoutMs) {
  struct timespec when {};
  clock_gettime(CLOCK_MONOTONIC, &when);
  when.tv_sec += timeoutMs / 1000;
  when.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (when.tv_nsec >= 1000000000L) {
    when.tv_sec += 1;
    when.tv_nsec -= 1000000000L;
  }
  return when;
}

}  // namespace

OsPortWaitResult OsPortSyncWaitOne(OsPortSyncObject* object, int32_t timeoutMs) {
  SyncRecord* record = object->record;
  const struct timespec deadline = Deadline(timeoutMs < 0 ? 0 : timeoutMs);
  if (record->kind == OS_PORT_SYNC_MUTEX) {
    for (;;) {
      const int rc = timeoutMs < 0 ? pthread_mutex_lock(&record->mutex)
                                   : pthread_mutex_clocklock(&record->mutex, CLOCK_MONOTONIC, &deadline);
      if (rc == 0) {
        ++object->held;
        return OS_PORT_WAITANY_SIGNALLED;
      }
      if (rc == ETIMEDOUT) return OS_PORT_WAITANY_TIMEOUT;
      if (rc == EOWNERDEAD) {
        (void)pthread_mutex_consistent(&record->mutex);  // we own it: cannot fail
        ++object->held;
        return OS_PORT_WAITANY_ABANDONED;
      }
      if (rc != EINTR) {
        Fail(rc);
        return OS_PORT_WAITANY_FAILED;
      }
    }
  }
  if (!LockGuard(record)) return OS_PORT_WAITANY_FAILED;
  const uint64_t generation = record->generation;
  const bool manual = record->kind == OS_PORT_SYNC_EVENT_MANUAL;
  // A manual-reset event set and reset again while we slept still ends the wait; an
  // auto-reset one ends it only while its state is there to take.
  auto signalled = [&] { return record->state != 0 || (manual && record->generation != generation); };
  while (!signalled()) {
    const int rc = timeoutMs < 0 ? pthread_cond_wait(&record->cond, &record->mutex)
                                 : pthread_cond_timedwait(&record->cond, &record->mutex, &deadline);
    if (rc == EOWNERDEAD) {
      (void)pthread_mutex_consistent(&record->mutex);  // we own the guard: cannot fail
    } else if (rc == ETIMEDOUT) {
      break;
    } else if (rc != 0) {
      UnlockGuard(record);
      Fail(rc);
      return OS_PORT_WAITANY_FAILED;
    }
  }
  const bool woke = signalled();
  if (woke && !manual) record->state = 0;
  UnlockGuard(record);
  return woke ? OS_PORT_WAITANY_SIGNALLED : OS_PORT_WAITANY_TIMEOUT;
}
