#pragma once
// The paper path's trace export: the text of a trace kind written to
// ScannerTmpPath("tempLog.txt"), which the image-processing controller reads.
//
// The folder is world-writable and the program runs as root: the text goes to a new
// file beside the name (mkstemp, mode 0644) and is renamed over it, so a link planted
// at the name is replaced, never followed, and two programs exporting at once leave
// one whole file. A file that cannot be written in full is reported as a failure.
#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t kPaperTraceLimit = 0x800000U;  // bytes written at most

// The text of a kind: 0 the whole trace log, 2 the document-length log (channel 2),
// 3 the patch log (channel 3); other kinds dump nothing.
std::string PaperTraceText(uint32_t kind);
// Writes the first min(length, limit) bytes to the export file; false (the file left as
// it was) when it cannot be written whole. written: the count written.
bool PaperWriteTraceFile(const char* text, size_t length, uint32_t* written);
