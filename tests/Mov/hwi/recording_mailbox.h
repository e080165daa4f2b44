#pragma once
// The image-processing controller's mailbox for class-level tests of the motion
// program: a real AMailbox on a link that records every event it writes, so a test
// reads the (signal, word 0, word 1, word 2) of each standard event the code sent.
#include <cstring>
#include <mutex>
#include <vector>

#include "Shared/common/src/CMailboxHw.h"
#include "Shared/common/src/MailboxSignals.h"
#include "Shared/gen/src/AMailbox.h"

class RecordingMailboxLink : public CMailboxHw {
 public:
  uint32_t Write(const uint8_t* data, uint32_t length, uint32_t) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_writes.emplace_back(data, data + length);
    }
    static const QP::QEvt kTaken{MAILBOX_BLOCK_RECEIVED_SIG, 0U, 0U};
    (void)m_owner->POST(&kTaken, m_owner);  // the mailbox's queue of 32 takes it
    return length;
  }
  void Read(const uint8_t** data, uint32_t* length, uint32_t* total) override {
    *data = nullptr;
    *length = 0U;
    *total = 0U;
  }
  void Release() override {}
  bool Initialize(QP::QActive* owner, uint32_t) override {
    m_owner = owner;
    return true;
  }
  void Up() {
    static const QP::QEvt kReady{MAILBOX_HWI_READY_SIG, 0U, 0U};
    (void)m_owner->POST(&kReady, m_owner);
  }
  // (signal, word 0, word 1, word 2) of each standard event written.
  std::vector<std::vector<uint32_t>> Events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::vector<uint32_t>> out;
    for (const auto& w : m_writes) {
      if (w.size() < 16U) continue;
      uint32_t words[3];
      memcpy(words, w.data() + 4, 12U);
      out.push_back({static_cast<uint32_t>(w[0] | w[1] << 8), words[0], words[1], words[2]});
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writes.clear();
  }

 private:
  std::mutex m_mutex;
  std::vector<std::vector<uint8_t>> m_writes;
  QP::QActive* m_owner = nullptr;
};

// Starts the mailbox (designator 1) as g_pAMailbox; stops it and clears the pointer.
class RecordingMailbox {
 public:
  void Start(uint8_t prio) {
    m_mailbox.start(prio);
    m_link.Up();
    g_pAMailbox = &m_mailbox;
  }
  void Stop() {
    g_pAMailbox = nullptr;
    m_mailbox.stop();
  }
  std::vector<std::vector<uint32_t>> Events() { return m_link.Events(); }
  void Clear() { m_link.Clear(); }

 private:
  RecordingMailboxLink m_link;
  AMailbox m_mailbox{1U, &m_link};
};
