// The multicast DNS sockets: one receive socket and one send socket per adapter
// address, the list that keeps them, and the queries and replies that go through them.
#include <cstdio>
#include <cstring>

#include "hostlib/base/os_clock.h"
#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/event.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/mcast.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosdnsnics.h"
#include "hostlib/scanner/os_cosdnsnics_impl.h"
#include "hostlib/scanner/os_cosdnsresolver.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_scannercfg.h"

// Keeps a list with one item per adapter address and moves multicast DNS traffic through the two
// sockets of each item. AddAdapter opens and configures the pair and hands it to the list, Write
// sends a query out through the send sockets, and Read waits on the sockets and queues what
// arrives together with the adapter it came from. Stale adapters go by mark and sweep:
// ClearAllAdapterFound drops the marks, Find sets them again for addresses still present, and
// RemoveAllUnusedAdapters closes what stays unmarked. The list lock guards the items, but Read
// gives it up while it waits and therefore looks up a socket's owner afterwards.
const uint8_t g_abMdnsGroupIpv4[4] = {224, 0, 0, 251};
// This is ff02::fb, a link-local group, which means nothing without an interface. That is why the
// IPv6 calls below pass the adapter index, while the IPv4 calls pass 0 and name the adapter by its
// own address.
const uint8_t g_abMdnsGroupIpv6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};

namespace {

constexpr uint32_t kPerChunk = 64;
// An item added at second 100 keeps its mark when ClearAllAdapterFound runs at 104 and loses it at
// 105.
constexpr int64_t kFoundGrace = 5;  // seconds an item keeps its found mark
// Larger than the biggest ordinary UDP payload, so a datagram is not cut. Read passes this as the
// size of m_pbReceive, so that buffer must hold at least as many bytes.
constexpr size_t kReceiveSize = 65536;

// Continues a walk begun with LockFirst. The caller must still hold the list lock, or the item may
// be gone.
OsSocketInfo* Next(COsLnk* list, OsSocketInfo* item) { return static_cast<OsSocketInfo*>(list->Next(item)); }

// Items are removed by their place in the list.
int SameItem(const void* item, const void* key, uint32_t) { return item == key ? 0 : 1; }

// Points into nic itself, so the result lives no longer than nic does. Callers read 4 bytes here
// and 16 from the IPv6 counterpart.
const uint8_t* Ipv4(const OsNicAddress& nic) { return nic.abSockaddrIpv4 + OS_NIC_IPV4_OFFSET; }
const uint8_t* Ipv6(const OsNicAddress& nic) { return nic.abSockaddrIpv6 + OS_NIC_IPV6_OFFSET; }

const char* WireText(int32_t wire) {
  if (wire == 4) return "wifi";
  if (wire == 2) return "ether";
  return "unknown";
}

// The event fields hold the same descriptors as the sockets, so closing them too would close a
// number twice. Setting all four to -1 makes a second call harmless.
void CloseSockets(OsSocketInfo* item) {
  if (item->lRecvSocket >= 0) OsPortMcastClose(item->lRecvSocket);
  if (item->lSendSocket >= 0) OsPortMcastClose(item->lSendSocket);
  item->lRecvSocket = item->lSendSocket = item->lRecvEvent = item->lSendEvent = -1;
}

}  // namespace

// The logger pointer is tested before it is used, so this may be called while there is no logger;
// the trace then counts as off.
bool OsDnsMdnsTrace() { return OsLogGetLevel() != 0 && g_poslog != nullptr && g_poslog->GetMdnsTrace() != 0; }

void OsDnsNicAddressText(const OsNicAddress& nic, char* text, size_t size) {
  // Set first so that an unknown family yields an empty string. The buffer must have room for at
  // least one character.
  text[0] = 0;
  if (nic.ulFamily == OS_INET_FAMILY_IPV4) {
    (void)OsInetNtop(OS_INET_FAMILY_IPV4, Ipv4(nic), text, size);
  } else if (nic.ulFamily == OS_INET_FAMILY_IPV6) {
    (void)OsInetNtop(OS_INET_FAMILY_IPV6, Ipv6(nic), text, size);
  }
}

// ---- COsSocketInfoList -----------------------------------------------------------

COsSocketInfoList::COsSocketInfoList() {
  m_poslnk = OS_NEW(COsLnk, static_cast<uint32_t>(sizeof(OsSocketInfo)), kPerChunk, SameItem);
  // Construction still completes without a list. The methods test the pointer: Add then returns
  // false and the others do nothing.
  if (m_poslnk == nullptr) OS_LOG(1, "OsMemNew failed...");
}

