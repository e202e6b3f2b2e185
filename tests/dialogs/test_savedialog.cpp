// The save image dialog, offscreen through Qt's own file dialog: the name and
// extension rules, the format a name or a type points to, "Advanced..." on
// the attached record with the real format-parameters dialog, the records
// put back by a cancel (every image's of a multi-image component), the
// attachable kinds and their going away, and a user's JPEG quality read back
// by ImageMagick.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QLabel>
#include <QCheckBox>
#include <QImage>
#include <QTest>

#include <filesystem>

#include <memory>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iefiletypes.h"
#include "core/ieparams.h"
#include "dialogs/ieautofilter.h"
#include "dialogs/iesavedlg.h"
#include "dialogs/iopreviews.h"
#include "io/iefileformats.h"
#include "io/iemio.h"
#include "io/iedecoderload.h"
#include "io/vizidadio.h"
#include "tests/common/dialogdriver.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"
#include "views/ievect.h"
#include "views/vizidadview.h"

namespace {

// A small colour image to save.
std::unique_ptr<TIEBitmap> SaveDlgImage(int w = 48, int h = 32) {
  auto b = std::make_unique<TIEBitmap>();
  b->Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = static_cast<uint8_t*>(b->GetScanline(y));
    for (int x = 0; x < w; ++x) {
      row[3 * x] = static_cast<uint8_t>(x * 5);
      row[3 * x + 1] = static_cast<uint8_t>(y * 7);
      row[3 * x + 2] = static_cast<uint8_t>((x + y) * 3);
    }
  }
  return b;
}

// An I/O component over its own image.
struct SaveDlgIO {
  std::unique_ptr<TIEBitmap> image = SaveDlgImage();
  std::unique_ptr<TVizidAdIO> io = TVizidAdIO::CreateFromIEBitmap(image.get());
};

// The 0-based entry of the dialog's type list whose description starts with text.
int SaveDlgEntry(const std::string& filter, const std::string& text) {
  const std::vector<TIEFilterEntry> entries = IEParseFilter(filter);
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].Description.rfind(text, 0) == 0) return static_cast<int>(i);
  ADD_FAILURE() << "no entry " << text;
  return 0;
}

QLineEdit* SaveDlgNameBox(QFileDialog& d) { return d.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")); }

// Sets the quality of the JPEG page of the format-parameters dialog once it
// shows, and presses OK.
void SaveDlgSetJpegQualityWhenShown(int quality) {
  WhenDialogShows<TIOPreviewsForm>([quality](TIOPreviewsForm& f) {
    auto* edit = f.findChild<QLineEdit*>(QStringLiteral("Edit22"));
    ASSERT_NE(edit, nullptr);
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(edit, QString::number(quality));
    ClickButtonNamed(f, "Button1");
  });
}

}  // namespace

TEST(SaveDialogNames, ExtensionRules) {
  struct Case {
    const char* text;
    const char* ext;
    const char* want;
  };
  const Case replaced[] = {
      {"a.b.jpg", ".tif", "a.b.tif"}, {"my.holiday.jpg", ".tif", "my.holiday.tif"},
      {"sub/x.jpg", ".tif", "sub/x.tif"}, {"/abs/dir.d/x", ".png", "/abs/dir.d/x.png"},
      {"x", ".tif", "x.tif"},           {".hidden", ".tif", ".hidden.tif"},
      {"", ".tif", ""},                 {"sub/", ".tif", "sub/"},
      {"x.jpg", "", "x.jpg"},
  };
  for (const Case& c : replaced) EXPECT_EQ(TSaveVizidAdDialog::ReplacedExtension(c.text, c.ext), c.want) << c.text;

  const std::pair<const char*, const char*> patterns[] = {
      {"*.jpg;*.jpeg;*.jpe;*.jif", ".jpg"}, {"*.png", ".png"}, {"*.tif;*.tiff", ".tif"}, {"*", ""}, {"*.*", ""},
      {"", ""}};
  for (const auto& [pattern, want] : patterns)
    EXPECT_EQ(TSaveVizidAdDialog::FilterPatternExtension(pattern), want) << pattern;

  const std::pair<const char*, const char*> names[] = {
      {"/f/a.b/x", ""}, {"/f/x.PNG", ".png"}, {"x", ""}, {"a.b.jpg", ".jpg"}};
  for (const auto& [name, want] : names) EXPECT_EQ(TSaveVizidAdDialog::NameExtension(name), want) << name;
}

