// The main window's saving commands: "Save Image(s) As..." and "Preferences...".
#include <QAbstractButton>
#include <QKeySequence>
#include <QProgressBar>
#include <QShortcut>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/MainUnit.h"
#include "app/PreferencesUnit.h"
#include "core/ieparams.h"
#include "core/iestreams.h"
#include "dialogs/iesavedlg.h"
#include "io/iefileformats.h"
#include "io/iemio.h"
#include "io/vizidadio.h"
#include "platform/base/threads.h"
#include "views/iemview.h"

namespace {

// "Save Image(s) As..." offers the save dialog's first seven types; the
// first is chosen at start, and the two bitmap entries pick the BMP version.
constexpr size_t kSaveImageTypeCount = 7;
constexpr int kWindowsBitmapEntry = 6;
constexpr int kOS2BitmapEntry = 7;

std::string SaveImageFilter() { return IEFileTypesFilter(IESaveDialogTypes().first(kSaveImageTypeCount)); }

bool PathExists(const std::string& name) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(name), ec);
}

// "Cannot save NAME." and the reason when one is known (the system's text
// for a full disk, a quota or a write error).
std::string SaveFailure(const std::string& name, const std::string& error) {
  std::string message = "Cannot save " + name + ".";
  if (!error.empty()) message += " " + error + (error.back() == '.' ? "" : ".");
  return message;
}

// Why a name of this extension cannot be written: no type has it, or its
// type is one the program reads only.
std::string UnwritableTypeReason(const std::string& ext, const TIEFileFormatInfo* format) {
  if (ext.empty()) return "The name has no extension to tell the file type: add one, such as .png or .jpg";
  if (!format) return "\"" + ext + "\" is not a file type Lumaris knows: choose one of the types offered";
  return format->FullName + " files (\"" + ext + "\") can be read but not written: choose one of the types offered";
}

}  // namespace

const char* const kNoSelectionMessage =
    "No image is selected in the Images Palette: click the image(s) to save first.";

void TMainForm::ConnectSaveCommands() {
  SaveVizidAdDialog1 = new TSaveVizidAdDialog(this);
  // The dialog owns the I/O component it is attached to (a component owner
  // frees what it owns).
  VizidAdIO1 = new TVizidAdIO(SaveVizidAdDialog1);
  TSaveVizidAdDialog& dialog = *SaveVizidAdDialog1;
  dialog.MsgLanguage = msEnglish;
  dialog.AutoSetFilter = false;
  dialog.Filter = SaveImageFilter();
  dialog.SetFilterIndex(1);
  dialog.AutoAdjustDPI = true;
  // The record of VizidAdIO1 is not what gets saved: no "Advanced...".
  dialog.ExOptions = sdShowPreview;
  dialog.Options = ofHideReadOnly | ofOverwritePrompt;
  dialog.SetAttachedVizidAdIO(VizidAdIO1);

  // The button is connected with the palette's others (PaletteButtons).
  BindKey(QKeySequence::Save, findChild<QAbstractButton*>(QStringLiteral("bt_SaveAs")));
}

void TMainForm::bt_PreferencesClick() {
  if (PreferencesForm) PreferencesForm->exec();
}

void TMainForm::bt_SaveAsClick() {
  RunSelectionCommand([this] { SaveImages(); });
}