COsSocketInfoList::~COsSocketInfoList() { OS_DELETE(m_poslnk); }

// The time and the mark go on a local copy, leaving the caller's item as it was. After success the
// sockets belong to the list item and the caller must not close them; after false they are still
// the caller's.
bool COsSocketInfoList::Add(const OsSocketInfo* item) {
  if (m_poslnk == nullptr || item == nullptr) return false;
  OsSocketInfo copy = *item;
  copy.llAddedTime = OsTimeNow();
  // A new item starts out marked, otherwise a sweep right after the add would close it again.
  copy.bFound = 1;
  // At the tail, so the first item of an adapter stays the first.
  return m_poslnk->Add(&copy, nullptr, false);
}

// First half of the sweep. An address that is still present has to pass through Find before
// RemoveAllUnusedAdapters runs, or its sockets are closed.
void COsSocketInfoList::ClearAllAdapterFound() {
  if (m_poslnk == nullptr) return;
  const int64_t now = OsTimeNow();
  for (auto* i = static_cast<OsSocketInfo*>(m_poslnk->LockFirst("COsSocketInfoList::ClearAllAdapterFound", __FILE__,
                                                                   __LINE__, true));
       i != nullptr; i = Next(m_poslnk, i)) {
    // The grace period protects an adapter added moments ago, whose mark may not be renewed before
    // the sweep.
    if (now - i->llAddedTime >= kFoundGrace) i->bFound = 0;
  }
  m_poslnk->Unlock();
}

// Marks the first item with this index and then stops. Flags are added with OR, so an adapter that
// has answered both ways ends up with both bits.
void COsSocketInfoList::SetCast(uint32_t adapterIndex, uint32_t flag) {
  if (m_poslnk == nullptr) return;
  for (auto* i = static_cast<OsSocketInfo*>(m_poslnk->LockFirst("COsSocketInfoList::SetCast", __FILE__, __LINE__, true));
       i != nullptr; i = Next(m_poslnk, i)) {
    if (i->osnicaddress.ulAdapterIndex == adapterIndex) {
      i->ulCast |= flag;
      break;
    }
  }
  m_poslnk->Unlock();
}

// Matches by adapter index alone, not by address, and takes the first hit. With locked set the
// caller already holds the list lock: LockFirst then just starts the walk, and the unlock is left
// to the caller.
void COsSocketInfoList::Remove(const OsNicAddress* nic, bool locked) {
  if (m_poslnk == nullptr || nic == nullptr) return;
  auto* i = static_cast<OsSocketInfo*>(m_poslnk->LockFirst("COsSocketInfoList::Remove", __FILE__, __LINE__, !locked));
  for (; i != nullptr; i = Next(m_poslnk, i))
    if (i->osnicaddress.ulAdapterIndex == nic->ulAdapterIndex) break;
  if (i != nullptr) {
    // A reference into the list item, so it may be used only until the item is removed at the end
    // of this block.
    const OsNicAddress& a = i->osnicaddress;
    char text[64];
    OsDnsNicAddressText(a, text, sizeof text);
    if (a.ulFamily == OS_INET_FAMILY_IPV4) {
      OS_LOG(4, "usbpnp>>> mdns remove nic index=%u desc=%s ipv4=%s port=5353", a.ulAdapterIndex,
             a.szAdapterDescription, text);
      // The arguments mirror the join in AddAdapter: IPv4 names the interface by address, IPv6 by
      // index. A failed drop is merely logged, because closing the socket ends the membership
      // anyway.
      if (i->lRecvSocket >= 0 &&
          !OsPortMcastMembership(i->lRecvSocket, OS_INET_FAMILY_IPV4, g_abMdnsGroupIpv4, Ipv4(a), 0, false) &&
          OsDnsMdnsTrace())
        OS_LOG(4, "usbpnp>>> setsockopt(IP_DROP_MEMBERSHIP) failed: %u %s", a.ulAdapterIndex, a.szAdapterDescription);
    } else {
      OS_LOG(4, "usbpnp>>> mdns remove nic index=%u desc=%s ipv6=%s port=5353", a.ulAdapterIndex,
             a.szAdapterDescription, text);
      if (i->lRecvSocket >= 0 && !OsPortMcastMembership(i->lRecvSocket, OS_INET_FAMILY_IPV6, g_abMdnsGroupIpv6,
                                                        nullptr, a.ulAdapterIndex, false))
        OS_LOG(1, "usbpnp>>> setsockopt(IPV6_DROP_MEMBERSHIP) failed: %u %s", a.ulAdapterIndex,
               a.szAdapterDescription);
    }
    // Order matters: leaving the group needs the open socket, and the descriptors must be read
    // from the item before it leaves the list.
    CloseSockets(i);
    m_poslnk->Remove(i, false, false);
  }
  if (!locked) m_poslnk->Unlock();
}

