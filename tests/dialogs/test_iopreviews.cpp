// The save-parameters dialog, offscreen, as TVizidAdIO::DoPreviews shows it:
// the TIFF compression list, the pages a request shows, the colour choices,
// the change handlers driven through the real widgets, the JPEG preview
// against libjpeg's tools, records saved after OK read back by pngcheck and
// tiffinfo, colour panels, and a preview whose encoder fails.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/iebitmap.h"
#include "core/iefiletypes.h"
#include "core/ieparams.h"
#include "core/zodizevi.h"
#include "dialogs/iepalettedialog.h"
#include "dialogs/iopreviews.h"
#include "io/iefileformats.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "views/vizidadview.h"

namespace {

// Runs act on the modal dialog of that type once it shows (bounded retries),
// and closes it with Cancel when act left it open.
template <class T>
void WhenModal(std::function<void(T&)> act, int rounds = 200) {
  // The zero timer fires in the next event loop to run, normally the one inside the dialog's exec,
  // so this has to be called before the blocking call. The lambda copies act because this function
  // returns first; locals that act captured by reference must live until the dialog closes.
  QTimer::singleShot(0, [act, rounds] {
    // A modal window of another type gives null here and counts as not shown yet.
    T* d = dynamic_cast<T*>(QApplication::activeModalWidget());
    if (!d) {
      // A retry queues a fresh timer with one round less, so rounds = 0 means a single look.
      // Running out of rounds is silent; a caller that needs the dialog has to record that act
      // ran, as RunDialog does.
      if (rounds > 0) WhenModal<T>(act, rounds - 1);
      return;
    }
    act(*d);
    // After act clicked OK or Cancel the dialog is hidden and its result stands. Rejecting one
    // still open keeps exec from blocking the test for good.
    if (d->isVisible()) d->reject();
  });
}

// DoPreviews of the component with act run on the form it shows.
bool RunDialog(TVizidAdIO& io, uint16_t pages, const std::function<void(TIOPreviewsForm&)>& act,
               bool* shown = nullptr) {
  // Set from inside the modal loop, while DoPreviews is still on the stack, so capturing it by
  // reference works.
  bool seen = false;
  WhenModal<TIOPreviewsForm>([&](TIOPreviewsForm& f) {
    seen = true;
    act(f);
  });
  const bool result = io.DoPreviews(pages);
  if (shown) *shown = seen;
  EXPECT_TRUE(seen);
  return result;
}

// Searches all descendants by object name. A missing child is recorded as a failure but null still
// comes back, so callers that go on to use the pointer check it themselves.
template <class T>
T* Child(QWidget& w, const char* name) {
  T* c = w.findChild<T*>(name);
  EXPECT_NE(c, nullptr) << name;
  return c;
}

// The user picks an item with the keyboard (each step is an activation, as
// the arrow keys make it).
void Choose(QWidget& form, const char* combo, const QString& text) {
  // A failed ASSERT leaves this helper only, not the calling test. Going from item 2 to item 5
  // presses Down three times, so the form's handlers also run for items 3 and 4 on the way, and
  // their side effects count.
  auto* c = Child<QComboBox>(form, combo);
  ASSERT_NE(c, nullptr);
  const int target = c->findText(text);
  ASSERT_GE(target, 0) << text.toStdString();
  // An index of -1 means no item is current; Home gives the loops a real item to step from. The
  // combo must be enabled, since the loops end only when the keys bring its index to the target.
  if (c->currentIndex() < 0) QTest::keyClick(c, Qt::Key_Home);
  while (c->currentIndex() < target) QTest::keyClick(c, Qt::Key_Down);
  while (c->currentIndex() > target) QTest::keyClick(c, Qt::Key_Up);
}

// Text goes in one key at a time, so change handlers also see the partial values: typing "80"
// passes through "8". An empty text would leave the old one in place, merely selected.
void Type(QWidget& form, const char* edit, const QString& text) {
  auto* e = Child<QLineEdit>(form, edit);
  ASSERT_NE(e, nullptr);
  e->setFocus();
  // Selecting everything first makes the first typed character replace the old text instead of
  // adding to it.
  QTest::keyClick(e, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(e, text);
}

// A real mouse click, so the widget's own signals fire and a disabled button stays unpressed. When
// the click opens a modal dialog, it returns after that dialog has closed.
void Click(QWidget& form, const char* name) {
  auto* w = Child<QWidget>(form, name);
  ASSERT_NE(w, nullptr);
  // A check box takes clicks on its box and text only.
  const QPoint at = qobject_cast<QCheckBox*>(w) ? QPoint(6, w->height() / 2) : w->rect().center();
  QTest::mouseClick(w, Qt::LeftButton, {}, at);
}

// Changes the page through the tab bar, as a user would, so the form's page change handler runs as
// part of the click.
void ShowPage(QWidget& form, const char* page) {
  auto* tabs = Child<QTabWidget>(form, "PageControl1");
  ASSERT_NE(tabs, nullptr);
  const int index = tabs->indexOf(Child<QWidget>(form, page));
  ASSERT_GE(index, 0);
  // A hidden page still has an index, but no tab to click; it is ruled out before the tab's
  // rectangle is used.
  ASSERT_TRUE(tabs->isTabVisible(index)) << page;
  QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(index).center());
  ASSERT_EQ(tabs->currentIndex(), index);
}

// Reads whichever text the widget shows by trying the known classes in turn. A missing widget
// casts to null throughout and gives an empty string, after Child has recorded the failure; so
// does a class not listed.
std::string Text(QWidget& form, const char* name) {
  QWidget* w = Child<QWidget>(form, name);
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text().toStdString();
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text().toStdString();
  if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText().toStdString();
  return {};
}

// The turns of the event loop that run a deferred preview.
void Settle() {
  // Several passes, because an event handled in one pass may queue the work that a later pass has
  // to run.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// The rows of an image, for comparing it with itself later.
std::string Pixels(TIEBitmap* b) {
  // The size goes in front so that images with equal bytes but different shapes still compare
  // unequal; a 160 by 120 image starts with "160x120:".
  std::string s = std::to_string(b->Width()) + "x" + std::to_string(b->Height()) + ":";
  for (int y = 0; y < b->Height(); ++y) s.append(reinterpret_cast<const char*>(b->GetScanline(y)), static_cast<size_t>(b->RowLen()));
  return s;
}

// The visible tabs, by object name, in order.
std::string VisibleTabs(QWidget& form) {
  // Hidden pages stay in the tab widget and keep their index, so each one is asked whether its tab
  // is visible. A request for two pages gives text such as "TabSheetBMP1 TabSheetPCX1".
  auto* tabs = Child<QTabWidget>(form, "PageControl1");
  std::string s;
  for (int i = 0; i < tabs->count(); ++i)
    if (tabs->isTabVisible(i)) s += (s.empty() ? "" : " ") + tabs->widget(i)->objectName().toStdString();
  return s;
}
std::string ActiveTab(QWidget& form) {
  return Child<QTabWidget>(form, "PageControl1")->currentWidget()->objectName().toStdString();
}

// Everything the dialog may write, as one text.
std::string Written(const TIOParamsVals& p) {
  // A field that is not streamed here is not compared, so one that the dialog newly writes has to
  // be added. The int() casts print small values as numbers rather than characters, and the bars
  // keep neighbouring strings apart: "a" and "" differ from "" and "a".
  std::ostringstream o;
  auto rgb = [&o](const TRGB& c) { o << int(c.r) << ',' << int(c.g) << ',' << int(c.b) << ' '; };
  o << p.FileType << ' ' << p.SamplesPerPixel << ' ' << p.BitsPerSample << ' ' << p.ImageIndex << ' '
    << p.JPEG_Quality << ' ' << int(p.JPEG_DCTMethod) << ' ' << p.JPEG_Smoothing << ' ' << int(p.JPEG_ColorSpace)
    << ' ' << p.JPEG_OptimalHuffman << p.JPEG_Progressive << ' ' << int(p.TIFF_Compression) << ' '
    << p.TIFF_ImageIndex << ' ' << int(p.TIFF_Photometric) << ' ' << p.TIFF_XPosition << ' ' << p.TIFF_YPosition
    << ' ' << p.TIFF_DocumentName << '|' << p.TIFF_ImageDescription << '|' << p.TIFF_PageName << ' '
    << p.TIFF_PageNumber << ' ' << p.TIFF_PageCount << ' ' << p.GIF_ImageIndex << ' ' << p.GIF_XPosition << ' '
    << p.GIF_YPosition << ' ' << p.GIF_DelayTime << ' ' << p.GIF_HasTransparency << p.GIF_Interlaced << ' ';
  rgb(p.GIF_TransparentColor);
  rgb(p.GIF_BackgroundColor);
  o << int(p.BMP_Compression) << ' ' << p.PCX_Compression << ' ' << p.PNG_Interlaced << ' ' << int(p.PNG_Filter)
    << ' ' << p.PNG_Compression << ' ';
  rgb(p.PNG_Background);
  rgb(p.TGA_Background);
  o << p.TGA_Compressed << ' ' << p.TGA_ImageName << '|' << p.TGA_Descriptor << ' ' << p.J2000_Rate << ' '
    << int(p.J2000_ColorSpace);
  return o.str();
}

// The bitmap is declared before the component made from its pointer. Members are destroyed in
// reverse order, so the component goes first and the bitmap outlives it.
struct TImageIO {
  std::unique_ptr<TIEBitmap> image;
  std::unique_ptr<TVizidAdIO> io;
  TImageIO(TIEFileFormatId type, bool simplified, int w = 160, int h = 120) : image(SyntheticPhoto(w, h)) {
    io = TVizidAdIO::CreateFromIEBitmap(image.get());
    // The file type decides which page DoPreviews opens on, and the simplified flag which set of
    // pages it shows; both must be set before the dialog runs.
    io->Params().FileType = type;
    io->SetSimplifiedParamsDialogs(simplified);
  }
};

// Restores the TIFF LZW encoder variable.
struct TLZWScope {
  // This initializer runs before the constructor's body, so it holds the encoder as it was before
  // the body clears it. The destructor puts it back also when an ASSERT ends the test early.
  TTIFFLZWCompressProc saved = IETIFFLZWCompressProc.load();
  explicit TLZWScope(bool available) {
    // With true nothing is installed; the scope then relies on an encoder being there already,
    // which the test asserts through LZWAvailable.
    if (!available) IETIFFLZWCompressProc.store(nullptr);
  }
  ~TLZWScope() { IETIFFLZWCompressProc.store(saved); }
};

}  // namespace

// Checks the mapping between the record's compression values and the list's items in both
// directions, then the list in a running dialog. Dropping the LZW item moves the items behind it
// up by one, so a fixed table would be off by one there.
TEST(IOPreviewsForm, CompressionListWithAndWithoutLZW) {
  struct TCase {
    int32_t value;
    int with, without;
  };
  // Value 7 is item 6 with LZW and item 5 without. Value 5 has no item of its own without LZW and
  // goes to PACKBITS, item 6 of the shortened list. Values without an item, here 6, 10 and 200,
  // fall back to item 0.
  const TCase cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 6},
                         {6, 0, 0}, {7, 6, 5}, {8, 7, 6}, {9, 8, 7}, {10, 0, 0}, {200, 0, 0}};
  for (bool lzw : {true, false}) {
    TLZWScope scope(lzw);
    TIOPreviewsForm form;
    ASSERT_EQ(form.LZWAvailable(), lzw);
    for (const TCase& c : cases) {
      SCOPED_TRACE(testing::Message() << "value " << c.value << " lzw " << lzw);
      EXPECT_EQ(form.CompressionToIndex(c.value), lzw ? c.with : c.without);
    }
    // The bool picks the row: false is row 0, without LZW. Item 5 then means 7 instead of 5, and
    // index 8, one past the eight items, gives 0.
    const int32_t back[2][9] = {{0, 1, 2, 3, 4, 7, 8, 9, 0}, {0, 1, 2, 3, 4, 5, 7, 8, 9}};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(form.IndexToCompression(i), back[lzw][i]) << i << " lzw " << lzw;
  }
  // Without the encoder the list has eight items and an LZW record shows PACKBITS.
  TLZWScope scope(false);
  TImageIO t(ioTIFF, false);
  t.io->Params().TIFF_Compression = 5;
  RunDialog(*t.io, iedpAll, [](TIOPreviewsForm& f) {
    auto* c = Child<QComboBox>(f, "ComboBox2");
    EXPECT_EQ(c->count(), 8);
    EXPECT_EQ(c->currentText().toStdString(), "PACKBITS");
    // The simplified page's list has to lose the item as well.
    EXPECT_EQ(Child<QComboBox>(f, "ComboBox16")->count(), 8);
  });
}

