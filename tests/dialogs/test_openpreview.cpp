// The open dialog's preview panel, driven offscreen through the file dialog:
// the information texts, a picture and its labels, the frame strips of
// multi-frame files, the zoom list, the preview switch, the separate window,
// a selection change from inside a preview, and a folder of damaged and
// special files clicked through.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/ieparams.h"
#include "dialogs/ieopensavedlg.h"
#include "io/iemio.h"
#include "io/ieiounit.h"
#include "io/vizidadio.h"
#include "platform/base/decoderprocess.h"
#include "platform/base/exceptions.h"
#include "platform/base/threads.h"
#include "tests/common/hostile_files.h"
#include "tests/common/dialogdriver.h"
#include "tests/dialogs/previewdialog_run.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"
#include "views/ievect.h"

namespace {

std::string Text(QLabel* l) { return l->text().toStdString(); }

// Makes a file with an oracle command; false (with a failure) when it did not.
bool MakeWith(const std::string& cmd) {
  const int rc = RunTool(cmd + " 2>/dev/null");
  EXPECT_EQ(rc, 0) << cmd;
  return rc == 0;
}

// The 10 x 10 red PNG at 96 dpi the panel is checked on.
std::string MakeRedPng(const TempDir& dir, const std::string& name = "a.png") {
  const std::string f = dir.File(name);
  MakeWith("convert -size 10x10 xc:red -units PixelsPerInch -density 96 PNG24:" + ShellQuote(f));
  return f;
}

// Clicks the name in the list and waits for its preview: the panel reads it
// in a decoder on a worker and fills when the answer comes.
bool SelectAndWait(TOpenVizidAdDialog& d, QFileDialog& w, const std::string& name) {
  if (!SelectFileByClick(w, name)) {
    ADD_FAILURE() << name << " is not listed";
    return false;
  }
  return WaitUntilDecoded([&] { return !d.PreviewLoading(); });
}

bool PanelIsEmpty(const TOpenVizidAdDialog& d) {
  return d.PicLabel1->text().isEmpty() && d.PicLabel2->text().isEmpty() && d.PicLabel3->text().isEmpty() &&
         d.InfoLabel1->text().isEmpty() && d.InfoLabel2->text().isEmpty() && !d.PreviewButton->isEnabled() &&
         !d.ZoomCombo->isEnabled() && !d.PlayButton->isEnabled() && d.VizidAdMView->ImageCount() == 0 &&
         d.VizidAdView->IEBitmap()->Width() <= 1;
}

}  // namespace

TEST(OpenPreviewInfo, TextsOfTheLabels) {
  struct Case {
    int32_t w, h, samples, bits;
    int64_t fileSize;
    int32_t frames;
    const char *size, *colors, *files;
  };
  const Case cases[] = {
      {10, 10, 3, 8, 1023, 1, "10 x 10 pixel", "16777216 Colors (24 bit)", "File: 1023 byte   Mem: 320 byte"},
      {10, 10, 4, 8, 1024, 1, "10 x 10 pixel", "16777216 Colors (32 bit)", "File: 1 KB   Mem: 320 byte"},
      {7, 3, 3, 16, 0, 1, "7 x 3 pixel", "2^48 Colors (48 bit)", "File: 0 byte   Mem: 72 byte"},
      {100, 100, 1, 1, 5000, 1, "100 x 100 pixel", "2 Colors (1 bit)", "File: 4 KB   Mem: 1 KB"},
      {1, 1, 4, 16, 10, 1, "1 x 1 pixel", "2^64 Colors (64 bit)", "File: 10 byte   Mem: 4 byte"},
      {1, 1, 1, 8, 10, 1, "1 x 1 pixel", "256 Colors (8 bit)", "File: 10 byte   Mem: 4 byte"},
      {30000, 30000, 3, 8, 2048, 1, "30000 x 30000 pixel", "16777216 Colors (24 bit)",
       "File: 2 KB   Mem: 2636718 KB"},
      {0, 50, 3, 8, 10, 1, "", "16777216 Colors (24 bit)", "File: 10 byte   Mem: 0 byte"},
      {20, 10, 3, 8, 10, 3, "20 x 10 pixel   3 frames", "16777216 Colors (24 bit)", "File: 10 byte   Mem: 600 byte"},
      {0, 0, 3, 8, 10, 3, "3 frames", "16777216 Colors (24 bit)", "File: 10 byte   Mem: 0 byte"},
  };
  for (const Case& c : cases) {
    TIOParamsVals p;
    p.OriginalWidth = c.w;
    p.OriginalHeight = c.h;
    p.SamplesPerPixel = c.samples;
    p.BitsPerSample = c.bits;
    p.SetDpiX(72);
    p.SetDpiY(150);
    p.FileType = ioPNG;
    const TIEPreviewInfoTexts t = IEPreviewInfoTexts(&p, c.fileSize, c.frames, msEnglish);
    EXPECT_EQ(t.PicLabel1, c.size) << c.w << "x" << c.h;
    EXPECT_EQ(t.PicLabel2, c.colors) << c.samples << "x" << c.bits;
    EXPECT_EQ(t.InfoLabel2, c.files) << c.w << "x" << c.h;
    EXPECT_EQ(t.PicLabel3, "72 x 150 dpi");
    EXPECT_EQ(t.InfoLabel1, "Portable Network Graphics (PNG)");
  }
  // Captions follow the language; no record, no text.
  TIOParamsVals p;
  p.OriginalWidth = p.OriginalHeight = 2;
  EXPECT_EQ(IEPreviewInfoTexts(&p, 0, 1, msGerman).PicLabel1, "2 x 2 " + IEGetMessage(139, msGerman));
  const TIEPreviewInfoTexts none = IEPreviewInfoTexts(nullptr, 100, 3, msEnglish);
  EXPECT_EQ(none.PicLabel1 + none.PicLabel2 + none.PicLabel3 + none.InfoLabel1 + none.InfoLabel2, "");
  EXPECT_EQ(IEPreviewMemoryEstimate(30000, 30000, 3, 8), int64_t{2700000000});
}

