#include "platform/qp/qf.h"

namespace QP {

// Static, so it works before the framework starts (the programs print under it early).
pthread_mutex_t QF_pThreadMutex_ = PTHREAD_MUTEX_INITIALIZER;

}  // namespace QP
