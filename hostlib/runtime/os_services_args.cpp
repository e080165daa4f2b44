// The hand-over of the arguments text: formatting it from the store, publishing it in
// the environment for a child or a loaded library, fetching it in the child, clearing it.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/runtime/os_services.h"
#include "hostlib/runtime/os_servicesimpl.h"
#include "hostlib/port/process.h"
#include "hostlib/port/thread.h"
#include "hostlib/system/os_cossync.h"

namespace {

// Used when the caller passes a non-empty logModel. Placeholders are filled by position, so their
// order and types must match the SStrPrintf call in WriteTemplate: four strings around one %d, and
// so on down to app.
constexpr const char kFirstTemplate[] =
    "<arguments>\n\t<rootpath>%s</rootpath>\n\t<logpath>%s</logpath>\n\t<logmodel>%s</logmodel>"
    "\n\t<loglevel>%d</loglevel>\n\t<callersuniquename>%s</callersuniquename>"
    "\n\t<frominterfaceopen>%s</frominterfaceopen>\n\t<forcesetaccess>%s</forcesetaccess>"
    "\n\t<app><![CDATA[%s]]></app>\n</arguments>";
// The same text without the logmodel element, so its argument list is one shorter.
constexpr const char kSecondTemplate[] =
    "<arguments>\n\t<rootpath>%s</rootpath>\n\t<logpath>%s</logpath>\n\t<loglevel>%d</loglevel>"
    "\n\t<callersuniquename>%s</callersuniquename>\n\t<frominterfaceopen>%s</frominterfaceopen>"
    "\n\t<forcesetaccess>%s</forcesetaccess>\n\t<app><![CDATA[%s]]></app>\n</arguments>";

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

void ThreadVariable(char* out, size_t size) {
  OsServicesArgumentsThreadName(out, size, OsPortProcessId(), OsPortThreadId());
}

// Only the presence of both tags is tested, not their order or what lies between them.
bool IsArgumentsText(const char* text) { return strstr(text, "<arguments>") && strstr(text, "</arguments>"); }

// The full text goes into the buffer; its values reach the store and the logger only
// where the caller passed the matching argument.
void TakeFullText(OsServicesState* state, const char* logPath, const char* logModel, const char* levelText,
                  const char* fullText) {
  // The buffer takes the text first because the values below are read back from it, not from
  // fullText.
  SStrCpy(state->szArguments, sizeof state->szArguments, fullText);
  if (!state->szArguments[0]) return;
  char value[OS_SERVICES_PATH_SIZE];
  // an absent tag leaves it empty
  (void)OsServicesArgumentsGetPath(state->szArguments, "logfile", value, sizeof value);
  // logPath is only a switch here: the directory comes from the text's logfile element, and an
  // absent element hands the store an empty string.
  if (logPath && g_poscfg) g_poscfg->SetLogDirectory(value);
  (void)OsServicesArgumentsGetPath(state->szArguments, "logmodel", value, sizeof value);
  if (logModel && g_poscfg) g_poscfg->SetModelDirectory(value);
  // Unlike the two directories, an absent loglevel changes nothing: the logger keeps its level.
  if (levelText && g_poslog && OsServicesGetValue(state->szArguments, "loglevel", value, sizeof value)) {
    g_poslog->SetLevel(static_cast<uint32_t>(strtol(value, nullptr, 10)));
  }
}

void WriteTemplate(OsServicesState* state, const char* logPath, const char* logModel, const char* levelText,
                   const char* rootPath, bool fromInterfaceOpen, bool forceSetAccess) {
  int level = 0;
  // A live logger wins over levelText, because OsServicesArgumentsFormat has already applied
  // levelText to it.
  if (g_poslog) {
    level = static_cast<int>(g_poslog->GetLevel());
  } else if (levelText) {
    level = static_cast<int>(strtol(levelText, nullptr, 10));
  }
  // The argument alone picks the template, not the store's model directory: a start as an
  // application passes "" and so gets the text without logmodel, whatever the store holds.
  const bool withModel = logModel && *logModel;
  // With a store, its values are written and the path arguments are ignored here; the caller has
  // already put logPath and logModel into it. Without one, the arguments stand in directly.
  const char* root = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTPATH) : rootPath;
  const char* log = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY) : logPath;
  const char* model = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORY) : logModel;
  const char* app =
      g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION) : (withModel ? "" : "(null oscfg)");
  char* out = state->szArguments;
  if (withModel) {
    SStrPrintf(out, OS_SERVICES_ARGUMENTS_SIZE, kFirstTemplate, root, log, model, level, state->szCallerName,
               TrueFalse(fromInterfaceOpen), TrueFalse(forceSetAccess), app);
  } else {
    SStrPrintf(out, OS_SERVICES_ARGUMENTS_SIZE, kSecondTemplate, root, log, level, state->szCallerName,
               TrueFalse(fromInterfaceOpen), TrueFalse(forceSetAccess), app);
  }
}

