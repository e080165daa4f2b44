#pragma once
// The motor and power fans. In mover1, mover2 and mover3 their operations exist and
// do nothing: they are the actions of the fan diagnostics and are called by the
// motion object at power normal, motor start, stroke and relax. Built once per
// process, inside the transport motor's motion object.
#include <atomic>
#include <cstdint>

class CHwiFan {
 public:
  // The built-once check and the trace.
  CHwiFan();
  // Not counted; touches nothing.
  explicit CHwiFan(int unused);

  void motorFansOn();
  void motorFansOff();
  void powerFansOn();
  void powerFansOff();

  static uint32_t ctorCount() { return s_ctorCount.load(); }

 private:
  static std::atomic<uint32_t> s_ctorCount;
};
