// The open image dialog, driven offscreen through Qt's own file dialog: the
// filter's conversion and index rules, the chosen names (clicks, typing,
// multi-selection, UTF-8 names, cancel), OnCanClose, the order of the events,
// failing handlers and the filter rebuilt from the registry.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QFileDialog>
#include <QCompleter>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QLineEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/iefiletypes.h"
#include "dialogs/ieautofilter.h"
#include "dialogs/ieopensavedlg.h"
#include "tests/common/dialogdriver.h"
#include "tests/common/testutil.h"
#include "views/iewindowutils.h"

namespace {

// The program's own list for "Open Image...".
const char kProgramList[] =
    "Common Graphic Files (*.tif;*.gif;*.jpg;*.pcx;*.bmp;*.ico;*.cur;*.png;*.dcm;*.wmf;*.emf;*.tga;*.pxm;*.wbmp;"
    "*.jp2;*.j2k;*.dcx;*.crw;*.psd;*.iev;*.lyr;*.all;*.avi;*.mpg;*.wmv)|*.tif;*.gif;*.jpg;*.pcx;*.bmp;*.ico;*.cur;"
    "*.png;*.dcm;*.wmf;*.emf;*.tga;*.pxm;*.wbmp;*.jp2;*.j2k;*.dcx;*.crw;*.psd;*.iev;*.lyr;*.all;*.avi;*.mpg;*.wmv|"
    "All Files (*.*)|*.*|TIFF Bitmap (*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif)|*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif|"
    "CompuServe Bitmap (*.gif)|*.gif|JPEG Bitmap (*.jpg;*.jpeg;*.jpe;*.jif)|*.jpg;*.jpeg;*.jpe;*.jif|"
    "PaintBrush (*.pcx)|*.pcx|Windows Bitmap (*.bmp;*.dib;*.rle)|*.bmp;*.dib;*.rle|Windows Icon (*.ico)|*.ico|"
    "Windows Cursor (*.cur)|*.cur|Portable Network Graphics (*.png)|*.png";

// The save dialog's default list.
const char kSaveDefaults[] =
    "JPEG Bitmap (JPG)|*.jpg|CompuServe Bitmap (GIF)|*.gif|TIFF Bitmap (TIF)|*.tif|PaintBrush (PCX)|*.pcx|"
    "Portable Network Graphics (PNG)|*.png|Windows Bitmap (BMP)|*.bmp|OS/2 Bitmap (BMP)|*.bmp|"
    "Targa Bitmap (TGA)|*.tga|Portable PixMap (PXM)|*.pxm|Portable PixMap (PPM)|*.ppm|"
    "Portable GreyMap (PGM)|*.pgm|Portable Bitmap (PBM)|*.pbm|JPEG2000 (JP2)|*.jp2|"
    "JPEG2000 Code Stream (J2K)|*.j2k|Multipage PCX (DCX)|*.dcx";

// The 1-based entry whose description starts with text (0 when none does).
int EntryStarting(const std::string& filter, const std::string& text) {
  const std::vector<TIEFilterEntry> entries = IEParseFilter(filter);
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].Description.rfind(text, 0) == 0) return static_cast<int>(i) + 1;
  return 0;
}

// A folder of files to choose from.
struct Folder {
  TempDir dir;
  Folder() {
    for (const char* name : {"a.png", "b.png", "IMG_1.JPG", "noext", "\xCE\xA9mega \xC3\xBC.png"})
      WriteFileBytes(dir.File(name), "x");
  }
  std::string Path(const std::string& name) const { return dir.File(name); }
};

// Records what reaches the exception hook.
struct RecordExceptions {
  std::vector<std::string> messages;
  std::function<void(const std::string&)> saved = IEHandleException;
  RecordExceptions() {
    IEHandleException = [this](const std::string& m) { messages.push_back(m); };
  }
  ~RecordExceptions() { IEHandleException = saved; }
};

std::vector<std::string> Names(const TOpenVizidAdDialog& d) {
  std::vector<std::string> out;
  for (int64_t i = 0; i < d.WideFiles.Count(); ++i) out.push_back(d.WideFiles.GetString(i));
  return out;
}

}  // namespace

