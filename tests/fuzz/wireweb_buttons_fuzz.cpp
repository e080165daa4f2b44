// Fuzz target of the web-API client's readers of outside texts: the first byte chooses
// the buttons file (even: any text dispatched through the client's template, after
// which every button is terminated in its fields and an "EventButtons" array is whole)
// or a scanner event (odd: a user name, a NUL, then the event; the user goes in as a
// JSON string, and an event that is a JSON object stays one after the insertion).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/base/os_cosjson.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/scanner/os_coswireweb_event.h"

namespace {

template <size_t N>
void Terminated(const char (&field)[N]) {
  if (strnlen(field, N) == N) abort();
}

// A JSON object as the library's reader sees it.
bool IsObject(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || text[first] != '{') return false;
  COsJson json;
  return json.Load(text.c_str(), nullptr, false);
}

void Buttons(const std::string& text) {
  static char folder[] = "/tmp/wireweb_buttons_fuzz.XXXXXX";
  static COsWireweb* wireweb = [] {
    if (!mkdtemp(folder)) abort();
    // The display image's PNG goes to the log folder.
    static COsCfg cfg("wirewebbuttonsfuzz", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, "");
    if (cfg.Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, folder) != OS_STS_SUCCESS) abort();
    char pcid[64];
    return new COsWireweb(31, folder, nullptr, true, pcid, sizeof pcid);
  }();
  if (!wireweb->m_posxmlbuttons) abort();
  (void)wireweb->m_posxmlbuttons->DocumentLoadAndDispatch(text.c_str(), nullptr);  // any status
  for (const OsDashButton& button : wireweb->m_aosdashbutton) {
    Terminated(button.szText);
    Terminated(button.szPaperSource);
    Terminated(button.szDashGraphicLocation);
    Terminated(button.szProgram);
    if (button.pszImage) abort();  // the array took every image
  }
  Terminated(wireweb->m_szDisplayString);
  Terminated(wireweb->m_szSecurityPin);
  Terminated(wireweb->m_szDisplayImage);
  const char* array = wireweb->m_pszEventButtons;
  if (array && array[0]) {
    const std::string whole = std::string("{") + array + "}";
    if (strncmp(array, "\"EventButtons\":[", 16) != 0 || !IsObject(whole)) abort();
  }
}

void Event(const std::string& input) {
  const size_t split = input.find('\0');
  const std::string user = split == std::string::npos ? "" : input.substr(0, split);
  const std::string event = split == std::string::npos ? input : input.substr(split + 1);
  char escaped[600];
  OsWirewebJsonString(escaped, sizeof escaped, user.c_str());
  Terminated(escaped);
  const std::string members = std::string("\"timestamp\":\"1\",\"username\":\"") + escaped + "\"";
  if (!IsObject("{" + members + "}")) abort();
  if (event.size() >= 1024 || event.find('\0') != std::string::npos) return;
  char text[1024];
  memcpy(text, event.c_str(), event.size() + 1);
  const bool object = IsObject(event);
  const bool inserted = OsWirewebInsertMembers(text, sizeof text, members.c_str());
  Terminated(text);
  if (object && inserted && !IsObject(text)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    // The reader takes a C string: a NUL ends the text.
    Buttons(text.substr(0, text.find('\0')));
  } else {
    Event(text);
  }
  return 0;
}
