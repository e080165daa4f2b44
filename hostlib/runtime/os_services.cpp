// The process-wide start-up state and the program's own arguments text.
#include "hostlib/runtime/os_services.h"

#include "hostlib/base/os_cosstring.h"
#include "hostlib/system/os_cosfile.h"

namespace {

OsServicesState g_state;
const char* g_programArguments = nullptr;

// Every library load publishes the start-up state's arguments text to the library: the
// hook is in place from the program's start, wherever the state is linked in.
struct LoadArgumentsHook {
  LoadArgumentsHook() { OsFileSetLoadArgumentsHook(OsServicesArgumentsPublish); }
};
const LoadArgumentsHook g_loadArgumentsHook;

}  // namespace

const char g_szOsServicesArgumentsFlashdesk[] =
    "<arguments>\n\t<uniquename>flashdesk</uniquename>\n\t<entity>application</entity>\n\t<loglevel>0</loglevel>"
    "\n\t<inherit>false</inherit>\n\t<version>\n\t\t<major>2</major>\n\t\t<minor>2</minor>\n\t\t<patch>0</patch>"
    "\n\t\t<build>0</build>\n\t\t<year>2017</year>\n\t\t<month>12</month>\n\t\t<day>12</day>\n\t</version>"
    "</arguments>";

OsServicesState* OsServicesGetState() { return &g_state; }

void OsServicesSetProgramArguments(const char* text) { g_programArguments = text; }

const char* OsServicesGetProgramArguments() { return g_programArguments; }

void OsServicesArgumentsThreadName(char* out, size_t size, uint64_t processId, uint64_t threadId) {
  SStrPrintf(out, size, OS_SERVICES_ARGUMENTS_THREAD, static_cast<unsigned long long>(processId),
             static_cast<unsigned long long>(threadId));
}