TEST(OpenDialogFilter, IndexFromName) {
  TOpenVizidAdDialog d;
  const std::string registry = BuildAutoFilter(iefkOpen, msEnglish);
  struct Case {
    std::string filter, name;
    int want;
  };
  const Case cases[] = {
      // The combined entry's description holds ".png" first.
      {registry, "x.png", 1},
      {registry, "a.PNG", 1},
      {registry, "noext", 1},
      {registry, "x.tiff", EntryStarting(registry, "TIFF")},
      {kProgramList, "x.png", 1},
      {kProgramList, "/pics/IMG_0001.JPEG", 5},
      {kProgramList, "scan.DIB", 7},
      {kProgramList, ".png", 1},  // a leading dot goes: no extension left
      {kProgramList, "/a.b/noext", 1},
      {kProgramList, "x.xyz", 1},
      {kSaveDefaults, "x.gif", 2},
      {kSaveDefaults, "x.bmp", 6},
  };
  for (const Case& c : cases) {
    d.Filter = c.filter;
    EXPECT_EQ(d.FilterIndexFromName(c.name), c.want) << c.name;
  }
  EXPECT_GT(EntryStarting(registry, "TIFF"), 2);
}

TEST(OpenDialogFilter, InitialDirLosesATrailingSlashButTheRoot) {
  TOpenVizidAdDialog d;
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/pics/", "/srv/pics"}, {"/srv/pics", "/srv/pics"}, {"/", "/"}, {"", ""}};
  for (const auto& [in, want] : cases) {
    d.SetInitialDir(in);
    EXPECT_EQ(d.InitialDir(), want) << in;
  }
}

TEST(OpenDialogFilter, ConversionKeepsEveryEntryAndPattern) {
  const std::string lists[] = {BuildAutoFilter(iefkOpen, msEnglish), BuildAutoFilter(iefkSave, msEnglish),
                               kProgramList, kSaveDefaults};
  // Qt reads a name filter as "text (patterns)", the patterns blank-separated.
  const QRegularExpression shape(QStringLiteral("^(.*)\\(([^()]*)\\)$"));
  for (const std::string& list : lists) {
    const std::vector<TIEFilterEntry> entries = IEParseFilter(list);
    const QStringList qt = IEFilterToNameFilters(list);
    ASSERT_EQ(static_cast<size_t>(qt.size()), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const QRegularExpressionMatch m = shape.match(qt[static_cast<int>(i)]);
      ASSERT_TRUE(m.hasMatch()) << qt[static_cast<int>(i)].toStdString();
      EXPECT_EQ(m.captured(1).trimmed().toStdString(), entries[i].Description);
      const QStringList patterns = m.captured(2).split(QLatin1Char(' '));
      // The pattern half, split at ";", with "*.*" as "*" and no empty item.
      std::vector<std::string> want;
      const std::string half = IEFilterPattern(list, static_cast<int32_t>(i) + 1);
      size_t start = 0;
      for (;;) {
        const size_t end = half.find(';', start);
        const std::string p = half.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!p.empty()) want.push_back(p == "*.*" ? "*" : p);
        if (end == std::string::npos) break;
        start = end + 1;
      }
      ASSERT_EQ(static_cast<size_t>(patterns.size()), want.size()) << entries[i].Description;
      for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(patterns[static_cast<int>(k)].toStdString(), want[k]);
    }
  }
  // The registry's open list has empty items (";;") where a last entry is
  // skipped; none reaches the dialog.
  for (const QString& f : IEFilterToNameFilters(BuildAutoFilter(iefkOpen, msEnglish)))
    EXPECT_FALSE(f.contains(QStringLiteral("  ")) || f.contains(QStringLiteral("( ")) ||
                 f.contains(QStringLiteral(" )")))
        << f.toStdString();
}

