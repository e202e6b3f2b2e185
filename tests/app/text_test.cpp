// The "Add Text" window driven through the main window: the text's geometry
// from the height in per cent, the controls taking a selected object's
// settings (without applying them back), "New" and "Delete", the merge on
// "Accept" read back by ImageMagick (box, ink, antialiasing, opacity,
// colour, shadow), "Cancel" and an empty "Accept", the Easel's redo, editing
// a text in place, and a photo end to end.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFontComboBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "app/TextUnit.h"
#include "core/iebitmap.h"
#include "core/iegdiplus.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "views/ietextc.h"
#include "views/ievect.h"

namespace text_test {
namespace {

// Runs "Add Text..." with drive acting on the shown window; answers the
// window's result (a window drive leaves open is cancelled).
int RunTextDialog(MainFormFixture& f, const std::function<void(TTextForm&)>& drive) {
  return RunEaselTool(f, &TEaselTools::ShowText, TextForm, "bt_Text", drive);
}

std::unique_ptr<TIEBitmap> WhiteImage(int32_t w, int32_t h) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  b->Fill(clWhite);
  return b;
}

void Mouse(TVizidAdVect& v, QEvent::Type type, QPoint p, Qt::MouseButtons held,
           Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QWidget* vp = v.viewport();
  const Qt::MouseButton b = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent ev(type, QPointF(p), QPointF(vp->mapToGlobal(p)), b, held, mods);
  QApplication::sendEvent(vp, &ev);
}

void ClickAt(TVizidAdVect& v, QPoint p, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  Mouse(v, QEvent::MouseButtonPress, p, Qt::LeftButton, mods);
  Mouse(v, QEvent::MouseButtonRelease, p, Qt::NoButton, mods);
}

void Drag(TVizidAdVect& v, QPoint from, QPoint to) {
  Mouse(v, QEvent::MouseButtonPress, from, Qt::LeftButton);
  for (int i = 1; i <= 4; ++i) Mouse(v, QEvent::MouseMove, from + (to - from) * i / 4, Qt::LeftButton);
  Mouse(v, QEvent::MouseButtonRelease, to, Qt::NoButton);
}

// Client points of an object: its centre and its bottom-right corner.
QPoint Centre(TVizidAdVect& v, int32_t h) {
  const TIEVObject* o = v.GetObj(h);
  return QPoint((v.XBmp2Scr(o->Left) + v.XBmp2Scr(o->Right)) / 2, (v.YBmp2Scr(o->Top) + v.YBmp2Scr(o->Bottom)) / 2);
}
QPoint BottomRight(TVizidAdVect& v, int32_t h) {
  const TIEVObject* o = v.GetObj(h);
  return QPoint(v.XBmp2Scr(o->Right), v.YBmp2Scr(o->Bottom));
}

// A value typed into a spin edit over what it held.
void TypeInto(QSpinBox* box, int value) {
  QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(box, QString::number(value));
  ASSERT_EQ(box->value(), value);
}

void ChooseFont(TTextForm& d, const char* name) {
  const int i = d.cb_Font->findText(QString::fromUtf8(name));
  ASSERT_GE(i, 0) << name << " is not installed";
  d.cb_Font->setCurrentIndex(i);
}
void ChooseStyle(TTextForm& d, const char* name) {
  const int i = d.cb_FontStyle->findText(QString::fromUtf8(name));
  ASSERT_GE(i, 0) << name;
  d.cb_FontStyle->setCurrentIndex(i);
}
void ChooseColor(TTextForm& d, const char* name) {
  const int i = d.cb_FontColor->findText(QString::fromUtf8(name));
  ASSERT_GE(i, 0) << name;
  d.cb_FontColor->setCurrentIndex(i);
}
void SetShadow(TTextForm& d, bool on) {
  // On the box itself: the widget is wider than its text.
  if (d.cb_SoftShadow->isChecked() != on)
    QTest::mouseClick(d.cb_SoftShadow, Qt::LeftButton, {}, QPoint(7, d.cb_SoftShadow->height() / 2));
  ASSERT_EQ(d.cb_SoftShadow->isChecked(), on);
}

struct TBox {
  int32_t X = 0, Y = 0, W = 0, H = 0;
  bool Found = false;
};
// The box ImageMagick trims the difference of two files to (none when they are equal).
TBox DifferenceBox(const std::string& a, const std::string& b) {
  const std::string out = CaptureOutput("convert " + ShellQuote(a) + " " + ShellQuote(b) +
                                       " -compose difference -composite -trim info: 2>/dev/null");
  TBox box;
  int fw = 0, fh = 0;
  for (size_t at = out.find(' '); at != std::string::npos; at = out.find(' ', at + 1))
    if (std::sscanf(out.c_str() + at, " %dx%d %dx%d+%d+%d", &box.W, &box.H, &fw, &fh, &box.X, &box.Y) == 6) {
      // A trim of equal images leaves one pixel outside the page.
      box.Found = !(box.W == 1 && box.H == 1 && (box.X < 0 || box.X >= fw || box.Y < 0 || box.Y >= fh));
      if (box.W == 1 && box.H == 1 && out.find("-1-1") != std::string::npos) box.Found = false;
      break;
    }
  return box;
}

// The pixels of an image file as ImageMagick reads them.
std::unique_ptr<TIEBitmap> ReadBack(const std::string& file, const TempDir& dir) {
  const std::string ppm = dir.File("readback.ppm");
  if (RunTool("convert " + ShellQuote(file) + " " + ShellQuote(ppm)) != 0) return nullptr;
  return ReadPPM(ppm);
}

bool HaveImageMagick() { return HaveTool("convert"); }

// The first and last column that the view's texts ink, merged into a copy of
// its image (white before).
struct TInk {
  int32_t First = -1, Last = -1;
  bool Found = false;
};
TInk InkColumns(TVizidAdVect& v) {
  TVizidAdVect copy;
  copy.Assign(&v);
  copy.MergeObjectsIntoBackground(true);
  TIEBitmap* b = copy.IEBitmap();
  TInk ink;
  for (int32_t y = 0; y < b->Height(); ++y) {
    const uint8_t* row = b->GetScanline(y);
    for (int32_t x = 0; x < b->Width(); ++x)
      if (row[3 * x] != 255 || row[3 * x + 1] != 255 || row[3 * x + 2] != 255) {
        if (!ink.Found || x < ink.First) ink.First = x;
        if (!ink.Found || x > ink.Last) ink.Last = x;
        ink.Found = true;
      }
  }
  return ink;
}

}  // namespace