TEST(OpenPreviewInfo, FirstQuotedName) {
  const std::pair<const char*, const char*> cases[] = {
      {"/pics/\"a b.png\" \"c.png\"", "/pics/a b.png"},
      {"/pics/\"a.png\"", "/pics/a.png"},
      {"/pics/a.png", ""},
      {"/pics/", ""},
      {"/p/\"x y\" z", "/p/x y"},
      {"\"x\"y\" z", "xy z "},  // a quote toggles quoting
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(IEFirstQuotedName(in), want) << in;
}

TEST(OpenPreview, APictureWithItsDetailsAndTheControls) {
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  const std::string png = MakeRedPng(dir);
  const std::string size = std::to_string(std::filesystem::file_size(png));
  WriteFileBytes(dir.File("b.txt"), "not an image");
  TOpenVizidAdDialog d;
  std::vector<std::string> zoomItems;
  QColor centre;
  RunPreviewDialog(d, dir.Path(), [&](QFileDialog& w) {
    // The panels sit in the running window.
    EXPECT_EQ(d.PicturePanel->window(), &w);
    EXPECT_EQ(d.InfoPanel->window(), &w);
    EXPECT_TRUE(d.PreviewCheck->isVisible());
    ASSERT_TRUE(SelectAndWait(d, w, "a.png"));
    EXPECT_EQ(Text(d.PicLabel1), "10 x 10 pixel");
    EXPECT_EQ(Text(d.PicLabel2), "16777216 Colors (24 bit)");
    EXPECT_EQ(Text(d.PicLabel3), "96 x 96 dpi");
    EXPECT_EQ(Text(d.InfoLabel1), "Portable Network Graphics (PNG)");
    EXPECT_EQ(Text(d.InfoLabel2), "File: " + size + " byte   Mem: 320 byte");
    EXPECT_TRUE(d.PreviewButton->isEnabled());
    EXPECT_FALSE(d.PlayButton->isEnabled());
    const QImage shot = d.VizidAdView->grab().toImage();
    centre = shot.pixelColor(shot.width() / 2, shot.height() / 2);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    // The zoom list: "Fit" and ten percentages.
    for (int i = 0; i < d.ZoomCombo->count(); ++i) zoomItems.push_back(d.ZoomCombo->itemText(i).toStdString());
    d.ZoomCombo->setFocus();
    QTest::keyClick(d.ZoomCombo, Qt::Key_End);  // 400%
    d.ZoomCombo->showPopup();
    d.ZoomCombo->hidePopup();
    const int at200 = d.ZoomCombo->findText(QStringLiteral("200%"));
    d.ZoomCombo->setCurrentIndex(at200 - 1);
    QTest::keyClick(d.ZoomCombo, Qt::Key_Down);
    EXPECT_FALSE(d.VizidAdView->AutoFit());
    EXPECT_DOUBLE_EQ(d.VizidAdView->Zoom(), 200.0);
    QTest::keyClick(d.ZoomCombo, Qt::Key_Home);
    EXPECT_TRUE(d.VizidAdView->AutoFit());

    // A file that is no image empties the panel (every file listed).
    ChooseFileType(w, 1);
    ASSERT_TRUE(SelectAndWait(d, w, "b.txt"));
    EXPECT_TRUE(PanelIsEmpty(d));

    // Previewing off: the panel empties; a selection then shows labels only.
    ASSERT_TRUE(SelectAndWait(d, w, "a.png"));
    QTest::mouseClick(d.PreviewCheck, Qt::LeftButton);
    EXPECT_FALSE(d.PreviewCheck->isChecked());
    EXPECT_TRUE(PanelIsEmpty(d));
    ASSERT_TRUE(SelectAndWait(d, w, "b.txt"));
    ASSERT_TRUE(SelectAndWait(d, w, "a.png"));
    EXPECT_EQ(Text(d.PicLabel1), "10 x 10 pixel");
    EXPECT_EQ(d.VizidAdView->IEBitmap()->Width(), 1);
    // On again: the selection is previewed.
    QTest::mouseClick(d.PreviewCheck, Qt::LeftButton);
    EXPECT_TRUE(WaitUntilDecoded([&] { return !d.PreviewLoading(); }));
    EXPECT_EQ(d.VizidAdView->IEBitmap()->Width(), 10);
    EXPECT_TRUE(d.PreviewButton->isEnabled());
  });
  EXPECT_EQ(centre, QColor(255, 0, 0));
  ASSERT_EQ(zoomItems.size(), 11u);
  EXPECT_EQ(zoomItems.front(), "Fit");
  EXPECT_EQ(zoomItems[5], "125%");
  EXPECT_EQ(zoomItems.back(), "400%");
  // The panels are the component's again, emptied.
  EXPECT_NE(d.PicturePanel->window(), d.PicturePanel);
  EXPECT_EQ(d.VizidAdView->IEBitmap()->Width(), 1);
  EXPECT_EQ(d.VizidAdMView->ImageCount(), 0);
}

TEST(OpenPreview, SeparateWindowTakesTheImage) {
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  const std::string f = dir.File("narrow.png");
  ASSERT_TRUE(MakeWith("convert -size 50x30 xc:blue PNG24:" + ShellQuote(f)));
  TOpenVizidAdDialog d;
  int formWidth = 0, formHeight = 0, viewWidth = 0;
  std::string title;
  bool closedByEscape = false;
  RunPreviewDialog(d, dir.Path(), [&](QFileDialog& w) {
    ASSERT_TRUE(SelectAndWait(d, w, "narrow.png"));
    WhenDialogShows<QDialog>([&](QDialog& form) {
      EXPECT_EQ(form.objectName(), "PreviewForm");
      formWidth = form.width();
      formHeight = form.height();
      title = form.windowTitle().toStdString();
      if (auto* v = form.findChild<TVizidAdVect*>(QStringLiteral("VizidAdView"))) viewWidth = v->IEBitmap()->Width();
      QTest::keyClick(&form, Qt::Key_Escape);
      closedByEscape = !form.isVisible();
      if (form.isVisible()) form.reject();
    });
    QTest::mouseClick(d.PreviewButton, Qt::LeftButton);
  });
  EXPECT_EQ(formWidth, 100);
  EXPECT_EQ(formHeight, 100);
  EXPECT_EQ(title, f);
  EXPECT_EQ(viewWidth, 50);
  EXPECT_TRUE(closedByEscape);
}

// A handler that changes the selection while the panel previews: the panel
// ends showing the file selected last.
TEST(OpenPreview, ASelectionChangeDuringAPreviewIsPreviewedAfterIt) {
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  MakeRedPng(dir, "a.png");
  ASSERT_TRUE(MakeWith("convert -size 12x7 xc:green PNG24:" + ShellQuote(dir.File("b.png"))));
  TOpenVizidAdDialog d;
  std::vector<std::string> previewed;
  QFileDialog* window = nullptr;
  // The handler stands for a library caller's own preview. The program's
  // process reads no byte of the file: it shows an image of the size the
  // test made the file.
  d.OnPreviewFile = [&](TObject*, TIEView* viewer, const std::string& name, bool paramsOnly) {
    previewed.push_back(name);
    auto* view = dynamic_cast<TVizidAdVect*>(viewer);
    ASSERT_NE(view, nullptr);
    const bool second = name == dir.File("b.png");
    TIOParamsVals& p = view->GetIO()->Params();
    p.FileType = ioPNG;
    p.Width = p.OriginalWidth = second ? 12 : 10;
    p.Height = p.OriginalHeight = second ? 7 : 10;
    p.BitsPerSample = 8;
    p.SamplesPerPixel = 3;
    if (!paramsOnly) view->IEBitmap()->Allocate(p.Width, p.Height, ie24RGB);
    if (previewed.size() == 1) SelectFileByClick(*window, "b.png");
  };
  RunPreviewDialog(d, dir.Path(), [&](QFileDialog& w) {
    window = &w;
    ASSERT_TRUE(SelectAndWait(d, w, "a.png"));
    EXPECT_EQ(Text(d.PicLabel1), "12 x 7 pixel");
    EXPECT_EQ(d.GetFilePath(), dir.File("b.png"));
  });
  EXPECT_EQ(previewed, std::vector<std::string>({dir.File("a.png"), dir.File("b.png")}));
}

TEST(OpenPreview, MultiFrameFilesShowAsStrips) {
  for (const char* tool : {"convert", "tiffcp", "ffmpeg"})
    if (!HaveTool(tool)) LUMARIS_MISSING() << tool << " missing";
  TempDir dir;
  const std::string a = MakeRedPng(dir);
  const std::string b = dir.File("b.png");
  ASSERT_TRUE(MakeWith("convert -size 10x10 gradient:blue-yellow PNG24:" + ShellQuote(b)));
  std::vector<std::string> pages;
  for (int i = 0; i < 3; ++i) {
    pages.push_back(dir.File("p" + std::to_string(i) + ".tif"));
    ASSERT_TRUE(MakeWith("convert -size 16x12 plasma:fractal -seed " + std::to_string(i + 1) + " -depth 8 " +
                         ShellQuote(pages.back())));
  }
  ASSERT_TRUE(MakeWith("tiffcp " + ShellQuote(pages[0]) + " " + ShellQuote(pages[1]) + " " + ShellQuote(pages[2]) +
                       " " + ShellQuote(dir.File("multi.tif"))));
  for (const std::string& p : pages) std::filesystem::remove(p);
  std::filesystem::remove(b);
  ASSERT_TRUE(MakeWith("convert " + ShellQuote(a) + " gradient:blue-yellow[10x10] " + ShellQuote(dir.File("anim.gif"))));
  ASSERT_TRUE(MakeWith("convert " + ShellQuote(a) + " " + ShellQuote(dir.File("one.gif"))));
  ASSERT_TRUE(MakeWith("ffmpeg -v error -y -f lavfi -i testsrc=size=32x24:rate=25 -frames:v 4 -c:v rawvideo "
                       "-pix_fmt bgr24 " + ShellQuote(dir.File("clip.avi"))));
  // A media file's extension gives a strip whatever detection says of it.
  ASSERT_TRUE(MakeWith("ffmpeg -v error -y -f lavfi -i testsrc=size=32x24:rate=25 -frames:v 4 -c:v mpeg1video " +
                       ShellQuote(dir.File("clip.mpg"))));
  const std::string dcx = TestImagesDir() + "/pillow/hopper.dcx";
  const bool haveDcx = std::filesystem::exists(dcx);
  if (haveDcx) std::filesystem::copy_file(dcx, dir.File("hopper.dcx"));

  struct Case {
    const char* name;
    bool strip;
    int32_t frames;
    const char* picLabel1;
  };
  std::vector<Case> cases = {
      {"multi.tif", true, 3, "16 x 12 pixel   3 frames"},
      {"anim.gif", true, 2, "10 x 10 pixel   2 frames"},
      {"one.gif", false, 1, "10 x 10 pixel"},
      {"clip.avi", true, 4, nullptr},
      {"clip.mpg", true, -1, nullptr},
  };
  if (haveDcx) cases.push_back({"hopper.dcx", true, 1, "128 x 128 pixel"});

  TOpenVizidAdDialog d;
  d.VizidAdMView->UseShellIcons = false;
  RunPreviewDialog(d, dir.Path(), [&](QFileDialog& w) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(SelectAndWait(d, w, c.name));
      EXPECT_EQ(!d.VizidAdMView->isHidden(), c.strip);
      EXPECT_EQ(!d.VizidAdView->isHidden(), !c.strip);
      EXPECT_EQ(d.PlayButton->isEnabled(), c.strip);
      EXPECT_EQ(d.ZoomCombo->isEnabled(), !c.strip);
      if (c.strip && c.frames >= 0) {
        EXPECT_EQ(d.VizidAdMView->ImageCount(), c.frames);
        EXPECT_EQ(d.PreviewFrameCount(), c.frames);
      }
      if (c.picLabel1) {
        EXPECT_EQ(Text(d.PicLabel1), c.picLabel1);
      }
      EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    }

    // The pages of the TIFF are the oracle's pages.
    ASSERT_TRUE(SelectAndWait(d, w, "multi.tif"));
    for (int32_t i = 0; i < 3; ++i) {
      const std::string ppm = dir.File("page" + std::to_string(i) + ".ppm");
      ASSERT_TRUE(MakeWith("convert " + ShellQuote(dir.File("multi.tif") + "[" + std::to_string(i) + "]") + " " +
                           ShellQuote(ppm)));
      const std::unique_ptr<TIEBitmap> want = ReadPPM(ppm);
      ASSERT_TRUE(want);
      // Scrolled into view: the strip's loaders read what it shows.
      d.VizidAdMView->SetViewX(i * (d.VizidAdMView->ThumbWidth() + d.VizidAdMView->HorizBorder()));
      d.VizidAdMView->viewport()->update();
      ASSERT_TRUE(WaitUntilDecoded([&] { return d.VizidAdMView->HasStoredImage(i); })) << "page " << i;
      TIEBitmap got;
      d.VizidAdMView->CopyToIEBitmap(i, &got);
      ASSERT_EQ(got.Width(), want->Width());
      ASSERT_EQ(got.Height(), want->Height());
      for (int32_t y = 0; y < got.Height(); ++y)
        ASSERT_EQ(0, std::memcmp(got.GetRGBRow(y), want->GetRGBRow(y), static_cast<size_t>(got.Width()) * 3))
            << "page " << i << " row " << y;
    }
    // Selecting a frame shows its details.
    d.FrameSelect(1);
    EXPECT_EQ(Text(d.PicLabel1), "16 x 12 pixel   3 frames");
    d.FrameSelect(-1);
    EXPECT_EQ(Text(d.PicLabel1), "");

    // The play button plays the strip, each frame filling it; up again stops.
    ASSERT_TRUE(SelectAndWait(d, w, "clip.avi"));
    QTest::mouseClick(d.PlayButton, Qt::LeftButton);
    EXPECT_TRUE(d.VizidAdMView->Playing());
    EXPECT_FALSE(d.PreviewButton->isEnabled());
    EXPECT_GT(d.VizidAdMView->ThumbWidth(), 175);
    EXPECT_EQ(d.VizidAdMView->HorizBorder(), 0);
    QTest::mouseClick(d.PlayButton, Qt::LeftButton);
    EXPECT_FALSE(d.VizidAdMView->Playing());
    EXPECT_TRUE(d.PreviewButton->isEnabled());

    // Without ShowAllFrames the TIFF shows its first page and the count.
    d.ShowAllFrames = false;
    ASSERT_TRUE(SelectAndWait(d, w, "one.gif"));
    ASSERT_TRUE(SelectAndWait(d, w, "multi.tif"));
    EXPECT_FALSE(d.VizidAdView->isHidden());
    EXPECT_EQ(d.VizidAdView->IEBitmap()->Width(), 16);
    EXPECT_EQ(Text(d.PicLabel1), "16 x 12 pixel   3 frames");
    d.ShowAllFrames = true;
  });

  // Always animating: no play button, and a video plays once selected.
  d.SetAlwaysAnimate(true);
  bool playing = false, playVisible = true;
  RunPreviewDialog(d, dir.Path(), [&](QFileDialog& w) {
    playVisible = d.PlayButton->isVisible();
    ASSERT_TRUE(SelectAndWait(d, w, "clip.avi"));
    playing = d.VizidAdMView->Playing();
  });
  EXPECT_FALSE(playVisible);
  EXPECT_TRUE(playing);
  EXPECT_FALSE(d.VizidAdMView->Playing());  // stopped at close
}