// Holds the lock for the whole sweep, so the callback runs under it, before the sockets of the
// item are closed. The callback gets a copy of the item. changed is set to true on a removal and
// otherwise left alone, so the caller must initialise it.
bool COsSocketInfoList::RemoveAllUnusedAdapters(OsSocketInfoRemoveFn callback, void* context, bool* changed) {
  if (m_poslnk == nullptr) return true;
  (void)m_poslnk->LockFirst("COsSocketInfoList::RemoveAllUnusedAdapters", __FILE__, __LINE__, true);
  // Each removal restarts the walk: the removed item's place is gone.
  for (;;) {
    // The last argument is false because the lock was taken above; this call just goes back to the
    // first item.
    auto* i = static_cast<OsSocketInfo*>(
        m_poslnk->LockFirst("COsSocketInfoList::RemoveAllUnusedAdapters", __FILE__, __LINE__, false));
    while (i != nullptr && i->bFound != 0) i = Next(m_poslnk, i);
    if (i == nullptr) break;
    // The swap below changes what i points to, so the callback and Remove work from this copy.
    const OsSocketInfo copy = *i;
    if (callback != nullptr) callback(context, &copy);
    // Remove takes the first item of the adapter index: close this very one by making
    // it the first of its index for the call.
    OsSocketInfo* first = static_cast<OsSocketInfo*>(
        m_poslnk->LockFirst("COsSocketInfoList::RemoveAllUnusedAdapters", __FILE__, __LINE__, false));
    // This search ends at i at the latest, since i has the same index, so first is not null
    // afterwards.
    for (; first != nullptr && first->osnicaddress.ulAdapterIndex != copy.osnicaddress.ulAdapterIndex;)
      first = Next(m_poslnk, first);
    // Example: adapter 3 has a marked IPv4 item followed by an unmarked IPv6 item. The swap puts
    // the IPv6 contents in the front place, Remove closes those, and the IPv4 contents live on in
    // the rear place.
    if (first != i) {
      const OsSocketInfo swap = *first;
      *first = *i;
      *i = swap;
    }
    Remove(&copy.osnicaddress, true);
    if (changed != nullptr) *changed = true;
  }
  m_poslnk->Unlock();
  return true;
}

// ---- COsDnsNics, socket side ------------------------------------------------------

bool COsDnsNics::Find(const OsNicAddress* nic, OsSocketInfo* item) {
  // Looks for the same family and address bytes; the adapter index plays no part. A hit also
  // renews the found mark, so even a call with a null item has an effect.
  COsLnk* list = m_possocketinfolist != nullptr ? m_possocketinfolist->Lnk() : nullptr;
  if (list == nullptr || nic == nullptr) return false;
  bool found = false;
  for (auto* i = static_cast<OsSocketInfo*>(list->LockFirst("COsDnsNics::Find", __FILE__, __LINE__, true));
       i != nullptr; i = Next(list, i)) {
    const OsNicAddress& a = i->osnicaddress;
    // The families store their addresses at different offsets and lengths, so the comparison below
    // makes sense only within one family.
    if (a.ulFamily != nic->ulFamily) continue;
    const bool same = a.ulFamily == OS_INET_FAMILY_IPV4 ? memcmp(Ipv4(a), Ipv4(*nic), 4) == 0
                                                        : memcmp(Ipv6(a), Ipv6(*nic), 16) == 0;
    if (!same) continue;
    i->bFound = 1;
    // Copied while the lock is held, since the item may be removed as soon as it is released. The
    // copied socket numbers stay the property of the list.
    if (item != nullptr) *item = *i;
    found = true;
    break;
  }
  list->Unlock();
  return found;
}

