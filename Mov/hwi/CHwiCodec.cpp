#include "Mov/hwi/CHwiCodec.h"

#include <time.h>

#include <chrono>
#include <thread>

#include "Shared/gen/src/AI2c.h"

namespace {

DebugLogModule g_log("../Mov/hwi/CHwiCodec", 0U, true);

constexpr uint32_t kRunBit = 0x1U;
constexpr uint32_t kStatusMask = 0xFFFFU;
// One I2C write of the I2C actor carries at most this many bytes.
constexpr uint32_t kMaxPiece = 255U;

// The programming state, class-wide.
const CHwiCodec::Pair* s_table = CHwiCodec::kProgram;
uint32_t s_count = 0U;  // 0: the size of our table
uint32_t s_position = 0U;
uint8_t s_mode = CHwiCodec::kBurstMode;
uint32_t s_startMs = 0U;

uint32_t NowMs() {
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC_RAW, &now);  // cannot fail for this clock
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000U + static_cast<uint64_t>(now.tv_nsec) / 1000000U);
}

uint32_t TableSize() { return s_table == CHwiCodec::kProgram ? CHwiCodec::kProgramPairs : s_count; }

}  // namespace

CHwiCodec::CHwiCodec() : m_run(kRunReg), m_status(kStatusReg), m_owner(nullptr) {
  setRun(0U, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  setRun(1U, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(11));
  LogTrace(g_log, __LINE__, "Ctor Init ", "Complete ", 0U, 0U);
}

void CHwiCodec::setRun(uint8_t value, bool force) { (void)m_run.set(kRunBit, 0U, value, force); }

uint16_t CHwiCodec::readStatus(bool refresh) { return static_cast<uint16_t>(m_status.get(kStatusMask, 0U, refresh)); }

void CHwiCodec::setOwner(QP::QActive* owner) { m_owner = owner; }

void CHwiCodec::setProgramTable(const Pair* pairs, uint32_t count) {
  s_table = pairs != nullptr ? pairs : kProgram;
  s_count = pairs != nullptr ? count : 0U;
}

bool CHwiCodec::program(uint8_t mode, bool start) {
  if (start) {
    s_position = 0U;
    s_mode = mode;
    LogTrace(g_log, __LINE__, "Codec Program ", "Start ", 0U, 0U);
    s_startMs = NowMs();
    return true;
  }
  const uint32_t size = TableSize();
  if (s_position >= size) {
    LogTrace(g_log, __LINE__, "Codec Program ", "Complete ", "(deltatime, 0) ", NowMs() - s_startMs, 0U);
    return false;
  }
  uint8_t piece[kMaxPiece];
  uint32_t length = 0U;
  piece[length++] = s_table[s_position].reg;
  piece[length++] = s_table[s_position].value;
  uint32_t next = s_position + 1U;
  if (s_mode == kBurstMode) {
    // A run of consecutive registers goes as its first register and the values; the
    // registers are 8-bit, so a run ends at register 255. A table whose run would
    // exceed one write is cut there (ours never is).
    while (next < size && length < kMaxPiece &&
           static_cast<uint32_t>(s_table[next].reg) == static_cast<uint32_t>(s_table[next - 1U].reg) + 1U) {
      piece[length++] = s_table[next].value;
      ++next;
    }
  }
  if (g_pAI2c == nullptr) {
    // Without the I2C actor no completion would ever come: the program ends here.
    LogTrace(g_log, __LINE__, "ERROR: ", "Codec Program ", "No I2C actor (pos,0) ", s_position, 0U);
    s_position = size;
    return false;
  }
  // Past the piece before it is queued: its completion may be handled at once.
  s_position = next;
  g_pAI2c->Write(kDevice, length, piece, m_owner, 0U);
  return true;
}
