/*
 * Construction counts itself for the built-once check and leaves a trace; the motor operations
 * have empty bodies, so calling them in any order touches no register and keeps no state.
 */
#include "Mov/hwi/CHwiExitMotor.h"

#include "Mov/hwi/CHwiRegister.h"

namespace {

DebugLogModule g_log("../Mov/hwi/CHwiExitMotor", 0U, true);
constexpr char kSource[] = "../Mov/hwi/CHwiExitMotor.cpp";

}  // namespace

std::atomic<uint32_t> CHwiExitMotor::s_ctorCount{0U};

CHwiExitMotor::CHwiExitMotor() {
  CHwiCheckBuiltOnce(s_ctorCount, kSource, __LINE__, g_log);
  LogTrace(g_log, __LINE__, "Ctor Init ", "Complete ", 0U, 0U);
}

CHwiExitMotor::CHwiExitMotor(int) {}

// No exit motor in these builds.
void CHwiExitMotor::stop(int) {}
void CHwiExitMotor::off(int) {}
void CHwiExitMotor::on(int) {}
void CHwiExitMotor::brake(int) {}
void CHwiExitMotor::finish() {}
