/*
 * Simulates an FPGA that programs reach through a Unix socket standing in for the SPI device, with
 * pins in a shared line table. A server thread decodes requests and applies them to the registers,
 * a mover thread turns elapsed time into transport counts, and a watcher thread follows the
 * configuration line. Count changes drive the trigger counters, capture windows and paper model,
 * which in turn pulse or set lines. One mutex, m_mutex, guards this shared state; methods ending
 * in Locked expect it to be held already. Run wraps the simulator in a text command loop for
 * scripts.
 */
#include "sim/fpgasim/lib/fpgasim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/libpins/Gpio.h"
#include "platform/libpins/pin_table_sim.h"
#include "platform/settings/scanner_settings.h"

namespace fpgasim {

namespace {

// The simulated SPI device's datagrams (4-byte tag, 32-bit word, bytes).
constexpr uint32_t kTagTransfer = 0x52465858U;  // "XXFR"
constexpr uint32_t kTagMode = 0x45444F4DU;      // "MODE"
constexpr uint32_t kTagBits = 0x53544942U;      // "BITS"
constexpr uint32_t kTagWrite = 0x54495257U;     // "WRIT"
constexpr uint32_t kTagStep = 0x50455453U;      // "STEP": word = ticks
constexpr size_t kMaxDatagram = 8U + 4096U;

// Little-endian, so the bytes X, X, F, R read as 0x52465858, the transfer tag. The caller must
// make sure that four bytes are there.
uint32_t Word(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

std::vector<uint8_t> Result(int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

bool SetLine(uint32_t line, bool level) {
  Gpio gpio;
  return gpio.set(line, level);
}

// A failed read counts as low, so a supply line that cannot be read is treated as unpowered by
// Watch.
bool GetLine(uint32_t line) {
  Gpio gpio;
  bool level = false;
  return gpio.get(line, level) && level;
}

constexpr uint32_t kTriggerDistance = 1056U;
constexpr uint32_t kTriggerStatus = 1063U;
constexpr uint32_t kCount = 1064U;
constexpr uint32_t kCodecRun = 1296U;
constexpr uint32_t kCodecStatus = 1297U;
constexpr uint32_t kTriggers = 32U;
constexpr uint32_t kPeriod = 1043U;
constexpr uint32_t kControl = 1044U;
// Only the low 20 bits of the period register enter the speed; SpeedLocked drops the rest.
constexpr uint32_t kPeriodMask = 0xFFFFFU;
constexpr uint32_t kDriverBit = 0x2U;
constexpr uint32_t kReverseBit = 0x4U;
// Caps the mover's sleep while paper is in the path, because a clutch line switched by another
// process does not notify m_changed.
constexpr double kPaperPollSeconds = 0.005;
// WriteMapped logs each write that changes one of these registers and wakes the mover, since its
// planned sleep may no longer fit.
constexpr uint32_t kMotorRegs[] = {1043U, 1044U, 1045U, 1046U, 1065U};
constexpr double kTickSeconds = 0.001;
constexpr uint32_t kFrontCapture = 258U;
// The double-feed calibrations (transmit level, free air): control bits of 777, done bits of 807.
constexpr uint32_t kUddsCalBit[2] = {1U << 4, 1U << 3};
constexpr uint32_t kUddsDoneBit[2] = {1U << 5, 1U << 4};
// The full calibration's control bit of 777 and done bit of 807.
constexpr uint32_t kUddsControl = 777U;
constexpr uint32_t kUddsFullBit = 1U << 2;
constexpr uint32_t kUddsFullDoneBit = 1U << 3;
constexpr uint32_t kTrackingId[2] = {271U, 527U};
constexpr uint32_t kLineCount[2] = {1261U, 1268U};

void PulseLine(uint32_t line) {
  PinTableMap table;
  // Without the line table (a test without pinsim) nothing is seen.
  if (table.Open(PinTablePath())) (void)table.Pulse(line);  // lines below 256: cannot fail
}

// Little-endian word at a byte offset. Bytes past the end count as zero, so a short vector gives a
// smaller value instead of an out-of-range read.
uint32_t WordAt(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t v = 0U;
  for (size_t k = 0U; k < 4U && at + k < bytes.size(); ++k) v |= static_cast<uint32_t>(bytes[at + k]) << (8U * k);
  return v;
}

}  // namespace

// Builds are numbered from 1; a number outside 1 to 3 gets the values of build 1.
const BuildMotion& MotionOfBuild(int build) {
  static const BuildMotion builds[3] = {{1775U, 267.87, 1183U}, {2096U, 254.8, 1053U}, {1068U, 267.87, 2003U}};
  return builds[build >= 1 && build <= 3 ? build - 1 : 0];
}

// Ranges are inclusive at both ends and Entry returns the first match, so they must not overlap.
// The reset value fills each register of a range, the kind is enforced by Allowed, and the
// behaviour selects the side effects in ReadMapped and WriteMapped. A register not listed here is
// refused in the motion-map layout.
const std::vector<MapEntry>& MotionMap() {
  using K = MapEntry::Kind;
  using B = MapEntry::Behaviour;
  static const std::vector<MapEntry> map = {
      {1U, 1U, K::ReadOnly, 0x00010203U, B::Store, "version"},
      {6U, 6U, K::ReadWrite, 0U, B::Store, "test register"},
      {258U, 258U, K::ReadWrite, 0U, B::Capture, "front page capture"},
      {271U, 271U, K::ReadWrite, 0U, B::Store, "front tracking id"},
      {276U, 277U, K::ReadWrite, 0U, B::Store, "front sleeve control and type"},
      {281U, 281U, K::ReadWrite, 0U, B::Store, "front sleeve length"},
      {384U, 387U, K::ReadWrite, 0U, B::Store, "front camera-sensor levels"},
      {514U, 514U, K::ReadWrite, 0U, B::Capture, "rear page capture"},
      {527U, 527U, K::ReadWrite, 0U, B::Store, "rear tracking id"},
      {532U, 533U, K::ReadWrite, 0U, B::Store, "rear sleeve control and type"},
      {537U, 537U, K::ReadWrite, 0U, B::Store, "rear sleeve length"},
      {640U, 643U, K::ReadWrite, 0U, B::Store, "rear camera-sensor levels"},
      {768U, 776U, K::ReadWrite, 0U, B::Store, "double-feed settings"},
      {777U, 777U, K::ReadWrite, 0U, B::UddsControl, "double-feed control"},
      {778U, 785U, K::ReadWrite, 0U, B::Store, "double-feed settings"},
      {800U, 804U, K::ReadOnly, 0U, B::Store, "double-feed calibration results and amplitude"},
      {806U, 806U, K::ReadOnly, 0U, B::Store, "double-feed raw phase"},
      {807U, 807U, K::ReadOnly, 0U, B::UddsStatus, "double-feed status"},
      {848U, 848U, K::ReadWrite, 0U, B::Store, "microphone enable"},
      {1043U, 1046U, K::ReadWrite, 0U, B::Store, "transport motor"},
      {1056U, 1056U, K::ReadWrite, 0U, B::Store, "trigger distance"},
      {1057U, 1057U, K::ReadWrite, 0U, B::TriggerLoad, "trigger index"},
      {1059U, 1059U, K::ReadWrite, 0U, B::TriggerStart, "trigger start"},
      {1061U, 1061U, K::ReadWrite, 0U, B::TriggerCancel, "trigger pause"},
      {1063U, 1063U, K::ReadOnly, 0U, B::FiredBits, "trigger status"},
      {1064U, 1064U, K::ReadOnly, 0U, B::Count, "distance count"},
      {1065U, 1065U, K::ReadWrite, 0U, B::Store, "transport rate clock"},
      {1261U, 1261U, K::ReadOnly, 0U, B::Store, "front line count"},
      {1268U, 1268U, K::ReadOnly, 0U, B::Store, "rear line count"},
      {1296U, 1296U, K::ReadWrite, 0U, B::Store, "codec run"},
      {1297U, 1297U, K::ReadOnly, 0U, B::CodecStatus, "codec status"},
      {1797U, 1797U, K::ReadWrite, 0U, B::Store, "test output, mode 5"},
      {1801U, 1801U, K::ReadWrite, 0U, B::Store, "test output, mode 9"},
  };
  return map;
}

// Undoes two layers of escaping at once. On the wire, 0x4A is idle and 0x4D means that the next
// byte was XORed with 0x20, so 4D 6A gives 4A. Inside the packet, 0x7A starts it, 0x7B announces
// the last byte, 0x7C a channel number and 0x7D an escaped byte, so 7D 5A gives 7A. Returns true
// once the last byte is stored; input that ends earlier gives false.
bool DecodeRequest(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& packet) {
  packet.clear();
  bool inPacket = false;
  bool escapeNext = false;
  bool lastNext = false;
  bool channelNext = false;
  for (size_t i = 0U; i < bytes.size(); ++i) {
    uint8_t b = bytes[i];
    if (b == 0x4AU) continue;  // idle
    if (b == 0x4DU) {
      if (++i == bytes.size()) return false;
      // A byte restored here skips the marker tests below, so it is taken as data whatever its
      // value.
      b = static_cast<uint8_t>(bytes[i] ^ 0x20U);
    } else if (b == 0x7AU) {
      // A new start drops a half-read packet and its pending flags, so the receiver recovers from
      // a broken request.
      packet.clear();
      inPacket = true;
      escapeNext = lastNext = channelNext = false;
      continue;
    } else if (b == 0x7BU) {
      lastNext = true;
      continue;
    } else if (b == 0x7CU) {
      channelNext = true;
      continue;
    } else if (b == 0x7DU) {
      escapeNext = true;
      continue;
    }
    if (!inPacket) continue;
    // The escape is undone before the channel test, so an escaped channel number is swallowed
    // whole and leaves no stray byte in the packet.
    if (escapeNext) {
      b = static_cast<uint8_t>(b ^ 0x20U);
      escapeNext = false;
    }
    if (channelNext) {  // the channel number: only 0 exists
      channelNext = false;
      continue;
    }
    packet.push_back(b);
    // lastNext stays set while an escape marker is consumed, so 7B 7D 5A ends the packet with the
    // data byte 7A.
    if (lastNext) return true;
  }
  return false;
}

// The header is big-endian: code, an ignored byte, a 16-bit size and a 32-bit byte address. For
// example 14 00 00 04 00 00 10 A0 reads 4 bytes at 0x10A0, which is register 1064. A write (0x04)
// must carry exactly size bytes and a read (0x14) none; other codes are rejected. Register data,
// unlike the header, is little-endian.
bool ParseTransaction(const std::vector<uint8_t>& packet, Transaction& out) {
  if (packet.size() < 8U) return false;
  out.code = packet[0];
  out.size = static_cast<uint32_t>(packet[2]) << 8 | packet[3];
  out.address = static_cast<uint32_t>(packet[4]) << 24 | static_cast<uint32_t>(packet[5]) << 16 |
                static_cast<uint32_t>(packet[6]) << 8 | packet[7];
  out.data.assign(packet.begin() + 8, packet.end());
  if (out.code == 0x04U) return out.data.size() == out.size;
  if (out.code == 0x14U) return out.data.empty();
  return false;
}

// The reverse of DecodeRequest, without a channel number. The end marker goes before the last byte
// and before that byte's escapes. Without it a reader finds no end to the packet, which is how a
// failed access is shown. An empty payload gives the start marker alone.
std::vector<uint8_t> EncodeAnswer(const std::vector<uint8_t>& payload, bool endMark) {
  std::vector<uint8_t> out{0x7AU};
  for (size_t i = 0U; i < payload.size(); ++i) {
    if (endMark && i + 1U == payload.size()) out.push_back(0x7BU);
    uint8_t b = payload[i];
    if (b >= 0x7AU && b <= 0x7DU) {
      out.push_back(0x7DU);
      b = static_cast<uint8_t>(b ^ 0x20U);
    }
    // The first escape turns 7A to 7D into 5A to 5D, which never meet this test, so a byte is
    // escaped at most once.
    if (b == 0x4AU || b == 0x4DU) {
      out.push_back(0x4DU);
      b = static_cast<uint8_t>(b ^ 0x20U);
    }
    out.push_back(b);
  }
  return out;
}

// The plain layout starts with no registers; reading one that was never written gives 0.
Fpga::Fpga(Layout layout) : m_layout(layout) {
  if (m_layout != Layout::MotionMap) return;
  for (const MapEntry& e : MotionMap()) {
    for (uint32_t r = e.first; r <= e.last; ++r) m_registers[r] = e.reset;
  }
}

Fpga::~Fpga() { Close(); }

// The order matters: the socket listens and the wake pipe exists before the threads start, because
// Serve polls both from its first round. Returns false when the path is too long, is taken by
// something that is not a socket, or cannot be bound.
bool Fpga::Open() {
  m_path = ScannerDevicePath(ScannerDevice::Spi);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit too, hence >= and not >.
  if (m_path.size() >= sizeof address.sun_path) return false;
  memcpy(address.sun_path, m_path.c_str(), m_path.size() + 1U);
  struct stat st;
  // lstat looks at the path itself, so a symbolic link to a socket is not taken for a stale
  // socket.
  if (lstat(m_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return false;  // never replaces anything but a stale socket
    (void)unlink(m_path.c_str());             // a stale socket of an earlier run
  }
  // SOCK_SEQPACKET keeps message boundaries, so one recv in Serve yields one whole datagram.
  m_listen = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (m_listen < 0) return false;
  if (bind(m_listen, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(m_listen, 8) != 0 ||
      pipe2(m_wake, O_CLOEXEC) != 0) {
    Close();
    return false;
  }
  // The FPGA as another process left it: configured, no internal error.
  if (SetLine(kLineInitDone, true)) {
    (void)SetLine(kLineInternalError, false);  // the table exists: these cannot fail
    (void)SetLine(kLineStatus, false);
    (void)SetLine(kLineConfDone, false);
    // Started only when the first line could be set; without a line table there is no
    // configuration line to follow.
    m_watcher = std::thread(&Fpga::Watch, this);
  }
  m_server = std::thread(&Fpga::Serve, this);
  // Only the motion-map layout has a transport, so the plain one needs no mover.
  if (m_layout == Layout::MotionMap) m_mover = std::thread(&Fpga::Mover, this);
  return true;
}

// Stops the threads, then frees what they use: Serve is woken through the pipe, Mover through
// m_changed, and Watch sees m_stop after at most its 100 ms wait. The descriptors are closed after
// the joins, so no thread polls a closed one. A second call finds nothing to join, close or
// unlink, which lets Run call it before the destructor does.
void Fpga::Close() {
  {
    // Setting the flag under the mutex keeps the mover from missing the notification between
    // testing m_stop and starting to wait.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_changed.notify_all();
  if (m_wake[1] >= 0) (void)write(m_wake[1], "x", 1);  // the pipe has room for it
  if (m_server.joinable()) m_server.join();
  if (m_mover.joinable()) m_mover.join();
  if (m_watcher.joinable()) m_watcher.join();
  for (int* fd : {&m_listen, &m_wake[0], &m_wake[1]}) {
    if (*fd >= 0) (void)close(*fd);  // ours, nothing pending
    *fd = -1;
  }
  if (!m_path.empty()) (void)unlink(m_path.c_str());  // gone already is fine
  m_path.clear();
}

// Follows the configuration handshake: a low level on kLineConfig forgets the image and drops the
// three answer lines, and the next high level moves to Receiving and raises kLineStatus. Handle
// accepts image bytes in that state only. The 100 ms limit on the wait lets the loop look at
// m_stop.
void Fpga::Watch() {
  Gpio line;
  if (!line.configure(kLineConfig, Gpio::kBoth) || !line.open(kLineConfig, true)) return;
  while (!m_stop) {
    bool level = false;
    if (!line.waitForChange(level, 100)) continue;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!level) {
      // Configuration starts: the FPGA forgets its image.
      m_config = Config::Reset;
      m_image.clear();
      (void)SetLine(kLineStatus, false);  // the table exists while we watch it
      (void)SetLine(kLineConfDone, false);
      (void)SetLine(kLineInitDone, false);
    } else if (m_config == Config::Reset) {
      // All supply lines must read high at this moment. Otherwise the state stays Reset with
      // kLineStatus low, and the line must go low and high again for another try.
      bool powered = true;
      for (uint32_t supply : kSupplyLines) powered = powered && GetLine(supply);
      if (powered && !m_refuse) {
        m_config = Config::Receiving;
        (void)SetLine(kLineStatus, true);  // as above
      }
    }
  }
}

// One thread serves the clients in turn, so a delayed transfer holds up the others too. A client
// is dropped when it closes, sends too much, gets an empty answer from Handle or cannot be sent
// to.
void Fpga::Serve() {
  std::vector<int> clients;
  // One byte more than the limit, so that an oversized datagram shows as n > kMaxDatagram instead
  // of being cut to a valid length.
  std::vector<uint8_t> buffer(kMaxDatagram + 1U);
  while (!m_stop) {
    // Rebuilt in each round. The loop below walks this copy, so erasing from clients does not
    // upset it, and a client accepted in this round is first polled in the next.
    std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
    for (int c : clients) fds.push_back({c, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if ((fds[1].revents & POLLIN) != 0) {
      const int c = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) clients.push_back(c);
    }
    for (size_t i = 2U; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = recv(fds[i].fd, buffer.data(), buffer.size(), 0);
      std::vector<uint8_t> answer;
      if (n > 0 && static_cast<size_t>(n) <= kMaxDatagram) {
        answer = Handle(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
      }
      // MSG_NOSIGNAL turns a write to a vanished client into an error instead of a SIGPIPE that
      // would end the process.
      if (n <= 0 || answer.empty() || send(fds[i].fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) {
        (void)close(fds[i].fd);  // the program went away or spoke nonsense
        for (auto it = clients.begin(); it != clients.end(); ++it) {
          if (*it == fds[i].fd) {
            clients.erase(it);
            break;
          }
        }
      }
    }
  }
  for (int c : clients) (void)close(c);  // closing at the end
}

// A datagram is a tag, a word whose meaning depends on the tag, and optional bytes. An empty
// result tells Serve to drop the client; that is the answer to a short datagram or an unknown tag.
std::vector<uint8_t> Fpga::Handle(const std::vector<uint8_t>& datagram) {
  if (datagram.size() < 8U) return {};
  const uint32_t tag = Word(datagram.data());
  const uint32_t word = Word(datagram.data() + 4);
  std::vector<uint8_t> rest(datagram.begin() + 8, datagram.end());
  if (tag == kTagTransfer) {
    // The delay is copied out and slept through without the mutex, so commands and the mover carry
    // on meanwhile.
    int delay;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      delay = m_delayMs;
    }
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return Transfer(rest, word);
  }
  // Handled before the lock below, because Step takes the same non-recursive mutex and would
  // deadlock.
  if (tag == kTagStep) {
    Step(word);  // fired and pulsed before the answer
    return Result(0);
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  if (tag == kTagMode) {
    m_mode = word;
    return Result(0);
  }
  if (tag == kTagBits) {
    m_bits = word;
    return Result(0);
  }
  if (tag == kTagWrite) {
    // Image bytes count only after Watch has seen the low-high sequence; in other states they are
    // dropped, yet the answer still reports their full number. Both done lines go high with the
    // first block, and later blocks are still appended.
    if (m_config == Config::Receiving) {
      m_image.insert(m_image.end(), rest.begin(), rest.end());
      (void)SetLine(kLineConfDone, true);  // the table exists while configuring
      (void)SetLine(kLineInitDone, true);
    }
    return Result(static_cast<int32_t>(rest.size()));
  }
  return {};
}

const MapEntry* Fpga::Entry(uint32_t reg) const {
  for (const MapEntry& e : MotionMap()) {
    if (reg >= e.first && reg <= e.last) return &e;
  }
  return nullptr;
}

// Checks each register of an access before any of them is touched, so a refused write changes
// nothing. The first offence is logged in m_violations and ends the check.
bool Fpga::Allowed(const Transaction& t) {
  const bool write = t.code == 0x04U;
  const auto refuse = [&](uint32_t reg, const char* reason) {
    m_violations.push_back({write, t.address, t.size, reg, reason});
    return false;
  };
  if (t.address % 4U != 0U || t.size % 4U != 0U || t.size == 0U) {
    return refuse(t.address / 4U, "not whole registers");
  }
  for (uint32_t i = 0U; i < t.size; i += 4U) {
    const uint32_t reg = t.address / 4U + i / 4U;
    const MapEntry* const e = Entry(reg);
    if (e == nullptr) return refuse(reg, "unknown register");
    if (write && e->kind == MapEntry::Kind::ReadOnly) return refuse(reg, "read-only register");
    // The index is in the low 16 bits. WriteMapped uses it to index m_counters without another
    // test, so values above 31 must stop here.
    if (write && e->behaviour == MapEntry::Behaviour::TriggerLoad && (WordAt(t.data, i) & 0xFFFFU) >= kTriggers) {
      return refuse(reg, "trigger index above 31");
    }
  }
  return true;
}

// Reading can change state: the fired bits are cleared and the double-feed calibrations advance.
// Register gives the same values without these effects.
uint32_t Fpga::ReadMapped(uint32_t reg) {
  const MapEntry* const e = Entry(reg);
  if (e != nullptr && e->behaviour == MapEntry::Behaviour::FiredBits) {
    const uint32_t fired = m_registers[reg];
    m_registers[reg] = 0U;  // cleared only by a read
    return fired;
  }
  if (e != nullptr && e->behaviour == MapEntry::Behaviour::CodecStatus) {
    return (m_registers[kCodecRun] & 1U) != 0U ? m_codecStatus : 0U;
  }
  // Calibration time is counted in reads of this status register. With reads set to 3, the first
  // two reads find it running and the third sets the done bit; 0 and 1 both finish on the first
  // read.
  if (e != nullptr && e->behaviour == MapEntry::Behaviour::UddsStatus) {
    for (uint32_t which = 0U; which < 2U; ++which) {
      UddsCal& c = m_uddsCal[which];
      if (!c.running || c.never) continue;
      if (c.left > 0U) --c.left;
      if (c.left > 0U) continue;
      c.running = false;
      m_registers[reg] |= kUddsDoneBit[which];
      // The transmit-level step reports its two-bit error in bits 6 and 7, so error 2 shows as
      // 0x80.
      if (which == 0U) m_registers[reg] = (m_registers[reg] & ~0xC0U) | ((c.error & 3U) << 6);
    }
    UddsFullCal& f = m_uddsFull;
    // The full calibration ends only after the transmit-level step has set its own done bit and
    // enough pages have left the sensor. It runs after the loop above, so one read can finish
    // both.
    if (f.running && !f.never && !m_uddsCal[0].running && (m_registers[reg] & kUddsDoneBit[0]) != 0U &&
        f.passed >= f.pages) {
      f.running = false;
      m_registers[reg] |= kUddsFullDoneBit;
    }
  }
  return m_registers[reg];
}

// Acts on changes of the control bits, so writing the same value again restarts nothing. The full
// calibration comes first because it borrows the transmit-level step; the loop below then handles
// the steps' own bits.
void Fpga::UddsControlLocked(uint32_t before, uint32_t value) {
  const bool fullWas = (before & kUddsFullBit) != 0U;
  const bool fullNow = (value & kUddsFullBit) != 0U;
  if (!fullWas && fullNow) {
    m_uddsFull.running = true;
    m_uddsFull.passed = 0U;
    // When the step's own bit is set as well, the loop below is left to start it.
    if ((value & kUddsCalBit[0]) == 0U) {  // the full calibration's own transmit-level step
      m_uddsCal[0].running = true;
      m_uddsCal[0].left = m_uddsCal[0].reads;
    }
  } else if (fullWas && !fullNow) {
    m_uddsFull.running = false;
    m_registers[kUddsStatus] &= ~kUddsFullDoneBit;
    // The borrowed step and its result go too, unless its own control bit still holds it.
    if ((value & kUddsCalBit[0]) == 0U) {
      m_uddsCal[0].running = false;
      m_registers[kUddsStatus] &= ~(kUddsDoneBit[0] | 0xC0U);
    }
  }
  for (uint32_t which = 0U; which < 2U; ++which) {
    const bool was = (before & kUddsCalBit[which]) != 0U;
    const bool now = (value & kUddsCalBit[which]) != 0U;
    UddsCal& c = m_uddsCal[which];
    if (!was && now) {
      c.running = true;
      c.left = c.reads;
    } else if (was && !now) {
      c.running = false;
      m_registers[kUddsStatus] &= ~(kUddsDoneBit[which] | (which == 0U ? 0xC0U : 0U));
    }
  }
}

// Both values are looked at on each status read, so they also affect a calibration that is already
// running.
void Fpga::SetUddsFullCalibration(uint32_t pages, bool never) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_uddsFull.pages = pages;
  m_uddsFull.never = never;
}

uint32_t Fpga::MultifeedPulses() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_multifeedPulses;
}

// reads is copied when a calibration starts, so a change counts from the next start; error and
// never are read while it runs and act at once.
void Fpga::SetUddsCalibration(uint32_t which, uint32_t reads, uint32_t error, bool never) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (which > 1U) return;
  m_uddsCal[which].reads = reads;
  m_uddsCal[which].error = error;
  m_uddsCal[which].never = never;
}

// The new value is stored before its effects run, so they see the current registers; the old value
// is kept to find which bits have changed. Registers without a special behaviour are just stored.
void Fpga::WriteMapped(uint32_t reg, uint32_t value) {
  const MapEntry* const e = Entry(reg);
  const uint32_t before = m_registers[reg];
  m_registers[reg] = value;
  if (e == nullptr) return;
  // Rewriting the same value leaves no record, so the motion log holds real changes together with
  // the count at which they happened.
  for (uint32_t motor : kMotorRegs) {
    if (motor == reg && value != before) {
      m_motionLog.push_back({m_registers[kCount], reg, value});
      m_changed.notify_all();  // a new speed: the mover plans again
    }
  }
  // Bits that go from 0 to 1. Writing 0x5 over 0x4 gives 0x1, so trigger 0 acts and trigger 2,
  // already set, is left alone.
  const uint32_t rising = value & ~before;
  switch (e->behaviour) {
    case MapEntry::Behaviour::TriggerLoad:
      // Takes the distance register as it is now, so the distance must be written before the
      // index. The counter does not run until its start bit rises.
      m_counters[value & 0xFFFFU].loaded = m_registers[kTriggerDistance] & 0xFFFFU;  // index checked by Allowed
      break;
    case MapEntry::Behaviour::TriggerStart:
      for (uint32_t i = 0U; i < kTriggers; ++i) {
        if ((rising & (1U << i)) == 0U) continue;
        m_counters[i].running = true;
        m_counters[i].start = m_registers[kCount];
      }
      m_changed.notify_all();
      break;
    case MapEntry::Behaviour::TriggerCancel:
      // A cancelled counter keeps its loaded distance, so a new rising start bit runs it again
      // from the count of that moment.
      for (uint32_t i = 0U; i < kTriggers; ++i) {
        if ((rising & (1U << i)) != 0U) m_counters[i].running = false;
      }
      break;
    case MapEntry::Behaviour::Capture: CaptureLocked(reg == kFrontCapture ? 0U : 1U, before, value); break;
    case MapEntry::Behaviour::UddsControl: UddsControlLocked(before, value); break;
    default: break;
  }
}

// Bit 0 going high opens a capture window at the current count; going low closes it and computes
// its lines. Each change schedules a pulse of the matching kind.
void Fpga::CaptureLocked(uint32_t side, uint32_t before, uint32_t value) {
  const bool was = (before & 1U) != 0U;
  const bool now = (value & 1U) != 0U;
  if (!was && now) {
    // The size before push_back is the index of the new window. An index is kept because the
    // vector may move its elements.
    m_openWindow[side] = m_windows.size();
    m_windows.push_back({side, m_registers[kTrackingId[side]], m_registers[kCount], 0U, 0U, true, m_ticks, 0U});
    SchedulePulseLocked(side, CapturePulse::StartOfCapture, m_captureDelay[0]);
  } else if (was && !now) {
    // Unsigned subtraction stays right when the count has wrapped past 32 bits.
    const uint32_t moved = m_openWindow[side] < m_windows.size()
                               ? m_registers[kCount] - m_windows[m_openWindow[side]].onCount
                               : 0U;  // never opened here: nothing moved while open
    // Whole lines only: 1000 counts at 200 lines and 250 counts per inch make 800 lines, and a
    // fraction is dropped.
    const uint32_t lines = static_cast<uint32_t>(std::floor(moved * m_linesPerInch / m_motion.countsPerInch));
    // The line count is in its register before the image-complete pulse goes out, so a program
    // woken by the pulse reads the finished value.
    m_registers[kLineCount[side]] = lines;
    if (m_openWindow[side] < m_windows.size()) {
      CaptureWindow& w = m_windows[m_openWindow[side]];
      w.offCount = m_registers[kCount];
      w.lines = lines;
      w.open = false;
      w.offTick = m_ticks;
    }
    // Larger than any index, so it marks that no window is open on this side.
    m_openWindow[side] = SIZE_MAX;
    SchedulePulseLocked(side, CapturePulse::ImageComplete, m_captureDelay[1]);
  }
}

// Sends a pulse now or queues it. An armed fault is used up by this one pulse: Skip sends none,
// Repeat sends or queues two.
void Fpga::SchedulePulseLocked(uint32_t side, CapturePulse kind, uint32_t ticks) {
  const size_t k = kind == CapturePulse::StartOfCapture ? 0U : 1U;
  const uint32_t line = k == 0U ? kLineStartOfCapture[side] : kLineImageComplete[side];
  const PulseFault fault = m_pulseFault[side][k];
  m_pulseFault[side][k] = PulseFault::None;  // one pulse only
  if (fault == PulseFault::Skip) return;
  const int times = fault == PulseFault::Repeat ? 2 : 1;
  for (int i = 0; i < times; ++i) {
    if (ticks == 0U) {
      RecordPulseLocked(line);
      PulseLine(line);
    } else {
      // Both due forms are stored, with one tick worth 1 ms, because the clock mode in force at
      // the due time decides which is compared. A delay of 5 set at tick 100 is due at tick 105 or
      // 5 ms after m_since.
      m_scheduled.push_back({line, m_ticks + ticks, m_since + std::chrono::milliseconds(ticks)});
    }
  }
  m_changed.notify_all();  // the real-time mover wakes for the due time
}

void Fpga::RecordPulseLocked(uint32_t line) {
  if (line == kLineImageComplete[0] || line == kLineImageComplete[1]) {
    m_imageComplete.push_back({line, std::chrono::steady_clock::now()});
  }
}

// Sends the queued pulses that are due, by tick in lockstep and by time otherwise. erase returns
// the following element, so the iterator advances only when nothing is removed.
void Fpga::PulseDueLocked() {
  for (auto it = m_scheduled.begin(); it != m_scheduled.end();) {
    const bool due = m_clock == Clock::Lockstep ? it->dueTick <= m_ticks : it->dueTime <= m_since;
    if (!due) {
      ++it;
      continue;
    }
    RecordPulseLocked(it->line);
    PulseLine(it->line);
    it = m_scheduled.erase(it);
  }
}

// Every advance of the count comes through here. Clutch and paper are handled before the register
// changes, so their marks carry the count at which the move began; the triggers are tested
// afterwards against the new count. A large delta is one jump, so a trigger passed on the way is
// noticed at its end.
void Fpga::MoveCountLocked(uint32_t delta) {
  if (m_layout == Layout::MotionMap && delta > 0U && m_watchClutch) {
    const bool clutch = ClutchLocked();
    if (m_clutchLog.empty() || m_clutchLog.back().level != clutch) {
      m_clutchLog.push_back({kLineClutch, clutch, MarkLocked()});
    }
  }
  if (m_layout == Layout::MotionMap && delta > 0U && m_paper.Active()) PaperMoveLocked(delta);
  const uint32_t count = m_registers[kCount] + delta;
  m_registers[kCount] = count;
  if (m_layout != Layout::MotionMap) return;
  for (uint32_t i = 0U; i < kTriggers; ++i) {
    Counter& c = m_counters[i];
    // A counter fires after its loaded value plus one: loaded 100 and started at 500, it fires at
    // 601. The difference is taken in 32 bits, so it survives a wrap of the count.
    if (!c.running || static_cast<uint64_t>(count - c.start) < static_cast<uint64_t>(c.loaded) + 1U) continue;
    c.running = false;
    m_registers[kTriggerStatus] |= 1U << i;
    // Records both the exact target count and the count at which the firing was noticed, which can
    // be later.
    m_crossings.push_back({i, c.start + c.loaded + 1U, count, std::chrono::steady_clock::now()});
    // Firings while held merge into one flag, so the release sends a single pulse. The fired bits
    // are set all the same.
    if (m_holdPulses) {
      m_heldPulse = true;
      continue;
    }
    PinTableMap table;
    // Without the line table (a test without pinsim) only the fired bit tells.
    if (table.Open(PinTablePath())) (void)table.Pulse(kLineTrigger);  // a line below 256: cannot fail
  }
}

// One exchange on the bus. The result is rxLength bytes of idle filler with the encoded answer
// laid over its start, cut off if longer. An rxLength above the datagram limit returns nothing,
// which makes Serve drop the client.
std::vector<uint8_t> Fpga::Transfer(const std::vector<uint8_t>& request, uint32_t rxLength) {
  if (rxLength > kMaxDatagram) return {};
  std::lock_guard<std::mutex> lock(m_mutex);
  // Charges the elapsed time first, so the access sees the count of this moment and a new speed
  // does not apply to time already past.
  SyncLocked();
  m_requests.push_back(request);
  m_clockedIn.push_back(rxLength);
  std::vector<uint8_t> answer(rxLength, 0x4AU);
  std::vector<uint8_t> packet;
  Transaction t;
  // Raw bytes are already in m_requests by now, but a request that does not decode never reaches
  // m_transactions.
  if (!DecodeRequest(request, packet) || !ParseTransaction(packet, t)) return answer;  // idle only
  const bool write = t.code == 0x04U;
  // Refused, or made to fail: answered without an end mark, so the access fails.
  bool withoutEnd = false;
  if (m_layout == Layout::MotionMap && !Allowed(t)) {
    t.refused = true;
    withoutEnd = true;
  } else if (!write) {
    // An armed failure is looked for before any register is read, so fired bits survive a failed
    // read. The search stops at the first armed register, and only that one's count goes down.
    for (uint32_t i = 0U; i < t.size && !withoutEnd; i += 4U) {
      const auto it = m_failReads.find((t.address + i) / 4U);
      if (it == m_failReads.end()) continue;
      if (--it->second == 0U) m_failReads.erase(it);
      t.failed = true;
      withoutEnd = true;
    }
  }
  std::vector<uint8_t> payload;
  if (withoutEnd) {
    payload = write ? std::vector<uint8_t>{0x84U, 0x00U, static_cast<uint8_t>(t.size >> 8), static_cast<uint8_t>(t.size)}
                    : std::vector<uint8_t>(t.size, 0U);
  } else if (write) {
    if (m_layout == Layout::MotionMap) {
      for (uint32_t i = 0U; i < t.size; i += 4U) WriteMapped(t.address / 4U + i / 4U, WordAt(t.data, i));
    } else {
      // The plain layout takes byte addresses: address 5 is bits 8 to 15 of register 1, and the
      // neighbouring bytes are kept.
      for (uint32_t i = 0U; i < t.size; ++i) {
        const uint32_t a = t.address + i;
        uint32_t& reg = m_registers[a / 4U];
        const uint32_t shift = (a % 4U) * 8U;
        reg = (reg & ~(0xFFU << shift)) | static_cast<uint32_t>(t.data[i]) << shift;
      }
    }
    uint32_t size = t.size;
    // The write itself has been done; only the size in its answer is one short.
    if (m_fault == Fault::WrongSize) size -= 1U;
    payload = {0x84U, 0x00U, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  } else {
    if (m_layout == Layout::MotionMap) {
      for (uint32_t i = 0U; i < t.size; i += 4U) {
        const uint32_t v = ReadMapped(t.address / 4U + i / 4U);
        for (uint32_t k = 0U; k < 4U; ++k) payload.push_back(static_cast<uint8_t>(v >> (8U * k)));
      }
    } else {
      for (uint32_t i = 0U; i < t.size; ++i) {
        const uint32_t a = t.address + i;
        const auto it = m_registers.find(a / 4U);
        payload.push_back(it == m_registers.end() ? 0U : static_cast<uint8_t>(it->second >> ((a % 4U) * 8U)));
      }
    }
    // Left empty under a fault, so Accesses has no value to report for the read.
    if (m_fault == Fault::None) t.read = payload;
    if (m_fault == Fault::WrongSize && !payload.empty()) payload.pop_back();
  }
  if (!withoutEnd && m_fault != Fault::None) t.failed = true;
  std::vector<uint8_t> encoded;
  if (!withoutEnd && m_fault == Fault::Garbage) {
    // The mask keeps each byte at 0x3F or below, so neither a start marker (0x7A) nor an idle byte
    // (0x4A) can turn up by chance.
    for (uint32_t i = 0U; i < rxLength; ++i) encoded.push_back(static_cast<uint8_t>(0x11U + i * 7U) & 0x3FU);
  } else {
    encoded = EncodeAnswer(payload, !withoutEnd && m_fault != Fault::NoEndMark);
  }
  for (size_t i = 0U; i < encoded.size() && i < answer.size(); ++i) answer[i] = encoded[i];
  // After the access: a write of a capture enable or a trigger start acts at this count.
  t.count = m_registers[kCount];
  t.when = std::chrono::steady_clock::now();
  m_transactions.push_back(std::move(t));
  return answer;
}

// Reads without the side effects of ReadMapped: the fired bits stay set and calibrations do not
// advance. In real time it still brings the count up to date first.
uint32_t Fpga::Register(uint32_t number) {
  std::lock_guard<std::mutex> lock(m_mutex);
  SyncLocked();
  if (m_layout == Layout::MotionMap && number == kCodecStatus) {
    return (m_registers[kCodecRun] & 1U) != 0U ? m_codecStatus : 0U;
  }
  const auto it = m_registers.find(number);
  return it == m_registers.end() ? 0U : it->second;
}

// Goes round the map's rules: read-only registers can be set, and no trigger, capture or
// calibration starts.
void Fpga::SetRegister(uint32_t number, uint32_t value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  SyncLocked();
  // A count set from outside starts on a whole count, without the leftover of earlier travel.
  if (number == kCount) m_fraction = 0.0;
  // Kept apart from the registers because it may be read only while the codec run bit is set;
  // otherwise the register reads 0.
  if (m_layout == Layout::MotionMap && number == kCodecStatus) {
    m_codecStatus = value;
  } else {
    m_registers[number] = value;
  }
}

void Fpga::MoveCount(uint32_t delta) {
  std::lock_guard<std::mutex> lock(m_mutex);
  SyncLocked();
  MoveCountLocked(delta);
}

// Gives 0xFFFFFFFF when no counter runs. A counter loaded with 100 that has moved 40 counts needs
// 61 more, so MoveCount(61) fires it.
uint32_t Fpga::CountsToNextFire() {
  std::lock_guard<std::mutex> lock(m_mutex);
  SyncLocked();
  uint32_t nearest = 0xFFFFFFFFU;
  for (const Counter& c : m_counters) {
    if (!c.running) continue;
    // A running counter has moved less than its loaded value + 1 (else it had fired).
    const uint64_t needed = static_cast<uint64_t>(c.loaded) + 1U - (m_registers[kCount] - c.start);
    if (needed < nearest) nearest = static_cast<uint32_t>(needed);
  }
  return nearest;
}

// Counts per second, inversely proportional to the period: twice fullSpeedPeriod gives half of
// full speed. It is 0 when the driver bit is off or the period is 0, which also avoids the
// division by zero.
double Fpga::SpeedLocked() {
  const uint32_t period = m_registers[kPeriod] & kPeriodMask;
  if ((m_registers[kControl] & kDriverBit) == 0U || period == 0U) return 0.0;
  return m_motion.fullSpeed / 100.0 * m_motion.countsPerInch * m_motion.fullSpeedPeriod / period;
}

// The count moves in whole steps and the rest is carried over: 0.6 left over plus 0.7 travelled
// moves one count and keeps 0.3. Dropping the rest would make short intervals lose distance.
void Fpga::TravelLocked(double seconds) {
  const double travel = m_fraction + SpeedLocked() * seconds;
  if (travel < 1.0) {
    m_fraction = travel;
    return;
  }
  const double whole = std::floor(travel);
  m_fraction = travel - whole;
  // Count by count up to the farthest crossing is not needed: a counter that the
  // move passes fires with the count at the end of the move, and records where it
  // was reached.
  uint64_t left = static_cast<uint64_t>(whole);
  // MoveCountLocked takes 32 bits, so a longer travel is split.
  while (left > 0U) {
    const uint32_t step = left > 0xFFFFFFFFU ? 0xFFFFFFFFU : static_cast<uint32_t>(left);
    MoveCountLocked(step);
    left -= step;
  }
}

// Turns the time since m_since into travel in real-time mode. m_since advances in lockstep as
// well, so time spent there is not charged as travel after a switch back.
void Fpga::SyncLocked() {
  const auto now = std::chrono::steady_clock::now();
  if (m_clock == Clock::RealTime && m_layout == Layout::MotionMap) {
    TravelLocked(std::chrono::duration<double>(now - m_since).count());
  }
  m_since = now;
}

// Holds the mutex except while waiting. Each round catches up on travel, sends due pulses, then
// sleeps until the earliest next event or at most 50 ms. Nothing depends on waking exactly on
// time, because SyncLocked works from the measured elapsed time.
void Fpga::Mover() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stop) {
    SyncLocked();
    if (m_clock == Clock::RealTime) PulseDueLocked();
    // Sleep until the nearest running counter is reached at this speed, the nearest
    // scheduled pulse, or a change.
    const double v = m_clock == Clock::RealTime ? SpeedLocked() : 0.0;
    double wait = 0.05;
    if (m_clock == Clock::RealTime) {
      for (const ScheduledPulse& p : m_scheduled) {
        const double seconds = std::chrono::duration<double>(p.dueTime - m_since).count();
        if (seconds < wait) wait = seconds < 0.0 ? 0.0 : seconds;
      }
    }
    if (v > 0.0 && m_paper.Active()) {
      // The next change of the paper path, at least a count away; a clutch switched
      // meanwhile is seen within a few ms.
      const double next = m_paper.NextChange((m_registers[kControl] & kReverseBit) == 0U, ClutchLocked());
      // At least one count ahead, so a change that is already due cannot turn the wait into a busy
      // loop.
      const double seconds = std::max(next - m_fraction, 1.0) / v;
      wait = std::min({wait, seconds, kPaperPollSeconds});
    }
    if (v > 0.0) {
      for (const Counter& c : m_counters) {
        if (!c.running) continue;
        const double needed =
            static_cast<double>(c.loaded) + 1.0 - static_cast<double>(m_registers[kCount] - c.start) - m_fraction;
        const double seconds = needed <= 0.0 ? 0.0 : needed / v;
        if (seconds < wait) wait = seconds;
      }
    }
    // Something is due already: go round at once to catch up.
    if (wait <= 0.0) continue;
    // Measured from m_since, so the time spent planning is not added to the sleep. The extra 500
    // ns make up for rounding that could wake the thread just short of the count.
    const auto until = m_since + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(wait) + std::chrono::nanoseconds(500));
    m_changed.wait_until(lock, until);
  }
}

// The sync comes first, so time already past is charged at the old build's speed.
void Fpga::SetBuild(int build) {
  std::lock_guard<std::mutex> lock(m_mutex);
  SyncLocked();
  m_motion = MotionOfBuild(build);
  m_paper.SetLayout(PaperLayoutOfBuild(build));
}

// Syncing under the old clock settles its travel before the new one takes over; the notification
// makes the mover drop a sleep planned for the old mode.
void Fpga::SetClock(Clock clock) {
  std::lock_guard<std::mutex> lock(m_mutex);
  SyncLocked();
  m_clock = clock;
  m_changed.notify_all();
}

// In lockstep each tick moves the transport by 1 ms of travel and then sends the pulses due at
// that tick, so a pulse delayed by 3 goes out in the third tick. In real time only the tick
// counter advances.
void Fpga::Step(uint32_t ticks) {
  std::lock_guard<std::mutex> lock(m_mutex);
  SyncLocked();
  for (uint32_t i = 0U; i < ticks; ++i) {
    if (m_clock == Clock::Lockstep) TravelLocked(kTickSeconds);
    ++m_ticks;
    if (m_clock == Clock::Lockstep) PulseDueLocked();
  }
}

double Fpga::Speed() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return SpeedLocked();
}

uint64_t Fpga::Ticks() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_ticks;
}

std::vector<MotionRecord> Fpga::MotionLog() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_motionLog;
}

