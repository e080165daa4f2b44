#pragma once
// The `osusbopen` pipe-table document and its loader: the XML reader walks the
// document with a callback template whose handlers (registered by name) fill an open
// request's configuration, interface, alternate setting and pipe table.
#include "hostlib/base/os_types.h"
#include "hostlib/scanner/os_cosusbtypes.h"

struct OsXmlCallback;

// The loader state handed to every handler as the object "this".
struct COsUsbOpenLoader {
  OsUsbOpen* posusbopen;  // the target request
  int32_t lPipeIndex;     // pipes appended so far
  int32_t eosusbpipe;
  uint32_t ulFlags;
  uint8_t bEndpoint;
  char szSocketPort[16];

  // Also registered as the root's exit handler "COsUsbOpenLoader_ExitOsusbopen".
  static EOSSTS COsUsbOpenLoader_EnterOsusbopen(OsXmlCallback* a_posxmlcallback);
  static EOSSTS COsUsbOpenLoader_EnterOsusbopenConfiguration(OsXmlCallback* a_posxmlcallback);
  static EOSSTS COsUsbOpenLoader_EnterOsusbopenInterface(OsXmlCallback* a_posxmlcallback);
  static EOSSTS COsUsbOpenLoader_EnterOsusbopenAlternate(OsXmlCallback* a_posxmlcallback);
  static EOSSTS COsUsbOpenLoader_EnterOsusbopenPipe(OsXmlCallback* a_posxmlcallback);
  static EOSSTS COsUsbOpenLoader_EnterOsusbopenPipeEosusbpipe(OsXmlCallback* a_posxmlcallback);
  static EOSSTS COsUsbOpenLoader_EnterOsusbopenPipeEndpoint(OsXmlCallback* a_posxmlcallback);
  static EOSSTS COsUsbOpenLoader_EnterOsusbopenPipeFlag(OsXmlCallback* a_posxmlcallback);
  static EOSSTS COsUsbOpenLoader_EnterOsusbopenPipeSocketport(OsXmlCallback* a_posxmlcallback);
  static EOSSTS COsUsbOpenLoader_ExitOsusbopenPipe(OsXmlCallback* a_posxmlcallback);
};

// The callback template the loader gives the reader.
extern const char kOsUsbOpenTemplate[];

// Loads the document into the request. keptCopy (may be null) receives a copy of the
// first text given when it is still null (OsMemAlloc; the caller frees it).
// 1 for a null argument or a failed copy; the reader's status when it fails; else 0.
EOSSTS OsUsbLoadOsUsbOpen(const char* a_szXml, OsUsbOpen* a_posusbopen, char** keptCopy);
