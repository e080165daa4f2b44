#pragma once
// Plays a byte sequence as a run of record-cache operations, the way the discovery
// monitor drives the cache with what replies carried: records of any type, adapter,
// TTL, names (from a small pool so that they meet, or raw and unterminated), TXT
// strings of any length and count; passes without records; time moving on. After each
// operation every entry is derived and checked: each text ends within its field and the
// walk ends. Shared by the fuzz target and the unit test that feeds damaged sequences.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "hostlib/port/clock.h"
#include "hostlib/scanner/os_cosdnsrecordmgr.h"

namespace dns_record_sequence {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  bool Empty() const { return m_at >= m_size; }
  uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  // A name from the pool, or raw bytes: up to 254, or 255 standing for a full field
  // without a terminator.
  void Name(char* field) {
    static const char* const kPool[] = {"_scanner._tcp.local", "MyScan._scanner._tcp.local",
                                        "Other._scanner._tcp.local", "myscan.local", "other.local"};
    const uint8_t b = Byte();
    if (b < 0xF0) {
      strcpy(field, kPool[b % (sizeof kPool / sizeof kPool[0])]);
      return;
    }
    Text(field);
  }
  void Text(char* field) {
    const uint8_t n = Byte();
    if (n == 0xFF) {
      memset(field, 'N', OS_DNS_NAME);
      return;
    }
    for (uint8_t i = 0; i < n; ++i) field[i] = static_cast<char>(Byte());
    field[n] = 0;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_at = 0;
};

template <size_t N>
bool Ends(const char (&field)[N]) {
  return memchr(field, 0, N) != nullptr;
}

// Every text of an entry ends within its field.
inline bool EntryIsSound(const OsUsbFind& e) {
  return Ends(e.szDnsSuffix) && Ends(e.szAdapterDescription) && Ends(e.szNicFriendlyName) && Ends(e.szNicGuid) &&
         Ends(e.szService) && Ends(e.szMdnsName) && Ends(e.szHost) && Ends(e.szLockPortOut) &&
         Ends(e.szDeviceFriendlyName) && Ends(e.szLockPortIn) && Ends(e.szEventPortIn) && Ends(e.szMdl) &&
         Ends(e.szMfg) && Ends(e.szSerialNumber) && Ends(e.szNetSerialNumber) &&
         e.achText[sizeof e.achText - 1] == 0;
}

// Plays the sequence; false when an entry or a walk was not sound. entries (may be
// null) counts the entries derived over all steps.
inline bool Play(const uint8_t* data, size_t size, size_t* entries = nullptr) {
  static const uint16_t kTypes[] = {OS_DNS_TYPE_A,   OS_DNS_TYPE_PTR,       OS_DNS_TYPE_TXT, OS_DNS_TYPE_AAAA,
                                    OS_DNS_TYPE_SRV, OS_DNS_TYPE_DISCARDED, 5};
  Input in(data, size);
  int64_t now = 1700000000;
  OsPortRealtimeFix(now * 1000000000);
  bool sound = true;
  size_t stored = 0;
  {
    COsDnsRecordMgr cache;
    auto record = std::make_unique<OsDnsRecord>();
    auto entry = std::make_unique<OsUsbFind>();
    // Bounded, so that a long input cannot make a slow one.
    for (int op = 0; op < 256 && !in.Empty(); ++op) {
      const uint8_t code = in.Byte();
      const uint8_t skipExpiry = (code & 0x4) != 0;
      switch (code & 0x3) {
        case 0: {
          memset(record.get(), 0, sizeof *record);
          OsDnsRecord& r = *record;
          r.usType = kTypes[in.Byte() % (sizeof kTypes / sizeof kTypes[0])];
          r.osnicaddress.ulAdapterIndex = in.Byte() % 4;
          const uint8_t ttl = in.Byte();
          r.ulTtl = ttl == 0xFF ? UINT32_MAX : ttl;
          in.Name(r.szOwner);
          switch (r.usType) {
            case OS_DNS_TYPE_A:
              for (uint8_t& b : r.data.abIpv4) b = in.Byte();
              break;
            case OS_DNS_TYPE_AAAA:
              for (uint8_t& b : r.data.abIpv6) b = in.Byte();
              break;
            case OS_DNS_TYPE_PTR:
              in.Name(r.data.szPtr);
              break;
            case OS_DNS_TYPE_SRV:
              in.Name(r.data.srv.szTarget);
              r.data.srv.usPort = in.Word();
              r.data.srv.usPriority = in.Word();
              r.data.srv.usWeight = in.Word();
              break;
            case OS_DNS_TYPE_TXT: {
              const uint8_t count = in.Byte();
              r.data.txt.ulCount = count == 0xFF ? UINT32_MAX : count;
              for (uint32_t i = 0; i < count && i < 16; ++i) in.Text(r.data.txt.aszText[i]);
              break;
            }
            default:
              break;
          }
          r.osnicaddress.eosusbwire = (code & 0x10) ? 4 : 2;
          if (code & 0x80) {
            // Adapter texts filling their fields without a terminator.
            OsNicAddress& nic = r.osnicaddress;
            memset(nic.szDnsSuffix, 'D', sizeof nic.szDnsSuffix);
            memset(nic.szAdapterDescription, 'A', sizeof nic.szAdapterDescription);
            memset(nic.szNicFriendlyName, 'F', sizeof nic.szNicFriendlyName);
            memset(nic.szNicGuid, 'G', sizeof nic.szNicGuid);
          }
          // State and seen time are the cache's: whatever the caller left there.
          r.ulState = in.Byte();
          r.llSeenTime = static_cast<int64_t>(in.Word()) << 40;
          cache.Update(record.get(), 1, skipExpiry);
          ++stored;
          break;
        }
        case 1:
          cache.Update(nullptr, 1, skipExpiry);
          break;
        case 2:
          now += in.Byte();
          OsPortRealtimeFix(now * 1000000000);
          cache.Update(nullptr, 1, 1);
          break;
        default:
          cache.Update(nullptr, 1, 1);
          break;
      }
      // Every complete instance once, each a later SRV record than the one before.
      size_t walked = 0;
      for (OsDnsRecord* srv = cache.EntryFirst("fuzz", __FILE__, __LINE__, entry.get(), 0); srv != nullptr;
           srv = cache.EntryNext(srv, entry.get())) {
        if (srv->usType != OS_DNS_TYPE_SRV || !EntryIsSound(*entry) || ++walked > stored) sound = false;
        if (entries != nullptr) ++*entries;
        if (!sound) break;
      }
      if (code & 0x8) {
        cache.UpdateAndUnlock();
      } else {
        cache.Unlock();
      }
      if (!sound) break;
    }
    (void)cache.IsEmpty();  // the lock is free again
  }
  OsPortRealtimeUnfix();
  return sound;
}

}  // namespace dns_record_sequence
