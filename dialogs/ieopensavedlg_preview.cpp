// The open dialog's preview panel: the selected file decoded at the view's
// size, or a strip of its frames that can be played, a zoom list, a window
// of its own for the image, a switch for previewing and the information
// labels. Only regular files are previewed: a named pipe, a socket or a
// device would block the dialog or tell nothing.
//
// Nothing of the file is parsed in the dialog's process: the first image and
// its record (the frame count included) come from a decoder process, waited
// for on a worker thread while the window goes on answering; a newer
// selection cancels the read. The strip's frames are read the same way by
// the strip's loaders as they come into view, each made to fit its cell
// where it was decoded.
#include "dialogs/ieopensavedlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "core/iebitmap.h"
#include "core/ieicc.h"
#include "core/ieparams.h"
#include "core/ieplatformutils.h"
#include "core/iestreams.h"
#include "formats/iewic.h"
#include "io/iedecoderload.h"
#include "io/iedetect.h"
#include "io/iefileformats.h"
#include "io/iemio.h"
#include "io/ieiounit.h"
#include "io/vizidadio.h"
#include "platform/base/threads.h"
#include "views/iemview.h"
#include "views/ievect.h"
#include "views/iewindowutils.h"

namespace {

// The preview's background colour and style.
constexpr TColor kPreviewBackground = clBtnFace;
constexpr TIEBackgroundStyle kPreviewBackgroundStyle = iebsChessboard;
constexpr int32_t kChessboardCell = 12;
// Extensions whose files always show as a strip of frames.
const char* const kMediaExtensions[] = {"mpg", "mpeg", "wmv", "avi"};
// The strip's cells between plays.
constexpr int32_t kStripThumbWidth = 175, kStripThumbHeight = 189;

QString Q(const std::string& s) { return QString::fromStdString(s); }

std::string LowerText(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A number of bytes in bytes below 1024, else in whole kilobytes.
std::string ByteText(int64_t bytes, TMsgLanguage language) {
  if (bytes >= 1024) return std::to_string(bytes / 1024) + " " + IEGetMessage(144, language);
  return std::to_string(bytes) + " " + IEGetMessage(142, language);
}

std::string Trimmed(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// The 16 x 16 glyphs of the two tool buttons.
QPixmap PreviewGlyph() {
  QPixmap p(16, 16);
  p.fill(Qt::transparent);
  QPainter g(&p);
  // A page with a folded corner and lines of text...
  g.setPen(QColor(0, 0, 0));
  g.setBrush(QColor(255, 255, 255));
  g.drawPolygon(QPolygon({QPoint(1, 0), QPoint(8, 0), QPoint(11, 3), QPoint(11, 14), QPoint(1, 14)}));
  g.setPen(QColor(128, 128, 128));
  for (int y = 4; y <= 10; y += 2) g.drawLine(3, y, 8, y);
  // ...under a magnifying glass.
  g.setPen(QPen(QColor(0, 0, 128), 1));
  g.setBrush(QColor(192, 255, 255, 200));
  g.drawEllipse(QRect(6, 5, 6, 6));
  g.setPen(QPen(QColor(128, 64, 0), 2));
  g.drawLine(12, 11, 15, 14);
  return p;
}

QPixmap PlayGlyph() {
  QPixmap p(16, 16);
  p.fill(Qt::transparent);
  QPainter g(&p);
  g.setPen(QColor(0, 0, 0));
  g.setBrush(Qt::NoBrush);
  g.drawRect(1, 1, 13, 13);
  g.setRenderHint(QPainter::Antialiasing);
  g.setBrush(QColor(0, 128, 0));
  g.drawPolygon(QPolygon({QPoint(5, 4), QPoint(11, 8), QPoint(5, 12)}));
  return p;
}

QLabel* NewLabel(QWidget* parent, const char* name, int top) {
  auto* l = new QLabel(parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setGeometry(6, top, 157, 23);
  return l;
}

// Sets a label's text, its width following the text as an auto-size label's
// does (never below its first width).
void SetLabelText(QLabel* label, const std::string& text) {
  label->setText(Q(text));
  label->resize(std::max(157, label->sizeHint().width()), 23);
}

// The override cursor for the life of a preview, restored on every path.
struct THourglass {
  THourglass() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~THourglass() { QApplication::restoreOverrideCursor(); }
  THourglass(const THourglass&) = delete;
  THourglass& operator=(const THourglass&) = delete;
};

// Empties the frame strip. One without items is left as it is: emptying
// makes its stores anew (temporary files), for nothing.
void ClearStrip(TVizidAdMView& strip) {
  if (strip.ImageCount() > 0) strip.Clear();
}

bool GIFReadable() {
  const TIEFileFormatInfo* e = FindFileFormatInfo(ioGIF);
  return e && e->ReadFunction.load() != nullptr;
}

}  // namespace

// One read of the panel: the selection's first image in a decoder process,
// on a thread of its own.
struct TIEPreviewLoad {
  std::string Name;
  bool ParamsOnly = false;
  // A frame of the strip read for the separate window (-1: the panel's read).
  int32_t Frame = -1;
  // The size the image is read to fit.
  int32_t Width = 0, Height = 0;
  std::atomic<bool> Cancel{false};
  std::atomic<bool> Done{false};
  std::thread Thread;
  // The outcome, written by the thread before Done.
  bool Ok = false;
  TIEBitmap Image;
  TIOParamsVals Record;
};

namespace {

// Joins the reads that ended (all of them with every, after cancelling them:
// a cancelled read ends with its decoder at once).
void JoinPreviewLoads(std::vector<std::shared_ptr<TIEPreviewLoad>>& loads, bool every) {
  for (auto it = loads.begin(); it != loads.end();) {
    TIEPreviewLoad& l = **it;
    if (every) l.Cancel.store(true);
    if (every || l.Done.load()) {
      if (l.Thread.joinable()) l.Thread.join();
      it = loads.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

TOpenVizidAdDialog::~TOpenVizidAdDialog() {
  // The window kept between runs goes with the component (and writes the
  // toolkit's file dialog settings then, once).
  delete fWindow.data();
  if (fBusyCursor) QApplication::restoreOverrideCursor();
  JoinPreviewLoads(fLoads, true);
}

// ---------------------------------------------------------------------------
// The texts

std::string IEPreviewColorCount(int32_t SamplesPerPixel, int32_t BitsPerSample) {
  if (SamplesPerPixel == 4 && BitsPerSample == 8) return "16777216";
  const int64_t bits = static_cast<int64_t>(SamplesPerPixel) * BitsPerSample;
  if (bits >= 0 && bits <= 30) return std::to_string(int64_t{1} << bits);
  return "2^" + std::to_string(bits);
}

int64_t IEPreviewMemoryEstimate(int32_t Width, int32_t Height, int32_t SamplesPerPixel, int32_t BitsPerSample) {
  const int64_t b = (SamplesPerPixel == 1 && BitsPerSample == 1) ? 1 : 24;
  const int64_t w = std::max<int32_t>(Width, 0), h = std::max<int32_t>(Height, 0);
  return h * 4 * ((w * b + 31) / 32);
}

TIEPreviewInfoTexts IEPreviewInfoTexts(const TIOParamsVals* P, int64_t FileSize, int32_t FrameCount,
                                       TMsgLanguage Language) {
  TIEPreviewInfoTexts t;
  if (!P) return t;
  const auto msg = [Language](int n) { return IEGetMessage(n, Language); };
  std::string size;
  if (P->OriginalWidth >= 1 && P->OriginalHeight >= 1)
    size = std::to_string(P->OriginalWidth) + " x " + std::to_string(P->OriginalHeight) + " " + msg(139);
  if (FrameCount > 1) size += "   " + std::to_string(FrameCount) + " " + msg(140);
  t.PicLabel1 = Trimmed(size);
  t.PicLabel3 = std::to_string(P->DpiX) + " x " + std::to_string(P->DpiY) + " " + msg(143);
  t.PicLabel2 = IEPreviewColorCount(P->SamplesPerPixel, P->BitsPerSample) + " " + msg(58) + " (" +
                std::to_string(static_cast<int64_t>(P->SamplesPerPixel) * P->BitsPerSample) + " " + msg(141) + ")";
  t.InfoLabel2 = msg(126) + ": " + ByteText(FileSize, Language) + "   " + msg(127) + ": " +
                 ByteText(IEPreviewMemoryEstimate(P->OriginalWidth, P->OriginalHeight, P->SamplesPerPixel,
                                                  P->BitsPerSample),
                          Language);
  t.InfoLabel1 = FileFormatDescription(*P);
  return t;
}

std::string IEFirstQuotedName(const std::string& Text) {
  const size_t slash = Text.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : Text.substr(0, slash + 1);
  const std::string names = (slash == std::string::npos ? Text : Text.substr(slash + 1)) + " ";
  if (names.empty() || names.front() != '"') return {};
  std::string name;
  bool quoted = false;
  for (char c : names) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (c == ' ' && !quoted) break;
    name += c;
  }
  return folder + name;
}

// ---------------------------------------------------------------------------
// The controls

void TOpenVizidAdDialog::CreatePreviewControls() {
  fPanelHolder = std::make_unique<QWidget>();
  const auto panel = [this](const char* name) {
    auto* p = new QFrame(fPanelHolder.get());
    p->setObjectName(QString::fromLatin1(name));
    p->setFrameShape(QFrame::NoFrame);
    p->setGeometry(204, 5, 169, 200);
    return p;
  };
  InfoPanel = panel("InfoPanel");
  InfoLabel1 = NewLabel(InfoPanel, "InfoLabel1", 6);
  InfoLabel2 = NewLabel(InfoPanel, "InfoLabel2", 29);
  AdvancedButton = new QPushButton(InfoPanel);
  AdvancedButton->setObjectName(QStringLiteral("AdvancedButton"));
  AdvancedButton->setGeometry(ShowPlacesBar ? 474 : 333, 0, 75, 23);
  AdvancedButton->hide();
  PreviewCheck = new QCheckBox(InfoPanel);
  PreviewCheck->setObjectName(QStringLiteral("PreviewCheck"));
  PreviewCheck->setGeometry(195, 24, 130, 23);
  PreviewCheck->setChecked(true);
  PreviewCheck->hide();
  QObject::connect(PreviewCheck, &QCheckBox::clicked, PreviewCheck,
                   [this] { IEGuardedHandler([this] { PreviewCheckClick(); }); });
  // The panel keeps its controls' bounds: the layout gives it at least their extent.
  InfoPanel->setMinimumSize(std::max(333, 474) + 75 + 6, 58);

  PicturePanel = panel("PicturePanel");
  PicLabel1 = NewLabel(PicturePanel, "PicLabel1", 260);
  PicLabel2 = NewLabel(PicturePanel, "PicLabel2", 283);
  PicLabel3 = NewLabel(PicturePanel, "PicLabel3", 306);
  ZoomCombo = new QComboBox(PicturePanel);
  ZoomCombo->setObjectName(QStringLiteral("ZoomCombo"));
  ZoomCombo->setGeometry(6, 5, 70, 21);
  ZoomCombo->setToolTip(QStringLiteral("Zoom"));
  QObject::connect(ZoomCombo, &QComboBox::activated, ZoomCombo,
                   [this] { IEGuardedHandler([this] { ApplyPreviewZoom(); }); });
  PreviewButton = new QToolButton(PicturePanel);
  PreviewButton->setObjectName(QStringLiteral("PreviewButton"));
  PreviewButton->setGeometry(110, 5, 23, 22);
  PreviewButton->setAutoRaise(true);
  PreviewButton->setEnabled(false);
  PreviewButton->setIcon(QIcon(PreviewGlyph()));
  QObject::connect(PreviewButton, &QToolButton::clicked, PreviewButton,
                   [this] { IEGuardedHandler([this] { PreviewClick(); }); });
  PlayButton = new QToolButton(PicturePanel);
  PlayButton->setObjectName(QStringLiteral("PlayButton"));
  PlayButton->setGeometry(85, 5, 23, 22);
  PlayButton->setAutoRaise(true);
  PlayButton->setCheckable(true);
  PlayButton->setEnabled(false);
  PlayButton->setIcon(QIcon(PlayGlyph()));
  QObject::connect(PlayButton, &QToolButton::clicked, PlayButton,
                   [this] { IEGuardedHandler([this] { PlayClick(); }); });

  VizidAdView = new TVizidAdVect(PicturePanel);
  VizidAdView->setObjectName(QStringLiteral("VizidAdView"));
  VizidAdView->setGeometry(6, 36, 233, 217);
  VizidAdView->setCursor(Qt::ArrowCursor);
  VizidAdView->SetMouseInteract(miScroll);
  VizidAdView->SetBackground(kPreviewBackground);
  VizidAdView->SetBackgroundStyle(kPreviewBackgroundStyle);
  VizidAdView->SetChessboardStyle(kChessboardCell, bsSolid);
  VizidAdView->SetBorderStyle(bsSingle);
  VizidAdView->SetCenter(true);
  VizidAdView->SetZoomFilter(rfFastLinear);
  VizidAdView->DelayZoomFilter = false;
  VizidAdView->SetEnableAlphaChannel(true);
  VizidAdView->OnDblClick = [this](TObject*) { IEGuardedHandler([this] { PreviewClick(); }); };
  // What the preview shows is the file's own colours: no output profile.
  if (TVizidAdIO* io = VizidAdView->GetIO()) io->Params().GetOutputICCProfile()->Clear();
  // Nothing chosen yet: the background, not the view's first (black) image.
  VizidAdView->Blank();

  VizidAdMView = new TVizidAdMView(PicturePanel);
  VizidAdMView->setObjectName(QStringLiteral("VizidAdMView"));
  VizidAdMView->setGeometry(6, 36, 233, 217);
  VizidAdMView->setCursor(Qt::ArrowCursor);
  VizidAdMView->SetBorderStyle(bsSingle);
  VizidAdMView->SetMouseInteract(mmiScroll | mmiSelect);
  VizidAdMView->SetScrollBars(ssHorizontal);
  VizidAdMView->SetKeyInteract(mkiMoveSelected);
  VizidAdMView->SetThumbHeight(kStripThumbHeight);
  VizidAdMView->SetThumbWidth(kStripThumbWidth);
  VizidAdMView->SetHorizBorder(4);
  VizidAdMView->SetVertBorder(4);
  VizidAdMView->SetBackground(kPreviewBackground);
  VizidAdMView->EnableAlphaChannel = true;
  VizidAdMView->BackgroundStyle = kPreviewBackgroundStyle;
  VizidAdMView->FillThumbnail = false;
  VizidAdMView->SetStyle(iemsFlat);
  VizidAdMView->ChessboardSize = kChessboardCell;
  VizidAdMView->ChessboardBrushStyle = bsSolid;
  VizidAdMView->SoftShadow.Enabled = true;
  // A frame comes at most at its cell's size, as its decoder made it: a strip
  // of huge frames costs the dialog its cells.
  VizidAdMView->FitReadsToCells = true;
  // What the strip lets go of (a frame's block, the stores of the frames
  // emptied, whose temporary files a busy disk takes long to close) goes on
  // the releaser's thread, not the dialog's.
  VizidAdMView->SetOnDropBlock([](std::shared_ptr<void> block) {
    BackgroundReleaser().Release([block = std::move(block)]() mutable { block.reset(); });
  });
  VizidAdMView->OnImageSelect = [this](TObject*, int32_t idx) { IEGuardedHandler([this, idx] { FrameSelect(idx); }); };
  VizidAdMView->OnAllDisplayed = [this](TObject*) { IEGuardedHandler([this] { FramesDisplayed(); }); };
  VizidAdMView->hide();

  ProgressBar = new QProgressBar(VizidAdView);
  ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
  ProgressBar->setGeometry(0, 90, 227, 19);
  ProgressBar->setRange(0, 100);
  ProgressBar->hide();
  // Progress moves the bar and repaints it; no events are handled meanwhile.
  const auto progress = [this](TObject*, int per) {
    ProgressBar->setValue(std::clamp(per, 0, 100));
    if (ProgressBar->isVisible()) ProgressBar->repaint();
  };
  VizidAdView->SetOnProgress(progress);
  VizidAdMView->SetOnProgress(progress);

  // The panel holds the view and the labels under it at their bounds.
  PicturePanel->setMinimumSize(6 + 233 + 6, 306 + 23 + 6);
  ApplyLanguage();
}

void TOpenVizidAdDialog::ApplyLanguage() {
  PreviewButton->setToolTip(Q(IEGetMessage(0, MsgLanguage)));
  PreviewCheck->setText(Q(IEGetMessage(0, MsgLanguage)));
  AdvancedButton->setText(Q(IEGetMessage(45, MsgLanguage) + "..."));
  PlayButton->setToolTip(Q(IEGetMessage(87, MsgLanguage)));
}

void TOpenVizidAdDialog::SetAlwaysAnimate(bool v) {
  fAlwaysAnimate = v;
  if (v) ShowAllFrames = true;
}

void TOpenVizidAdDialog::SetPreviewBorderStyle(TIEDBorderStyle v) {
  fPreviewBorderStyle = v;
  switch (v) {
    case iepsDefault:
      VizidAdView->SetBackgroundStyle(iebsSolid);
      VizidAdView->SetBorderStyle(bsSingle);
      break;
    case iepsCropped:
      VizidAdView->SetBackgroundStyle(iebsCropped);
      VizidAdView->SetBorderStyle(bsNone);
      break;
    case iepsCropShadow:
      VizidAdView->SetBackgroundStyle(iebsCropShadow);
      VizidAdView->SetBorderStyle(bsNone);
      break;
    case iepsSoftShadow:
      VizidAdView->SetBackgroundStyle(iebsSoftShadow);
      VizidAdView->SetBorderStyle(bsNone);
      break;
  }
}

TResampleFilter TOpenVizidAdDialog::ZoomFilter() const { return VizidAdView->ZoomFilter(); }

void TOpenVizidAdDialog::SetZoomFilter(TResampleFilter v) { VizidAdView->SetZoomFilter(v); }

std::string TOpenVizidAdDialog::GetFolderAndEditText() const {
  if (!Handle()) return {};
  std::string folder = QFile::encodeName(Handle()->directory().absolutePath()).toStdString();
  if (folder.empty() || folder.back() != '/') folder += '/';
  std::string text;
  if (auto* edit = Handle()->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
    text = QFile::encodeName(edit->text()).toStdString();
  return folder + text;
}

// ---------------------------------------------------------------------------
// Placing the panels

void TOpenVizidAdDialog::PlacePreviewPanels() {
  auto* grid = Handle() ? qobject_cast<QGridLayout*>(Handle()->layout()) : nullptr;
  if (!grid) return;
  if (PreviewEnabled) {
    // Right of the file list.
    grid->addWidget(PicturePanel, 1, fPictureColumn, 1, 1);
    PicturePanel->show();
    ZoomCombo->clear();
    ZoomCombo->addItem(Q(IEGetMessage(145, MsgLanguage)), 0);
    for (int z : {25, 50, 75, 100, 125, 150, 175, 200, 300, 400})
      ZoomCombo->addItem(QString::number(z) + QLatin1Char('%'), z);
    ZoomCombo->setCurrentIndex(0);
    VizidAdView->SetBackground(kPreviewBackground);
    VizidAdView->SetCenter(true);
    PlayButton->setChecked(false);
    PlayButton->setEnabled(false);
    VizidAdMView->SetPlaying(false);
  }
  if (ExtendedDialog && (PreviewEnabled || !AdvancedButton->isHidden())) {
    // Under everything, across the window (without previews only for the
    // advanced button: its labels would stay empty).
    grid->addWidget(InfoPanel, fInfoRow, 0, 1, -1);
    InfoPanel->show();
  }
  // Without the information panel the picture's labels and zoom list go too.
  for (QWidget* w : {static_cast<QWidget*>(PicLabel1), static_cast<QWidget*>(PicLabel2),
                     static_cast<QWidget*>(PicLabel3), static_cast<QWidget*>(ZoomCombo)})
    w->setVisible(ExtendedDialog);
}

void TOpenVizidAdDialog::TakeBackPreviewPanels() {
  for (QWidget* w : {static_cast<QWidget*>(PicturePanel), static_cast<QWidget*>(InfoPanel)}) {
    if (!w || w->parentWidget() == fPanelHolder.get()) continue;
    if (QLayout* l = w->parentWidget()->layout()) l->removeWidget(w);
    w->setParent(fPanelHolder.get());
  }
}

void TOpenVizidAdDialog::DoShow() {
  PlacePreviewPanels();
  TIECommonDialog::DoShow();
}

void TOpenVizidAdDialog::DoClose() {
  struct TTakeBack {
    TOpenVizidAdDialog& d;
    ~TTakeBack() { d.TakeBackPreviewPanels(); }
  } takeBack{*this};
  TIECommonDialog::DoClose();
  // Playing stops, the strip, the view and the labels empty.
  ClearPreview();
  QToolTip::hideText();
}

// ---------------------------------------------------------------------------
// Previewing

void TOpenVizidAdDialog::ShowImageInfo(const TIOParamsVals* Params) {
  const TIEPreviewInfoTexts t = IEPreviewInfoTexts(Params, fPreviewFileSize, fPreviewFrameCount, MsgLanguage);
  SetLabelText(PicLabel1, t.PicLabel1);
  SetLabelText(PicLabel2, t.PicLabel2);
  SetLabelText(PicLabel3, t.PicLabel3);
  SetLabelText(InfoLabel1, t.InfoLabel1);
  SetLabelText(InfoLabel2, t.InfoLabel2);
}

void TOpenVizidAdDialog::ClearPreview() {
  CancelPreviewLoad();
  SetLabelText(InfoLabel1, {});
  SetLabelText(InfoLabel2, {});
  PreviewButton->setEnabled(false);
  ZoomCombo->setEnabled(false);
  VizidAdView->Blank();
  SetLabelText(PicLabel1, {});
  SetLabelText(PicLabel2, {});
  SetLabelText(PicLabel3, {});
  VizidAdMView->SetPlaying(false);
  VizidAdMView->SoftShadow.Enabled = true;
  ClearStrip(*VizidAdMView);
  PlayButton->setChecked(false);
  PlayButton->setEnabled(false);
}

void TOpenVizidAdDialog::DoSelectionChange() {
  if (fPreviewBusy) {
    // A change from inside a preview (an OnPreviewFile handler): previewed
    // when the running one ends.
    fPreviewPending = true;
    return;
  }
  if (!PreviewEnabled) {
    if (OnSelectionChange) OnSelectionChange(this);
    return;
  }
  fPreviewBusy = true;
  struct TRelease {
    TOpenVizidAdDialog& d;
    ~TRelease() { d.fPreviewBusy = false; }
  } release{*this};
  do {
    fPreviewPending = false;
    PreviewSelection();
    if (OnSelectionChange) OnSelectionChange(this);
  } while (fPreviewPending);
}

void TOpenVizidAdDialog::PreviewSelection() {
  std::string name;
  if (Options & ofAllowMultiSelect) name = IEFirstQuotedName(GetFolderAndEditText());
  if (name.empty()) name = GetFilePath();
  fPreviewName = name;

  bool valid = IEFileExistsW(name) && IEIsRegularFileW(name);
  if (valid) {
    try {
      fPreviewFileSize = std::max<int64_t>(IEGetFileSize(name), 0);
      if (!OnPreviewFile) {
        // Read on a worker; the panel fills when the decoder answers.
        StartPreviewLoad(name, !PreviewCheck->isChecked());
        return;
      }
      if (!PreviewCheck->isChecked()) {
        TVizidAdIO* io = VizidAdView->GetIO();
        OnPreviewFile(this, VizidAdView, name, true);
        fPreviewFrameCount = 1;
        ShowImageInfo(io->Params().FileType != ioUnknown ? &io->Params() : nullptr);
      } else {
        valid = PreviewImage(name);
      }
    } catch (...) {
      // Not previewable; nothing is reported.
      valid = false;
    }
  }
  if (!valid) ClearPreview();
}

void TOpenVizidAdDialog::CancelPreviewLoad() {
  if (fLoading) fLoading->Cancel.store(true);
  fLoading.reset();
  if (fBusyCursor) {
    QApplication::restoreOverrideCursor();
    fBusyCursor = false;
  }
  if (ProgressBar) {
    ProgressBar->hide();
    ProgressBar->setRange(0, 100);
  }
  JoinPreviewLoads(fLoads, false);
}

void TOpenVizidAdDialog::StartPreviewLoad(const std::string& Name, bool ParamsOnly) {
  // Decode no more than the view shows; for the labels alone, a pixel (the
  // decoder makes the image fit whatever its reader gave).
  const int32_t showWidth = ParamsOnly ? 1 : std::max(VizidAdView->ToDevice(VizidAdView->width()), 1);
  const int32_t showHeight = ParamsOnly ? 1 : std::max(VizidAdView->ToDevice(VizidAdView->height()), 1);
  // The file already on its way, read the same way, goes on: the dialog
  // tells of a selection for each of its own steps (several for one typed
  // name), and each new read would end the running one's decoder.
  if (fLoading && fLoading->Frame < 0 && !fLoading->Cancel.load() && fLoading->Name == Name &&
      fLoading->ParamsOnly == ParamsOnly && fLoading->Width == showWidth && fLoading->Height == showHeight)
    return;
  CancelPreviewLoad();
  // What the panel showed belongs to another file: it empties at once.
  VizidAdView->SetBackground(kPreviewBackground);
  VizidAdView->Blank();
  VizidAdView->RemoveAllObjects();
  VizidAdView->LayersClear();
  VizidAdMView->SetPlaying(false);
  VizidAdMView->SoftShadow.Enabled = true;
  ClearStrip(*VizidAdMView);
  PlayButton->setChecked(false);
  PlayButton->setEnabled(false);
  PreviewButton->setEnabled(false);
  auto load = std::make_shared<TIEPreviewLoad>();
  load->Name = Name;
  load->ParamsOnly = ParamsOnly;
  load->Width = showWidth;
  load->Height = showHeight;
  RunPreviewLoad(load, showWidth, showHeight, VizidAdView);
}

void TOpenVizidAdDialog::RunPreviewLoad(const std::shared_ptr<TIEPreviewLoad>& load, int32_t width, int32_t height,
                                        QWidget* barParent) {
  const std::vector<std::string> options = {
      "Width=" + std::to_string(width), "Height=" + std::to_string(height), "JPEG_Scale=0", "RAW_HalfSize=1",
      "RAW_UseEmbeddedPreview=1", "UseEmbeddedThumbnail=1"};
  // The answer goes to the GUI thread through the panel (gone with the dialog,
  // whose destructor joins the thread first).
  QPointer<QFrame> panel = PicturePanel;
  load->Thread = std::thread([this, load, options, width, height, panel] {
    TIEDecoderSource source;
    source.FileName = load->Name;
    std::string why;
    load->Ok = IELoadFittedInDecoder(source, options, std::max(load->Frame, 0), width, height, load->Image,
                                     load->Record, why, &load->Cancel);
    load->Done.store(true);
    if (load->Cancel.load()) return;
    // Posted through the program's own queue, which orders the read's results
    // before their use for every checker; the panel is looked at on the GUI
    // thread only.
    PostToGuiThread([this, load, panel] {
      if (!panel) return;
      IEGuardedHandler([this, load] { PreviewLoaded(load); });
    });
  });
  fLoading = load;
  fLoads.push_back(load);
  // Work goes on: the busy cursor (the window still answers), the bar in the view.
  QApplication::setOverrideCursor(Qt::BusyCursor);
  fBusyCursor = true;
  ProgressBar->setParent(barParent);
  ProgressBar->setGeometry(0, 90, 227, 19);
  ProgressBar->setRange(0, 0);
  ProgressBar->show();
}

void TOpenVizidAdDialog::PreviewLoaded(const std::shared_ptr<TIEPreviewLoad>& Load) {
  // A read a newer selection (or a close) cancelled shows nothing.
  if (Load != fLoading || Load->Cancel.load()) return;
  CancelPreviewLoad();
  if (Load->Frame >= 0) {
    FrameLoaded(Load);
    return;
  }
  if (!Load->Ok) {
    ClearPreview();
    return;
  }
  TIOParamsVals& record = Load->Record;
  const TIEFileFormatId type = record.FileType;
  const int32_t count = std::max(record.ImageCount, 1);
  const std::string ext = LowerText(IEExtractFileExtW(Load->Name, true));
  const std::string bare = ext.empty() ? ext : ext.substr(1);
  const bool media = std::find(std::begin(kMediaExtensions), std::end(kMediaExtensions), bare) !=
                     std::end(kMediaExtensions);
  const bool multi = type == ioGIF || type == ioTIFF || type == ioICO || type == ioDCX || type == ioDICOM ||
                     type == ioHDP || type == ioAVI || media;
  fPreviewFrameCount = multi ? count : 1;
  if (Load->ParamsOnly) {
    ShowImageInfo(type != ioUnknown || media ? &record : nullptr);
    return;
  }
  const bool strip =
      ShowAllFrames && (type == ioAVI || type == ioDCX || media || (type == ioGIF && GIFReadable() && count > 1) ||
                        (type == ioTIFF && count > 1) || (type == ioDICOM && count > 1) ||
                        (type == ioHDP && IEWICAvailable() && count > 1));
  if (strip) {
    VizidAdMView->SetThumbWidth(kStripThumbWidth);
    VizidAdMView->SetThumbHeight(kStripThumbHeight);
    VizidAdMView->SetHorizBorder(4);
    VizidAdMView->SetVertBorder(4);
    PlayButton->setEnabled(true);
    ZoomCombo->setEnabled(false);
    VizidAdMView->show();
    VizidAdView->hide();
    VizidAdMView->GetMIO()->SetAutoAdjustDPI(AutoAdjustDPI);
    VizidAdMView->GetMIO()->SetFilteredAdjustDPI(FilteredAdjustDPI);
    // One item per frame, read by the strip's loaders as it shows them; the
    // first is the image just read.
    VizidAdMView->LoadFramesOnDemand(Load->Name, count);
    if (VizidAdMView->ImageCount() < 1) {
      ClearPreview();
      return;
    }
    // The first frame as read for the view, when it fits a cell (else its
    // cell's own read makes it fit).
    if (TIOParamsVals* first = VizidAdMView->GetMIO()->Params(0)) first->Assign(record);
    if (Load->Image.Width() <= kStripThumbWidth && Load->Image.Height() <= kStripThumbHeight)
      VizidAdMView->StoreImageByKey(VizidAdMView->GetImageKey(0), &Load->Image, record.OriginalWidth,
                                    record.OriginalHeight);
    VizidAdMView->SetSelectedImage(0);
    PreviewButton->setEnabled(true);
    ShowImageInfo(&record);
    if (fAlwaysAnimate && (ext == ".avi" || (ext == ".gif" && GIFReadable()))) {
      PlayButton->setChecked(true);
      PlayClick();
    }
    return;
  }
  PlayButton->setEnabled(false);
  ZoomCombo->setEnabled(true);
  VizidAdView->show();
  VizidAdMView->hide();
  TVizidAdIO* io = VizidAdView->GetIO();
  io->SetAutoAdjustDPI(AutoAdjustDPI);
  io->SetFilteredAdjustDPI(FilteredAdjustDPI);
  Load->Image.MoveImageTo(io->IEBitmap());
  io->Params().Assign(record);
  VizidAdView->Update();
  ShowImageInfo(&io->Params());
  PreviewButton->setEnabled(true);
  try {
    ApplyPreviewZoom();
  } catch (...) {
  }
}

bool TOpenVizidAdDialog::PreviewImage(const std::string& Name) {
  // The caller's handler loads the file (into the view; a handler that wants
  // a strip fills it itself).
  THourglass hourglass;
  VizidAdView->SetBackground(kPreviewBackground);
  VizidAdView->Blank();
  VizidAdMView->SetBackground(kPreviewBackground);
  ClearStrip(*VizidAdMView);
  PlayButton->setChecked(false);
  PlayButton->setEnabled(false);
  ZoomCombo->setEnabled(true);
  VizidAdView->show();
  VizidAdMView->hide();
  TVizidAdIO* io = VizidAdView->GetIO();
  TIOParamsVals& p = io->Params();
  p.Width = VizidAdView->ToDevice(VizidAdView->width());
  p.Height = VizidAdView->ToDevice(VizidAdView->height());
  p.JPEG_Scale = 0;
  p.RAW_HalfSize = true;
  p.SetRawUseEmbeddedPreview(true);
  p.SetUseEmbeddedThumbnail(true);
  io->SetAutoAdjustDPI(AutoAdjustDPI);
  io->SetFilteredAdjustDPI(FilteredAdjustDPI);
  VizidAdView->RemoveAllObjects();
  VizidAdView->LayersClear();
  OnPreviewFile(this, VizidAdView, Name, false);
  fPreviewFrameCount = std::max(p.ImageCount, 1);
  ShowImageInfo(&p);
  PreviewButton->setEnabled(true);
  ZoomCombo->setEnabled(true);
  try {
    ApplyPreviewZoom();
  } catch (...) {
  }
  return true;
}

TIOParamsVals* TOpenVizidAdDialog::FrameParams(int32_t Index) {
  // A frame's record arrives with its image (the strip's loaders read both in
  // a decoder); nil until then.
  TIOParamsVals* record = VizidAdMView->GetMIO()->Params(Index);
  if (!record || (record->OriginalWidth <= 0 && record->FileType == ioUnknown)) return nullptr;
  return record;
}

void TOpenVizidAdDialog::FrameSelect(int32_t Index) {
  // Another frame chosen: the window waited for for the one before does not open.
  if (fLoading && fLoading->Frame >= 0 && fLoading->Frame != Index) CancelPreviewLoad();
  if (Index >= VizidAdMView->GetMIO()->ParamsCount()) return;
  if (Index < 0) {
    ShowImageInfo(nullptr);
    return;
  }
  // A frame not read yet keeps the labels until it arrives (FramesDisplayed).
  if (TIOParamsVals* record = FrameParams(Index)) ShowImageInfo(record);
}

void TOpenVizidAdDialog::FramesDisplayed() {
  const int32_t selected = VizidAdMView->SelectedImage();
  if (selected >= 0 && selected < VizidAdMView->GetMIO()->ParamsCount())
    if (TIOParamsVals* record = FrameParams(selected)) ShowImageInfo(record);
}

void TOpenVizidAdDialog::ApplyPreviewZoom() {
  const int i = ZoomCombo->currentIndex();
  if (i < 0) return;
  const int zoom = ZoomCombo->itemData(i).toInt();
  if (zoom != 0) {
    VizidAdView->SetAutoFit(false);
    VizidAdView->SetZoom(zoom);
  } else {
    VizidAdView->SetAutoFit(true);
    VizidAdView->Update();
  }
}

void TOpenVizidAdDialog::PlayClick() {
  const bool playing = PlayButton->isChecked();
  // Playing replaces what the click chose: its window does not open.
  if (fLoading && fLoading->Frame >= 0) CancelPreviewLoad();
  PreviewButton->setEnabled(!playing);
  if (playing) {
    // Each frame fills the strip inside its edge (at least one pixel).
    const int edge = VizidAdMView->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, VizidAdMView);
    VizidAdMView->SetThumbWidth(std::max(1, VizidAdMView->width() - 2 * edge));
    VizidAdMView->SetThumbHeight(std::max(1, VizidAdMView->height() - 2 * edge));
    VizidAdMView->SetHorizBorder(0);
    VizidAdMView->SetVertBorder(0);
  }
  // A played frame fills the strip: no cell around it to shade (the shadow's
  // blur would be most of each frame's paint).
  VizidAdMView->SoftShadow.Enabled = !playing;
  VizidAdMView->SetPlaying(playing);
}

void TOpenVizidAdDialog::PreviewClick() {
  if (!VizidAdView->isHidden()) {
    TIEBitmap image;
    image.Assign(VizidAdView->IEBitmap());
    ShowPreviewWindow(image);
    return;
  }
  const int32_t shown = VizidAdMView->Playing() ? VizidAdMView->PlayFrame() : VizidAdMView->SelectedImage();
  if (shown < 0 || shown >= VizidAdMView->ImageCount()) return;
  if (VizidAdMView->HasStoredImage(shown)) {
    TIEBitmap image;
    VizidAdMView->CopyToIEBitmap(shown, &image);
    ShowPreviewWindow(image);
    return;
  }
  // Not read yet: read on a worker as the panel's reads are, the window
  // opening when the frame arrives. A second click on the same frame waits
  // for the same read.
  if (fLoading && fLoading->Frame == shown && !fLoading->Cancel.load()) return;
  StartFrameLoad(shown);
}

void TOpenVizidAdDialog::StartFrameLoad(int32_t Frame) {
  CancelPreviewLoad();
  auto load = std::make_shared<TIEPreviewLoad>();
  load->Name = fPreviewName;
  load->Frame = Frame;
  // The frame as its cell holds it, made to fit where it is decoded.
  const int32_t boxWidth = std::max(VizidAdMView->ThumbWidth(), 1);
  const int32_t boxHeight = std::max(VizidAdMView->ThumbHeight(), 1);
  RunPreviewLoad(load, boxWidth, boxHeight, VizidAdMView);
}

void TOpenVizidAdDialog::FrameLoaded(const std::shared_ptr<TIEPreviewLoad>& Load) {
  // The window opens from a timer of its own: a modal window inside the
  // delivery of a posted call would hold the posted calls behind it (the
  // strip's own reads among them) until it closes.
  if (!Load->Ok || Load->Image.Width() < 1 || Load->Image.Height() < 1) return;
  auto image = std::make_shared<TIEBitmap>();
  Load->Image.MoveImageTo(image.get());
  QTimer::singleShot(0, PreviewButton, [this, image] { IEGuardedHandler([this, image] { ShowPreviewWindow(*image); }); });
}

void TOpenVizidAdDialog::ShowPreviewWindow(TIEBitmap& image) {
  QDialog form(Handle(), Qt::Tool);
  form.setObjectName(QStringLiteral("PreviewForm"));
  form.setWindowTitle(Q(fPreviewName));
  // Escape closes the window whichever of its controls has the focus.
  auto* close = new QShortcut(QKeySequence(Qt::Key_Escape), &form);
  close->setContext(Qt::WidgetWithChildrenShortcut);
  QObject::connect(close, &QShortcut::activated, &form, &QDialog::reject);
  auto* layout = new QVBoxLayout(&form);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* view = new TVizidAdVect(&form);
  view->setObjectName(QStringLiteral("VizidAdView"));
  view->setCursor(Qt::ArrowCursor);
  view->SetMouseInteract(miZoom | miScroll);
  view->SetBackground(kPreviewBackground);
  view->SetBackgroundStyle(VizidAdView->BackgroundStyle());
  view->SetChessboardStyle(kChessboardCell, bsSolid);
  view->SetEnableAlphaChannel(true);
  view->SetCenter(true);
  view->SetScrollBars(ssBoth);
  view->IEBitmap()->Assign(&image);
  view->Update();
  layout->addWidget(view);

  QScreen* screen = Handle() ? Handle()->screen() : QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  const auto side = [](int32_t image, int screenSide) {
    if (image <= 100) return 100;
    return image < screenSide ? image : screenSide;
  };
  const int w = side(image.Width(), area.width()), h = side(image.Height(), area.height());
  form.resize(w, h);
  form.move(area.center() - QPoint(w / 2, h / 2));
  form.exec();
}

void TOpenVizidAdDialog::PreviewCheckClick() {
  if (PreviewCheck->isChecked()) {
    DoSelectionChange();
    return;
  }
  CancelPreviewLoad();
  ProgressBar->hide();
  fPreviewFrameCount = 0;
  ShowImageInfo(nullptr);
  VizidAdView->Blank();
  VizidAdView->SetBackground(kPreviewBackground);
  VizidAdView->SetZoom(100);
  VizidAdMView->SetPlaying(false);
  ClearStrip(*VizidAdMView);
  VizidAdMView->SetBackground(kPreviewBackground);
  VizidAdMView->hide();
  PreviewButton->setEnabled(false);
  ZoomCombo->setEnabled(false);
}
