#pragma once
// The Qt port's run loop. QF::init closes the start gate: actors started before
// QF::run take their initial transitions (and start their threads) once it runs.
// QF::run calls QP::QF::onStartup, takes those starts in the calling thread, starts
// the ticker thread (QF_onClockTick, then the tick drain, once a period) and runs
// the Qt application's event loop (QApplication or QCoreApplication, which must
// exist); its result is the loop's exit code. QF::stop ends the loop and the ticker.

// Called by the ticker after every tick (the panel's trace drain); null for none.
typedef void (*QF_TickDrain)();
void QF_setTickDrain(QF_TickDrain drain);

// For tests that tick by hand (QP::QF::tickX_) instead of running QF::run: takes
// the starts QF::init kept waiting and lets later starts go at once.
void QF_startWaitingActors();
