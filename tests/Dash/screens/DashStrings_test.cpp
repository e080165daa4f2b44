/*
 * Checks the panel's texts at two levels: as DashStrings hands them out by id, and as the compiled
 * translation resources hold them. ReadTable supplies the expected keys and texts, and a key's
 * position there is also its id. Through the fixture, Load installs one language and rebuilds the
 * string table, after which Text fetches single entries; without a Load the texts are expected to
 * be empty. The last two tests go past DashStrings and read the resources themselves, once through
 * QTranslator and once by piping them through lconvert.
 */
#include "Dash/screens/DashStrings.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTranslator>
#include <QXmlStreamReader>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Dash/screens/DashResources.h"
#include "tests/Dash/support/panel_test_app.h"

namespace {

// The order is part of the data format: language i is read from cell i + 2 of a table row, and
// index 0 is used as US English when placeholders are checked. Reordering this list without the
// table's columns would compare the wrong languages.
const char* const kLanguages[] = {"en_us",  "fr_fr",  "de_de", "it_it", "pt_br", "es_es", "ja_ja",
                                  "zh_cht", "zh_chs", "ko_kr", "ru_ru", "tr_tr", "ar_ar"};
constexpr size_t kLanguageCount = sizeof kLanguages / sizeof kLanguages[0];

// "fr_fr" gives ":/strings/resources/strings/dash_fr_fr.qm". The leading colon makes it a Qt
// resource path, so it resolves only after the resources are registered, which SetUp does.
QString Resource(const char* lang) { return QString(":/strings/resources/strings/dash_%1.qm").arg(lang); }

// The repository's text table: key -> the texts in the order of kLanguages, with the
// line-break sign made a line break.
struct Table {
  // Runs parallel to texts: texts[i] holds the translations of keys[i], so both must grow
  // together.
  std::vector<std::string> keys;
  std::vector<std::vector<QString>> texts;
};

// A table that cannot be opened gives an empty result instead of an error; the tests therefore
// check the number of keys before they index into it.
Table ReadTable() {
  Table table;
  std::ifstream in(DASH_STRINGS_TABLE);
  std::string line;
  // The first line is read and dropped, so it never becomes a row.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream cellsIn(line);
    // An empty cell between two tabs is kept, but getline yields nothing after a final tab. A row
    // whose last text is empty thus comes out one cell short.
    for (std::string cell; std::getline(cellsIn, cell, '\t');) cells.push_back(cell);
    // With 13 languages a row needs 15 cells. A row of another width is skipped and the ids of the
    // later rows move down by one, which shows up in the key count.
    if (cells.size() != 2U + kLanguageCount) continue;
    table.keys.push_back(cells[1]);
    std::vector<QString> texts;
    for (size_t i = 2; i < cells.size(); ++i) {
      // The table has one row per line, so a break inside a text is written as the sign U+23CE and
      // turned into a real newline here.
      texts.push_back(QString::fromStdString(cells[i]).replace(QChar(0x23CE), QChar('\n')));
    }
    table.texts.push_back(texts);
  }
  return table;
}

class DashStringsTest : public ::testing::Test {
 protected:
  void SetUp() override { DashInitResources(); }
  // Installs the translation of lang in place of the previous one and rebuilds.
  void Load(const char* lang) {
    // The old translator is withdrawn while it still exists, because the assignment below destroys
    // it.
    if (m_translator) QCoreApplication::removeTranslator(m_translator.get());
    m_translator = std::make_unique<QTranslator>();
    ASSERT_TRUE(m_translator->load(Resource(lang))) << lang;
    QCoreApplication::installTranslator(m_translator.get());
    // Has to follow the installation, since the rebuild looks its texts up through the installed
    // translator.
    DashStrings::BuildStringTable();
  }
  static QString Text(int id) {
    // The start value tells an empty text apart from an argument that GetString left untouched.
    QString text("stale");
    EXPECT_TRUE(DashStrings::GetString(id, text));
    return text;
  }

  // Declared before m_translator, so the application is created first and outlives the translator.
  PanelTestApp m_app{PanelTestApp::Mode::Headless};
  std::unique_ptr<QTranslator> m_translator;
};

TEST_F(DashStringsTest, KeyListIsThe311KeysOfTheTableInOrder) {
  Table const table = ReadTable();
  ASSERT_EQ(table.keys.size(), static_cast<size_t>(DashStrings::kCount));
  for (int id = 0; id < DashStrings::kCount; ++id) EXPECT_EQ(table.keys[id], DashStrings::Key(id)) << id;
  // Valid ids run from 0 to 310, so 311 and -1 are the nearest ones outside on either side.
  EXPECT_EQ(DashStrings::Key(311), nullptr);
  EXPECT_EQ(DashStrings::Key(-1), nullptr);
}

TEST_F(DashStringsTest, BeforeTheFirstLoadEveryTextIsEmpty) {
  for (int id = 0; id < DashStrings::kCount; ++id) ASSERT_TRUE(Text(id).isEmpty()) << id;
}

TEST_F(DashStringsTest, UsEnglishHoldsTheTellingTextsAndTheLineBreakForms) {
  Load("en_us");
  const std::map<int, QString> telling = {
      {95, "Add paper and press Scan"},
      {96, "Add paper to resume"},
      {111, "Calibrating..."},
      {118, "Close cover or clear path"},
      {121, "Complete"},
      {124, "Connecting to %1"},
      {153,
       "Download Complete.\n\nPlease restart the scanner using the power button located on the front of the "
       "scanner"},
      {211, "Operator Log"},
      {217, "Paused..."},
      {240, "Reset %1 Meter?"},
      {245, "Scanner in use by %1"},
      {246, "Scanning..."},
      {262, QString::fromUtf8("Turning off, please wait\xE2\x80\xA6")},
      {265, "Status: %1"},
      {282, "Disconnect %1?"},
  };
  for (const auto& row : telling) EXPECT_EQ(Text(row.first), row.second) << row.first;
  // In the compiled file these two texts carry a backslash followed by n, as the language file
  // test checks; DashStrings hands them out with "<br/>" instead. Text 170 below keeps a real
  // newline.
  for (int id : {135, 139}) {
    EXPECT_TRUE(Text(id).contains("<br/>")) << id;
    EXPECT_FALSE(Text(id).contains("\\n")) << id;
  }
  EXPECT_TRUE(Text(170).contains('\n'));
}

