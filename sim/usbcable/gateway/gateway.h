#pragma once
// The cable's test HTTP gateway (`usbcable --http`): it opens the cable's host device
// with the host library's web-API channel and passes each HTTP request of a client on
// loopback through it as one frame, so `curl` drives the path a host program takes.
#include <string>

#include "sim/usbcable/gateway/http_head.h"

namespace usbcable {

// The status line and the reply a channel outcome gives the client: code and reason.
struct HttpAnswer {
  int code;
  const char* reason;
};
HttpAnswer AnswerFor(int channelStatus);

// usbcable --http HOST_FOLDER CONFIGURATION DEVICE_CONFIGURATION [PORT [TIMEOUT_MS]]
int RunGateway(int argc, char** argv);

}  // namespace usbcable
