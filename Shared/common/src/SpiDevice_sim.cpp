// The simulated SPI device: a SOCK_SEQPACKET socket served by the FPGA simulator.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Shared/common/src/SpiDevice.h"
#include "Shared/common/src/SimSocket_sim.h"
#include "platform/qp/qf_lockstep.h"
#include "platform/settings/scanner_settings.h"

namespace {

void PutWord(uint8_t* p, uint32_t word) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(word >> (8 * i));
}

bool SendAll(int fd, const std::vector<uint8_t>& datagram) {
  ssize_t n;
  do {
    n = send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  if (static_cast<size_t>(n) != datagram.size()) {
    errno = EIO;
    return false;
  }
  return true;
}

// The answer datagram into buffer; its length or -1.
ssize_t ReceiveAnswer(int fd, uint8_t* buffer, size_t size) {
  ssize_t n;
  do {
    n = recv(fd, buffer, size, MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    errno = ECONNRESET;  // the simulator went away
    return -1;
  }
  return n;
}

// A request with a 4-byte result.
ssize_t Call(int fd, uint32_t tag, uint32_t word, const void* data, size_t length) {
  if (length > kSpiSimMaxDatagram - 8U) {
    errno = EMSGSIZE;
    return -1;
  }
  std::vector<uint8_t> datagram(8U + length);
  PutWord(datagram.data(), tag);
  PutWord(datagram.data() + 4, word);
  if (length != 0U) memcpy(datagram.data() + 8, data, length);
  if (!SendAll(fd, datagram)) return -1;
  uint8_t answer[4];
  const ssize_t n = ReceiveAnswer(fd, answer, sizeof answer);
  if (n < 0) return -1;
  if (n != 4) {
    errno = EPROTO;
    return -1;
  }
  const int32_t result =
      static_cast<int32_t>(answer[0] | answer[1] << 8 | answer[2] << 16 | static_cast<uint32_t>(answer[3]) << 24);
  if (result < 0) {
    errno = -result;
    return -1;
  }
  return result;
}

// The lockstep clock's step: the FPGA simulator moves the transport by one tick,
// fires the counters it passes and pulses their line before it answers. Runs in the
// ticker's thread only, on a connection of its own.
void StepSimulator() {
  static int fd = -1;
  if (fd < 0) fd = SimSeqpacketConnect(ScannerDevicePath(ScannerDevice::Spi));
  if (fd < 0) return;  // no simulator: nothing moves
  if (Call(fd, kSpiSimStepTag, 1U, nullptr, 0U) < 0) {
    (void)::close(fd);  // the simulator went away: try a new connection next tick
    fd = -1;
  }
}

}  // namespace

int SpiDeviceOpen() {
  QP::QF_addStepHook(&StepSimulator);  // once; used only by the lockstep clock
  return SimSeqpacketConnect(ScannerDevicePath(ScannerDevice::Spi));
}

void SpiDeviceClose(int fd) {
  if (fd >= 0) (void)::close(fd);  // the simulator sees the connection end
}

bool SpiDeviceTransfer(int fd, const uint8_t* tx, size_t txLength, uint8_t* rx, size_t rxLength) {
  if (txLength > kSpiSimMaxDatagram - 8U || rxLength > kSpiSimMaxDatagram) {
    errno = EMSGSIZE;
    return false;
  }
  std::vector<uint8_t> datagram(8U + txLength);
  PutWord(datagram.data(), kSpiSimTransferTag);
  PutWord(datagram.data() + 4, static_cast<uint32_t>(rxLength));
  if (txLength != 0U) memcpy(datagram.data() + 8, tx, txLength);
  if (!SendAll(fd, datagram)) return false;
  std::vector<uint8_t> answer(rxLength + 1U);  // one more, so a longer answer shows
  const ssize_t n = ReceiveAnswer(fd, answer.data(), answer.size());
  if (n < 0) return false;
  if (static_cast<size_t>(n) != rxLength) {
    errno = EPROTO;
    return false;
  }
  if (rxLength != 0U) memcpy(rx, answer.data(), rxLength);
  return true;
}

bool SpiDeviceSetMode(int fd, uint8_t mode) { return Call(fd, kSpiSimModeTag, mode, nullptr, 0U) >= 0; }

bool SpiDeviceSetWordBits(int fd, uint8_t bits) { return Call(fd, kSpiSimBitsTag, bits, nullptr, 0U) >= 0; }

ssize_t SpiDeviceWrite(int fd, const void* data, size_t length) { return Call(fd, kSpiSimWriteTag, 0U, data, length); }
