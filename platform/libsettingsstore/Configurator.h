#pragma once
// The scanner's key-value settings, kept in one "key=value" text file (the setting
// SCANNER_SETTINGS_FILE). Each object has its own view: `read` refreshes it from the
// file, `set` changes it, and `apply` merges the keys this object set into the file
// as it is then, so processes applying at once keep each other's keys.
#include <map>
#include <string>

class Configurator {
 public:
  static const char* const ms_usbVidKey;
  static const char* const ms_usbPidKey;
  static const char* const ms_serialNumberKey;
  static const char* const ms_scannerModelKey;
  static const char* const ms_usermodeKey;
  static const char* const ms_singleUserPcidKey;
  static const char* const ms_languageKey;  // "SCANNER_LANG"
  static const char* const ms_wifiModeKey;
  static const char* const ms_eth0IpModeKey;
  static const char* const ms_platformVersionKey;

  Configurator() = default;
  Configurator(const Configurator&) = delete;
  Configurator& operator=(const Configurator&) = delete;

  // Replaces the view with the file's keys (and this object's unapplied ones). 0, or an
  // errno value when the file cannot be read; a missing file is an empty store.
  [[nodiscard]] int read();
  // 0 and the value when the key exists in the view, else ENOENT and value untouched.
  [[nodiscard]] int get(const char* key, std::string& value) const;
  // Changes the view; others see it after `apply`. EINVAL for an empty key or one with
  // '=', and for a key or value with a line break or NUL.
  [[nodiscard]] int set(const char* key, const char* value);
  // Writes this object's changes into the file under an advisory lock: the file is read
  // afresh, only the keys set here change, and a new file (0660, the programs' group)
  // is renamed over the name. `now` asks the platform to act on the change at once;
  // this store has nobody to tell, so it only writes. 0 or an errno value.
  [[nodiscard]] int apply(bool now);

 private:
  std::map<std::string, std::string> m_view;
  std::map<std::string, std::string> m_changed;
};

// The keys of a settings file's text: lines "key=value" (the first '=' divides; a
// '\r' before the line feed is dropped); lines without '=' or with an empty key are
// skipped, a later line for a key wins.
std::map<std::string, std::string> ParseSettingsText(const std::string& text);
