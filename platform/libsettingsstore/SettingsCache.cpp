#include "platform/libsettingsstore/SettingsCache.h"

#include <cerrno>

#include "platform/settings/scanner_settings.h"

int SettingsCache::read() {
  const std::string path = ScannerSettingsFile();
  // Asked before the read: a change made during the read is reported at the next one.
  const bool changed = m_watch.mayHaveChanged(FolderWatchFolderOf(path), FolderWatchNameOf(path));
  if (!changed && m_kept && path == m_path) return 0;  // only a read that succeeded is kept
  m_kept = false;
  m_path = path;
  const bool single = SingleNameFile(path);  // a link found here is never kept
  m_store.emplace();
  const int result = m_store->read();
  m_kept = result == 0 && single;
  return result;
}

int SettingsCache::get(const char* key, std::string& value) const {
  if (!m_store) return key == nullptr ? EINVAL : ENOENT;  // never read: an empty view
  return m_store->get(key, value);
}
