// The hooks a program installs into the port (its banner printer, a thread-start
// step); a unit of its own so that a program linking only the console or the crash
// handler does not pull in the rest of the framework.
#include <atomic>

#include "platform/qp/qf.h"

namespace QP {

namespace {
std::atomic<QF_PortPrinter> g_portPrinter{nullptr};
std::atomic<QF_ThreadStartHook> g_threadStartHook{nullptr};
}  // namespace

void QF_setPortPrinter(QF_PortPrinter const printer) { g_portPrinter.store(printer); }

QF_PortPrinter QF_getPortPrinter() { return g_portPrinter.load(); }

void QF_setThreadStartHook(QF_ThreadStartHook const hook) { g_threadStartHook.store(hook); }

QF_ThreadStartHook QF_getThreadStartHook() { return g_threadStartHook.load(); }

}  // namespace QP
