// The USB open's table filter, version, descriptor check, endpoint list and pipe
// mapping.
#include "hostlib/scanner/os_cosusbopen_usb.h"

#include <cstring>

#include "hostlib/runtime/os_coslog.h"

namespace {

// The BULKINTERRUPT flag makes an entry of another pipe value an interrupt line too, so a flagged
// bulk pipe goes through the same button and still-image rules in the filter.
bool IsInterruptLine(const OsUsbOpenPipe& entry) {
  return entry.eosusbpipe == OS_USBPIPE_INTERRUPT || (entry.flag & OS_USBPIPEFLAGS_BULKINTERRUPT) != 0;
}

// The number of an endpoint as the pipe table names it (an address names it too).
uint8_t Number(uint8_t endpointOrAddress) { return endpointOrAddress & 0x0F; }

// Bit 7 of a USB endpoint address is its direction: 0x81 is IN and 0x01 is OUT, yet Number gives 1
// for both, so number and direction must both be tested.
bool IsIn(const OsPortUsbEndpoint& e) { return (e.u8Address & 0x80) != 0; }

bool Matches(const OsUsbOpenPipe& entry, const OsPortUsbEndpoint& e) {
  const int32_t pipe = entry.eosusbpipe;
  // A row the filter left cleared reads as UNDEFINED and so matches no endpoint.
  if (pipe == OS_USBPIPE_UNDEFINED || pipe == OS_USBPIPE_CONTROL || pipe == OS_USBPIPE_BULKINTERRUPT) return false;
  // Only the low four bits count, so a table entry may hold either 2 or the full address 0x82.
  if (Number(e.u8Address) != Number(entry.endpoint)) return false;
  if (OsUsbIsReadPipe(pipe)) return IsIn(e) && e.u32PipeType == OS_PORT_USBPIPE_BULK;
  if (OsUsbIsWritePipe(pipe)) return !IsIn(e) && e.u32PipeType == OS_PORT_USBPIPE_BULK;
  if (pipe == OS_USBPIPE_INTERRUPT) {
    if (entry.endpoint == 0 || !IsIn(e)) return false;
    // A bulk endpoint serves the interrupt pipe only while the flag is set; OsUsbMapPipes keeps or
    // clears that flag when it converts the bulk interrupt.
    return e.u32PipeType == OS_PORT_USBPIPE_INTERRUPT ||
           (e.u32PipeType == OS_PORT_USBPIPE_BULK && (entry.flag & OS_USBPIPEFLAGS_BULKINTERRUPT) != 0);
  }
  return false;
}

}  // namespace

bool OsUsbIsReadPipe(int32_t pipe) {
  return pipe == OS_USBPIPE_BULKIN || pipe == OS_USBPIPE_IMAGEFRONT || pipe == OS_USBPIPE_IMAGEREAR ||
         pipe == OS_USBPIPE_LOCKIN || pipe == OS_USBPIPE_MGRIN;
}

// Control, interrupt and bulk-interrupt pipes are neither read nor write pipes here, so Matches
// handles them apart.
bool OsUsbIsWritePipe(int32_t pipe) {
  return pipe == OS_USBPIPE_BULKOUT || pipe == OS_USBPIPE_LOCKOUT || pipe == OS_USBPIPE_MGROUT ||
         pipe == OS_USBPIPE_BULKOUTINTERRUPT;
}

