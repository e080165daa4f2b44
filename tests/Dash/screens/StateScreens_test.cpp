// The paused, scanning, error and download progress screens: pictures, texts and counters
// by event, severity and parameters, and what the buttons post.
#include <QImage>
#include <QLabel>
#include <QProgressBar>

#include "Dash/external/src/ParameterStore.h"
#include "Dash/screens/SorrelLowDocumentHandling.h"
#include "Dash/screens/SorrelLowDownloadProgress.h"
#include "Dash/screens/SorrelLowErrorScreen.h"
#include "Dash/screens/SorrelLowPaused.h"
#include "Dash/screens/SorrelLowScanning.h"
#include "Shared/signalplan/SharedSignals.h"
#include "tests/Dash/screens/screen_checks.h"
#include "tests/Dash/screens/screens_fixture.h"

namespace {

using StateScreensTest = ScreensTest;

// The second argument of HandleButton. Holding a button is played as a press, a dwell and a
// release.
constexpr int kRelease = 0, kPress = 1, kDwell = 2;

// Builds the resource path that GraphicResource reports, so Picture("paused") is
// ":/graphics/resources/paused.png".
QString Picture(const char* name) { return QString(":/graphics/resources/") + name + ".png"; }

// Sets all four together, because the store is shared and a value left by an earlier case would
// otherwise leak into the next. Call it before making the screen under test. In these cases a
// CAL_TYPE of 255 gives the normal screen and 3 the calibration one.
void SetParams(int32_t calType, int32_t source, int32_t sensitivity, int32_t protection) {
  ParameterStoreInstance().SetParam("CAL_TYPE", calType);
  ParameterStoreInstance().SetParam("SCAN_SOURCE", source);
  ParameterStoreInstance().SetParam("MULTIFEED_UDDS_SENSITIVITY", sensitivity);
  ParameterStoreInstance().SetParam("INTELLIGENT_DOCUMENT_PROTECTION", protection);
}

TEST_F(StateScreensTest, PausedShowsThePictureAndTextOfTheReason) {
  struct Case {
    uint32_t id;
    uint32_t severity;
    int32_t timeoutResponse;
    const char* picture;
    int textId;  // -1: the event's own text
    int pixels;
  };
  // The event id chooses the picture. Event 134 also looks at the timeout response: 2 gives text
  // 96, and 0 gives text 95. Ids without a text of their own show the event's text, and 2000,
  // which has no picture of its own either, falls back to the warning. The add-paper texts use 17
  // pixels, the others 15.
  const Case cases[] = {
      {1083U, 4U, 0, "warning", 118, 15},         {134U, 4U, 2, "addpaper", 96, 17},
      {134U, 4U, 0, "addpaper", 95, 17},          {1059U, 12U, 0, "addpaper", 95, 17},
      {1010U, 4U, 0, "multifeedwarning", -1, 15}, {1131U, 4U, 0, "jamwarning", -1, 15},
      {6008U, 0U, 0, "jamwarning", -1, 15},       {2000U, 7U, 0, "warning", -1, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " severity " + std::to_string(c.severity));
    ParameterStoreInstance().SetParam("ADF_TIMEOUT_RESPONSE", c.timeoutResponse);
    SorrelLowPaused paused;
    paused.SetEvent(c.id, c.severity, "the event's text");
    EXPECT_EQ(paused.EventId(), c.id);
    EXPECT_EQ(paused.GraphicResource(), Picture(c.picture));
    QLabel* const state = Label(paused, "lblState");
    EXPECT_EQ(state->text(), c.textId < 0 ? QString("the event's text") : DashText(c.textId));
    EXPECT_EQ(state->font().pixelSize(), c.pixels);
    paused.SetEvent(0U, 14U, "");  // cleared: paused again
    EXPECT_EQ(paused.GraphicResource(), Picture("paused"));
    EXPECT_EQ(state->text(), DashText(217));
  }
}

TEST_F(StateScreensTest, PausedIgnoresNoEventFirstAndTheQuietSeverities) {
  SorrelLowPaused paused;
  QLabel* const state = Label(paused, "lblState");
  EXPECT_EQ(state->text(), DashText(217));
  EXPECT_EQ(paused.GraphicResource(), Picture("paused"));
  // With no event showing, the clearing id 0 has nothing to clear and must not put its text on the
  // screen.
  paused.SetEvent(0U, 4U, "nothing");
  // These severities do not interrupt the operator. Event 1083 would otherwise show the warning
  // picture, so an id still at 0 proves that each was dropped before anything was stored.
  for (uint32_t const severity : {1U, 3U, 5U, 8U, 9U}) paused.SetEvent(1083U, severity, "quiet");
  EXPECT_EQ(paused.EventId(), 0U);
  EXPECT_EQ(state->text(), DashText(217));
  EXPECT_EQ(paused.GraphicResource(), Picture("paused"));
  for (uint32_t const severity : {0U, 2U, 4U, 6U, 7U, 10U, 14U}) {
    paused.SetEvent(1131U, severity, "shown");
    EXPECT_EQ(paused.EventId(), 1131U) << severity;
    // Cleared after each severity; otherwise the id kept from the previous round would satisfy the
    // check even if the next event were ignored.
    paused.SetEvent(0U, 14U, "");
  }
}

TEST_F(StateScreensTest, PausedCounterAndTheCalibrationVariant) {
  {
    SorrelLowPaused paused;
    // isVisible is true only when the parent is shown too, so the labels cannot be checked before
    // this.
    paused.show();
    EXPECT_TRUE(Label(paused, "lblIndicator")->isVisible());
    paused.SetDocumentCount(12);
    EXPECT_TRUE(Label(paused, "lblCounter")->isVisible());
    EXPECT_TRUE(Label(paused, "lblCounterGraphic")->isVisible());
    EXPECT_EQ(Label(paused, "lblCounter")->text(), "12");
    // A count of zero hides the number and its picture together rather than showing "0".
    paused.SetDocumentCount(0);
    EXPECT_FALSE(Label(paused, "lblCounter")->isVisible());
    EXPECT_FALSE(Label(paused, "lblCounterGraphic")->isVisible());
  }
  // Set only after the first screen is gone and before the next is made, since the calibration
  // variant is already in place when that screen is first checked.
  ParameterStoreInstance().SetParam("CAL_TYPE", 3);
  SorrelLowPaused calibrating;
  calibrating.show();
  EXPECT_EQ(calibrating.GraphicResource(), Picture("addpaper"));
  EXPECT_EQ(Label(calibrating, "lblState")->text(), DashText(95));
  EXPECT_FALSE(Label(calibrating, "lblIndicator")->isVisible());
  ASSERT_TRUE(Open(&calibrating));
  calibrating.HandleButton(kDown, kPress);  // no document handling while calibrating
  EXPECT_EQ(calibrating.DocumentHandling(), nullptr);
  // Nothing may be posted either: a menu that stayed closed but still sent its signal would fail
  // here.
  EXPECT_EQ(Machine(), Words{});
}

TEST_F(StateScreensTest, DownOnThePausedScreenOpensTheDocumentHandling) {
  SorrelLowPaused paused;
  ASSERT_TRUE(Open(&paused));
  // Scan has no effect on the paused screen itself; only Down opens the menu.
  paused.HandleButton(kScan, kPress);
  EXPECT_EQ(paused.DocumentHandling(), nullptr);
  paused.HandleButton(kDown, kPress);
  ASSERT_NE(paused.DocumentHandling(), nullptr);
  ASSERT_TRUE(Settled(paused.DocumentHandling()));
  // Opening the menu posts exactly one signal here, before the operator has chosen anything.
  EXPECT_EQ(Machine(), (Words{{0x6017U, 0U}}));
  paused.HandleButton(kDown, kPress);  // goes to the menu: NORMAL to IMPROVED
  EXPECT_EQ(paused.DocumentHandling()->CurrentItemId(), SorrelLowDocumentHandling::kImproved);
  // Scan takes the highlighted item: the menu hides and the handling signal goes out with 1. It is
  // the only signal of its kind, so moving to the item with Down sent none.
  paused.HandleButton(kScan, kPress);
  EXPECT_FALSE(paused.DocumentHandling()->isVisible());
  EXPECT_EQ(Mov(), (Words{{SHARED_PAPER_DI_ADF_HANDLING_SIG, 1U}}));
  EXPECT_TRUE(Settled(&paused));  // the paused screen has the buttons again
}

TEST_F(StateScreensTest, ScanningTakesOnlyItsSeverities) {
  SorrelLowScanning scanning;
  QLabel* const state = Label(scanning, "lblState");
  EXPECT_EQ(state->text(), DashText(246));
  EXPECT_EQ(scanning.GraphicResource(), Picture("scanning"));
  // Severity 13 is one this screen accepts, as shown below, so it is the id of 0 that makes it
  // ignore this call.
  scanning.SetEvent(0U, 13U, "");  // no event first: ignored
  for (uint32_t const severity : {0U, 4U, 5U, 11U, 15U}) scanning.SetEvent(77U, severity, "no");
  EXPECT_EQ(scanning.EventId(), 0U);
  EXPECT_EQ(state->text(), DashText(246));
  // An accepted event replaces the text and lowers the font from 17 to 15 pixels, but the scanning
  // picture stays unless the id is one of those tried next.
  scanning.SetEvent(77U, 13U, "thirteen");
  EXPECT_EQ(state->text(), "thirteen");
  EXPECT_EQ(state->font().pixelSize(), 15);
  EXPECT_EQ(scanning.GraphicResource(), Picture("scanning"));
  for (uint32_t const id : {90U, 104U, 177U, 1056U, 6010U}) {
    // A fresh screen for each id, so a success picture left by the previous one cannot hide a
    // failure.
    SorrelLowScanning fresh;
    fresh.SetEvent(id, 12U, "done");
    EXPECT_EQ(fresh.GraphicResource(), Picture("success")) << id;
  }
  scanning.SetEvent(0U, 14U, "");
  EXPECT_EQ(state->text(), DashText(246));
  EXPECT_EQ(state->font().pixelSize(), 17);
}

TEST_F(StateScreensTest, ScanningPicturesCounterAndCompletion) {
  struct Case {
    int32_t calType, source, sensitivity;
    const char* picture;  // "" none
    int text;
    bool indicator, counter;
  };
  // Source 0 shows the counter, and the indicator as well when the sensitivity is not 0. Sources 1
  // and 2 show neither, and source 2 has no picture but keeps the text. Calibration wins over all
  // of this: with source 0 and sensitivity 1 it still shows its own picture and text and hides
  // both labels.
  const Case cases[] = {
      {255, 0, 1, "scanning", 246, true, true},      {255, 0, 0, "scanning", 246, false, true},
      {255, 1, 1, "flatbedscan", 246, false, false}, {255, 2, 1, "", 246, false, false},
      {3, 0, 1, "calibration", 111, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.calType) + "/" + std::to_string(c.source) + "/" + std::to_string(c.sensitivity));
    SetParams(c.calType, c.source, c.sensitivity, 0);
    SorrelLowScanning scanning;
    scanning.show();
    EXPECT_EQ(scanning.GraphicResource(), c.picture[0] == '\0' ? QString() : Picture(c.picture));
    EXPECT_EQ(Label(scanning, "lblState")->text(), DashText(c.text));
    EXPECT_EQ(Label(scanning, "lblIndicator")->isVisible(), c.indicator);
    EXPECT_EQ(Label(scanning, "lblCounter")->isVisible(), c.counter);
    EXPECT_FALSE(Label(scanning, "lblMultifeedDisabled")->isVisible());
  }
  // Sensitivity 0 starts this screen with its indicator hidden, as in the second row above, so
  // finding it visible at the end shows that ShowComplete turned it on.
  SetParams(255, 0, 0, 0);
  SorrelLowScanning scanning;
  scanning.show();
  QLabel* const counter = Label(scanning, "lblCounter");
  EXPECT_EQ(counter->text(), "");
  scanning.SetCount(2);
  EXPECT_EQ(counter->text(), "2");
  scanning.DecrementDocumentCount();
  EXPECT_EQ(counter->text(), "1");
  scanning.DecrementDocumentCount();
  EXPECT_EQ(counter->text(), "");  // empty, not "0"
  // One decrement more than there were documents: the count stays at 0 and does not go negative.
  scanning.DecrementDocumentCount();
  EXPECT_EQ(scanning.DocumentCount(), 0);
  scanning.ShowComplete();
  EXPECT_EQ(Label(scanning, "lblState")->text(), DashText(121));
  EXPECT_TRUE(Label(scanning, "lblIndicator")->isVisible());
}