TEST(OpenDialogFilter, EveryIndexRoundTripsThroughTheDialog) {
  Folder f;
  for (const char* list : {kSaveDefaults, kProgramList}) {
    const int count = static_cast<int>(IEParseFilter(list).size());
    for (int i = 1; i <= count; ++i) {
      TOpenVizidAdDialog d;
      d.AutoSetFilter = false;
      d.Filter = list;
      d.SetFilterIndex(i);
      d.SetInitialDir(f.dir.Path());
      std::vector<std::string> shown;
      int running = 0;
      WhenDialogShows<QFileDialog>([&](QFileDialog& w) {
        shown = FileTypeEntries(w);
        running = d.FilterIndex();
        TypeFileName(w, "a.png", true);
      });
      ASSERT_TRUE(d.Execute()) << i;
      EXPECT_EQ(running, i);
      EXPECT_EQ(d.FilterIndex(), i);
      ASSERT_EQ(static_cast<int>(shown.size()), count);
      EXPECT_EQ(shown[static_cast<size_t>(i - 1)], IEParseFilter(list)[static_cast<size_t>(i - 1)].Description);
    }
  }
}

TEST(OpenDialog, ChoosesByClickAndTyping) {
  Folder f;
  TOpenVizidAdDialog d;
  d.AutoSetFilter = false;
  d.Filter = kProgramList;
  d.SetInitialDir(f.dir.Path());
  const int png = EntryStarting(kProgramList, "Portable Network"), jpeg = EntryStarting(kProgramList, "JPEG");

  // The JPEG entry lists the upper-case name, "All Files" every file; a click
  // on b.png under the PNG entry gives its absolute name and that entry.
  std::vector<std::string> underJpeg, underAll;
  WhenDialogShows<QFileDialog>([&](QFileDialog& w) {
    ChooseFileType(w, jpeg - 1);
    underJpeg = ListedNames(w);
    ChooseFileType(w, 1);
    underAll = ListedNames(w);
    ChooseFileType(w, png - 1);
    ASSERT_TRUE(SelectFileByClick(w, "b.png"));
    EXPECT_EQ(d.FileName(), f.Path("b.png"));  // the running dialog's selection
    ClickDialogButton(w, QDialogButtonBox::Open);
  });
  ASSERT_TRUE(d.Execute());
  EXPECT_EQ(underJpeg, std::vector<std::string>({"IMG_1.JPG"}));
  EXPECT_EQ(underAll, std::vector<std::string>({"IMG_1.JPG", "a.png", "b.png", "noext", "\xCE\xA9mega \xC3\xBC.png"}));
  EXPECT_EQ(d.Files, std::vector<std::string>({f.Path("b.png")}));
  EXPECT_EQ(Names(d), d.Files);
  EXPECT_EQ(d.FileName(), f.Path("b.png"));
  EXPECT_EQ(d.FilterIndex(), png);
  EXPECT_FALSE(d.Options & ofExtensionDifferent);

  // A UTF-8 name comes back byte for byte; the next run starts in its folder.
  WhenDialogShows<QFileDialog>([&](QFileDialog& w) {
    ASSERT_TRUE(SelectFileByClick(w, "\xCE\xA9mega \xC3\xBC.png"));
    ClickDialogButton(w, QDialogButtonBox::Open);
  });
  ASSERT_TRUE(d.Execute());
  EXPECT_EQ(d.Files, std::vector<std::string>({f.Path("\xCE\xA9mega \xC3\xBC.png")}));

  // A typed name without the entry's extension is marked as different.
  d.SetFilterIndex(jpeg);
  WhenDialogShows<QFileDialog>([&](QFileDialog& w) { TypeFileName(w, "noext", true); });
  ASSERT_TRUE(d.Execute());
  EXPECT_EQ(d.Files, std::vector<std::string>({f.Path("noext")}));
  EXPECT_TRUE(d.Options & ofExtensionDifferent);

  // A cancel gives false and empty lists and keeps the name.
  d.SetFilterIndex(2);
  WhenDialogShows<QFileDialog>([&](QFileDialog& w) {
    ASSERT_TRUE(SelectFileByClick(w, "a.png"));
    ClickDialogButton(w, QDialogButtonBox::Cancel);
  });
  EXPECT_FALSE(d.Execute());
  EXPECT_TRUE(d.Files.empty());
  EXPECT_EQ(d.WideFiles.Count(), 0);
  EXPECT_EQ(d.FileName(), f.Path("noext"));
}