std::vector<Crossing> Fpga::Crossings() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_crossings;
}

// Releasing sends one pulse if any trigger fired meanwhile, however many did.
void Fpga::HoldPulses(bool hold) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_holdPulses = hold;
  if (hold || !m_heldPulse) return;
  m_heldPulse = false;
  PinTableMap table;
  if (table.Open(PinTablePath())) (void)table.Pulse(kLineTrigger);  // as a firing does
}

void Fpga::SetCaptureDelays(uint32_t startTicks, uint32_t endTicks) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_captureDelay[0] = startTicks;
  m_captureDelay[1] = endTicks;
}

void Fpga::SetLineScale(double linesPerInch) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_linesPerInch = linesPerInch;
}

// Arms the next pulse of this side and kind only. PulseFault::None disarms it, and a side above 1
// is ignored.
void Fpga::SetPulseFault(uint32_t side, CapturePulse kind, PulseFault fault) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (side > 1U) return;
  m_pulseFault[side][kind == CapturePulse::StartOfCapture ? 0U : 1U] = fault;
}

std::vector<CaptureWindow> Fpga::CaptureWindows() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_windows;
}

std::vector<LinePulse> Fpga::ImageCompletePulses() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_imageComplete;
}

// Opens the line table on first use and keeps it in m_pins, which PaperLineLocked shares. While it
// cannot be opened, each call tries again and reports the clutch as off.
bool Fpga::ClutchLocked() {
  if (!m_pins) {
    std::unique_ptr<PinTableMap> pins(new PinTableMap);
    if (!pins->Open(PinTablePath())) return false;  // no line table: nothing engages the clutch
    m_pins = std::move(pins);
  }
  bool level = false;
  return m_pins->Get(kLineClutch, level) && level;
}