TEST_F(StateScreensTest, HoldingScanSuspendsMultifeedDetectionOnlyWhenItIsOn) {
  struct Case {
    int32_t calType, source, sensitivity, protection;
    bool sends;
  };
  // The signals go out only for source 0 outside calibration, and then when either the sensitivity
  // or the document protection is on. The second row has protection alone, which is enough; the
  // third has neither.
  const Case cases[] = {
      {255, 0, 1, 0, true}, {255, 0, 0, 1, true}, {255, 0, 0, 0, false}, {255, 1, 1, 1, false}, {3, 0, 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.calType) + "/" + std::to_string(c.source) + "/" + std::to_string(c.sensitivity) +
                 "/" + std::to_string(c.protection));
    SetParams(c.calType, c.source, c.sensitivity, c.protection);
    SorrelLowScanning scanning;
    scanning.show();
    QLabel* const disabled = Label(scanning, "lblMultifeedDisabled");
    // Down must do nothing while scanning; a signal from it would show up in the exact list
    // compared below.
    scanning.HandleButton(kDown, kPress);
    scanning.HandleButton(kScan, kPress);
    EXPECT_EQ(disabled->isVisible(), c.sends);
    // The dwell keeps the label as it is and sends nothing more, however long the button is held.
    scanning.HandleButton(kScan, kDwell);
    EXPECT_EQ(disabled->isVisible(), c.sends);
    scanning.HandleButton(kScan, kRelease);
    EXPECT_FALSE(disabled->isVisible());
    uint32_t const sig = SHARED_FEED_DI_OMIT_PAGE_ERROR_SIG;
    // The press sends 1 and the release sends 0, in that order. Without the 0 the suspension would
    // have no matching end.
    EXPECT_EQ(Mov(), c.sends ? (Words{{sig, 1U}, {sig, 0U}}) : Words{});
    // Emptied so that the next case compares only its own signals.
    m_mov->Clear();
  }
}

