#pragma once
// Precondition reports of the device foundation, which sits below the assertion unit
// (Shared/xfc): they go to the reporter the program installs (the motion program
// installs AssertFailed). Until one is installed the report prints
// "Assert failed: <expression>, <source>(<line>)", as the motion program's does.
typedef int (*AssertReporter)(const char* expression, const char* source, int line);
void AssertHookSet(AssertReporter reporter);
int AssertHookReport(const char* expression, const char* source, int line);