// Fetching has a side effect: asking for an id outside the list leaves an entry behind, and the
// next rebuild drops it.
TEST_F(DashStringsTest, UnknownIdGivesAnEmptyTextAndAnEntry) {
  Load("en_us");
  EXPECT_FALSE(DashStrings::HasEntry(400));
  EXPECT_TRUE(Text(400).isEmpty());
  EXPECT_TRUE(DashStrings::HasEntry(400));
  DashStrings::BuildStringTable();
  EXPECT_FALSE(DashStrings::HasEntry(400));
}

TEST_F(DashStringsTest, AfterSwitchingToFrenchATextFetchedAgainIsFrench) {
  Load("en_us");
  // A fetched text is a copy that a language switch does not change, so whoever shows it must
  // fetch it again.
  QString const kept = Text(246);
  Load("fr_fr");
  EXPECT_EQ(Text(246), QString::fromUtf8("Numérisation"));
  EXPECT_EQ(kept, "Scanning...");
}

// Every compiled file, read by the translator the panel uses: each of the 311 keys
// of the context gives exactly the table's text (never empty), with its "%1" where
// US English has one and the two-character line break in texts 135 and 139.
TEST_F(DashStringsTest, EveryLanguageFileTranslatesEveryKeyAsTheTableSays) {
  Table const table = ReadTable();
  ASSERT_EQ(table.keys.size(), 311U);
  for (size_t lang = 0; lang < kLanguageCount; ++lang) {
    SCOPED_TRACE(kLanguages[lang]);
    QTranslator translator;
    ASSERT_TRUE(translator.load(Resource(kLanguages[lang])));
    for (size_t id = 0; id < table.keys.size(); ++id) {
      // Asks the translator directly, so the texts appear as stored, before DashStrings changes
      // any line break.
      QString const text = translator.translate("DashStrings", table.keys[id].c_str());
      ASSERT_FALSE(text.isEmpty()) << table.keys[id];
      ASSERT_EQ(text, table.texts[id][lang]) << table.keys[id];
      // The text already equals the table's cell at this point, so this catches a table row that
      // lost its placeholder in one language.
      if (table.texts[id][0].contains("%1")) {
        ASSERT_TRUE(text.contains("%1")) << table.keys[id];
      }
      if (id == 135U || id == 139U) {
        ASSERT_TRUE(text.contains("\\n")) << table.keys[id];
      }
    }
    // The same key under another context must find nothing, which shows that the lookup depends on
    // the context name.
    EXPECT_TRUE(translator.translate("OtherContext", table.keys[0].c_str()).isEmpty());
  }
}

// The files as Qt's own converter lists them: exactly the 311 keys in the context
// "DashStrings", none with an empty translation. Needs lconvert (qttools5-dev-tools).
TEST_F(DashStringsTest, LconvertListsExactlyTheKeysOfTheContext) {
  QString lconvert;
  // There is no break, so when both paths exist the later one is used.
  for (const char* path : {"/usr/lib/qt5/bin/lconvert", "/usr/lib/x86_64-linux-gnu/qt5/bin/lconvert"}) {
    if (QFile::exists(path)) lconvert = path;
  }
  if (lconvert.isEmpty()) GTEST_SKIP() << "lconvert is not installed (qttools5-dev-tools)";
  Table const table = ReadTable();
  for (const char* lang : kLanguages) {
    SCOPED_TRACE(lang);
    QFile resource(Resource(lang));
    ASSERT_TRUE(resource.open(QIODevice::ReadOnly));
    QProcess process;
    // The dashes stand for standard input and output, so the resource can be converted without
    // being written to disk.
    process.start(lconvert, {"-if", "qm", "-i", "-", "-of", "ts", "-o", "-"});
    ASSERT_TRUE(process.waitForStarted());
    process.write(resource.readAll());
    // Closing the channel marks the end of the input; without it lconvert would keep waiting and
    // waitForFinished would run into its timeout.
    process.closeWriteChannel();
    ASSERT_TRUE(process.waitForFinished(30000));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    QXmlStreamReader xml(process.readAllStandardOutput());
    std::vector<std::string> keys;
    QString context;
    int emptyTranslations = 0;
    while (!xml.atEnd()) {
      xml.readNext();
      if (!xml.isStartElement()) continue;
      // The name stays in force for the messages that follow, until the next context replaces it.
      // readElementText stops on the matching end tag, so the checks below still see "name" and do
      // not match.
      if (xml.name() == QLatin1String("name")) context = xml.readElementText();
      if (context != "DashStrings") continue;
      if (xml.name() == QLatin1String("source")) keys.push_back(xml.readElementText().toStdString());
      if (xml.name() == QLatin1String("translation") && xml.readElementText().isEmpty()) ++emptyTranslations;
    }
    EXPECT_FALSE(xml.hasError());
    // A compiled file lists its messages in hash order: the same keys, each once.
    std::vector<std::string> expected = table.keys;
    // Sorting takes the order out of the comparison but keeps duplicates, so a repeated key still
    // fails.
    std::sort(keys.begin(), keys.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(emptyTranslations, 0);
  }
}

}  // namespace