PaperMark Fpga::MarkLocked() { return {m_registers[kCount], 0.0, m_ticks, std::chrono::steady_clock::now()}; }

// Called back by the paper model while the mutex is held, so it must not call the public methods,
// which lock it again.
void Fpga::PaperLineLocked(uint32_t line, bool level) {
  if (line == kLineMultifeed) {
    // The block reports a double sheet only while its detection (777 bit 0) is on.
    if ((m_registers[kUddsControl] & 1U) == 0U) return;
    if (!m_pins) (void)ClutchLocked();
    if (m_pins) (void)m_pins->Pulse(line);
    // Counted even without a line table, so MultifeedPulses tells how many the detection let
    // through.
    ++m_multifeedPulses;
    return;
  }
  // A calibration page has passed the sensor when the sensor is clear again.
  if (line == kLineUdds && !level && m_uddsFull.running) ++m_uddsFull.passed;
  // Copies the sensor level into bit 0 of the double-feed status and leaves the calibration bits
  // as they are.
  if (line == kLineUdds) m_registers[kUddsStatus] = (m_registers[kUddsStatus] & ~1U) | (level ? 1U : 0U);
  if (!m_pins) (void)ClutchLocked();  // opens the table when there is one
  // Without the line table only the model's log tells.
  if (m_pins) (void)m_pins->Set(line, level);  // lines below 256: cannot fail
}

