#pragma once
// The socket unit. So far it holds the firewall step for programs that talk on the
// local network; the sockets themselves join it later.
#include <cstdint>

// Makes sure the firewall lets program (UTF-8; null or empty: this program's own file)
// talk: true when a rule whose application is the program exists (compared without
// letter case) or a pair of allowing rules (" (in)" and " (out)", local port 5353,
// local addresses "*", LAN interfaces) was added; false when switched off
// (NVQ_FORCEFIREWALL, else the setting ForceFirewall, is 0), when a rule text would not
// fit 260 characters, and on any failure. Linux has no per-application firewall: the
// result there is always false.
bool OsSocketFirewall(const char* program, const char* ruleName, const char* description, const char* ruleGroup);