void TMainForm::SaveImages() {
  TVizidAdMView& palette = *VizidAdMView1;
  if (PaletteEmptySaysSo()) return;
  const int32_t current = palette.SelectedImage();
  if (palette.SelectedCount() == 0 && current < 0) {
    if (ShowMessage) ShowMessage(kNoSelectionMessage);
    return;
  }

  // The bar shows from the dialog on and hides however the command ends.
  struct TBarScope {
    QProgressBar* bar;
    ~TBarScope() {
      bar->hide();
      bar->setRange(0, 100);
      bar->setValue(0);
    }
  } barScope{ProgressBar2};
  ProgressBar2->setRange(0, 100);
  FeedProgress(0);
  ProgressBar2->setValue(0);
  ProgressBar2->show();

  TSaveVizidAdDialog& dialog = *SaveVizidAdDialog1;
  // With several images the name chosen is not the file written (numbered
  // files, or one multi-page TIFF): the question about replacing comes
  // afterwards, about the files that will be written.
  const bool several = palette.SelectedCount() > 1;
  dialog.Options = several ? ofHideReadOnly : ofHideReadOnly | ofOverwritePrompt;
  if (!dialog.Execute()) return;
  const std::string target = dialog.FileName();
  const std::string ext = TSaveVizidAdDialog::NameExtension(target);
  auto confirmReplace = [this](const std::string& question) {
    return AskYesNoOnTop(QStringLiteral("Confirm"), question, this);
  };
  const int32_t entry = dialog.FilterIndex();
  // The settings go by the format the registry gives the extension.
  const TIEFileFormatInfo* format = FindFileFormatInfoByExtension(ext);
  const TIEFileFormatId type = format ? format->FileType : ioUnknown;
  // A failure without the system's reason: a name whose type is unknown, or
  // one only read, writes nothing, and the message says so.
  auto failure = [&](const std::string& name, const std::string& error) {
    if (error.empty() && (!format || !format->WriteFunction.load()))
      return SaveFailure(name, UnwritableTypeReason(ext, format));
    return SaveFailure(name, error);
  };
  const int32_t jpegQuality = PreferencesForm ? PreferencesForm->JpegQuality() : 95;
  const int32_t pngLevel = PreferencesForm ? PreferencesForm->PngCompression() : 7;
  const uint8_t tiffCompression = PreferencesForm ? PreferencesForm->TiffCompression() : 5;
  TVizidAdMIO* mio = palette.GetMIO();
  // The settings serve this save only: each record touched is given back as
  // it was (a writer may also have changed it), however the command ends.
  struct TRecordsScope {
    TVizidAdMIO* mio;
    std::vector<std::pair<int32_t, std::unique_ptr<TIOParamsVals>>> kept;
    void Keep(int32_t index) {
      for (const auto& k : kept)
        if (k.first == index) return;
      TIOParamsVals* p = mio->Params(index);
      if (!p) return;
      auto copy = std::make_unique<TIOParamsVals>(nullptr);
      copy->Assign(*p);
      kept.emplace_back(index, std::move(copy));
    }
    ~TRecordsScope() {
      for (const auto& [index, copy] : kept)
        if (TIOParamsVals* p = mio->Params(index)) p->Assign(*copy);
    }
  } records{mio, {}};
  auto applySettings = [&](int32_t index) {
    records.Keep(index);
    TIOParamsVals* p = mio->Params(index);
    if (!p) return;
    if (type == ioJPEG) p->JPEG_Quality = jpegQuality;
    if (type == ioPNG) p->PNG_Compression = pngLevel;
    if (type == ioTIFF) p->TIFF_Compression = tiffCompression;
    if (entry == kWindowsBitmapEntry) p->BMP_Version = 1;
    if (entry == kOS2BitmapEntry) p->BMP_Version = 2;
  };

  // The encoding and writing run on a worker while the window goes on
  // answering (its input held until the file is written, as for an Easel
  // command); what precedes and follows them stays here.
  using TRun = std::function<void(const std::function<void()>& write)>;
  const TRun onWorker = [this](const std::function<void()>& write) { WaitForPaletteWork(write); };
  // One image written alone reports no steps: the bar moves on its own
  // meanwhile (a long write never shows a still, empty bar).
  const TRun movingBar = [this](const std::function<void()>& write) {
    struct TSteps {
      QProgressBar* bar;
      int maximum;
      ~TSteps() { bar->setRange(0, maximum); }
    } steps{ProgressBar2, ProgressBar2->maximum()};
    ProgressBar2->setRange(0, 0);
    WaitForPaletteWork(write);
  };

  if (ext == ".tif") {
    // One multi-page file of the multi-selection, in the palette's order (as
    // numbered files are); without one, the current item.
    std::vector<int32_t> pages;
    for (int32_t n = 0; n < palette.SelectedCount(); ++n) pages.push_back(palette.GetMultiSelectedImage(n));
    std::sort(pages.begin(), pages.end());
    for (int32_t i = 0; i < palette.ImageCount(); ++i)
      if (palette.IsSelected(i)) applySettings(i);
    if (several && PathExists(target) &&
        !confirmReplace(std::filesystem::path(target).filename().string() + " already exists. Replace it?"))
      return;
    std::string error;
    bool ok = false;
    if (pages.empty()) {
      ok = palette.SaveImageToFile(current, target, &error, movingBar);
    } else {
      TIEProgressEvent saved = mio->OnProgress;
      // The bar moves on the GUI thread, whichever thread writes, at the
      // pace a person follows (the writer reports every few rows).
      mio->OnProgress = [this](TObject*, int per) { FeedProgress(per); };
      try {
        WaitForPaletteWork([&] {
          mio->SaveToFileTIFF(target, pages);
          ok = !mio->Aborting();
        });
        // Written: the bar shows its end before it goes.
        if (ok) {
          FeedProgress(100);
          ProgressBar2->setValue(100);
        }
      } catch (const std::exception& e) {
        error = e.what();
      } catch (...) {
      }
      mio->OnProgress = saved;
    }
    if (!ok) {
      ShowError(failure(target, error));
      return;
    }
    if (pages.empty())
      SetPaletteUnsaved(current, false);
    else
      for (const int32_t page : pages) SetPaletteUnsaved(page, false);
    return;
  }

  // One file for one selected image, numbered files otherwise.
  std::vector<std::pair<int32_t, std::string>> files;
  if (palette.SelectedCount() == 1) {
    files.emplace_back(current >= 0 ? current : palette.GetMultiSelectedImage(0), target);
  } else {
    const std::filesystem::path f(target);
    int k = 0;
    for (int32_t i = 0; i < palette.ImageCount(); ++i)
      if (palette.IsSelected(i))
        files.emplace_back(i, (f.parent_path() / (std::to_string(++k) + "_" + f.filename().string())).string());
    if (files.empty()) return;
    bool anyExists = false;
    for (const auto& file : files) anyExists = anyExists || PathExists(file.second);
    if (anyExists) {
      const std::string question = "Some of the files " + std::filesystem::path(files.front().second).filename().string() +
                                   " \xE2\x80\xA6 " + std::filesystem::path(files.back().second).filename().string() +
                                   " already exist. Replace them?";
      if (!confirmReplace(question)) return;
    }
  }
  ProgressBar2->setRange(0, static_cast<int>(files.size()));
  int done = 0;
  for (const auto& [index, name] : files) {
    applySettings(index);
    std::string error;
    if (!palette.SaveImageToFile(index, name, &error, files.size() == 1 ? movingBar : onWorker)) {
      // The first failure ends the command; what was written stays.
      ShowError(failure(name, error));
      return;
    }
    SetPaletteUnsaved(index, false);
    ProgressBar2->setValue(++done);
  }
}
