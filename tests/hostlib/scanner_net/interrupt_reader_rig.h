#pragma once
// The network interrupt reader on bytes of the caller's: a loopback connection of its own
// is the interrupt pipe's socket, the bytes arrive on it and its peer then ends it. One
// interrupt request with an output buffer of exactly the given size; the reader runs until
// it ends (the end of the bytes ends it at the latest). Used by the fuzz target of the
// reader and by the test that feeds it every prefix of valid blocks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/system/os_cossocket.h"
#include "hostlib/system/os_costhread.h"

struct InterruptReaderRun {
  bool ended = false;                      // the reader ended within the limit
  std::vector<OsUsbCallbackInfo> records;  // what the transfer callback was given
  std::vector<uint32_t> counts;            // the byte count of each record
};

namespace interrupt_reader_rig {

struct Context {
  std::mutex mutex;
  InterruptReaderRun* run;
  uint32_t outputSize;
};

// The context value is only 32 bits in the record: the rig's context is process-wide.
inline Context* g_context = nullptr;

inline EOSSTS Record(void* argument) {
  const OsUsbCallbackInfo* record = static_cast<const OsUsbCallbackInfo*>(argument);
  std::lock_guard<std::mutex> guard(g_context->mutex);
  uint32_t count = 0;
  memcpy(&count, record->abInterrupt + 28, 4);
  if (count > g_context->outputSize) abort();  // never more than the buffer
  g_context->run->records.push_back(*record);
  g_context->run->counts.push_back(count);
  return OS_STS_SUCCESS;
}

}  // namespace interrupt_reader_rig

// limitMs bounds the wait for the reader's end; timeoutMs is the pipe's read time-out.
inline InterruptReaderRun RunInterruptReader(const uint8_t* bytes, size_t length, uint32_t outputSize,
                                             int32_t timeoutMs = 2000, int limitMs = 20000) {
  InterruptReaderRun run;
  COsSocket* listener = new COsSocket;
  char host[64];
  char port[16];
  if (listener->SocketCreate("127.0.0.1", "0", OS_SOCKETTYPE_TCP, "irq") != OS_STS_SUCCESS ||
      listener->Listen(1) != OS_STS_SUCCESS ||
      listener->GetAddress(host, sizeof host, port, sizeof port) != OS_STS_SUCCESS) {
    delete listener;
    return run;
  }
  const int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(atoi(port)));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (connect(peer, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listener->Accept(2000, nullptr, nullptr) != OS_STS_SUCCESS) {
    close(peer);
    delete listener;
    return run;
  }
  // The kernel buffers hold what the tests and seeds send.
  if (length != 0 && send(peer, bytes, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) abort();
  shutdown(peer, SHUT_WR);

  interrupt_reader_rig::Context context;
  context.run = &run;
  context.outputSize = outputSize;
  interrupt_reader_rig::g_context = &context;
  OsUsbInfo info{};
  info.osusbfind.eosusbwire = OS_USBWIRE_ETHER;
  info.eosusbconnection = OS_USBCONNECTION_CONNECTED;
  COsUsb owner;
  COsUsbImpl* impl = new COsUsbImpl(&owner, nullptr, nullptr, nullptr, "", false, 2, nullptr, nullptr, nullptr, nullptr,
                                    0, nullptr, 0, false);
  owner.SetImpl(impl);
  impl->m_posusbinfo = &info;
  impl->m_lIsOpen = 1;
  impl->m_osusbopen.pipe[OS_USBPIPE_INTERRUPT].eosusbpipe = OS_USBPIPE_INTERRUPT;
  impl->m_alTimeout[OS_USBPIPE_INTERRUPT] = timeoutMs;
  // The record owns the socket: a reader that loses its framing drops it.
  info.apossocket[OS_USBPIPE_INTERRUPT] = listener;
  (void)impl->SetCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_TRANSFER, interrupt_reader_rig::Record, nullptr);
  impl->ResetInterruptRequest(OS_USBPIPE_INTERRUPT);
  impl->m_interruptinfo.reset(new OsUsbInfo(info));  // as the open hands it to the thread
  COsThread* thread = new COsThread;
  impl->m_posthreadInterrupt = thread;
  std::unique_ptr<uint8_t[]> output(new uint8_t[outputSize]);
  if (thread->Start("InterruptThread", OsUsbInterruptThreadFriend, &impl->m_interruptrequest) == OS_STS_SUCCESS) {
    while (!__atomic_load_n(&impl->m_vblInterruptStarted, __ATOMIC_ACQUIRE) && thread->GetState() != 3)
      std::this_thread::yield();
    if (impl->HandInterruptRequest(OS_USBPIPE_INTERRUPT, nullptr, 0, output.get(), outputSize, false, 0) ==
        OS_STS_SUCCESS) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
      while (thread->GetState() != 3 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      run.ended = thread->GetState() == 3;
    }
  }
  // A reader still reading is woken by the cancel and then stopped.
  if (COsSocket* socket = info.apossocket[OS_USBPIPE_INTERRUPT]) socket->Cancel();
  (void)thread->Stop(false, 20000);  // always 0
  delete thread;
  impl->m_posthreadInterrupt = nullptr;
  delete info.apossocket[OS_USBPIPE_INTERRUPT];
  info.apossocket[OS_USBPIPE_INTERRUPT] = nullptr;
  impl->m_posusbinfo = nullptr;
  owner.SetImpl(nullptr);
  delete impl;
  interrupt_reader_rig::g_context = nullptr;
  close(peer);
  return run;
}
