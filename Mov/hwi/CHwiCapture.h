#pragma once
// The FPGA's page capture of both camera sides: the capture enables (bit 0 of 258
// front, 514 rear), the tracking ids that tag the images (271, 527; 0xFFFFFFFF:
// none) and the line counts at the end of a capture (1261, 1268, read). Built once
// per process, inside the capture-window actor; used from its thread only. The start
// and end-of-capture counters are 0 in these builds.
#include <atomic>
#include <cstdint>

#include "Mov/hwi/CHwiRegister.h"

class CHwiCapture {
 public:
  enum : uint32_t {
    kFrontCaptureReg = 258U,
    kRearCaptureReg = 514U,
    kFrontTrackingReg = 271U,
    kRearTrackingReg = 527U,
    kFrontLineCountReg = 1261U,
    kRearLineCountReg = 1268U
  };
  static constexpr uint32_t kNoTrackingId = 0xFFFFFFFFU;

  // Handles, the built-once check, fpgaInit.
  CHwiCapture();
  // Handles on register 0; no access, not counted.
  explicit CHwiCapture(int unused);

  // Both captures off with force.
  void fpgaInit();
  // Each traces its side, "Page ", "Capt " and "On " or "Off " when it writes.
  void frontCaptureOn(bool force);
  void rearCaptureOn(bool force);
  void frontCaptureOff(bool force);
  void rearCaptureOff(bool force);
  // side 0 front, 1 rear; any other side: the error trace and 0, without an access.
  uint32_t GetLineCountEnd(uint32_t side);
  void setFrontTrackingId(uint32_t id);
  void setRearTrackingId(uint32_t id);
  void clearFrontTrackingId();
  void clearRearTrackingId();
  uint32_t getSocCount(uint32_t side, uint32_t which);
  uint32_t getLineCountStart(uint32_t side);
  uint32_t getEocCount(uint32_t side, uint32_t which);

  static uint32_t ctorCount() { return s_ctorCount.load(); }

 private:
  static std::atomic<uint32_t> s_ctorCount;

  CHwiRegister m_frontCapture;
  CHwiRegister m_rearCapture;
  CFpgaRegisters m_frontTracking;
  CFpgaRegisters m_rearTracking;
  CFpgaRegisters m_frontLineCount;
  CFpgaRegisters m_rearLineCount;
};