bool OsUsbUsbFilterTable(const OsUsbOpen& request, int32_t serviceMode, int32_t platform,
                         OsUsbOpenPipe table[OS_USBOPEN_PIPES]) {
  // The zeroed rows matter later: a pipe value of 0 marks a pipe that was not requested or was
  // filtered out.
  memset(table, 0, sizeof(OsUsbOpenPipe) * OS_USBOPEN_PIPES);
  const bool stillImage = request.bStillImage != 0;
  for (int i = 0; i < OS_USBOPEN_PIPES; ++i) {
    const OsUsbOpenPipe& entry = request.pipe[i];
    // An invalid value ends the table, so entries behind a gap are not taken over. The same test
    // keeps the value in range as the index into table below.
    if (entry.eosusbpipe <= OS_USBPIPE_UNDEFINED || entry.eosusbpipe >= OS_USBPIPE_LAST) break;
    const uint32_t flag = entry.flag;
    if (serviceMode != 0 && request.osusbfind.eosusbwire != OS_USBWIRE_USB && (flag & OS_USBPIPEFLAGS_REMOVEFROMNET)) {
      OS_LOG(4, "Removing wireweb endpoint...%d", entry.eosusbpipe);
      continue;
    }
    // With still image, lines flagged NOTMONITORBUTTONEVENTS go; without it, those flagged
    // MONITORBUTTONEVENTS go, and so do lines with none of the three flags. A line with PAUSE
    // alone stays in both cases, and one with both button flags is dropped in both.
    if (IsInterruptLine(entry)) {
      if ((flag & OS_USBPIPEFLAGS_MONITORBUTTONEVENTS) && !stillImage) {
        OS_LOG(1, "Removing button monitor interrupt...");
        continue;
      }
      if ((flag & OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS) && stillImage) {
        OS_LOG(1, "Removing non-button monitor interrupt...");
        continue;
      }
      if (!(flag & (OS_USBPIPEFLAGS_PAUSE | OS_USBPIPEFLAGS_MONITORBUTTONEVENTS |
                    OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS)) &&
          !stillImage) {
        OS_LOG(1, "Removing interrupt line (we don't need it)...");
        continue;
      }
    }
    if (platform == 1 && (flag & OS_USBPIPEFLAGS_REMOVEFROMWINDOWS)) {
      OS_LOG(1, "Removing endpoint on windows (OS_USBPIPEFLAGS_REMOVEFROMWINDOWS)...");
      continue;
    }
    // Rows are indexed by pipe value, not by request position, so a second entry for the same pipe
    // overwrites the first.
    OsUsbOpenPipe& slot = table[entry.eosusbpipe];
    slot.eosusbpipe = entry.eosusbpipe;
    slot.endpoint = entry.endpoint;
    slot.flag = entry.flag;
    // Bounded: the request's text need not be terminated.
    memcpy(slot.socketport, entry.socketport, sizeof slot.socketport);
    slot.socketport[sizeof slot.socketport - 1] = '\0';
  }
  bool lockEndpoint = false;
  // The request is searched, not the filtered table, so a lock pipe removed above still sets the
  // flag.
  for (int i = 0; i < OS_USBOPEN_PIPES - 1; ++i) {
    if (request.pipe[i].eosusbpipe == OS_USBPIPE_LOCKIN || request.pipe[i].eosusbpipe == OS_USBPIPE_LOCKOUT)
      lockEndpoint = true;
  }
  OS_LOG(8, "DMP : blLockEndpoint:         ....%d", lockEndpoint ? 1 : 0);
  return lockEndpoint;
}

int32_t OsUsbVersionFromAlignment(uint32_t alignment) {
  // The limits are the bulk packet sizes of USB 3 and high-speed USB 2: 512 gives 0x200, while
  // 511, or the 0 left by a failed channel check, gives 0x101.
  if (alignment >= 1024) return 0x300;
  if (alignment >= 512) return 0x200;
  OS_LOG(1, "Invalid uReadDataAlignment, assuming 64 (USB 1.1)...%u", alignment);
  return 0x101;
}

EOSSTS OsUsbCheckChannelInfo(EOSSTS status, const void* answer, uint32_t length, uint32_t* alignment) {
  *alignment = 0;
  if (status != OS_STS_SUCCESS || length != sizeof(OsPortUsbChannelInfo) || !answer) {
    OS_LOG(1, "usb>>> IOCTL_GET_CHANNEL_ALIGN_RQST failed...%d %d=%d", static_cast<int>(status),
           static_cast<int>(sizeof(OsPortUsbChannelInfo)), static_cast<int>(length));
    return OS_STS_FAIL;
  }
  OsPortUsbChannelInfo channel;
  // Copied rather than cast, because the answer buffer need not be aligned for the structure.
  memcpy(&channel, answer, sizeof channel);
  *alignment = channel.u32ReadDataAlignment;
  return OS_STS_SUCCESS;
}

EOSSTS OsUsbCheckDeviceDescriptor(EOSSTS status, const void* answer, uint32_t length) {
  // A null or empty answer yields 0, which fails the test for 18, the length byte of a USB device
  // descriptor, so the copy below is not reached.
  const uint8_t first = answer && length > 0 ? *static_cast<const uint8_t*>(answer) : 0;
  if (status != OS_STS_SUCCESS || length != sizeof(OsPortUsbDeviceDescriptor) || first != 18) {
    OS_LOG(1, "usb>>> IOCTL_GET_USB_DESCRIPTOR failed...%d %d=%d=%d", static_cast<int>(status),
           static_cast<int>(sizeof(OsPortUsbDescriptorRequest)), static_cast<int>(length), static_cast<int>(first));
    return OS_STS_FAIL;
  }
  OsPortUsbDeviceDescriptor d;
  memcpy(&d, answer, sizeof d);
  OS_LOG(8,
         "usb>>> device descriptor: bcdUSB=0x%04x class=%u/%u/%u maxpacket0=%u vid=0x%04x pid=0x%04x "
         "bcdDevice=0x%04x strings=%u/%u/%u configurations=%u",
         d.bcdUSB, d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0, d.idVendor, d.idProduct,
         d.bcdDevice, d.iManufacturer, d.iProduct, d.iSerialNumber, d.bNumConfigurations);
  return OS_STS_SUCCESS;
}

