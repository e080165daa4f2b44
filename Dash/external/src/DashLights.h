#pragma once
// The panel's light outputs through sysfs: the power-button LED "dash:pwr-btn" and
// the display backlight. The literal "/sys" paths move only in the simulation build
// (ScannerSysPath). Neither function keeps state; they are called from the state
// machine's thread and the GUI thread and each write opens and closes its file.
#include <functional>
#include <string>

// Patterns: 0 and 2 blink 500/500 ms, 3 blinks 300/300, 4 blinks 500/2000 (the
// trigger "timer" first, then delay_on, then delay_off); 1 and any other value give
// "default-on" and touch no delay file.
void SetPowerLed(unsigned pattern);
// Writes text into "bl_power" of the first entry of the backlight class folder, in
// the folder's listing order, that has the attribute ("1" blanks, "0" unblanks). A
// folder that cannot be opened gives the trace records "SetBacklight-Directory
// Error:" and its path, and no write.
void SetBacklight(const std::string& text);
// Opens path for writing (truncating), writes text without a line end, closes;
// failures are ignored (the attribute then keeps its value).
void WriteTextFile(const std::string& path, const std::string& text);

// Tests replace the file writer (an empty writer restores WriteTextFile's own).
using DashTextFileWriter = std::function<void(const std::string& path, const std::string& text)>;
void DashSetTextFileWriter(DashTextFileWriter writer);
