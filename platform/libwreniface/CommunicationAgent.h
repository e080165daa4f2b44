#pragma once
// One link of the hub with typed ports: the USB gadget, a network device or a named
// local socket. Reads and writes return 0 or an errno value; EHOSTDOWN means that
// the peer went away.
#include <cstdint>

class CommunicationAgent {
 public:
  enum ReadPortType {
    MgmtPort = 0,
    DataPort = 1,
    IpcPort = 2,
    EventPort = 3,
    LockPort = 4,
    EventRequestPort = 5,
  };
  static constexpr int kPortTypes = 6;

  // First the six receive addresses (host to scanner) by port type, then the six send
  // addresses (scanner to host); ports the agent does not serve stay 0.
  struct PortAddresses {
    uint16_t receive[kPortTypes];
    uint16_t send[kPortTypes];
  };
  static_assert(sizeof(PortAddresses) == 24, "twelve 16-bit addresses");

  CommunicationAgent() = default;
  CommunicationAgent(const CommunicationAgent&) = delete;
  CommunicationAgent& operator=(const CommunicationAgent&) = delete;

  virtual bool init() = 0;
  virtual bool connect() = 0;
  virtual void disconnect() = 0;
  virtual bool open(uint32_t lockId, uint16_t connection) = 0;
  virtual bool close(uint16_t connection) = 0;
  virtual int read(ReadPortType port, void* buffer, uint32_t size, uint32_t* length, uint16_t connection) = 0;
  virtual int write(ReadPortType port, const void* data, uint32_t size, uint32_t* written, uint16_t connection) = 0;
  virtual int setReadTimeout(ReadPortType port, uint32_t milliseconds, uint16_t connection) {
    (void)port;
    (void)milliseconds;
    (void)connection;
    return 0;
  }
  virtual bool getAddressList(PortAddresses* addresses) {
    (void)addresses;
    return false;
  }
  virtual ~CommunicationAgent() = default;
};
