#pragma once
// The calibrations menu: the multifeed calibration, and the flatbed one when the scanner has a flatbed.
#include "Dash/screens/SorrelLowMenuScreen.h"

class SorrelLowCalibrations : public SorrelLowMenuScreen {
  Q_OBJECT

 public:
  static constexpr int32_t kMultifeed = 85, kFlatbed = 87;
  // The status item that tells whether a flatbed is fitted.
  static constexpr int kFlatbedStatusItem = 15;

  explicit SorrelLowCalibrations(QWidget* parent = nullptr);
  void ItemActivated() override;
};