// Checks which tabs a request makes visible and which one opens. JPEG, TIFF and GIF have a
// separate simplified page, while the other formats show the same page in both modes.
TEST(IOPreviewsForm, PagesOfTheRequest) {
  struct TCase {
    TIEFileFormatId type;
    bool simplified;
    uint16_t pages;
    const char* visible;
    const char* active;
  };
  const char* full = "TabSheetJPEG1 TabSheetTIFF1 TabSheetGIF1 TabSheetBMP1 TabSheetPCX1 TabSheetPNG1 "
                     "TabSheetTGA1 TabSheetJ20001";
  const char* simple = "TabSheetJPEG2 TabSheetTIFF2 TabSheetGIF2 TabSheetBMP1 TabSheetPCX1 TabSheetPNG1 "
                       "TabSheetTGA1 TabSheetJ20001";
  // In the last case the record is a GIF but the request names the BMP and PCX pages only; with no
  // page of its own type to open, the dialog starts on the first visible one.
  const TCase cases[] = {
      {ioJPEG, false, iedpFileType, "TabSheetJPEG1", "TabSheetJPEG1"},
      {ioJPEG, true, iedpFileType, "TabSheetJPEG2", "TabSheetJPEG2"},
      {ioPNG, false, iedpAll, full, "TabSheetPNG1"},
      {ioTIFF, true, iedpAll, simple, "TabSheetTIFF2"},
      {ioJ2K, false, iedpAll, full, "TabSheetJ20001"},
      {ioGIF, false, uint16_t(iedpBMP | iedpPCX), "TabSheetBMP1 TabSheetPCX1", "TabSheetBMP1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " pages " << c.pages << " simplified " << c.simplified);
    TImageIO t(c.type, c.simplified, 24, 16);
    // False is expected because the step leaves the form open and WhenModal then cancels it.
    EXPECT_FALSE(RunDialog(*t.io, c.pages, [&c](TIOPreviewsForm& f) {
      EXPECT_EQ(VisibleTabs(f), c.visible);
      EXPECT_EQ(ActiveTab(f), c.active);
    }));
  }
  // Only the file type's page, for a type without one: no dialog.
  TImageIO t(ioICO, false, 8, 8);
  // With 0 rounds there is one look. Had DoPreviews opened the form, the timer would fire inside
  // its modal loop and report it.
  WhenModal<TIOPreviewsForm>([](TIOPreviewsForm&) { ADD_FAILURE() << "shown"; }, 0);
  EXPECT_FALSE(t.io->DoPreviews(iedpFileType));
  // With no dialog shown the timer is still queued; running it here keeps it from firing in a
  // later test.
  Settle();
}

// Fills the form's state straight from a record, without showing a window. A record of 1 sample by
// 16 bits matches no BMP or PCX item and keeps item 3, while the PNG choice still goes to item 1.
TEST(IOPreviewsForm, ColourChoicesFromTheRecord) {
  struct TCase {
    int32_t samples, bits;
    int bmp, pcx, png;
  };
  // The choices start at "16M"; pairs without an item keep them.
  const TCase cases[] = {{1, 1, 0, 0, 0}, {1, 4, 1, 1, 1}, {1, 8, 2, 2, 1}, {3, 5, 3, 3, 2},
                         {3, 8, 3, 3, 2}, {3, 16, 3, 3, 2}, {4, 8, 3, 3, 2}, {1, 16, 3, 3, 1}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.samples << " x " << c.bits);
    TIOParamsVals p;
    p.SamplesPerPixel = c.samples;
    p.BitsPerSample = c.bits;
    TIOPreviewsForm form;
    // The form reads the record through this pointer, so it is set before ParamsToState. The
    // record is declared before the form and so outlives it.
    form.Params = &p;
    form.ParamsToState();
    EXPECT_EQ(form.State().BMPColors, c.bmp);
    EXPECT_EQ(form.State().PCXColors, c.pcx);
    EXPECT_EQ(form.State().PNGColors, c.png);
    // The TGA choice follows the same items as PNG, hence the shared column.
    EXPECT_EQ(form.State().TGAColors, c.png);
  }
}

