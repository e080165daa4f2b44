// The header of a new log file (process and system facts) and the memory trace.
#include <cstdlib>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslogimpl.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/selfinfo.h"
#include "hostlib/system/os_cosresource.h"
#include "hostlib/system/os_costhread.h"

namespace {

// Gathers process, system and module facts and writes them as the opening lines of a log, plus one
// memory line on request. WriteLine calls WriteHeader with the log already open in slot->fd and
// the slot marked busy. The helpers each build one text in slot->szText, and Emit copies it into
// the line buffer before the next text overwrites it. The memory trace instead goes through Log,
// so the usual gate and filter apply to it.
const char* IntegrityText() { return OsProcessIntegrityName(OsProcessGetIntegrity()); }

int32_t Fact(uint32_t index) { return COsCfg::InfoGetLong(index, 0, false); }
int64_t BigFact(uint32_t index) { return COsCfg::InfoGetLongLong(index, 0, false); }

// The dotted version of configuration tags 48-51; "(n/a)" without a store.
void ConfigVersion(char* out, size_t size) {
  if (!g_poscfg) {
    SStrCpy(out, size, "(n/a)");
    return;
  }
  int part[4];
  // The four tags are consecutive, so the index selects the part. A tag without text counts as 0,
  // and base 0 lets a text choose its notation: "0x10" gives 16.
  for (int i = 0; i < 4; ++i) {
    const char* text = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_VERSION_MAJORNUM + static_cast<uint32_t>(i));
    part[i] = text ? static_cast<int>(strtol(text, OsCfgEndPtr(), 0)) : 0;
  }
  VersionToStr(out, size, true, part[0], part[1], part[2], part[3]);
}

void Resource(const char* module, const char* name, char* out, size_t size) {
  // A failed lookup and an empty text both become "(none)", so the field is never blank.
  if (OsResourceGet(module, out, size, name, true) != OS_STS_SUCCESS || !out[0]) SStrCpy(out, size, "(none)");
}

// "### appInfo <...>" or "### dllInfo <...>" for one module. Modules carry no version
// block on this platform, so versioninfo shows "(none)".
void ModuleLine(char* out, size_t size, const char* kind, void* module, bool showConfig) {
  char path[OS_LOG_PATH];
  OsCfgModuleFileName(module, path, sizeof path, false);
  char config[64];
  if (showConfig) {
    ConfigVersion(config, sizeof config);
  } else {
    SStrCpy(config, sizeof config, "(n/a)");
  }
  char version[128];
  char simple[128];
  Resource(path, "VERSION", version, sizeof version);
  Resource(path, "VERSIONSIMPLE", simple, sizeof simple);
  LogSStrPrintf(out, size, "### %s <%s> versioninfo=%s versioncfg=%s versionresource=%s versionsimple=%s", kind, path,
                "(none)", config, version, simple);
}

void SystemLine(char* out, size_t size) {
  OsPortProcessorInfo cpu;
  OsPortProcessorInfoRead(&cpu);
  // Packs the model above the low byte and the stepping into it: model 158 and stepping 10 give
  // 158 * 256 + 10 = 40458.
  const int32_t revision = (Fact(OS_CFGINFO_CPU_MODEL) << 8) | (Fact(OS_CFGINFO_CPU_STEPPING) & 0xFF);
  LogSStrPrintf(
      out, size, "### systemInfo <arch:%d ps:%d pmask:0x%08.8x ncpu:%d cputype:%d cpulevel:%d cpurev:%d stack:%llu",
      cpu.u32Architecture, cpu.u32PageSize, static_cast<uint32_t>(cpu.u64ActiveMask), cpu.u32Processors,
      cpu.u32ProcessorType, Fact(OS_CFGINFO_CPU_FAMILY), revision, static_cast<unsigned long long>(OsStackSize()));
  uint64_t processMask = 0;
  uint64_t systemMask = 0;
  OsPortAffinityMasks(&processMask, &systemMask);
  // Appends to the text begun above; the "<" opened there is closed only after the integrity name.
  LogSStrCatf(out, size,
              " bits:proc-%d/mach-%d spd:~%d pid:%llu pmem:%I64d/%I64d vmem:%I64d/%I64d memload:%d proc-affinity:0x%p "
              "sys-affinity:0x%p",
              Fact(OS_CFGINFO_CPU_PROCESSBITS), Fact(OS_CFGINFO_CPU_MACHINEBITS), Fact(OS_CFGINFO_CPU_MHZ),
              static_cast<unsigned long long>(OsProcessGetId()), BigFact(OS_CFGINFO_MEM_TOTALPHYSICAL),
              BigFact(OS_CFGINFO_MEM_AVAILABLEPHYSICAL), BigFact(OS_CFGINFO_MEM_TOTALVIRTUAL),
              BigFact(OS_CFGINFO_MEM_AVAILABLEVIRTUAL), static_cast<int32_t>(BigFact(OS_CFGINFO_MEM_LOAD)),
              reinterpret_cast<void*>(static_cast<uintptr_t>(processMask)),
              reinterpret_cast<void*>(static_cast<uintptr_t>(systemMask)));
  LogSStrCatf(out, size, " integrity:%s>", IntegrityText());
}

