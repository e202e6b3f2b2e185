// The Magic Help band: every control with a topic shows it while the mouse is
// over it and the default topic when the mouse leaves; formats of the items;
// controls without a topic; the topic table itself.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QEnterEvent>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QToolButton>

#include <string>
#include <vector>

#include "tests/common/mainform_fixture.h"

namespace {

// Sends a made-up enter event to the widget's centre, so a 24 x 20 button gets (12, 10) as its
// local position and the matching screen point as the global one. The real pointer stays where it
// is. sendEvent delivers before it returns, so callers can read the help text on the very next
// line without waiting.
void Enter(QWidget* w) {
  const QPointF at(w->width() / 2.0, w->height() / 2.0);
  QEnterEvent e(at, at, w->mapToGlobal(at));
  QApplication::sendEvent(w, &e);
}

// The counterpart of Enter, also delivered before it returns. A leave carries no position, so a
// plain QEvent of that type is enough.
void Leave(QWidget* w) {
  QEvent e(QEvent::Leave);
  QApplication::sendEvent(w, &e);
}

// The title is the document's first text block, that is, its first paragraph.
std::string Title(TMainForm& m) { return m.HelpRichView->document()->firstBlock().text().toStdString(); }
// The whole topic as plain text, in which a paragraph break reads as "\n"; the expected texts
// below rely on that.
std::string Text(TMainForm& m) { return m.HelpRichView->toPlainText().toStdString(); }

}  // namespace

TEST(MagicHelp, EveryControlShowsItsTopicAndLeavingShowsTheDefault) {
  MainFormFixture f;
  TMainForm& m = f.Form();
  // Taken before the first hover, as the reference for what every Leave must bring back.
  const std::string byDefault = Text(m);
  ASSERT_EQ(Title(m), "Lumaris");
  struct Row {
    const char* control;
    const char* title;
  };
  const Row rows[] = {
      {"VizidAdMView1", "Images Palette"},
      {"bt_OpenImage", "Open Image... "},
      {"bt_OpenImage2", "Open Image... "},
      {"bt_Scan", "Acquire..."},
      {"bt_ScreenCapture", "Screen Capture\u2026"},
      {"bt_CopyFromOutputPalette", "Copy Selected Image"},
      {"bt_PasteToInputPalette", "Paste Image from Clipboard"},
      {"bt_SaveAs", "Save separate Images..."},
      {"bt_DeleteInputImages", "Remove Selected Image(s)"},
      {"BasicImage", "Easel"},
      {"bt_ZoomIn", "Zoom In"},
      {"bt_ZoomOut", "Zoom Out"},
      {"bt_ZoomNil", "Zoom Nill"},
      {"cb_FitImage1", "Fit Image"},
      {"bt_UndoBasicImage", "Undo"},
      {"bt_RedoBasicImage", "Redo"},
      {"bt_AddInputImage", "Add Image to Easel"},
      {"bt_AddToOutput", "Add Prepared Image to Images Palette"},
      {"bt_Adobe", "Save as Adobe Acrobat (PDF file)"},
      {"bt_Print", "Print Image(s)..."},
      {"bt_Exit", "Exit"},
      {"bt_FlipLeft", "Flip Left"},
      {"bt_FlipRight", "Flip Right"},
      {"bt_Preferences", "Preferences..."},
      {"bt_CommonColor", "Color Correction... "},
      {"bt_WhiteBalance", "Color Balance... "},
      {"bt_GrayScale", "Gray Scale "},
      {"bt_SharpenBlur", "Sharpen"},
      {"bt_Soften", "Soften"},
      {"bt_HistAutoEqualise", "Auto Contrast"},
      {"bt_GenImages", "Image(s)"},
      {"bt_PhotoFix", "Photo Fix"},
      {"bt_GenTools", "Tools"},
      {"bt_About", "About"},
      {"bt_CropBorder", "Crop Board\u2026"},
      {"bt_Text", "Add Text\u2026"},
      {"bt_Resize", "Resample Image\u2026"},
      {"bt_RedEye", "Remove Red Eye\u2026"},
  };
  for (const Row& r : rows) {
    QWidget* w = f.Find(r.control);
    // Stops the test here on an unknown name, because Enter dereferences the pointer.
    ASSERT_NE(w, nullptr) << r.control;
    Enter(w);
    EXPECT_EQ(Title(m), r.title) << r.control;
    // The title, then the body on the next line.
    EXPECT_GT(m.HelpRichView->document()->blockCount(), 1) << r.control;
    // Going back to the default also keeps the rows independent: bt_OpenImage and bt_OpenImage2
    // share a title, so without this the second could pass on text left by the first.
    Leave(w);
    EXPECT_EQ(Text(m), byDefault) << r.control;
  }

  // Whole topics, as the user reads them.
  struct Whole {
    const char* control;
    const char* text;
  };
  const Whole whole[] = {
      {"bt_Exit", "Exit\nClick this button to exit program. \nAll not saved data will be lost!"},
      {"bt_OpenImage2", "Open Image... \nClick this button to add image to the \"Images Palette\" from File."},
      {"BasicImage",
       "Easel\nContains edited image.Click  \"Add Image to Easel\" button, image will be added to the\"Easel\"."},
      {"bt_ZoomIn", "Zoom In\nYou can change image Zoom In (+10% image size) - click on this button. "},
      {"cb_FitImage1",
       "Fit Image\nWhen \"Fit\" checkbox is checked \u2013 image will be fit into \"Easel\" and zoom function will be "
       "disabled."},
      {"bt_About", "About\nClick this button to view information about this program."},
      {"bt_Print",
       "Print Image(s)...\nJust click \"Print Images\" button. In dialog window select page preferences, add page to "
       "the Pages List and click \"Print\"."},
  };
  // No Leave is needed between these, as neighbouring topics differ and each Enter has to replace
  // the text before it. The names all occur in the rows above, where Find was already checked for
  // null.
  for (const Whole& w : whole) {
    Enter(f.Find(w.control));
    EXPECT_EQ(Text(m), w.text) << w.control;
  }
}