TEST(TextForm, ShowPlacesOneTextAndTheHeightSetsItsGeometry) {
  MainFormFixture f;
  auto image = WhiteImage(2000, 600);
  f.PutOnEasel(*image);
  EXPECT_EQ(RunTextDialog(f,
                          [&](TTextForm& d) {
                            TVizidAdVect& v = *d.TextImage;
                            EXPECT_EQ(d.windowTitle(), QStringLiteral("Add Text"));
                            EXPECT_EQ(d.cb_FontStyle->currentText(), QStringLiteral("Normal"));
                            EXPECT_EQ(d.ChosenColor(), clBlack);
                            EXPECT_EQ(d.cb_Font->currentIndex(), 0);
                            EXPECT_EQ(d.se_FontHeight->value(), 10);
                            EXPECT_EQ(d.tb_FontHeight->value(), 10);
                            EXPECT_EQ(d.se_TextTransparent->value(), 255);
                            EXPECT_FALSE(d.cb_SoftShadow->isChecked());
                            EXPECT_EQ(d.cb_FontColor->count(), TextColorCount);
                            ASSERT_EQ(v.ObjectCount(), 1);
                            const int32_t h = v.GetObjFromIndex(0);
                            EXPECT_TRUE(v.IsSelected(h));
                            EXPECT_EQ(v.GetObjKind(h), iokText);
                            EXPECT_EQ(v.GetObjText(h), "This is my text");
                            EXPECT_EQ(v.GetObjLeft(h), 5);
                            EXPECT_EQ(v.GetObjTop(h), 5);
                            EXPECT_EQ(v.GetObjWidth(h), 390);
                            EXPECT_EQ(v.GetObjHeight(h), 60);
                            EXPECT_EQ(v.GetObjFontHeight(h), 60);
                            EXPECT_EQ(v.GetObjTransparency(h), 255);
                            // The height typed in per cent of the 600-pixel height: the
                            // width follows the text's length (at least one pixel).
                            const struct {
                              const char* text;
                              int percent, width, height;
                            } cases[] = {
                                {"This is my text", 20, 780, 120},
                                {"123456789012345678901234567890", 20, 1560, 120},
                                {"", 20, 1, 120},
                                {"", 1, 1, 6},
                                {"Ab", 50, 260, 300},
                            };
                            for (const auto& c : cases) {
                              SCOPED_TRACE(c.text);
                              v.SetObjText(h, c.text);
                              TypeInto(d.se_FontHeight, c.percent == 1 ? 2 : 1);
                              TypeInto(d.se_FontHeight, c.percent);
                              EXPECT_EQ(d.tb_FontHeight->value(), c.percent);
                              // The rule's width, or wider where the drawn text needs it:
                              // the ink lies inside the box, and a box wider than the
                              // rule ends close to the ink.
                              const int32_t width = v.GetObjWidth(h);
                              EXPECT_GE(width, c.width);
                              const TInk ink = InkColumns(v);
                              if (*c.text) {
                                ASSERT_TRUE(ink.Found);
                                EXPECT_GE(ink.First, 5);
                                EXPECT_LT(ink.Last, 5 + width) << "ink to " << ink.Last << ", box " << width;
                                if (width > c.width) {
                                  EXPECT_LE(5 + width - ink.Last, c.height / 4 + 2)
                                      << "ink to " << ink.Last << ", box " << width;
                                }
                              } else {
                                EXPECT_FALSE(ink.Found);
                                EXPECT_EQ(width, c.width);
                              }
                              EXPECT_EQ(v.GetObjHeight(h), c.height);
                              EXPECT_EQ(v.GetObjFontHeight(h), c.height);
                              EXPECT_EQ(v.GetObjLeft(h), 5);
                            }
                            // The track bar moves the spin edit and applies the same rule.
                            v.SetObjText(h, "This is my text");
                            d.tb_FontHeight->setValue(20);
                            EXPECT_EQ(d.se_FontHeight->value(), 20);
                            EXPECT_EQ(v.GetObjWidth(h), 780);
                            EXPECT_EQ(v.GetObjHeight(h), 120);
                            MainFormFixture::Click(d.bt_Cancel);
                          }),
            2);
}

