/*
 * Stores the latest two meter words and signals their address to listeners; the most recently
 * constructed relay is the process-wide one until it is destroyed.
 */
#include "Dash/screens/CPerfMeters.h"

namespace {

CPerfMeters* g_instance = nullptr;  // GUI thread only

}  // namespace

CPerfMeters::CPerfMeters() { g_instance = this; }

CPerfMeters::~CPerfMeters() {
  // A relay constructed later may have taken the pointer; only its current holder clears it.
  if (g_instance == this) g_instance = nullptr;
}

CPerfMeters* CPerfMeters::Instance() { return g_instance; }

void CPerfMeters::SetData(uint32_t word0, uint32_t word1) {
  m_data = CDashPerfMeterData{word0, word1};
  emit PerfMetersUpdated(&m_data);
}
