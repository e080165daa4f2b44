#pragma once
// Our renderer of the trace bytes (qs.h): it takes the drained bytes in blocks of
// any size, rebuilds the records, keeps the dictionaries they carry and hands every
// record's text line to a line-output callback. One renderer per process; callers
// serialise their calls (the programs hold the framework mutex).
//
// Text forms (stable, relied on by dumps and tests):
// - user record: "%010u USER+%03d" (time, record number - 70), then for every
//   element a blank and the element: 32-bit hex "0x%0*lX", unsigned "%*lu",
//   signed "%*ld" (the format's width), strings as they are, memory as "%02X"s;
// - framework record: "%010u NAME label=value ..." with the fields of
//   qs_records.h; objects, states and signals by their dictionary names, else
//   objects and states as "0x" and hex digits of the configured width, signals
//   as "0x%04X";
// - dictionary record: "SIG_DICT name=0x%04X obj=...", "OBJ_DICT name=0x...",
//   "FUN_DICT name=0x..." (obj=* for a signal name of every object);
// - any other record: "%010u REC%03u" or "REC%03u" followed by nothing.
// A line is cut to 991 characters. Records that fail their check, are cut short or
// do not match their layout are dropped without a line.
#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr size_t kQspyLineSize = 992U;

typedef void (*QSPY_LineOutput)(char const* line);
typedef int (*QSPY_CustomParser)(uint8_t const* record, size_t size);

// Sets the sizes the target writes and forgets the dictionaries and any partial
// record. The output files and the custom parser are not supported: they must be
// null (anything else is ignored). Every size must be 1, 2, 4 or 8 bytes; otherwise
// one line says so and the previous configuration stays.
void QSPY_config(uint16_t version, uint8_t objPtrSize, uint8_t funPtrSize, uint8_t tstampSize, uint8_t sigSize,
                 uint8_t evtSize, uint8_t queueCtrSize, uint8_t poolCtrSize, uint8_t poolBlkSize, uint8_t tevtCtrSize,
                 FILE* matFile, FILE* mscFile, QSPY_CustomParser customParser);
// The callback that receives every completed line (null: lines are dropped).
void QSPY_setLineOutput(QSPY_LineOutput output);
// Feeds bytes; every record completed by them becomes one line.
void QSPY_parse(uint8_t const* buf, size_t nBytes);
// Drops a partial record and the dictionaries.
void QSPY_stop();
// Drops a partial record only (the dictionaries stay): for a reader that threw the
// rest of that record away.
void QSPY_dropPartial();
// Records rejected since the last configuration (failed check or layout).
uint32_t QSPY_rejected();