// Colours, photometric and compression limit one another, so a change to one may move the others.
// The steps check the form's state while it is open, and the record after OK.
TEST(IOPreviewsForm, TiffPagesKeepColoursAndPhotometricConsistent) {
  // Full page: CMYK moves the colours to 16M and writes 4 samples of 8 bits.
  {
    TImageIO t(ioTIFF, false);
    EXPECT_TRUE(RunDialog(*t.io, iedpAll, [](TIOPreviewsForm& f) {
      // Starting from a palette photometric makes the next step meaningful: CMYK then has to
      // change the colour count as well, not just its own field.
      Choose(f, "ComboBox4", "256");
      EXPECT_EQ(Text(f, "ComboBox3"), "RGBPALETTE");
      Choose(f, "ComboBox3", "CMYK");
      EXPECT_EQ(Text(f, "ComboBox4"), "16M");
      EXPECT_EQ(f.State().SamplesPerPixel, 4);
      EXPECT_EQ(f.State().BitsPerSample, 8);
      Click(f, "Button1");
    }));
    const TIOParamsVals& p = t.io->Params();
    EXPECT_EQ(p.TIFF_Photometric, 5);
    EXPECT_EQ(p.SamplesPerPixel, 4);
    EXPECT_EQ(p.BitsPerSample, 8);
    EXPECT_EQ(p.FileType, ioTIFF);
  }
  // Simplified page: a fax compression forces 2 colours and BLACKISZERO; more
  // colours afterwards drop the compression.
  {
    TImageIO t(ioTIFF, true);
    EXPECT_TRUE(RunDialog(*t.io, iedpAll, [](TIOPreviewsForm& f) {
      Choose(f, "ComboBox16", "G4FAX");
      EXPECT_EQ(Text(f, "ComboBox17"), "2");
      EXPECT_EQ(f.State().TIFF_Photometric, 1);
      EXPECT_EQ(f.State().TIFF_Compression, 4);
      // Leaving 2 colours resets the compression from 4 to 0, while the photometric set by the fax
      // choice stays at 1.
      Choose(f, "ComboBox17", "256");
      EXPECT_EQ(Text(f, "ComboBox16"), "UNCOMPRESSED");
      Click(f, "Button1");
    }));
    const TIOParamsVals& p = t.io->Params();
    EXPECT_EQ(p.TIFF_Compression, 0);
    EXPECT_EQ(p.TIFF_Photometric, 1);
    EXPECT_EQ(p.SamplesPerPixel, 1);
    EXPECT_EQ(p.BitsPerSample, 8);
  }
  // A colour photometric whose samples and bits match no item keeps them.
  {
    TImageIO t(ioTIFF, false);
    // Three samples of 16 bits have no item in the colour list, so it shows none (index -1). OK
    // must then write the samples and bits back unchanged, though another field on the page was
    // edited.
    t.io->Params().SamplesPerPixel = 3;
    t.io->Params().BitsPerSample = 16;
    t.io->Params().TIFF_Photometric = 4;  // TRANSPMASK
    EXPECT_TRUE(RunDialog(*t.io, iedpAll, [](TIOPreviewsForm& f) {
      EXPECT_EQ(Child<QComboBox>(f, "ComboBox4")->currentIndex(), -1);
      Choose(f, "ComboBox2", "ZIP");
      Click(f, "Button1");
    }));
    EXPECT_EQ(t.io->Params().TIFF_Compression, 9);
    EXPECT_EQ(t.io->Params().SamplesPerPixel, 3);
    EXPECT_EQ(t.io->Params().BitsPerSample, 16);
  }
}