// A name typed into the box previews as a click does; a named pipe typed
// there leaves the panel empty and the dialog still answers Escape.
TEST(OpenPreview, TypedNamesAndAPipe) {
  for (const char* tool : {"convert", "mkfifo"})
    if (!HaveTool(tool)) LUMARIS_MISSING() << tool << " missing";
  TempDir dir;
  MakeRedPng(dir);
  ASSERT_EQ(RunTool("mkfifo " + ShellQuote(dir.File("p.png"))), 0);
  TOpenVizidAdDialog d;
  std::string typed;
  bool emptyForPipe = false, closedByEscape = false;
  RunPreviewDialog(d, dir.Path(), [&](QFileDialog& w) {
    ASSERT_TRUE(WaitUntil([&] {
      const std::vector<std::string> names = ListedNames(w);
      return std::find(names.begin(), names.end(), "a.png") != names.end();
    }));
    TypeFileName(w, "a.png");
    EXPECT_TRUE(WaitUntilDecoded([&] { return !d.PreviewLoading(); }));
    typed = Text(d.PicLabel1);
    TypeFileName(w, "p.png");
    EXPECT_TRUE(WaitUntilDecoded([&] { return !d.PreviewLoading(); }));
    emptyForPipe = PanelIsEmpty(d);
    // A completion list that came up meanwhile takes the first Escape.
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    QTest::keyClick(&w, Qt::Key_Escape);
    closedByEscape = !w.isVisible();
  });
  EXPECT_EQ(typed, "10 x 10 pixel");
  EXPECT_TRUE(emptyForPipe);
  EXPECT_TRUE(closedByEscape);
}