TEST(SaveDialogNames, DefaultListAndTargetFormats) {
  TSaveVizidAdDialog d;
  const std::vector<TIEFilterEntry> entries = IEParseFilter(d.Filter);
  const TIEFileFormatInfo* gif = FindFileFormatInfo(ioGIF);
  const bool gifWritable = gif && gif->WriteFunction.load();
  ASSERT_EQ(entries.size(), gifWritable ? 15u : 14u);
  EXPECT_EQ(entries.front().Description, "JPEG Bitmap (JPG)");
  EXPECT_EQ(entries[gifWritable ? 6 : 5].Description, "OS/2 Bitmap (BMP)");
  EXPECT_EQ(entries.back().Description, "Multipage PCX (DCX)");
  EXPECT_TRUE(d.PreviewEnabled);
  EXPECT_EQ(d.ExOptions, static_cast<TIESaveDlgOpts>(sdShowPreview | sdShowAdvanced));

  // Outside a run the stored name decides.
  struct Case {
    const char* name;
    uint16_t pages;
    TIEFileFormatId type;
  };
  const Case cases[] = {{"x.png", iedpPNG, ioPNG}, {"x.tif", iedpTIFF, ioTIFF}, {"/a/X.JPEG", iedpJPEG, ioJPEG},
                        {"x.zzz", 0, ioUnknown}};
  for (const Case& c : cases) {
    d.SetFileName(c.name);
    uint16_t pages = 99;
    TIEFileFormatId type = 99;
    d.FindTargetFormat(pages, type);
    EXPECT_EQ(pages, c.pages) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
  }
  d.SetFileName("x");
  d.DefaultExt = "bmp";
  uint16_t pages = 0;
  TIEFileFormatId type = 0;
  d.FindTargetFormat(pages, type);
  EXPECT_EQ(type, ioBMP);
}

