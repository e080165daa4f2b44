#pragma once
// The panel's trace log as text, for checks of its records.
#include <string>

// Renders what is pending and returns every line of the trace log's queue.
std::string DashTraceText();
// Occurrences of text in the trace log's text.
size_t DashTraceCount(const std::string& all, const std::string& text);