// Files cut at every eighth of their length, a named pipe and a folder with
// an image's name: nothing hangs or crashes, what cannot be read empties the
// panel, and the cursor comes back each time.
TEST(OpenPreview, DamagedAndSpecialFilesClickedThrough) {
  for (const char* tool : {"convert", "tiffcp", "ffmpeg", "mkfifo"})
    if (!HaveTool(tool)) LUMARIS_MISSING() << tool << " missing";
  TempDir src, dir;
  const std::string a = MakeRedPng(src);
  std::vector<std::string> originals = {a};
  const auto make = [&](const std::string& name, const std::string& cmd) {
    originals.push_back(src.File(name));
    return MakeWith(cmd + " " + ShellQuote(originals.back()));
  };
  ASSERT_TRUE(make("multi.tif", "convert -size 16x12 plasma:fractal plasma:fractal -depth 8"));
  ASSERT_TRUE(make("anim.gif", "convert " + ShellQuote(a) + " gradient:blue-yellow[10x10]"));
  ASSERT_TRUE(make("photo.jpg", "convert -size 64x48 plasma:fractal -quality 80"));
  ASSERT_TRUE(make("plain.png", "convert -size 20x20 plasma:fractal"));
  ASSERT_TRUE(make("pages.dcx", "convert -size 16x16 xc:red xc:blue"));
  ASSERT_TRUE(make("clip.avi", "ffmpeg -v error -y -f lavfi -i testsrc=size=32x24:rate=25 -frames:v 3 -c:v rawvideo "
                               "-pix_fmt bgr24"));
  for (const char* name : {"dicom/CT_small.dcm", "pillow/hopper.ico"}) {
    const std::string f = TestImagesDir() + "/" + name;
    if (std::filesystem::exists(f)) originals.push_back(f);
  }
  std::vector<std::string> names;
  for (const std::string& f : originals) {
    const std::string bytes = ReadFileBytes(f);
    const std::string base = std::filesystem::path(f).filename().string();
    for (int k = 0; k < 8; ++k) {
      const std::string name = std::to_string(k) + "_" + base;
      WriteFileBytes(dir.File(name), bytes.substr(0, bytes.size() * static_cast<size_t>(k) / 8));
      names.push_back(name);
    }
  }
  ASSERT_EQ(RunTool("mkfifo " + ShellQuote(dir.File("p.png"))), 0);
  ASSERT_EQ(RunTool("mkfifo " + ShellQuote(dir.File("q.avi"))), 0);
  std::filesystem::create_directory(dir.File("x.png"));

  // The counters refuse the pipe at once instead of waiting for a writer.
  EXPECT_EQ(GIFFileImageCount(dir.File("p.png")), 0);
  EXPECT_EQ(FileImageCount(dir.File("p.png")), 0);
  EXPECT_EQ(FileImageCount(dir.File("q.avi")), 0);
  EXPECT_THROW(TIFFFileImageCount(dir.File("p.png")), EFOpenError);
  EXPECT_THROW(DCXFileImageCount(dir.File("p.png")), EFOpenError);
  EXPECT_THROW(ICOFileImageCount(dir.File("p.png")), EFOpenError);

  TOpenVizidAdDialog d;
  d.VizidAdMView->UseShellIcons = false;
  RunPreviewDialog(d, dir.Path(), [&](QFileDialog& w) {
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(SelectAndWait(d, w, name));
      // Strips read their frames as they come into view.
      if (!d.VizidAdMView->isHidden()) static_cast<void>(d.VizidAdMView->grab());
      EXPECT_EQ(QApplication::overrideCursor(), nullptr);
      if (name[0] == '0') {
        EXPECT_TRUE(PanelIsEmpty(d));  // an empty file
      }
    }
    for (const char* name : {"p.png", "q.avi"}) {
      ASSERT_TRUE(SelectAndWait(d, w, "0_a.png"));
      // Qt's list leaves pipes out where the file system model hides system
      // entries: the name is typed, as a user reaches one.
      TypeFileName(w, name);
      ASSERT_TRUE(WaitUntilDecoded([&] { return !d.PreviewLoading(); }));
      EXPECT_EQ(d.GetFilePath(), dir.File(name));
      EXPECT_TRUE(PanelIsEmpty(d)) << name;
    }
    // The folder: nothing is read, the panel empties.
    ASSERT_TRUE(SelectAndWait(d, w, "7_a.png"));
    ASSERT_TRUE(SelectAndWait(d, w, "x.png"));
    EXPECT_TRUE(PanelIsEmpty(d));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  });
}

