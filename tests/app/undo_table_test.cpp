// Every command that changes the Easel's image is exactly one undo step: the
// commands are the main window's own buttons, found by name, so a command
// added later is either in the table below or in its list of commands that
// leave the Easel's image alone (with the reason), or the test fails. Each
// command is given through the real widgets (its button, its window's
// controls and "Accept"): "Undo" gives the exact image from before it,
// "Redo" its result; a redo step from before it is gone; its window's
// "Cancel" (after a preview where it has one) leaves image and steps as they
// were. Also "Remove" asking before an unsaved item goes.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/CommonColorUnit.h"
#include "app/CropUnit.h"
#include "app/RedEyeUnit.h"
#include "app/ResizeUnit.h"
#include "app/ScanUnit.h"
#include "app/ScrUnit.h"
#include "app/TextUnit.h"
#include "app/WhiteBalanceUnit.h"
#include "core/iebitmap.h"
#include "dialogs/ietwaindialog.h"
#include "platform/devices/screengrab.h"
#include "platform/graphics/bitmap.h"
#include "processing/vizidadproc.h"
#include "tests/common/fakesane.h"
#include "tests/common/fewrows.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"
#include "views/vizidadview.h"

namespace undo_table_test {
namespace {

// A 96 x 80 picture, red enough everywhere for the red-eye rule, with no
// symmetry and enough detail for every filter to change it; seed makes
// different pictures.
QImage Picture(int seed) {
  QImage image(96, 80, QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      image.setPixel(x, y, qRgb(150 + (x * 3 + y + seed * 11) % 100, (x * 5 + y * 3 + seed * 40) % 90,
                                (x * y + seed * 17) % 80));
  return image;
}

// Presses the keys on a control, as many times as asked.
void Keys(QWidget* w, Qt::Key key, int times) {
  for (int i = 0; i < times; ++i) QTest::keyClick(w, key);
}

// An edit's text replaced by typing.
void Type(QLineEdit* edit, const char* text) {
  QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(edit, QString::fromLatin1(text));
}

// The state a command starts from, and what its drivers need: a pasted
// picture (item 0, never saved), then files A and B opened (items 1 and 2);
// B is on the Easel and the undo step holds A.
struct TRun {
  // The fake scanner outlives the windows, which hold its source manager.
  std::shared_ptr<TFakeSane> scanner;
  std::unique_ptr<TFakeSaneLoader> loader;
  int scans = 0;
  MainFormFixture f;
  TempDir dir;
  std::string a, b, c;
  int pasted = 0;  // pictures pasted so far

  TRun() {
    a = dir.File("a.png");
    b = dir.File("b.png");
    c = dir.File("c.png");
    EXPECT_TRUE(Picture(1).save(QString::fromStdString(a)));
    EXPECT_TRUE(Picture(2).save(QString::fromStdString(b)));
    EXPECT_TRUE(Picture(3).mirrored(true, false).save(QString::fromStdString(c)));
    Paste();
    EXPECT_TRUE(f.OpenImage(a));
    EXPECT_TRUE(f.OpenImage(b));
  }
  TVizidAdMView& Palette() { return *f.Form().VizidAdMView1; }
  void Paste() {
    QGuiApplication::clipboard()->setImage(Picture(10 + pasted++));
    f.Click("bt_PasteToInputPalette");
  }
  // A file opened through one of the two open buttons (the dialog cancelled
  // with cancel).
  void Open(const char* button, const std::string& file, bool cancel = false) {
    WhenDialogShows<QFileDialog>([file, cancel](QFileDialog& d) {
      if (cancel)
        d.reject();
      else
        TypeFileName(d, file, true);
    });
    f.Click(button);
    f.WaitForPalette();
  }
  // "Acquire..." from a fake scanner, accepted or cancelled once scanned.
  void Scan(bool accept) {
    if (!scanner) {
      scanner = std::make_shared<TFakeSane>();
      scanner->Devices.push_back(TFakeSane::Scanner("fake:0"));
      loader = std::make_unique<TFakeSaneLoader>(scanner);
      IERegisterTwainUI();
    }
    auto page = std::make_shared<TFakeSane::Page>();
    page->Params.Format = sfRGB;
    page->Params.Depth = 8;
    page->Params.PixelsPerLine = 40;
    page->Params.BytesPerLine = 40 * 3;
    page->Params.Lines = 30;
    page->ReadSize = 4096;
    page->Data.resize(40 * 3 * 30);
    const int seed = ++scans;
    for (size_t i = 0; i < page->Data.size(); ++i) page->Data[i] = static_cast<uint8_t>(i * 7 + seed);
    scanner->Scan = page;
    WhenDialogShows<TScanForm>([accept](TScanForm& d) {
      while (d.Searching()) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
      QApplication::processEvents();
      WhenDialogShows<TIETwainSourceDialog>([](TIETwainSourceDialog& s) { ClickButtonNamed(s, "Scan"); });
      MainFormFixture::Click(d.BitBtn3);
      MainFormFixture::Click(accept ? d.BitBtn2 : d.bt_Cancel);
    });
    f.Click("bt_Scan");
  }
  // "Screen Capture..." of a stand-in screen, taken or closed without.
  void Capture(bool take) {
    IESetScreenGrabber([](int32_t, int32_t, int32_t w, int32_t h, TBitmap& out) {
      TBitmap shot(w, h, pf24bit);
      for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
          uint8_t* p = static_cast<uint8_t*>(shot.ScanLine(r)) + c * 3;
          p[0] = static_cast<uint8_t>(c * 2), p[1] = static_cast<uint8_t>(r * 3), p[2] = static_cast<uint8_t>(c + r);
        }
      out.Assign(shot);
      return true;
    });
    WhenDialogShows<TScrForm>([take](TScrForm& d) {
      d.resize(107, 79);
      QApplication::processEvents();
      if (take) d.WMHotKey(1);
      QApplication::processEvents();
      if (d.isVisible()) MainFormFixture::Click(d.LMDSpeedButton1);
    });
    f.Click("bt_ScreenCapture");
    IESetScreenGrabber(nullptr);
  }
  // One of the two colour windows: settings changed, "Preview", then
  // "Accept" or "Cancel".
  void Colour(bool balance, bool accept) {
    f.Click(balance ? "bt_WhiteBalance" : "bt_CommonColor");
    QApplication::processEvents();
    TColourToolForm* d = balance ? static_cast<TColourToolForm*>(WhiteBalanceForm) : CommonColorForm;
    ASSERT_TRUE(d->isVisible());
    if (balance) {
      Keys(WhiteBalanceForm->tb_Blue, Qt::Key_PageDown, 4);
      Keys(WhiteBalanceForm->tb_Red, Qt::Key_PageUp, 2);
    } else {
      Keys(CommonColorForm->tb_Brightness, Qt::Key_PageUp, 2);
      Keys(CommonColorForm->tb_Contrast, Qt::Key_PageUp, 3);
    }
    MainFormFixture::Click(d->bt_PreviewCommonColor);
    MainFormFixture::Click(accept ? d->bt_AcceptCommonColor : d->bt_Cancel);
    EXPECT_FALSE(d->isVisible());
  }
};

// A command of the table: given and accepted, and (where it has a way back
// out) given and left without effect.
struct TCommand {
  const char* name;  // the button's name, or a gesture's
  std::function<void(TRun&)> give;
  std::function<void(TRun&)> leave;  // nullptr: none
};

const std::vector<TCommand>& Commands() {
  static const std::vector<TCommand> commands = {
      // The Easel's own commands.
      {"bt_GrayScale", [](TRun& r) { r.f.Click("bt_GrayScale"); }, nullptr},
      {"bt_FlipLeft", [](TRun& r) { r.f.Click("bt_FlipLeft"); }, nullptr},
      {"bt_FlipRight", [](TRun& r) { r.f.Click("bt_FlipRight"); }, nullptr},
      {"bt_HistAutoEqualise", [](TRun& r) { r.f.Click("bt_HistAutoEqualise"); }, nullptr},
      {"bt_SharpenBlur", [](TRun& r) { r.f.Click("bt_SharpenBlur"); }, nullptr},
      {"bt_Soften", [](TRun& r) { r.f.Click("bt_Soften"); }, nullptr},
      // The colour windows (modeless; "Preview" on the Easel before the end).
      {"bt_CommonColor", [](TRun& r) { r.Colour(false, true); }, [](TRun& r) { r.Colour(false, false); }},
      {"bt_WhiteBalance", [](TRun& r) { r.Colour(true, true); }, [](TRun& r) { r.Colour(true, false); }},
      // The modal tool windows.
      {"bt_Resize",
       [](TRun& r) {
         EXPECT_EQ(RunEaselTool<TResizeForm>(r.f, &TEaselTools::ShowResize, ResizeForm, "bt_Resize",
                                             [](TResizeForm& d) {
                                               QTest::mouseClick(d.RadioButton2, Qt::LeftButton, {},
                                                                 QPoint(7, d.RadioButton2->height() / 2));
                                               Type(d.Edit4, "50");
                                               MainFormFixture::Click(d.bt_OK);
                                             }),
                   1);
       },
       [](TRun& r) {
         EXPECT_EQ(RunEaselTool<TResizeForm>(r.f, &TEaselTools::ShowResize, ResizeForm, "bt_Resize",
                                             [](TResizeForm& d) {
                                               QTest::mouseClick(d.RadioButton2, Qt::LeftButton, {},
                                                                 QPoint(7, d.RadioButton2->height() / 2));
                                               Type(d.Edit4, "50");
                                               MainFormFixture::Click(d.bt_Cancel);
                                             }),
                   2);
       }},
      {"bt_CropBorder",
       [](TRun& r) {
         EXPECT_EQ(RunEaselTool<TCropForm>(r.f, &TEaselTools::ShowCropBorder, CropForm, "bt_CropBorder",
                                           [](TCropForm& d) { MainFormFixture::Click(d.bt_AcceptCrop); }),
                   1);
       },
       [](TRun& r) {
         EXPECT_EQ(RunEaselTool<TCropForm>(r.f, &TEaselTools::ShowCropBorder, CropForm, "bt_CropBorder",
                                           [](TCropForm& d) { MainFormFixture::Click(d.bt_Cancel); }),
                   2);
       }},
      {"bt_Text",
       [](TRun& r) {
         EXPECT_EQ(RunEaselTool<TTextForm>(r.f, &TEaselTools::ShowText, TextForm, "bt_Text",
                                           [](TTextForm& d) { MainFormFixture::Click(d.bt_AcceptText); }),
                   1);
       },
       [](TRun& r) {
         EXPECT_EQ(RunEaselTool<TTextForm>(r.f, &TEaselTools::ShowText, TextForm, "bt_Text",
                                           [](TTextForm& d) {
                                             MainFormFixture::Click(d.bt_AddNewText);
                                             MainFormFixture::Click(d.bt_Cancel);
                                           }),
                   2);
       }},
      {"bt_RedEye",
       [](TRun& r) {
         EXPECT_EQ(RunEaselTool<TRedEyeForm>(r.f, &TEaselTools::ShowRedEye, RedEyeForm, "bt_RedEye",
                                             [](TRedEyeForm& d) {
                                               MainFormFixture::Click(d.bt_Reduction);
                                               MainFormFixture::Click(d.bt_AcceptText);
                                             }),
                   1);
       },
       [](TRun& r) {
         EXPECT_EQ(RunEaselTool<TRedEyeForm>(r.f, &TEaselTools::ShowRedEye, RedEyeForm, "bt_RedEye",
                                             [](TRedEyeForm& d) {
                                               MainFormFixture::Click(d.bt_Reduction);
                                               MainFormFixture::Click(d.bt_Cancel);
                                             }),
                   2);
       }},
      // Another image put on the Easel: the image it had is the step back.
      {"bt_OpenImage", [](TRun& r) { r.Open("bt_OpenImage", r.c); },
       [](TRun& r) { r.Open("bt_OpenImage", r.c, true); }},
      {"bt_OpenImage2", [](TRun& r) { r.Open("bt_OpenImage2", r.c); },
       [](TRun& r) { r.Open("bt_OpenImage2", r.c, true); }},
      {"bt_PasteToInputPalette", [](TRun& r) { r.Paste(); }, nullptr},
      {"bt_Scan", [](TRun& r) { r.Scan(true); }, [](TRun& r) { r.Scan(false); }},
      {"bt_ScreenCapture", [](TRun& r) { r.Capture(true); }, [](TRun& r) { r.Capture(false); }},
      {"bt_AddInputImage",
       [](TRun& r) {
         MainFormFixture::ClickThumbnail(r.Palette(), 1);
         r.f.Click("bt_AddInputImage");
       },
       nullptr},
      {"VizidAdMView1 double click", [](TRun& r) { MainFormFixture::DoubleClickThumbnail(r.Palette(), 1); },
       nullptr},
      // "Remove" of the last item (opened from a file: no question); kept
      // when the user answers "No" to the question for the pasted item.
      {"bt_DeleteInputImages",
       [](TRun& r) {
         MainFormFixture::ClickThumbnail(r.Palette(), r.Palette().ImageCount() - 1);
         r.f.Click("bt_DeleteInputImages");
       },
       [](TRun& r) {
         MainFormFixture::ClickThumbnail(r.Palette(), 0);
         bool asked = false;
         WhenDialogShows<QMessageBox>([&asked](QMessageBox& box) {
           asked = true;
           QTest::mouseClick(box.button(QMessageBox::No), Qt::LeftButton);
         });
         r.f.Click("bt_DeleteInputImages");
         EXPECT_TRUE(asked);
       }},
  };
  return commands;
}

// The main window's controls that leave the Easel's image as it is, and why.
const std::map<std::string, const char*>& LeaveTheImage() {
  static const std::map<std::string, const char*> excluded = {
      {"bt_GenImages", "opens or closes a group of buttons"},
      {"bt_PhotoFix", "opens or closes a group of buttons"},
      {"bt_GenTools", "opens or closes a group of buttons"},
      {"bt_About", "shows the About window"},
      {"bt_Exit", "ends the program (asking first when work would be lost)"},
      {"bt_SaveAs", "writes palette items to files"},
      {"bt_Adobe", "writes palette items to a PDF file"},
      {"bt_Print", "prints palette items"},
      {"bt_Preferences", "sets how images are saved"},
      {"bt_CopyFromOutputPalette", "copies a palette item to the clipboard"},
      {"bt_AddToOutput", "copies the Easel's image into the palette"},
      {"cb_FitImage1", "the Easel's zoom"},
      {"bt_ZoomIn", "the Easel's zoom"},
      {"bt_ZoomNil", "the Easel's zoom"},
      {"bt_ZoomOut", "the Easel's zoom"},
      {"bt_UndoBasicImage", "undo itself, checked with every command"},
      {"bt_RedoBasicImage", "redo itself, checked with every command"},
      {"cb_ViewMagicHelp", "shows or hides the help band"},
  };
  return excluded;
}

}  // namespace

// Every button and named action of the main window is in the table or in
// the list of those that leave the image alone; every name there is one of
// the window's.
TEST(UndoTable, CoversEveryCommandOfTheMainWindow) {
  MainFormFixture f;
  std::set<std::string> buttons;
  // The window's own buttons and named actions (the colour windows it owns
  // have theirs).
  for (QAbstractButton* b : f.Form().findChildren<QAbstractButton*>())
    if (b->window() == &f.Form() && !b->objectName().isEmpty()) buttons.insert(b->objectName().toStdString());
  for (QAction* a : f.Form().findChildren<QAction*>()) {
    auto* owner = qobject_cast<QWidget*>(a->parent());
    if (owner && owner->window() == &f.Form() && !a->objectName().isEmpty())
      buttons.insert(a->objectName().toStdString());
  }
  std::set<std::string> listed;
  for (const TCommand& c : Commands()) listed.insert(c.name);
  for (const auto& [name, why] : LeaveTheImage()) {
    EXPECT_EQ(listed.count(name), 0u) << name << " is both a command and excluded";
    listed.insert(name);
    EXPECT_EQ(buttons.count(name), 1u) << name << " (" << why << ") is no command of the main window";
  }
  for (const std::string& name : buttons)
    EXPECT_EQ(listed.count(name), 1u) << name
                                      << " is a command of the main window that the undo table does not give: "
                                         "add it to the table, or to the excluded list with the reason";
  for (const TCommand& c : Commands())
    if (std::string(c.name).find(' ') == std::string::npos) {
      EXPECT_EQ(buttons.count(c.name), 1u) << c.name;
    }
}

// Each command: one step back to exactly the image before it (not to the
// older one the undo step held, nor to a redo step from before it); "Redo"
// its exact result; "Cancel" (after a preview) leaves image and steps alone.
TEST(UndoTable, EveryCommandThatChangesTheEaselIsOneUndoStep) {
  // One command a call: a failed assertion ends its command, not the table.
  auto check = [](const TCommand& c) {
    SCOPED_TRACE(c.name);
    TRun r;
    ASSERT_EQ(r.Palette().ImageCount(), 3);
    ASSERT_TRUE(r.f.Errors.empty()) << r.f.Errors.front();
    TVizidAdProc& proc = *r.f.Easel().GetProc();
    const uint64_t before = r.f.EaselChecksum();
    ASSERT_TRUE(proc.CanUndo());  // the image A had

    c.give(r);
    const uint64_t after = r.f.EaselChecksum();
    ASSERT_NE(after, before) << "the command left the Easel as it was";
    r.f.Click("bt_RedoBasicImage");
    EXPECT_EQ(r.f.EaselChecksum(), after) << "Redo before any Undo changed the Easel";
    r.f.Click("bt_UndoBasicImage");
    EXPECT_EQ(r.f.EaselChecksum(), before) << "Undo did not give the image before the command";
    r.f.Click("bt_RedoBasicImage");
    EXPECT_EQ(r.f.EaselChecksum(), after) << "Redo did not give the command's result";
    // Back before the command, with its result as the redo step.
    r.f.Click("bt_UndoBasicImage");
    ASSERT_EQ(r.f.EaselChecksum(), before);
    ASSERT_TRUE(proc.CanRedo());

    if (c.leave) {
      SCOPED_TRACE("left without effect");
      c.leave(r);
      EXPECT_EQ(r.f.EaselChecksum(), before);
      r.f.Click("bt_RedoBasicImage");
      EXPECT_EQ(r.f.EaselChecksum(), after) << "the redo step did not survive";
      r.f.Click("bt_UndoBasicImage");
      EXPECT_EQ(r.f.EaselChecksum(), before);
    }

    // Given again over a redo step: the step is gone.
    c.give(r);
    const uint64_t again = r.f.EaselChecksum();
    ASSERT_NE(again, before);
    r.f.Click("bt_RedoBasicImage");
    EXPECT_EQ(r.f.EaselChecksum(), again) << "Redo brought back an image from before the command";
    r.f.Click("bt_UndoBasicImage");
    EXPECT_EQ(r.f.EaselChecksum(), before);
    r.f.Click("bt_RedoBasicImage");
    EXPECT_EQ(r.f.EaselChecksum(), again);
    EXPECT_TRUE(r.f.Errors.empty()) << r.f.Errors.front();
  };
  // Under the thread sanitizer a few commands, spread (tests/common/fewrows.h):
  // what runs on other threads is each row's set-up, the same for every
  // command (the palette's opens), and each command's own tests are in that
  // stage wherever they run other threads.
  for (size_t i = 0; i < Commands().size(); ++i)
    if (RowRuns(i, Commands().size())) check(Commands()[i]);
}

namespace {
// The question before an unsaved edit is dropped, answered by the test for
// as long as the object lives (the tool windows' drivers wait for their
// window, not for a box before it), and what it asked.
struct TAnswerQuestions {
  std::vector<std::string> asked;
  std::function<bool(const std::string&)> saved = AskYesNo;
  explicit TAnswerQuestions(bool yes) {
    AskYesNo = [this, yes](const std::string& q) {
      asked.push_back(q);
      return yes;
    };
  }
  ~TAnswerQuestions() { AskYesNo = saved; }
};
// The commands whose window would show only after the question: answered
// "No", the button alone is clicked (no window comes to drive).
const std::set<std::string> kAskBeforeTheirWindow = {"bt_CommonColor", "bt_WhiteBalance", "bt_Resize",
                                                      "bt_CropBorder",  "bt_Text",         "bt_RedEye"};
}  // namespace

// Every command of the table, with an edited image that only the undo step
// holds (B sharpened, then the pasted picture put on the Easel over it): one question before
// the step goes. "No" keeps the Easel and the edited image one "Undo" away;
// "Yes" gives the command's result, one step from the image before it. With
// the edit on the Easel itself, carried on by the command or kept as the
// step, no command asks.
TEST(UndoTable, NoCommandDropsAnUnsavedEditWithoutAQuestion) {
  auto check = [](const TCommand& c, bool yes) {
    SCOPED_TRACE(std::string(c.name) + (yes ? ", answered Yes" : ", answered No"));
    TRun r;
    ASSERT_TRUE(r.f.Errors.empty()) << r.f.Errors.front();
    r.f.Click("bt_SharpenBlur");
    const uint64_t edited = r.f.EaselChecksum();
    MainFormFixture::ClickThumbnail(r.Palette(), 0);
    r.f.Click("bt_AddInputImage");
    const uint64_t before = r.f.EaselChecksum();
    ASSERT_NE(before, edited);
    {
      TAnswerQuestions answer(yes);
      if (!yes && kAskBeforeTheirWindow.count(c.name))
        r.f.Click(c.name);
      else
        c.give(r);
      EXPECT_EQ(answer.asked, std::vector<std::string>{TMainForm::DropEaselEditQuestion(false)});
    }
    QApplication::processEvents();
    if (yes) {
      EXPECT_NE(r.f.EaselChecksum(), before);
      r.f.Click("bt_UndoBasicImage");
      EXPECT_EQ(r.f.EaselChecksum(), before);
    } else {
      EXPECT_EQ(r.f.EaselChecksum(), before);
      r.f.Click("bt_UndoBasicImage");
      EXPECT_EQ(r.f.EaselChecksum(), edited) << "the edited image is not one Undo away";
    }
    EXPECT_TRUE(r.f.Errors.empty()) << r.f.Errors.front();
  };
  auto carriedOn = [](const TCommand& c) {
    SCOPED_TRACE(std::string(c.name) + ", the edit on the Easel");
    TRun r;
    r.f.Click("bt_SharpenBlur");
    r.f.Click("bt_FlipLeft");
    TAnswerQuestions answer(false);
    c.give(r);
    EXPECT_TRUE(answer.asked.empty()) << answer.asked.front();
  };
  // Under the thread sanitizer a few commands, spread, as above.
  for (size_t i = 0; i < Commands().size(); ++i) {
    if (!RowRuns(i, Commands().size())) continue;
    const TCommand& c = Commands()[i];
    check(c, false);
    check(c, true);
    carriedOn(c);
  }
}

// "Remove" of an item that exists in no file asks first, as Exit does: "No"
// keeps the item, the Easel and the question Exit would ask; "Yes" removes
// it. Items from files go without a question.
TEST(UndoTable, RemoveAsksBeforeAnUnsavedItemGoes) {
  TempDir dir;
  const std::string file = dir.File("opened.png");
  ASSERT_TRUE(Picture(4).save(QString::fromStdString(file)));
  for (const bool prepared : {true, false}) {
    SCOPED_TRACE(prepared ? "Add Prepared Image" : "opened from a file");
    MainFormFixture f;
    ASSERT_TRUE(f.OpenImage(file));
    if (prepared) {
      f.Click("bt_FlipLeft");
      f.Click("bt_AddToOutput");
    }
    TVizidAdMView& palette = *f.Form().VizidAdMView1;
    const int32_t items = palette.ImageCount();
    MainFormFixture::ClickThumbnail(palette, items - 1);
    const uint64_t list = MainFormFixture::ListChecksum(palette);
    const uint64_t easel = f.EaselChecksum();
    const bool unsavedBefore = f.Form().HasUnsavedWork();
    for (const QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Yes}) {
      std::string asked;
      WhenDialogShows<QMessageBox>([&](QMessageBox& box) {
        asked = box.text().toStdString();
        QTest::mouseClick(box.button(answer), Qt::LeftButton);
      });
      f.Click("bt_DeleteInputImages");
      if (!prepared) {
        // No question came: the watch above runs out here, not in a later
        // test (where it would answer that test's question).
        for (int i = 0; i < 450; ++i) QApplication::processEvents();
        EXPECT_EQ(asked, "");
        EXPECT_EQ(palette.ImageCount(), items - 1);
        break;
      }
      EXPECT_EQ(asked, "This image has not been saved and cannot be brought back once removed. Remove it anyway?");
      if (answer == QMessageBox::No) {
        EXPECT_EQ(MainFormFixture::ListChecksum(palette), list);
        EXPECT_EQ(f.EaselChecksum(), easel);
        EXPECT_EQ(f.Form().HasUnsavedWork(), unsavedBefore);
        EXPECT_NE(f.Form().UnsavedWorkQuestion().find("1 image in the Images Palette"), std::string::npos);
      } else {
        EXPECT_EQ(palette.ImageCount(), items - 1);
      }
    }
    EXPECT_TRUE(f.Errors.empty());
  }
  // Several selected, some unsaved: the question counts them.
  EXPECT_EQ(TMainForm::RemoveUnsavedQuestion(1, 3),
            "1 of the 3 selected images has not been saved and cannot be brought back once removed. Remove them "
            "anyway?");
  EXPECT_EQ(TMainForm::RemoveUnsavedQuestion(2, 2),
            "All 2 selected images have not been saved and cannot be brought back once removed. Remove them anyway?");
}

}  // namespace undo_table_test
