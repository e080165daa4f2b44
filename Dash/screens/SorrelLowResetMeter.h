#pragma once
// The yes/no confirmation that resets one usage meter; always back on "No" after a choice.
#include "Dash/screens/SorrelLowMenuScreen.h"

class SorrelLowResetMeter : public SorrelLowMenuScreen {
  Q_OBJECT

 public:
  static constexpr int32_t kYes = 98;
  static constexpr int32_t kNo = 99;

  explicit SorrelLowResetMeter(QWidget* parent = nullptr);
  // The question with the meter's name; the id is what a "Yes" resets.
  void SetMeter(const QString& name, uint32_t meterId);
  void ItemActivated() override;
  void Cancel() override;
  uint32_t MeterId() const { return m_meterId; }

 private:
  uint32_t m_meterId = 0U;
};
