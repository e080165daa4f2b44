/*
 * Forwards GUI operations to whichever target is current. Each function looks the target up again
 * through Target(), so a changed target takes effect on the next call. Arguments pass through
 * untouched except the event text, which is decoded here into a QString. No function takes a lock,
 * so the calls and the setter belong on the GUI thread.
 */
#include "Dash/gen/src/DashGuiBridge.h"

#include "Dash/screens/DashDialog.h"

namespace {

DashGuiTarget* g_target = nullptr;  // GUI thread only

// The dialog, or the test's target; null in the headless panel.
DashGuiTarget* Target() {
  if (g_target != nullptr) return g_target;
  return DashDialog::Instance();
}

}  // namespace

// Only the pointer is kept, so ownership stays with the caller, who must set null again before
// destroying the target.
void DashGuiBridgeSetTarget(DashGuiTarget* target) { g_target = target; }

extern "C" {

void DashGuiShowScreen(int32_t code) {
  if (DashGuiTarget* t = Target()) t->ShowScreen(code);
}
void DashGuiSetSequenceCount(int32_t count) {
  if (DashGuiTarget* t = Target()) t->SetSequenceCount(count);
}
void DashGuiShowProgress(uint32_t a, uint32_t b, uint32_t c) {
  if (DashGuiTarget* t = Target()) t->ShowProgress(a, b, c);
}
void DashGuiButtonEvent(int button, int state) {
  if (DashGuiTarget* t = Target()) t->ButtonEvent(button, state);
}
void DashGuiLoadLanguage(int32_t n) {
  if (DashGuiTarget* t = Target()) t->LoadLanguage(n);
}
void DashGuiEventNotification(uint32_t id, uint32_t severity, const uint8_t* text) {
  DashGuiTarget* const t = Target();
  if (t == nullptr) return;
  char16_t units[kDashEventTextUnits];
  int length = 0;
  // The bound ends a text that has no zero unit after 127 units, so at most 254 bytes are read; a
  // leading zero unit gives an empty string.
  while (length < kDashEventTextUnits) {
    // The high byte comes first: 0x20 0xAC becomes 0x20AC, the euro sign. Building the unit by
    // shifting works for either host byte order and for an unaligned text pointer.
    char16_t const unit = static_cast<char16_t>((text[2 * length] << 8) | text[2 * length + 1]);
    if (unit == 0U) break;
    units[length++] = unit;
  }
  // The length is passed because units has no terminating zero; the QString holds its own copy, so
  // the stack buffer may go afterwards.
  t->EventNotification(id, severity, QString::fromUtf16(units, length));
}
void DashGuiClearEvent(uint32_t id) {
  if (DashGuiTarget* t = Target()) t->ClearEvent(id);
}
void DashGuiPopulateProfile(const uint8_t* record) {
  if (DashGuiTarget* t = Target()) t->PopulateProfile(record);
}
void DashGuiCaptureScreen() {
  if (DashGuiTarget* t = Target()) t->CaptureScreen();
}
void DashGuiShowShutdown() {
  if (DashGuiTarget* t = Target()) t->ShowShutdown();
}
void DashGuiSetMeters(const CMeterValues* meters) {
  if (DashGuiTarget* t = Target()) t->SetMeters(meters);
}
void DashGuiSetPerfMeters(uint32_t word0, uint32_t word1) {
  if (DashGuiTarget* t = Target()) t->SetPerfMeters(word0, word1);
}
void DashGuiRegisterUser(const char* name) {
  if (DashGuiTarget* t = Target()) t->RegisterUser(name);
}
void DashGuiUnregisterUser(const char* name) {
  if (DashGuiTarget* t = Target()) t->UnregisterUser(name);
}
void DashGuiShowLock() {
  if (DashGuiTarget* t = Target()) t->ShowLock();
}
void DashGuiOnLockNotification(const CLockNotification* record) {
  if (DashGuiTarget* t = Target()) t->OnLockNotification(record);
}
void DashGuiCalibrationRequested() {
  if (DashGuiTarget* t = Target()) t->CalibrationRequested();
}
void DashGuiNotifyNewConfiguration() {
  if (DashGuiTarget* t = Target()) t->NotifyNewConfiguration();
}
void DashGuiStatusChange(uint32_t iface, uint32_t state) {
  if (DashGuiTarget* t = Target()) t->StatusChange(iface, state);
}

}  // extern "C"