// Without ExtendedDialog the information panel, the picture's labels and the
// zoom list stay out; without PreviewEnabled a selection previews nothing and
// only OnSelectionChange fires; the next run shows everything again.
TEST(OpenPreview, PanelsFollowTheirSwitches) {
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  MakeRedPng(dir);
  TOpenVizidAdDialog d;
  int selections = 0;
  d.OnSelectionChange = [&](TObject*) { ++selections; };
  d.ExtendedDialog = false;
  RunPreviewDialog(d, dir.Path(), [&](QFileDialog& w) {
    EXPECT_TRUE(d.PicturePanel->isVisible());
    EXPECT_FALSE(d.InfoPanel->isVisible());
    EXPECT_FALSE(d.PicLabel1->isVisible());
    EXPECT_FALSE(d.ZoomCombo->isVisible());
    ASSERT_TRUE(SelectAndWait(d, w, "a.png"));
    EXPECT_EQ(d.VizidAdView->IEBitmap()->Width(), 10);
  });
  d.ExtendedDialog = true;
  d.PreviewEnabled = false;
  selections = 0;
  RunPreviewDialog(d, dir.Path(), [&](QFileDialog& w) {
    EXPECT_FALSE(d.PicturePanel->isVisible());
    EXPECT_FALSE(d.InfoPanel->isVisible());
    ASSERT_TRUE(SelectAndWait(d, w, "a.png"));
    EXPECT_EQ(d.VizidAdView->IEBitmap()->Width(), 1);
    EXPECT_EQ(Text(d.PicLabel1), "");
  });
  EXPECT_GE(selections, 1);
  d.PreviewEnabled = true;
  RunPreviewDialog(d, dir.Path(), [&](QFileDialog& w) {
    EXPECT_TRUE(d.InfoPanel->isVisible());
    EXPECT_TRUE(d.PicLabel1->isVisible());
    EXPECT_TRUE(d.ZoomCombo->isVisible());
    ASSERT_TRUE(SelectAndWait(d, w, "a.png"));
    EXPECT_EQ(Text(d.PicLabel1), "10 x 10 pixel");
  });
}

