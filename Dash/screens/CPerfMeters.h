#pragma once
// Relays the performance meters of the meters reply to the maintenance screens.
#include <QObject>
#include <cstdint>

struct CDashPerfMeterData {
  uint32_t word0;
  uint32_t word1;
};

class CPerfMeters : public QObject {
  Q_OBJECT

 public:
  CPerfMeters();
  ~CPerfMeters() override;

  // Copies the two words and emits PerfMetersUpdated with the data's address.
  void SetData(uint32_t word0, uint32_t word1);
  const CDashPerfMeterData* Data() const { return &m_data; }
  // Whether the first word is above 10000.
  bool AboveThreshold() const { return m_data.word0 > 10000U; }

  // The process-wide relay (the dialog's), null when none exists.
  static CPerfMeters* Instance();

 signals:
  void PerfMetersUpdated(const CDashPerfMeterData* data);

 private:
  CDashPerfMeterData m_data{0U, 0U};
};