void Fpga::PaperMoveLocked(uint32_t delta) {
  const bool forward = (m_registers[kControl] & kReverseBit) == 0U;
  m_paper.Move(delta, forward, ClutchLocked(), MarkLocked(),
               [this](uint32_t line, bool level) { PaperLineLocked(line, level); });
}

// Brings the sensor lines in step after a change made without motion, such as a loaded tray or an
// opened pod.
void Fpga::PaperSettleLocked() {
  m_paper.Settle(MarkLocked(), [this](uint32_t line, bool level) { PaperLineLocked(line, level); });
  m_changed.notify_all();  // the real-time mover plans again
}

// The sync before the load makes travel already past act on the old paper, not on the new.
void Fpga::LoadTray(const std::vector<Document>& documents) {
  std::lock_guard<std::mutex> lock(m_mutex);
  SyncLocked();
  m_paper.Load(documents);
  PaperSettleLocked();
}

void Fpga::SetPod(bool open) {
  std::lock_guard<std::mutex> lock(m_mutex);
  SyncLocked();
  m_paper.SetPod(open);
  PaperSettleLocked();
}

void Fpga::ClearPaper() {
  std::lock_guard<std::mutex> lock(m_mutex);
  SyncLocked();
  m_paper.Clear();
  PaperSettleLocked();
}