uint32_t OsUsbEndpointList(const void* answer, uint32_t length, OsPortUsbEndpoint list[kOsPortUsbMaxEndpoints]) {
  // The count itself must be present; with a shorter answer the unsigned subtraction below would
  // wrap to a huge room.
  if (!answer || length < sizeof(uint32_t)) return 0;
  const auto* bytes = static_cast<const uint8_t*>(answer);
  uint32_t count = 0;
  memcpy(&count, bytes, sizeof count);
  // Whole entries that really arrived: with 8-byte entries, 68 bytes give (68 - 4) / 8 = 8, and 20
  // bytes give 2 even if the count says 5.
  const uint32_t room = (length - sizeof(uint32_t)) / sizeof(OsPortUsbEndpoint);
  uint32_t kept = count < room ? count : room;
  if (kept > static_cast<uint32_t>(kOsPortUsbMaxEndpoints)) kept = kOsPortUsbMaxEndpoints;
  if (count > kept) OS_LOG(1, "usb>>> the device has %u endpoints, %u are used...", count, kept);
  memcpy(list, bytes + sizeof(uint32_t), kept * sizeof(OsPortUsbEndpoint));
  for (uint32_t i = 0; i < kept; ++i)
    OS_LOG(8, "usb>>> endpoint %u: type=%u address=0x%02x interval=%u maxpacket=%u", i, list[i].u32PipeType,
           list[i].u8Address, list[i].u8Interval, list[i].u16MaxPacket);
  return kept;
}

void OsUsbMapPipes(OsUsbOpenPipe table[OS_USBOPEN_PIPES], const OsPortUsbEndpoint* list, uint32_t count,
                   int32_t endpoint[OS_USBOPEN_PIPES]) {
  if (count > static_cast<uint32_t>(kOsPortUsbMaxEndpoints)) count = kOsPortUsbMaxEndpoints;
  // Index 0 is a valid endpoint, so -1 stands for none.
  for (int p = 0; p < OS_USBOPEN_PIPES; ++p) endpoint[p] = -1;
  OsUsbOpenPipe& bulkInterrupt = table[OS_USBPIPE_BULKINTERRUPT];
  if (bulkInterrupt.eosusbpipe == OS_USBPIPE_BULKINTERRUPT) {
    for (uint32_t i = 0; i < count; ++i) {
      const OsPortUsbEndpoint& e = list[i];
      if (!IsIn(e) || Number(e.u8Address) != Number(bulkInterrupt.endpoint)) continue;
      if (e.u32PipeType != OS_PORT_USBPIPE_INTERRUPT && e.u32PipeType != OS_PORT_USBPIPE_BULK) continue;
      OsUsbOpenPipe& interrupt = table[OS_USBPIPE_INTERRUPT];
      // This replaces an interrupt row the request may have filled itself; without a suitable
      // endpoint that row stays as it was.
      interrupt = bulkInterrupt;
      interrupt.eosusbpipe = OS_USBPIPE_INTERRUPT;
      // An interrupt endpoint is waited on as such; a bulk one is read.
      if (e.u32PipeType == OS_PORT_USBPIPE_INTERRUPT) interrupt.flag &= ~OS_USBPIPEFLAGS_BULKINTERRUPT;
      break;
    }
  }
  // Must come after the copy above, which reads this row.
  memset(&bulkInterrupt, 0, sizeof bulkInterrupt);
  for (uint32_t i = 0; i < count; ++i) {
    for (int32_t pipe = OS_USBPIPE_BULKIN; pipe <= OS_USBPIPE_BULKOUTINTERRUPT; ++pipe) {
      // A pipe keeps its first endpoint. If BULKIN and IMAGEFRONT both name endpoint 1, a bulk
      // 0x81 goes to BULKIN, the lower value, and IMAGEFRONT stays at -1 unless a later list entry
      // matches it too.
      if (endpoint[pipe] >= 0 || !Matches(table[pipe], list[i])) continue;
      endpoint[pipe] = static_cast<int32_t>(i);
      break;
    }
  }
}