TEST(OpenDialog, MultiSelectionGivesEveryAbsoluteName) {
  Folder f;
  TOpenVizidAdDialog d;
  d.Options |= ofAllowMultiSelect;
  d.SetInitialDir(f.dir.Path() + "/");
  WhenDialogShows<QFileDialog>([&](QFileDialog& w) {
    ASSERT_TRUE(SelectFileByClick(w, "a.png"));
    ASSERT_TRUE(SelectFileByClick(w, "IMG_1.JPG", Qt::ControlModifier));
    ClickDialogButton(w, QDialogButtonBox::Open);
  });
  ASSERT_TRUE(d.Execute());
  std::vector<std::string> files = d.Files;
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, std::vector<std::string>({f.Path("IMG_1.JPG"), f.Path("a.png")}));
  EXPECT_EQ(Names(d), d.Files);
  EXPECT_EQ(d.FileName(), d.Files.front());
}

TEST(OpenDialog, CanCloseKeepsTheDialogOpenUntilItAgrees) {
  Folder f;
  TOpenVizidAdDialog d;
  d.SetInitialDir(f.dir.Path());
  bool allow = false;
  std::vector<std::vector<std::string>> asked;
  d.OnCanClose = [&](TObject* sender, bool& canClose) {
    EXPECT_EQ(sender, &d);
    EXPECT_TRUE(canClose);
    asked.push_back(d.Files);
    canClose = allow;
  };
  bool visibleAfterRefusal = false;
  size_t filesAfterRefusal = 1;
  WhenDialogShows<QFileDialog>([&](QFileDialog& w) {
    ASSERT_TRUE(SelectFileByClick(w, "b.png"));
    ClickDialogButton(w, QDialogButtonBox::Open);
    visibleAfterRefusal = w.isVisible();
    filesAfterRefusal = d.Files.size();
    allow = true;
    ClickDialogButton(w, QDialogButtonBox::Open);
  });
  ASSERT_TRUE(d.Execute());
  EXPECT_TRUE(visibleAfterRefusal);
  EXPECT_EQ(filesAfterRefusal, 0u);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], std::vector<std::string>({f.Path("b.png")}));
  EXPECT_EQ(d.Files, std::vector<std::string>({f.Path("b.png")}));
}

TEST(OpenDialog, EventsComeInOrderAndAFailingHandlerDoesNotStopTheRun) {
  Folder f;
  std::filesystem::create_directory(f.Path("sub"));
  WriteFileBytes(f.Path("sub/c.png"), "x");
  RecordExceptions errors;
  TOpenVizidAdDialog d;
  d.AutoSetFilter = false;
  d.Filter = kProgramList;
  d.SetInitialDir(f.dir.Path());
  std::vector<std::string> events;
  auto record = [&](const char* what) {
    return [&, what](TObject* sender) {
      EXPECT_EQ(sender, &d) << what;
      if (events.empty() || events.back() != what) events.push_back(what);
    };
  };
  d.OnCreateCustomControls = record("create");
  d.OnShow = record("show");
  d.OnFolderChange = record("folder");
  d.OnTypeChange = record("type");
  d.OnClose = record("close");
  d.OnDestroyCustomControls = record("destroy");
  int selections = 0;
  d.OnSelectionChange = [&](TObject* sender) {
    EXPECT_EQ(sender, &d);
    if (events.empty() || events.back() != "selection") events.push_back("selection");
    if (++selections == 1) throw std::runtime_error("selection handler failed");
  };
  WhenDialogShows<QFileDialog>([&](QFileDialog& w) {
    ASSERT_TRUE(SelectFileByClick(w, "a.png"));
    TypeFileName(w, "sub", true);  // into the folder
    ChooseFileType(w, 1);
    ChooseFileType(w, 1);  // the same entry again: no change
    ASSERT_TRUE(SelectFileByClick(w, "c.png"));
    ClickDialogButton(w, QDialogButtonBox::Open);
  });
  ASSERT_TRUE(d.Execute());
  EXPECT_EQ(d.Files, std::vector<std::string>({f.Path("sub/c.png")}));
  EXPECT_EQ(d.FilterIndex(), 2);
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0], "create");
  EXPECT_EQ(events[1], "show");
  EXPECT_EQ(events[events.size() - 2], "close");
  EXPECT_EQ(events.back(), "destroy");
  std::vector<std::string> middle(events.begin() + 2, events.end() - 2);
  EXPECT_EQ(std::count(events.begin(), events.end(), "type"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "close"), 1);
  const auto at = [&](const char* what) { return std::find(middle.begin(), middle.end(), what) - middle.begin(); };
  EXPECT_LT(at("selection"), at("folder"));
  EXPECT_LT(at("folder"), at("type"));
  EXPECT_LT(at("type"), static_cast<std::ptrdiff_t>(middle.size()));
  EXPECT_EQ(errors.messages, std::vector<std::string>({"selection handler failed"}));
}

