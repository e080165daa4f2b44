// The console, the sound player, key presses and raw printing: services that talk to
// the user's machine rather than to files.
#include <cstring>
#include <mutex>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/console.h"
#include "hostlib/port/keys.h"
#include "hostlib/port/printer.h"
#include "hostlib/system/os_cosfileimpl.h"

#define IMPL_CHECK(fallback) OS_IMPL_CHECK_AT(OS_FILE_SOURCE, m_posfileimpl, 64, "m_posfileimpl is null...", fallback)
#define IMPL_CHECK_VOID()                                                        \
  do {                                                                           \
    if (m_posfileimpl == nullptr) {                                              \
      OsHandleMissing(OS_FILE_SOURCE, __LINE__, 64, "m_posfileimpl is null..."); \
      return;                                                                    \
    }                                                                            \
  } while (0)

namespace {

constexpr size_t kConsoleText = 8192;
constexpr size_t kPromptLine = 64;

// The attribute the console had at the first coloured print: taken once, under the
// lock, so two first prints cannot race.
std::mutex g_consoleMutex;
bool g_consoleTaken = false;
uint16_t g_consoleSaved = 0;

uint16_t ConsoleSaved() {
  std::lock_guard<std::mutex> lock(g_consoleMutex);
  if (!g_consoleTaken) {
    g_consoleSaved = OsPortConsole()->getAttribute();
    g_consoleTaken = true;
  }
  return g_consoleSaved;
}

struct OsConsoleCode {
  const char* code;
  uint16_t mask;   // the bits the code replaces
  uint16_t value;  // their new value; both 0 for the saved attribute
};

// No code is a prefix of another.
const OsConsoleCode kConsoleCodes[] = {
    {"[30m", 0x0F, 8},    {"[31m", 0x0F, 4},    {"[32m", 0x0F, 2},    {"[33m", 0x0F, 6},
    {"[34m", 0x0F, 1},    {"[35m", 0x0F, 5},    {"[36m", 0x0F, 3},    {"[37m", 0x0F, 7},
    {"[41m", 0xF0, 0x40}, {"[42m", 0xF0, 0x20}, {"[43m", 0xF0, 0x60}, {"[44m", 0xF0, 0x10},
    {"[45m", 0xF0, 0x50}, {"[46m", 0xF0, 0x30}, {"[1m", 0x08, 0x08},  {"[0m", 0, 0},
};

}  // namespace

void COsFileImpl::ConsolePrint(const char* text) {
  if (!text) return;
  char copy[kConsoleText];
  copy[0] = '\0';
  if (text[0]) SStrNcpy(copy, sizeof copy, text, sizeof copy - 1);
  const uint16_t saved = ConsoleSaved();
  const OsPortConsoleOps* console = OsPortConsole();
  char* context = nullptr;
  for (char* token = SStrTok(copy, "\x1b", &context); token; token = SStrTok(nullptr, "\x1b", &context)) {
    if (!token[0]) continue;
    const uint16_t current = console->getAttribute();
    const char* rest = token;
    for (const OsConsoleCode& code : kConsoleCodes) {
      const size_t length = strlen(code.code);
      if (strncmp(token, code.code, length) != 0) continue;
      console->setAttribute(code.mask ? static_cast<uint16_t>((current & ~code.mask) | code.value) : saved);
      rest = token + length;
      break;
    }
    if (rest[0]) console->write(rest);
  }
}

void COsFileImpl::ConsolePrompt(const char* prefix, const char* prompt, char* buffer, size_t size) {
  if (!prompt) prompt = "";
  if (!prefix || !prefix[0]) {
    OsPortConsole()->writeOut(prompt);
  } else {
    char line[kPromptLine];
    // A prompt too long for the line prints nothing and still reads the answer.
    if (SStrPrintf(line, sizeof line, "%s%s\x1b[0m ", prefix, prompt) >= 0) ConsolePrint(line);
  }
  if (!buffer || size == 0) return;
  memset(buffer, 0, size);
  if (size < 3) return;  // room for no character and its terminator after the reader's limit
  const size_t limit = size - 1 > 0x7FFFFFFF ? 0x7FFFFFFF : size - 1;
  // At the end of input or on a read error the buffer stays empty.
  (void)OsPortConsole()->readLine(buffer, static_cast<int>(limit));
}

EOSSTS COsFileImpl::SoundPlay(const char* path) {
  if (!path) {
    OS_FILE_LOG(1, "a_szSoundName is NULL...");
    return OS_STS_INVALID;
  }
  const char* where = "";
  const uint32_t result = OsFileSoundLibraryPlay(path, &where);
  if (result == 1 && where[0]) {
    OS_FILE_LOG(1, "LoadLibrary failed...<%s>", where);
    return OS_STS_FAIL;
  }
  // Once handed over, what the player makes of the file is its own affair.
  return result == 0 ? OS_STS_SUCCESS : OS_STS_FAIL;
}