// Reads one variable into output; true when it holds a valid arguments text, which
// stays there. Anything else leaves the output empty.
bool TryVariable(const char* name, char* output, size_t length, bool wide) {
  output[0] = '\0';
  (void)GetEnv(name, "", length, output, wide);  // a missing variable leaves the default
  output[length - 1] = '\0';
  if (output[0] && IsArgumentsText(output)) return true;
  // A rejected text must not remain, since callers take an empty buffer to mean that no arguments
  // exist.
  output[0] = '\0';
  return false;
}

// Also clears the disabling variable, so a "1" in it takes effect once and later publications can
// be fetched again.
void ClearAll(const char* threadVariable) {
  (void)SetEnv(OS_SERVICES_ARGUMENTS_DISABLED, nullptr);
  (void)SetEnv(threadVariable, nullptr);
  (void)SetEnv(OS_SERVICES_ARGUMENTS, nullptr);
  (void)SetEnv(OS_SERVICES_ARGUMENTS_UNICODE, nullptr);
}

}  // namespace

// The output is emptied before the lookup and again after a failed one, so callers may ignore the
// result and read an absent tag as "". The tag must fit the 80-byte buffers together with its
// brackets.
bool OsServicesGetValue(const char* text, const char* tag, char* out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = '\0';
  if (!text || !tag) return false;
  char open[80], close[80];
  SStrPrintf(open, sizeof open, "<%s>", tag);
  SStrPrintf(close, sizeof close, "</%s>", tag);
  if (OsXmlGetTagValue(text, open, close, out, size, true)) return true;
  out[0] = '\0';
  return false;
}

bool OsServicesArgumentsGetPath(const char* text, const char* tag, char* out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = '\0';
  if (!text || !OsServicesGetValue(text, tag, out, size)) return false;
  const size_t length = strlen(out);
  // For _T("abc") the length is 9: the 3 characters after the 4-byte prefix move to the front and
  // the last two are dropped. The minimum of 6, an empty _T(""), keeps length - 6 from wrapping
  // around.
  if (length >= 6 && strncmp(out, "_T(\"", 4) == 0) {
    memmove(out, out + 4, length - 6);
    out[length - 6] = '\0';
  }
  // The element still counts as present, so the result stays true with an empty output; a caller
  // can tell this from an absent element.
  if (strcmp(out, "0") == 0 || strcasecmp(out, "NULL") == 0) out[0] = '\0';
  return true;
}

EOSSTS OsServicesArgumentsFormat(const char* logPath, const char* logModel, const char* levelText, const char* fullText,
                                 const char* rootPath, bool fromInterfaceOpen, bool forceSetAccess) {
  const char* own = OsServicesGetProgramArguments();
  // Success is returned here too, so a caller can't tell that the buffer was left as it was. The
  // match is literal.
  if (own && strstr(own, "<inherit>false</inherit>")) return OS_STS_SUCCESS;
  OsServicesState* state = OsServicesGetState();
  if (fullText) {
    TakeFullText(state, logPath, logModel, levelText, fullText);
    return OS_STS_SUCCESS;
  }
  // The store and the logger must be updated before WriteTemplate, which reads the directories and
  // the level back from them. A null argument leaves the present setting alone.
  if (g_poscfg) {
    if (logPath) g_poscfg->SetLogDirectory(logPath);
    if (logModel) g_poscfg->SetModelDirectory(logModel);
  }
  if (levelText && g_poslog) g_poslog->SetLevel(static_cast<uint32_t>(strtol(levelText, nullptr, 10)));
  WriteTemplate(state, logPath, logModel, levelText, rootPath, fromInterfaceOpen, forceSetAccess);
  return OS_STS_SUCCESS;
}