TEST(IOPreviewsForm, EditsAndNumbers) {
  // Letters in the quality edit count as 50.
  {
    TImageIO t(ioJPEG, false);
    // The record starts at 90 so that the 50 checked below can only come from the edit's fallback.
    t.io->Params().JPEG_Quality = 90;
    EXPECT_TRUE(RunDialog(*t.io, iedpAll, [](TIOPreviewsForm& f) {
      Type(f, "Edit22", "abc");
      EXPECT_EQ(f.State().JPEG_Quality, 50);
      // The slider has to follow the edit, as both show the same value.
      EXPECT_EQ(Child<QSlider>(f, "TrackBar13")->value(), 50);
      Click(f, "Button1");
    }));
    EXPECT_EQ(t.io->Params().JPEG_Quality, 50);
  }
  // The rate edit in thousandths; a GIF colour item is its bits less one.
  {
    TImageIO t(ioJ2K, false);
    EXPECT_TRUE(RunDialog(*t.io, iedpAll, [](TIOPreviewsForm& f) {
      // 250 thousandths are a rate of 0.25, while the slider keeps the whole number 250.
      Type(f, "Edit15", "250");
      EXPECT_DOUBLE_EQ(f.State().J2000_Rate, 0.25);
      EXPECT_EQ(Child<QSlider>(f, "TrackBar1")->value(), 250);
      Click(f, "Button1");
    }));
    EXPECT_DOUBLE_EQ(t.io->Params().J2000_Rate, 0.25);
    EXPECT_EQ(t.io->Params().FileType, ioJ2K);
  }
  {
    TImageIO t(ioGIF, false);
    EXPECT_TRUE(RunDialog(*t.io, iedpAll, [](TIOPreviewsForm& f) {
      // The item "16" is at index 3, which gives 3 + 1 = 4 bits, and 4 bits make 16 colours.
      Choose(f, "ComboBox5", "16");
      Type(f, "Edit12", "x7");  // not a number: 0
      Type(f, "Edit10", "12");
      Click(f, "Button1");
    }));
    EXPECT_EQ(t.io->Params().BitsPerSample, 4);
    EXPECT_EQ(t.io->Params().GIF_DelayTime, 0);
    EXPECT_EQ(t.io->Params().GIF_XPosition, 12);
    EXPECT_EQ(t.io->Params().FileType, ioGIF);
  }
}