TEST(OpenDialog, AutoFilterFollowsLanguageAndGIFSupport) {
  Folder f;
  TOpenVizidAdDialog d;
  d.SetInitialDir(f.dir.Path());
  d.MsgLanguage = msGerman;
  std::vector<std::string> shown;
  auto cancel = [&](QFileDialog& w) {
    shown = FileTypeEntries(w);
    ClickDialogButton(w, QDialogButtonBox::Cancel);
  };
  WhenDialogShows<QFileDialog>(cancel);
  EXPECT_FALSE(d.Execute());
  EXPECT_EQ(d.Filter.rfind("Allgemeine Bilddateien (", 0), 0u) << d.Filter.substr(0, 40);
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[1], "Alle Dateien (*.*)");
  EXPECT_NE(d.Filter.find("*.gif"), std::string::npos);

  // Without the GIF codec routines the next run lists no GIF.
  const TGIFLZWDecompressProc decompress = IEGIFLZWDecompressProc.load();
  const TGIFLZWCompressProc compress = IEGIFLZWCompressProc.load();
  IEGIFLZWDecompressProc.store(nullptr);
  IEGIFLZWCompressProc.store(nullptr);
  WhenDialogShows<QFileDialog>(cancel);
  EXPECT_FALSE(d.Execute());
  IEGIFLZWDecompressProc.store(decompress);
  IEGIFLZWCompressProc.store(compress);
  EXPECT_EQ(d.Filter.find("*.gif"), std::string::npos);

  // The caller's own list stays when the filter is not built.
  d.AutoSetFilter = false;
  d.Filter = "All (*.*)|*.*|Mine (*.abc)|*.abc";
  d.SetFilterIndex(0);
  d.SetFileName("x.abc");
  WhenDialogShows<QFileDialog>(cancel);
  EXPECT_FALSE(d.Execute());
  EXPECT_EQ(d.Filter, "All (*.*)|*.*|Mine (*.abc)|*.abc");
  EXPECT_EQ(shown, std::vector<std::string>({"All (*.*)", "Mine (*.abc)"}));
  EXPECT_EQ(d.FilterIndex(), 2);  // the stored 0 was replaced, cancel or not
}

namespace {

// What a running dialog window shows the user, as named texts.
using WindowState = std::map<std::string, std::string>;

WindowState StateOf(QFileDialog& w, const TOpenVizidAdDialog& d) {
  WindowState s;
  const auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& e : v) out += e + "|";
    return out;
  };
  s["title"] = w.windowTitle().toStdString();
  s["accept mode"] = std::to_string(w.acceptMode());
  s["file mode"] = std::to_string(w.fileMode());
  s["folder"] = w.directory().absolutePath().toStdString();
  s["types"] = join(FileTypeEntries(w));
  s["listed"] = join(ListedNames(w));
  std::vector<std::string> selected;
  for (const QString& f : w.selectedFiles()) selected.push_back(f.toStdString());
  s["selected"] = join(selected);
  if (auto* box = w.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) s["name box"] = box->text().toStdString();
  s["suffix"] = w.defaultSuffix().toStdString();
  s["filter"] = std::to_string(static_cast<int>(w.filter()));
  if (auto* places = w.findChild<QWidget*>(QStringLiteral("sidebar")))
    s["places"] = places->isVisible() ? "shown" : "hidden";
  s["size"] = std::to_string(w.width()) + "x" + std::to_string(w.height());
  s["focus"] = w.focusWidget() ? w.focusWidget()->objectName().toStdString() : "none";
  if (auto* grid = qobject_cast<QGridLayout*>(w.layout()))
    for (QWidget* panel : {static_cast<QWidget*>(d.PicturePanel), static_cast<QWidget*>(d.InfoPanel)}) {
      int row = -1, column = -1, rows = 0, columns = 0;
      const int at = grid->indexOf(panel);
      if (at >= 0) grid->getItemPosition(at, &row, &column, &rows, &columns);
      s[panel->objectName().toStdString()] = std::to_string(row) + "," + std::to_string(column) + " " +
                                               std::to_string(rows) + "x" + std::to_string(columns) +
                                               (panel->isVisible() ? " shown" : " hidden");
    }
  return s;
}

}  // namespace