EOSSTS OsServicesArgumentsPublish(bool publish) {
  OsServicesState* state = OsServicesGetState();
  if (!publish) {
    // Only the lock is given up; the variables stay set after the release.
    OsSpinLockRelease(&state->u32PublicationLock);
    return OS_STS_SUCCESS;
  }
  (void)OsSpinLockAcquire(&state->u32PublicationLock);
  OS_CFG_TRACE("NVQ_OSSERVICESARGUMENTS set...<%s>", state->szArguments);
  // The longest name fits: 24 characters of prefix, two ids of up to 16 hexadecimal digits and an
  // underscore make 57, plus the terminator.
  char name[OS_SERVICES_NAME_SIZE];
  ThreadVariable(name, sizeof name);
  (void)SetEnv(name, state->szArguments);  // SetEnv logs its own failure
  (void)SetEnv(OS_SERVICES_ARGUMENTS, state->szArguments);
  (void)SetEnvUnicode(OS_SERVICES_ARGUMENTS_UNICODE, state->szArguments);
  state->blPublished = true;
  // Recorded while the lock is held, from the same buffer that was just published, so that
  // ReadInherited can recognise this text by its hash.
  state->u64PublishedHash = OsServicesArgumentsHash(state->szArguments);
  return OS_STS_SUCCESS;
}

uint64_t OsServicesArgumentsHash(const char* text) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  // The cast keeps bytes above 127 from being sign-extended into the upper bits of the hash. Null
  // hashes like an empty text.
  for (const char* c = text ? text : ""; *c; ++c) hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
  return hash;
}

bool OsServicesArgumentsFetch(char* output, size_t length) {
  // In this form the process buffer is overwritten even when nothing is found, which leaves it
  // empty; UtilitySetup then makes a log folder of its own.
  if (!output || length == 0) {
    output = OsServicesGetState()->szArguments;
    length = OS_SERVICES_ARGUMENTS_SIZE;
  }
  char name[OS_SERVICES_NAME_SIZE];
  ThreadVariable(name, sizeof name);
  output[0] = '\0';
  // a missing variable leaves the default
  if (length >= 2) (void)GetEnv(OS_SERVICES_ARGUMENTS_DISABLED, "", length, output, false);
  output[length - 1] = '\0';
  // The output serves as scratch space for the disabling flag. Once everything is cleared, the
  // lookups below run as usual and overwrite the flag.
  if (output[0] == '1') ClearAll(name);
  // One byte holds only the terminator, so no text could be returned.
  if (length < 2) return output[0] = '\0', false;
  // The first valid text wins. The thread's own variable comes first, since its name carries this
  // process's and thread's ids; a child has other ids and relies on the plain or wide variable.
  return TryVariable(name, output, length, false) || TryVariable(OS_SERVICES_ARGUMENTS, output, length, false) ||
         TryVariable(OS_SERVICES_ARGUMENTS_UNICODE, output, length, true);
}

void OsServicesArgumentsClear() {
  char name[OS_SERVICES_NAME_SIZE];
  ThreadVariable(name, sizeof name);
  (void)SetEnv(name, nullptr);
  // A process that inherited its log folder leaves the plain and wide variables in place.
  if (!OsServicesGetState()->blOwnsLogFolder) return;
  (void)SetEnv(OS_SERVICES_ARGUMENTS, nullptr);
  (void)SetEnv(OS_SERVICES_ARGUMENTS_UNICODE, nullptr);
}
