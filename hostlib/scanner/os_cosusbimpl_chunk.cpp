// The connection's transfer chunk size and its device information, and the two copy
// routines of device records.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/scanner/os_cosusbioctl.h"
#include "hostlib/system/os_cossocket.h"

namespace {

constexpr uint64_t kChunkUsb11 = 262144;
constexpr uint64_t kChunkTwoImagePipes = 2097152;
constexpr uint64_t kChunkUsb = 4194304;
constexpr uint64_t kChunkSocket = 1048576;
constexpr uint64_t kChunk1394 = 2097152;
constexpr uint32_t kDeviceInfoNeed = 8192;

// A negative value: no override.
std::atomic<int64_t> g_freeEntriesOverride{-1};

// A configured chunk: a number of 32 bits (0 when absent or no number).
uint32_t ForcedChunk(uint32_t tag) {
  const char* text = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, tag) : nullptr;
  return static_cast<uint32_t>(strtoul(text != nullptr ? text : "", OsCfgEndPtr(), 0));
}

// Replaces every "\n" + tabs + "<" by the same with one tab less.
void RemoveIndent(char* text, const char* from, const char* to) {
  const size_t fromLength = strlen(from);
  const size_t toLength = strlen(to);
  char* at = text;
  while ((at = strstr(at, from)) != nullptr) {
    memmove(at + toLength, at + fromLength, strlen(at + fromLength) + 1);
    memcpy(at, to, toLength);
    at += toLength;
  }
}

}  // namespace

void OsUsbOverrideFreeSystemPageTableEntries(int64_t value) { g_freeEntriesOverride = value; }

uint32_t OsUsbFreeSystemPageTableEntries() {
  // Linux maps what a transfer locks without a fixed table of system page entries, so
  // there is no shortage to report: plenty, as when the count may not be read.
  const int64_t forced = g_freeEntriesOverride.load();
  const uint32_t entries = forced >= 0 ? static_cast<uint32_t>(forced) : 0xFFFFFFFFu;
  OS_LOG(4, "Free System Page Table Entries...%u", entries);
  return entries;
}

OsUsbFind* OsUsbCopyDeviceEntry(OsUsbFind* a_pdest, const OsUsbFind* a_psrc) {
  if (a_pdest != nullptr && a_psrc != nullptr && a_pdest != a_psrc) *a_pdest = *a_psrc;
  return a_pdest;
}

OsUsbInfo* OsUsbCopyDeviceInfo(OsUsbInfo* a_pdest, const OsUsbInfo* a_psrc) {
  // The handle values are copied, not duplicated: the copy is a view of the same pipes.
  if (a_pdest != nullptr && a_psrc != nullptr && a_pdest != a_psrc) *a_pdest = *a_psrc;
  return a_pdest;
}

bool COsUsbImpl::HasOpenPipe(int32_t pipe) const {
  for (const OsUsbOpenPipe& entry : m_osusbopen.pipe)
    if (entry.eosusbpipe == pipe) return true;
  return false;
}

