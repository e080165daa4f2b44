#pragma once
// Small helpers the tests share.
#include <functional>
#include <string>

// The library's own formatting of a text (addresses at full width, %S for UTF-16).
std::string Fmt(const char* format, ...);

// Polls done every 5 ms until it holds; false when ms ran out first.
bool WaitFor(const std::function<bool()>& done, int ms = 5000);