std::vector<DocumentState> Fpga::PaperDocuments() {
  std::lock_guard<std::mutex> lock(m_mutex);
  SyncLocked();
  return m_paper.Documents();
}

std::vector<PaperEdge> Fpga::PaperEdges() {
  std::lock_guard<std::mutex> lock(m_mutex);
  SyncLocked();
  return m_paper.Edges();
}

std::vector<PaperLine> Fpga::PaperLines() {
  std::lock_guard<std::mutex> lock(m_mutex);
  SyncLocked();
  return m_paper.Lines();
}

void Fpga::WatchClutch() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_watchClutch = true;
}

std::vector<PaperLine> Fpga::ClutchLevels() {
  std::lock_guard<std::mutex> lock(m_mutex);
  SyncLocked();
  return m_clutchLog;
}

void Fpga::ClearPaperLogs() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_paper.ClearLogs();
  m_clutchLog.clear();
}

// The next count reads of the register are answered without an end mark, each using up one; 0
// disarms it.
void Fpga::FailReads(uint32_t number, uint32_t count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (count == 0U) {
    m_failReads.erase(number);
  } else {
    m_failReads[number] = count;
  }
}

void Fpga::SetFault(Fault fault) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fault = fault;
}

void Fpga::SetDelayMs(int ms) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_delayMs = ms;
}