// With the lock off, an edit changes the state but not the shown result until the Preview button
// is clicked. The size label and the result's pixels are both compared, before and after the
// click.
TEST(IOPreviewsForm, LockOffWaitsForPreview) {
  TImageIO t(ioJPEG, false);
  RunDialog(*t.io, iedpAll, [](TIOPreviewsForm& f) {
    EXPECT_FALSE(Child<QCheckBox>(f, "chkLockPreview")->isChecked());
    EXPECT_TRUE(Child<QPushButton>(f, "Button3")->isEnabled());
    auto* result = Child<TVizidAdView>(f, "VizidAd2");
    const std::string size = Text(f, "Label25");
    EXPECT_NE(size, "---");
    const std::string before = Pixels(result->IEBitmap());
    Type(f, "Edit22", "5");
    // Gives a deferred preview, had the edit queued one, the chance to run, so the unchanged size
    // below proves something.
    Settle();
    EXPECT_EQ(Text(f, "Label25"), size);
    EXPECT_EQ(Pixels(result->IEBitmap()), before);
    // No Settle follows: the button's preview is finished by the time the click returns.
    Click(f, "Button3");
    EXPECT_NE(Text(f, "Label25"), size);
    EXPECT_NE(Pixels(result->IEBitmap()), before);
  });
}

TEST(IOPreviewsForm, LockedSliderPreviewsOncePerBurst) {
  // With the lock on, a run of slider steps is encoded once, at the next turn
  // of the event loop, with the last value.
  TImageIO t(ioJPEG, true);
  t.io->SetPreviewsParams(ioppDefaultLockPreview);
  RunDialog(*t.io, iedpAll, [](TIOPreviewsForm& f) {
    EXPECT_TRUE(Child<QCheckBox>(f, "chkLockPreview")->isChecked());
    // With the lock on previews run by themselves, so the button has nothing left to do.
    EXPECT_FALSE(Child<QPushButton>(f, "Button3")->isEnabled());
    auto* slider = Child<QSlider>(f, "TrackBar2");
    const std::string size = Text(f, "Label76");
    // The key clicks are delivered directly, without a turn of the event loop between them, so the
    // deferred preview cannot run before the burst ends.
    for (int i = 0; i < 5; ++i) QTest::keyClick(slider, Qt::Key_Left);
    EXPECT_EQ(f.State().JPEG_Quality, 75);
    EXPECT_EQ(Text(f, "Edit16"), "75");
    EXPECT_EQ(Text(f, "Label76"), size);  // not yet encoded
    Settle();
    const std::string after = Text(f, "Label76");
    EXPECT_NE(after, size);
    // Called directly, the preview runs at once instead of being deferred.
    f.UpdatePreview();  // the same settings again give the same size
    EXPECT_EQ(Text(f, "Label76"), after);
  });
}

