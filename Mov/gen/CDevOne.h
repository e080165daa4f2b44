#pragma once
// The developer tests (their trace module keeps the name "../Mov/control/CDevOne")
// the test actor runs for the back shell's X and D commands:
// 0 to 9 drive transport, feeder and clutch and the FPGA register test, 10 to 19 the
// distance triggers. They run in the caller's thread and keep their toggles in
// process-wide flags that only that thread touches.
#include <cstdint>

class CDevOne {
 public:
  static void RunTest(uint32_t n);
};
