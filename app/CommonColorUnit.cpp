#include "app/CommonColorUnit.h"

#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/FormParts.h"
#include "app/MainUnit.h"
#include "platform/base/exceptions.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"
#include "processing/vizidadproc.h"
#include "views/vizidadview.h"

TCommonColorForm* CommonColorForm = nullptr;

namespace {

// The width the previews are made at (their height is the view's).
constexpr int32_t kPreviewWidth = 306;

// A 32-bit platform copy of any image (B, G, R, 255).
void CopyTo32(TIEBitmap& source, TBitmap& dest) {
  TIEBitmap converted;
  TIEBitmap* s = &source;
  if (source.PixelFormat() != ie24RGB) {
    converted.Assign(&source);
    if (!converted.SetPixelFormat(ie24RGB)) throw Exception("The image cannot be shown in colour");
    s = &converted;
  }
  const int32_t w = s->Width(), h = s->Height();
  dest.SetPixelFormat(pf32bit);
  dest.SetSize(w, h);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* in = s->GetScanline(y);
    uint8_t* out = dest.ScanLine(y);
    for (int32_t x = 0; x < w; ++x, in += 3, out += 4) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
      out[3] = 255;
    }
  }
}

// A copy of the alpha plane (nullptr for none).
std::unique_ptr<TIEBitmap> AlphaCopy(const TIEBitmap* alpha) {
  if (!alpha) return nullptr;
  auto a = std::make_unique<TIEBitmap>();
  a->Assign(const_cast<TIEBitmap*>(alpha));
  return a;
}

// The box of the Easel's selection, the whole image without one (or with one
// that misses the image); during a drag the box the drag has reached. GUI thread.
TRect SelectionBox(TVizidAdView& easel) {
  TIEBitmap* image = easel.IEBitmap();
  const int32_t w = image->Width(), h = image->Height();
  const TRect whole = Rect(0, 0, w, h);
  if (!easel.Selected() && !(easel.SelectionDragInProgress() && easel.GetSelectionPointCount() > 0)) return whole;
  // The getters name the last column and row.
  const TRect box = Rect(std::max(easel.GetSelectionLeft(), 0), std::max(easel.GetSelectionTop(), 0),
                         static_cast<int32_t>(std::min<int64_t>(int64_t{easel.GetSelectionRight()} + 1, w)),
                         static_cast<int32_t>(std::min<int64_t>(int64_t{easel.GetSelectionBottom()} + 1, h)));
  return box.Width() > 0 && box.Height() > 0 ? box : whole;
}

}  // namespace

// What the window works from, made on the worker: the Easel's image as a
// 32-bit backup (with what that cannot hold) and the preview of its selection.
struct TColourToolForm::TCopies {
  std::unique_ptr<TBitmap> Backup;
  std::unique_ptr<TIEBitmap> Original;
  std::unique_ptr<TIEBitmap> Alpha;
  TIEPixelFormat Format = ie24RGB;
  // The selection fitted into the preview's box, and its 32-bit copy.
  TIEBitmap Preview;
  std::unique_ptr<TBitmap> PreviewBase;

  // Any thread: the preview from box of image, fitted into boxHeight high.
  void MakePreview(TIEBitmap& image, const TRect& box, int32_t boxHeight) {
    if (box.Left == 0 && box.Top == 0 && box.Right == image.Width() && box.Bottom == image.Height()) {
      Preview.Assign(&image);
    } else if (Preview.Allocate(box.Width(), box.Height(), image.PixelFormat())) {
      image.CopyPaletteTo(&Preview);
      image.CopyRectTo(&Preview, box.Left, box.Top, 0, 0, box.Width(), box.Height());
    }
    if (Preview.Width() != box.Width() || Preview.Height() != box.Height())
      throw Exception("There is not enough memory for the preview of the image.");
    // Fitted into the view both ways: a thin image is not made 306 pixels
    // wide and thousands high.
    int32_t w = 0, h = 0;
    FitInBox(Preview.Width(), Preview.Height(), kPreviewWidth, std::max(1, boxHeight), w, h);
    if (w > 0 && h > 0) {
      std::unique_ptr<TVizidAdProc> proc = TVizidAdProc::CreateFromIEBitmap(&Preview);
      proc->AutoUndo = false;
      proc->Resample(w, h, rfNone);
    }
    PreviewBase = std::make_unique<TBitmap>();
    CopyTo32(Preview, *PreviewBase);
  }
};