// Looks up by index and returns the first item's address data. Unlike Find it leaves the found
// mark alone, so asking here does not keep an adapter from being swept.
bool COsDnsNics::FindSocketInfo(uint32_t adapterIndex, OsNicAddress* nic) {
  COsLnk* list = m_possocketinfolist != nullptr ? m_possocketinfolist->Lnk() : nullptr;
  if (list == nullptr) return false;
  bool found = false;
  for (auto* i = static_cast<OsSocketInfo*>(list->LockFirst("COsDnsNics::FindSocketInfo", __FILE__, __LINE__, true));
       i != nullptr; i = Next(list, i)) {
    if (i->osnicaddress.ulAdapterIndex != adapterIndex) continue;
    if (nic != nullptr) *nic = i->osnicaddress;
    found = true;
    break;
  }
  list->Unlock();
  return found;
}

// True does not mean that something was added: an address already listed and an adapter excluded
// by the index filter also return true. Only changed reports a real addition.
bool COsDnsNics::AddAdapter(const OsNicAddress* nic, bool* changed) {
  if (nic == nullptr || m_possocketinfolist == nullptr) return false;
  // For a known address the call to Find has already renewed the mark, which is all that is
  // needed.
  if (Find(nic, nullptr)) return true;
  // A count of zero means no restriction. With the indexes 3 and 7 listed, adapter 5 is skipped
  // and adapter 7 goes on.
  if (m_nAdapterIndex != 0) {
    bool allowed = false;
    for (size_t i = 0; i < m_nAdapterIndex; ++i) allowed = allowed || m_aulAdapterIndex[i] == nic->ulAdapterIndex;
    if (!allowed) {
      OS_LOG(4, "usbpnp>>> ForceAdapterIndex skipping...%d", static_cast<int>(nic->ulAdapterIndex));
      return true;
    }
  }
  const uint32_t index = nic->ulAdapterIndex;
  const char* desc = nic->szAdapterDescription;
  const uint32_t family = nic->ulFamily;
  if (family != OS_INET_FAMILY_IPV4 && family != OS_INET_FAMILY_IPV6) {
    OS_LOG(1, "usbpnp>>> unrecognized family: %u %s", index, desc);
    return false;
  }
  const bool v4 = family == OS_INET_FAMILY_IPV4;
  // A hop count of 1 keeps multicast on the local link.
  const int hops = scanner_cfg::CfgNumber(OS_CFGTAG_FORCEMONITORSERVICEHOPS, 1);

  OsSocketInfo item{};
  item.osnicaddress = *nic;
  // Must come before the first possible failure: fail closes any descriptor that is not negative,
  // and the zeros of a fresh item would name descriptor 0.
  item.lRecvSocket = item.lSendSocket = item.lRecvEvent = item.lSendEvent = -1;
  // Returns false so that a step can log, close and leave in one statement. Each line passed in
  // must take the index as %u and then the description as %s.
  auto fail = [&](const char* line) {
    OS_LOG(1, line, index, desc);
    CloseSockets(&item);
    return false;
  };

  // The receive socket: any address, port 5353, the group joined on this adapter only.
  item.lRecvSocket = OsPortMcastSocket(family);
  if (item.lRecvSocket < 0) return fail("usbpnp>>> socket failed: %u %s");
  item.lRecvEvent = item.lRecvSocket;
  // Has to precede the bind, because other mDNS programs on the host, and the sockets of the other
  // adapters, use port 5353 too.
  if (!OsPortMcastReuseAddress(item.lRecvSocket)) return fail("usbpnp>>> setsockopt(SO_REUSEADDR) failed: %u %s");
  // Not fatal: the socket still works with the system's hop count, so this is logged and the setup
  // goes on.
  if (!OsPortMcastHops(item.lRecvSocket, family, hops))
    OS_LOG(1, v4 ? "usbpnp>>> setsockopt(IP_MULTICAST_TTL) failed: %u %s"
                 : "usbpnp>>> setsockopt(IPV6_MULTICAST_HOPS) failed: %u %s",
           index, desc);
  // Only this adapter's group traffic, and the arrival interface with every datagram.
  if (!OsPortMcastReceiveOnly(item.lRecvSocket, family)) return fail("usbpnp>>> setsockopt(IP_PKTINFO) failed: %u %s");
  if (!OsPortMcastBind(item.lRecvSocket, family, nullptr, OS_MDNS_PORT, 0)) return fail("usbpnp>>> bind failed: %u %s");
  // The IPv6 numbers are fixed: 100 tries have 99 pauses of 100 between them, 9900 in the unit of
  // OsSleep, before the adapter is given up.
  const int32_t tries = v4 ? scanner_cfg::CfgNumber(OS_CFGTAG_FORCENETADDMEMBERSHIPRETRIES, 10) : 100;
  const int32_t delay = v4 ? scanner_cfg::CfgNumber(OS_CFGTAG_FORCENETADDMEMBERSHIPDELAY, 500) : 100;
  bool joined = false;
  // A configured count of zero or less still gives one try, and the loop ends on the first
  // success.
  for (int32_t t = 0; t < (tries < 1 ? 1 : tries) && !joined; ++t) {
    if (t > 0) {
      // A stop request is noticed before the next pause. joined is then still false, so the
      // adapter is treated as a failed join and its socket is closed.
      if (Stopping()) break;
      (void)OsSleep(delay < 0 ? 0 : delay, __FILE__, __LINE__);
    }
    joined = v4 ? OsPortMcastMembership(item.lRecvSocket, family, g_abMdnsGroupIpv4, Ipv4(*nic), 0, true)
                : OsPortMcastMembership(item.lRecvSocket, family, g_abMdnsGroupIpv6, nullptr, index, true);
  }
  char text[64];
  OsDnsNicAddressText(*nic, text, sizeof text);
  if (!joined) {
    // IPv4 failures are logged just with the trace on, and their line starts with the error
    // number, so they do not fit the fail helper.
    if (v4) {
      if (OsDnsMdnsTrace()) OS_LOG(4, "usbpnp>>> setsockopt(IP_ADD_MEMBERSHIP): %d %u %s", OsGetLastError(), index, desc);
    } else {
      OS_LOG(1, "usbpnp>>> setsockopt(IPV6_ADD_MEMBERSHIP) failed: %u %s", index, desc);
    }
    CloseSockets(&item);
    return false;
  }
  OS_LOG(4, v4 ? "usbpnp>>> mdns add nic index=%u wire=%s desc=%s ipv4=%s port=5353"
               : "usbpnp>>> mdns add nic index=%u wire=%s desc=%s ipv6=%s port=5353",
         index, WireText(nic->eosusbwire), desc, text);

  // The send socket: queries leave through this adapter from its own address.
  item.lSendSocket = OsPortMcastSocket(family);
  if (item.lSendSocket < 0) return fail("usbpnp>>> socket failed: %u %s");
  item.lSendEvent = item.lSendSocket;
  if (!OsPortMcastReuseAddress(item.lSendSocket)) return fail("usbpnp>>> setsockopt(SO_REUSEADDR) failed: %u %s");
  if (!OsPortMcastHops(item.lSendSocket, family, hops))
    OS_LOG(1, v4 ? "usbpnp>>> setsockopt(IP_MULTICAST_TTL) failed: %u %s"
                 : "usbpnp>>> setsockopt(IPV6_MULTICAST_HOPS) failed: %u %s",
           index, desc);
  // With loopback on, listeners on this same host can hear the queries as well. Without it the
  // queries still reach the network, so a failure is only logged.
  if (!OsPortMcastLoopback(item.lSendSocket, family, true))
    OS_LOG(1, v4 ? "usbpnp>>> setsockopt(IP_MULTICAST_LOOP) failed: %u %s"
                 : "usbpnp>>> setsockopt(IPV6_MULTICAST_LOOP) failed: %u %s",
           index, desc);
  // Fatal, unlike the hop count: the system would otherwise choose the interface, and queries for
  // this adapter could leave through another.
  if (!OsPortMcastInterface(item.lSendSocket, family, v4 ? Ipv4(*nic) : nullptr, index))
    return fail(v4 ? "usbpnp>>> setsockopt(IP_MULTICAST_IF) failed: %u %s"
                   : "usbpnp>>> setsockopt(IPV6_MULTICAST_IF) failed: %u %s");
  // Replies sent straight to the querying address and port arrive here, which is why Read waits on
  // the send socket too. IPv6 adds the index because a link-local address alone does not identify
  // the interface.
  if (!OsPortMcastBind(item.lSendSocket, family, v4 ? Ipv4(*nic) : Ipv6(*nic), OS_MDNS_PORT, v4 ? 0 : index))
    return fail("usbpnp>>> bind failed: %u %s");

  // Up to this point the sockets belong to this method and must be closed on failure; once the add
  // succeeds they belong to the list.
  if (!m_possocketinfolist->Add(&item)) {
    OS_LOG(1, "usbpnp>>> mdns add failed: %u %s", index, desc);
    CloseSockets(&item);
    return false;
  }
  if (changed != nullptr) *changed = true;
  return true;
}

