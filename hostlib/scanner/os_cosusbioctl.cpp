// Names, dump tags and the transfer trace of the I/O-control requests.
#include "hostlib/scanner/os_cosusbioctl.h"

#include <cstring>
#include <exception>

#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosstring.h"

namespace {

// Turns I/O-control codes into log text and writes the trace of a transfer. TraceIoctl logs the
// arguments and hands the request and data bytes to Dump, which formats them as one hex line
// behind a tag. Request tags come from a constant table indexed by the code, result tags from a
// switch that also looks at the direction of a control request. OsUsbIoctlPipe stands apart from
// the trace and maps a code to a pipe number. The global log decides whether anything is written
// and how many bytes a dump shows.
struct IoctlText {
  const char* name;
  const char* tag;
};
const IoctlText kTexts[] = {
    {"undefined", "USB???:"},
    {"bulkin", "USBBIN:"},
    {"bulkout", "USBBOU:"},
    {"control", "USBCTL:"},
    {"imagefront", "USBIMF:"},
    {"imagerear", "USBIMR:"},
    {"interrupt", "USBINT:"},
    {"canceliobulkin", "USBCIN:"},
    {"canceliobulkout", "USBCOU:"},
    {"canceliocontrol", "USBCCT:"},
    {"cancelioimagefront", "USBCIF:"},
    {"cancelioimagerear", "USBCIR:"},
    {"canceliointerrupt", "USBCIT:"},
    {"timeoutbulkin", "USBTCI:"},
    {"timeoutbulkout", "USBTCO:"},
    {"timeoutcontrol", "USBTCC:"},
    {"timeoutimagefront", "USBTCF:"},
    {"timeoutimagerear", "USBTCR:"},
    {"timeoutinterrupt", "USBTCT:"},
    {"resetall", "USBRST:"},
    {"scsiin", "SCSIIN:"},
    {"scsiout", "SCSIOU:"},
    {"retrybulkin", "USBRTI:"},
    {"retrybulkout", "USBRTO:"},
    {"retrycontrol", "USBRTC:"},
    {"retryimagefront", "USBRTF:"},
    {"retryimagerear", "USBRTR:"},
    {"retryinterrupt", "USBRTT:"},
    {"getchunksizebulkin", "USBCZI:"},
    {"getchunksizebulkout", "USBCZO:"},
    {"getchunksizecontrol", "USBCZC:"},
    {"getchunksizeimagefront", "USBCZF:"},
    {"getchunksizeimagerear", "USBCZR:"},
    {"getchunksizeinterrupt", "USBCZT:"},
    {"scanbegin", "USBSBN:"},
    {"???", "USB???:"},
    {"???", "USB???:"},
    {"???", "USB???:"},
    {"???", "USB???:"},
    {"deviceinfo", "USBNFO:"},
    {"setminimumdataxfer", "USBMDX:"},
    {"bulkinvariable", "USBXIN:"},
    {"imagefrontvariable", "USBXMF:"},
    {"imagerearvariable", "USBXMR:"},
    {"lockin", "USBLKI:"},
    {"lockout", "USBLKO:"},
    {"mgrin", "USBMGI:"},
    {"mgrout", "USBMGO:"},
    {"canceliolockin", "USBCLI:"},
    {"canceliolockout", "USBCLO:"},
    {"canceliomgrin", "USBCMI:"},
    {"canceliomgrout", "USBCMO:"},
    {"bulkoutinterrupt", "USBBKI:"},
    {"canceliobulkoutinterrupt", "USBCKI:"},
};
// Catches a missing or surplus row, but not two rows that were swapped.
static_assert(sizeof kTexts / sizeof kTexts[0] == OS_USBIOCTL_LAST, "one text per value");

// Writes, cancels and host-to-device requests have no data to show once they completed.
bool IsOutgoing(int32_t ioctl, const void* request, uint32_t requestLength) {
  switch (ioctl) {
    case OS_USBIOCTL_BULKOUT:
    case OS_USBIOCTL_LOCKOUT:
    case OS_USBIOCTL_MGROUT:
    case OS_USBIOCTL_BULKOUTINTERRUPT: return true;
    case OS_USBIOCTL_CONTROL:
      // Bit 7 of the first setup byte gives the direction: 0x40 is host-to-device and counts as
      // outgoing, 0xC0 is device-to-host and does not. Without a request the direction is unknown
      // and outgoing is assumed.
      return requestLength == 0 || request == nullptr || (static_cast<const uint8_t*>(request)[0] & 0x80) == 0;
    default:
      return (ioctl >= OS_USBIOCTL_CANCELIOBULKIN && ioctl <= OS_USBIOCTL_CANCELIOINTERRUPT) ||
             (ioctl >= OS_USBIOCTL_CANCELIOLOCKIN && ioctl <= OS_USBIOCTL_CANCELIOMGROUT) ||
             ioctl == OS_USBIOCTL_CANCELIOBULKOUTINTERRUPT;
  }
}

void Dump(const char* tag, const void* bytes, uint32_t length) {
  // The line buffer is 2,048 bytes: the tag and " %02x" per byte, cut to the display length.
  char line[2048];
  SStrCpy(line, sizeof line, tag);
  const long display = g_poslog != nullptr ? g_poslog->GetDebugDisplayLength() : 0;
  uint32_t count = length;
  // A negative display length sets no limit; zero, also used when there is no log object, leaves
  // the tag alone on the line.
  if (display >= 0 && static_cast<unsigned long>(display) < count) count = static_cast<uint32_t>(display);
  // One byte is kept for the terminator and a dumped byte takes three characters: with a
  // 7-character tag, (2047 - 7) / 3 = 680 bytes fit.
  const size_t room = (sizeof line - 1 - strlen(line)) / 3;
  if (count > room) count = static_cast<uint32_t>(room);
  size_t at = strlen(line);
  static const char kHex[] = "0123456789abcdef";
  const uint8_t* b = static_cast<const uint8_t*>(bytes);
  for (uint32_t i = 0; i < count; ++i) {
    line[at++] = ' ';
    // High half first, so 0x3f is written as " 3f".
    line[at++] = kHex[b[i] >> 4];
    line[at++] = kHex[b[i] & 15];
  }
  line[at] = '\0';
  OS_LOG(128, "%s", line);
}

}  // namespace

