#pragma once
// What several screen cases share besides the fixture: the panel's button numbers, the
// menus' colours, a label looked up by name, and for the reference-picture cases the
// pictures' folder and the language numbers the panel stores. The including target
// defines DASH_SCREENS_REFERENCES.
#include <gtest/gtest.h>

#include <QColor>
#include <QLabel>
#include <QWidget>
#include <map>
#include <string>

constexpr int kUp = 0, kScan = 1, kDown = 3, kCancel = 6;

const QColor kBackground(235, 235, 235);
const QColor kThumb(31, 167, 155);

inline QLabel* Label(QWidget& screen, const char* name) {
  QLabel* const label = screen.findChild<QLabel*>(name);
  EXPECT_NE(label, nullptr) << name;
  return label;
}

const std::string kReferences = DASH_SCREENS_REFERENCES;

// The language number the panel stores for each shipped language.
inline int LanguageCode(const std::string& language) {
  static const std::map<std::string, int> codes = {
      {"en_us", 0},  {"fr_fr", 1},  {"de_de", 2},  {"it_it", 3},  {"pt_br", 5},  {"es_es", 6}, {"ja_ja", 7},
      {"zh_cht", 8}, {"zh_chs", 9}, {"ko_kr", 10}, {"ru_ru", 11}, {"tr_tr", 12}, {"ar_ar", 14}};
  return codes.at(language);
}