// Before anything is chosen the preview shows its background, not a black
// square; a name chosen beforehand is previewed when the dialog comes up, as
// if the user had picked it.
TEST(OpenPreview, EmptyAtFirstAndAPreselectedNamePreviewed) {
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  const std::string png = MakeRedPng(dir);
  // The middle of the preview: its chessboard has light and dark cells,
  // where the view's first image was a black square.
  auto lightAndDark = [](TOpenVizidAdDialog& d) {
    const QImage shot = d.VizidAdView->grab().toImage();
    int light = 0, dark = 0;
    for (int y = shot.height() / 2 - 30; y < shot.height() / 2 + 30; ++y)
      for (int x = shot.width() / 2 - 30; x < shot.width() / 2 + 30; ++x) {
        const int gray = qGray(shot.pixel(x, y));
        light += gray > 128;
        dark += gray <= 128;
      }
    return light > 0 && dark > 0;
  };
  {
    TOpenVizidAdDialog d;
    RunPreviewDialog(d, dir.Path(), [&](QFileDialog&) {
      QApplication::processEvents();
      EXPECT_LE(d.VizidAdView->IEBitmap()->Width(), 1);
      EXPECT_TRUE(d.PicLabel1->text().isEmpty());
      EXPECT_TRUE(lightAndDark(d));
    });
  }
  TOpenVizidAdDialog d;
  d.SetFileName(png);
  std::string size;
  QColor centre;
  RunPreviewDialog(d, dir.Path(), [&](QFileDialog&) {
    QApplication::processEvents();
    EXPECT_TRUE(WaitUntil([&] { return !Text(d.PicLabel1).empty() && !d.PreviewLoading(); }));
    size = Text(d.PicLabel1);
    const QImage shot = d.VizidAdView->grab().toImage();
    centre = shot.pixelColor(shot.width() / 2, shot.height() / 2);
  });
  EXPECT_EQ(size, "10 x 10 pixel");
  EXPECT_EQ(centre, QColor(255, 0, 0));
}

