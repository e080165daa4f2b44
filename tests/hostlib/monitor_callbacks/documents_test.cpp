// The callback documents byte for byte, outside values filtered for their place; the
// events record in both forms, and every prefix of each; the age rule.
#include <climits>
#include <cstring>
#include <string>

#include "tests/hostlib/monitor_callbacks/callbacks_fixture.h"

namespace {

using Maker = std::function<bool(char*, size_t)>;

// One document form with its arguments bound inside the maker, so the loop can run each form
// through the same two parameters, buffer and size, and repeat the call with buffers of other
// lengths.
struct DocumentRow {
  const char* name;
  // Returns whether the document and its terminator fitted. The loop calls it three times per row,
  // so the result must depend on nothing but the buffer size.
  Maker make;
  // Also sets the buffer sizes tried: its length plus one for the terminator is the smallest size
  // that must be accepted.
  const char* expected;
};

// Every form with ordinary values, then with values that would break a client's parse.
TEST_F(CallbacksTest, EveryDocumentFormByteForByte) {
  // The white space is part of what is checked. The slot-list connected and disconnected forms
  // break lines with CR LF, their button form with LF alone and only a tab before the button
  // element, and the client forms are a single line. In the user name row, taking the inner "]]>"
  // out of "a]]]]>>b]]>c" joins the pieces around it into a new "]]>", which has to go as well;
  // with the last one removed, "abc" is left.
  const DocumentRow rows[] = {
      {"slot-list connected",
       [](char* o, size_t s) { return OsMonitorSlotListDocument(o, s, true, "alice", "<model>QX-9</model>"); },
       "<callback>\r\n\t<event>connected</event>\r\n\t<username><![CDATA[alice]]></username>\r\n\t<device>\r\n\t\t"
       "<model>QX-9</model></device>\r\n</callback>"},
      {"slot-list disconnected",
       [](char* o, size_t s) { return OsMonitorSlotListDocument(o, s, false, "alice", "<model>QX-9</model>"); },
       "<callback>\r\n\t<event>disconnected</event>\r\n\t<username><![CDATA[alice]]></username>\r\n\t<device>\r\n\t\t"
       "<model>QX-9</model></device>\r\n</callback>"},
      {"slot-list button", [](char* o, size_t s) { return OsMonitorSlotListButtonDocument(o, s, "alice", "2"); },
       "<callback>\n\t<event>button</event>\n\t<username><![CDATA[alice]]></username>\t<button>2</button>\n</callback>"},
      {"client connected",
       [](char* o, size_t s) {
         // The device text is markup already and goes in unchanged, while the other values are
         // text. Of the three graphic values only the format gets a CDATA section; width and
         // height become plain element text.
         return OsMonitorClientConnectedDocument(o, s, "alice", "png", "320", "240", "<model>QX-9</model>");
       },
       "<callback><event>connected</event><username><![CDATA[alice]]></username><dashgraphicformat><![CDATA[png]]>"
       "</dashgraphicformat><dashgraphicwidth>320</dashgraphicwidth><dashgraphicheight>240</dashgraphicheight>"
       "<device><model>QX-9</model></device></callback>"},
      {"client connected without graphic values",
       [](char* o, size_t s) { return OsMonitorClientConnectedDocument(o, s, "", "", "", "", "<x/>"); },
       "<callback><event>connected</event><username><![CDATA[]]></username><dashgraphicformat><![CDATA[]]>"
       "</dashgraphicformat><dashgraphicwidth></dashgraphicwidth><dashgraphicheight></dashgraphicheight>"
       "<device><x/></device></callback>"},
      {"client disconnected",
       [](char* o, size_t s) { return OsMonitorClientDisconnectedDocument(o, s, "alice", "<model>QX-9</model>"); },
       "<callback><event>disconnected</event><username><![CDATA[alice]]></username><device><model>QX-9</model>"
       "</device></callback>"},
      {"monitoring", [](char* o, size_t s) { return OsMonitorClientMonitoringDocument(o, s, "alice"); },
       "<callback><event>monitoring</event><username><![CDATA[alice]]></username></callback>"},
      {"button", [](char* o, size_t s) { return OsMonitorClientButtonDocument(o, s, "alice", "me", "adf", "3"); },
       "<callback><event>button</event><username><![CDATA[alice]]></username><owner><![CDATA[me]]></owner>"
       "<source>adf</source><button>3</button></callback>"},
      {"other event with source", [](char* o, size_t s) { return OsMonitorClientEventDocument(o, s, "jam", "alice", "adf"); },
       "<callback><event>jam</event><username><![CDATA[alice]]></username><source>adf</source></callback>"},
      {"other event", [](char* o, size_t s) { return OsMonitorClientEventDocument(o, s, "jam", "alice", ""); },
       "<callback><event>jam</event><username><![CDATA[alice]]></username></callback>"},
      {"unregister uninstall",
       [](char* o, size_t s) { return OsMonitorClientUnregisterDocument(o, s, "alice", true, 18446744073709551615ull); },
       "<callback><event>unregister</event><username><![CDATA[alice]]></username><reason>uninstall</reason>"
       "<pid>18446744073709551615</pid></callback>"},
      {"unregister install", [](char* o, size_t s) { return OsMonitorClientUnregisterDocument(o, s, "alice", false, 42); },
       "<callback><event>unregister</event><username><![CDATA[alice]]></username><reason>install</reason>"
       "<pid>42</pid></callback>"},
      // Outside values: "]]>" leaves a CDATA value (also when the removal would make a
      // new one), "<", "&", ">" and control characters leave a plain one.
      {"user name ending the CDATA", [](char* o, size_t s) { return OsMonitorClientMonitoringDocument(o, s, "a]]]]>>b]]>c"); },
       "<callback><event>monitoring</event><username><![CDATA[abc]]></username></callback>"},
      {"owner, source and button with markup",
       [](char* o, size_t s) { return OsMonitorClientButtonDocument(o, s, "al<ice", "m]]>e", "a<d\nf", "3</button>"); },
       "<callback><event>button</event><username><![CDATA[al<ice]]></username><owner><![CDATA[me]]></owner>"
       "<source>adf</source><button>3/button</button></callback>"},
      {"event with markup", [](char* o, size_t s) { return OsMonitorClientEventDocument(o, s, "<x>jam", "u", ""); },
       "<callback><event>xjam</event><username><![CDATA[u]]></username></callback>"},
      {"event and source with an ampersand and a CDATA end",
       [](char* o, size_t s) { return OsMonitorClientEventDocument(o, s, "a&b]]>", "u", "x>y"); },
       "<callback><event>ab]]</event><username><![CDATA[u]]></username><source>xy</source></callback>"},
      {"slot-list button with markup",
       [](char* o, size_t s) { return OsMonitorSlotListButtonDocument(o, s, "]]>", "<1"); },
       "<callback>\n\t<event>button</event>\n\t<username><![CDATA[]]></username>\t<button>1</button>\n</callback>"},
  };
  for (const DocumentRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Left uninitialised, so the comparison below also depends on the maker writing its own
    // terminator.
    char out[COsMonitor::kCallbackTextSize];
    // An assertion that ends the test, since after a refusal there would be no document in the
    // buffer worth comparing.
    ASSERT_TRUE(row.make(out, sizeof out));
    EXPECT_EQ(std::string(out), row.expected);
    // One byte short of the document and its terminator: refused, emptied.
    const size_t need = strlen(row.expected) + 1;
    // For a document of n characters this is n bytes: room for the whole text but not for its
    // terminator. The 'x' filling makes sure that a zero in the first byte was put there by the
    // maker.
    std::vector<char> small(need - 1, 'x');
    EXPECT_FALSE(row.make(small.data(), small.size()));
    EXPECT_EQ(small[0], '\0');
    // The accepting side of the same boundary: one byte more than above must be enough, so a size
    // check that is off by one in either direction fails in one of the two calls.
    std::vector<char> exact(need, 'x');
    EXPECT_TRUE(row.make(exact.data(), exact.size()));
  }
}

// A record text and what each field must hold after reading it. The refused rows expect a zero
// time and empty strings, so a caller never finds half-read values in a refused record.
struct RecordRow {
  const char* name;
  const char* text;
  bool read;
  // The same number whether the JSON has it bare or as quoted text; 0 when the record names no
  // time.
  int64_t time;
  // Tells a missing user name apart from a given one, which the empty string in the next field
  // could not do.
  bool hasUser;
  const char* user;
  const char* source;
  // Expected in lower case, as is the source: "Jam" is read as "jam". In the XML form the button
  // number lands here, so both forms can be handled alike afterwards.
  const char* event;
  const char* owner;
  // Comes from "program" in the JSON form and from the programstart element, without its CDATA
  // wrapping, in the XML form.
  const char* program;
};

TEST_F(CallbacksTest, TheEventsRecordInBothForms) {
  // These strings need names of their own because the rows keep only pointers to their text. Of
  // the 600 characters 511 are expected back, so 89 are dropped and the record is still accepted.
  const std::string longOwner(600, 'o');
  const std::string longOwnerRecord = "{\"Event\":\"1\",\"owner\":\"" + longOwner + "\"}";
  const std::string cutOwner(511, 'o');
  // White space before either form is allowed, as the leading blank and the leading newline show.
  // A time alone is not enough for the XML form: without a button the text is refused and even its
  // time is not reported.
  const RecordRow rows[] = {
      {"JSON", "{\"timestamp\":1700000000,\"username\":\"alice\",\"Source\":\"ADF\",\"Event\":\"3\",\"owner\":\"me\"}", true,
       1700000000, true, "alice", "adf", "3", "me", ""},
      {"JSON with a text time and a program", " {\"timestamp\":\"12\",\"Event\":\"Jam\",\"program\":\"/bin/x\"}", true, 12,
       false, "", "", "jam", "", "/bin/x"},
      {"the service's XML",
       "<events><button><buttonnumber>5</buttonnumber><timestamp>1700000001</timestamp><programstart><![CDATA[/opt/p]]>"
       "</programstart></button></events>",
       true, 1700000001, false, "", "", "5", "", "/opt/p"},
      {"XML without a program", "\n<events><button><buttonnumber>2</buttonnumber><timestamp>7</timestamp></button></events>",
       true, 7, false, "", "", "2", "", ""},
      {"XML without a button", "<events><timestamp>7</timestamp></events>", false, 0, false, "", "", "", "", ""},
      {"neither form", "timestamp=1", false, 0, false, "", "", "", "", ""},
      {"broken JSON", "{\"Event\":", false, 0, false, "", "", "", "", ""},
      {"empty", "", false, 0, false, "", "", "", "", ""},
      {"a long owner is cut", longOwnerRecord.c_str(), true, 0, false, "", "", "1", cutOwner.c_str(), ""},
  };
  for (const RecordRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A new record for each row, so no value from the row before can satisfy a check.
    OsMonitorEventsRecord record;
    // The fields below are compared after a refusal too, not just after a successful read.
    ASSERT_EQ(OsMonitorReadEventsRecord(row.text, &record), row.read);
    EXPECT_EQ(record.llTimestamp, row.time);
    EXPECT_EQ(record.bHasUserName != 0, row.hasUser);
    EXPECT_STREQ(record.szUserName, row.user);
    EXPECT_STREQ(record.szSource, row.source);
    EXPECT_STREQ(record.szEvent, row.event);
    EXPECT_STREQ(record.szOwner, row.owner);
    EXPECT_STREQ(record.szProgram, row.program);
  }
  // With both pointers null the call must return false without using either; the next call repeats
  // the null text with a record to write to.
  EXPECT_FALSE(OsMonitorReadEventsRecord(nullptr, nullptr));
  OsMonitorEventsRecord record;
  EXPECT_FALSE(OsMonitorReadEventsRecord(nullptr, &record));

  // A button is a number that is not zero.
  for (const auto& row : std::vector<std::pair<const char*, bool>>{
           {"3", true}, {"12abc", true}, {"0", false}, {"jam", false}, {"", false}, {"monitoring", false}})
    EXPECT_EQ(OsMonitorEventIsButton(row.first), row.second) << row.first;
}

// Every prefix of each form reads or is refused, never past its end.
TEST_F(CallbacksTest, EveryPrefixOfARecordIsReadSafely) {
  const std::string texts[] = {
      "{\"timestamp\":1700000000,\"username\":\"alice\",\"Source\":\"ADF\",\"Event\":\"3\",\"owner\":\"me\"}",
      "<events><button><buttonnumber>5</buttonnumber><timestamp>1700000001</timestamp><programstart><![CDATA[/opt/p]]>"
      "</programstart></button></events>"};
  for (const std::string& text : texts) {
    size_t read = 0;
    // The bound is inclusive: length 0 tries the empty text and the last round the complete
    // record.
    for (size_t length = 0; length <= text.size(); ++length) {
      // A block of exactly the prefix, so a read past its end is seen.
      std::vector<char> copy(text.begin(), text.begin() + static_cast<long>(length));
      // The reader takes no length, so the terminator is the only thing that marks the end of the
      // prefix.
      copy.push_back('\0');
      OsMonitorEventsRecord record;
      read += OsMonitorReadEventsRecord(copy.data(), &record) ? 1 : 0;
    }
    // A lower bound, because a shorter prefix may already hold enough to be accepted.
    EXPECT_GE(read, 1u) << text;  // the whole record at least
  }
}

// As the rows have it, an event is taken when its time plus the grace reaches the process start:
// 999 + 1 = 1000 is taken, 998 + 1 = 999 is dropped. A late event is still taken if the clock now
// reads before the start, as 999 does against 1000, because then the times cannot be compared.
TEST_F(CallbacksTest, TheAgeRule) {
  struct Row {
    // In the order of the parameters of OsMonitorEventAge. The extreme times are there because a
    // plain signed sum would overflow, which C++ leaves undefined; the outcome must be that of the
    // true sum, far above or far below the start.
    int64_t time, grace, start, now;
    OsMonitorAge age;
  } const rows[] = {
      {1000, 1, 1000, 1005, OsMonitorAge::kTaken},          // as old as the process
      {999, 1, 1000, 1005, OsMonitorAge::kTaken},           // within the grace
      {998, 1, 1000, 1005, OsMonitorAge::kDropped},         // 2 s before the start
      {998, 1, 1000, 1000, OsMonitorAge::kDropped},         // now at the start itself
      {998, 1, 1000, 999, OsMonitorAge::kTakenClockBack},   // the clock was set back
      {998, 2, 1000, 1005, OsMonitorAge::kTaken},           // a larger grace
      {0, 1, 1000, 1005, OsMonitorAge::kDropped},           // no time in the record
      {INT64_MAX, 1, 1000, 1005, OsMonitorAge::kTaken},     // a sum past the range
      {INT64_MIN, -1, 1000, 1005, OsMonitorAge::kDropped},  // and below it
  };
  // The rows have no names, so the four inputs are printed to identify a failing one.
  for (const Row& row : rows)
    EXPECT_EQ(OsMonitorEventAge(row.time, row.grace, row.start, row.now), row.age)
        << row.time << " " << row.grace << " " << row.start << " " << row.now;
}

}  // namespace
