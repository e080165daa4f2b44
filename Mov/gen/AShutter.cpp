/*
 * Runs image capture for the front and rear of each document and reports its progress to the
 * controller through the mailbox. NewDocument queues the document on each side, CaptureOn starts
 * the capture of the queue's head, StartOfCapture reports that head while it stays queued, and
 * EndOfCapture removes it, reports the result and lets LoadNext prepare the following one. A
 * side's state holds either a document id, while that document is captured, or one of the special
 * values, and many decisions rest on it. Context is the parent state of PowerLow, Idle and Active,
 * and Active that of PageCapt and PagelessCapt. The mode is set in Idle, and Start clears the
 * previous run's queues before capturing begins.
 */
#include <cstring>

#include "Mov/gen/APaper.h"
#include "Mov/gen/MotionActors.h"
#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/AMailbox.h"
#include "Shared/gen/src/EStdMsg.h"
#include "Shared/gen/src/MailboxPost.h"
#include "Shared/gen/src/MainReply.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/qp/qs.h"

// The layouts the controller reads and writes: 32-bit fields after the 4-byte header,
// no padding (the sizes say so), in the link's little-endian order.
static_assert(sizeof(ENewDocument) == 24U, "the new-document event is 24 bytes");
static_assert(sizeof(ECapture) == 40U, "the capture event is 40 bytes");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the events cross the link as they lie in memory");