// The preview reads in a decoder process: a small file whose cost sits where
// no in-process charge reaches (a codec's own structures, the rasterizer, a
// C library's allocation) is shown or refused, and the dialog's process keeps
// its memory.
TEST(OpenPreview, SmallHostileFilesCostTheDialogNothing) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::vector<const hostilefiles::TRow*> rows;
  for (const hostilefiles::TRow& row : hostilefiles::Rows())
    if (!row.pasted) {
      WriteFileBytes(dir.File(row.file), row.make());
      rows.push_back(&row);
    }
  TOpenVizidAdDialog d;
  d.VizidAdMView->UseShellIcons = false;
  RunPreviewDialog(d, dir.Path(), [&](QFileDialog& w) {
    for (const hostilefiles::TRow* row : rows) {
      SCOPED_TRACE(row->name);
      const int64_t before = hostilefiles::ResidentBytes();
      ASSERT_TRUE(hostilefiles::ResetPeakResident());
      ASSERT_TRUE(SelectAndWait(d, w, row->file));
      EXPECT_EQ(QApplication::overrideCursor(), nullptr);
      // Every frame is read in a decoder, the strip's as they show.
      EXPECT_LT(hostilefiles::PeakResidentBytes(), before + hostilefiles::kPeakSlack);
      EXPECT_LT(hostilefiles::ResidentBytes(), before + hostilefiles::kResidentSlack);
    }
  });
}

namespace {

// Closes the separate window whenever it shows, noting each showing and the
// first bytes of what it showed.
struct TPreviewFormWatch {
  QTimer timer;
  int shown = 0;
  int width = 0;
  int firstByte = -1;
  TPreviewFormWatch() {
    QObject::connect(&timer, &QTimer::timeout, [this] {
      auto* form = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!form || form->objectName() != QLatin1String("PreviewForm")) return;
      ++shown;
      if (auto* v = form->findChild<TVizidAdVect*>(QStringLiteral("VizidAdView"))) {
        width = v->IEBitmap()->Width();
        if (width > 0 && v->IEBitmap()->Height() > 0) firstByte = v->IEBitmap()->GetRGBRow(0)[0].r;
      }
      form->reject();
    });
    timer.start(5);
  }
};

}  // namespace

