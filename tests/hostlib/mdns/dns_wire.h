#pragma once
// Builds DNS messages byte by byte for the tests: names with and without compression,
// records of any type with their data, and the header's counts as given (so that a
// count may claim more than the message holds).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class DnsWire {
 public:
  explicit DnsWire(uint16_t id = 0, uint16_t flags = 0x8400) { Word(id), Word(flags), Words(4, 0); }
  std::vector<uint8_t> bytes;
  // The class of the records written from now on; 0: Record's 0x8001 (IN, cache flush)
  // and NameRecord's 1 (IN).
  uint16_t recordClass = 0;

  DnsWire& Counts(uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
    const uint16_t c[4] = {qd, an, ns, ar};
    for (int i = 0; i < 4; ++i) Put(4 + 2 * i, c[i]);
    return *this;
  }
  size_t Size() const { return bytes.size(); }
  // A name of dotted labels, ending in a zero byte or, given, a pointer to offset.
  size_t Name(const std::string& dotted, int pointer = -1) {
    const size_t at = bytes.size();
    size_t start = 0;
    while (start < dotted.size()) {
      size_t dot = dotted.find('.', start);
      if (dot == std::string::npos) dot = dotted.size();
      bytes.push_back(static_cast<uint8_t>(dot - start));
      bytes.insert(bytes.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
      start = dot + 1;
    }
    if (pointer >= 0) {
      bytes.push_back(static_cast<uint8_t>(0xC0 | (pointer >> 8)));
      bytes.push_back(static_cast<uint8_t>(pointer & 0xFF));
    } else {
      bytes.push_back(0);
    }
    return at;
  }
  void Question(const std::string& name, uint16_t type, uint16_t rrclass) {
    Name(name);
    Word(type), Word(rrclass);
  }
  // The fixed part after an owner name already written; rdlength as given.
  void Fixed(uint16_t type, uint16_t rrclass, uint32_t ttl, uint16_t rdlength) {
    Word(type), Word(rrclass), Word(static_cast<uint16_t>(ttl >> 16)), Word(static_cast<uint16_t>(ttl)), Word(rdlength);
  }
  // A record whose data is given whole.
  void Record(const std::string& owner, uint16_t type, uint32_t ttl, const std::vector<uint8_t>& data,
              int ownerPointer = -1) {
    Name(owner, ownerPointer);
    Fixed(type, recordClass != 0 ? recordClass : 0x8001, ttl, static_cast<uint16_t>(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
  }
  // A record whose data is a name (PTR) or a priority, weight, port and name (SRV): the
  // length is filled in after the name.
  void NameRecord(const std::string& owner, int ownerPointer, uint16_t type, uint32_t ttl, const std::string& target,
                  int targetPointer, uint16_t port = 0) {
    Name(owner, ownerPointer);
    Fixed(type, recordClass != 0 ? recordClass : 1, ttl, 0);
    const size_t length = bytes.size() - 2;
    if (type == 33) Word(0), Word(0), Word(port);
    Name(target, targetPointer);
    Put(length, static_cast<uint16_t>(bytes.size() - length - 2));
  }
  static std::vector<uint8_t> Txt(const std::vector<std::string>& strings) {
    std::vector<uint8_t> out;
    for (const std::string& s : strings) {
      out.push_back(static_cast<uint8_t>(s.size()));
      out.insert(out.end(), s.begin(), s.end());
    }
    return out;
  }
  void Word(uint16_t value) {
    bytes.push_back(static_cast<uint8_t>(value >> 8));
    bytes.push_back(static_cast<uint8_t>(value));
  }
  void Words(int count, uint16_t value) {
    for (int i = 0; i < count; ++i) Word(value);
  }
  void Put(size_t at, uint16_t value) {
    bytes[at] = static_cast<uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<uint8_t>(value);
  }
};

// A reply as a responder sends it for instance "Scan1" of "_scanner._tcp.local": PTR,
// then SRV, TXT and A as additional records, names compressed against the PTR's.
inline DnsWire ScannerReply(uint32_t ttl = 120, const std::vector<std::string>& txt = {"vid=1234", "pid=101a",
                                                                                       "sn=ABC123", "lockportin=5001"}) {
  DnsWire w(0, 0x8400);
  w.Counts(0, 1, 0, 3);
  const size_t service = w.Name("_scanner._tcp.local");
  w.Fixed(12, 1, ttl, 0);
  const size_t length = w.Size() - 2;
  const size_t instance = w.Name("Scan1", static_cast<int>(service));
  w.Put(length, static_cast<uint16_t>(w.Size() - length - 2));
  w.NameRecord("", static_cast<int>(instance), 33, ttl, "scan1.local", -1, 5000);
  w.Record("", 16, ttl, DnsWire::Txt(txt), static_cast<int>(instance));
  // The host name inside the SRV data: "scan1" then a pointer is not what was written, so
  // the A record's owner is written in full.
  w.Record("scan1.local", 1, ttl, {10, 77, 0, 2});
  return w;
}
