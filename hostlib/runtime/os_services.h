#pragma once
// The process-wide start-up state of the host library and the hand-over of the
// process's arguments text to the children it starts and the libraries it loads.
//
// The arguments text is a small XML fragment rooted at <arguments>; it is valid only
// when it holds both "<arguments>" and "</arguments>". A parent fills the process
// buffer (OsServicesArgumentsFormat) and, around each child start or library load,
// publishes it: OsServicesArgumentsPublish(true), start or load,
// OsServicesArgumentsPublish(false). A child reads it with OsServicesArgumentsFetch.
#include <cstddef>
#include <cstdint>

#include "hostlib/base/os_types.h"

constexpr size_t OS_SERVICES_NAME_SIZE = 64;
constexpr size_t OS_SERVICES_PATH_SIZE = 512;
constexpr size_t OS_SERVICES_ARGUMENTS_SIZE = 2048;

// The variables that carry the text (the per-thread one is formatted with the process
// and thread ids in lower-case hexadecimal).
constexpr const char* OS_SERVICES_ARGUMENTS = "NVQ_OSSERVICESARGUMENTS";
constexpr const char* OS_SERVICES_ARGUMENTS_THREAD = "NVQ_OSSERVICESARGUMENTS_%llx_%llx";
constexpr const char* OS_SERVICES_ARGUMENTS_UNICODE = "NVQ_OSSERVICESARGUMENTSUNICODE";
constexpr const char* OS_SERVICES_ARGUMENTS_DISABLED = "NVQ_OSSERVICESARGUMENTSDISABLED";

// One per process, zero at load. Start and stop write it single-threaded; the
// publication lock serialises publishing with starting a child or loading a library.
struct OsServicesState {
  char szCallerName[OS_SERVICES_NAME_SIZE];         // this process's unique name
  char szCallersUniqueName[OS_SERVICES_NAME_SIZE];  // the parent's, from inherited arguments
  char szRootPath[OS_SERVICES_PATH_SIZE];
  char szArguments[OS_SERVICES_ARGUMENTS_SIZE];  // always terminated; empty: no arguments
  bool blOwnsLogFolder;                          // the process did not inherit its log folder
  bool blInterfaceOpenConstIniMissing;
  volatile uint32_t u32PublicationLock;
  // What this process itself last published as NVQ_OSSERVICESARGUMENTS (a hash of it), so
  // that interface-open never takes its own text for one inherited from a parent.
  bool blPublished;
  uint64_t u64PublishedHash;
};

// The hash of an arguments text that blPublished/u64PublishedHash record.
uint64_t OsServicesArgumentsHash(const char* text);

OsServicesState* OsServicesGetState();

// Starts the library in this process: the logger, the memory manager, the
// configuration store and the locale object, in that order, set up from the program's
// own arguments text (OsServicesSetProgramArguments); arguments is the creator's text
// handed to the store (may be null). A process starts once, or again after a stop.
// 0; 1 when the early directory layout failed and nothing was started, or when a
// service or an allocation of the library's own fell short (what was made stays).
EOSSTS OsServicesStart(const char* arguments);
// Ends the library in this process and removes what it published; safe to call when
// nothing was started. Always 0.
EOSSTS OsServicesStop();
// Re-aims logging and the arguments handed to children from an interface-open task
// (a task text holding "<interfaceopen>"); force first clears inherited arguments.
// Runs before a start or while started. 0; 3 when the caller name cannot be a folder
// name, 1 when the early layout failed.
EOSSTS OsServicesInterfaceOpen(const char* task, bool force);

// Entity kind of an <entity> word: "application" 1, "driver" 2, "utility" 3,
// "apputility" 4, "dll" 5, anything else 0.
uint32_t OsServicesEntityKind(const char* word);

// The program's own arguments text, fixed when the program is built; a program sets it
// before it starts the library. Null: the program has none.
void OsServicesSetProgramArguments(const char* text);
const char* OsServicesGetProgramArguments();

// The built-in arguments text of the firmware installer.
extern const char g_szOsServicesArgumentsFlashdesk[];

// The per-thread variable's name for a process and thread id.
void OsServicesArgumentsThreadName(char* out, size_t size, uint64_t processId, uint64_t threadId);

// Reads a path-like element (<logfile>, <logfilter>, <logmodel>, <logpath>) of an
// arguments text: a _T("...") wrapper is removed and "0" or "NULL" (any case) read as
// empty. false (out empty) when the element is absent.
[[nodiscard]] bool OsServicesArgumentsGetPath(const char* text, const char* tag, char* out, size_t size);

// Fills the process buffer, or changes nothing when the program's own text holds
// "<inherit>false</inherit>". With fullText the buffer takes it as it stands and the
// other arguments only switch which of its values reach the store and the logger;
// without, a template is written from the store (or, with no store, from the arguments).
EOSSTS OsServicesArgumentsFormat(const char* logPath, const char* logModel, const char* levelText, const char* fullText,
                                 const char* rootPath, bool fromInterfaceOpen, bool forceSetAccess);
// true: takes the publication lock and sets the three variables to the buffer, returning
// with the lock held; false: releases the lock.
EOSSTS OsServicesArgumentsPublish(bool publish);
// A valid arguments text from the variables into output (null or length 0: the process
// buffer); false with the output empty when there is none.
[[nodiscard]] bool OsServicesArgumentsFetch(char* output, size_t length);
// Clears this thread's variable, and the plain and wide ones when this process owns its
// log folder.
void OsServicesArgumentsClear();
