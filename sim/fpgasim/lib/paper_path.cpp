/*
 * Models each document as stretches of paper on one axis and works out when their edges pass fixed
 * positions. Move drives it: it cuts a transport move into steps that end at the nearest event,
 * and in each step Pick may take a sheet from the tray, NextStep finds the distance, Advance
 * shifts the sheets and Observe logs what changed since its last call. The per-sheet vectors share
 * one index, the load order, so they must grow together.
 */
#include "sim/fpgasim/lib/paper_path.h"

#include <algorithm>
#include <cmath>

namespace fpgasim {

namespace {

constexpr double kNever = 1e18;
// Closer than this an edge has reached a position (the travel is a sum of fractions).
constexpr double kReached = 1e-7;
// A move is cut at every change; far more changes than one move can hold means a fault.
constexpr int kMostStepsPerMove = 100000;

}  // namespace

const PaperLayout& PaperLayoutOfBuild(int build) {
  // UDDS sensor at -LeToTakeawayInFeed, pick point a further GapFeedPath upstream,
  // cameras at TeToFrontCam and TeToRearCam; the feed roller runs at 0.6 of the
  // transport in the first build (125 of its 208 dx from the UDDS sensor), at its
  // speed in the others.
  static const PaperLayout layouts[3] = {{-125.0, -441.0, 362.0, 449.0, 0.6},
                                         {-119.0, -419.0, 345.0, 427.0, 1.0},
                                         {-125.0, -441.0, 362.0, 449.0, 1.0}};
  return layouts[build >= 1 && build <= 3 ? build - 1 : 0];
}

double Travel(const PaperMark& a, const PaperMark& b) {
  // The unsigned subtraction wraps, so a counter that rolled over still gives the distance: from
  // 0xFFFFFFFE + 0.25 to 3 + 0.75 is 5 + 0.5 = 5.5.
  return static_cast<double>(static_cast<uint32_t>(b.count - a.count)) + b.fraction - a.fraction;
}

void PaperPath::Load(const std::vector<Document>& documents) {
  for (const Document& d : documents) {
    Sheet s;
    s.d = d;
    s.place = DocumentPlace::Tray;
    s.lead = m_layout.pick;
    m_sheets.push_back(s);
    m_atTakeaway.push_back(false);
    m_doubleSeen.push_back(false);
  }
}

// Sheets are marked out rather than erased, so indices already logged stay valid. Dropping the
// take-away flags keeps the next Observe from logging trail edges; the line levels are left alone,
// so that call still reports the lines that fall.
void PaperPath::Clear() {
  for (size_t i = 0U; i < m_sheets.size(); ++i) {
    m_sheets[i].place = DocumentPlace::Out;
    m_atTakeaway[i] = false;
  }
}

bool PaperPath::Active() const {
  if (m_pod) return true;
  for (const Sheet& s : m_sheets) {
    if (s.place != DocumentPlace::Out) return true;
  }
  return false;
}

// The second sheet can trail behind its document: with lead 0, length 1000, secondOffset 300 and
// secondLength 900 the last paper is at -1200, not -1000.
double PaperPath::Back(const Sheet& s) {
  double back = s.lead - s.d.length;
  if (s.d.secondLength > 0U) back = std::min(back, s.lead - s.d.secondOffset - s.d.secondLength);
  return back;
}

bool PaperPath::Covers(const Sheet& s, double at) {
  if (s.place != DocumentPlace::Picked) return false;  // the tray lies upstream of every sensor
  bool paper = at > s.lead - s.d.length && at <= s.lead;
  if (paper && s.d.holeLength > 0U) {
    const double front = s.lead - s.d.holeStart;
    paper = !(at > front - s.d.holeLength && at <= front);
  }
  // Tested after the hole, so a second sheet lying across the hole still counts as paper.
  if (!paper && s.d.secondLength > 0U) {
    const double front = s.lead - s.d.secondOffset;
    paper = at > front - s.d.secondLength && at <= front;
  }
  return paper;
}

double PaperPath::Rate(size_t i, bool forward, bool clutch) const {
  const Sheet& s = m_sheets[i];
  if (s.place != DocumentPlace::Picked) return 0.0;
  if (s.d.stall && s.lead >= s.d.stallAt) return 0.0;  // jammed for good
  if (forward) {
    if (s.lead >= 0.0) return 1.0;
    return clutch ? m_layout.ratio : 0.0;
  }
  // Lead exactly 0 counts as past the take-away when moving forward but as before it in reverse,
  // so a sheet that a step left there gets the rate of the stretch it is about to enter.
  if (s.lead > 0.0) return 1.0;
  if (s.lead <= m_layout.pick) return 0.0;
  return clutch ? m_layout.ratio : 0.0;
}

bool PaperPath::PickFree() const {
  for (const Sheet& s : m_sheets) {
    // A trail edge exactly on the pick point already frees it: in build 1 a 500 dx document
    // without a second sheet does so at lead 59, as 59 - 500 = -441.
    if (s.place == DocumentPlace::Picked && Back(s) < m_layout.pick) return false;
  }
  return true;
}

bool PaperPath::Pick(bool forward, bool clutch) {
  if (!forward || !clutch || !PickFree()) return false;
  for (Sheet& s : m_sheets) {
    if (s.place != DocumentPlace::Tray) continue;
    s.place = DocumentPlace::Picked;  // the top document: the first loaded still there
    return true;
  }
  return false;
}

// Each gap from an edge to a position is divided by the sheet's rate to give transport counts. In
// build 1 a fresh pick at -441 has 316 dx to the UDDS sensor, so 316 / 0.6 = about 526.7 counts,
// unless another edge arrives sooner.
double PaperPath::NextStep(bool forward, bool clutch) const {
  const double positions[] = {m_layout.udds, 0.0, m_layout.frontCamera, m_layout.rearCamera, m_layout.pick};
  double next = kNever;
  for (size_t i = 0U; i < m_sheets.size(); ++i) {
    const double rate = Rate(i, forward, clutch);
    if (rate <= 0.0) continue;
    const Sheet& s = m_sheets[i];
    double edges[6];
    size_t n = 0U;
    edges[n++] = s.lead;
    edges[n++] = s.lead - s.d.length;
    if (s.d.holeLength > 0U) {
      edges[n++] = s.lead - s.d.holeStart;
      edges[n++] = s.lead - s.d.holeStart - s.d.holeLength;
    }
    if (s.d.secondLength > 0U) {
      edges[n++] = s.lead - s.d.secondOffset;
      edges[n++] = s.lead - s.d.secondOffset - s.d.secondLength;
    }
    for (size_t k = 0U; k < n; ++k) {
      for (double p : positions) {
        const double gap = forward ? p - edges[k] : edges[k] - p;
        // An edge already on a position is skipped; its gap of about zero would give steps that
        // move nothing, and Move would not progress.
        if (gap > kReached) next = std::min(next, gap / rate);
      }
    }
    if (forward && s.d.stall && s.d.stallAt - s.lead > kReached) next = std::min(next, (s.d.stallAt - s.lead) / rate);
  }
  return next;
}

double PaperPath::NextChange(bool forward, bool clutch) const {
  if (forward && clutch && PickFree()) {
    for (const Sheet& s : m_sheets) {
      if (s.place == DocumentPlace::Tray) return 0.0;  // a pick is due
    }
  }
  return NextStep(forward, clutch);
}

void PaperPath::Advance(double travel, bool forward, bool clutch) {
  const double positions[] = {m_layout.udds, 0.0, m_layout.frontCamera, m_layout.rearCamera, m_layout.pick};
  std::vector<double> rates(m_sheets.size());
  for (size_t i = 0U; i < m_sheets.size(); ++i) rates[i] = Rate(i, forward, clutch);
  for (size_t i = 0U; i < m_sheets.size(); ++i) {
    if (rates[i] <= 0.0) continue;
    Sheet& s = m_sheets[i];
    s.lead += (forward ? 1.0 : -1.0) * rates[i] * travel;
    // An edge that reached a position is put exactly on it, so a level changes once.
    const double offsets[] = {0.0,
                              static_cast<double>(s.d.length),
                              static_cast<double>(s.d.holeStart),
                              static_cast<double>(s.d.holeStart) + s.d.holeLength,
                              static_cast<double>(s.d.secondOffset),
                              static_cast<double>(s.d.secondOffset) + s.d.secondLength};
    bool snapped = false;
    for (double offset : offsets) {
      for (double p : positions) {
        // One snap per sheet: all its edges hang on lead, so a second correction could pull the
        // first edge off its position again.
        if (!snapped && std::fabs(s.lead - offset - p) < kReached) {
          s.lead = p + offset;
          snapped = true;
        }
      }
    }
    // Rate stops the sheet only at lead >= stallAt and NextStep ignores gaps this small, so a lead
    // left a rounding error short would carry on past the stall.
    if (s.d.stall && std::fabs(s.lead - s.d.stallAt) < kReached) s.lead = s.d.stallAt;
    if (!forward && s.lead <= m_layout.pick + kReached) {
      s.lead = m_layout.pick;
      s.place = DocumentPlace::Tray;  // back in its place, on top
    }
    if (forward && Back(s) >= m_layout.rearCamera) s.place = DocumentPlace::Out;
  }
}

void PaperPath::Observe(const PaperMark& at, bool forward, const LineSink& lines) {
  for (size_t i = 0U; i < m_sheets.size(); ++i) {
    const bool now = Covers(m_sheets[i], 0.0);
    if (now == m_atTakeaway[i]) continue;
    m_atTakeaway[i] = now;
    m_edges.push_back({static_cast<uint32_t>(i), now, forward, at});
  }
  // A second sheet reaching the UDDS sensor over its document: one double sheet, told
  // once (the caller decides whether the block's detection reports it).
  for (size_t i = 0U; i < m_sheets.size(); ++i) {
    const Sheet& s = m_sheets[i];
    // The flag is never reset, so a sheet that is reversed and fed over the sensor again is not
    // told twice.
    if (m_doubleSeen[i] || s.place != DocumentPlace::Picked || s.d.secondLength == 0U) continue;
    if (s.lead - s.d.secondOffset < m_layout.udds) continue;
    m_doubleSeen[i] = true;
    m_lineLog.push_back({kLineMultifeed, true, at});
    if (lines) lines(kLineMultifeed, true);
  }
  const uint32_t numbers[4] = {kLineTray, kLineUdds, kLineFrontCamera, kLineRearCamera};
  const double where[4] = {0.0, m_layout.udds, m_layout.frontCamera, m_layout.rearCamera};
  for (size_t k = 0U; k < 4U; ++k) {
    bool level = k == 1U && m_pod;
    for (const Sheet& s : m_sheets) {
      if (k == 0U) {
        level = level || s.place == DocumentPlace::Tray;
      } else {
        level = level || Covers(s, where[k]);
      }
    }
    if (level == m_levels[k]) continue;
    m_levels[k] = level;
    m_lineLog.push_back({numbers[k], level, at});
    if (lines) lines(numbers[k], level);
  }
}

void PaperPath::Move(uint32_t counts, bool forward, bool clutch, const PaperMark& start, const LineSink& lines) {
  double travelled = 0.0;
  for (int steps = 0; steps < kMostStepsPerMove && travelled < counts; ++steps) {
    PaperMark at = start;
    // The mark counts up in both directions. With start.fraction 0.25 and 526.5 travelled the sum
    // is 526.75: the count rises by 526 and the fraction is 0.75.
    const double whole = std::floor(start.fraction + travelled);
    at.count = start.count + static_cast<uint32_t>(whole);
    at.fraction = start.fraction + travelled - whole;
    if (Pick(forward, clutch)) Observe(at, forward, lines);  // the tray line drops at the last pick
    const double left = static_cast<double>(counts) - travelled;
    const double step = std::min(left, NextStep(forward, clutch));
    Advance(step, forward, clutch);
    // The last step sets the total exactly, so rounding in the sum cannot leave a sliver of travel
    // for another pass.
    travelled = step >= left ? static_cast<double>(counts) : travelled + step;
    const double moved = std::floor(start.fraction + travelled);
    at.count = start.count + static_cast<uint32_t>(moved);
    at.fraction = start.fraction + travelled - moved;
    Observe(at, forward, lines);
  }
}

// Load, Clear and SetPod change the state without telling a line; this call brings the lines up to
// date with no travel.
void PaperPath::Settle(const PaperMark& at, const LineSink& lines) { Observe(at, true, lines); }

std::vector<DocumentState> PaperPath::Documents() const {
  std::vector<DocumentState> out;
  for (size_t i = 0U; i < m_sheets.size(); ++i) {
    out.push_back({static_cast<uint32_t>(i), m_sheets[i].place, m_sheets[i].lead});
  }
  return out;
}

// The levels last given are kept, so clearing does not make the next Observe report them again.
void PaperPath::ClearLogs() {
  m_edges.clear();
  m_lineLog.clear();
}

}  // namespace fpgasim
