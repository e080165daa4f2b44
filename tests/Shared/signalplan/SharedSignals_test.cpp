/*
 * Checks the shared signal tables against the limits the framework sets. One set collects the
 * values from five tables, so a number used twice is found even when the two uses are in different
 * tables.
 */
#include "Shared/signalplan/SharedSignals.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(SharedSignalsTest, SharedSignalsCanBePublishedAndAreUnique) {
  std::set<uint32_t> seen;
  auto check = [&seen](const SharedSignalName* begin, const SharedSignalName* end) {
    for (const SharedSignalName* s = begin; s != end; ++s) {
      SCOPED_TRACE(s->name);
      EXPECT_GE(s->value, SIGNAL_RANGE_SHARED_FIRST);
      EXPECT_LT(s->value, 1024U);  // the subscriber table's end
      // insert reports false for a value already in the set, and the trace above names the signal
      // concerned.
      EXPECT_TRUE(seen.insert(s->value).second);
    }
  };
  check(std::begin(kMovReceivedSignals), std::end(kMovReceivedSignals));
  check(std::begin(kMovControllerSignals), std::end(kMovControllerSignals));
  check(std::begin(kMovPrinterSignals), std::end(kMovPrinterSignals));
  check(std::begin(kMovPanelSignals), std::end(kMovPanelSignals));
  check(std::begin(kHubSignals), std::end(kHubSignals));
  // These signals have a range of their own and are not added to the set, so duplicates among them
  // are not looked for.
  for (const SharedSignalName& s : kMovSecondCoreSignals) {
    EXPECT_GE(s.value, SIGNAL_RANGE_SPC_FIRST);
    EXPECT_LE(s.value, SIGNAL_RANGE_SPC_LAST);
  }
}

TEST(SharedSignalsTest, NumbersAreUsableAsSignalsAndEventIds) {
  static_assert(SHARED_EVENTMGR_NT_EVENT_SIG == 352, "the event report");
  static_assert(SHARED_DASH_DI_CLEAR_EVENT_ID_SIG == 922, "the panel's clear");
  static_assert(EVENT_FIRMWARE_ERROR == 1111U, "an event id");
  EXPECT_STREQ(kMovPanelSignals[0].name, "SHARED_DASH_DI_CLEAR_EVENT_ID_SIG");
}

}  // namespace
