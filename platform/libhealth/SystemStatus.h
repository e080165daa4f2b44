#pragma once
// The scanner's system-status items: one small file per item number in the folder of
// the setting SCANNER_STATUS_DIR, replaced whole (temporary file and rename) on every
// change, so any scanner process reads the last value. Waiting for a change of a list
// of items uses inotify on the folder.
#include <cstdint>
#include <string>
#include <vector>

class SystemStatus {
 public:
  // Item numbers the programs use.
  enum Item {
    USB_HOST_CONNECTED = 0,
    ETH0_CARRIER_DETECTED = 1,
    ETH0_IP_ADDRESS = 2,
    WIFI_IP_ADDRESS = 3,
    PCID_OVERRIDE = 8,
    WIFI_SIGNAL_STRENGTH = 9,
    WIFI_LINK_QUALITY = 10,
    WIFI_BITRATE = 11,
    WIFI_ESSID = 12,
    FLATBED_PRESENT = 15,
    HUB_ALIVE = 16,
    CONFIGURATION_ACTIVE = 17,
  };
  static constexpr int kMaxItem = 255;
  // An item's text is at most this long; a longer file is not an item's.
  static constexpr size_t kMaxValueSize = 4096;

  SystemStatus();
  ~SystemStatus();
  SystemStatus(const SystemStatus&) = delete;
  SystemStatus& operator=(const SystemStatus&) = delete;

  // Stores the item's text ("1"/"0" for a flag). Without `always` an unchanged value is
  // not written again, so waiters see no change. 0 or an errno value.
  [[nodiscard]] int set(int item, const std::string& value, bool always);
  [[nodiscard]] int set(int item, bool value, bool always);
  // The item's text; ENOENT when it was never set.
  [[nodiscard]] int query(int item, std::string& value) const;
  // The item as a flag: "1" or "true" is set, anything else clear.
  [[nodiscard]] int query(int item, bool& value) const;

  // Starts watching the folder for the client (a name for log lines only). 0 or an errno
  // value; the wait below starts the watch itself when this was not called.
  [[nodiscard]] int enableEventHandling(const char* client);
  // Waits up to timeoutMs for a change of any item of items and returns that item;
  // -1 when none changed in time or the wait failed. Changes made before the watch
  // started are not seen.
  [[nodiscard]] int waitForChange(const std::vector<int>& items, int timeoutMs);

 private:
  int m_watch;  // inotify descriptor, -1 until the first watch
  std::string m_client;
  std::vector<int> m_pending;  // changed items not yet reported
};

// An item's text as a flag.
bool SystemStatusFlag(const std::string& text);