TEST(TextForm, SelectingAnObjectShowsItsSettingsWithoutApplyingThem) {
  MainFormFixture f;
  auto image = WhiteImage(1200, 600);
  f.PutOnEasel(*image);
  RunTextDialog(f, [&](TTextForm& d) {
    TVizidAdVect& v = *d.TextImage;
    ASSERT_EQ(v.ObjectCount(), 1);
    const int32_t a = v.GetObjFromIndex(0);
    // Nothing selected: the controls change no object; "New" takes them.
    v.UnselectAllObjects();
    ASSERT_EQ(v.SelectedObjectCount(), 0);
    ChooseStyle(d, "Bold, Italic");
    TypeInto(d.se_FontHeight, 20);
    ChooseColor(d, "Red");
    SetShadow(d, true);
    EXPECT_EQ(v.GetObjFontStyles(a), 0);
    EXPECT_EQ(v.GetObjHeight(a), 60);
    MainFormFixture::Click(d.bt_AddNewText);
    ASSERT_EQ(v.ObjectCount(), 2);
    const int32_t b = v.GetObjFromIndex(1);
    EXPECT_EQ(v.SelectedObjectCount(), 1);
    EXPECT_TRUE(v.IsSelected(b));
    EXPECT_EQ(v.GetObjWidth(b), 780);
    EXPECT_EQ(v.GetObjHeight(b), 120);
    EXPECT_EQ(v.GetObjBrushColor(b), clRed);
    EXPECT_EQ(v.GetObjFontStyles(b), fsBold | fsItalic);
    EXPECT_TRUE(v.GetObjSoftShadow(b)->Enabled);
    // Moved away from the first one, then resized by its corner grip.
    Drag(v, Centre(v, b), Centre(v, b) + QPoint(0, v.YBmp2Scr(300) - v.YBmp2Scr(0)));
    EXPECT_GT(v.GetObjTop(b), 200);
    const QPoint corner = BottomRight(v, b);
    Drag(v, corner, corner + QPoint(40, 30));
    const int32_t w = v.GetObjWidth(b), hgt = v.GetObjHeight(b);
    EXPECT_GT(w, 780);
    EXPECT_GT(hgt, 120);

    // Other settings on the controls with nothing selected, then a click on the
    // resized object: its own settings show and its size stays.
    v.UnselectAllObjects();
    ChooseStyle(d, "Italic, Underline");
    TypeInto(d.se_FontHeight, 33);
    ChooseColor(d, "Navy");
    SetShadow(d, false);
    ClickAt(v, Centre(v, b));
    ASSERT_EQ(v.SelectedObjectCount(), 1);
    EXPECT_EQ(d.cb_FontStyle->currentText(), QStringLiteral("Bold, Italic"));
    EXPECT_EQ(d.se_FontHeight->value(), 20);
    EXPECT_EQ(d.tb_FontHeight->value(), 20);
    EXPECT_EQ(d.ChosenColor(), clRed);
    EXPECT_EQ(d.cb_FontColor->currentText(), QStringLiteral("Red"));
    EXPECT_TRUE(d.cb_SoftShadow->isChecked());
    EXPECT_EQ(v.GetObjWidth(b), w);
    EXPECT_EQ(v.GetObjHeight(b), hgt);

    // Two selected: the first of the selection shows.
    ClickAt(v, Centre(v, a));
    ClickAt(v, Centre(v, b), Qt::ShiftModifier);
    ASSERT_EQ(v.SelectedObjectCount(), 2);
    EXPECT_EQ(v.GetSelectedObject(0), a);
    EXPECT_EQ(d.cb_FontStyle->currentText(), QStringLiteral("Normal"));
    EXPECT_EQ(d.se_FontHeight->value(), 10);
    EXPECT_EQ(d.ChosenColor(), clBlack);
    EXPECT_FALSE(d.cb_SoftShadow->isChecked());
    ClickAt(v, Centre(v, b));
    ClickAt(v, Centre(v, a), Qt::ShiftModifier);
    ASSERT_EQ(v.SelectedObjectCount(), 2);
    EXPECT_EQ(v.GetSelectedObject(0), b);
    EXPECT_EQ(d.cb_FontStyle->currentText(), QStringLiteral("Bold, Italic"));
    EXPECT_EQ(d.se_FontHeight->value(), 20);
    EXPECT_TRUE(d.cb_SoftShadow->isChecked());
    // Neither object changed on the way.
    EXPECT_EQ(v.GetObjWidth(b), w);
    EXPECT_EQ(v.GetObjHeight(b), hgt);
    EXPECT_EQ(v.GetObjWidth(a), 390);

    // A user change applies to both selected objects.
    ChooseColor(d, "Blue");
    EXPECT_EQ(v.GetObjBrushColor(a), clBlue);
    EXPECT_EQ(v.GetObjBrushColor(b), clBlue);
    d.tb_Transparent->setValue(100);
    EXPECT_EQ(d.se_TextTransparent->value(), 100);
    EXPECT_EQ(v.GetObjTransparency(a), 100);
    EXPECT_EQ(v.GetObjTransparency(b), 100);
    MainFormFixture::Click(d.bt_Cancel);
  });
}