TEST(SaveDialogRun, TypingAndTypeChangesFollowTheFormat) {
  TempDir dir;
  SaveDlgIO t;
  TSaveVizidAdDialog d;
  d.SetAttachedVizidAdIO(t.io.get());
  d.AutoSetFilter = true;  // the registry's list, "Video for Windows" last
  d.SetInitialDir(dir.Path());
  const std::string filter = BuildAutoFilter(iefkSave, d.MsgLanguage);
  const int jpeg = SaveDlgEntry(filter, "JPEG Bitmap");
  const int tiff = SaveDlgEntry(filter, "TIFF Bitmap");
  const int png = SaveDlgEntry(filter, "Portable Network Graphics");
  const int video = static_cast<int>(IEParseFilter(filter).size()) - 1;
  d.SetFilterIndex(jpeg + 1);
  bool ran = false;
  WhenDialogShows<QFileDialog>([&](QFileDialog& w) {
    ran = true;
    QPushButton* advanced = d.AdvancedButton;
    ASSERT_NE(advanced, nullptr);
    EXPECT_TRUE(advanced->isVisible());
    EXPECT_TRUE(w.isAncestorOf(advanced));
    EXPECT_EQ(advanced->text().toStdString(), "Advanced...");

    TypeFileName(w, "x.png");
    EXPECT_TRUE(advanced->isEnabled());
    EXPECT_EQ(t.io->Params().FileType, ioPNG);
    uint16_t pages = 0;
    TIEFileFormatId type = 0;
    d.FindTargetFormat(pages, type);
    EXPECT_EQ(pages, iedpPNG);

    // An unknown extension: the chosen entry's format.
    TypeFileName(w, "x.zzz");
    d.FindTargetFormat(pages, type);
    EXPECT_EQ(pages, iedpJPEG);
    EXPECT_EQ(type, ioJPEG);
    EXPECT_TRUE(advanced->isEnabled());
    ChooseFileType(w, video);
    QApplication::processEvents();
    SaveDlgNameBox(w)->setText(QStringLiteral("x.zzz"));
    d.FindTargetFormat(pages, type);
    EXPECT_EQ(pages, 0);
    EXPECT_EQ(type, ioUnknown);
    EXPECT_FALSE(advanced->isEnabled());
    EXPECT_EQ(t.io->Params().FileType, ioUnknown);

    // A type change replaces only the last extension and keeps the folder.
    ChooseFileType(w, jpeg);
    TypeFileName(w, "a.b.jpg");
    ChooseFileType(w, tiff);
    QApplication::processEvents();
    EXPECT_EQ(SaveDlgNameBox(w)->text().toStdString(), "a.b.tif");
    EXPECT_EQ(t.io->Params().FileType, ioTIFF);
    SaveDlgNameBox(w)->setText(QStringLiteral("sub/x.tif"));
    ChooseFileType(w, png);
    QApplication::processEvents();
    EXPECT_EQ(SaveDlgNameBox(w)->text().toStdString(), "sub/x.png");

    // A bare name confirmed under the PNG entry.
    TypeFileName(w, "x", true);
  });
  ASSERT_TRUE(d.Execute());
  EXPECT_TRUE(ran);
  EXPECT_EQ(d.FileName(), dir.File("x.png"));
  ASSERT_EQ(d.Files.size(), 1u);
  EXPECT_EQ(d.Files.front(), dir.File("x.png"));

  // Nothing follows the dialog after the run.
  t.io->Params().FileType = ioGIF;
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  EXPECT_EQ(t.io->Params().FileType, ioGIF);
}

TEST(SaveDialogRun, WithoutPreviewOrAdvanced) {
  TempDir dir;
  WriteFileBytes(dir.File("a.png"), "x");
  SaveDlgIO t;
  TSaveVizidAdDialog d;
  d.SetAttachedVizidAdIO(t.io.get());
  d.SetInitialDir(dir.Path());
  d.ExOptions = 0;
  int selections = 0;
  d.OnSelectionChange = [&](TObject*) { ++selections; };
  WhenDialogShows<QFileDialog>([&](QFileDialog& w) {
    EXPECT_FALSE(d.PreviewEnabled);
    EXPECT_FALSE(d.AdvancedButton->isVisible());
    for (const char* name : {"PreviewCheck", "PicturePanel"}) {
      auto* c = w.findChild<QWidget*>(QString::fromLatin1(name));
      EXPECT_TRUE(!c || !c->isVisible()) << name;
    }
    EXPECT_TRUE(SelectFileByClick(w, "a.png"));
    ClickDialogButton(w, QDialogButtonBox::Cancel);
  });
  EXPECT_FALSE(d.Execute());
  EXPECT_GE(selections, 1);
  EXPECT_EQ(d.Template, "IDD_IETEMPLATE1");
  EXPECT_EQ(d.PicLabel1->text().toStdString(), "");
}