// Returns 0 when no send failed, which includes an empty list, and 7 for missing arguments or if
// at least one adapter failed. A failure does not stop the remaining adapters. The lock is held
// through the retry pauses, so other users of the list can wait that long.
uint32_t COsDnsNics::Write(const void* query, size_t length, bool unicast) {
  COsLnk* list = m_possocketinfolist != nullptr ? m_possocketinfolist->Lnk() : nullptr;
  if (list == nullptr || query == nullptr) return 7;
  const int32_t retries = scanner_cfg::CfgNumber(OS_CFGTAG_FORCENETSENDTORETRIES, 50);
  const int32_t delay = scanner_cfg::CfgNumber(OS_CFGTAG_FORCENETSENDTORETRYDELAY, 100);
  uint32_t result = 0;
  for (auto* i = static_cast<OsSocketInfo*>(list->LockFirst("COsDnsNics::Write", __FILE__, __LINE__, true));
       i != nullptr; i = Next(list, i)) {
    if (i->lSendSocket < 0) continue;
    const OsNicAddress& a = i->osnicaddress;
    if (OsDnsMdnsTrace())
      OS_LOG(4, "usbpnp>>> mdns QUERY.........%s (index=%d uniflag=%d)", unicast ? "unicast" : "multicast",
             static_cast<int>(a.ulAdapterIndex), i->bUniflag);
    if (unicast) {
      // An item sends the unicast query once. Its flag is set before the send, so a failed attempt
      // counts as well.
      if (i->bUniflag != 0) continue;
      i->bUniflag = 1;
    }
    const bool v4 = a.ulFamily == OS_INET_FAMILY_IPV4;
    bool sent = false;
    // At least one try is made whatever the setting. A stop request ends the retries, and the
    // unsent query is then reported as a failure.
    for (int32_t t = 0; t < (retries < 1 ? 1 : retries) && !sent; ++t) {
      if (t > 0) {
        if (Stopping()) break;
        (void)OsSleep(delay < 0 ? 0 : delay, __FILE__, __LINE__);
      }
      // The destination is the group even for a unicast query: the flag picks the items, while the
      // wish for a direct reply has to be in the query bytes themselves.
      sent = OsPortMcastSend(i->lSendSocket, a.ulFamily, v4 ? g_abMdnsGroupIpv4 : g_abMdnsGroupIpv6, OS_MDNS_PORT,
                             v4 ? 0 : a.ulAdapterIndex, query, length) >= 0;
    }
    if (!sent) {
      OS_LOG(1, "usbpnp>>> sendto failed...<%s> <%s> <%s>", a.szNicFriendlyName, a.szNicGuid, a.ossid.szSsid);
      result = 7;
    }
  }
  list->Unlock();
  return result;
}

