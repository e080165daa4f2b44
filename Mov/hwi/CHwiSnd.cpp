/*
 * Switches one FPGA enable bit on and off and traces each switch that the register handle reports
 * as done; construction ends with the bit forced off.
 */
#include "Mov/hwi/CHwiSnd.h"

namespace {

DebugLogModule g_log("../Mov/hwi/CHwiSnd", 0U, true);
constexpr char kSource[] = "../Mov/hwi/CHwiSnd.cpp";

constexpr uint32_t kEnableBit = 0x1U;

}  // namespace

std::atomic<uint32_t> CHwiSnd::s_ctorCount{0U};

CHwiSnd::CHwiSnd() : m_enable(kEnableReg) {
  CHwiCheckBuiltOnce(s_ctorCount, kSource, __LINE__, g_log);
  disable(true);
  LogTrace(g_log, __LINE__, "Ctor Init ", "Complete ", 0U, 0U);
}

CHwiSnd::CHwiSnd(int) : m_enable(0U) {}

void CHwiSnd::enable(bool force) {
  // A call for which set returns false leaves no trace line.
  if (m_enable.set(kEnableBit, 0U, 1U, force)) LogTrace(g_log, __LINE__, "SND ", "Enable ", 0U, 0U);
}

void CHwiSnd::disable(bool force) {
  if (m_enable.set(kEnableBit, 0U, 0U, force)) LogTrace(g_log, __LINE__, "SND ", "Disable ", 0U, 0U);
}
