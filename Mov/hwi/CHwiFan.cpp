/*
 * Only construction has an effect, the built-once count and a trace; the fan operations are empty,
 * so a call at any time changes nothing and needs no order.
 */
#include "Mov/hwi/CHwiFan.h"

#include "Mov/hwi/CHwiRegister.h"

namespace {

DebugLogModule g_log("../Mov/hwi/CHwiFan", 0U, true);
constexpr char kSource[] = "../Mov/hwi/CHwiFan.cpp";

}  // namespace

std::atomic<uint32_t> CHwiFan::s_ctorCount{0U};

CHwiFan::CHwiFan() {
  CHwiCheckBuiltOnce(s_ctorCount, kSource, __LINE__, g_log);
  LogTrace(g_log, __LINE__, "Ctor Init ", "Complete ", 0U, 0U);
}

CHwiFan::CHwiFan(int) {}

// No switched fans in these builds.
void CHwiFan::motorFansOn() {}
void CHwiFan::motorFansOff() {}
void CHwiFan::powerFansOn() {}
void CHwiFan::powerFansOff() {}