// The window stays between runs (a window that went down would sync the
// toolkit's file dialog settings to disk at every close): a run after
// another starts as a new window does, whatever the run before changed, and
// its notifications come once each.
TEST(OpenDialog, ARunAfterAnotherStartsAsANewWindow) {
  Folder f;
  WriteFileBytes(f.Path(".hidden.png"), "x");
  std::filesystem::create_directory(f.Path("sub"));
  WriteFileBytes(f.Path("sub/c.png"), "x");

  // The second run's settings, and what a user does in it: the state shown
  // and the notifications of one click.
  const auto secondRun = [&](TOpenVizidAdDialog& d, WindowState& state, int& selections, int& folders) {
    d.Title.clear();
    d.AutoSetFilter = false;
    d.Filter.clear();
    d.Options = ofHideReadOnly;
    d.ShowPlacesBar = true;
    d.SetInitialDir(f.dir.Path());
    d.OnSelectionChange = [&](TObject*) { ++selections; };
    d.OnFolderChange = [&](TObject*) { ++folders; };
    WhenDialogShows<QFileDialog>([&](QFileDialog& w) {
      // The folder's six names (a window that listed it before has some at once).
      WaitUntil([&] { return ListedNames(w).size() >= 6; });
      state = StateOf(w, d);
      selections = folders = 0;
      ASSERT_TRUE(SelectFileByClick(w, "b.png"));
      ClickDialogButton(w, QDialogButtonBox::Cancel);
    });
    EXPECT_FALSE(d.Execute());
  };

  auto owned = std::make_unique<TOpenVizidAdDialog>();
  TOpenVizidAdDialog& used = *owned;
  // A first run that changes whatever a run can: a title, a list of types
  // and its entry, hidden files, several names, another folder, no places,
  // a typed name and a selection, left by a cancel.
  used.Title = "Pick some";
  used.AutoSetFilter = false;
  used.Filter = kProgramList;
  used.SetFilterIndex(3);
  used.Options = ofAllowMultiSelect | ofForceShowHidden | ofFileMustExist;
  used.ShowPlacesBar = false;
  used.SetInitialDir(f.Path("sub"));
  QPointer<QFileDialog> firstWindow;
  WhenDialogShows<QFileDialog>([&](QFileDialog& w) {
    firstWindow = &w;
    ChooseFileType(w, 1);
    ASSERT_TRUE(SelectFileByClick(w, "c.png"));
    TypeFileName(w, "typed.png");
    w.resize(w.width() + 150, w.height() + 90);
    ClickDialogButton(w, QDialogButtonBox::Cancel);
  });
  EXPECT_FALSE(used.Execute());
  EXPECT_EQ(used.Handle(), nullptr);
  ASSERT_TRUE(firstWindow) << "the window went down with the run";
  EXPECT_FALSE(firstWindow->isVisible());

  WindowState again, fresh;
  int selectionsAgain = -1, foldersAgain = -1, selectionsFresh = -1, foldersFresh = -1;
  QPointer<QFileDialog> secondWindow;
  WhenDialogShows<QFileDialog>([&](QFileDialog& w) { secondWindow = &w; });
  secondRun(used, again, selectionsAgain, foldersAgain);
  EXPECT_EQ(secondWindow, firstWindow) << "a new window for the second run";
  {
    TOpenVizidAdDialog fresh_dialog;
    secondRun(fresh_dialog, fresh, selectionsFresh, foldersFresh);
  }
  EXPECT_EQ(again, fresh);
  EXPECT_EQ(selectionsAgain, selectionsFresh);
  EXPECT_EQ(foldersAgain, foldersFresh);
  EXPECT_GE(selectionsFresh, 1);
  // The window goes with its component.
  ASSERT_TRUE(firstWindow);
  owned.reset();
  EXPECT_FALSE(firstWindow);
}

