#pragma once
// The pool of distance counters: 96 ids in three banks of 32, of which only bank 0
// has hardware counters. Each id has a record (free, user value); the records of ids
// 32 to 95 are never freed, so they stay in use. One instance, a member of the
// distance-trigger actor, used from its thread only.
#include <atomic>
#include <cstdint>

#include "Mov/hwi/CHwiDistancer.h"

class CDistancer {
 public:
  enum : uint32_t { kIds = 96U, kBankSize = 32U, kConfigured = 32U };
  // Event details of 1111 and 1112.
  enum : uint32_t { kDetailInUse = 209U, kDetailSetRange = 210U, kDetailReadRange = 211U, kDetailReleaseRange = 212U };

  // The interface, the single-instance check, every configured counter cancelled.
  CDistancer();

  // Loads one counter (distance less 1, 0 stays 0) and selects it; the id's bit, or 0
  // when refused (out of range: 1111/210; in use: 1112/209).
  uint32_t set(uint32_t id, uint16_t distance, uint8_t user);
  void start(uint32_t bits, uint32_t bank);
  void cancel(uint32_t id);
  void cancelAll();
  // The id's user value; the id is released.
  uint8_t expire(uint32_t id);
  uint32_t firedBits(uint32_t bank);
  uint32_t location();
  void release(uint32_t id);

  bool isFree(uint32_t id) const { return id < kIds && m_records[id].free != 0U; }
  static uint32_t instanceCount() { return s_instances.load(); }

 private:
  struct Record {
    uint8_t free;
    uint8_t user;
  };
  uint8_t userValue(uint32_t id);

  static std::atomic<uint32_t> s_instances;
  CHwiDistancer m_hwi;
  Record m_records[kIds];
};
