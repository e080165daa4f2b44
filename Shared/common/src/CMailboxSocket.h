#pragma once
// The socket link of a mailbox actor: one event per message over a named local
// socket (libsockbridge), one connection thread per link that connects or waits for
// a connection, reads whole messages, hands each to the actor and reconnects after
// the peer goes. Designators and names are the table of MailboxDesignators.h.
//
// A server serves every client connected to it at once: the thread waits on all of
// them and on the listening socket together and hands the messages over one at a time
// in the order they are read, so a client that stays connected without sending (or
// one that is slow to send) never holds another sender back. The link is up (ready)
// while at least one client is connected. A write goes to the client whose message was
// read last (the one a reply is for), before any message to the client connected
// first; a client that has gone is passed over for the next one.
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Shared/common/src/CMailboxHw.h"
#include "platform/libsockbridge/UnixCommDevice.h"
#include "platform/libsockbridge/UnixCommHost.h"

class CMailboxSocket : public CMailboxHw {
 public:
  static constexpr uint32_t kReceiveBufferSize = 2097152U;
  static constexpr unsigned kRetryDelayMs = 250U;  // a client's pause between connects

  // Reports a connection thread that ended for good (event 14 with its designator)
  // to the program's mailbox toward the image-processing controller; the program
  // installs it. With none installed the report is the console line of a send to
  // no mailbox.
  typedef void (*EndReport)(uint32_t designator);
  static void SetEndReport(EndReport report);

  CMailboxSocket();
  // Stops the connection thread and waits for it (it looks at the stop request at
  // least once a second), then closes the connection. The owner must still exist.
  ~CMailboxSocket();
  CMailboxSocket(const CMailboxSocket&) = delete;
  CMailboxSocket& operator=(const CMailboxSocket&) = delete;

  // One message of total bytes from data (length must equal total: a socket takes
  // an event whole). Returns total, or 0 when the write failed; a write with no
  // connection fails with 107.
  uint32_t Write(const uint8_t* data, uint32_t length, uint32_t total) final;
  void Read(const uint8_t** data, uint32_t* length, uint32_t* total) final;
  void Release() final;
  // Binds to the socket of designator's link and, with an owner, starts the
  // connection thread. False for a designator without a socket link, a failed bind
  // or a thread that cannot be made.
  bool Initialize(QP::QActive* owner, uint32_t designator) final;

  uint32_t designator() const { return m_designator; }

 private:
  static void* ThreadEntry(void* arg);
  void ConnectionThread();
  // A client's connection: connect, read until it ends; the status that ended it.
  int Connect();
  int ReadMessages();
  // The server: serve the connected clients until the last has gone (112, or the
  // status of the last connection's failed read) or a read fails unexpectedly (that
  // status, every connection closed).
  int ServeClients();
  // Hands the message just read to the owner and waits for its release.
  void HandOver(uint32_t length);
  void Disconnect();
  void PostToOwner(const QP::QEvt* event, const char* failure);
  bool StartThread();
  uint32_t WriteToClients(const uint8_t* data, uint32_t total, int& status);

  // A server's connected client.
  struct Peer {
    int descriptor;
    uint64_t lastMessage;  // number of its last message read, 0 before the first
    bool gone;             // a write found it gone: passed over until it is closed
  };

  UnixCommHost m_client;
  UnixCommDevice m_server;
  bool m_isServer;
  std::vector<Peer> m_peers;  // the server's connections, in the order accepted
  uint64_t m_messages;        // messages the server has read (numbers lastMessage)
  bool m_clientOpen;          // the client's connection is up
  QP::QActive* m_owner;
  uint32_t m_designator;
  pthread_t m_thread;
  bool m_threadStarted;
  std::unique_ptr<uint8_t[]> m_buffer;
  uint32_t m_receivedLength;
  sem_t m_release;
  // Held for a write and for closing and resetting the connection (and for the
  // server's list of connections), so a write never reaches a descriptor number that
  // was closed and reused meanwhile.
  std::mutex m_connectionLock;
  std::atomic<bool> m_stopping;
};