// The toolkit's file dialog settings (its places, history and view) are
// synced to disk when a window of it goes: not at each run of a dialog, only
// when the dialog itself goes (a private settings folder: the file's
// replacement is seen by its inode).
TEST(OpenDialog, TheToolkitSettingsAreWrittenOnlyWhenTheDialogGoes) {
  Folder f;
  TempDir config;
  const QString userPath = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(config.Path() + "/"));
  struct TRestore {
    QString path;
    ~TRestore() { QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path); }
  } restore{userPath + QLatin1Char('/')};
  const std::string file = QSettings(QSettings::UserScope, QStringLiteral("QtProject")).fileName().toStdString();
  ASSERT_EQ(file.rfind(config.Path(), 0), 0u) << file;
  const auto inode = [&file]() -> long long {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? static_cast<long long>(st.st_ino) : -1;
  };
  {
    QFileDialog primer;
    primer.setOption(QFileDialog::DontUseNativeDialog, true);
  }
  const long long written = inode();
  ASSERT_NE(written, -1) << "the toolkit wrote no settings into " << file;

  auto d = std::make_unique<TOpenVizidAdDialog>();
  d->SetInitialDir(f.dir.Path());
  for (const char* name : {"a.png", "b.png"}) {
    WhenDialogShows<QFileDialog>([&](QFileDialog& w) { TypeFileName(w, name, true); });
    ASSERT_TRUE(d->Execute());
    EXPECT_EQ(d->FileName(), f.Path(name));
    EXPECT_EQ(inode(), written) << "the settings were written at the close of the run for " << name;
  }
  WhenDialogShows<QFileDialog>([&](QFileDialog& w) { ClickDialogButton(w, QDialogButtonBox::Cancel); });
  EXPECT_FALSE(d->Execute());
  EXPECT_EQ(inode(), written) << "the settings were written at a cancel";
  d.reset();
  EXPECT_NE(inode(), written) << "the settings were not written when the dialog went";
}

// The name box's list of completions is a window of its own: a run that ends
// while it shows leaves no window of the dialog on the screen.
TEST(OpenDialog, NoWindowOfTheDialogStaysAfterTheRun) {
  Folder f;
  TOpenVizidAdDialog d;
  d.SetInitialDir(f.dir.Path());
  bool popupShown = false;
  for (int run = 0; run < 2; ++run) {
    WhenDialogShows<QFileDialog>([&](QFileDialog& w) {
      ASSERT_FALSE(ListedNames(w).empty());
      auto* box = w.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      ASSERT_NE(box, nullptr);
      box->setFocus();
      QTest::keyClicks(box, "IMG");
      QCompleter* completer = box->completer();
      popupShown = completer && WaitUntil([&] { return completer->popup()->isVisible(); });
      w.reject();
    });
    EXPECT_FALSE(d.Execute());
    EXPECT_TRUE(popupShown) << "run " << run << ": no completions showed";
    std::vector<std::string> shown;
    for (QWidget* top : QApplication::topLevelWidgets())
      if (top->isVisible()) shown.push_back(top->metaObject()->className());
    EXPECT_TRUE(shown.empty()) << "run " << run << ": " << shown.front();
  }
}

namespace {

// The watches this process's inotify instances hold on the folder (the file
// system's notifications behind every folder watcher of the toolkit), read
// from the kernel's account of each instance.
int FolderWatches(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return -1;
  const unsigned long long device = (static_cast<unsigned long long>(major(st.st_dev)) << 20) | minor(st.st_dev);
  int watches = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return -1;
  while (dirent* e = ::readdir(fds)) {
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) <= 0 || std::string(target) != "anon_inode:inotify")
      continue;
    std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("inotify ", 0) != 0) continue;
      unsigned long long ino = 0, sdev = 0;
      std::istringstream words(line);
      for (std::string w; words >> w;) {
        if (w.rfind("ino:", 0) == 0) ino = std::stoull(w.substr(4), nullptr, 16);
        if (w.rfind("sdev:", 0) == 0) sdev = std::stoull(w.substr(5), nullptr, 16);
      }
      if (ino == st.st_ino && sdev == device) ++watches;
    }
  }
  ::closedir(fds);
  return watches;
}

// The file model of the dialog's window, which stays between runs.
QFileSystemModel* KeptModel() {
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->objectName() == QLatin1String("TOpenVizidAdDialog"))
      if (auto* model = top->findChild<QFileSystemModel*>()) return model;
  return nullptr;
}

}  // namespace

