// The pipe-table loader. Readers of the table stop at the first kind outside 1 to 12,
// so after the last pipe it appended the loader writes a zero entry when there is
// room; a document without pipes leaves the table as it was. The table holds 14
// entries: later pipes are refused with a line instead of written past it.
#include "hostlib/scanner/os_cosusbopen.h"

#include <cstring>
#include <strings.h>

#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/system/os_cosfile.h"

// Turns an XML pipe-table text into the fields of an OsUsbOpen. OsUsbLoadOsUsbOpen registers a
// loader on its stack as "this", loads this template, which ties elements to handler names, and
// then dispatches the document. The static handlers share state only through that loader:
// configuration, interface and alternate go straight into the request, while a pipe's children
// fill scratch fields that ExitOsusbopenPipe copies into the table. Element texts pass through
// Number or Lookup on the way.
const char kOsUsbOpenTemplate[] =
    "<osusbopen enter='this.EnterOsusbopen' exit='this.ExitOsusbopen'>\n"
    "\t<configuration enter='this.EnterOsusbopenConfiguration'></configuration>\n"
    "\t<interface enter='this.EnterOsusbopenInterface'></interface>\n"
    "\t<alternate enter='this.EnterOsusbopenAlternate'></alternate>\n"
    "\t<pipe enter='this.EnterOsusbopenPipe' exit='this.ExitOsusbopenPipe'>\n"
    "\t\t<eosusbpipe enter='this.EnterOsusbopenPipeEosusbpipe'></eosusbpipe>\n"
    "\t\t<endpoint enter='this.EnterOsusbopenPipeEndpoint'></endpoint>\n"
    "\t\t<flag enter='this.EnterOsusbopenPipeFlag'></flag>\n"
    "\t\t<socketport enter='this.EnterOsusbopenPipeSocketport'></socketport>\n"
    "\t</pipe>\n"
    "</osusbopen>";

