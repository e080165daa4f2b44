/*
 * Default construction runs the built-once check on a counter shared by the whole class, then logs
 * completion; the int constructor does neither.
 */
#include "Mov/hwi/CHwiBackgroundMotor.h"

#include "Mov/hwi/CHwiRegister.h"

namespace {

DebugLogModule g_log("../Mov/hwi/CHwiBackgroundMotor", 0U, true);
constexpr char kSource[] = "../Mov/hwi/CHwiBackgroundMotor.cpp";

}  // namespace

std::atomic<uint32_t> CHwiBackgroundMotor::s_ctorCount{0U};

CHwiBackgroundMotor::CHwiBackgroundMotor() {
  CHwiCheckBuiltOnce(s_ctorCount, kSource, __LINE__, g_log);
  LogTrace(g_log, __LINE__, "Ctor Init ", "Complete ", 0U, 0U);
}

CHwiBackgroundMotor::CHwiBackgroundMotor(int) {}
