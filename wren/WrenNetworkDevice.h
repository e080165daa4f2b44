#pragma once
// The hub's TCP agent: a pair of listening ports per device (TX carries blocks to the
// host, RX from it), the host-identifier echo that pairs one host's two connections,
// and the block header in front of every block.
//
// The listen thread pairs hosts and fills the connection slots; readers and writers
// use a slot only after TubeMaster saw its connected message. Slot bookkeeping is
// guarded by one lock, never held across I/O; the read side (undelivered bytes) and the
// write side (the outgoing header) of a slot belong to one thread each. The listen
// thread is never cancelled: `disconnect` shuts its sockets down, which ends every wait
// of the thread, and joins it.
#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/libtracelog/DebugLog.h"
#include "platform/libwreniface/CommunicationAgent.h"
#include "wren/BlockHeader.h"
#include "wren/BlockPipe.h"

// Its data ports also move blocks through a BlockPipe (PipeAgent): the payload goes
// from socket to pipe and from pipe to socket without a copy through the hub, unless
// a receive time-out is set or the log shows data (debug level).
class WrenNetworkDevice : public CommunicationAgent, public PipeAgent {
 public:
  enum NetworkDeviceType { Data = 0, Mangmt = 1, Event = 2, Lock = 3, Data2 = 4 };
  static constexpr int kSlots = 4;
  static constexpr int kIdentifierBytes = 32;
  static constexpr int kTxAcceptSeconds = 5;
  static constexpr int kRxAcceptSeconds = 30;
  static constexpr int kRxRetrySeconds = 3;
  static constexpr size_t kDumpBytes = 20;

  explicit WrenNetworkDevice(int type);
  ~WrenNetworkDevice() override;

  bool init() override;
  bool connect() override;
  void disconnect() override;
  bool open(uint32_t lockId, uint16_t connection) override;
  bool close(uint16_t connection) override;
  int read(ReadPortType port, void* buffer, uint32_t size, uint32_t* length, uint16_t connection) override;
  int write(ReadPortType port, const void* data, uint32_t size, uint32_t* written, uint16_t connection) override;
  int setReadTimeout(ReadPortType port, uint32_t milliseconds, uint16_t connection) override;
  bool getAddressList(PortAddresses* addresses) override;
  // Whether the connection a message named by its serial (word 2 of the connected and
  // disconnected messages) is the slot's connection still; a serial of 0 names none and
  // is taken as current (a message posted from elsewhere).
  bool isCurrent(uint16_t connection, uint32_t serial);
  int readToPipe(ReadPortType port, BlockPipe& block, uint32_t size, uint32_t* length, uint16_t connection) override;
  int writeFromPipe(ReadPortType port, BlockPipe& block, uint32_t* written, uint16_t connection) override;

  const char* name() const;
  uint16_t txPort() const;
  uint16_t rxPort() const;
  void setLogLevel(int level) { m_log.setLogLevel(level); }

 private:
  enum SlotState { kFree = 0, kHalfOpen = 1, kConnected = 2 };
  // A connected host's sockets. Readers and writers hold it for the length of their
  // call; `close` shuts the sockets down (which ends those calls) and the last holder
  // closes them, so a call still running never finds a number given to a connection
  // accepted meanwhile.
  struct Link {
    Link(int rx, int tx, uint32_t number) : rxSocket(rx), txSocket(tx), serial(number), undelivered(0) {}
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    const int rxSocket;
    const int txSocket;
    const uint32_t serial;              // names the connection in its messages (never 0)
    std::atomic<uint32_t> undelivered;  // read side: the rest of a block larger than a read
  };
  struct Slot {
    int state;
    sockaddr_in rxAddress;
    sockaddr_in txAddress;
    int rxSocket;
    int txSocket;
    std::shared_ptr<Link> link;  // while connected
    // Touched by TubeMaster, the listen thread and the slot's reader and writer.
    std::atomic<uint32_t> sequence;  // write side: goes on across hosts
    std::atomic<uint32_t> lockId;
    bool fullDuplex;
    std::atomic<int> logLevel;
  };

  // Where a read puts the payload, or a write takes it from: a buffer or a block pipe.
  struct Payload {
    void* buffer;
    BlockPipe* pipe;
  };
  int readBlock(ReadPortType port, Payload payload, uint32_t size, uint32_t* length, uint16_t connection);
  int writeBlock(ReadPortType port, Payload payload, uint32_t size, uint32_t* written, uint16_t connection);

  static void* networkListenThreadWrapper(void* device);
  void networkListenThread();
  // Pairs the host of rxSocket (accepted from peer); false when it was refused.
  bool pairHost(int rxSocket, const sockaddr_in& peer);
  int createListenSocket(uint16_t port, int timeoutSeconds);
  int takeFreeSlot();  // slot lock held
  void freeSlot(Slot& slot);
  void freeHalfOpenSlots();
  void sendConnected(int slot, uint32_t address, uint32_t serial);
  void sendDisconnected(int slot, int error, uint32_t serial);
  // A read or write on link failed: the disconnected message, unless the slot no longer
  // holds link (TubeMaster closed it, and a later host may hold the slot already).
  void reportFailure(uint16_t connection, const std::shared_ptr<Link>& link, int error);
  // The slot's link for the port, or null with the refusal in *error.
  std::shared_ptr<Link> linkFor(ReadPortType port, uint16_t connection, bool forWrite, int* error,
                                const char* operation);
  // The slot's link while connected, or null.
  std::shared_ptr<Link> connectedLink(uint16_t connection);
  [[nodiscard]] bool sleepSeconds(int seconds);
  void setPairing(std::atomic<int>& which, int fd);

  DebugLog m_log;
  int m_type;
  std::atomic<bool> m_started;
  pthread_t m_thread;
  std::atomic<int> m_rxListen;
  std::atomic<int> m_txListen;
  Slot m_slots[kSlots];
  int m_limit;
  // Not in the original list: the slots' lock, the sockets the listen thread is pairing
  // (so disconnect can wake it) and its stop request.
  std::mutex m_slotLock;
  std::atomic<int> m_pairingRx;
  std::atomic<int> m_pairingTx;
  std::mutex m_stopLock;
  std::condition_variable m_stopWake;
  bool m_stopping;
  bool m_threadExists;
  uint32_t m_lastSerial = 0;  // slot lock: the serial of the last connection made
};
