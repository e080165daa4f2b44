#pragma once
// The document-handling menu of the paused screen: normal, improved or best handling,
// sent to the motion program and kept in the parameter "ADF_HANDLING".
#include "Dash/screens/SorrelLowMenuScreen.h"

class SorrelLowDocumentHandling : public SorrelLowMenuScreen {
  Q_OBJECT

 public:
  static constexpr int32_t kNormal = 91, kImproved = 92, kBest = 93;

  explicit SorrelLowDocumentHandling(QWidget* parent = nullptr);
  void ItemActivated() override;
  void Cancel() override;

 private:
  void MarkStored();
};
