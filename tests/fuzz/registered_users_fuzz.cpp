// Fuzz target of the registered users' reader: the input is the content of a user's
// file and of its first button file (written to a folder of the target's own), then
// read as the profiles screen reads them; the input as a user name is also cleaned.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "Shared/common/src/CRegisteredUsers.h"
#include "platform/settings/scanner_settings.h"

namespace {

char g_folder[] = "/tmp/registered-users-fuzz-XXXXXX";

std::string Users() { return std::string(g_folder) + "/www_registered_users"; }

void RemoveFolder() {
  // Best effort: the run may end before some of them exist.
  (void)unlink((Users() + "/u.data/ButtonInfo.01").c_str());
  (void)rmdir((Users() + "/u.data").c_str());
  (void)unlink((Users() + "/u").c_str());
  (void)rmdir(Users().c_str());
  (void)rmdir(g_folder);
}

bool Init() {
  if (mkdtemp(g_folder) == nullptr) abort();
  if (atexit(&RemoveFolder) != 0) abort();
  ScannerSettings settings = ScannerSettingsGet();
  settings.tmpDir = g_folder;
  ScannerSettingsReplace(settings);
  if (mkdir(Users().c_str(), 0700) != 0 || mkdir((Users() + "/u.data").c_str(), 0700) != 0) abort();
  return true;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* const file = fopen(path.c_str(), "w");
  if (file == nullptr) abort();
  if (size != 0U && fwrite(data, 1, size, file) != size) abort();
  if (fclose(file) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = Init();
  static_cast<void>(ready);
  WriteFile(Users() + "/u", data, size);
  WriteFile(Users() + "/u.data/ButtonInfo.01", data, size);
  CRegisteredUsers users;
  RegisteredUser user;
  (void)users.ReadUser("u", user);  // any result: the point is reading safely
  RegisteredUserButton button;
  (void)users.ReadEventButton("u", 1, button);
  (void)StripShellChars(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
