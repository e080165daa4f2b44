// The hook the port prints its thread banners through; a unit of its own so that
// a program linking only the console does not pull in the rest of the framework.
#include <atomic>

#include "platform/qp/qf.h"

namespace QP {

namespace {
std::atomic<QF_PortPrinter> g_portPrinter{nullptr};
}  // namespace

void QF_setPortPrinter(QF_PortPrinter const printer) { g_portPrinter.store(printer); }

QF_PortPrinter QF_getPortPrinter() { return g_portPrinter.load(); }

}  // namespace QP
