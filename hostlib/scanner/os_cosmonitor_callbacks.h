#pragma once
// The pieces of the client callbacks that need no monitor: the callback documents, the
// reader of an events record and the age rule for events older than the process.
// The monitor's paths that use them: os_cosmonitor_callbacks.cpp.
#include <cstddef>
#include <cstdint>

// ---- The callback documents ----
// Each writes the whole document into out (size bytes) and answers false, with out
// emptied, when it does not fit. Values that come from other processes' files (user
// name, owner, source, event, button, graphic values) are filtered for their place
// (OsXmlTaskFilterValue); a device text is the device-list writer's and goes in as it is.

// The slot-list path's connected (connected true) and disconnected forms, CR LF lines.
bool OsMonitorSlotListDocument(char* out, size_t size, bool connected, const char* userName, const char* device);
bool OsMonitorSlotListButtonDocument(char* out, size_t size, const char* userName, const char* button);
// The per-client path's forms, without white space between elements.
bool OsMonitorClientConnectedDocument(char* out, size_t size, const char* userName, const char* graphicFormat,
                                      const char* graphicWidth, const char* graphicHeight, const char* device);
bool OsMonitorClientDisconnectedDocument(char* out, size_t size, const char* userName, const char* device);
bool OsMonitorClientMonitoringDocument(char* out, size_t size, const char* userName);
bool OsMonitorClientButtonDocument(char* out, size_t size, const char* userName, const char* owner,
                                   const char* source, const char* button);
// The other-event form; an empty source gives the form without <source>.
bool OsMonitorClientEventDocument(char* out, size_t size, const char* event, const char* userName,
                                  const char* source);
// The unregister form: for an uninstall (true) or an install (false), with the program's id.
bool OsMonitorClientUnregisterDocument(char* out, size_t size, const char* userName, bool uninstall,
                                       uint64_t processId);

// ---- The events record ----
// One record of a client's events file, in either form the writers use: the JSON object
// ("timestamp", "username", "Source", "Event", "owner", "program") or the service's
// "<events><button><buttonnumber>..</buttonnumber><timestamp>..</timestamp>
// <programstart>..</programstart></button></events>" (event, time, program).
struct OsMonitorEventsRecord {
  int64_t llTimestamp;      // seconds since 1970; 0 when missing
  uint8_t bHasUserName;     // the record names a user
  char szUserName[256];
  char szSource[64];        // lower-cased
  char szEvent[64];         // lower-cased
  char szOwner[512];
  char szProgram[512];
};
// False (record emptied) when the text is neither form; a value too long for its field is
// cut to it.
bool OsMonitorReadEventsRecord(const char* text, OsMonitorEventsRecord* out);
// Whether an event text names a button: its leading decimal digits read as a number
// that is not zero.
bool OsMonitorEventIsButton(const char* event);

// ---- The age rule ----
enum class OsMonitorAge : int {
  kTaken = 0,           // not older than the process (with the grace)
  kDropped = 1,         // older than the process
  kTakenClockBack = 2,  // older, but the clock now reads before the process start
};
// eventTime and grace in seconds; processStart and now in seconds since 1970.
OsMonitorAge OsMonitorEventAge(int64_t eventTime, int64_t grace, int64_t processStart, int64_t now);
// The clock the monitor's paths ask: the process start and the current time, seconds
// since 1970. Null restores the system's (OsProcessGetStartTime, OsTimeNow). For tests.
typedef int64_t (*OsMonitorClockFn)();
void OsMonitorSetClock(OsMonitorClockFn processStart, OsMonitorClockFn now);