namespace {

const DebugLogModule& Log() { return MotionActorModule("../Mov/gen/AShutter"); }
// The patch step's first record goes to a module of its own on channel 3.
const DebugLogModule& PatchLog() {
  // Built at the first patch record and kept from then on, so the reference handed to LogTrace
  // stays valid after the function returns.
  static const DebugLogModule module("../Mov/gen/AShutter", 3U, true);
  return module;
}

constexpr uint32_t kSmallCaptureTime = 2U;
constexpr uint32_t kSmallestCaptureTime = 3U;
constexpr uint32_t kSleeve320 = 320U;
// Details of the fault reports.
constexpr uint32_t kAlreadyStarted[2] = {256U, 512U};
constexpr uint32_t kMissingComplete[2] = {257U, 513U};
constexpr uint32_t kUnexpectedSoc[2] = {194U, 195U};
constexpr uint32_t kNewDocInIdle = 196U;
constexpr uint32_t kCaptureOnInIdle[2] = {197U, 198U};
constexpr uint32_t kSocInIdle[2] = {199U, 200U};
constexpr uint32_t kSmallCaptureTimeDetail = 193U;

// Indexed by side, like the pairs of fault details above. This needs kFront to be 0 and kRear to
// be 1, as does EndOfCapture, which finds the other side as 1U - side.
const char* const kSideName[2] = {"Front ", "Rear "};

ABaseActor* g_paperPeer = nullptr;
ABaseActor* g_feedPeer = nullptr;

// Takes at most two values, both passed on even when the format uses fewer; surplus printf
// arguments are ignored.
void Print(const char* format, uint32_t a = 0U, uint32_t b = 0U) {
  QP::QFCritSect cs;
  ConsolePrintf(format, static_cast<unsigned>(a), static_cast<unsigned>(b));
}

// The cast is unchecked. State handlers apply it to whatever event arrives, the framework's
// reserved ones included, so the result may be read only in cases whose signal brings a standard
// message.
const EStdMsg* Std(QP::QEvt const* e) { return static_cast<const EStdMsg*>(e); }

// The capture-on signals of a side: the camera sensor's first, then the triggers'.
bool IsCaptureOn(QP::QSignal sig, uint32_t& side, bool& sensor) {
  // The range test needs the three capture-on signals of a side to be numbered in a row with no
  // other signal between them. Renumbering them changes what is accepted here. side and sensor are
  // left untouched when the result is false.
  if (sig >= SHUTTER_CAPTURE_FRONT_ON_SIG && sig <= SHUTTER_CAPTURE_FRONT_1_ON_SIG) {
    side = AShutter::kFront;
    sensor = sig == SHUTTER_CAPTURE_FRONT_ON_SIG;
    return true;
  }
  if (sig >= SHUTTER_CAPTURE_REAR_ON_SIG && sig <= SHUTTER_CAPTURE_REAR_1_ON_SIG) {
    side = AShutter::kRear;
    sensor = sig == SHUTTER_CAPTURE_REAR_ON_SIG;
    return true;
  }
  return false;
}

bool IsCaptureOff(QP::QSignal sig, uint32_t& side) {
  if (sig == SHUTTER_CAPTURE_FRONT_0_OFF_SIG || sig == SHUTTER_CAPTURE_FRONT_1_OFF_SIG) {
    side = AShutter::kFront;
    return true;
  }
  if (sig == SHUTTER_CAPTURE_REAR_0_OFF_SIG || sig == SHUTTER_CAPTURE_REAR_1_OFF_SIG) {
    side = AShutter::kRear;
    return true;
  }
  return false;
}

struct ShutterSignalName {
  QP::QSignal sig;
  const char* name;
};
// The signal's own identifier becomes its text, so a renamed signal cannot keep a stale name in
// the trace dictionary that Initial fills from this table.
#define NVQ_SHUTTER_SIGNAL(sig_) \
  { sig_, #sig_ }
const ShutterSignalName kShutterSignals[] = {
    NVQ_SHUTTER_SIGNAL(SHUTTER_PING_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_CAPTURE_FRONT_ON_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_CAPTURE_FRONT_0_ON_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_CAPTURE_FRONT_1_ON_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_CAPTURE_FRONT_0_OFF_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_CAPTURE_FRONT_1_OFF_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_CAPTURE_REAR_ON_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_CAPTURE_REAR_0_ON_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_CAPTURE_REAR_1_ON_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_CAPTURE_REAR_0_OFF_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_CAPTURE_REAR_1_OFF_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_HW_FRONT_IMAGE_COMPLETE_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_HW_REAR_IMAGE_COMPLETE_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_HW_FRONT_SOC_COMPLETE_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_HW_REAR_SOC_COMPLETE_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_RQ_START_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_RQ_STOP_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_RQ_HALT_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_RQ_FPGA_READY_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_RQ_POWER_LOW_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_RQ_POWER_NORMAL_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_RQ_OPERATIONAL_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_DI_SET_PAGELESS_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_NT_FRONT_PATCH_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_NT_REAR_PATCH_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_RQ_BACKGROUND_MOVE_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_RQ_BACKGROUND_RESET_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_RQ_SETUP_CONFIRM_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_DI_SLEEVE_TYPE_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_START_FRONT_CAPT_TIMEOUT_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_STOP_FRONT_CAPT_TIMEOUT_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_START_REAR_CAPT_TIMEOUT_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_STOP_REAR_CAPT_TIMEOUT_SIG),
    NVQ_SHUTTER_SIGNAL(SHUTTER_BACKGROUND_DONE_SIG),
};
#undef NVQ_SHUTTER_SIGNAL

}  // namespace

void AShutter::SetPeers(ABaseActor* paper, ABaseActor* feed) {
  g_paperPeer = paper;
  g_feedPeer = feed;
}

// Each timer array is in side order, so the timer at index kFront posts the front signal. Until a
// set-up message arrives the actor works in page mode with a capture time of 13 ticks.
AShutter::AShutter()
    : AFirstPiece("Shutter ", kActorId, "../Mov/gen/AShutter", Q_STATE_CAST(&AShutter::Initial)),
      m_capture(),
      m_patch(),
      m_sleeve(),
      m_cameraSensor(),
      m_frontStartIsr(),
      m_rearStartIsr(),
      m_frontCompleteIsr(),
      m_rearCompleteIsr(),
      m_duplex(1U),
      m_sides(),
      m_pageless(0U),
      m_captureTime(13U),
      m_halted(0U),
      m_startTimer{{this, SHUTTER_START_FRONT_CAPT_TIMEOUT_SIG}, {this, SHUTTER_START_REAR_CAPT_TIMEOUT_SIG}},
      m_stopTimer{{this, SHUTTER_STOP_FRONT_CAPT_TIMEOUT_SIG}, {this, SHUTTER_STOP_REAR_CAPT_TIMEOUT_SIG}} {}

void AShutter::ToPaper(QP::QSignal sig, uint32_t d0, uint32_t d1) {
  ABaseActor* const to = g_paperPeer != nullptr ? g_paperPeer : g_pAPaper;
  if (to != nullptr) to->postStd(sig, d0, d1, 0U);
}

void AShutter::ToFeed(QP::QSignal sig, uint32_t d0, uint32_t d1, uint32_t d2) {
  ABaseActor* const to = g_feedPeer != nullptr ? g_feedPeer : g_pAFeed;
  if (to != nullptr) to->postStd(sig, d0, d1, d2);
}

// Several faults share EVENT_PARAMETER_OUT_OF_RANGE, so the detail is what tells them apart: 194
// is an unexpected start of capture on the front, 196 a new document while idle.
void AShutter::Event(uint32_t id, uint32_t detail) {
  postToMailboxStd(g_pAMailbox, this, SHARED_EVENTMGR_NT_EVENT_SIG, id, detail, 0U);
}

// The capture hardware object is given one id per side. Callers therefore wait until the side's
// previous document has ended or been skipped; an earlier call would replace the id of a page
// still being captured.
void AShutter::SetTrackingId(uint32_t side, uint32_t id) {
  if (side == kFront) {
    m_capture.setFrontTrackingId(id);
  } else {
    m_capture.setRearTrackingId(id);
  }
}

// The hardware is switched off whatever the state, but the state changes only when a capture was
// in progress. kStopped then means that the image complete is still owed, which CaptureOn checks
// before the next page.
void AShutter::StopCapture(uint32_t side) {
  if (side == kFront) {
    m_capture.frontCaptureOff(false);
  } else {
    m_capture.rearCaptureOff(false);
  }
  if (m_sides[side].state < kInProgressBelow) m_sides[side].state = kStopped;
}

void AShutter::SendCapture(QP::QSignal sig, uint32_t side, const Document& doc, bool end) {
  if (g_pAMailbox == nullptr) {  // as postToMailbox reports it, without taking an event
    Print("TODO: postToMailbox(NULL) - sig[0x%X]\n", sig);
    return;
  }
  ECapture* const e = Q_NEW(ECapture, sig);
  if (e == nullptr) return;  // reported by the framework
  // Every byte after the header is ours to fill: none of an earlier event reaches the link.
  memset(reinterpret_cast<uint8_t*>(e) + sizeof(QP::QEvt), 0, sizeof(ECapture) - sizeof(QP::QEvt));
  e->docId = doc.docId;
  e->side = side;
  e->type = doc.type;
  // The start message leaves patchType and patchValue at the zeros written by the memset, since
  // the patch result is reported with the end of capture.
  if (end) {
    e->firstCount = m_capture.getEocCount(side, 0U);
    e->secondCount = m_capture.getEocCount(side, 1U);
    e->lineCount = m_capture.GetLineCountEnd(side);
    e->patchType = m_sides[side].patchType;
    e->patchValue = side == kFront ? m_patch.getFrontPatchInfo() : m_patch.getRearPatchInfo();
  } else {
    e->firstCount = m_capture.getSocCount(side, 0U);
    e->secondCount = m_capture.getSocCount(side, 1U);
    e->lineCount = m_capture.getLineCountStart(side);
  }
  e->trackingId = doc.trackingId;
  postToMailbox(g_pAMailbox, e, this);
}

// Gives a run empty queues, equal image counts and no halt. Stale counts would upset the front and
// rear comparison in EndOfCapture, and a halt flag left at 1 would make LoadNext refuse each
// queued document. The timers are not touched here, because stop and halt have already disarmed
// them.
void AShutter::Start() {
  for (Side& s : m_sides) {
    s.imageCompleteCount = 0U;
    s.state = kNothing;
    s.pending.Clear();
    s.aborted.Clear();
  }
  m_capture.clearFrontTrackingId();
  m_capture.clearRearTrackingId();
  m_halted = 0U;
  m_sleeve.reset();
  m_sleeve.setLength(CHwiSleeve::kNoLength, false);
}

// Queues the document on both sides even when one is not captured. That side's entry stays as a
// placeholder, which its trigger capture-on or image complete removes, so the two queues keep
// step. m_duplex follows the document announced last.
void AShutter::NewDocument(QP::QEvt const* e) {
  const ENewDocument* const d = static_cast<const ENewDocument*>(e);
  if (d->frontType == kNotCaptured || d->rearType == kNotCaptured) {
    m_duplex = 0U;
    LogTrace(Log(), __LINE__, "New ", "Doc ", d->frontType == kNotCaptured ? "Rear " : "Front ", "Only ", d->docId,
             0U);
  } else {
    m_duplex = 1U;
  }
  const uint32_t types[2] = {d->frontType, d->rearType};
  const uint32_t tracking[2] = {d->frontTrackingId, d->rearTrackingId};
  for (uint32_t side = kFront; side <= kRear; ++side) {
    Side& s = m_sides[side];
    // A full queue loses the document for this side only; the other side is still handled.
    if (!s.pending.Push(Document{d->docId, types[side], tracking[side]})) {
      LogTrace(Log(), __LINE__, "ERROR: ", "Doc ", "Queue full (docId,side) ", d->docId, side);
      continue;
    }
    if (types[side] == kNotCaptured) continue;
    // An idle side takes the document at once. A busy one leaves it queued, and LoadNext sets its
    // tracking id when the page ahead is done.
    if (s.state == kNothing) {
      SetTrackingId(side, tracking[side]);
      s.state = kLoaded;
      // Without pages there is no paper edge to start the capture, so a timer does it: its timeout
      // makes PagelessCapt post the capture-on. The interval of 0 makes it fire once. Disarming
      // comes first because QP asserts when a running time event is armed again.
      if (m_pageless != 0U) {
        (void)m_startTimer[side].disarm();  // re-armed: whether it was armed does not matter
        m_startTimer[side].armX(kPagelessStartTicks, 0U);
      }
      s.patchType = 0U;
    } else {
      LogTrace(Log(), __LINE__, "New ", "Doc ", kSideName[side], "Defer (docId,trackingId) ", d->docId,
               tracking[side]);
    }
  }
  LogTrace(Log(), __LINE__, "New ", "Doc ", "(DocId,0) ", d->docId, 0U);
}

// Handles the camera sensor's early capture-on and the trigger's later one for the document at the
// head of the queue. The head is not removed here, except when it is skipped, because
// StartOfCapture and EndOfCapture still need it.
void AShutter::CaptureOn(uint32_t side, bool sensor) {
  Side& s = m_sides[side];
  const Document* const head = s.pending.Front();
  const uint32_t type = head != nullptr ? head->type : kNotCaptured;
  if (type == kNotCaptured) {
    Document dropped{};
    // The camera sensor leaves the placeholder queued for the trigger that follows. Removing it on
    // both signals would take away the next document as well.
    if (!sensor) (void)s.pending.Pop(dropped);  // this side is not captured for the document
    return;
  }
  const uint32_t docId = head->docId;
  // Reached when a trigger finds a document id already in the state. A capture begun by the camera
  // sensor holds kSensorCapture, which is not below itself, so its trigger passes. The fault is
  // reported, with detail 256 for the front, and the method goes on.
  if (s.state < kSensorCapture && !sensor) {
    Event(EVENT_CAPTURE_START_ERROR, kAlreadyStarted[side]);
    Print(side == kFront ? "AShutter ERROR capture already started front (0x%x, 0x%x)\n"
                         : "AShutter ERROR capture already started rear (0x%x,0x%x)\n",
          docId, s.state);
    LogTrace(Log(), __LINE__, "ERROR: ", "Capt ", kSideName[side], "Already started ", docId, s.state);
  }
  // The previous page was switched off but its image complete never came. This is reported and the
  // new capture still goes ahead.
  if (s.state == kStopped) {
    Event(EVENT_CAPTURE_ALREADY_STARTED, kMissingComplete[side]);
    Print(side == kFront ? "AShutter ERROR Missing HW front imaging complete (0x%x)\n"
                         : "AShutter ERROR Missing HW rear imaging complete (0x%x)\n",
          docId);
    LogTrace(Log(), __LINE__, "ERROR: ", "Capt ", kSideName[side], "Expecting Hw img complete ", docId, 0U);
  }
  // One walk of the abort list: a match leaves it, every other id goes back in order.
  // The camera sensor's capture-on leaves the match too: the document's trigger
  // capture-on follows and skips it for good.
  bool aborted = false;
  // With ids 5, 7 and 9 listed and 7 at the head of the queue, a sensor event takes out and puts
  // back all three. A trigger event stops at 7 before the push, which is what drops it from the
  // list. The count is read once at the start, so ids put back are not visited twice.
  for (uint32_t n = s.aborted.size; n != 0U; --n) {
    uint32_t id = 0U;
    (void)s.aborted.Pop(id);
    if (id == docId && !aborted) {
      aborted = true;
      if (!sensor) break;
    }
    (void)s.aborted.Push(id);  // room: it was just taken
  }
  if (aborted) {
    LogTrace(Log(), __LINE__, "Abort ", "Capt ", kSideName[side], docId, 0U);
    if (!sensor) {
      // The skipped document leaves the queue as a captured one does at its end, so the
      // next page is reported as its own document with its own tracking id.
      Document skipped{};
      (void)s.pending.Pop(skipped);
      // Only the skipped document's own id is replaced: a capture still owing its image
      // complete, or a halt, loads the next one at its end or not at all.
      if (s.state == kLoaded || s.state == kNothing) LoadNext(side, docId);
    }
    return;
  }
  // When the sensor or an earlier trigger has already begun this capture, switching the hardware
  // on again and telling the feeder twice is avoided.
  if (s.state < kInProgressBelow) {
    LogTrace(Log(), __LINE__, "Capt ", kSideName[side], "In Progress ", docId, 0U);
  } else {
    if (side == kFront) {
      m_capture.frontCaptureOn(false);
    } else {
      m_capture.rearCaptureOn(false);
    }
    // The third value names the side, 1 for front and 2 for rear. EndOfCapture sends 3 once the
    // whole document is done.
    ToFeed(FEED_NT_IMAGING_COMPLETE_SIG, 0U, 0U, side == kFront ? 1U : 2U);
  }
  // The sensor marks its capture with kSensorCapture; the trigger then replaces that with the
  // document id. Abort recognises a running capture by this id, so document ids must stay below
  // the special values.
  s.state = (sensor && s.state >= kSensorCapture) ? static_cast<uint32_t>(kSensorCapture) : docId;
}

// Reads the head without removing it, as the same entry is needed again at the end of capture. An
// interrupt with no captured document at the head is reported and sends no message.
void AShutter::StartOfCapture(uint32_t side) {
  const Document* const head = m_sides[side].pending.Front();
  if (head == nullptr || head->type == kNotCaptured) {
    LogTrace(Log(), __LINE__, "WARN: ", kSideName[side], "Unexpected SOC IRQ ", 0U, 0U);
    Event(EVENT_PARAMETER_OUT_OF_RANGE, kUnexpectedSoc[side]);
    return;
  }
  SendCapture(SHARED_BATCH_NT_SOC_SIG, side, *head, false);
  LogTrace(Log(), __LINE__, kSideName[side], "SOC msg ", head->docId, 0U);
}

// Closes the head document of this side. It is called from Context, so an image complete that
// arrives after a stop or halt, in Idle, is still reported to the controller.
void AShutter::EndOfCapture(uint32_t side) {
  Side& s = m_sides[side];
  Document doc{0U, kNotCaptured, 0U};
  (void)s.pending.Pop(doc);  // none: treated as not captured, document 0
  // Counted before the totals are read below, so that front == rear already includes this image.
  ++s.imageCompleteCount;
  LogTrace(Log(), __LINE__, kSideName[side], "Complete ", "(DocId,0) ", doc.docId, 0U);
  const uint32_t front = m_sides[kFront].imageCompleteCount;
  const uint32_t rear = m_sides[kRear].imageCompleteCount;
  const uint32_t other = m_sides[1U - side].imageCompleteCount;
  // One side finishing ahead of the other is normal: 3 against 2 gives 1 and passes, while 4
  // against 2 gives 2 and is reported. The report changes nothing in the handling that follows.
  if (m_duplex == 1U && s.imageCompleteCount - other > 1U) {
    LogTrace(Log(), __LINE__, "WARN: ", kSideName[side], "ImageCompleteCount issue (f,r) ", front, rear);
    Print(side == kFront ? "Front Image Count too high (fcount=%u, rcount=%u)\n"
                         : "Rear Image Count too high (fcount=%u, rcount=%u)\n",
          front, rear);
  }
  if (doc.type == kNotCaptured) {
    LogTrace(Log(), __LINE__, "unexpected Imaging ", "Complete ", "(DocId,0) ", doc.docId, 0U);
    s.state = kNothing;
    return;
  }
  SendCapture(SHARED_BATCH_NT_EOC_SIG, side, doc, true);
  LogTrace(Log(), __LINE__, kSideName[side], "EOC msg ", doc.docId, 0U);
  // Cleared after the end message has been built from it, so the next page does not inherit this
  // page's patch.
  s.patchType = 0U;
  // A two-sided document is complete when the second side catches up. With the front at 1 and the
  // rear at 0 nothing is sent; the rear's image makes it 1 and 1, and the completion goes out
  // once. A one-sided document does not wait.
  if (m_duplex == 0U || front == rear) {
    postToMailboxStd(g_pAMailbox, this, SHARED_BATCH_NT_CAPTURE_COMPLETE_SIG, doc.docId, 0U, 0U);
    LogTrace(Log(), __LINE__, "Imaging ", "Complete ", "(DocId,0) ", doc.docId, 0U);
    ToFeed(FEED_NT_IMAGING_COMPLETE_SIG, 1U, 1U, 3U);
    if (m_pageless == 0U) {
      // No further job is loaded into the printer when this side's capture was aborted or the run
      // was halted. The state has to be read here, before LoadNext overwrites it.
      if (s.state != kAborted && m_halted != 1U) {
        postToMailboxStd(g_pAMailboxPrc, this, SHARED_PRINTER_DI_LOAD_JOBSPEC_SIG, 0U, 0U, 0U);
        LogTrace(Log(), __LINE__, "Printer ", "Load ", "Job ", side == kFront ? "Spec F" : "Spec R", 0U, 0U);
      }
      m_sleeve.reset();
    }
  }
  LoadNext(side, doc.docId);
}

// Decides what the side does once its head document is gone. docId is the document just finished
// and serves the halt trace; the next one comes from the queue. After a halt no tracking id is
// loaded, and the side stays in kHaltedState until Start.
void AShutter::LoadNext(uint32_t side, uint32_t docId) {
  Side& s = m_sides[side];
  if (m_halted != 0U) {
    s.state = kHaltedState;
    LogTrace(Log(), __LINE__, kSideName[side], "Prevent Queued tracking id ", "(DocId,0) ", docId, 0U);
  } else if (const Document* const next = s.pending.Front()) {
    SetTrackingId(side, next->trackingId);
    s.state = kLoaded;
    LogTrace(Log(), __LINE__, kSideName[side], "Use Queued tracking id ", "(DocId,0) ", next->docId, 0U);
  } else {
    s.state = kNothing;
  }
}

// Treats the two sides separately, since one may be capturing the document while the other has not
// reached it. A running capture is switched off; otherwise the id is remembered for CaptureOn to
// skip, unless only the counts are to be lowered.
void AShutter::Abort(uint32_t docId, uint32_t decrementOnly) {
  for (uint32_t side = kFront; side <= kRear; ++side) {
    Side& s = m_sides[side];
    if (s.state == docId) {
      StopCapture(side);
      // Must come after StopCapture, which writes kStopped. EndOfCapture looks for kAborted to
      // withhold the printer job.
      s.state = kAborted;
      LogTrace(Log(), __LINE__, kSideName[side], "Abort Uncaptured while capture (docid,0) ", docId, 0U);
    } else if (decrementOnly != 0U) {
      LogTrace(Log(), __LINE__, kSideName[side], "Abort Uncaptured decrement only (docid,0) ", docId, 0U);
    } else if (s.aborted.Push(docId)) {
      LogTrace(Log(), __LINE__, kSideName[side], "Abort Uncaptured before capture (docid,0) ", docId, 0U);
    } else {
      LogTrace(Log(), __LINE__, "ERROR: ", "Doc ", "Queue full (docId,side) ", docId, side);
    }
  }
  // Sent once for the document, not once for each side, and also when an abort list was full.
  ToFeed(FEED_DI_DECR_PRINTER_INDEX_SIG);
  ToFeed(FEED_DI_DECREMENT_BATCH_COUNT_SIG);
  postToMailboxStd(g_pAMailbox, this, SHARED_BATCH_NT_DOC_ABORTED_SIG, docId, 0U, 0U);
}

void AShutter::Patch(uint32_t side) {
  const uint8_t type = side == kFront ? m_patch.getFrontPatchType() : m_patch.getRearPatchType();
  // Stored before the range check, so a type outside 1 to 6 also reaches the controller in the end
  // message, besides being reported as an event.
  m_sides[side].patchType = type;
  LogTrace(PatchLog(), __LINE__, "Patch ", kSideName[side], type, 0U);
  if (type >= 1U && type <= 6U) {
    ToFeed(FEED_NT_PATCH_DETECTED_SIG, type);
    LogTrace(Log(), __LINE__, "Patch ", kSideName[side], type, 0U);
    return;
  }
  Event(side == kFront ? EVENT_PATCH_FRONT : EVENT_PATCH_REAR, type);
  Print(side == kFront ? "ERROR Patch IRQ on front but out of range (%u)\n"
                       : "ERROR Patch IRQ on rear but out of range (%u)\n",
        type);
  LogTrace(Log(), __LINE__, "ERROR: ", "Patch ", kSideName[side], "Bad Type Info ", type, 0U);
}

QP::QState AShutter::Initial(void* const me, QP::QEvt const* const) {
  AShutter* const self = Q_ME(AShutter);
  LogTrace(Log(), __LINE__, "InitialTrans ", 0U, 0U);
  Print("Shutter Initial\n");
  for (const ShutterSignalName& s : kShutterSignals) QP::QS::sig_dict(s.sig, self, s.name);
  QS_FUN_DICTIONARY(&AShutter::PowerLow);
  QS_FUN_DICTIONARY(&AShutter::Idle);
  QS_FUN_DICTIONARY(&AShutter::PageCapt);
  QS_FUN_DICTIONARY(&AShutter::PagelessCapt);
  QS_FUN_DICTIONARY(&AShutter::Active);
  self->subscribe(SHARED_SHUTTER_NT_NEW_DOCUMENT_SIG);
  self->subscribe(SHARED_SHUTTER_NT_LAMP_SET_SIG);
  self->subscribe(SHARED_SHUTTER_DI_ABORT_UNCAPTURED_SIG);
  self->subscribe(SHARED_SHUTTER_DI_BACKGROUND_SET_SIG);
  // Posted after the subscriptions, so published signals already reach this actor when its
  // initialisation is reported.
  PostMainInitReply(self->m_id);
  return Q_TRAN(&AShutter::PowerLow);
}

// Handles what is common to all states. Stop and halt are here, so they are answered from wherever
// the actor is, and both end in Idle.
QP::QState AShutter::Context(void* const me, QP::QEvt const* const e) {
  AShutter* const self = Q_ME(AShutter);
  const EStdMsg* const m = Std(e);
  switch (e->sig) {
    case SHARED_SHUTTER_NT_LAMP_SET_SIG:
    case SHUTTER_RQ_BACKGROUND_RESET_SIG: return Q_HANDLED();
    case SHUTTER_PING_SIG:
      Print("AShutter Ping (0x%X) ", e->sig);
      {
        // Print carries two values at most, so the three data words are written in a critical
        // section of their own.
        QP::QFCritSect cs;
        ConsolePrintf("DATA (0x%x,0x%x,0x%x)\n", static_cast<unsigned>(m->data0), static_cast<unsigned>(m->data1),
                      static_cast<unsigned>(m->data2));
      }
      return Q_HANDLED();
    case SHUTTER_HW_FRONT_IMAGE_COMPLETE_SIG: self->EndOfCapture(kFront); return Q_HANDLED();
    case SHUTTER_HW_REAR_IMAGE_COMPLETE_SIG: self->EndOfCapture(kRear); return Q_HANDLED();
    case SHUTTER_RQ_STOP_SIG:
    case SHUTTER_RQ_HALT_SIG:
      for (uint32_t side = kFront; side <= kRear; ++side) {
        (void)self->m_startTimer[side].disarm();  // whether they were armed does not matter
        (void)self->m_stopTimer[side].disarm();
      }
      self->StopCapture(kFront);
      self->StopCapture(kRear);
      // An image complete may still arrive after this. The flag makes EndOfCapture withhold the
      // printer job and LoadNext leave the queue alone.
      self->m_halted = 1U;
      if (e->sig == SHUTTER_RQ_HALT_SIG) {
        // The halted reply carries the actor's id, since APaper waits for several of them under
        // the same signal.
        self->ToPaper(PAPER_RP_HALTED_SIG, kActorId);
      } else {
        self->ToPaper(PAPER_RP_CAPT_STOPPED_SIG);
      }
      self->m_cameraSensor.disarm();
      return Q_TRAN(&AShutter::Idle);
    case SHUTTER_DI_SLEEVE_TYPE_SIG: LogTrace(Log(), __LINE__, "Ignore ", "(sig,0) ", e->sig, 0U); return Q_HANDLED();
    default: break;
  }
  // Reserved signals must go on to the top state: QP sends the empty one to discover a state's
  // parent, and treating it as handled would break transitions. Other signals that no state took
  // end below.
  if (e->sig <= QP::Q_INIT_SIG) return Q_SUPER(&QP::QHsm::top);
  self->DropInCapitals(e);
  return Q_HANDLED();
}

// Waits for normal power, then answers the supervisor and becomes idle. Other requests fall to
// Context, so a stop or halt received here is answered too and also leads to Idle.
QP::QState AShutter::PowerLow(void* const me, QP::QEvt const* const e) {
  AShutter* const self = Q_ME(AShutter);
  if (e->sig == SHUTTER_RQ_POWER_NORMAL_SIG) {
    self->m_cameraSensor.disarm();  // no page is expected until a capture arms it
    self->ToPaper(PAPER_RP_POWER_NORMAL_SIG, kActorId);
    return Q_TRAN(&AShutter::Idle);
  }
  return Q_SUPER(&AShutter::Context);
}

QP::QState AShutter::Idle(void* const me, QP::QEvt const* const e) {
  AShutter* const self = Q_ME(AShutter);
  const EStdMsg* const m = Std(e);
  uint32_t side = 0U;
  bool sensor = false;
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: LogTrace(Log(), __LINE__, "Enter:", "Idle ", 0U, 0U); return Q_HANDLED();
    // Nothing is being captured, so the id is not remembered for later. The feeder and the
    // controller still get the messages Abort would send, which keeps their counts right.
    case SHARED_SHUTTER_DI_ABORT_UNCAPTURED_SIG:
      LogTrace(Log(), __LINE__, "Abort Uncaptured in idle (docid,isDecrOnly) ", m->data0, m->data1);
      self->ToFeed(FEED_DI_DECR_PRINTER_INDEX_SIG);
      self->ToFeed(FEED_DI_DECREMENT_BATCH_COUNT_SIG);
      postToMailboxStd(g_pAMailbox, self, SHARED_BATCH_NT_DOC_ABORTED_SIG, m->data0, 0U, 0U);
      return Q_HANDLED();
    case SHARED_SHUTTER_NT_NEW_DOCUMENT_SIG:
      // Ignored without a fault in pageless mode; in page mode a document announced before the
      // start is reported.
      if (self->m_pageless != 0U) {
        LogTrace(Log(), __LINE__, "Ignore ", e->sig, 0U);
      } else {
        LogTrace(Log(), __LINE__, "WARN: ", "BAD usage ", "Ignore ", e->sig, 0U);
        self->Event(EVENT_PARAMETER_OUT_OF_RANGE, kNewDocInIdle);
      }
      return Q_HANDLED();
    case SHUTTER_HW_FRONT_SOC_COMPLETE_SIG:
    case SHUTTER_HW_REAR_SOC_COMPLETE_SIG:
      LogTrace(Log(), __LINE__, "WARN: ", "BAD usage ", "Ignore ", e->sig, 0U);
      self->Event(EVENT_PARAMETER_OUT_OF_RANGE, kSocInIdle[e->sig == SHUTTER_HW_FRONT_SOC_COMPLETE_SIG ? 0 : 1]);
      return Q_HANDLED();
    case SHUTTER_RQ_START_SIG:
      // Comes before the ready reply, so the supervisor hears of readiness only once the old
      // documents are cleared.
      self->Start();
      if (self->m_pageless != 0U) {
        self->ToPaper(PAPER_RP_CAPT_PAGELESS_READY_SIG);
        return Q_TRAN(&AShutter::PagelessCapt);
      }
      self->m_cameraSensor.arm();
      self->ToPaper(PAPER_RP_CAPT_PAGES_READY_SIG);
      return Q_TRAN(&AShutter::PageCapt);
    case SHUTTER_DI_SET_PAGELESS_SIG:
      // Accepted in Idle alone: during a run this message falls through to Context and is dropped,
      // so the mode and the capture time cannot change between pages.
      self->m_pageless = m->data0;
      self->m_captureTime = m->data1;
      // A time of 0, 1 or 2 becomes 3 and is reported, while 3 and above are kept. The value is
      // the number of ticks armed on the stop timer in PagelessCapt.
      if (self->m_captureTime <= kSmallCaptureTime) {
        self->m_captureTime = kSmallestCaptureTime;
        self->Event(EVENT_UNSUPPORTED_SPEED, kSmallCaptureTimeDetail);
        LogTrace(Log(), __LINE__, "ERROR: ", "Small Capture Time (id,0) ", kSmallCaptureTimeDetail, 0U);
      }
      return Q_HANDLED();
    case SHUTTER_RQ_SETUP_CONFIRM_SIG: self->ToPaper(PAPER_RP_SETUP_CONFIRM_SIG, m->data0, kActorId); return Q_HANDLED();
    // Disarming a timer does not recall a timeout already in the queue, so one may still arrive
    // after a stop. It is turned into a capture-off, which Idle answers by switching the side off.
    case SHUTTER_STOP_FRONT_CAPT_TIMEOUT_SIG: self->postStd(SHUTTER_CAPTURE_FRONT_0_OFF_SIG); return Q_HANDLED();
    case SHUTTER_STOP_REAR_CAPT_TIMEOUT_SIG: self->postStd(SHUTTER_CAPTURE_REAR_0_OFF_SIG); return Q_HANDLED();
    default: break;
  }
  // The trigger's capture-on counts as a fault here. The camera sensor's is let through to Context
  // and dropped there.
  if (IsCaptureOn(e->sig, side, sensor) && !sensor) {
    LogTrace(Log(), __LINE__, "WARN: ", "BAD usage ", "Ignore ", e->sig, 0U);
    Print(side == kFront ? "AShutter Front capt on while idle(0x%X)\n" : "AShutter rear capt on while idle (0x%X)\n",
          e->sig);
    self->Event(EVENT_PARAMETER_OUT_OF_RANGE, kCaptureOnInIdle[side]);
    return Q_HANDLED();
  }
  if (IsCaptureOff(e->sig, side)) {
    self->StopCapture(side);
    LogTrace(Log(), __LINE__, kSideName[side], "Capt Off in Idle ", e->sig, 0U);
    return Q_HANDLED();
  }
  return Q_SUPER(&AShutter::Context);
}