uint32_t COsDnsNics::DatagramCast(const uint8_t* data, size_t length) {
  // The first name after the 12-byte header, walked within the datagram only.
  if (data == nullptr || length < 12) return 0;
  // Example: a first name with the single label abc has its length 3 at offset 12, letters at 13
  // to 15 and the ending zero at 16. at becomes 17, the type is at 17 and 18, the class at 19 and
  // 20, and the datagram needs at least 21 bytes.
  size_t at = 12;
  for (;;) {
    if (at >= length) return 0;
    const uint8_t label = data[at];
    if (label == 0) {
      at += 1;
      break;
    }
    if ((label & 0xC0) == 0xC0) {  // a compression pointer ends the name
      if (at + 2 > length) return 0;
      at += 2;
      break;
    }
    if ((label & 0xC0) != 0) return 0;  // reserved label types
    // Checked before moving on: a label of 3 at offset 12 needs 16 bytes, so a datagram of 15
    // gives 0.
    if (at + 1 + label > length) return 0;
    at += 1 + label;
  }
  // Type and class follow; the top bit of the class asks for a unicast reply.
  if (at + 4 > length) return 0;
  // Offset 2 is the high byte of the class, just after the two type bytes; a class of 0x8001
  // therefore reads as unicast.
  return (data[at + 2] & 0x80) != 0 ? OS_MDNS_CAST_UNICAST : OS_MDNS_CAST_MULTICAST;
}

