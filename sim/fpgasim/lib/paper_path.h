#pragma once
// fpgasim's paper path: documents taken from a tray by the feed roller, carried by the
// transport past the take-away rollers and the sensors. The simulator's own model,
// inferred so that the motion program's distances close; the positions are written
// down here apart from the program's tables.
//
// Positions are dx along the path, the take-away rollers at 0, downstream positive: the
// UDDS sensor at -LeToTakeawayInFeed, the pick point a further -GapFeedPath upstream
// (every document resting in the tray has its lead edge there), the front and rear
// camera sensors at TeToFrontCam and TeToRearCam.
//
// Motion, for each transport move (the count moves the same in either direction):
// - the top document of the tray is picked, and leaves the tray, when the clutch is
//   engaged, the transport moves forward and no paper picked before still lies over
//   the pick point;
// - a picked document whose lead edge has not reached the take-away moves at ratio x
//   the transport while the clutch is engaged, and stands still while it is released;
// - from the take-away on it moves with the transport, clutch or not;
// - in reverse a document past the take-away comes back with the transport, one before
//   it only while the clutch is engaged, at the ratio; none goes back further than its
//   place in the tray, where it rests in the tray again (on top);
// - a document with a stall stops for good once its lead edge reaches the stall position.
// A document is paper on (lead - length, lead] less its hole, plus the second sheet
// dragged along with it: a sensor at s sees paper when some sheet lies on it, so a lead
// edge is seen on reaching s and a trail edge on reaching it. A document goes out of
// the model once all its paper is past the rear camera sensor.
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace fpgasim {

// The lines of the paper path.
constexpr uint32_t kLineClutch = 148U;       // read: the feed clutch, high engaged
constexpr uint32_t kLineTray = 191U;         // a document rests in the tray
constexpr uint32_t kLineUdds = 170U;         // paper under the UDDS sensor, or the pod open
constexpr uint32_t kLineFrontCamera = 136U;  // paper over the front camera sensor
constexpr uint32_t kLineRearCamera = 137U;   // paper over the rear camera sensor
constexpr uint32_t kUddsStatus = 807U;       // bit 0 follows line 170
// A double sheet at the UDDS sensor: told once per document with a second sheet, when
// that sheet's lead edge reaches the sensor (a level true that is a pulse, not a level).
constexpr uint32_t kLineMultifeed = 142U;

struct PaperLayout {
  double udds;
  double pick;
  double frontCamera;
  double rearCamera;
  double ratio;  // feed speed over transport speed before the take-away
};
const PaperLayout& PaperLayoutOfBuild(int build);  // 1 to 3; others give build 1

// A document of the tray, in dx. Optional parts are off while their length is 0.
struct Document {
  uint32_t length = 0U;
  uint32_t secondOffset = 0U;  // a second sheet dragged along, its lead edge this far behind
  uint32_t secondLength = 0U;
  uint32_t holeStart = 0U;  // a hole beginning this far behind the lead edge
  uint32_t holeLength = 0U;
  bool stall = false;  // the document stops once its lead edge reaches stallAt
  int32_t stallAt = 0;
};

enum class DocumentPlace { Tray, Picked, Out };
struct DocumentState {
  uint32_t index;  // in the order loaded, 0 first
  DocumentPlace place;
  double lead;  // position of the lead edge
};

// Where a change happened: the count then, split in the register's whole count (the
// value it read) and the fraction of a count moved beyond it, the lockstep tick and the
// real time.
struct PaperMark {
  uint32_t count;
  double fraction;
  uint64_t tick;
  std::chrono::steady_clock::time_point when;
};
// Transport travel from a to b, modulo 2^32 counts, with the fractions.
double Travel(const PaperMark& a, const PaperMark& b);

// An edge of paper passing the take-away rollers: lead (paper begins: a lead edge or the
// end of a hole) or trail (paper ends), forward or back, and the document it belongs to.
struct PaperEdge {
  uint32_t document;
  bool lead;
  bool forward;
  PaperMark at;
};
// A level the model gave a line.
struct PaperLine {
  uint32_t line;
  bool level;
  PaperMark at;
};

class PaperPath {
 public:
  void SetLayout(const PaperLayout& layout) { m_layout = layout; }
  // Puts documents under the ones already in the tray.
  void Load(const std::vector<Document>& documents);
  // Every document out: tray and path empty.
  void Clear();
  void SetPod(bool open) { m_pod = open; }
  // Anything to model: a document not out, or the pod open.
  bool Active() const;
  // Transport travel (counts) to the next change of a level, a pick or a speed, moving
  // the way given with the clutch as given; a large number when nothing will change.
  double NextChange(bool forward, bool clutch) const;
  // Moves the transport by counts (whole) the way given; start is the mark before the
  // move (count and fraction 0 moved). Every line change goes to lines, in order.
  using LineSink = std::function<void(uint32_t line, bool level)>;
  void Move(uint32_t counts, bool forward, bool clutch, const PaperMark& start, const LineSink& lines);
  // The levels the lines have now; the line's change to them when it differs from what
  // the model gave it last (the first time: from low).
  void Settle(const PaperMark& at, const LineSink& lines);

  std::vector<DocumentState> Documents() const;
  const std::vector<PaperEdge>& Edges() const { return m_edges; }
  const std::vector<PaperLine>& Lines() const { return m_lineLog; }
  void ClearLogs();

 private:
  struct Sheet {
    Document d;
    DocumentPlace place = DocumentPlace::Tray;
    double lead = 0.0;
  };
  // The positions of a document's edges and whether paper lies at s.
  static double Back(const Sheet& s);
  static bool Covers(const Sheet& s, double at);
  double Rate(size_t i, bool forward, bool clutch) const;
  bool PickFree() const;
  // Picks the top document when it may be picked; whether it did.
  bool Pick(bool forward, bool clutch);
  double NextStep(bool forward, bool clutch) const;
  void Advance(double travel, bool forward, bool clutch);
  void Observe(const PaperMark& at, bool forward, const LineSink& lines);

  PaperLayout m_layout = PaperLayoutOfBuild(1);
  std::vector<Sheet> m_sheets;
  bool m_pod = false;
  bool m_levels[4] = {false, false, false, false};  // tray, UDDS, front, rear as last given
  std::vector<bool> m_atTakeaway;                   // per sheet: paper at the take-away
  std::vector<bool> m_doubleSeen;                   // per sheet: its second sheet was told
  std::vector<PaperEdge> m_edges;
  std::vector<PaperLine> m_lineLog;
};

}  // namespace fpgasim
