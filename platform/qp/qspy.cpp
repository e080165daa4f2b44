/*
 * Turns a stream of framed trace bytes into text lines. QSPY_parse undoes the byte stuffing and
 * collects bytes until a flag arrives; EndFrame then checks the frame, has it rendered and either
 * passes the line to the callback or counts a rejection. Dictionary records fill the name maps
 * that later records look up, so a name shows only in records that come after its entry. Field
 * widths come from QSPY_config and must match what the target writes. All of this state sits in
 * one global parser without a lock.
 */
#include "platform/qp/qspy.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "platform/qp/qs_crc.h"
#include "platform/qp/qs_records.h"

namespace {

constexpr uint8_t kFlag = 0x7EU;
constexpr uint8_t kEscape = 0x7DU;
constexpr size_t kFrameMax = 8192U;

struct Sizes {
  uint8_t obj = 4U, fun = 4U, time = 4U, sig = 2U, evt = 4U, queue = 4U, pool = 4U, block = 4U, tevt = 4U;
};

struct Parser {
  Sizes sizes;
  QSPY_LineOutput output = nullptr;
  // Unescaped bytes of the current frame, kept between QSPY_parse calls so that a record may be
  // split over blocks at any point, even right after an escape byte.
  uint8_t frame[kFrameMax];
  size_t len = 0U;
  bool escape = false;
  bool overflow = false;
  uint32_t rejected = 0U;
  std::map<uint64_t, std::string> objects;
  std::map<uint64_t, std::string> functions;
  std::map<std::pair<uint16_t, uint64_t>, std::string> signals;  // (sig, obj 0 = every object)
};

Parser g_parser;

// Reads the record's bytes in order; a read past the end marks it bad.
class Reader {
 public:
  Reader(uint8_t const* data, size_t size) : m_data(data), m_size(size), m_pos(0U), m_bad(false) {}
  // Low byte first: the bytes 34 12 read with n = 2 give 0x1234. n may be at most 8, the width of
  // the result. A failed read returns 0 and moves to the end, so AtEnd() is then true as well and
  // callers have to ask Bad().
  uint64_t Get(unsigned n) {
    if (n > m_size - m_pos) {
      m_bad = true;
      m_pos = m_size;
      return 0U;
    }
    uint64_t v = 0U;
    for (unsigned i = 0U; i < n; ++i) v |= static_cast<uint64_t>(m_data[m_pos + i]) << (8U * i);
    m_pos += n;
    return v;
  }
  // A NUL-terminated string, or null (bad) when it has no end.
  char const* String() {
    // The search is bounded by the record, and the result points into the frame buffer, so a name
    // has to be copied before the next frame is collected.
    void const* const end = memchr(m_data + m_pos, 0, m_size - m_pos);
    if (end == nullptr) {
      m_bad = true;
      return nullptr;
    }
    char const* const s = reinterpret_cast<char const*>(m_data + m_pos);
    m_pos = static_cast<size_t>(static_cast<uint8_t const*>(end) - m_data) + 1U;
    return s;
  }
  bool AtEnd() const { return m_pos == m_size; }
  bool Bad() const { return m_bad; }

 private:
  uint8_t const* m_data;
  size_t m_size;
  size_t m_pos;
  bool m_bad;
};

// The line being built; text beyond 991 characters is cut.
class Line {
 public:
  Line() : m_len(0U) { m_text[0] = '\0'; }
  void Printf(char const* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    int const n = vsnprintf(m_text + m_len, sizeof m_text - m_len, format, args);
    va_end(args);
    // vsnprintf returns the length the uncut text would have had. With 990 characters present and
    // 10 more wanted, m_len becomes 1000 and is set back to 991, which keeps the remaining size
    // from wrapping on the next call.
    if (n > 0) m_len += static_cast<size_t>(n);
    if (m_len > sizeof m_text - 1U) m_len = sizeof m_text - 1U;
  }
  // Copies without a format, so a "%" in a dictionary name or traced string stays plain text.
  void Append(char const* s) {
    size_t n = strlen(s);
    if (n > sizeof m_text - 1U - m_len) n = sizeof m_text - 1U - m_len;
    memcpy(m_text + m_len, s, n);
    m_len += n;
    m_text[m_len] = '\0';
  }
  char const* Text() const { return m_text; }