QSlider* MakeColourTrackBar(QWidget* parent, const char* name, int minimum, int maximum, int tick, int value) {
  auto* t = new QSlider(Qt::Vertical, parent);
  t->setObjectName(QString::fromLatin1(name));
  t->setRange(minimum, maximum);
  t->setTickPosition(QSlider::TicksBothSides);
  t->setTickInterval(tick);
  t->setValue(value);
  return t;
}

QSpinBox* MakeColourSpinEdit(QWidget* parent, const char* name, int minimum, int maximum, int value) {
  auto* s = new QSpinBox(parent);
  s->setObjectName(QString::fromLatin1(name));
  s->setRange(minimum, maximum);
  s->setValue(value);
  // Typed numbers count as much as the arrows: the box takes what is typed
  // within its range, on Enter or when the box is left (a value taken at
  // each key would be written back over the text being typed).
  s->setKeyboardTracking(false);
  return s;
}

// ---------------------------------------------------------------------------
// What both windows share

TColourToolForm::TColourToolForm(QWidget* parent, const char* name, const char* caption, int width, int height,
                                 int previewHeight)
    : QDialog(parent) {
  setObjectName(QString::fromLatin1(name));
  setWindowTitle(QString::fromUtf8(caption));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  FixedGradientBack(this, width, height, 0xD9FFD9);

  PreviewImage = new TVizidAdView(this);
  PreviewImage->setGeometry(0, 0, 308, previewHeight);
  PreviewImage->SetBorderStyle(bsNone);
  PreviewImage->SetBackground(clWhite);
  PreviewImage->SetBackgroundStyle(iebsGradient);
  PreviewImage->SetGradientEndColor(0xD9FFD9);
  PreviewImage->SetAutoFit(true);
  // The preview is made from its base on every change: it keeps no undo.
  PreviewImage->GetProc()->AutoUndo = false;

  auto button = [this, width, height](const char* objectName, const char* text, int col, int row) {
    const int w = (width - 308 - 20) / 2;
    return FormButton(this, objectName, text, 314 + col * (w + 6), height - 64 + row * 32, w);
  };
  bt_PreviewCommonColor = button("bt_PreviewCommonColor", "Preview", 0, 0);
  bt_Restore = button("bt_Restore", "Restore", 1, 0);
  bt_AcceptCommonColor = button("bt_AcceptCommonColor", "Accept", 0, 1);
  bt_Cancel = button("bt_Cancel", "Cancel", 1, 1);
  connect(bt_PreviewCommonColor, &QPushButton::clicked, this, [this] { bt_PreviewCommonColorClick(); });
  connect(bt_Restore, &QPushButton::clicked, this, [this] { bt_RestoreClick(); });
  connect(bt_AcceptCommonColor, &QPushButton::clicked, this, [this] { bt_AcceptCommonColorClick(); });
  connect(bt_Cancel, &QPushButton::clicked, this, [this] { bt_CancelClick(); });
}

TColourToolForm::~TColourToolForm() = default;