// A font chosen again after the controls showed another one applies: the
// font of last time after the window opened anew (showing its first font),
// and a font after a selected text showed its own.
TEST(TextForm, ChoosingAgainTheFontUsedLastTimeAppliesIt) {
  MainFormFixture f;
  f.PutOnEasel(*WhiteImage(600, 300));
  std::string first, x, y;
  RunTextDialog(f, [&](TTextForm& d) {
    ASSERT_GE(d.cb_Font->count(), 3);
    first = d.cb_Font->itemText(0).toStdString();
    x = d.cb_Font->itemText(1).toStdString();
    y = d.cb_Font->itemText(2).toStdString();
    TVizidAdVect& v = *d.TextImage;
    d.cb_Font->setCurrentIndex(1);
    EXPECT_EQ(v.GetObjFontName(v.GetObjFromIndex(0)), x);
    MainFormFixture::Click(d.bt_Cancel);
  });
  RunTextDialog(f, [&](TTextForm& d) {
    TVizidAdVect& v = *d.TextImage;
    const int32_t a = v.GetObjFromIndex(0);
    EXPECT_EQ(d.cb_Font->currentIndex(), 0);
    EXPECT_EQ(v.GetObjFontName(a), first);
    d.cb_Font->setCurrentIndex(1);
    EXPECT_EQ(v.GetObjFontName(a), x);
    // A second text in the other font, moved off the first.
    MainFormFixture::Click(d.bt_AddNewText);
    ASSERT_EQ(v.ObjectCount(), 2);
    const int32_t b = v.GetObjFromIndex(1);
    d.cb_Font->setCurrentIndex(2);
    EXPECT_EQ(v.GetObjFontName(b), y);
    Drag(v, Centre(v, b), Centre(v, b) + QPoint(0, v.YBmp2Scr(150) - v.YBmp2Scr(0)));
    // A click on the first shows its font; the other one chosen applies to it.
    ClickAt(v, Centre(v, a));
    ASSERT_EQ(v.SelectedObjectCount(), 1);
    ASSERT_TRUE(v.IsSelected(a));
    EXPECT_EQ(d.cb_Font->currentText().toStdString(), x);
    d.cb_Font->setCurrentIndex(2);
    EXPECT_EQ(v.GetObjFontName(a), y);
    MainFormFixture::Click(d.bt_Cancel);
  });
  EXPECT_TRUE(f.Errors.empty());
}