// Parent of both capture states, so documents, aborts, patches and capture signals are treated
// alike with and without pages. What starts a capture is left to the two states below it.
QP::QState AShutter::Active(void* const me, QP::QEvt const* const e) {
  AShutter* const self = Q_ME(AShutter);
  const EStdMsg* const m = Std(e);
  uint32_t side = 0U;
  bool sensor = false;
  switch (e->sig) {
    case SHARED_SHUTTER_DI_ABORT_UNCAPTURED_SIG: self->Abort(m->data0, m->data1); return Q_HANDLED();
    case SHARED_SHUTTER_NT_NEW_DOCUMENT_SIG: self->NewDocument(e); return Q_HANDLED();
    case SHUTTER_HW_FRONT_SOC_COMPLETE_SIG: self->StartOfCapture(kFront); return Q_HANDLED();
    case SHUTTER_HW_REAR_SOC_COMPLETE_SIG: self->StartOfCapture(kRear); return Q_HANDLED();
    case SHUTTER_NT_FRONT_PATCH_SIG: self->Patch(kFront); return Q_HANDLED();
    case SHUTTER_NT_REAR_PATCH_SIG: self->Patch(kRear); return Q_HANDLED();
    case SHUTTER_DI_SLEEVE_TYPE_SIG: {
      // A type of 320 gives flag 1 and other types give 0. The length in data1 stays set until the
      // page-mode completion or the next Start resets it.
      const uint32_t flag = m->data0 == kSleeve320 ? 1U : 0U;
      self->m_sleeve.setSleeve(flag);
      LogTrace(Log(), __LINE__, "Capt ", "Sleeve(type,length) ", flag, m->data1);
      self->m_sleeve.setLength(m->data1, false);
      return Q_HANDLED();
    }
    default: break;
  }
  if (IsCaptureOn(e->sig, side, sensor)) {
    self->CaptureOn(side, sensor);
    return Q_HANDLED();
  }
  if (IsCaptureOff(e->sig, side)) {
    self->StopCapture(side);
    return Q_HANDLED();
  }
  return Q_SUPER(&AShutter::Context);
}