void COsFile::ConsolePrint(const char* a_szText) {
  IMPL_CHECK_VOID();
  COsFileImpl::ConsolePrint(a_szText);
}

void COsFile::ConsolePrompt(const char* prefix, const char* prompt, char* buffer, size_t size) {
  IMPL_CHECK_VOID();
  COsFileImpl::ConsolePrompt(prefix, prompt, buffer, size);
}

EOSSTS COsFile::SoundPlay(const char* a_szSoundName) {
  IMPL_CHECK(OS_STS_FAIL);
  return COsFileImpl::SoundPlay(a_szSoundName);
}

namespace {

struct OsKeyModifier {
  uint8_t key;
  const char* downLine;
  const char* upLine;
};

const OsKeyModifier kKeyModifiers[] = {
    {kOsPortKeyShift, "SendInput(Shift key) failed...", "Key up(Shift key) failed..."},
    {kOsPortKeyControl, "SendInput(Ctrl key) failed...", "Key up(Ctrl key) failed..."},
    {kOsPortKeyMenu, "SendInput(Menu key) failed...", "Key up(Menu key) failed..."},
};

// Releases the pressed modifiers from index first on, in press order, so that no key
// stays held after a failure; their own failures have nothing left to undo.
void ReleaseModifiers(const bool* pressed, size_t first) {
  for (size_t i = first; i < sizeof kKeyModifiers / sizeof kKeyModifiers[0]; ++i) {
    if (pressed[i]) (void)OsPortKeys()->send(kKeyModifiers[i].key, true);
  }
}

}  // namespace

EOSSTS OsFileSendKey(EOSFILEKEY a_eosFileKey, uint8_t shift, uint8_t ctrl, uint8_t menu) {
  if (a_eosFileKey != OS_FILEKEY_F11) {
    OS_FILE_LOG(1, "a_eosFileKey is bad...");
    return OS_STS_FAIL;
  }
  const OsPortKeysOps* keys = OsPortKeys();
  const bool wanted[3] = {shift != 0, ctrl != 0, menu != 0};
  bool pressed[3] = {false, false, false};
  for (size_t i = 0; i < 3; ++i) {
    if (!wanted[i]) continue;
    if (keys->send(kKeyModifiers[i].key, false) != 0) {
      OS_FILE_LOG(1, "%s", kKeyModifiers[i].downLine);
      ReleaseModifiers(pressed, 0);
      return OS_STS_FAIL;
    }
    pressed[i] = true;
  }
  if (keys->send(kOsPortKeyF11, false) != 0) {
    OS_FILE_LOG(1, "SendInput(input key) failed...%d", static_cast<int>(a_eosFileKey));
    ReleaseModifiers(pressed, 0);
    return OS_STS_FAIL;
  }
  if (keys->send(kOsPortKeyF11, true) != 0) {
    OS_FILE_LOG(1, "Key up(input key) failed...%d", static_cast<int>(a_eosFileKey));
    ReleaseModifiers(pressed, 0);
    return OS_STS_FAIL;
  }
  for (size_t i = 0; i < 3; ++i) {
    if (!pressed[i]) continue;
    if (keys->send(kKeyModifiers[i].key, true) != 0) {
      OS_FILE_LOG(1, "%s", kKeyModifiers[i].upLine);
      ReleaseModifiers(pressed, i + 1);
      return OS_STS_FAIL;
    }
  }
  return OS_STS_SUCCESS;
}

EOSSTS OsFilePrintRaw(const char* printer, const void* data, uint32_t size) {
  // A name that is not one plain component is no printer: the same quiet 1.
  if (!printer || !OsCfgIsFolderName(printer) || (!data && size)) return OS_STS_FAIL;
  const OsPortPrinterOps* ops = OsPortPrinter();
  void* handle = nullptr;
  if (ops->open(printer, &handle) != 0) return OS_STS_FAIL;
  // Each failed step undoes what was started before it; the undoing's own failures
  // change nothing: the result is already 1.
  if (ops->startDoc(handle, "My Document", "RAW") != 0) {
    ops->close(handle);
    return OS_STS_FAIL;
  }
  if (ops->startPage(handle) != 0) {
    (void)ops->endDoc(handle);
    ops->close(handle);
    return OS_STS_FAIL;
  }
  uint32_t written = 0;
  if (ops->write(handle, data ? data : "", size, &written) != 0) {
    (void)ops->endPage(handle);
    (void)ops->endDoc(handle);
    ops->close(handle);
    return OS_STS_FAIL;
  }
  if (ops->endPage(handle) != 0) {
    (void)ops->endDoc(handle);
    ops->close(handle);
    return OS_STS_FAIL;
  }
  const uint32_t ended = ops->endDoc(handle);
  ops->close(handle);
  return ended == 0 && written == size ? OS_STS_SUCCESS : OS_STS_FAIL;
}