TEST(TextForm, NewAndDeleteAddAndRemoveTexts) {
  MainFormFixture f;
  auto image = WhiteImage(800, 600);
  f.PutOnEasel(*image);
  RunTextDialog(f, [&](TTextForm& d) {
    TVizidAdVect& v = *d.TextImage;
    MainFormFixture::Click(d.bt_AddNewText);
    MainFormFixture::Click(d.bt_AddNewText);
    ASSERT_EQ(v.ObjectCount(), 3);
    // Each new one is the only one selected, with the template's text.
    EXPECT_EQ(v.SelectedObjectCount(), 1);
    EXPECT_EQ(v.GetObjText(IEV_LAST), "This is my text");
    MainFormFixture::Click(d.bt_DeleteObject);
    EXPECT_EQ(v.ObjectCount(), 2);
    v.UnselectAllObjects();
    MainFormFixture::Click(d.bt_DeleteObject);
    EXPECT_EQ(v.ObjectCount(), 2);
    // Several selected go together.
    v.SelectObject(v.GetObjFromIndex(0));
    v.SelectObject(v.GetObjFromIndex(1));
    MainFormFixture::Click(d.bt_DeleteObject);
    EXPECT_EQ(v.ObjectCount(), 0);
    MainFormFixture::Click(d.bt_Cancel);
  });
}