void Fpga::SetRefuseConfiguration(bool refuse) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_refuse = refuse;
}

std::vector<std::vector<uint8_t>> Fpga::Requests() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests;
}

std::vector<uint32_t> Fpga::ClockedIn() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_clockedIn;
}

std::vector<Transaction> Fpga::Transactions() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_transactions;
}

// Splits each transaction into single registers: a read of 8 bytes at address 4172 gives entries
// for 1043 and 1044. An empty list selects all registers.
std::vector<Access> Fpga::Accesses(const std::vector<uint32_t>& regs) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Access> log;
  for (const Transaction& t : m_transactions) {
    const bool write = t.code == 0x04U;
    const bool ok = !t.refused && !t.failed;
    for (uint32_t i = 0U; i < t.size; i += 4U) {
      Access a;
      a.write = write;
      a.reg = (t.address + i) / 4U;
      // A failed read has no stored bytes, so its entry gets ok false and the value 0.
      a.ok = ok && (write || t.read.size() >= i + 1U);
      a.value = write ? WordAt(t.data, i) : (a.ok ? WordAt(t.read, i) : 0U);
      a.count = t.count;
      a.when = t.when;
      bool wanted = regs.empty();
      for (uint32_t r : regs) wanted = wanted || r == a.reg;
      if (wanted) log.push_back(a);
    }
  }
  return log;
}