TEST(SaveDialogRun, PreviewsTheSelectedFile) {
  LUMARIS_TESTIMAGE(source, "pillow/hopper.png");
  TempDir dir;
  std::filesystem::copy_file(source, dir.File("hopper.png"));
  SaveDlgIO t;
  TSaveVizidAdDialog d;
  d.SetAttachedVizidAdIO(t.io.get());
  d.SetInitialDir(dir.Path());
  std::string size, format;
  bool checkShown = false, panelShown = false;
  WhenDialogShows<QFileDialog>([&](QFileDialog& w) {
    EXPECT_TRUE(SelectFileByClick(w, "hopper.png"));
    // The preview is read in a decoder on a worker and shows when it arrives.
    EXPECT_TRUE(WaitUntilDecoded([&] { return !d.PreviewLoading(); }));
    size = d.PicLabel1->text().toStdString();
    format = d.InfoLabel1->text().toStdString();
    checkShown = d.PreviewCheck->isVisible();
    panelShown = d.PicturePanel->isVisible() && w.isAncestorOf(d.PicturePanel);
    // The preview shows the photo: its many colours, not an empty view.
    const QImage shown = d.VizidAdView->grab().toImage();
    std::set<QRgb> colours;
    for (int y = 0; y < shown.height(); y += 2)
      for (int x = 0; x < shown.width(); x += 2) colours.insert(shown.pixel(x, y));
    EXPECT_GE(colours.size(), 50u);
    ClickDialogButton(w, QDialogButtonBox::Cancel);
  });
  EXPECT_FALSE(d.Execute());
  EXPECT_EQ(size, "128 x 128 pixel");
  EXPECT_NE(format.find("PNG"), std::string::npos) << format;
  EXPECT_TRUE(checkShown);
  EXPECT_TRUE(panelShown);
}

TEST(SaveDialogRun, CancelPutsTheRecordsBack) {
  // One I/O component: the real parameters dialog, quality changed, OK; then Cancel.
  {
    SaveDlgIO t;
    t.io->Params().JPEG_Quality = 77;
    t.io->Params().PNG_Compression = 3;
    TSaveVizidAdDialog d;
    d.SetAttachedVizidAdIO(t.io.get());
    int shown = 0;
    WhenDialogShows<QFileDialog>([&](QFileDialog& w) {
      TypeFileName(w, "out.jpg");
      SaveDlgSetJpegQualityWhenShown(33);
      ClickButtonNamed(w, "AdvancedButton");
      EXPECT_EQ(t.io->Params().JPEG_Quality, 33);
      ++shown;
      ClickDialogButton(w, QDialogButtonBox::Cancel);
    });
    EXPECT_FALSE(d.Execute());
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(t.io->Params().JPEG_Quality, 77);
    EXPECT_EQ(t.io->Params().PNG_Compression, 3);
    // A cancel leaves an empty name empty.
    EXPECT_EQ(d.FileName(), "");
  }
  // Three images of a thumbnail view's multi-image component: all come back,
  // and a confirmed run keeps the change on all three.
  for (bool confirm : {false, true}) {
    TempDir dir;
    TVizidAdMView view;
    for (int i = 0; i < 3; ++i) {
      std::unique_ptr<TIEBitmap> b = SaveDlgImage(20 + i, 10);
      view.AppendIEBitmap(b.get());
    }
    TVizidAdMIO* mio = view.GetMIO();
    ASSERT_EQ(mio->ParamsCount(), 3);
    for (int i = 0; i < 3; ++i) mio->Params(i)->JPEG_Quality = 70 + i;
    TSaveVizidAdDialog d;
    d.SetAttachedVizidAdIO(mio);
    d.SetInitialDir(dir.Path());
    WhenDialogShows<QFileDialog>([&](QFileDialog& w) {
      TypeFileName(w, "many.jpg");
      SaveDlgSetJpegQualityWhenShown(41);
      ClickButtonNamed(w, "AdvancedButton");
      for (int i = 0; i < 3; ++i) EXPECT_EQ(mio->Params(i)->JPEG_Quality, 41) << i;
      if (confirm)
        TypeFileName(w, "many.jpg", true);
      else
        ClickDialogButton(w, QDialogButtonBox::Cancel);
    });
    EXPECT_EQ(d.Execute(), confirm);
    ASSERT_EQ(d.SavedParams().size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(mio->Params(i)->JPEG_Quality, confirm ? 41 : 70 + i) << confirm << i;
  }
}

TEST(SaveDialogAttach, KindsAndGoingAway) {
  TSaveVizidAdDialog d;
  EXPECT_THROW(
      {
        try {
          d.Execute();
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), "Cannot execute TSaveVizidAdDialog with AttachedVizidAdIO empty.");
          throw;
        }
      },
      std::exception);

  // An empty thumbnail view or multi-image component: false, no dialog.
  {
    TVizidAdMView view;
    d.SetAttachedVizidAdIO(&view);
    EXPECT_EQ(d.AttachedVizidAdIO(), &view);
    bool shown = false;
    WhenDialogShows<QFileDialog>([&](QFileDialog& w) {
      shown = true;
      w.reject();
    }, 20);
    EXPECT_FALSE(d.Execute());
    d.SetAttachedVizidAdIO(view.GetMIO());
    EXPECT_FALSE(d.Execute());
    for (int i = 0; i < 30; ++i) QApplication::processEvents();
    EXPECT_FALSE(shown);
  }
  // The view went: the multi-image component it owned went with it.
  EXPECT_EQ(d.AttachedVizidAdIO(), nullptr);

  // Nil and other objects keep what is attached; freeing detaches; the
  // language comes from an I/O component.
  {
    auto io = std::make_unique<TVizidAdIO>();
    io->SetMsgLanguage(msGerman);
    d.SetAttachedVizidAdIO(io.get());
    EXPECT_EQ(d.MsgLanguage, msGerman);
    d.SetAttachedVizidAdIO(nullptr);
    TObject other;
    d.SetAttachedVizidAdIO(&other);
    EXPECT_EQ(d.AttachedVizidAdIO(), io.get());
    io.reset();
    EXPECT_EQ(d.AttachedVizidAdIO(), nullptr);
  }
  // An editing view: destroying it detaches it; its record is its I/O's.
  {
    auto view = std::make_unique<TVizidAdView>();
    d.SetAttachedVizidAdIO(view.get());
    EXPECT_EQ(d.AttachedVizidAdIO(), view.get());
    view.reset();
    EXPECT_EQ(d.AttachedVizidAdIO(), nullptr);
  }
  // A dialog that goes first leaves the view's callbacks as they were.
  {
    TVizidAdView view;
    const int32_t before = view.BitmapChangeEventCount();
    {
      TSaveVizidAdDialog other;
      other.SetAttachedVizidAdIO(&view);
      EXPECT_EQ(view.BitmapChangeEventCount(), before + 1);
    }
    EXPECT_EQ(view.BitmapChangeEventCount(), before);
  }
}

