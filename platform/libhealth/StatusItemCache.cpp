/*
 * Answers a status item from memory while the folder watch reports no change, and otherwise reads
 * it through SystemStatus, keeping the result only where the watch would report a later change.
 */
#include "platform/libhealth/StatusItemCache.h"

#include <cerrno>

#include "platform/settings/scanner_settings.h"

int StatusItemCache::query(int item, std::string& value) {
  if (item < 0 || item > SystemStatus::kMaxItem) return m_status.query(item, value);  // refused there
  const std::string folder = ScannerStatusDir();
  if (folder != m_folder) {
    m_items.clear();
    m_folder = folder;
  }
  const std::string name = std::to_string(item);
  // Asked before the read: a change made during the read is reported at the next one.
  const bool changed = m_watch.mayHaveChanged(folder, name);
  auto kept = m_items.find(item);
  if (!changed && kept != m_items.end()) {
    if (kept->second.result == 0) value = kept->second.text;
    return kept->second.result;
  }
  if (kept != m_items.end()) m_items.erase(kept);
  const bool single = SingleNameFile(folder + "/" + name);
  std::string text;
  const int result = m_status.query(item, text);
  if (result == 0) value = text;
  // ENOENT is kept too, so an item never set is not looked up again until the watch reports its
  // name.
  if (single && (result == 0 || result == ENOENT)) m_items[item] = Kept{result, text};
  return result;
}