std::vector<Violation> Fpga::Violations() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_violations;
}

std::vector<uint8_t> Fpga::Image() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_image;
}

uint32_t Fpga::Mode() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_mode;
}

uint32_t Fpga::WordBits() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bits;
}

// Clears only the bus records. Motion, crossings, capture windows and violations stay.
void Fpga::ClearRecords() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_requests.clear();
  m_clockedIn.clear();
  m_transactions.clear();
}

void Fpga::ClearViolations() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_violations.clear();
}

namespace {

// LENGTH[,hole=START/LENGTH][,second=OFFSET/LENGTH][,stall=POSITION]
bool ParseDocument(const std::string& text, Document& d) {
  std::istringstream parts(text);
  std::string part;
  bool first = true;
  while (std::getline(parts, part, ',')) {
    size_t used = 0U;
    // The first part is the bare length, which must not be 0. An example is
    // 3000,hole=100/50,stall=-20.
    if (first) {
      d.length = static_cast<uint32_t>(std::stoul(part, &used));
      // stoul stops at the first character it cannot use, so comparing the used length rejects
      // text such as 30x.
      if (used != part.size() || d.length == 0U) return false;
      first = false;
      continue;
    }
    const size_t eq = part.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = part.substr(0U, eq);
    const std::string value = part.substr(eq + 1U);
    if (key == "stall") {
      d.stall = true;
      // Signed, unlike the other numbers, so a stall position may be negative.
      d.stallAt = static_cast<int32_t>(std::stol(value, &used));
      if (used != value.size()) return false;
      continue;
    }
    const size_t slash = value.find('/');
    if (slash == std::string::npos) return false;
    size_t used2 = 0U;
    const uint32_t a = static_cast<uint32_t>(std::stoul(value.substr(0U, slash), &used));
    const uint32_t b = static_cast<uint32_t>(std::stoul(value.substr(slash + 1U), &used2));
    if (used != slash || used2 != value.size() - slash - 1U) return false;
    if (key == "hole") {
      d.holeStart = a;
      d.holeLength = b;
    } else if (key == "second") {
      d.secondOffset = a;
      d.secondLength = b;
    } else {
      return false;
    }
  }
  // Empty text has no part at all, so it has no length and is rejected.
  return !first;
}

// Runs one script line and prints its data; Run then adds ok or error. Replies with a variable
// number of lines finish with end, so a reader knows when to stop. An empty line succeeds, and a
// malformed number may throw, which Run turns into an error.
bool Command(Fpga& fpga, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb.empty()) return true;
  if (verb == "reg") {
    uint32_t n = 0U;
    if (!(in >> n)) return false;
    std::printf("reg %u 0x%08X\n", n, fpga.Register(n));
  } else if (verb == "set") {
    uint32_t n = 0U;
    std::string v;
    if (!(in >> n >> v)) return false;
    // Base 0 accepts decimal and 0x hexadecimal, and reads a leading 0 as octal.
    fpga.SetRegister(n, static_cast<uint32_t>(std::stoul(v, nullptr, 0)));
  } else if (verb == "nextfire") {
    const uint32_t n = fpga.CountsToNextFire();
    if (n == 0xFFFFFFFFU) {
      std::printf("nextfire none\n");
    } else {
      std::printf("nextfire %u\n", n);
    }
  } else if (verb == "move") {
    std::string v;
    if (!(in >> v)) return false;
    fpga.MoveCount(static_cast<uint32_t>(std::stoul(v, nullptr, 0)));
  } else if (verb == "failread") {
    uint32_t n = 0U;
    uint32_t count = 1U;
    if (!(in >> n)) return false;
    // A failed extraction stores 0, which would disarm the register, so the default of 1 is put
    // back.
    if (!(in >> count)) count = 1U;
    fpga.FailReads(n, count);
  } else if (verb == "log") {
    std::vector<uint32_t> regs;
    uint32_t n = 0U;
    while (in >> n) regs.push_back(n);
    for (const Access& a : fpga.Accesses(regs)) {
      std::printf("%s %u 0x%08X%s\n", a.write ? "write" : "read", a.reg, a.value, a.ok ? "" : " failed");
    }
    std::printf("end\n");
  } else if (verb == "violations") {
    for (const Violation& v : fpga.Violations()) {
      std::printf("violation %s %u %s\n", v.write ? "write" : "read", v.reg, v.reason.c_str());
    }
    std::printf("end\n");
  } else if (verb == "fault") {
    std::string f;
    in >> f;
    if (f == "none")
      fpga.SetFault(Fault::None);
    else if (f == "noend")
      fpga.SetFault(Fault::NoEndMark);
    else if (f == "size")
      fpga.SetFault(Fault::WrongSize);
    else if (f == "garbage")
      fpga.SetFault(Fault::Garbage);
    else
      return false;
  } else if (verb == "delay") {
    int ms = 0;
    if (!(in >> ms)) return false;
    fpga.SetDelayMs(ms);
  } else if (verb == "refuse") {
    int on = 0;
    if (!(in >> on)) return false;
    fpga.SetRefuseConfiguration(on != 0);
  } else if (verb == "requests") {
    for (const auto& r : fpga.Requests()) {
      std::string hex;
      char two[4];
      for (uint8_t b : r) {
        // Four chars hold a space, two hex digits and the terminating zero.
        std::snprintf(two, sizeof two, "%s%02X", hex.empty() ? "" : " ", b);
        hex += two;
      }
      std::printf("request %s\n", hex.c_str());
    }
    std::printf("end\n");
  } else if (verb == "image") {
    const std::vector<uint8_t> image = fpga.Image();
    // A 32-bit hash over the bytes in order, so a script can compare images without printing them.
    // An empty image prints the start value, 811C9DC5.
    uint32_t h = 2166136261U;
    for (uint8_t b : image) h = (h ^ b) * 16777619U;
    std::printf("image %zu %08X mode %u bits %u\n", image.size(), h, fpga.Mode(), fpga.WordBits());
  } else if (verb == "clear") {
    fpga.ClearRecords();
  } else if (verb == "clock") {
    std::string c;
    in >> c;
    if (c == "real")
      fpga.SetClock(Clock::RealTime);
    else if (c == "lockstep")
      fpga.SetClock(Clock::Lockstep);
    else
      return false;
  } else if (verb == "step") {
    uint32_t ticks = 1U;
    // As above, a failed read leaves 0, so a bare step is set back to one tick.
    if (!(in >> ticks)) ticks = 1U;
    fpga.Step(ticks);
  } else if (verb == "speed") {
    std::printf("speed %.3f\n", fpga.Speed());
  } else if (verb == "motion") {
    for (const MotionRecord& m : fpga.MotionLog()) std::printf("motion %u %u 0x%08X\n", m.count, m.reg, m.value);
    std::printf("end\n");
  } else if (verb == "crossings") {
    for (const Crossing& c : fpga.Crossings()) std::printf("crossing %u %u %u\n", c.id, c.target, c.count);
    std::printf("end\n");
  } else if (verb == "capture") {
    std::string what;
    in >> what;
    if (what == "delays") {
      uint32_t start = 0U, end = 0U;
      if (!(in >> start >> end)) return false;
      fpga.SetCaptureDelays(start, end);
    } else if (what == "scale") {
      double lines = 0.0;
      if (!(in >> lines) || lines <= 0.0) return false;
      fpga.SetLineScale(lines);
    } else if (what == "fault") {
      std::string side, kind, fault;
      if (!(in >> side >> kind >> fault)) return false;
      if ((side != "front" && side != "rear") || (kind != "soc" && kind != "eoc")) return false;
      PulseFault f = PulseFault::None;
      if (fault == "skip") {
        f = PulseFault::Skip;
      } else if (fault == "repeat") {
        f = PulseFault::Repeat;
      } else if (fault != "none") {
        return false;
      }
      fpga.SetPulseFault(side == "front" ? 0U : 1U,
                         kind == "soc" ? CapturePulse::StartOfCapture : CapturePulse::ImageComplete, f);
    } else {
      return false;
    }
  } else if (verb == "windows") {
    for (const CaptureWindow& w : fpga.CaptureWindows()) {
      std::printf("window %u 0x%08X %u %u %u %s\n", w.side, w.trackingId, w.onCount, w.offCount, w.lines,
                  w.open ? "open" : "closed");
    }
    std::printf("end\n");
  } else if (verb == "tray") {
    std::vector<Document> documents;
    std::string text;
    while (in >> text) {
      Document d;
      // The whole line is parsed before LoadTray, so a mistake in a later document leaves the tray
      // as it was.
      if (!ParseDocument(text, d)) return false;
      documents.push_back(d);
    }
    if (documents.empty()) return false;
    fpga.LoadTray(documents);
  } else if (verb == "uddsfull") {
    uint32_t pages = 0U;
    int never = 0;
    if (!(in >> pages >> never)) return false;
    fpga.SetUddsFullCalibration(pages, never != 0);
  } else if (verb == "multifeeds") {
    std::printf("multifeeds %u\n", fpga.MultifeedPulses());
  } else if (verb == "pod") {
    int open = 0;
    if (!(in >> open)) return false;
    fpga.SetPod(open != 0);
  } else if (verb == "paper") {
    std::string what;
    in >> what;
    if (what == "clear") {
      fpga.ClearPaper();
    } else if (what == "clearlog") {
      fpga.ClearPaperLogs();
    } else {
      return false;
    }
  } else if (verb == "documents") {
    // Indexed by the numeric value of place, so the names must stay in the enum's order.
    static const char* const kPlaces[] = {"tray", "picked", "out"};
    for (const DocumentState& d : fpga.PaperDocuments()) {
      std::printf("document %u %s %.3f\n", d.index, kPlaces[static_cast<int>(d.place)], d.lead);
    }
    std::printf("end\n");
  } else if (verb == "edges") {
    for (const PaperEdge& e : fpga.PaperEdges()) {
      std::printf("edge %u %s %s %u %.6f %llu\n", e.document, e.lead ? "lead" : "trail", e.forward ? "forward" : "back",
                  e.at.count, e.at.fraction, static_cast<unsigned long long>(e.at.tick));
    }
    std::printf("end\n");
  } else if (verb == "paperlines") {
    for (const PaperLine& l : fpga.PaperLines()) {
      std::printf("paperline %u %d %u %.6f %llu\n", l.line, l.level ? 1 : 0, l.at.count, l.at.fraction,
                  static_cast<unsigned long long>(l.at.tick));
    }
    std::printf("end\n");
  } else if (verb == "times") {
    std::vector<uint32_t> regs;
    uint32_t r = 0U;
    while (in >> r) regs.push_back(r);
    // Steady-clock nanoseconds, the same scale for all records below, so lines, pulses, crossings
    // and accesses can be put in order against each other.
    const auto ns = [](std::chrono::steady_clock::time_point t) {
      return static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    };
    for (const PaperLine& l : fpga.PaperLines()) {
      std::printf("line %u %d %u %lld\n", l.line, l.level ? 1 : 0, l.at.count, ns(l.at.when));
    }
    for (const LinePulse& p : fpga.ImageCompletePulses()) std::printf("pulse %u %lld\n", p.line, ns(p.when));
    for (const Crossing& c : fpga.Crossings()) {
      std::printf("crossing %u %u %u %lld\n", c.id, c.target, c.count, ns(c.when));
    }
    // Accesses are printed only for named registers, because Accesses would take an empty list as
    // all of them.
    if (!regs.empty()) {
      for (const Access& a : fpga.Accesses(regs)) {
        if (!a.ok) continue;  // the program saw a failure: no value it acted on
        std::printf("access %s %u %u %u %lld\n", a.write ? "write" : "read", a.reg, a.value, a.count, ns(a.when));
      }
    }
    std::printf("end\n");
  } else if (verb == "hold") {
    int on = 0;
    if (!(in >> on)) return false;
    fpga.HoldPulses(on != 0);
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Options must come in this order: --plain, then --build with its number, then a script file;
// without a file the commands come from standard input. Returns 2 for bad arguments, 1 when the
// socket cannot be opened and 0 after quit or the end of input.
int Run(int argc, char** argv) {
  Layout layout = Layout::MotionMap;
  int next = 1;
  if (argc > next && std::string(argv[next]) == "--plain") {
    layout = Layout::Plain;
    ++next;
  }
  int build = 1;
  if (argc > next + 1 && std::string(argv[next]) == "--build") {
    build = std::atoi(argv[next + 1]);
    if (build < 1 || build > 3) {
      std::fprintf(stderr, "fpgasim: --build takes 1, 2 or 3\n");
      return 2;
    }
    next += 2;
  }
  std::ifstream script;
  if (argc > next) {
    script.open(argv[next]);
    if (!script) {
      std::fprintf(stderr, "fpgasim: cannot read %s\n", argv[next]);
      return 2;
    }
  }
  std::istream& in = argc > next ? static_cast<std::istream&>(script) : std::cin;
  Fpga fpga(layout);
  // Set before Open, so no client can see the transport run with another build's values.
  fpga.SetBuild(build);
  if (!fpga.Open()) {
    std::fprintf(stderr, "fpgasim: cannot listen at %s\n", ScannerDevicePath(ScannerDevice::Spi).c_str());
    return 1;
  }
  // Printed after Open succeeded and flushed at once, so a parent process can wait for it before
  // connecting.
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "quit") break;
    bool ok = false;
    try {
      // stoul and stol throw on text that is no number; the catch turns that into an error reply
      // and the loop goes on.
      ok = Command(fpga, line);
    } catch (const std::exception&) {
      ok = false;  // a number that is none
    }
    if (ok) {
      std::printf("ok\n");
    } else {
      std::printf("error %s\n", line.c_str());
    }
    // Output to a pipe is block-buffered, so without the flush a program waiting for the reply
    // would hang.
    std::fflush(stdout);
  }
  fpga.Close();
  return 0;
}

}  // namespace fpgasim
