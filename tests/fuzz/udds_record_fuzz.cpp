// The calibration record the image-processing controller hands back to the double-feed
// sensor's actor: the input is the message after its 4-byte header, rebuilt in a block of
// exactly the size that came (so a read past it is seen by the sanitizer), dropped where
// the mailbox's size table drops it, else taken by a store configured as the actor's over
// its record. A taken record holds the message's 16 bytes; a refused one leaves the
// record as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Mov/control/store/CPersistentRemoteDataStore.h"
#include "Mov/hwi/CHwiUdds.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/common/src/MailboxWire.h"
#include "Shared/signalplan/SharedSignals.h"

// The framework reports its failed checks here; in a fuzz target that is a finding.
extern "C" void Q_onAssert(char const*, int) { abort(); }

namespace {

constexpr uint32_t kLargestBlock = 4096U;  // the motion program's largest pool block

bool MailboxPublishes(const uint8_t* event, uint32_t total) {
  for (const SharedSignalSize& s : kSharedSignalSizes) {
    if (s.value != SHARED_UDDS_DI_CALIBRATION_DATA_SIG) continue;
    if (total < s.size) return false;
    if (s.counted != 0U) {
      uint32_t length = 0U;
      memcpy(&length, event + 4U, sizeof length);
      if (8ULL + length > total) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<uint8_t> trace(kDebugLogTraceBufferSize);
  static const bool traced = (DebugLogInit(trace.data(), static_cast<uint32_t>(trace.size()), 1U), true);
  (void)traced;
  if (size > kLargestBlock - kMailboxHeaderSize) return 0;  // the mailbox allocates no larger block
  const uint32_t total = static_cast<uint32_t>(kMailboxHeaderSize + size);
  // Exactly total bytes from the heap (aligned as a pool block is): a read past the
  // message is a finding.
  uint8_t* const event = static_cast<uint8_t*>(malloc(total));
  if (event == nullptr) return 0;
  QP::QEvt header{};
  header.sig = SHARED_UDDS_DI_CALIBRATION_DATA_SIG;
  memcpy(event, &header, kMailboxHeaderSize);
  if (size != 0U) memcpy(event + kMailboxHeaderSize, data, size);
  if (!MailboxPublishes(event, total)) {
    free(event);
    return 0;
  }
  UddsCalibrationData record = kUddsCalibrationDefaults;
  CPersistentRemoteDataStore store("UDDS CalData ", SHARED_IPCONTROLLER_DI_UDDS_CALIBRATION_DATA_SIG, &record,
                                   sizeof record);
  const bool taken = store.Retrieve(reinterpret_cast<QP::QEvt const*>(event));
  uint32_t length = 0U;
  memcpy(&length, event + 4U, sizeof length);
  if (taken != (length == sizeof record) || store.IsRetrieved() != taken) abort();
  if (taken && memcmp(&record, event + 8U, sizeof record) != 0) abort();
  if (!taken && memcmp(&record, &kUddsCalibrationDefaults, sizeof record) != 0) abort();
  free(event);
  return 0;
}