 private:
  char m_text[kQspyLineSize];
  size_t m_len;
};

void AppendPointer(Line& line, std::map<uint64_t, std::string> const& names, uint64_t v, unsigned size) {
  auto const it = names.find(v);
  if (it != names.end()) {
    line.Append(it->second.c_str());
  } else {
    line.Printf("0x%0*llX", static_cast<int>(2U * size), static_cast<unsigned long long>(v));
  }
}

// A name given for this very object wins over the one stored under object 0.
void AppendSignal(Line& line, uint64_t sig, uint64_t obj) {
  auto it = g_parser.signals.find({static_cast<uint16_t>(sig), obj});
  if (it == g_parser.signals.end()) it = g_parser.signals.find({static_cast<uint16_t>(sig), 0U});
  if (it != g_parser.signals.end()) {
    line.Append(it->second.c_str());
  } else {
    line.Printf("0x%04X", static_cast<unsigned>(sig));
  }
}

// The format byte holds the width in its high half and the kind in its low half: 0x51 followed by
// 07 prints 7 right-aligned in five columns. An unknown kind fails the whole record, because the
// length of its data is not known.
bool UserElement(Reader& in, Line& line) {
  uint8_t const format = static_cast<uint8_t>(in.Get(1U));
  int const width = format >> 4;
  line.Append(" ");
  switch (format & 0x0FU) {
    case 0x0U: line.Printf("%*d", width, static_cast<int8_t>(in.Get(1U))); break;
    case 0x1U: line.Printf("%*u", width, static_cast<unsigned>(in.Get(1U))); break;
    case 0x2U: line.Printf("%*d", width, static_cast<int16_t>(in.Get(2U))); break;
    case 0x3U: line.Printf("%*u", width, static_cast<unsigned>(in.Get(2U))); break;
    case 0x4U: line.Printf("%*ld", width, static_cast<long>(static_cast<int32_t>(in.Get(4U)))); break;
    case 0x5U: line.Printf("%*lu", width, static_cast<unsigned long>(in.Get(4U))); break;
    case 0x8U: {
      char const* const s = in.String();
      if (s != nullptr) line.Append(s);
      break;
    }
    // A length byte, then that many bytes; the Bad() test stops a length that exceeds the record.
    case 0x9U: {
      uint64_t const n = in.Get(1U);
      for (uint64_t i = 0U; i < n && !in.Bad(); ++i) line.Printf("%02X", static_cast<unsigned>(in.Get(1U)));
      break;
    }
    case 0xFU: line.Printf("0x%0*lX", width, static_cast<unsigned long>(in.Get(4U))); break;
    default: return false;
  }
  return !in.Bad();
}

bool UserRecord(Reader& in, Line& line, uint8_t rec) {
  line.Printf(" USER+%03d", rec - 70);
  while (!in.AtEnd()) {
    if (!UserElement(in, line)) return false;
  }
  return true;
}

// P and E have fixed widths, the others follow the configuration. An unknown letter takes no bytes
// and reads as 0.
unsigned KindSize(char kind) {
  Sizes const& s = g_parser.sizes;
  switch (kind) {
    case 'O': return s.obj;
    case 'F': return s.fun;
    case 'S': return s.sig;
    case 'P': return 1U;
    case 'E': return 2U;
    case 'Q': return s.queue;
    case 'C': return s.tevt;
    case 'Z': return s.evt;
    default: return 0U;
  }
}

void FrameworkField(Line& line, char kind, uint64_t v, uint64_t obj) {
  switch (kind) {
    case 'O': AppendPointer(line, g_parser.objects, v, g_parser.sizes.obj); break;
    case 'F': AppendPointer(line, g_parser.functions, v, g_parser.sizes.fun); break;
    case 'S': AppendSignal(line, v, obj); break;
    case 'E': line.Printf("%u,%u", static_cast<unsigned>(v & 0xFFU), static_cast<unsigned>(v >> 8)); break;
    default: line.Printf("%llu", static_cast<unsigned long long>(v)); break;
  }
}

// Walks the layout string, in which every field needs a colon and one kind letter. Reads past the
// end yield 0 and are judged once, after the loop; left-over bytes fail the record too, which
// catches many mismatches between configured and written widths.
bool FrameworkRecord(Reader& in, Line& line, QP::QSRecordSpec const& spec) {
  line.Printf(" %s", spec.name);
  bool haveObj = false;
  uint64_t obj = 0U;
  for (char const* f = spec.fields; *f != '\0';) {
    char const* const colon = strchr(f, ':');
    char const kind = colon[1];
    uint64_t const v = in.Get(KindSize(kind));
    // Only the first object counts: TIMEEVT_POST names its signal from obj, not from act. PUBLISH
    // has no object, so obj stays 0 and only a name for every object can match.
    if (kind == 'O' && !haveObj) {
      haveObj = true;
      obj = v;
    }
    line.Printf(" %.*s=", static_cast<int>(colon - f), f);
    FrameworkField(line, kind, v, obj);
    f = colon + 2;
    while (*f == ' ') ++f;
  }
  return !in.Bad() && in.AtEnd();
}

bool DictionaryRecord(Reader& in, Line& line, uint8_t rec) {
  Sizes const& s = g_parser.sizes;
  uint64_t const key = in.Get(rec == 62U ? s.fun : rec == 60U ? s.sig : s.obj);
  uint64_t const obj = rec == 60U ? in.Get(s.obj) : 0U;
  char const* const name = in.String();
  // Checked before a map is touched, so a malformed record leaves the dictionaries as they were. A
  // repeated key takes the newer name.
  if (name == nullptr || in.Bad() || !in.AtEnd()) return false;
  if (rec == 60U) {
    g_parser.signals[{static_cast<uint16_t>(key), obj}] = name;
    line.Printf("SIG_DICT %s=0x%04X obj=", name, static_cast<unsigned>(key));
    if (obj == 0U) {
      line.Append("*");
    } else {
      AppendPointer(line, g_parser.objects, obj, s.obj);
    }
  } else {
    (rec == 61U ? g_parser.objects : g_parser.functions)[key] = name;
    line.Printf("%s %s=0x%0*llX", rec == 61U ? "OBJ_DICT" : "FUN_DICT", name,
                static_cast<int>(2U * (rec == 61U ? s.obj : s.fun)), static_cast<unsigned long long>(key));
  }
  return true;
}

// A whole, checked frame: sequence, type, body, check.
bool Render(uint8_t const* frame, size_t len, Line& line) {
  // Relies on CheckOk having refused frames under 4 bytes. Two leading and two check bytes
  // surround the body, so a 12-byte frame leaves 8 for the reader.
  uint8_t const rec = frame[1];
  Reader in(frame + 2, len - 4U);
  if (rec >= 60U && rec <= 62U) return DictionaryRecord(in, line, rec);
  if (QP::QSRecordHasTime(rec)) line.Printf("%010u", static_cast<unsigned>(in.Get(g_parser.sizes.time)));
  if (in.Bad()) return false;
  if (rec >= 70U) return UserRecord(in, line, rec);
  QP::QSRecordSpec const* const spec = QP::QSFindRecordSpec(rec);
  if (spec != nullptr) return FrameworkRecord(in, line, *spec);
  line.Printf("%sREC%03u", QP::QSRecordHasTime(rec) ? " " : "", static_cast<unsigned>(rec));
  return true;
}

bool CheckOk(uint8_t const* frame, size_t len) {
  if (len < 4U) return false;
  uint16_t crc = QP::kQSCrcInit;
  for (size_t i = 0U; i + 2U < len; ++i) crc = QP::QSCrc16Update(crc, frame[i]);
  return crc == static_cast<uint16_t>(frame[len - 2U] | (frame[len - 1U] << 8));
}

// Flags in a row are not counted as rejections. An escape still pending at the flag marks a cut
// frame. CheckOk has to come before Render, which already stores dictionary names while rendering.
// The line lives on this stack, so the callback must copy text it wants to keep.
void EndFrame() {
  Parser& p = g_parser;
  bool const whole = !p.overflow && !p.escape;
  if (p.len > 0U || p.overflow) {
    Line line;
    if (whole && CheckOk(p.frame, p.len) && Render(p.frame, p.len, line)) {
      if (p.output != nullptr) p.output(line.Text());
    } else {
      ++p.rejected;
    }
  }
  p.len = 0U;
  p.escape = false;
  p.overflow = false;
}

}  // namespace

