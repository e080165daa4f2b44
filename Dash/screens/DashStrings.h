#pragma once
// The panel's text table: text id -> text in the current language. The table is
// filled from the translation keys of the context "DashStrings" by the installed
// translator; the dialog rebuilds it after every language load, and it is empty
// before the first. GUI thread only.
#include <QMap>
#include <QObject>
#include <QString>

// Gives the translation context "DashStrings"; never instantiated.
class DashStrings : public QObject {
  Q_OBJECT

 public:
  // Empties the table, then sets every id of the key list to the translation of
  // its key (the key itself when the translator has none).
  static void BuildStringTable();
  // The text of id, with every two-character backslash-n made "<br/>". A missing id
  // is inserted with an empty text. True, or false (empty text, table rebuilt) when
  // a step failed.
  static bool GetString(int id, QString& text);

  // The key list: ids 0 to kCount - 1 without gaps.
  static constexpr int kCount = 311;
  static const char* Key(int id);  // null outside the list
  // Whether the table holds an entry for id (read-only, for checks).
  static bool HasEntry(int id) { return s_table.contains(id); }

 private:
  DashStrings() = delete;
  static QMap<int, QString> s_table;
};

// The text of id in the current language; a failed fetch gives the empty text.
inline QString DashText(int id) {
  QString text;
  (void)DashStrings::GetString(id, text);
  return text;
}
