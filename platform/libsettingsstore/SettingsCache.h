#pragma once
// The settings store for a reader that asks at every request (the hub's lock grant):
// the file is read again only when an inotify watch of its folder says it may have
// changed (`FolderWatch`), so every answer is what a fresh Configurator's read would
// give. A store that is a symbolic link (or has a second hard name) is read afresh at
// every use, as is every store whose folder cannot be watched; a read that failed is
// not kept either.
//
// Not for sharing between threads: each thread keeps its own.
#include <optional>
#include <string>

#include "platform/libfilewatch/FolderWatch.h"
#include "platform/libsettingsstore/Configurator.h"

class SettingsCache {
 public:
  SettingsCache() = default;
  SettingsCache(const SettingsCache&) = delete;
  SettingsCache& operator=(const SettingsCache&) = delete;

  // As a fresh Configurator's `read`: 0 (a missing file is an empty store), or an errno
  // value and an empty view.
  [[nodiscard]] int read();
  // As Configurator::get on the view of the last read.
  [[nodiscard]] int get(const char* key, std::string& value) const;

 private:
  FolderWatch m_watch;
  std::optional<Configurator> m_store;  // made anew by every read of the file
  std::string m_path;                   // the store's name at that read
  bool m_kept = false;  // whether the next read may keep the view (kept only after a read that succeeded)
};