void QSPY_config(uint16_t, uint8_t objPtrSize, uint8_t funPtrSize, uint8_t tstampSize, uint8_t sigSize, uint8_t evtSize,
                 uint8_t queueCtrSize, uint8_t poolCtrSize, uint8_t poolBlkSize, uint8_t tevtCtrSize, FILE*, FILE*,
                 QSPY_CustomParser) {
  Sizes const sizes{objPtrSize, funPtrSize, tstampSize, sigSize, evtSize, queueCtrSize, poolCtrSize, poolBlkSize, tevtCtrSize};
  uint8_t const all[] = {sizes.obj,   sizes.fun,  sizes.time,  sizes.sig, sizes.evt,
                         sizes.queue, sizes.pool, sizes.block, sizes.tevt};
  for (uint8_t const size : all) {
    // The reader assembles fields in 64 bits; other widths would shift past them.
    if (size != 1U && size != 2U && size != 4U && size != 8U) {
      char text[80];
      snprintf(text, sizeof text, "QSPY_config: unsupported field size %u, configuration kept", size);
      if (g_parser.output != nullptr) g_parser.output(text);
      return;
    }
  }
  // Partial bytes and dictionary keys belong to the previous widths, so they go before the new
  // sizes apply.
  QSPY_stop();
  g_parser.sizes = sizes;
  g_parser.rejected = 0U;
}