TEST(MagicHelp, FormatsOfTheItems) {
  MainFormFixture f;
  TMainForm& m = f.Form();
  Enter(f.Find("bt_CommonColor"));
  // The second block holds the first paragraph after the title.
  const QTextBlock body = m.HelpRichView->document()->firstBlock().next();
  int bold = 0, regular = 0;
  // A fragment is a run of text in one character format, so a quoted name set in bold between
  // plain words comes out as a run of its own. That lets the opening quote mark decide which
  // format to expect.
  for (auto it = body.begin(); !it.atEnd(); ++it) {
    const QTextCharFormat c = it.fragment().charFormat();
    const QString text = it.fragment().text();
    // value(0) gives an empty string when no family is set, so that case fails the comparison
    // instead of indexing past the end.
    EXPECT_EQ(c.fontFamilies().toStringList().value(0), QStringLiteral("Arial")) << text.toStdString();
    EXPECT_EQ(c.fontPointSize(), 8) << text.toStdString();
    if (text.startsWith('"')) {
      ++bold;
      EXPECT_EQ(c.fontWeight(), QFont::Bold) << text.toStdString();
      EXPECT_EQ(c.foreground().color(), QColor(0, 0, 128)) << text.toStdString();
    } else {
      ++regular;
      EXPECT_EQ(c.fontWeight(), QFont::Normal) << text.toStdString();
      // Regular text is compared with the palette's colour, not a fixed one, so the check holds
      // under a dark theme too.
      EXPECT_EQ(c.foreground().color(), QApplication::palette().color(QPalette::WindowText)) << text.toStdString();
    }
  }
  // Without these two counts an empty body, or one with a single format, would pass the loop
  // unchecked.
  EXPECT_GE(bold, 1);
  EXPECT_GE(regular, 1);
}

TEST(MagicHelp, ControlsWithoutATopicChangeNothing) {
  MainFormFixture f;
  TMainForm& m = f.Form();
  // A topic other than the default has to be showing first; otherwise a leave that wrongly
  // restored the default would go unnoticed.
  Enter(f.Find("bt_Exit"));
  const std::string exitTopic = Text(m);
  for (const char* name : {"cb_ViewMagicHelp", "Panel14", "Label2", "ProgressBar2", "Panel5"}) {
    QWidget* w = f.Find(name);
    ASSERT_NE(w, nullptr) << name;
    Enter(w);
    Leave(w);
    EXPECT_EQ(Text(m), exitTopic) << name;
  }
}

TEST(MagicHelp, RealPointerMoves) {
  MainFormFixture f;
  TMainForm& m = f.Form();
  // The window has to be on screen before real pointer moves can reach its controls.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&m));
  // The pointer is moved for real; under X the server reports the crossing
  // a round trip later, so each title is awaited (each differs from the one
  // before, so none passes early).
  const auto titleBecomes = [&](const std::string& want) {
    // Returns an AssertionResult so that a timeout reports the title actually showing.
    return WaitUntil([&] { return Title(m) == want; }) ? ::testing::AssertionSuccess()
                                                        : ::testing::AssertionFailure() << "title " << Title(m);
  };
  QTest::mouseMove(m.bt_ZoomIn);
  EXPECT_TRUE(titleBecomes("Zoom In"));
  QTest::mouseMove(m.bt_ZoomOut);
  EXPECT_TRUE(titleBecomes("Zoom Out"));
  // Off the controls: the empty part of the status bar.
  QTest::mouseMove(m.Panel5, QPoint(m.Panel5->width() - 2, m.Panel5->height() / 2));
  // Panel5 has no topic of its own, so the default comes from the pointer leaving bt_ZoomOut.
  EXPECT_TRUE(titleBecomes("Lumaris"));
  // With the band folded away a hover still refills it.
  m.cb_ViewMagicHelp->click();
  QTest::mouseMove(m.bt_ZoomIn);
  EXPECT_TRUE(titleBecomes("Zoom In"));
}

TEST(MagicHelp, TheTopicTable) {
  const std::vector<TMagicHelpTopic>& topics = MagicHelpTopics();
  EXPECT_EQ(topics.size(), 37u);
  size_t controls = 0;
  for (const TMagicHelpTopic& t : topics) {
    controls += t.Controls.size();
    // An assertion, because items 0 and 1 are indexed right after it.
    ASSERT_GE(t.Items.size(), 2u) << t.Handler;
    // Style 1 marks the title and may appear only on the first item; the loop below holds later
    // items to 0 or 2.
    EXPECT_EQ(t.Items[0].Style, 1) << t.Handler;
    EXPECT_TRUE(t.Items[1].NewLine) << t.Handler;
    for (size_t k = 0; k < t.Items.size(); ++k) {
      const TMagicHelpItem& i = t.Items[k];
      EXPECT_FALSE(i.Text.empty()) << t.Handler;
      if (k > 0) {
        EXPECT_TRUE(i.Style == 0 || i.Style == 2) << t.Handler;
      }
      // Valid UTF-8 only: a Windows-1252 ellipsis (0x85) or dash (0x96) left
      // on its own would not survive the round trip.
      EXPECT_EQ(QString::fromUtf8(i.Text.c_str()).toUtf8().toStdString(), i.Text) << t.Handler;
    }
  }
  // One more than the topics, so some topic serves more than one control. It equals the number of
  // rows in the first test, which needs a new row whenever a control is added to the table.
  EXPECT_EQ(controls, 38u);
}
