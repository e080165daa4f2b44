#pragma once
// The platform's well-known folders of the directory layout.
#include <string>

enum OsPortKnownFolder {
  OS_PORT_FOLDER_COMMONAPPDATA,  // per-machine data: /var/lib
  OS_PORT_FOLDER_LOCALLOW,       // per-user state: $XDG_STATE_HOME, else ~/.local/state
  OS_PORT_FOLDER_INTERNETCACHE,  // none on this platform
  OS_PORT_FOLDER_SYSTEM,         // where driver libraries lie: NVQ_SYSTEMDIR, else the library install folder
  OS_PORT_FOLDER_MULTIMEDIA,     // system sounds: /usr/share/sounds
  OS_PORT_FOLDER_DESKTOP,        // $XDG_DESKTOP_DIR, else ~/Desktop
};

// The folder (no trailing separator); false (last error 2) when the platform has none.
[[nodiscard]] bool OsPortKnownFolderPath(OsPortKnownFolder which, std::string* out);