// The window kept between runs watches no folder while it is put away: a
// folder that changes meanwhile costs the program nothing, and the next run
// lists it as it is then and watches it again. The list types files by their
// names, never by reading them.
TEST(OpenDialog, AClosedDialogWatchesNoFolder) {
  TempDir dir;
  // PNG bytes under a name that says nothing, text likewise, and a PNG.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90wS\xde", 33);
  WriteFileBytes(dir.File("shot"), png);
  WriteFileBytes(dir.File("notes"), "plain words, nothing else\n");
  WriteFileBytes(dir.File("c.png"), png);
  TOpenVizidAdDialog d;
  d.AutoSetFilter = false;
  d.Filter.clear();
  d.SetInitialDir(dir.Path());
  int watchedWhileShown = -1;
  std::string shotType, notesType, pngType;
  WhenDialogShows<QFileDialog>([&](QFileDialog& w) {
    WaitUntil([&] { return ListedNames(w).size() >= 3; });
    watchedWhileShown = FolderWatches(dir.Path());
    if (auto* model = w.findChild<QFileSystemModel*>()) {
      shotType = model->type(model->index(QString::fromStdString(dir.File("shot")))).toStdString();
      notesType = model->type(model->index(QString::fromStdString(dir.File("notes")))).toStdString();
      pngType = model->type(model->index(QString::fromStdString(dir.File("c.png")))).toStdString();
    }
    w.reject();
  });
  EXPECT_FALSE(d.Execute());
  // (The way of counting sees the watch of a folder shown.)
  EXPECT_GE(watchedWhileShown, 1);
  // By name: the two files without an extension are alike, whatever is in them.
  EXPECT_EQ(shotType, notesType);
  EXPECT_NE(shotType, pngType);
  EXPECT_FALSE(pngType.empty());

  EXPECT_EQ(FolderWatches(dir.Path()), 0) << "the closed dialog still watches its last folder";
  QFileSystemModel* kept = KeptModel();
  ASSERT_NE(kept, nullptr);
  // The model's work on the folder: rows made or changed in it.
  const QString folder = QString::fromStdString(dir.Path());
  int work = 0;
  QObject scope;
  QObject::connect(kept, &QAbstractItemModel::rowsInserted, &scope, [&](const QModelIndex& parent) {
    if (kept->filePath(parent) == folder) ++work;
  });
  QObject::connect(kept, &QAbstractItemModel::dataChanged, &scope, [&](const QModelIndex& from) {
    if (kept->filePath(from.parent()) == folder) ++work;
  });
  {
    // Another model on the folder sees the new files; the dialog's does nothing.
    QFileSystemModel control;
    const QModelIndex root = control.setRootPath(folder);
    ASSERT_TRUE(WaitUntil([&] { return control.rowCount(root) == 3; }));
    for (int i = 0; i < 20; ++i) WriteFileBytes(dir.File("new" + std::to_string(i) + ".png"), png);
    ASSERT_TRUE(WaitUntil([&] { return control.rowCount(root) == 23; }));
    WriteFileBytes(dir.File("last.png"), png);
    ASSERT_TRUE(WaitUntil([&] { return control.rowCount(root) == 24; }));
  }
  EXPECT_EQ(work, 0) << "the closed dialog's file list worked on the folder's changes";

  // The next run lists the folder as it is, and watches it again.
  size_t listed = 0;
  bool sawLater = false;
  int watchedAgain = -1;
  WhenDialogShows<QFileDialog>([&](QFileDialog& w) {
    WaitUntil([&] { return ListedNames(w).size() >= 24; });
    listed = ListedNames(w).size();
    watchedAgain = FolderWatches(dir.Path());
    WriteFileBytes(dir.File("later.png"), png);
    sawLater = WaitUntil([&] {
      const std::vector<std::string> names = ListedNames(w);
      return std::find(names.begin(), names.end(), "later.png") != names.end();
    });
    w.reject();
  });
  EXPECT_FALSE(d.Execute());
  EXPECT_EQ(listed, 24u);
  EXPECT_GE(watchedAgain, 1);
  EXPECT_TRUE(sawLater);
}