// The Preview button on a frame of the strip that is not read yet: the frame
// is read on a worker while the dialog goes on answering, and its window
// opens once it has arrived; a newer selection drops the window it waited for.
TEST(OpenPreview, PreviewOfAnUnreadFrameWaitsOffTheWindowsThread) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  if (RunTool("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0) LUMARIS_MISSING() << "Pillow missing";
  TempDir dir;
  // 20 pages of 8 x 8, page i all grey 10 i + 5.
  ASSERT_EQ(RunTool("/usr/bin/python3 -c " +
                    ShellQuote("import sys\nfrom PIL import Image\n"
                               "p = [Image.new('RGB', (8, 8), (10 * i + 5,) * 3) for i in range(20)]\n"
                               "p[0].save(sys.argv[1], save_all=True, append_images=p[1:])\n") +
                    " " + ShellQuote(dir.File("pages.tif"))),
            0);
  MakeRedPng(dir, "a.png");
  TOpenVizidAdDialog d;
  d.VizidAdMView->UseShellIcons = false;
  std::atomic<bool> onWindowThread{false}, hold{false}, release{false};
  std::atomic<int> held{0};
  struct TUnhook {
    ~TUnhook() { IESetDecoderRequestHook({}); }
  } unhook;
  TPreviewFormWatch forms;
  RunPreviewDialog(d, dir.Path(), [&](QFileDialog& w) {
    ASSERT_TRUE(SelectAndWait(d, w, "pages.tif"));
    ASSERT_EQ(d.VizidAdMView->ImageCount(), 20);
    // From here every decoder request off the window's thread waits until the
    // test lets it go (at most a generous while); one on it is noted.
    IESetDecoderRequestHook([&](pid_t) {
      if (IsGuiThread()) {
        onWindowThread.store(true);
        return;
      }
      if (!hold.load()) return;
      held.fetch_add(1);
      for (int i = 0; i < 60000 && !release.load(); ++i) usleep(1000);
    });
    hold.store(true);
    for (int32_t frame : {19, 18}) {
      SCOPED_TRACE(frame);
      release.store(false);
      d.VizidAdMView->SetSelectedImage(frame);
      ASSERT_FALSE(d.VizidAdMView->HasStoredImage(frame));
      const int before = forms.shown;
      QTest::mouseClick(d.PreviewButton, Qt::LeftButton);
      // The click has ended with the frame still on its way.
      EXPECT_FALSE(onWindowThread.load()) << "the frame was read on the window's thread";
      EXPECT_EQ(forms.shown, before);
      EXPECT_TRUE(d.PreviewLoading());
      EXPECT_NE(QApplication::overrideCursor(), nullptr);
      ASSERT_TRUE(WaitUntil([&] { return held.load() >= 1; }));
      if (frame == 19) {
        // The frame arrives: its window.
        release.store(true);
        ASSERT_TRUE(WaitUntilDecoded([&] { return forms.shown == before + 1; }));
        EXPECT_EQ(forms.width, 8);
        EXPECT_EQ(forms.firstByte, 195);
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
      } else {
        // Another file chosen meanwhile: the window waited for never opens.
        ASSERT_TRUE(SelectFileByClick(w, "a.png"));
        release.store(true);
        ASSERT_TRUE(WaitUntilDecoded([&] { return !d.PreviewLoading(); }));
        EXPECT_EQ(d.VizidAdView->IEBitmap()->Width(), 10);
        QApplication::processEvents();
        EXPECT_EQ(forms.shown, before);
      }
    }
  });
  EXPECT_FALSE(onWindowThread.load());
}

// A name typed key by key selects its file again at each key while the
// file's read is on its way: the read goes on (one read, on one thread; no
// decoder ended), and the panel shows it when it comes. Another file then
// ends that read and starts its own.
TEST(OpenPreview, AFileSelectedAgainDuringItsReadIsReadOnce) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  MakeRedPng(dir, "apple.png");
  ASSERT_TRUE(MakeWith("convert -size 12x7 xc:green PNG24:" + ShellQuote(dir.File("berry.png"))));
  TOpenVizidAdDialog d;
  std::atomic<bool> release{false};
  // The threads that made requests, by their system ids, which are not
  // reused soon (a read is a thread of its own; one read may make more than
  // one request, a decoder's hand-back).
  std::mutex lock;
  std::set<pid_t> readers;
  auto readCount = [&] {
    std::lock_guard<std::mutex> g(lock);
    return readers.size();
  };
  struct TUnhook {
    ~TUnhook() { IESetDecoderRequestHook({}); }
  } unhook;
  // Every request waits until the test lets it go (at most a generous while).
  IESetDecoderRequestHook([&](pid_t) {
    {
      std::lock_guard<std::mutex> g(lock);
      readers.insert(gettid());
    }
    for (int i = 0; i < 60000 && !release.load(); ++i) usleep(1000);
  });
  RunPreviewDialog(d, dir.Path(), [&](QFileDialog& w) {
    const uint64_t killed = IEDecoderCounters().Killed;
    TypeFileName(w, "apple.png");
    ASSERT_TRUE(WaitUntil([&] { return readCount() >= 1; }));
    QApplication::processEvents();
    EXPECT_TRUE(d.PreviewLoading());
    EXPECT_EQ(readCount(), 1u);
    release.store(true);
    ASSERT_TRUE(WaitUntilDecoded([&] { return !d.PreviewLoading(); }));
    EXPECT_EQ(d.VizidAdView->IEBitmap()->Width(), 10);
    EXPECT_EQ(IEDecoderCounters().Killed, killed);
    // Another file: read on its own.
    release.store(false);
    ASSERT_TRUE(SelectFileByClick(w, "berry.png"));
    ASSERT_TRUE(WaitUntil([&] { return readCount() >= 2; }));
    release.store(true);
    ASSERT_TRUE(WaitUntilDecoded([&] { return !d.PreviewLoading(); }));
    EXPECT_EQ(d.VizidAdView->IEBitmap()->Width(), 12);
    EXPECT_EQ(readCount(), 2u);
  });
}
