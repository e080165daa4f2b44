#pragma once
// The exit motor. In mover1, mover2 and mover3 there is none: the operations exist,
// the motion object calls them in their order, and they do nothing. Built once per
// process, inside the transport motor's motion object.
#include <atomic>
#include <cstdint>

class CHwiExitMotor {
 public:
  // The built-once check and the trace.
  CHwiExitMotor();
  // Not counted; touches nothing.
  explicit CHwiExitMotor(int unused);

  void stop(int value);
  void off(int value);
  void on(int value);
  void brake(int value);
  void finish();

  static uint32_t ctorCount() { return s_ctorCount.load(); }

 private:
  static std::atomic<uint32_t> s_ctorCount;
};
