#pragma once
// The wire between the simulation build's USB transport (usbpipe_sim.cpp) and a
// simulated device that serves the still-image driver level (sim/usbdevice). The device
// folder holds, besides the "endpoints" file and one listening SOCK_SEQPACKET socket
// "ep<i>" per endpoint, a listening socket "control" for the control handle; its
// presence makes the folder such a device (without it the folder is a stream-level
// stand-in whose "ep<i>" sockets push 'D'/'Z' transfers).
//
// Every message starts with this header, little-endian; payload bytes follow it in the
// same message. Host to device: 'S' start (op, id, u32Length the bytes wanted back;
// payload the input, or a write's first bytes), 'W' more bytes of a write's data, 'C'
// cancel (id), 'K' claim, 'L' release. Device to host: 'P' the start is pending, 'E'
// failed with u32Error (at once when it answers 'S', else at completion), 'D' bytes of a
// result (appended in order), 'A' done with u32Length the count. A claim is answered 'A'
// or 'E'. The device knows the host process by the connection's peer credentials.
#include <cstdint>

struct OsPortUsbSimHeader {
  uint8_t u8Kind;
  uint8_t u8Reserved;
  uint16_t u16Op;  // EOSPORTUSBDEVICEOP on "control", EOSPORTUSBPIPEOP on "ep<i>"
  uint32_t u32Id;
  uint32_t u32Error;
  uint32_t u32Length;
};
static_assert(sizeof(OsPortUsbSimHeader) == 16, "the simulated device's header is 16 bytes");

// The payload bytes of one message, at most.
constexpr uint32_t kOsPortUsbSimChunk = 32768;
// The largest transfer the simulated device takes in one operation.
constexpr uint32_t kOsPortUsbSimMaxTransfer = 16u << 20;
// How long the host waits for the device's answer to a start, a cancel or a claim.
constexpr int kOsPortUsbSimAnswerMs = 5000;

// A test seam of the simulation build's stream level: how long a cancelled transfer
// takes to end after its cancel (0, the default: at once), as on a machine too busy to
// run the transfer's thread at once. For tests of readers that cancel and read on.
void OsPortUsbSimSetCancelDelay(uint32_t ms);
