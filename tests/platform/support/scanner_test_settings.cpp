#include "tests/platform/support/scanner_test_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

namespace {

std::string MakeRoot() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/scanner-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

std::string MakeFolder(const std::string& root, const char* name) {
  const std::string folder = root + "/" + name;
  mkdir(folder.c_str(), 0700);
  return folder;
}

}  // namespace

ScannerTestSettings::ScannerTestSettings() : m_root(MakeRoot()), m_previous(ScannerSettingsGet()) {
  static std::atomic<unsigned> counter{0};
  m_settings.deviceDir = MakeFolder(m_root, "dev");
  m_settings.socketDir = MakeFolder(m_root, "sock");
  m_settings.tmpDir = MakeFolder(m_root, "tmp");
  m_settings.sysDir = MakeFolder(m_root, "sys");
  m_settings.filesDir = MakeFolder(m_root, "files");
  m_settings.settingsFile = m_root + "/settings";
  m_settings.statusDir = m_root + "/status";  // made by the status library on first use
  // The temporary folder's random part as well as the process id: a test that died
  // leaves its semaphore and queue behind, and a later process may get its id.
  const std::string unique = std::to_string(getpid()) + "." + m_root.substr(m_root.size() - 6U) + "." +
                             std::to_string(counter.fetch_add(1));
  m_settings.fpgaSemaphore = "/CHwiFpga.test." + unique;
  m_settings.assertQueue = "/AssertTaskQueue.test." + unique;
  m_settings.schedPolicy = ScannerSchedPolicy::Normal;
  ScannerSettingsReplace(m_settings);
}

ScannerTestSettings::~ScannerTestSettings() {
  ScannerSettingsReplace(m_previous);
  std::error_code ignored;
  std::filesystem::remove_all(m_root, ignored);
}