void TColourToolForm::showEvent(QShowEvent* event) {
  // A window the window system shows again (after a minimise) is not a new opening.
  if (!event->spontaneous()) {
    if (QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
    FormShow();
  }
  QDialog::showEvent(event);
}

void TColourToolForm::Open() {
  if (!fShowing && MainForm && MainForm->BasicImage && !MainForm->BasicImage->IsEmpty()) MakeCopies();
  show();
  raise();
  activateWindow();
}

void TColourToolForm::OnWorker(const std::function<void()>& work) {
  fWorking = true;
  struct TDone {
    bool& working;
    ~TDone() { working = false; }
  } done{fWorking};
  MainForm->WaitForEaselWork(work);
}

void TColourToolForm::MakeCopies() {
  fPrepared.reset();
  TVizidAdView& view = *MainForm->BasicImage;
  TIEBitmap* easel = view.IEBitmap();
  const TRect box = SelectionBox(view);
  const int32_t boxHeight = PreviewImage->height();
  auto copies = std::make_unique<TCopies>();
  OnWorker([&] {
    TCopies& c = *copies;
    c.Format = easel->PixelFormat();
    c.Alpha = AlphaCopy(easel->HasAlphaChannel() ? easel->GetAlphaChannel() : nullptr);
    if (c.Format != ie24RGB) {
      // A 32-bit copy would not give this image back exactly.
      c.Original = std::make_unique<TIEBitmap>();
      c.Original->Assign(easel);
    }
    c.Backup = std::make_unique<TBitmap>();
    CopyTo32(*easel, *c.Backup);
    c.MakePreview(*easel, box, boxHeight);
  });
  fPrepared = std::move(copies);
}

void TColourToolForm::FormShow() {
  fShowing = true;
  fAccepted = false;
  fEaselChanged = false;
  if (!MainForm || !MainForm->BasicImage) return;
  if (!fPrepared) MakeCopies();
  std::unique_ptr<TCopies> c = std::move(fPrepared);
  fOriginalFormat = c->Format;
  fAlpha = std::move(c->Alpha);
  fOriginal = std::move(c->Original);
  fBackup = std::move(c->Backup);
  TakePreview(*c);
}

void TColourToolForm::TakePreview(TCopies& copies) {
  // Both small: the view's image and the base are the preview's size.
  PreviewImage->IEBitmap()->Assign(&copies.Preview);
  fPreviewBase = std::move(copies.PreviewBase);
  PreviewImage->Update();
  RefreshPreview();
}

void TColourToolForm::RebuildPreview() {
  if (!fPreviewBase || !MainForm || !MainForm->BasicImage || fWorking) return;
  TVizidAdView& view = *MainForm->BasicImage;
  TIEBitmap* easel = view.IEBitmap();
  const TRect box = SelectionBox(view);
  const int32_t boxHeight = PreviewImage->height();
  TCopies c;
  OnWorker([&] { c.MakePreview(*easel, box, boxHeight); });
  // The window may have closed meanwhile.
  if (fShowing) TakePreview(c);
}

void TColourToolForm::RebuildPreviewSoon() {
  if (fRebuildPosted || !fShowing) return;
  fRebuildPosted = true;
  // While a work of the window's or the main window's runs, a while later.
  const bool later = fWorking || (MainForm && MainForm->PaletteBusy());
  QTimer::singleShot(later ? 50 : 0, this, [this] {
    fRebuildPosted = false;
    if (!fShowing) return;
    if (fWorking || (MainForm && MainForm->PaletteBusy())) {
      RebuildPreviewSoon();
      return;
    }
    GuardedCall([this] {
      RebuildPreview();
      return true;
    });
  });
}

void TColourToolForm::RefreshPreview() {
  if (!fPreviewBase) return;
  PreviewImage->IEBitmap()->CopyFromTBitmap(fPreviewBase.get());
  ++fRefreshes;
  try {
    ApplyTo(*PreviewImage->GetProc());
  } catch (...) {
    PreviewImage->Update();
    throw;
  }
  PreviewImage->Update();
}

void TColourToolForm::TrackBarChanged() {
  TrackBarsToSpinEdits();
  RefreshPreview();
}

void TColourToolForm::PutBackupOnEasel(bool exact) {
  if (!fBackup || !MainForm || !MainForm->BasicImage) return;
  // Exactly the image the window found is there still: nothing to put back.
  if (exact && !fEaselChanged) return;
  TVizidAdView* easel = MainForm->BasicImage;
  TIEBitmap* image = easel->IEBitmap();
  OnWorker([&] { PutBackupInto(*image, exact); });
  fEaselChanged = !exact;
  easel->Update();
}

void TColourToolForm::PutBackupInto(TIEBitmap& image, bool exact) {
  if (!fBackup) return;
  if (exact && fOriginal) {
    image.Assign(fOriginal.get());
  } else {
    image.CopyFromTBitmap(fBackup.get());
    if (exact && image.PixelFormat() != fOriginalFormat) image.SetPixelFormat(fOriginalFormat);
  }
  if (fAlpha)
    image.ReplaceAlphaChannel(AlphaCopy(fAlpha.get()));
  else
    image.RemoveAlphaChannel(false);
}

void TColourToolForm::bt_PreviewCommonColorClick() {
  if (!fBackup || !MainForm || fWorking) return;
  MainForm->ShowBusyPanel();
  TBusyCursor busy;
  GuardedCall([this] {
    // A look at the result on the Easel: no undo step (Cancel and Restore
    // put the image back, "Accept" makes the step). The backup and the
    // settings go onto the Easel's image on the worker, through a component
    // of its own (the Easel's would refresh the view from there).
    TVizidAdView* view = MainForm->BasicImage;
    TIEBitmap* image = view->IEBitmap();
    const TColor background = view->Background();
    fEaselChanged = true;
    OnWorker([this, image, background, operation = Operation()] {
      PutBackupInto(*image, false);
      std::unique_ptr<TVizidAdProc> proc = TVizidAdProc::CreateFromIEBitmap(image);
      proc->AutoUndo = false;
      proc->SetBackground(background);
      operation(*proc);
    });
    view->Update();
    return true;
  });
  MainForm->BasicStatusPanel->hide();
}

void TColourToolForm::bt_RestoreClick() {
  if (!MainForm || fWorking) return;
  MainForm->ShowBusyPanel();
  fAccepted = false;
  ResetControls();
  GuardedCall([this] {
    PutBackupOnEasel(true);
    TrackBarChanged();
    return true;
  });
  MainForm->BasicStatusPanel->hide();
}

void TColourToolForm::bt_AcceptCommonColorClick() {
  if (!fBackup || !MainForm || fWorking) return;
  MainForm->ShowBusyPanel();
  TBusyCursor busy;
  fAccepted = true;
  // The image exactly as the window found it (not a preview) is the one
  // undo step; the settings (several operations) go on the working copy
  // through the main window's path for every change of the Easel.
  const bool done = GuardedCall([this] {
                      PutBackupOnEasel(true);
                      return true;
                    }) &&
                    MainForm->ChangeEaselImage([this, operation = Operation()](TVizidAdProc& proc) {
                      // On the worker: the backup and the settings read before.
                      PutBackupInto(*proc.IEBitmap(), false);
                      operation(proc);
                    });
  MainForm->BasicStatusPanel->hide();
  if (!done) {
    // The message has been shown; the window stays, the Easel as it was.
    fAccepted = false;
    GuardedCall([this] {
      PutBackupOnEasel(true);
      return true;
    });
    return;
  }
  this->done(1);
}

void TColourToolForm::bt_CancelClick() {
  fAccepted = false;
  done(2);
}

void TColourToolForm::FormCloseQuery() {
  if (!fShowing) return;
  fShowing = false;
  // The Easel's image back where no "Accept" changed it, and the working
  // copies let go, on the worker: freeing hundreds of megabytes takes time too.
  auto backup = std::move(fBackup);
  auto base = std::move(fPreviewBase);
  auto original = std::move(fOriginal);
  auto alpha = std::move(fAlpha);
  fPrepared.reset();
  const bool restore = !fAccepted && fEaselChanged && MainForm && MainForm->BasicImage;
  TIEBitmap* image = restore ? MainForm->BasicImage->IEBitmap() : nullptr;
  GuardedCall([&] {
    auto work = [&] {
      if (image) {
        if (original) {
          image->Assign(original.get());
        } else {
          image->CopyFromTBitmap(backup.get());
          if (image->PixelFormat() != fOriginalFormat) image->SetPixelFormat(fOriginalFormat);
        }
        if (alpha)
          image->ReplaceAlphaChannel(std::move(alpha));
        else
          image->RemoveAlphaChannel(false);
      }
      backup.reset();
      original.reset();
      alpha.reset();
    };
    if (MainForm && MainForm->BasicImage && !MainForm->PaletteBusy())
      OnWorker(work);
    else
      work();
    return true;
  });
  fEaselChanged = false;
  if (image) MainForm->BasicImage->Update();
  if (MainForm) MainForm->ApplyDisabledLook(false);
  PreviewImage->Blank();
}

void TColourToolForm::CancelIfShowing() {
  if (fShowing) bt_CancelClick();
}

void TColourToolForm::done(int result) {
  if (fWorking) return;
  FormCloseQuery();
  QDialog::done(result);
}

void TColourToolForm::reject() { bt_CancelClick(); }

// ---------------------------------------------------------------------------
// Common Color Correction

TCommonColorForm::TCommonColorForm(QWidget* parent)
    : TColourToolForm(parent, "CommonColorForm", "Common Color Correction", 535, 303, 303) {
  PreviewImage->setObjectName(QStringLiteral("CommonColorImage"));
  const struct {
    const char* caption;
    QSlider** track;
    const char* trackName;
    int minimum, maximum, tick, value;
  } columns[] = {
      {"Brightness", &tb_Brightness, "tb_Brightness", -100, 100, 10, 0},
      {"Contrast", &tb_Contrast, "tb_Contrast", -100, 100, 10, 0},
      {"Saturation", &tb_Saturation, "tb_Saturation", -100, 100, 10, 0},
      {"Gamma", &tb_Gamma, "tb_Gamma", 1, 600, 20, 100},
  };
  for (int i = 0; i < 4; ++i) {
    const int x = 312 + i * 55;
    auto* label = new QLabel(QString::fromLatin1(columns[i].caption), this);
    label->setAlignment(Qt::AlignCenter);
    label->setGeometry(x, 4, 55, 16);
    QFont small = label->font();
    small.setPointSize(7);
    label->setFont(small);
    *columns[i].track = MakeColourTrackBar(this, columns[i].trackName, columns[i].minimum, columns[i].maximum,
                                           columns[i].tick, columns[i].value);
    (*columns[i].track)->setGeometry(x + 12, 22, 30, 178);
  }
  se_Brightness = MakeColourSpinEdit(this, "se_Brightness", -100, 100, 0);
  se_Contrast = MakeColourSpinEdit(this, "se_Contrast", -100, 100, 0);
  se_Saturation = MakeColourSpinEdit(this, "se_Saturation", -100, 100, 0);
  se_Gamma = new QDoubleSpinBox(this);
  se_Gamma->setObjectName(QStringLiteral("se_Gamma"));
  se_Gamma->setDecimals(2);
  se_Gamma->setRange(0.01, 6.0);
  se_Gamma->setSingleStep(0.01);
  se_Gamma->setValue(1.0);
  se_Gamma->setKeyboardTracking(false);
  QAbstractSpinBox* spins[] = {se_Brightness, se_Contrast, se_Saturation, se_Gamma};
  for (int i = 0; i < 4; ++i) spins[i]->setGeometry(312 + i * 55 + 1, 204, 53, 24);

  for (QSlider* t : {tb_Brightness, tb_Contrast, tb_Saturation, tb_Gamma})
    connect(t, &QSlider::valueChanged, this, [this] { tb_BrightnessChange(); });
  connect(se_Brightness, &QSpinBox::valueChanged, this, [this] { se_BrightnessChange(); });
  connect(se_Contrast, &QSpinBox::valueChanged, this, [this] { se_ContrastChange(); });
  connect(se_Saturation, &QSpinBox::valueChanged, this, [this] { se_SaturationChange(); });
  connect(se_Gamma, &QDoubleSpinBox::valueChanged, this, [this] { se_GammaChange(); });
}

// A spin edit moves its track bar, whose change event refreshes the preview once.
void TCommonColorForm::se_BrightnessChange() { tb_Brightness->setValue(se_Brightness->value()); }
void TCommonColorForm::se_ContrastChange() { tb_Contrast->setValue(se_Contrast->value()); }
void TCommonColorForm::se_SaturationChange() { tb_Saturation->setValue(se_Saturation->value()); }
void TCommonColorForm::se_GammaChange() {
  tb_Gamma->setValue(static_cast<int>(std::nearbyint(se_Gamma->value() * 100)));
}

void TCommonColorForm::TrackBarsToSpinEdits() {
  const QSignalBlocker b1(se_Brightness), b2(se_Contrast), b3(se_Saturation), b4(se_Gamma);
  se_Brightness->setValue(tb_Brightness->value());
  se_Contrast->setValue(tb_Contrast->value());
  se_Saturation->setValue(tb_Saturation->value());
  se_Gamma->setValue(tb_Gamma->value() / 100.0);
}

void TCommonColorForm::ResetControls() {
  const QSignalBlocker b1(tb_Brightness), b2(tb_Contrast), b3(tb_Saturation), b4(tb_Gamma);
  tb_Brightness->setValue(0);
  tb_Contrast->setValue(0);
  tb_Saturation->setValue(0);
  tb_Gamma->setValue(100);
  TrackBarsToSpinEdits();
}

std::function<void(TVizidAdProc& proc)> TCommonColorForm::Operation() {
  const int brightness = tb_Brightness->value(), contrast = tb_Contrast->value(), saturation = tb_Saturation->value();
  const double gamma = tb_Gamma->value() / 100.0;
  return [=](TVizidAdProc& proc) {
    proc.AdjustBrightnessContrastSaturation(brightness, contrast, saturation);
    // Red, green and blue.
    proc.GammaCorrect(gamma, 7);
  };
}

void CreateCommonColorForm() {
  CommonColorForm = new TCommonColorForm(MainForm);
  if (MainForm)
    MainForm->EaselTools.ShowCommonColor = [] {
      if (CommonColorForm) CommonColorForm->Open();
    };
}

void FreeCommonColorForm() {
  if (MainForm) MainForm->EaselTools.ShowCommonColor = nullptr;
  if (CommonColorForm) CommonColorForm->CancelIfShowing();
  delete CommonColorForm;
  CommonColorForm = nullptr;
}