namespace {

struct NameValue {
  const char* name;
  uint32_t value;
};
// Lookup matches these by name without regard to case, so row order does not matter. A numeric
// text bypasses the table and is not checked against it.
const NameValue kPipeNames[] = {{"OS_USBPIPE_UNDEFINED", 0},       {"OS_USBPIPE_BULKIN", 1},
                                {"OS_USBPIPE_BULKOUT", 2},         {"OS_USBPIPE_CONTROL", 3},
                                {"OS_USBPIPE_IMAGEFRONT", 4},      {"OS_USBPIPE_IMAGEREAR", 5},
                                {"OS_USBPIPE_INTERRUPT", 6},       {"OS_USBPIPE_BULKINTERRUPT", 7},
                                {"OS_USBPIPE_LOCKIN", 8},          {"OS_USBPIPE_LOCKOUT", 9},
                                {"OS_USBPIPE_MGRIN", 10},          {"OS_USBPIPE_MGROUT", 11},
                                {"OS_USBPIPE_BULKOUTINTERRUPT", 12}, {"OS_USBPIPE_LAST", 13}};
// The flag handler ORs these values together, so a pipe may carry several flag elements: PAUSE and
// then BULKINTERRUPT give 0x11.
const NameValue kFlagNames[] = {{"OS_USBPIPEFLAGS_UNDEFINED", 0x00},
                                {"OS_USBPIPEFLAGS_PAUSE", 0x01},
                                {"OS_USBPIPEFLAGS_ALTERNATE", 0x02},
                                {"OS_USBPIPEFLAGS_MONITORBUTTONEVENTS", 0x04},
                                {"OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS", 0x08},
                                {"OS_USBPIPEFLAGS_BULKINTERRUPT", 0x10},
                                {"OS_USBPIPEFLAGS_LAST", 0x41},
                                {"OS_USBPIPEFLAGS_REMOVEFROMWINDOWS", 0x20},
                                {"OS_USBPIPEFLAGS_REMOVEFROMNET", 0x40}};

// As atoi: leading white space and a sign, digits up to the first other character, none
// gives 0. Wraps instead of overflowing; only the low bits are kept anyway.
uint32_t Number(const char* text) {
  if (text == nullptr) return 0;
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  // Steps over either sign but remembers only the minus.
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  uint32_t value = 0;
  // Unsigned arithmetic makes the wrap well defined: "4294967297" ends as 1.
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10u + static_cast<uint32_t>(*text - '0');
  // "-1" becomes 0xFFFFFFFF, which a uint8_t field stores as 255.
  return negative ? 0u - value : value;
}

// A kind or flag text: empty changes nothing; a leading digit is decimal; otherwise a name.
bool Lookup(const char* text, const NameValue* table, size_t count, uint32_t* value) {
  if (text == nullptr || text[0] == '\0') return false;
  // Only the first character decides, so "0x10" counts as a number and gives 0 because Number
  // stops at the x. A text starting with a sign or a space goes to the name search instead.
  if (text[0] >= '0' && text[0] <= '9') {
    *value = Number(text);
    return true;
  }
  for (size_t i = 0; i < count; ++i) {
    if (strcasecmp(text, table[i].name) == 0) {
      *value = table[i].value;
      return true;
    }
  }
  // Kinds and flags share this line, so an unknown kind name is logged as a flag too. *value stays
  // untouched and the callers still return success, so the load goes on.
  OS_LOG(1, "Unrecognized pipe flag...<%s>", text);
  return false;
}

// Valid only because OsUsbLoadOsUsbOpen registers a COsUsbOpenLoader as the object; the cast
// itself checks nothing.
COsUsbOpenLoader* Loader(OsXmlCallback* c) { return static_cast<COsUsbOpenLoader*>(c->pvObject); }
// An element without text reads as "": the number handlers then store 0, while the kind and flag
// handlers change nothing.
const char* Value(OsXmlCallback* c) { return c->szNodeValue != nullptr ? c->szNodeValue : ""; }

// Resets the scratch fields so that a pipe lacking a child element does not inherit the previous
// pipe's value. lPipeIndex and the request are left alone.
void ClearPipe(COsUsbOpenLoader* l) {
  l->eosusbpipe = 0;
  l->ulFlags = 0;
  l->bEndpoint = 0;
  memset(l->szSocketPort, 0, sizeof l->szSocketPort);
}

}  // namespace

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopen(OsXmlCallback* c) {
  COsUsbOpenLoader* l = Loader(c);
  // The root's exit shares this handler: at the exit, the table gets its end after the
  // last pipe this document appended.
  if (l->lPipeIndex > 0 && l->lPipeIndex < OS_USBOPEN_PIPES && l->posusbopen != nullptr)
    l->posusbopen->pipe[l->lPipeIndex] = OsUsbOpenPipe{};
  // Must come after the test above, which needs the count. At the root's entry the count is still
  // 0, so nothing is written; at the exit after three pipes, pipe[3] is zeroed.
  l->lPipeIndex = 0;
  ClearPipe(l);
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenConfiguration(OsXmlCallback* c) {
  // The cast keeps the low 8 bits, so "256" stores 0.
  Loader(c)->posusbopen->configuration = static_cast<uint8_t>(Number(Value(c)));
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenInterface(OsXmlCallback* c) {
  Loader(c)->posusbopen->interface = static_cast<uint8_t>(Number(Value(c)));
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenAlternate(OsXmlCallback* c) {
  Loader(c)->posusbopen->alternate = static_cast<uint8_t>(Number(Value(c)));
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenPipe(OsXmlCallback* c) {
  // Runs before the pipe's children are read, so their values land in cleared fields.
  ClearPipe(Loader(c));
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenPipeEosusbpipe(OsXmlCallback* c) {
  uint32_t value = 0;
  if (Lookup(Value(c), kPipeNames, sizeof kPipeNames / sizeof kPipeNames[0], &value))
    Loader(c)->eosusbpipe = static_cast<int32_t>(value);
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenPipeEndpoint(OsXmlCallback* c) {
  // Decimal only: "129" stores 0x81, but "0x81" stores 0.
  Loader(c)->bEndpoint = static_cast<uint8_t>(Number(Value(c)));
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenPipeFlag(OsXmlCallback* c) {
  uint32_t value = 0;
  if (Lookup(Value(c), kFlagNames, sizeof kFlagNames / sizeof kFlagNames[0], &value)) Loader(c)->ulFlags |= value;
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenPipeSocketport(OsXmlCallback* c) {
  COsUsbOpenLoader* l = Loader(c);
  // Clears the whole buffer because the pipe's exit copies it as raw bytes, including those after
  // the text's end.
  memset(l->szSocketPort, 0, sizeof l->szSocketPort);
  SStrNcpy(l->szSocketPort, sizeof l->szSocketPort, Value(c), sizeof l->szSocketPort - 1);
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_ExitOsusbopenPipe(OsXmlCallback* c) {
  COsUsbOpenLoader* l = Loader(c);
  // lPipeIndex stays at the limit here, which also keeps the root's exit from writing an end entry
  // past the table.
  if (l->lPipeIndex >= OS_USBOPEN_PIPES) {
    OS_LOG(1, "usb>>> LoadOsUsbOpen: the pipe table is full, pipe ignored...%d", l->eosusbpipe);
    return OS_STS_SUCCESS;
  }
  OsUsbOpenPipe& entry = l->posusbopen->pipe[l->lPipeIndex];
  entry.eosusbpipe = l->eosusbpipe;
  entry.endpoint = l->bEndpoint;
  entry.flag = l->ulFlags;
  // Takes the size from the destination, so szSocketPort must be at least as long as
  // entry.socketport.
  memcpy(entry.socketport, l->szSocketPort, sizeof entry.socketport);
  ++l->lPipeIndex;
  return OS_STS_SUCCESS;
}

namespace {
// Handlers are found by these strings, so a callback added to the template needs an entry here
// with the class prefix.
const OsFileHandler kLoaderHandlers[] = {
    OS_FILE_HANDLER(COsUsbOpenLoader, EnterOsusbopen),
    // One function serves the root's enter and exit.
    OsFileHandler{"COsUsbOpenLoader_ExitOsusbopen",
                  reinterpret_cast<void*>(&COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopen)},
    OS_FILE_HANDLER(COsUsbOpenLoader, EnterOsusbopenConfiguration),
    OS_FILE_HANDLER(COsUsbOpenLoader, EnterOsusbopenInterface),
    OS_FILE_HANDLER(COsUsbOpenLoader, EnterOsusbopenAlternate),
    OS_FILE_HANDLER(COsUsbOpenLoader, EnterOsusbopenPipe),
    OS_FILE_HANDLER(COsUsbOpenLoader, EnterOsusbopenPipeEosusbpipe),
    OS_FILE_HANDLER(COsUsbOpenLoader, EnterOsusbopenPipeEndpoint),
    OS_FILE_HANDLER(COsUsbOpenLoader, EnterOsusbopenPipeFlag),
    OS_FILE_HANDLER(COsUsbOpenLoader, EnterOsusbopenPipeSocketport),
    OS_FILE_HANDLER(COsUsbOpenLoader, ExitOsusbopenPipe),
};
const OsFileHandlerTable kLoaderRegistration(OS_FILEPROC_XMLHANDLER, kLoaderHandlers,
                                             sizeof kLoaderHandlers / sizeof kLoaderHandlers[0]);
}  // namespace

EOSSTS OsUsbLoadOsUsbOpen(const char* a_szXml, OsUsbOpen* a_posusbopen, char** keptCopy) {
  if (a_szXml == nullptr) {
    OS_LOG(1, "a_szXml is null...");
    return OS_STS_FAIL;
  }
  if (a_posusbopen == nullptr) {
    OS_LOG(1, "a_osusbopen is null...");
    return OS_STS_FAIL;
  }
  OS_LOG(4, "usb>>> LoadOsUsbOpen: <%s>", a_szXml);
  // A slot that is already filled keeps its first text. The copy is made before parsing, so the
  // caller owns it even when the load fails later.
  if (keptCopy != nullptr && *keptCopy == nullptr) {
    const size_t length = strlen(a_szXml);
    char* copy = static_cast<char*>(OsMemAlloc(length + 2, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
    if (copy == nullptr) {
      OS_LOG(1, "OsMemAlloc failed...");
      return OS_STS_FAIL;
    }
    // length + 1 takes the terminating zero along.
    memcpy(copy, a_szXml, length + 1);
    *keptCopy = copy;
  }
  // Value initialisation sets lPipeIndex to 0, which the root's enter handler relies on. Declared
  // before xml, the loader also outlives the reader that holds its address.
  COsUsbOpenLoader loader{};
  // Has to be set before the dispatch, since most handlers use the pointer without a check.
  loader.posusbopen = a_posusbopen;
  COsXml xml;
  EOSSTS status = xml.DispatchAddObject("this", "COsUsbOpenLoader", &loader);
  if (status != OS_STS_SUCCESS) {
    OS_LOG(1, "DispatchAddObject failed...");
    return status;
  }
  status = xml.DispatchLoad(kOsUsbOpenTemplate);
  if (status != OS_STS_SUCCESS) {
    OS_LOG(1, "DispatchLoad failed...<%s>", kOsUsbOpenTemplate);
    return status;
  }
  // The handlers write into the request as the document is read, so a failure here does not undo
  // fields already stored.
  status = xml.DocumentLoadAndDispatch(a_szXml, nullptr);
  if (status != OS_STS_SUCCESS) {
    OS_LOG(1, "DispatchLoadAndDispatch failed...");
    return status;
  }
  return OS_STS_SUCCESS;
}