// Returns true only if at least one datagram was queued; a timeout, a wake-up and an error all
// return false. m_pbReceive is filled without a lock, so one thread at a time may call this.
bool COsDnsNics::Read(COsLnk* datagrams, int32_t timeoutMs) {
  COsLnk* list = m_possocketinfolist != nullptr ? m_possocketinfolist->Lnk() : nullptr;
  if (list == nullptr || datagrams == nullptr || m_poseventWake == nullptr || m_pbReceive == nullptr) return false;

  // The wait set: the wake event first, then both sockets of every item.
  size_t items = 0;
  for (auto* i = static_cast<OsSocketInfo*>(list->LockFirst("COsDnsNics::Read", __FILE__, __LINE__, true));
       i != nullptr; i = Next(list, i))
    ++items;
  // Three items give 7 entries. One block holds the descriptors followed by as many flags; the
  // ints come first so that they are aligned.
  const size_t count = 1 + 2 * items;
  auto* fds = static_cast<int*>(OsMemQuickAlloc(count * (sizeof(int) + sizeof(bool)), __FILE__, __LINE__, 0, true,
                                                "COsDnsNics::Read"));
  if (fds == nullptr) {
    // The lock from the counting walk is still held here, so this exit has to release it.
    list->Unlock();
    OS_LOG(1, "OsMemQuickAlloc failed...");
    return false;
  }
  bool* ready = reinterpret_cast<bool*>(fds + count);
  fds[0] = OsPortEventFd(m_poseventWake);
  size_t n = 1;
  // Runs under the same lock as the count, so the number of items cannot change in between.
  for (auto* i = static_cast<OsSocketInfo*>(list->LockFirst("COsDnsNics::Read", __FILE__, __LINE__, false));
       i != nullptr && n + 2 <= count; i = Next(list, i)) {
    fds[n++] = i->lRecvSocket;
    fds[n++] = i->lSendSocket;
  }
  // Released before the wait, so that adapters can be added and removed while this thread sleeps.
  list->Unlock();

  const int woke = OsPortMcastWait(fds, n, timeoutMs, ready);
  bool added = false;
  if (woke == 0) {
    if (!OsPortEventReset(m_poseventWake)) OS_LOG(1, "usbpnp>>> ResetEvent failed...%u", OsGetLastError());
    // A scan request that came just as the time ran out stays for the monitor.
    uint32_t expected = m_ulCancel.load();
    // A plain store could overwrite an exit or scan request arriving at this moment. The exchange
    // succeeds only on the value just examined; otherwise it reloads expected and the test runs
    // again.
    while (expected != OSDNS_CANCEL_EXIT && expected != OSDNS_CANCEL_SCANSSID &&
           !m_ulCancel.compare_exchange_weak(expected, OSDNS_CANCEL_UPDATE)) {
    }
  } else if (woke < 0) {
    OS_LOG(1, "usbpnp>>> WSAWaitForMultipleEvents failed...%d", static_cast<int>(OsGetLastError()));
  } else if (ready[0]) {
    if (!OsPortEventReset(m_poseventWake)) OS_LOG(1, "usbpnp>>> ResetEvent failed...%u", OsGetLastError());
  } else {
    for (size_t k = 1; k < n; ++k) {
      if (!ready[k]) continue;
      // The item that owns the socket, looked up again: it may have gone meanwhile.
      OsNicAddress nic{};
      uint32_t cast = 0;
      bool known = false;
      for (auto* i = static_cast<OsSocketInfo*>(list->LockFirst("COsDnsNics::Read", __FILE__, __LINE__, true));
           i != nullptr; i = Next(list, i)) {
        if (i->lRecvSocket == fds[k] || i->lSendSocket == fds[k]) {
          nic = i->osnicaddress;
          cast = i->ulCast;
          known = true;
          break;
        }
      }
      list->Unlock();
      // A descriptor no longer in the list may be closed, or its number reused for something else,
      // so it must not be read.
      if (!known) continue;
      uint32_t arrival = 0;
      bool wouldBlock = false;
      const long got = OsPortMcastReceive(fds[k], m_pbReceive, kReceiveSize, &arrival, &wouldBlock);
      if (got < 0) {
        OS_LOG(1, "usbpnp>>> recvfrom failed...");
        continue;
      }
      if (wouldBlock) continue;
      // A datagram that came in on another interface is not this adapter's.
      if (arrival != 0 && arrival != nic.ulAdapterIndex) continue;
      const size_t length = static_cast<size_t>(got);
      const uint32_t both = OS_MDNS_CAST_MULTICAST | OS_MDNS_CAST_UNICAST;
      // Once both kinds of reply have been seen there is nothing left to learn, and the datagram
      // need not be parsed.
      if ((cast & both) != both) {
        const uint32_t bit = DatagramCast(m_pbReceive, length);
        if (bit != 0) {
          if (OsDnsMdnsTrace())
            OS_LOG(4, bit == OS_MDNS_CAST_UNICAST ? "usbpnp>>> mdns QUERY REPLY...unicast (%d)"
                                                  : "usbpnp>>> mdns QUERY REPLY...multicast (%d)",
                   static_cast<int>(nic.ulAdapterIndex));
          m_possocketinfolist->SetCast(nic.ulAdapterIndex, bit);
        }
      }
      OsMdnsDatagram datagram{};
      datagram.ulLength = static_cast<uint32_t>(length);
      datagram.osnicaddress = nic;
      // Short datagrams travel inside the queue entry and leave pbData null; longer ones get their
      // own allocation, which passes to the queue with the entry.
      if (length <= OS_MDNS_INLINE) {
        memcpy(datagram.abData, m_pbReceive, length);
      } else {
        datagram.pbData = static_cast<uint8_t*>(OsMemAlloc(length, __FILE__, __LINE__, 0, true, "OsMdnsDatagram"));
        if (datagram.pbData == nullptr) {
          OS_LOG(1, "usbpnp>>> OsMemAlloc failed...");
          // Ends this round but not the method: datagrams queued before stay queued, and the wait
          // set is still freed below.
          break;
        }
        memcpy(datagram.pbData, m_pbReceive, length);
      }
      if (!datagrams->Add(&datagram, nullptr, false)) {  // at the tail
        // The queue did not take the entry, so its allocation is still owned here.
        if (datagram.pbData != nullptr) OsMemFree(datagram.pbData, __FILE__, __LINE__, 0, true);
        OS_LOG(1, "usbpnp>>> mdns add failed: %u %s", nic.ulAdapterIndex, nic.szAdapterDescription);
        continue;
      }
      added = true;
    }
  }
  // The ready flags lie in the same block, so this one call frees both.
  OsMemFree(fds, __FILE__, __LINE__, 0, true);
  return added;
}