void QSPY_setLineOutput(QSPY_LineOutput output) { g_parser.output = output; }

void QSPY_parse(uint8_t const* buf, size_t nBytes) {
  Parser& p = g_parser;
  for (size_t i = 0U; i < nBytes; ++i) {
    uint8_t b = buf[i];
    // Tested before a pending escape is applied, so a flag ends the frame in any state. Stuffed
    // bytes come back by the XOR below: 7D 5E gives 7E, 7D 5D gives 7D.
    if (b == kFlag) {
      EndFrame();
      continue;
    }
    if (b == kEscape) {
      p.escape = true;
      continue;
    }
    if (p.escape) {
      b = static_cast<uint8_t>(b ^ 0x20U);
      p.escape = false;
    }
    if (p.len == kFrameMax) {
      p.overflow = true;
      continue;
    }
    p.frame[p.len++] = b;
  }
}

// Unlike EndFrame, this does not count the lost bytes as a rejection.
void QSPY_dropPartial() {
  g_parser.len = 0U;
  g_parser.escape = false;
  g_parser.overflow = false;
}

// The sizes, the callback and the rejection count stay.
void QSPY_stop() {
  QSPY_dropPartial();
  g_parser.objects.clear();
  g_parser.functions.clear();
  g_parser.signals.clear();
}

uint32_t QSPY_rejected() { return g_parser.rejected; }