QP::QState AShutter::PageCapt(void* const me, QP::QEvt const* const e) {
  (void)me;
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: LogTrace(Log(), __LINE__, "Enter:", "PageCapt State ", 0U, 0U); return Q_HANDLED();
    case QP::Q_EXIT_SIG: LogTrace(Log(), __LINE__, "Exit:", "PageCapt State ", 0U, 0U); return Q_HANDLED();
    default: break;
  }
  return Q_SUPER(&AShutter::Active);
}

// Replaces the paper with timers. NewDocument arms the start timer, its timeout posts a capture-on
// and arms the stop timer, and that timeout posts the capture-off. The posted signals go through
// Active like those of real pages, so both modes share the same checks.
QP::QState AShutter::PagelessCapt(void* const me, QP::QEvt const* const e) {
  AShutter* const self = Q_ME(AShutter);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: LogTrace(Log(), __LINE__, "Enter:", "Pageless State ", 0U, 0U); return Q_HANDLED();
    case QP::Q_EXIT_SIG: LogTrace(Log(), __LINE__, "Exit:", "Pageless State ", 0U, 0U); return Q_HANDLED();
    case SHUTTER_START_FRONT_CAPT_TIMEOUT_SIG:
    case SHUTTER_START_REAR_CAPT_TIMEOUT_SIG: {
      const uint32_t side = e->sig == SHUTTER_START_FRONT_CAPT_TIMEOUT_SIG ? kFront : kRear;
      (void)self->m_stopTimer[side].disarm();  // re-armed: whether it was armed does not matter
      // Sets the length of the capture: with the initial value the capture-off is posted 13 ticks
      // after this point.
      self->m_stopTimer[side].armX(self->m_captureTime, 0U);
      LogTrace(Log(), __LINE__, "Start ", kSideName[side], "Pageless Capt Timer ", self->m_captureTime, 0U);
      self->postStd(side == kFront ? SHUTTER_CAPTURE_FRONT_0_ON_SIG : SHUTTER_CAPTURE_REAR_0_ON_SIG);
      return Q_HANDLED();
    }
    case SHUTTER_STOP_FRONT_CAPT_TIMEOUT_SIG: self->postStd(SHUTTER_CAPTURE_FRONT_0_OFF_SIG); return Q_HANDLED();
    case SHUTTER_STOP_REAR_CAPT_TIMEOUT_SIG: self->postStd(SHUTTER_CAPTURE_REAR_0_OFF_SIG); return Q_HANDLED();
    default: break;
  }
  return Q_SUPER(&AShutter::Active);
}
