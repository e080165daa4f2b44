/*
 * Switches page capture on and off per side, tags the sides with tracking ids and reads their line
 * counts. The capture enables are shadowed, so an unforced call that changes nothing writes
 * nothing and leaves no trace. Tracking ids and line counts use plain handles with no shadow in
 * between. Construction ends in fpgaInit, which puts both captures in a known state before any
 * other call.
 */
#include "Mov/hwi/CHwiCapture.h"

namespace {

DebugLogModule g_log("../Mov/hwi/CHwiCapture", 0U, true);
constexpr char kSource[] = "../Mov/hwi/CHwiCapture.cpp";

constexpr uint32_t kOnBit = 0x1U;

}  // namespace

std::atomic<uint32_t> CHwiCapture::s_ctorCount{0U};

CHwiCapture::CHwiCapture()
    : m_frontCapture(kFrontCaptureReg),
      m_rearCapture(kRearCaptureReg),
      m_frontTracking(kFrontTrackingReg),
      m_rearTracking(kRearTrackingReg),
      m_frontLineCount(kFrontLineCountReg),
      m_rearLineCount(kRearLineCountReg) {
  CHwiCheckBuiltOnce(s_ctorCount, kSource, __LINE__, g_log);
  fpgaInit();
  LogTrace(g_log, __LINE__, "Ctor Init ", "Complete ", 0U, 0U);
}

CHwiCapture::CHwiCapture(int)
    : m_frontCapture(0U),
      m_rearCapture(0U),
      m_frontTracking(0U),
      m_rearTracking(0U),
      m_frontLineCount(0U),
      m_rearLineCount(0U) {}

void CHwiCapture::fpgaInit() {
  // Force matters here: the shadow starts at 0, so an unforced off would match it and skip the
  // write even if the FPGA still had the bit set.
  frontCaptureOff(true);
  rearCaptureOff(true);
  LogTrace(g_log, __LINE__, "Fpga Init ", "Complete ", 0U, 0U);
}

void CHwiCapture::frontCaptureOn(bool force) {
  // The result of set means that it wrote, not that the write succeeded. A second unforced call
  // finds bit 0 already 1 in the shadow, gets false and traces nothing.
  if (m_frontCapture.set(kOnBit, 0U, 1U, force)) LogTrace(g_log, __LINE__, "Front ", "Page ", "Capt ", "On ", 0U, 0U);
}

void CHwiCapture::rearCaptureOn(bool force) {
  if (m_rearCapture.set(kOnBit, 0U, 1U, force)) LogTrace(g_log, __LINE__, "Rear ", "Page ", "Capt ", "On ", 0U, 0U);
}

void CHwiCapture::frontCaptureOff(bool force) {
  if (m_frontCapture.set(kOnBit, 0U, 0U, force)) LogTrace(g_log, __LINE__, "Front ", "Page ", "Capt ", "Off ", 0U, 0U);
}

void CHwiCapture::rearCaptureOff(bool force) {
  if (m_rearCapture.set(kOnBit, 0U, 0U, force)) LogTrace(g_log, __LINE__, "Rear ", "Page ", "Capt ", "Off ", 0U, 0U);
}

uint32_t CHwiCapture::GetLineCountEnd(uint32_t side) {
  if (side == 0U) return m_frontLineCount.read();
  if (side == 1U) return m_rearLineCount.read();
  // Side 2, for example, ends here. The caller can't tell this 0 from a real count of 0; only the
  // trace shows the difference.
  LogTrace(g_log, __LINE__, "ERROR: ", "GetLineCountEnd ", 0U, 0U);
  return 0U;
}

void CHwiCapture::setFrontTrackingId(uint32_t id) {
  (void)m_frontTracking.write(id);  // a failed write is reported by the FPGA layer
  LogTrace(g_log, __LINE__, "Front ", "Tracking ID ", id, 0U);
}

void CHwiCapture::setRearTrackingId(uint32_t id) {
  (void)m_rearTracking.write(id);  // as above
  LogTrace(g_log, __LINE__, "Rear ", "Tracking ID ", id, 0U);
}

void CHwiCapture::clearFrontTrackingId() { setFrontTrackingId(kNoTrackingId); }

void CHwiCapture::clearRearTrackingId() { setRearTrackingId(kNoTrackingId); }

// The start- and end-of-capture report values: none in these builds.
uint32_t CHwiCapture::getSocCount(uint32_t, uint32_t) { return 0U; }
uint32_t CHwiCapture::getLineCountStart(uint32_t) { return 0U; }
uint32_t CHwiCapture::getEocCount(uint32_t, uint32_t) { return 0U; }