const char* OsUsbIoctlName(int32_t ioctl) {
  if (ioctl < 0 || ioctl >= OS_USBIOCTL_LAST) return "???";
  return kTexts[ioctl].name;
}

const char* OsUsbIoctlRequestTag(int32_t ioctl) {
  if (ioctl < 0 || ioctl >= OS_USBIOCTL_LAST) return "USB???:";
  return kTexts[ioctl].tag;
}

const char* OsUsbIoctlResultTag(int32_t ioctl, const void* request, uint32_t requestLength) {
  switch (ioctl) {
    case OS_USBIOCTL_BULKIN:
    case OS_USBIOCTL_IMAGEFRONT:
    case OS_USBIOCTL_IMAGEREAR:
    case OS_USBIOCTL_INTERRUPT:
    case OS_USBIOCTL_LOCKIN:
    case OS_USBIOCTL_MGRIN: return "USBGET:";
    case OS_USBIOCTL_CONTROL:
      // Same direction test as in IsOutgoing, with a missing request again taken as outgoing. Both
      // tags also serve in kTexts as request tags of the bulk cancels 7 and 8.
      return requestLength != 0 && request != nullptr && (static_cast<const uint8_t*>(request)[0] & 0x80) != 0
                 ? "USBCIN:"
                 : "USBCOU:";
    case OS_USBIOCTL_RESETALL: return "USBRST:";
    case OS_USBIOCTL_SCSIIN: return "SCSIIN:";
    case OS_USBIOCTL_SCSIOUT: return "SCSIOU:";
    case OS_USBIOCTL_SETMINIMUMDATAXFER: return "USBMDX:";
    case OS_USBIOCTL_BULKINVARIABLE:
    case OS_USBIOCTL_IMAGEFRONTVARIABLE:
    case OS_USBIOCTL_IMAGEREARVARIABLE: return "USBXET:";
    default:
      if (ioctl == OS_USBIOCTL_BULKOUT || ioctl == OS_USBIOCTL_LOCKOUT || ioctl == OS_USBIOCTL_MGROUT ||
          (ioctl >= OS_USBIOCTL_CANCELIOBULKIN && ioctl <= OS_USBIOCTL_CANCELIOINTERRUPT) ||
          (ioctl >= OS_USBIOCTL_CANCELIOLOCKIN && ioctl <= OS_USBIOCTL_CANCELIOBULKOUTINTERRUPT))
        return "USBPUT:";
      return "USB???:";
  }
}

void TraceIoctl(int phase, int32_t ioctl, const void* request, uint32_t requestLength, const void* data,
                uint32_t dataLength, int32_t timeout, int32_t timeoutSecond) {
  // Leaves before any formatting, so a transfer costs little while logging is off.
  if (g_poslog == nullptr || OsLogGetLevel() == 0) return;
  try {
    if (phase == OS_USBTRACE_REQUEST || phase == OS_USBTRACE_OUTGOING) {
      OS_LOG(4, "");
      OS_LOG(128, "USBARG: ioctl:%s cmd:%p/%d data:%p/%d timeout:%d/%d", OsUsbIoctlName(ioctl), request,
             static_cast<int>(requestLength), data, static_cast<int>(dataLength), timeout, timeoutSecond);
      if (request != nullptr && requestLength != 0) Dump(OsUsbIoctlRequestTag(ioctl), request, requestLength);
    }
    if ((phase == OS_USBTRACE_COMPLETION || phase == OS_USBTRACE_OUTGOING) && data != nullptr && dataLength != 0) {
      // On completion, the data of outgoing requests is left out; phase 3 shows it before the
      // transfer runs.
      if (phase == OS_USBTRACE_OUTGOING || !IsOutgoing(ioctl, request, requestLength))
        Dump(OsUsbIoctlResultTag(ioctl, request, requestLength), data, dataLength);
    }
  } catch (...) {
    // An exception from the trace above ends here, so that logging does not break off the caller's
    // transfer.
    OS_LOG(1, "usb>>> exception thrown during logging...");
  }
}

int32_t OsUsbIoctlPipe(int32_t code) {
  // Indexed by code like kTexts, but sized by OS_USBIOCTL_LAST: a code added without an entry here
  // compiles and yields 0. A cancel shares the pipe of its transfer, so 44 and 48 both give 8.
  static const int8_t kPipes[OS_USBIOCTL_LAST] = {0, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4,  5,  6, 1, 2,  3,  4,  5,
                                                  6, 3, 3, 3, 1, 2, 3, 4, 5, 6, 1,  2,  3, 4, 5,  6,  3,  3,
                                                  3, 3, 3, 3, 1, 1, 4, 5, 8, 9, 10, 11, 8, 9, 10, 11, 12, 12};
  return code > 0 && code < OS_USBIOCTL_LAST ? kPipes[code] : 0;
}