uint64_t COsUsbImpl::SetBufferSizes(int32_t a_eosusbwire, bool a_blCached) {
  // A reader and a writer of one connection ask at once: the kept value is read and
  // written whole.
  const uint64_t kept = __atomic_load_n(&m_u64MaxChunkSize, __ATOMIC_ACQUIRE);
  if (a_blCached && kept != 0) return kept;
  const OsUsbFind& entry = m_posusbinfo != nullptr ? m_posusbinfo->osusbfind : m_osusbopen.osusbfind;
  switch (a_eosusbwire) {
    case OS_USBWIRE_USB: {
      uint64_t chunk = ForcedChunk(OS_CFGTAG_FORCEMAXCHUNKUSB);
      if (chunk == 0) {
        if (entry.eosusbversion <= 0x101)
          chunk = kChunkUsb11;
        else if (HasOpenPipe(OS_USBPIPE_IMAGEFRONT) && HasOpenPipe(OS_USBPIPE_IMAGEREAR))
          chunk = kChunkTwoImagePipes;
        else
          chunk = kChunkUsb;
      }
      OS_LOG(4, "usb>>> chunk size...%u", static_cast<uint32_t>(chunk));
      if (!HasOpenPipe(OS_USBPIPE_BULKIN) && !HasOpenPipe(OS_USBPIPE_LOCKIN) && !HasOpenPipe(OS_USBPIPE_MGRIN) &&
          !HasOpenPipe(OS_USBPIPE_IMAGEFRONT) && !HasOpenPipe(OS_USBPIPE_IMAGEREAR)) {
        // Nothing is read in chunks: the value is answered once and not kept.
        __atomic_store_n(&m_u64MaxChunkSize, static_cast<uint64_t>(0), __ATOMIC_RELEASE);
        OS_LOG(4, "Chunk size...%u", static_cast<uint32_t>(chunk));
        return chunk;
      }
      const uint32_t free = OsUsbFreeSystemPageTableEntries();
      if (m_blNoSystemResources || free < 5000) {
        if (chunk > kChunkUsb11) chunk = kChunkUsb11;
      } else if (free < 10000) {
        if (chunk > kChunkTwoImagePipes) chunk = kChunkTwoImagePipes;
      }
      OS_LOG(4, "Chunk size...%u", static_cast<uint32_t>(chunk));
      __atomic_store_n(&m_u64MaxChunkSize, static_cast<uint64_t>(chunk), __ATOMIC_RELEASE);
      return chunk;
    }
    case OS_USBWIRE_ETHER:
    case OS_USBWIRE_WIFI:
    case OS_USBWIRE_STATICIP: {
      const uint32_t forced = ForcedChunk(OS_CFGTAG_FORCEMAXCHUNKSOCKET);
      if ((forced & 0x80000000u) != 0) {
        __atomic_store_n(&m_u64MaxChunkSize, static_cast<uint64_t>(forced & 0x7FFFFFFFu), __ATOMIC_RELEASE);
        return forced & 0x7FFFFFFFu;
      }
      uint64_t chunk = forced != 0 ? forced : kChunkSocket;
      int32_t send = 0;
      int32_t receive = 0;
      COsSocket* socket = m_posusbinfo != nullptr ? m_posusbinfo->apossocket[OS_USBPIPE_BULKIN] : nullptr;
      if (socket != nullptr && socket->GetBufferSizes(&send, &receive) == OS_STS_SUCCESS) {
        // The system reports twice the size it was given (the other half is its own
        // bookkeeping): what is set is half of what was read, and what was granted for
        // data is half of what is read.
        const int32_t request = chunk > 0x3FFFFFFF ? 0x3FFFFFFF : static_cast<int32_t>(chunk);
        if (socket->SetBufferSizes(send / 2, request) != OS_STS_SUCCESS) {
          if (socket->SetBufferSizes(send / 2, receive / 2) != OS_STS_SUCCESS)
            OS_LOG(1, "usb>>> SetBufferSizes could not put the old sizes back...");
          OS_LOG(1, "usb>>> SetBufferSizes failed for %d", static_cast<int32_t>(chunk));
        } else if (socket->GetBufferSizes(&send, &receive) == OS_STS_SUCCESS) {
          const uint64_t granted = receive > 0 ? static_cast<uint64_t>(receive) / 2 : 0;
          if (granted != 0 && granted < chunk) chunk = granted;
        }
      }
      OS_LOG(4, "usb>>> chunk size...%u (%u/%u)", static_cast<uint32_t>(chunk), static_cast<uint32_t>(send),
             static_cast<uint32_t>(receive));
      __atomic_store_n(&m_u64MaxChunkSize, static_cast<uint64_t>(chunk), __ATOMIC_RELEASE);
      return chunk;
    }
    case OS_USBWIRE_1394: {
      uint64_t chunk = ForcedChunk(OS_CFGTAG_FORCEMAXCHUNK1394);
      if (chunk == 0) chunk = kChunk1394;
      OS_LOG(4, "usb>>> chunk size...%u", static_cast<uint32_t>(chunk));
      __atomic_store_n(&m_u64MaxChunkSize, static_cast<uint64_t>(chunk), __ATOMIC_RELEASE);
      return chunk;
    }
    default: OS_LOG(1, "unrecognized eosusbwire...%d", a_eosusbwire); return 0;
  }
}