TEST_F(StateScreensTest, TheErrorScreenChoosesItsPictureByIdThenSeverity) {
  struct Case {
    uint32_t id, severity;
    const char* picture;
    const char* text;  // null: CLOSE_COVER_CLEAR_PATH
  };
  // An id with its own picture wins over the severity: 6002 shows the jam although severity 12
  // alone means success, as event 50 shows. Ids 1083, 1011 and 1130 fix only the text, so their
  // picture still follows the severity: 1 is an error, 4 a warning and 13 a success.
  const Case cases[] = {
      {124U, 1U, "usbdisconnected", "usb"}, {1087U, 0U, "jamerror", "jam"},   {6002U, 12U, "jamerror", "jam"},
      {1080U, 5U, "multifeederror", "mf"},  {50U, 2U, "error", "e"},          {50U, 3U, "warning", "w"},
      {50U, 11U, "warning", "w"},           {50U, 12U, "success", "s"},       {1083U, 1U, "error", nullptr},
      {1011U, 4U, "warning", nullptr},      {1130U, 13U, "success", nullptr}, {0U, 14U, "success", ""},
  };
  // One screen serves all the cases, so each event must replace both the picture and the text of
  // the one before.
  SorrelLowErrorScreen error;
  QLabel* const msg = Label(error, "lblMsg");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " severity " + std::to_string(c.severity));
    error.ShowEvent(c.id, c.severity, c.text == nullptr ? "whatever came" : c.text);
    EXPECT_EQ(error.GraphicResource(), Picture(c.picture));
    EXPECT_EQ(msg->text(), c.text == nullptr ? DashText(118) : QString(c.text));
  }
  error.show();
  error.SetDocumentCount(4);
  EXPECT_EQ(Label(error, "lblCounter")->text(), "4");
  EXPECT_TRUE(Label(error, "lblCounterGraphic")->isVisible());
  error.SetDocumentCount(0);
  EXPECT_FALSE(Label(error, "lblCounter")->isVisible());
  EXPECT_FALSE(Label(error, "lblCounterGraphic")->isVisible());
}

