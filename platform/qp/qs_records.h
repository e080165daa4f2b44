#pragma once
// The layer's own framework records: their name in rendered lines and their
// fields, shared by the writer (qs.cpp) and the renderer (qspy.cpp).
//
// A field is written "label:K" with K its kind: O object pointer, F function
// (state handler) pointer, S signal, P 8-bit priority, E pool id and reference
// count (two bytes), Q queue counter, C time-event counter, Z event size.
// A signal field is named from the dictionary of the record's first O field.
#include <cstdint>

namespace QP {

struct QSRecordSpec {
  uint8_t rec;
  char const* name;
  char const* fields;
};

// Every framework record the layer writes; records not listed here are rendered
// by their number alone.
inline constexpr QSRecordSpec kQSRecordSpecs[] = {
    {1U, "ENTRY", "obj:O state:F"},
    {2U, "EXIT", "obj:O state:F"},
    {3U, "INIT", "obj:O source:F target:F"},
    {4U, "INIT_TRAN", "obj:O state:F"},
    {5U, "INTERN_TRAN", "obj:O sig:S state:F"},
    {6U, "TRAN", "obj:O sig:S source:F target:F"},
    {7U, "IGNORED", "obj:O sig:S state:F"},
    {8U, "DISPATCH", "obj:O sig:S state:F"},
    {9U, "UNHANDLED", "obj:O sig:S state:F"},
    {10U, "ACTIVE_ADD", "obj:O prio:P"},
    {11U, "ACTIVE_REMOVE", "obj:O prio:P"},
    {12U, "SUBSCRIBE", "obj:O sig:S"},
    {13U, "UNSUBSCRIBE", "obj:O sig:S"},
    {14U, "POST_FIFO", "obj:O sig:S evt:E free:Q"},
    {15U, "POST_LIFO", "obj:O sig:S evt:E free:Q"},
    {24U, "PUBLISH", "sig:S evt:E"},
    {25U, "NEW", "sig:S size:Z"},
    {28U, "GC", "sig:S evt:E"},
    {30U, "TIMEEVT_ARM", "obj:O act:O ctr:C interval:C"},
    {31U, "TIMEEVT_AUTO_DISARM", "obj:O act:O"},
    {33U, "TIMEEVT_DISARM", "obj:O act:O ctr:C interval:C"},
    {34U, "TIMEEVT_REARM", "obj:O act:O ctr:C interval:C"},
    {35U, "TIMEEVT_POST", "obj:O act:O sig:S"},
    {44U, "POST_ATTEMPT", "obj:O sig:S evt:E free:Q"},
};

inline QSRecordSpec const* QSFindRecordSpec(uint8_t const rec) {
  for (QSRecordSpec const& spec : kQSRecordSpecs) {
    if (spec.rec == rec) return &spec;
  }
  return nullptr;
}

// Records that carry the time stamp after their type.
inline bool QSRecordHasTime(uint8_t const rec) { return rec < 48U || rec >= 70U; }

}  // namespace QP