// "Accept" on a white 800 x 600 image with DejaVu Sans at 10 %, read back by
// ImageMagick: what changed lies in the text's box (grown by the shadow's
// reach), with ink, antialiased edges, the opacity and the colour, with the
// antialiasing drawing layer on and off.
TEST(TextForm, AcceptMergesTheTextIntoTheEasel) {
  if (!HaveImageMagick()) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  const struct {
    const char* name;
    const char* color;
    int opacity;
    bool shadow;
    bool drawingLayer;  // off: the merge smooths by supersampling
  } cases[] = {
      {"black", "Black", 255, false, true},
      {"shadow", "Black", 255, true, true},
      {"opacity 128", "Black", 128, false, true},
      {"red", "Red", 255, false, true},
      {"without the drawing layer", "Black", 255, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool layerWas = IEGDIPlusEnabled();
    IEGDIPlusSetEnabled(c.drawingLayer);
    struct TRestore {
      bool was;
      ~TRestore() { IEGDIPlusSetEnabled(was); }
    } restore{layerWas};
    MainFormFixture f;
    auto image = WhiteImage(800, 600);
    f.PutOnEasel(*image);
    const std::string before = dir.File("before.png"), after = dir.File("after.png");
    ASSERT_TRUE(f.SaveEasel(before));
    int grow = 0;
    EXPECT_EQ(RunTextDialog(f,
                            [&](TTextForm& d) {
                              ChooseFont(d, "DejaVu Sans");
                              ChooseColor(d, c.color);
                              if (c.opacity != 255) TypeInto(d.se_TextTransparent, c.opacity);
                              EXPECT_EQ(d.tb_Transparent->value(), c.opacity);
                              SetShadow(d, c.shadow);
                              EXPECT_EQ(d.TextImage->GetObjFontName(IEV_LAST), "DejaVu Sans");
                              // The shadow reaches its offset and the blur's tail (three radii) further.
                              const TIEVSoftShadow* sh = d.TextImage->GetObjSoftShadow(IEV_LAST);
                              EXPECT_EQ(sh->Enabled, c.shadow);
                              if (c.shadow)
                                grow = std::max(std::abs(sh->OffsetX), std::abs(sh->OffsetY)) +
                                       static_cast<int>(std::ceil(3 * sh->Radius));
                              MainFormFixture::Click(d.bt_AcceptText);
                            }),
              1);
    EXPECT_EQ(TextForm->TextImage->ObjectCount(), 0);
    ASSERT_TRUE(f.SaveEasel(after));
    const TBox box = DifferenceBox(before, after);
    ASSERT_TRUE(box.Found);
    EXPECT_GE(box.X, 5 - grow);
    EXPECT_GE(box.Y, 5 - grow);
    EXPECT_LE(box.X + box.W, 396 + grow);
    EXPECT_LE(box.Y + box.H, 66 + grow);
    EXPECT_GT(box.W, 200);
    EXPECT_GT(box.H, 20);
    // The shadow shows beyond the text's own box.
    EXPECT_EQ(box.X < 5 || box.Y + box.H > 65, c.shadow);
    auto pixels = ReadBack(after, dir);
    ASSERT_TRUE(pixels);
    int darkest = 255, between = 0;
    uint8_t inkR = 0, inkG = 0, inkB = 0;
    for (int32_t y = box.Y; y < box.Y + box.H; ++y) {
      const uint8_t* row = pixels->GetScanline(y);
      for (int32_t x = box.X; x < box.X + box.W; ++x) {
        const uint8_t* p = row + 3 * x;  // B, G, R
        const int g = std::min({p[0], p[1], p[2]});
        if (g < darkest) {
          darkest = g;
          inkB = p[0];
          inkG = p[1];
          inkR = p[2];
        }
        const int luma = (p[0] + p[1] + p[2]) / 3;
        if (luma > 20 && luma < 235) ++between;
      }
    }
    EXPECT_GT(between, 50) << "no antialiased edge";
    if (std::string(c.color) == "Red") {
      EXPECT_GT(inkR, 200);
      EXPECT_LT(inkG, 60);
      EXPECT_LT(inkB, 60);
    } else if (c.opacity == 128) {
      EXPECT_NEAR(darkest, 127, 3);
    } else {
      EXPECT_LE(darkest, 10);
    }
  }
}

// A text wider than the width rule gives (DejaVu Sans Bold) gets a box it
// fits in, in the window and in the image after "Accept": the ink lies inside
// the box with white on both sides. A short text keeps the rule's width, and
// so does a change of height that keeps the text fitting.
TEST(TextForm, TheBoxHoldsTheWholeText) {
  if (!HaveImageMagick()) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  const struct {
    const char* style;
    const char* text;
    bool widened;
  } cases[] = {
      {"Bold", "This is my text", true},
      {"Bold", "Wide WWW MMM", true},
      {"Normal", "iiiiiiii", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    MainFormFixture f;
    f.PutOnEasel(*WhiteImage(1400, 400));
    const std::string before = dir.File("before.png"), after = dir.File("after.png");
    ASSERT_TRUE(f.SaveEasel(before));
    int32_t width = 0;
    EXPECT_EQ(RunTextDialog(f,
                            [&](TTextForm& d) {
                              TVizidAdVect& v = *d.TextImage;
                              const int32_t h = v.GetObjFromIndex(0);
                              v.SetObjText(h, c.text);
                              ChooseFont(d, "DejaVu Sans");
                              ChooseStyle(d, c.style);
                              TypeInto(d.se_FontHeight, 11);
                              TypeInto(d.se_FontHeight, 10);
                              width = v.GetObjWidth(h);
                              const int32_t rule = TextObjectWidth(400, 10, TextCharCount(c.text));
                              if (c.widened)
                                EXPECT_GT(width, rule);
                              else
                                EXPECT_EQ(width, rule);
                              MainFormFixture::Click(d.bt_AcceptText);
                            }),
              1);
    ASSERT_TRUE(f.SaveEasel(after));
    const TBox box = DifferenceBox(before, after);
    ASSERT_TRUE(box.Found);
    // Ink neither at nor beyond either edge of the box (5 .. 5 + width).
    EXPECT_GT(box.X, 5) << box.X << "+" << box.W << " in a box " << width << " wide";
    EXPECT_LT(box.X + box.W, 5 + width) << box.X << "+" << box.W << " in a box " << width << " wide";
  }
}

TEST(TextForm, CancelAndAnEmptyAcceptLeaveTheEaselAndAcceptClearsRedo) {
  MainFormFixture f;
  auto image = std::make_unique<TIEBitmap>(300, 200, ie24RGB);
  for (int32_t y = 0; y < 200; ++y) {
    uint8_t* row = image->GetScanline(y);
    for (int32_t x = 0; x < 300; ++x) {
      row[3 * x] = static_cast<uint8_t>(x);
      row[3 * x + 1] = static_cast<uint8_t>(y);
      row[3 * x + 2] = static_cast<uint8_t>(x ^ y);
    }
  }
  f.PutOnEasel(*image);
  const uint64_t original = f.EaselChecksum();
  EXPECT_EQ(RunTextDialog(f,
                          [](TTextForm& d) {
                            MainFormFixture::Click(d.bt_AddNewText);
                            ChooseColor(d, "Lime");
                            MainFormFixture::Click(d.bt_Cancel);
                          }),
            2);
  EXPECT_EQ(f.EaselChecksum(), original);
  EXPECT_EQ(TextForm->TextImage->ObjectCount(), 0);
  // Esc closes as "Cancel" does.
  EXPECT_EQ(RunTextDialog(f, [](TTextForm& d) { QTest::keyClick(&d, Qt::Key_Escape); }), 2);
  EXPECT_EQ(f.EaselChecksum(), original);
  EXPECT_EQ(RunTextDialog(f,
                          [](TTextForm& d) {
                            MainFormFixture::Click(d.bt_AddNewText);
                            d.TextImage->SelectObject(d.TextImage->GetObjFromIndex(0));
                            MainFormFixture::Click(d.bt_DeleteObject);
                            ASSERT_EQ(d.TextImage->ObjectCount(), 0);
                            MainFormFixture::Click(d.bt_AcceptText);
                          }),
            1);
  EXPECT_EQ(f.EaselChecksum(), original);
  EXPECT_EQ(TextForm->TextImage->ObjectCount(), 0);

  // A gray scale taken back leaves a redo step; "Accept" is a new state of the
  // Easel, after which "Redo" has nothing to bring back.
  f.Click("bt_GrayScale");
  ASSERT_NE(f.EaselChecksum(), original);
  f.Click("bt_UndoBasicImage");
  ASSERT_EQ(f.EaselChecksum(), original);
  EXPECT_EQ(RunTextDialog(f, [](TTextForm& d) { MainFormFixture::Click(d.bt_AcceptText); }), 1);
  const uint64_t withText = f.EaselChecksum();
  EXPECT_NE(withText, original);
  f.Click("bt_RedoBasicImage");
  EXPECT_EQ(f.EaselChecksum(), withText);
  EXPECT_TRUE(f.Errors.empty());
}

// A double click on the text opens the in-place editor; what is typed there
// is what "Accept" burns into the Easel.
TEST(TextForm, TextTypedInPlaceIsMerged) {
  MainFormFixture f;
  auto image = WhiteImage(800, 600);
  f.PutOnEasel(*image);
  const auto run = [&](const char* typed) {
    f.PutOnEasel(*image);
    EXPECT_EQ(RunTextDialog(f,
                            [&](TTextForm& d) {
                              TVizidAdVect& v = *d.TextImage;
                              ChooseFont(d, "DejaVu Sans");
                              if (typed) {
                                const QPoint p = Centre(v, IEV_LAST);
                                ClickAt(v, p);
                                Mouse(v, QEvent::MouseButtonDblClick, p, Qt::LeftButton);
                                Mouse(v, QEvent::MouseButtonRelease, p, Qt::NoButton);
                                ASSERT_TRUE(v.TextEdit()->isVisible());
                                ASSERT_EQ(v.EditedObject(), v.GetObjFromIndex(0));
                                QLineEdit* edit = v.TextEdit();
                                QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
                                QTest::keyClicks(edit, QString::fromUtf8(typed));
                                QTest::keyClick(edit, Qt::Key_Return);
                                // Return ends the editing, not the window.
                                EXPECT_TRUE(d.isVisible());
                                EXPECT_FALSE(edit->isVisible());
                                EXPECT_EQ(v.GetObjText(IEV_LAST), typed);
                              }
                              MainFormFixture::Click(d.bt_AcceptText);
                            }),
              1);
    return f.EaselChecksum();
  };
  const uint64_t plain = run(nullptr);
  const uint64_t hello = run("Hello");
  EXPECT_NE(hello, plain);
  EXPECT_NE(hello, MainFormFixture::Checksum(*image));
  // The same typing gives the same picture.
  EXPECT_EQ(run("Hello"), hello);
}

// A photo opened through "Open Image...", a text typed to 20 %, coloured and
// dragged into the middle, accepted, saved, and compared with the saved
// original by ImageMagick.
TEST(TextForm, EndToEnd) {
  LUMARIS_TESTIMAGE(flower, "pillow/flower.jpg");
  if (!HaveImageMagick()) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  MainFormFixture f;
  ASSERT_TRUE(f.OpenImage(flower));
  const std::string before = dir.File("before.png"), after = dir.File("after.png");
  ASSERT_TRUE(f.SaveEasel(before));
  const int32_t W = f.Easel().IEBitmap()->Width(), H = f.Easel().IEBitmap()->Height();
  TBox placed;
  EXPECT_EQ(RunTextDialog(f,
                          [&](TTextForm& d) {
                            TVizidAdVect& v = *d.TextImage;
                            ChooseFont(d, "DejaVu Sans");
                            TypeInto(d.se_FontHeight, 20);
                            ChooseColor(d, "Yellow");
                            const int32_t h = v.GetObjFromIndex(0);
                            const int32_t dx = W / 4, dy = H / 2;
                            Drag(v, Centre(v, h),
                                 Centre(v, h) + QPoint(v.XBmp2Scr(dx) - v.XBmp2Scr(0), v.YBmp2Scr(dy) - v.YBmp2Scr(0)));
                            placed = {v.GetObjLeft(h), v.GetObjTop(h), v.GetObjWidth(h), v.GetObjHeight(h), true};
                            MainFormFixture::Click(d.bt_AcceptText);
                          }),
            1);
  ASSERT_GT(placed.Y, H / 4);
  // The plain look around the window is undone.
  EXPECT_EQ(f.Easel().Background(), 0xFFFCF0);
  ASSERT_TRUE(f.SaveEasel(after));
  const TBox box = DifferenceBox(before, after);
  ASSERT_TRUE(box.Found);
  EXPECT_GE(box.X, placed.X);
  EXPECT_GE(box.Y, placed.Y);
  EXPECT_LE(box.X + box.W, placed.X + placed.W + 1);
  EXPECT_LE(box.Y + box.H, placed.Y + placed.H + 1);
  EXPECT_GT(box.W, placed.W / 3);
  EXPECT_TRUE(f.Errors.empty());
}

}  // namespace text_test