// Follows unapplied edits through the ways they can end: Cancel drops them, Apply writes them at
// once, a page change discards them, and OK writes the active page.
TEST(IOPreviewsForm, ApplyAndCancel) {
  // Cancel alone leaves the record as it was.
  {
    TImageIO t(ioPNG, false);
    // A copy taken before the dialog runs, since the dialog works on the component's own record.
    TIOParamsVals before;
    before.Assign(t.io->Params());
    EXPECT_FALSE(RunDialog(*t.io, iedpAll, [](TIOPreviewsForm& f) {
      Choose(f, "ComboBox10", "B/W");
      Click(f, "CheckBox6");
      Click(f, "Button2");
    }));
    EXPECT_EQ(Written(t.io->Params()), Written(before));
  }
  // Apply then Cancel keeps what was applied, and nothing after it.
  {
    TImageIO t(ioPNG, false);
    t.io->SetPreviewsParams(ioppApplyButton);
    EXPECT_FALSE(RunDialog(*t.io, iedpAll, [](TIOPreviewsForm& f) {
      auto* apply = Child<QPushButton>(f, "Button4");
      EXPECT_TRUE(apply->isVisible());
      // Apply is enabled by an edit and disabled again once the edit is written.
      EXPECT_FALSE(apply->isEnabled());
      Choose(f, "ComboBox12", "Max");
      EXPECT_TRUE(apply->isEnabled());
      Click(f, "Button4");
      EXPECT_FALSE(apply->isEnabled());
      Choose(f, "ComboBox11", "Paeth");
      Click(f, "Button2");
    }));
    EXPECT_EQ(t.io->Params().PNG_Compression, 9);
    // Paeth was chosen after Apply, so Cancel drops it and the filter stays at 0, while the
    // compression applied earlier stays at 9.
    EXPECT_EQ(t.io->Params().PNG_Filter, 0);
    EXPECT_EQ(t.io->Params().FileType, ioPNG);
  }
  // A page change drops the unapplied edits of the page left; OK writes the
  // active page and its file type.
  {
    TImageIO t(ioPNG, false);
    EXPECT_TRUE(RunDialog(*t.io, iedpAll, [](TIOPreviewsForm& f) {
      Choose(f, "ComboBox10", "B/W");
      ShowPage(f, "TabSheetBMP1");
      ShowPage(f, "TabSheetPNG1");
      // The B/W choice was never applied, so coming back to the page shows the record's colours
      // again.
      EXPECT_EQ(Text(f, "ComboBox10"), "16M");
      ShowPage(f, "TabSheetBMP1");
      Choose(f, "ComboBox7", "16M (32bit)");
      Choose(f, "ComboBox6", "RLE");
      Click(f, "Button1");
    }));
    EXPECT_EQ(t.io->Params().FileType, ioBMP);
    // The 32-bit item is written as 3 samples of 8 bits, not 4.
    EXPECT_EQ(t.io->Params().SamplesPerPixel, 3);
    EXPECT_EQ(t.io->Params().BitsPerSample, 8);
    EXPECT_EQ(t.io->Params().BMP_Compression, 1);
  }
}

