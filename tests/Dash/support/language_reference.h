#pragma once
// What the panel's reference-picture tests share: the shipped languages (the language
// columns of the text table, in its order) and a fixture that loads one language's texts
// and grabs a screen as shown. The including test target defines DASH_STRINGS_TABLE.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QTranslator>
#include <QWidget>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Dash/screens/DashDisplay.h"
#include "Dash/screens/DashResources.h"
#include "Dash/screens/DashStrings.h"
#include "tests/Dash/support/panel_screen.h"
#include "tests/Dash/support/panel_test_app.h"
#include "tests/platform/qp/support/assert_recorder.h"
#include "tests/platform/support/scanner_test_settings.h"

inline std::vector<std::string> ShippedLanguages() {
  std::ifstream table(DASH_STRINGS_TABLE);
  std::string header;
  std::getline(table, header);
  std::vector<std::string> languages;
  std::istringstream columns(header);
  std::string column;
  for (int i = 0; std::getline(columns, column, '\t'); ++i) {
    if (i >= 2) languages.push_back(column);
  }
  return languages;
}

class LanguageReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assert_recorder::Clear();
    DashInitResources();
    DashDisplayConfigureSize(PanelScreenSize());
  }
  void TearDown() override {
    QCoreApplication::removeTranslator(&m_translator);
    EXPECT_TRUE(assert_recorder::Reports().empty());
  }
  void Load(const std::string& language) {
    QCoreApplication::removeTranslator(&m_translator);
    ASSERT_TRUE(m_translator.load(QString::fromStdString(":/strings/resources/strings/dash_" + language + ".qm")));
    QCoreApplication::installTranslator(&m_translator);
    DashStrings::BuildStringTable();
  }
  static QImage Shown(QWidget& screen) {
    QCoreApplication::processEvents();
    return screen.grab().toImage();
  }

  PanelTestApp m_app{PanelTestApp::Mode::Gui};
  ScannerTestSettings m_settings;
  QTranslator m_translator;
};
