// The save through the browser's broker: the user picks the place in the broker's
// dialog, the broker writes the file.
#include <cstring>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/savebroker.h"
#include "hostlib/system/os_cosfile_protected.h"
#include "hostlib/system/os_cosfileimpl.h"
#include "hostlib/system/os_coslocale.h"

namespace {

// Lets the user choose the place in the broker's dialog, then has the broker write the source
// there. A plain OsFileCopy takes over when the broker's module or functions are absent, or when
// the source ends without a file name. ShowSaveDialog hands out a state that ties the steps
// together: it goes on to Cancel when the chosen place is the source itself, otherwise to Save.
constexpr uint32_t kOverwritePrompt = 0x0002;
constexpr uint32_t kNoReadOnlyReturn = 0x8000;

char16_t FoldCase(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// The loop ends at the first difference or at the end of a, so the last comparison decides: "ab"
// against "abc" compares the null with 'c' and gives false.
bool SameIgnoringCase(const char16_t* a, const char16_t* b) {
  for (; *a && FoldCase(*a) == FoldCase(*b); ++a, ++b) {
  }
  return FoldCase(*a) == FoldCase(*b);
}

EOSSTS CopyInstead(const char* message, const char* source, const char* target) {
  // Cleared before the copy, so an error left by the broker probe is not taken for one of the
  // copy's.
  OsSetLastError(OS_ERROR_SUCCESS);
  OS_FILE_LOG(1, message, source, target);
  return OsFileCopy(source, target);
}

// Where the file name begins: after the last separator, or the whole source.
const char* FileNameOf(const char* source) {
  const char* slash = strrchr(source, OS_FILE_SEPARATOR);
  return slash ? slash + 1 : source;
}

}  // namespace

EOSSTS OsFileProtectedModeSave(void* owner, char* source, const char* target) {
  OsPortSaveBroker* broker = OsPortSaveBrokerGet();
  if (!broker->ModulePresent()) return CopyInstead("GetModuleHandleW failed...<%s> <%s>", source, target);
  if (!broker->FunctionsPresent()) return CopyInstead("GetProcAddress failed...<%s> <%s>", source, target);
  char folder[OS_FILE_PATH_SIZE];
  OsFilePathCopy(folder, sizeof folder, target);
  // Must come before FileNameOf, which looks for OS_FILE_SEPARATOR only.
  OsFilePathNormalize(source, OS_FILE_SEPARATOR);
  const char* name = FileNameOf(source);
  if (!*name) return CopyInstead("Failed to parse the source...<%s> <%s>", source, target);
  char16_t wideSource[512] = {}, wideFolder[512] = {}, wideName[512] = {};
  CopyStringFromUtf8(wideSource, 512, source);
  CopyStringFromUtf8(wideFolder, 512, folder);
  CopyStringFromUtf8(wideName, 512, name);

  char16_t* chosen = nullptr;
  void* state = nullptr;
  const uint32_t shown = broker->ShowSaveDialog(owner, wideName, wideFolder, u"|*.*|", nullptr, 1,
                                                kOverwritePrompt | kNoReadOnlyReturn, &chosen, &state);
  if (shown != 0) {
    OS_FILE_LOG(1, "user cancelled IEShowSaveFileDialog...0x%x <%s> <%s>", shown, source, target);
    return OS_STS_FAIL;
  }
  // Compared before FreeChosen gives the string back. Only A to Z are folded.
  const bool same = SameIgnoringCase(chosen, wideSource);
  broker->FreeChosen(chosen);
  if (same) {
    broker->Cancel(state);
    OS_FILE_LOG(1, "Source and destination are the same...<%s> <%s>", source, target);
    return OS_STS_ALREADYEXISTS;
  }
  const uint32_t saved = broker->Save(state, wideSource);
  if (saved != 0) {
    OS_FILE_LOG(1, "IESaveFile failed...0x%x <%s> <%s>", saved, source, target);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}