// Compares what the preview shows with an independent route: the same settings are saved to a
// file, decoded by djpeg, and checked pixel by pixel against a grab of the result view.
TEST(IOPreviewsForm, JpegPreviewMatchesTheEncoderAndDjpeg) {
  if (!HaveTool("identify") || !HaveTool("djpeg")) LUMARIS_MISSING() << "ImageMagick or djpeg missing";
  TImageIO t(ioJPEG, false);
  t.io->Params().JPEG_Quality = 75;
  t.io->Params().JPEG_OptimalHuffman = true;
  // Starts at a size no stream can have, so a step that ends early cannot pass for a match.
  int64_t shown = -1;
  std::unique_ptr<TIEBitmap> grabbed;
  int32_t offsetX = 0, offsetY = 0;
  RunDialog(*t.io, iedpAll, [&](TIOPreviewsForm& f) {
    Click(f, "chkLockPreview");
    EXPECT_FALSE(Child<QPushButton>(f, "Button3")->isEnabled());
    Type(f, "Edit22", "80");
    Settle();
    const std::string label = Text(f, "Label25");
    // The substr below needs at least six characters. A failing ASSERT returns from this lambda
    // only; the test itself then stops at its later checks on the size and the grabbed image.
    ASSERT_GT(label.size(), 6u);
    EXPECT_EQ(label.substr(label.size() - 6), " bytes");
    EXPECT_EQ(Text(f, "Label76"), label);  // the simplified page's label too
    // atoll stops at the blank, so "5120 bytes" reads as 5120.
    shown = std::atoll(label.c_str());
    auto* result = Child<TVizidAdView>(f, "VizidAd2");
    // At 100 percent one image pixel covers one pixel of the view, so the grab can be compared
    // without scaling. The offsets tell where in the view the image begins.
    result->SetZoom(100);
    offsetX = result->OffsetX();
    offsetY = result->OffsetY();
    const QImage g = result->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB888);
    grabbed = std::make_unique<TIEBitmap>();
    grabbed->Allocate(g.width(), g.height(), ie24RGB);
    for (int y = 0; y < g.height(); ++y) {
      const uchar* s = g.constScanLine(y);
      auto* d = static_cast<uint8_t*>(grabbed->GetScanline(y));
      for (int x = 0; x < g.width(); ++x) {
        // QImage's RGB888 rows hold red first, while the bitmap rows compared later hold blue
        // first, so the outer two bytes of each pixel change places.
        d[3 * x] = s[3 * x + 2];
        d[3 * x + 1] = s[3 * x + 1];
        d[3 * x + 2] = s[3 * x];
      }
    }
  });
  // The same six fields through the component give the same file.
  auto io = TVizidAdIO::CreateFromIEBitmap(t.image.get());
  io->Params().JPEG_Quality = 80;
  io->Params().JPEG_OptimalHuffman = true;
  TMemoryStream memory;
  io->SaveToStreamJpeg(memory);
  ASSERT_FALSE(io->Aborting());
  EXPECT_EQ(shown, memory.Size());
  TempDir dir;
  std::string bytes(static_cast<size_t>(memory.Size()), '\0');
  // Saving leaves the position at the end of the data; without the rewind the read would return
  // nothing.
  memory.SetPosition(0);
  memory.Read(bytes.data(), memory.Size());
  WriteFileBytes(dir.File("p.jpg"), bytes);
  // The quality is read from the file itself, which shows that the typed 80 reached the encoder
  // and not the 75 the record began with.
  EXPECT_EQ(TrimLineEnds(CaptureOutput("identify -format %Q " + ShellQuote(dir.File("p.jpg")))), "80");
  ASSERT_EQ(RunTool("djpeg -pnm -outfile " + ShellQuote(dir.File("p.ppm")) + " " + ShellQuote(dir.File("p.jpg"))),
            0);
  std::unique_ptr<TIEBitmap> decoded = ReadPPM(dir.File("p.ppm"));
  ASSERT_TRUE(decoded && grabbed);
  // The whole decoded image has to lie inside the grab, or the rows read below would run past its
  // edge.
  ASSERT_GE(grabbed->Width(), offsetX + decoded->Width());
  ASSERT_GE(grabbed->Height(), offsetY + decoded->Height());
  int worst = 0;
  for (int y = 0; y < decoded->Height(); ++y) {
    const auto* a = static_cast<const uint8_t*>(decoded->GetScanline(y));
    // Three bytes make a pixel, so an offset of 10 pixels skips 30 bytes of the row.
    const auto* b = static_cast<const uint8_t*>(grabbed->GetScanline(y + offsetY)) + 3 * offsetX;
    for (int i = 0; i < 3 * decoded->Width(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  }
  // One level of difference per channel is allowed, as two decoders may round the colour
  // conversion differently.
  EXPECT_LE(worst, 1);
}

// Carries the chosen settings through to saved files and lets outside tools report what was
// written, so an error shared by the dialog and the library's own reader would still show.
TEST(IOPreviewsForm, RecordsAfterOkSaveAsChosen) {
  if (!HaveTool("pngcheck") || !HaveTool("tiffinfo")) LUMARIS_MISSING() << "pngcheck or tiffinfo missing";
  TempDir dir;
  {
    TImageIO t(ioPNG, false);
    EXPECT_TRUE(RunDialog(*t.io, iedpAll, [](TIOPreviewsForm& f) {
      Choose(f, "ComboBox10", "B/W");
      Click(f, "CheckBox6");
      Click(f, "Button1");
    }));
    t.io->SaveToFile(dir.File("a.png"));
    ASSERT_FALSE(t.io->Aborting());
    const std::string out = CaptureOutput("pngcheck -v " + ShellQuote(dir.File("a.png")));
    EXPECT_NE(out.find("1-bit grayscale, interlaced"), std::string::npos) << out;
  }
  {
    TImageIO t(ioTIFF, false);
    EXPECT_TRUE(RunDialog(*t.io, iedpAll, [](TIOPreviewsForm& f) {
      // Group 4 codes two-level images, so the colour count is chosen before the compression.
      Choose(f, "ComboBox4", "B/W");
      Choose(f, "ComboBox2", "G4FAX");
      Click(f, "Button1");
    }));
    t.io->SaveToFile(dir.File("a.tif"));
    ASSERT_FALSE(t.io->Aborting());
    // Error output is captured too, so a failure message shows tiffinfo's complaints.
    const std::string out = CaptureOutput("tiffinfo " + ShellQuote(dir.File("a.tif")) + " 2>&1");
    EXPECT_NE(out.find("CCITT Group 4"), std::string::npos) << out;
  }
}

TEST(IOPreviewsForm, EditsSurviveDialogsOverTheForm) {
  // A transparent colour picked from the result's palette, and the colour
  // count chosen before, outlive the palette dialog.
  TImageIO t(ioGIF, false);
  t.io->SetPreviewsParams(ioppDefaultLockPreview);
  TRGB picked;
  EXPECT_TRUE(RunDialog(*t.io, iedpAll, [&](TIOPreviewsForm& f) {
    Choose(f, "ComboBox5", "16");
    Click(f, "CheckBox4");
    // The lock is on, so this encodes the preview with 16 colours and transparency; the palette
    // dialog then has the new result's colours to offer.
    Settle();
    bool paletteShown = false;
    // Queued before the click on Panel3, because that click does not return until the palette
    // dialog has closed.
    WhenModal<TVizidAdPaletteDialog>([&](TVizidAdPaletteDialog& d) {
      paletteShown = true;
      EXPECT_EQ(d.CancelButton->text().toStdString(), "&Cancel");
      // Cells are 16 pixels wide, so x = 16 * 3 + 8 = 56 is the middle of the cell covering 48 to
      // 63, which is index 3.
      const QPointF cell(16 * 3 + 8, 8);  // the fourth colour
      QMouseEvent move(QEvent::MouseMove, cell, d.mapToGlobal(cell), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
      // sendEvent delivers the move at once, so the dialog has seen the pointer over the cell
      // before the click arrives.
      QApplication::sendEvent(&d, &move);
      QTest::mouseClick(&d, Qt::LeftButton, {}, cell.toPoint());
    });
    Click(f, "Panel3");
    EXPECT_TRUE(paletteShown);
    const TIOParamsVals& result = Child<TVizidAdView>(f, "VizidAd2")->GetIO()->Params();
    // Guards the read of entry 3 below, and shows that the preview was encoded with the chosen
    // colour count.
    ASSERT_EQ(result.ColorMapCount, 16);
    picked = result.ColorMap[3];
    EXPECT_EQ(Text(f, "ComboBox5"), "16");
    EXPECT_TRUE(f.State().GIF_TransparentColor == picked);
    Click(f, "Button1");
  }));
  EXPECT_TRUE(t.io->Params().GIF_HasTransparency);
  EXPECT_TRUE(t.io->Params().GIF_TransparentColor == picked);
  EXPECT_EQ(t.io->Params().BitsPerSample, 4);

  // An unapplied quality edit outlives another modal window over the form.
  TImageIO j(ioJPEG, false);
  EXPECT_TRUE(RunDialog(*j.io, iedpAll, [](TIOPreviewsForm& f) {
    Type(f, "Edit22", "33");
    QDialog other(&f);
    // The cast to QDialog would match any dialog, but the timer cannot fire before other.exec()
    // runs the event loop, and by then the inner dialog is the active modal window.
    WhenModal<QDialog>([](QDialog& d) { d.reject(); });
    other.exec();
    // The form becomes active again, and Settle runs whatever that activation queues, before the
    // edit is checked.
    f.activateWindow();
    Settle();
    EXPECT_EQ(Text(f, "Edit22"), "33");
    Click(f, "Button1");
  }));
  EXPECT_EQ(j.io->Params().JPEG_Quality, 33);
}

namespace {
// Fails the way an encoder does when an exception leaves it.
void ThrowingLZW(const uint8_t*, int64_t, TStream&, TIFFLZWCompState*&, std::atomic<bool>*) {
  throw std::runtime_error("injected encoder failure");
}
// Fails quietly: it returns normally, writes no data and only raises the abort flag, when it was
// given one.
void AbortingLZW(const uint8_t*, int64_t, TStream&, TIFFLZWCompState*&, std::atomic<bool>* aborting) {
  if (aborting) aborting->store(true);
}
}  // namespace

// Runs both kinds of failure through the dialog. The form must still open, say in its title that
// there is no result, and let the user enter parameters and confirm them.
TEST(IOPreviewsForm, FailedEncodeIsShownNotThrown) {
  for (TTIFFLZWCompressProc failing : {&ThrowingLZW, &AbortingLZW}) {
    SCOPED_TRACE(failing == &ThrowingLZW ? "exception" : "abort flag");
    TImageIO t(ioTIFF, false);
    t.io->Params().TIFF_Compression = 5;
    // The encoder is set on this record rather than in the global variable, so nothing has to be
    // restored afterwards.
    t.io->Params().TIFF_LZWCompress = failing;
    EXPECT_TRUE(RunDialog(*t.io, iedpAll, [](TIOPreviewsForm& f) {
      EXPECT_EQ(f.windowTitle().toStdString(), "Result can not be shown but parameters may be entered");
      EXPECT_EQ(Text(f, "Label18"), "---");
      EXPECT_EQ(Text(f, "Label80"), "---");
      // The result view must not keep an image that the failed encode did not produce.
      EXPECT_LE(Child<TVizidAdView>(f, "VizidAd2")->IEBitmap()->Width(), 1);
      // No busy cursor may be left behind when the encode ends by an exception.
      EXPECT_EQ(QApplication::overrideCursor(), nullptr);
      Click(f, "Button3");  // again, through the Preview button's slot
      Type(f, "Edit4", "scan");
      Click(f, "Button1");
    }));
    EXPECT_EQ(t.io->Params().TIFF_DocumentName, "scan");
    // The failure does not change the chosen compression; OK still writes LZW.
    EXPECT_EQ(t.io->Params().TIFF_Compression, 5);
  }
}

// Checks texts, positions and background of the simplified form in a language other than the
// default one the other tests use.
TEST(IOPreviewsForm, LanguageLayoutAndBackground) {
  TImageIO t(ioPNG, true);
  t.io->SetMsgLanguage(msGerman);
  // The background is a global shared by all forms, so it is saved here and put back after the
  // dialog. The EXPECT checks in between do not return, so the restore is reached when one of them
  // fails.
  const uint8_t savedBackground = IEDialogBackground;
  IEDialogBackground = 1;
  RunDialog(*t.io, iedpAll, [](TIOPreviewsForm& f) {
    EXPECT_EQ(f.windowTitle().toStdString(), IEGetMessage(37, msGerman));
    EXPECT_EQ(Text(f, "Label1"), IEGetMessage(1, msGerman) + ":");
    EXPECT_EQ(Child<QGroupBox>(f, "GroupBox3")->title().toStdString(), " " + IEGetMessage(45, msGerman) + " ");
    EXPECT_EQ(Text(f, "CheckBox6"), IEGetMessage(61, msGerman));
    EXPECT_EQ(Text(f, "CheckBox5"), IEGetMessage(61, msGerman) + ":");
    // The compact layout: the lock at 151/48 of the screen's pixels per inch,
    // the PNG page without its background and advanced settings.
    EXPECT_EQ(Child<QWidget>(f, "chkLockPreview")->y(), 302);
    EXPECT_TRUE(Child<QWidget>(f, "GroupBox3")->isHidden());
    EXPECT_TRUE(Child<QWidget>(f, "Panel1")->isHidden());
    EXPECT_EQ(Child<QWidget>(f, "Label50")->y(), 61);
    EXPECT_EQ(f.height(), 360);
    // The pinstripe rows behind the controls (right of the views, under the buttons).
    const QImage g = f.grab().toImage();
    for (int y = 200; y < 204; ++y) {
      // The pattern repeats every four rows: 200 % 4 = 0 gives 240, then 251, 255 and 251 for rows
      // 201 to 203. One channel, red, is compared.
      const int expect[4] = {240, 251, 255, 251};
      EXPECT_EQ(qRed(g.pixel(480, y)), expect[y % 4]) << y;
    }
  });
  IEDialogBackground = savedBackground;
}
