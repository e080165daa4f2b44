#pragma once
// The installer's resources: string ids, the please-wait dialog and its text control.
#include <cstdint>

#include "platform/mfc/winui.h"

enum : int {
  IDS_APP_TITLE = 133,
  IDS_CONNECTING = 134,
  IDS_OPEN_DEVICE_FAILED = 135,
  IDS_DOWNLOADING = 136,
  IDS_DOWNLOAD_OK = 137,
  IDS_DOWNLOAD_FAILED = 138,
  IDS_CONFIRM_DOWNLOAD = 139,
  IDD_PLEASE_WAIT = 142,
  IDC_WAIT_TEXT = 219,
};

// Template 142: 215 x 47 dialog units, caption "flashdesk", no system menu, hidden when
// made, and the static text 219 "Please Wait....".
const DialogTemplate& PleaseWaitTemplate();

// One block of a string table: 16 entries, an empty or null entry holds no string.
struct StringBlock {
  uint16_t language;  // Windows language id
  uint16_t block;     // string id / 16 + 1
  const char16_t* entries[16];
};

// The block of exactly this language among the program's own; null when it has none.
const StringBlock* FindStringBlock(uint16_t block, uint16_t language);
// Every block of the program's table (for checks of the translations).
const StringBlock* StringBlocks(size_t* count);
