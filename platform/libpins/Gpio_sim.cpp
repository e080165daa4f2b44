// Simulated back end: the line table of the device folder (pin_table_sim.h).
#include "platform/libpins/Gpio.h"
#include "platform/libpins/pin_table_sim.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "platform/qp/qf_lockstep.h"

namespace {

PinTableMap* Table(void* impl) { return static_cast<PinTableMap*>(impl); }

// The objects that wait for changes, for the lockstep clock's idle probe: a waiter is
// settled when it has taken every change of its line and is back in its wait
// (delivered is set with the change it reports and cleared by its next wait).
struct Waiter {
  PinTableMap* table;
  uint32_t line;
  const uint32_t* seen;
  std::atomic<uint32_t> delivered{0U};
};
std::mutex g_waitersMutex;
std::map<const Gpio*, std::unique_ptr<Waiter>>& Waiters() {
  static auto* const waiters = new std::map<const Gpio*, std::unique_ptr<Waiter>>();  // lives with the process
  return *waiters;
}

// Idle when no waiter holds a delivered change or has one undelivered.
bool LinesIdle() {
  std::lock_guard<std::mutex> lock(g_waitersMutex);
  for (const auto& w : Waiters()) {
    bool settled = false;
    if (w.second->table->Settled(w.second->line, *w.second->seen, w.second->delivered, settled) && !settled) return false;
  }
  return true;
}

Waiter* WaiterOf(const Gpio* gpio, PinTableMap* table, uint32_t line, const uint32_t* seen) {
  // Registered once, outside the waiters' lock: the ticker asks the probe while it
  // holds the framework's list, and the probe takes the waiters' lock.
  static std::once_flag registered;
  std::call_once(registered, [] { QP::QF_addIdleProbe(&LinesIdle); });  // used only by the lockstep clock
  std::lock_guard<std::mutex> lock(g_waitersMutex);
  auto& slot = Waiters()[gpio];
  if (!slot || slot->table != table || slot->line != line) {
    slot.reset(new Waiter());
    slot->table = table;
    slot->line = line;
    slot->seen = seen;
  }
  return slot.get();
}

void ForgetWaiter(const Gpio* gpio) {
  std::lock_guard<std::mutex> lock(g_waitersMutex);
  Waiters().erase(gpio);
}

}  // namespace

Gpio::Gpio() : m_line(0U), m_type(kInput), m_open(false), m_input(true), m_seen(0U), m_impl(nullptr) {}

Gpio::~Gpio() { close(); }

void Gpio::close() {
  ForgetWaiter(this);
  delete Table(m_impl);
  m_impl = nullptr;
  m_open = false;
}

bool Gpio::configure(uint32_t line, uint32_t type) {
  PinTableMap table;
  if (!table.Open(PinTablePath())) return false;
  if (!table.Configure(line, type)) return false;
  m_line = line;
  m_type = type;
  return true;
}

bool Gpio::open(uint32_t line, bool input) {
  close();
  PinTableMap* table = new PinTableMap();
  uint32_t changes = 0U;
  if (!table->Open(PinTablePath()) || !table->Changes(line, changes)) {
    delete table;
    return false;
  }
  m_impl = table;
  m_line = line;
  m_input = input;
  m_seen = changes;  // edges before the open are not this object's
  m_open = true;
  return true;
}

bool Gpio::read(bool& level) { return m_open && Table(m_impl)->ObjectRead(m_line, level); }

bool Gpio::write(bool level) { return m_open && !m_input && Table(m_impl)->ObjectWrite(m_line, level); }

bool Gpio::get(uint32_t line, bool& level) {
  PinTableMap table;
  return table.Open(PinTablePath()) && table.Get(line, level);
}

bool Gpio::set(uint32_t line, bool level) {
  PinTableMap table;
  return table.Open(PinTablePath()) && table.Set(line, level);
}

bool Gpio::waitForChange(bool& level, int timeoutMs) {
  if (!m_open) return false;
  Waiter* const waiter = WaiterOf(this, Table(m_impl), m_line, &m_seen);
  waiter->delivered.store(0U);  // the last change is handled: back in the wait
  return Table(m_impl)->Wait(m_line, m_seen, level, timeoutMs, &waiter->delivered);
}