TEST(SaveDialogFlow, UserSetsTheJpegQuality) {
  LUMARIS_TESTIMAGE(source, "pillow/hopper.jpg");
  if (!HaveTool("identify")) LUMARIS_MISSING() << "ImageMagick's identify is missing";
  TempDir dir;
  TIEBitmap image;
  std::unique_ptr<TVizidAdIO> io = TVizidAdIO::CreateFromIEBitmap(&image);
  // Read as the program reads a user's file: in a decoder.
  TIEDecoderSource read;
  read.FileName = source;
  std::string why;
  ASSERT_TRUE(IELoadInDecoder(read, {}, 0, image, io->Params(), why)) << why;
  TSaveVizidAdDialog d;
  d.SetAttachedVizidAdIO(io.get());
  d.SetInitialDir(dir.Path());
  WhenDialogShows<QFileDialog>([&](QFileDialog& w) {
    TypeFileName(w, "out.jpg");
    SaveDlgSetJpegQualityWhenShown(60);
    ClickButtonNamed(w, "AdvancedButton");
    ClickDialogButton(w, QDialogButtonBox::Save);
  });
  ASSERT_TRUE(d.Execute());
  ASSERT_EQ(d.FileName(), dir.File("out.jpg"));
  EXPECT_EQ(io->Params().JPEG_Quality, 60);
  io->SaveToFile(d.FileName());
  ASSERT_FALSE(io->Aborting());
  EXPECT_EQ(TrimLineEnds(CaptureOutput("identify -format %Q " + ShellQuote(d.FileName()))), "60");
}