void COsDnsNics::Dump() {
  COsLnk* list = m_possocketinfolist != nullptr ? m_possocketinfolist->Lnk() : nullptr;
  if (list == nullptr) return;
  const bool trace = OsDnsMdnsTrace();
  const bool console = OsDnsConsoleVerbose();
  // With both outputs off, the list is not even locked.
  if (!trace && !console) return;
  if (trace) OS_LOG(4, "usbpnp>>> mdns list of NICS...");
  if (console) fputs("\r\n*** List of NICs ***\r\n", stdout);
  for (auto* i = static_cast<OsSocketInfo*>(list->LockFirst("COsDnsNics::Dump", __FILE__, __LINE__, true));
       i != nullptr; i = Next(list, i)) {
    const OsNicAddress& a = i->osnicaddress;
    char text[64];
    OsDnsNicAddressText(a, text, sizeof text);
    char line[256];
    if (a.ulFamily == OS_INET_FAMILY_IPV4)
      (void)SStrPrintf(line, sizeof line, "usbpnp>>> mdns dmp nic %03u  AF_INET   %s", a.ulAdapterIndex, text);
    else if (a.ulFamily == OS_INET_FAMILY_IPV6)
      (void)SStrPrintf(line, sizeof line, "usbpnp>>> mdns dmp nic %03u  AF_INET6  %s", a.ulAdapterIndex, text);
    else
      (void)SStrPrintf(line, sizeof line, "usbpnp>>> mdns dmp nic %03u  %-7u   ???", a.ulAdapterIndex, a.ulFamily);
    // The finished line is passed as an argument, so a percent sign in it is not taken for a
    // format.
    if (trace) OS_LOG(4, "%s", line);
    if (console) {
      fputs(line, stdout);
      fputs("\r\n", stdout);
    }
  }
  list->Unlock();
  if (console) {
    fputs("*** done ***\r\n", stdout);
    // Standard output may be buffered; the flush makes the listing appear at once.
    fflush(stdout);
  }
}
