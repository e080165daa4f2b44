/*
 * Offers three handling grades as choice rows, and keeps the marked row, the stored parameter and
 * the motion program in step. The row ids are consecutive, so a stored value is simply the
 * distance from kNormal. Both ways out, choosing and cancelling, post the exit signal and hide the
 * screen.
 */
#include "Dash/screens/SorrelLowDocumentHandling.h"

#include "Dash/external/src/ParameterStore.h"
#include "Dash/screens/DashStrings.h"
#include "Dash/screens/NMenu.h"
#include "Dash/screens/ScreenManager.h"
#include "Shared/signalplan/SharedSignals.h"

namespace {
constexpr int kTextNormal = 206, kTextImproved = 167, kTextBest = 110;
constexpr char kHandling[] = "ADF_HANDLING";
}  // namespace

SorrelLowDocumentHandling::SorrelLowDocumentHandling(QWidget* parent) : SorrelLowMenuScreen(parent) {
  setObjectName("SorrelLowDocumentHandling");
  SetGraphic(":/graphics/resources/documenthandling.png");
  AddItem(DashText(kTextNormal), kNormal, ItemChoice, 0);
  AddItem(DashText(kTextImproved), kImproved, ItemChoice, 0);
  AddItem(DashText(kTextBest), kBest, ItemChoice, 0);
  MarkStored();
}

// The item of the stored value marked and highlighted; a value of no item marks nothing.
void SorrelLowDocumentHandling::MarkStored() {
  int32_t const value = ParameterStoreInstance().GetParam(kHandling);
  if (value >= 0 && value <= 2) SelectItem(kNormal + value);
}

void SorrelLowDocumentHandling::ItemActivated() {
  int32_t const item = CurrentItemId();
  if (item >= kNormal && item <= kBest) {
    // Inverse of MarkStored: id 92 gives 1, which is both sent and stored.
    uint32_t const value = static_cast<uint32_t>(item - kNormal);
    DashPostToLink(ScreenManager::MovLink(), SHARED_PAPER_DI_ADF_HANDLING_SIG, value, this);
    SelectItem(item);
    ParameterStoreInstance().SetParam(kHandling, static_cast<int32_t>(value));
  }
  DashPostToStateMachine(kDashExitDocumentHandlingSig, this);
  hide();
}

void SorrelLowDocumentHandling::Cancel() {
  DashPostToStateMachine(kDashExitDocumentHandlingSig, this);
  hide();
  // Up and Down may have moved the highlight without a choice; this puts it back on the stored
  // value for the next showing.
  MarkStored();
}
