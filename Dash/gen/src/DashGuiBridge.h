#pragma once
// The GUI actor's way to the main dialog: one free function per dialog operation; each
// does nothing when there is no dialog (the headless panel). The dialog operations are
// the target's; tests put a recording target in the dialog's place.
#include <QString>
#include <cstdint>

#include "Dash/screens/CLockNotification.h"
#include "Dash/screens/CMeterValues.h"
#include "Dash/screens/DashGuiTarget.h"

// The target the bridge uses in place of the dialog (tests); null: the dialog singleton.
void DashGuiBridgeSetTarget(DashGuiTarget* target);

extern "C" {
void DashGuiShowScreen(int32_t code);
void DashGuiSetSequenceCount(int32_t count);
void DashGuiShowProgress(uint32_t a, uint32_t b, uint32_t c);
void DashGuiButtonEvent(int button, int state);
void DashGuiLoadLanguage(int32_t n);
// text: 127 UTF-16 units in big-endian byte order; it ends at the first zero unit.
void DashGuiEventNotification(uint32_t id, uint32_t severity, const uint8_t* text);
void DashGuiClearEvent(uint32_t id);
void DashGuiPopulateProfile(const uint8_t* record);
void DashGuiCaptureScreen();
void DashGuiShowShutdown();
void DashGuiSetMeters(const CMeterValues* meters);
void DashGuiSetPerfMeters(uint32_t word0, uint32_t word1);
void DashGuiRegisterUser(const char* name);
void DashGuiUnregisterUser(const char* name);
void DashGuiShowLock();
void DashGuiOnLockNotification(const CLockNotification* record);
void DashGuiCalibrationRequested();
void DashGuiNotifyNewConfiguration();
void DashGuiStatusChange(uint32_t iface, uint32_t state);
}

constexpr int kDashEventTextUnits = 127;