// The event's text comes from the controller: shown as it is, never read as markup (a
// text of line breaks in markup would show nothing at all).
TEST_F(StateScreensTest, TheErrorScreenShowsTheEventTextAsPlainText) {
  SorrelLowErrorScreen error;
  error.show();
  error.ShowEvent(50U, 2U, "<br/><br/><br/>");
  QLabel* const msg = Label(error, "lblMsg");
  // The drawn pixels are examined because QLabel::text() returns the string as it was set, whether
  // or not the label treats it as markup.
  QImage const shown = msg->grab().toImage();
  int dark = 0;
  // Counts the pixels darker than middle grey. Drawn letters give many of them, while three line
  // breaks would leave the label blank.
  for (int y = 0; y < shown.height(); ++y) {
    for (int x = 0; x < shown.width(); ++x) dark += qGray(shown.pixel(x, y)) < 128 ? 1 : 0;
  }
  EXPECT_GT(dark, 20) << "the text was read as markup";
}

TEST_F(StateScreensTest, TheDownloadShowsProgressThenItsOutcome) {
  SorrelLowDownloadProgress progress;
  progress.show();
  EXPECT_EQ(progress.objectName(), "sorrellowdownloadprogress");
  EXPECT_EQ(progress.Text()->text(), DashText(283));
  EXPECT_FALSE(progress.StatusGraphic()->isVisible());
  struct Step {
    uint32_t percent, done, failed;
    int bar;  // -1 hidden
    int text;
    bool picture;
  };
  // A percentage of 150 shows as 50, while 100 fills the bar. Once done is set, the bar gives way
  // to a picture, and any failure count other than 0 selects the failed text: 3 gives 154, 0 gives
  // 152. The fourth step returns to progress after a failure, so the same screen can serve another
  // download.
  const Step steps[] = {
      {150U, 0U, 0U, 50, 283, false}, {100U, 0U, 0U, 100, 283, false}, {100U, 1U, 3U, -1, 154, true},
      {20U, 0U, 0U, 20, 283, false},  {100U, 1U, 0U, -1, 152, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.percent) + "/" + std::to_string(s.done) + "/" + std::to_string(s.failed));
    progress.UpdateProgress(s.percent, s.done, s.failed);
    // Painting must be on again after every update; left off, Qt would not repaint the screen and
    // the operator would keep seeing the old state.
    EXPECT_TRUE(progress.updatesEnabled());
    EXPECT_EQ(progress.Bar()->isVisible(), s.bar >= 0);
    // The value matters only while the bar is visible; after the outcome it is hidden and not
    // checked.
    if (s.bar >= 0) {
      EXPECT_EQ(progress.Bar()->value(), s.bar);
    }
    EXPECT_EQ(progress.Text()->text(), DashText(s.text));
    EXPECT_EQ(progress.StatusGraphic()->isVisible(), s.picture);
  }
  // The colour of the bar's filled part is taken from the palette, so it can be checked although
  // the last step has hidden the bar.
  QColor const chunk = progress.Bar()->palette().color(QPalette::Highlight);
  EXPECT_EQ(chunk, QColor(31, 167, 155));
}

}  // namespace
