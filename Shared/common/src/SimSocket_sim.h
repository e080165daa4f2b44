#pragma once
// The simulation build's devices are simulator processes behind SOCK_SEQPACKET sockets.
#include <string>

// A close-on-exec connection to the simulator listening at path; -1 with errno set.
int SimSeqpacketConnect(const std::string& path);