EOSSTS COsUsbImpl::GetDeviceInfo(void* a_pvData, uint32_t a_u32Size, uint32_t* a_pu32Count) {
  if (a_pvData == nullptr || a_u32Size == 0) {
    if (a_pu32Count != nullptr) *a_pu32Count = kDeviceInfoNeed;
    return OS_STS_SUCCESS;
  }
  OsUsbFind entry;
  (void)OsUsbCopyDeviceEntry(&entry, m_posusbinfo != nullptr ? &m_posusbinfo->osusbfind : &m_osusbopen.osusbfind);
  entry.bComplete = 1;
  char* text = static_cast<char*>(a_pvData);
  memset(text, 0, a_u32Size);
  const EOSSTS written = COsDeviceList::CreateDeviceList(nullptr, false, &entry, text, a_u32Size, nullptr, false);
  if (text[0] != '\0') {
    // One level of indentation less: the element stands alone, not inside a list.
    RemoveIndent(text, "\n\t<", "\n<");
    RemoveIndent(text, "\n\t\t<", "\n\t<");
    RemoveIndent(text, "\n\t\t\t<", "\n\t\t<");
  }
  if (a_pu32Count != nullptr) *a_pu32Count = static_cast<uint32_t>(strlen(text)) + 1;
  if (written != OS_STS_SUCCESS) {
    // A cut element is no device information: the caller learns the size it needs.
    OS_LOG(1, "GetDeviceInfo: the buffer is too small...%u", a_u32Size);
    if (a_pu32Count != nullptr) *a_pu32Count = kDeviceInfoNeed;
    return OS_STS_FAIL;
  }
  OS_LOG(4, "GetDeviceInfo: <%s>", text);
  return OS_STS_SUCCESS;
}

bool COsUsbImpl::IoctlValueSizesOk(bool retry, const void* command, uint32_t commandSize, const void* data,
                                   uint32_t dataSize) {
  const char* kind = retry ? "retry" : "timeout";
  const char* words = retry ? "eight" : "four";
  const uint32_t size = retry ? 8 : 4;
  if (command != nullptr && commandSize != size) {
    OS_LOG(1, "usb>>> %s command value must be exactly %s bytes in size...%d", kind, words, commandSize);
    return false;
  }
  if (data != nullptr && dataSize != size) {
    OS_LOG(1, "usb>>> %s data return must be exactly %s bytes in size...%d", kind, words, dataSize);
    return false;
  }
  return true;
}

bool COsUsbImpl::IoctlChunkCode(int32_t code, int32_t pipe, void* data, uint32_t dataSize, uint32_t* count,
                                EOSSTS* status) {
  switch (code) {
    case OS_USBIOCTL_SETMINIMUMDATAXFER:
      if (data != nullptr && dataSize != 4) {
        OS_LOG(1, "usb>>> minimumdataxfer must be 4 bytes in size...%d", dataSize);
        *status = OS_STS_FAIL;
        return true;
      }
      if (data != nullptr) memcpy(&m_lDeviceChunkSize, data, 4);
      *count = dataSize;
      *status = OS_STS_SUCCESS;
      return true;

    case OS_USBIOCTL_GETCHUNKSIZEBULKIN:
    case OS_USBIOCTL_GETCHUNKSIZEBULKOUT:
    case OS_USBIOCTL_GETCHUNKSIZECONTROL:
    case OS_USBIOCTL_GETCHUNKSIZEIMAGEFRONT:
    case OS_USBIOCTL_GETCHUNKSIZEIMAGEREAR:
    case OS_USBIOCTL_GETCHUNKSIZEINTERRUPT: {
      *status = OS_STS_SUCCESS;
      if (data == nullptr) {
        *count = dataSize;
        return true;
      }
      if (dataSize != 4 && dataSize != 8) {
        OS_LOG(1, "usb>>> getchunksize data return must be 4 or 8 bytes in size...%d", dataSize);
        *status = OS_STS_FAIL;
        return true;
      }
      const uint64_t size = pipe == OS_USBPIPE_CONTROL     ? 4096
                            : pipe == OS_USBPIPE_INTERRUPT ? 8
                                                           : SetBufferSizes(m_posusbinfo->osusbfind.eosusbwire, true);
      if (dataSize == 8) {
        memcpy(data, &size, 8);
      } else {
        const uint32_t low = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
        memcpy(data, &low, 4);
      }
      *count = dataSize;
      return true;
    }

    case OS_USBIOCTL_SCANBEGIN:
      (void)SetBufferSizes(m_posusbinfo->osusbfind.eosusbwire, false);  // kept for the next transfer
      *count = 8;
      *status = OS_STS_SUCCESS;
      return true;

    case OS_USBIOCTL_DEVICEINFO: *status = GetDeviceInfo(data, dataSize, count); return true;

    default: return false;
  }
}
