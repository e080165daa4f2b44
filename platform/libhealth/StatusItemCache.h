#pragma once
// Status items for a reader that asks at every request (the hub's lock grant): an
// item's file is read again only when an inotify watch of the status folder says it
// may have changed (`FolderWatch`), so every answer is what SystemStatus::query would
// give. An item whose folder cannot be watched is read afresh at every use, as is one
// whose read failed other than by its absence.
//
// Not for sharing between threads: each thread keeps its own.
#include <map>
#include <string>

#include "platform/libfilewatch/FolderWatch.h"
#include "platform/libhealth/SystemStatus.h"

class StatusItemCache {
 public:
  StatusItemCache() = default;
  StatusItemCache(const StatusItemCache&) = delete;
  StatusItemCache& operator=(const StatusItemCache&) = delete;

  // As SystemStatus::query: the item's text, ENOENT (value untouched) when it was never
  // set, or another errno value.
  [[nodiscard]] int query(int item, std::string& value);

 private:
  struct Kept {
    int result = 0;
    std::string text;
  };
  FolderWatch m_watch;
  SystemStatus m_status;
  std::string m_folder;         // the status folder the kept items were read from
  std::map<int, Kept> m_items;  // the items that may be answered without a read
};
