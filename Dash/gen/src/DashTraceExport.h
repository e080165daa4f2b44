#pragma once
// The panel's trace export: the rendered trace log with one zero byte after it, at most
// kDashTraceExportMax bytes, written crash-safe as a new file (mode 0644) in the
// folder of path and renamed over path, so a planted link is replaced, never followed,
// and two programs exporting at once leave one whole file.
#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kDashTraceExportMax = 8388608U;

// Writes text (length bytes, cut to kDashTraceExportMax) to path; returns the bytes
// written, 0 when writing failed (nothing is left behind then).
uint32_t DashWriteTraceFile(const std::string& path, const char* text, size_t length);
// Renders the whole trace log, traces "DASH: Trace Log size" and writes it to
// ScannerTmpPath("tempLog.txt"); returns the bytes written.
uint32_t DashExportTrace();
