#pragma once
// A background motor: no object of it is built in mover1, mover2 or mover3. Its
// construction keeps the built-once check and the trace of its kind.
#include <atomic>
#include <cstdint>

class CHwiBackgroundMotor {
 public:
  // The built-once check and the trace.
  CHwiBackgroundMotor();
  // Not counted; touches nothing.
  explicit CHwiBackgroundMotor(int unused);

  static uint32_t ctorCount() { return s_ctorCount.load(); }

 private:
  static std::atomic<uint32_t> s_ctorCount;
};