void OsLine(char* out, size_t size) {
  // The version is one decimal number, major times 100 plus minor: "1004" shows as Major:10
  // Minor:4.
  const long version = strtol(COsCfg::InfoGetString(OS_CFGINFO_OS_VERSIONSTRING, 0, false), nullptr, 10);
  const long build = strtol(COsCfg::InfoGetString(OS_CFGINFO_OS_BUILDSTRING, 0, false), nullptr, 10);
  LogSStrPrintf(out, size, "### osInfo <Os:windows Major:%d Minor:%d Build:%d/0x%08.8x Platform:%d Info:[%s]>",
                static_cast<int>(version / 100), static_cast<int>(version % 100), static_cast<int>(build),
                static_cast<unsigned>(build), Fact(OS_CFGINFO_OS_PLATFORM),
                COsCfg::InfoGetString(OS_CFGINFO_OS_NAMESTRING, 0, false));
}

}  // namespace

// Written before the first line of every new log path, numbered from 0; the line
// that brought it follows with the next number.
void COsLogImpl::WriteHeader(OsLogSlot* slot, uint32_t level) {
  // While this lives, Suspended() is true and WriteLine turns new lines away. Emit does not ask,
  // so the header itself still gets out.
  OsLogHold hold(m_holds);
  // Sets the counter to -1, and Emit increments before formatting. The header takes 0 to 3, or 0
  // to 4 with a dllInfo line, so the waiting line becomes 4 or 5.
  ResetCounter();
  const OsTimeRecord& t = slot->time;
  char* text = slot->szText;
  // Shows the mask as it was passed in, before the switch bits were taken out. After a Configure
  // without a filter the shown filter is empty, though the earlier words still apply.
  LogSStrPrintf(text, OS_LOG_SLOT_TEXT,
                "### (%04.04d/%02.02d/%02.02d %02.02d:%02.02d:%02.02d.%03.03d) Debug=%d DebugFilter=<%s> Version=~%s",
                t.u16Year, t.u16Month, t.u16Day, t.u16Hour, t.u16Minute, t.u16Second, t.u16Millisecond,
                static_cast<int>(m_configuredMask), m_szShownFilter, OS_LOG_VERSION);
  // The header flag keeps the real prefix values under OS_LOG_MASK_ZERO_FIELDS and keeps the text
  // from the sink.
  Emit(slot, level, true, text, nullptr, nullptr);
  SystemLine(text, OS_LOG_SLOT_TEXT);
  Emit(slot, level, true, text, nullptr, nullptr);
  OsLine(text, OS_LOG_SLOT_TEXT);
  Emit(slot, level, true, text, nullptr, nullptr);
  const bool inLibrary = OsCfgModuleHandleIsSupplied();
  // The configured version appears once: here for a plain program, otherwise on the dllInfo line.
  ModuleLine(text, OS_LOG_SLOT_TEXT, "appInfo", nullptr, !inLibrary);
  Emit(slot, level, true, text, nullptr, nullptr);
  if (inLibrary) {
    ModuleLine(text, OS_LOG_SLOT_TEXT, "dllInfo", OsCfgModuleHandle(), true);
    Emit(slot, level, true, text, nullptr, nullptr);
  }
}

void COsLogImpl::TraceProcessMemory() {
  // PassesGate does not reject a zero mask, so this check is what keeps the trace quiet then.
  if (GetLevel() == 0) return;
  // Taken before the memory read, which may change the error; Write only restores the value it
  // finds on entry.
  const uint32_t savedError = OsGetLastError();
  OsPortProcessMemory memory;
  if (OsPortProcessMemoryRead(&memory)) {
    // Log names OS_LOG_SOURCE as the source, so a filter of plain words that do not match it drops
    // this line.
    Log(__LINE__, 4, "mem>>> pagefaults:%u peakworking:%llu pagefileusage:%llu peakpagefileusage:%llu",
        memory.u32PageFaults, static_cast<unsigned long long>(memory.u64PeakWorkingSet),
        static_cast<unsigned long long>(memory.u64PageFileUsage),
        static_cast<unsigned long long>(memory.u64PeakPageFileUsage));
  }
  OsSetLastError(savedError);
}
