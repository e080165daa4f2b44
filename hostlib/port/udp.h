#pragma once
// One request and one reply over UDP.
#include <cstddef>
#include <cstdint>

// Resolves host, sends request to host:port and waits up to timeoutMs for one
// datagram from that peer into reply. Its size, or -1 with the last error set
// (1460 on time-out).
long OsPortUdpExchange(const char* host, uint16_t port, const void* request, size_t size, void* reply, size_t capacity,
                       int32_t timeoutMs);
