// The save-parameters dialog: the pages of eight formats (JPEG, TIFF, GIF,
// BMP, PCX, PNG, TGA, JPEG 2000) in a full and a simplified layout, the source
// image beside a preview of the result, the size of the image in memory and
// of the encoded file. JPEG and JPEG 2000 are encoded into memory and decoded
// again; the six others are measured through a counting stream and imitated
// by reducing the colours of a copy of the source.
//
// Edits go into a working copy; OK and Apply write the active page's settings
// into the caller's record and set its FileType. The set-up runs once, at the
// first show, so that closing a palette or colour dialog over the form keeps
// what the user entered. Nothing leaves a slot: a failed encode or decode
// blanks the result and says so in the caption.
#pragma once
#include <QDialog>
#include <cstdint>
#include <string>

#include "core/iebitmap.h"
#include "core/iefiletypes.h"
#include "core/ieutils.h"
#include "io/iepreviews.h"
#include "platform/graphics/bitmap.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSlider;
class QSpinBox;
class QTabWidget;
class QTimer;
class QWidget;
class TIOColorPanel;
class TVizidAdView;

// The dialog's working copy of the parameters it edits.
struct TIOPreviewsState {
  // JPEG
  int32_t JPEG_Quality = 80;
  uint8_t JPEG_DCTMethod = 0;
  int32_t JPEG_Smoothing = 0;
  uint8_t JPEG_ColorSpace = 2;
  bool JPEG_OptimalHuffman = false;
  bool JPEG_Progressive = false;
  // TIFF (samples and bits are shared with JPEG 2000)
  uint8_t TIFF_Compression = 0;
  int32_t TIFF_ImageIndex = 0;
  uint8_t TIFF_Photometric = 2;
  int32_t SamplesPerPixel = 3;
  int32_t BitsPerSample = 8;
  std::string TIFF_DocumentName;
  std::string TIFF_ImageDescription;
  std::string TIFF_PageName;
  int32_t TIFF_PageNumber = -1;
  int32_t TIFF_PageCount = -1;
  int32_t TIFF_XPosition = 0;
  int32_t TIFF_YPosition = 0;
  TTIFFLZWDecompressProc TIFF_LZWDecompress = nullptr;
  TTIFFLZWCompressProc TIFF_LZWCompress = nullptr;
  // GIF
  int32_t GIF_Bits = 8;
  int32_t GIF_ImageIndex = 0;
  bool GIF_HasTransparency = false;
  TRGB GIF_TransparentColor;
  bool GIF_Interlaced = false;
  TRGB GIF_BackgroundColor;
  int32_t GIF_XPosition = 0;
  int32_t GIF_YPosition = 0;
  int32_t GIF_DelayTime = 0;
  // BMP, PCX, PNG and TGA colour choices are item indexes of their lists.
  uint8_t BMP_Compression = 0;
  int32_t BMPColors = 3;
  bool PCX_Compression = true;
  int32_t PCXColors = 3;
  int32_t PNGColors = 2;
  TRGB PNG_Background;
  uint8_t PNG_Filter = 0;
  bool PNG_Interlaced = false;
  int32_t PNG_Compression = 5;
  int32_t TGAColors = 2;
  TRGB TGA_Background;
  bool TGA_Compressed = true;
  std::string TGA_ImageName;
  std::string TGA_Descriptor;
  // JPEG 2000
  double J2000_Rate = 1.0;
  uint8_t J2000_ColorSpace = 1;
};

class TIOPreviewsForm : public QDialog, public TfIOPreviews {
  Q_OBJECT
public:
  explicit TIOPreviewsForm(QWidget* parent = nullptr);
  ~TIOPreviewsForm() override;

  // ---- What the I/O components call ----
  void ApplyLanguage(TMsgLanguage language) override;
  // The source view takes a copy of the image (in 24 bits unless it is 1-bit
  // or 24-bit already).
  void SetPreviewImage(TIEBitmap* image) override;
  int ShowModal() override;

  // ---- The TIFF compression list ----
  // True when the TIFF LZW encoder is installed; read when the form is made
  // and again when the list is filled.
  bool LZWAvailable() const { return fLZWAvailable; }
  // TIFF_Compression to an item of the list and back.
  int CompressionToIndex(int32_t compression) const;
  int32_t IndexToCompression(int index) const;

  // ---- The working copy ----
  // From Params (conversions of the colour choices included).
  void ParamsToState();
  const TIOPreviewsState& State() const { return fState; }
  // Encodes with the active page's settings and shows the result.
  void UpdatePreview();
  // True once the first show has set the form up.
  bool Activated() const { return fActivated; }

protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  enum TPage { pgJPEG1, pgJPEG2, pgTIFF1, pgTIFF2, pgGIF1, pgGIF2, pgBMP, pgPCX, pgPNG, pgTGA, pgJ2000, pgCount };

  void BuildControls();
  QWidget* AddPage(TPage page, const char* name, const char* caption);
  void AddSizeLabels(TPage page, const char* origCaption, const char* origValue, const char* compCaption,
                     const char* compValue);
  void FormActivate();
  void FillCompressionLists();
  TPage ActivePage() const;
  void StateToControls();
  void PageControl1Change();
  // One preview at the next event-loop turn when the lock is on.
  void RequestPreview();
  bool RunPreview();
  void ShowFailedPreview();
  void ShowResult(bool paletteReduction, bool plainReduction, bool grayReduction);
  void SetCompressedSize(TPage a, TPage b, int64_t size);
  void SyncResultView();
  void Progress(int per);
  void EnableApply();
  std::string Original() const;

  // Change handlers of the pages.
  void ComboBox2Click(QObject* sender);
  void ComboBox16Change(QObject* sender);
  void ComboBox5Click();
  void ComboBox18Change();
  void ComboBox6Change();
  void ComboBox8Change();
  void ComboBox10Change();
  void ComboBox14Click();
  void Edit22Change();
  void TrackBar13Change();
  void Edit16Change();
  void TrackBar2Change();
  void Edit15Change();
  void TrackBar1Change();
  void SpeedButton1Click();
  void PanelClick(TIOColorPanel* panel);
  void Button1Click();
  void Button4Click();

  // ---- Controls outside the pages ----
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  TVizidAdView* VizidAd1 = nullptr;
  TVizidAdView* VizidAd2 = nullptr;
  QProgressBar* ProgressBar1 = nullptr;
  QTabWidget* PageControl1 = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
  QPushButton* Button3 = nullptr;
  QPushButton* Button4 = nullptr;
  QCheckBox* chkLockPreview = nullptr;
  QWidget* fPages[pgCount] = {};
  QLabel* fOrigValue[pgCount] = {};
  QLabel* fCompValue[pgCount] = {};
  QLabel* fOrigCaption[pgCount] = {};
  QLabel* fCompCaption[pgCount] = {};

  // ---- Page controls ----
  QLineEdit* Edit22 = nullptr;
  QSlider* TrackBar13 = nullptr;
  QComboBox* ComboBox1 = nullptr;
  QSpinBox* Edit23 = nullptr;
  QComboBox* ComboBox13 = nullptr;
  QCheckBox* CheckBox2 = nullptr;
  QCheckBox* CheckBox3 = nullptr;
  QLineEdit* Edit16 = nullptr;
  QSlider* TrackBar2 = nullptr;
  QComboBox* ComboBox2 = nullptr;
  QSpinBox* Edit1 = nullptr;
  QComboBox* ComboBox3 = nullptr;
  QComboBox* ComboBox4 = nullptr;
  QLineEdit* Edit2 = nullptr;
  QLineEdit* Edit3 = nullptr;
  QLineEdit* Edit4 = nullptr;
  QLineEdit* Edit5 = nullptr;
  QLineEdit* Edit6 = nullptr;
  QLineEdit* Edit7 = nullptr;
  QLineEdit* Edit8 = nullptr;
  QComboBox* ComboBox16 = nullptr;
  QComboBox* ComboBox17 = nullptr;
  QComboBox* ComboBox5 = nullptr;
  QSpinBox* Edit9 = nullptr;
  QCheckBox* CheckBox4 = nullptr;
  QLabel* Label34 = nullptr;
  TIOColorPanel* Panel3 = nullptr;
  QCheckBox* CheckBox5 = nullptr;
  TIOColorPanel* Panel4 = nullptr;
  QLineEdit* Edit10 = nullptr;
  QLineEdit* Edit11 = nullptr;
  QLineEdit* Edit12 = nullptr;
  QComboBox* ComboBox18 = nullptr;
  QComboBox* ComboBox6 = nullptr;
  QComboBox* ComboBox7 = nullptr;
  QComboBox* ComboBox8 = nullptr;
  QComboBox* ComboBox9 = nullptr;
  QComboBox* ComboBox10 = nullptr;
  QLabel* Label54 = nullptr;
  TIOColorPanel* Panel1 = nullptr;
  QGroupBox* GroupBox3 = nullptr;
  QComboBox* ComboBox11 = nullptr;
  QCheckBox* CheckBox6 = nullptr;
  QComboBox* ComboBox12 = nullptr;
  QComboBox* ComboBox14 = nullptr;
  QLabel* Label63 = nullptr;
  TIOColorPanel* Panel5 = nullptr;
  QCheckBox* CheckBox1 = nullptr;
  QLabel* Label64 = nullptr;
  QLabel* Label65 = nullptr;
  QLineEdit* Edit13 = nullptr;
  QLineEdit* Edit14 = nullptr;
  QLineEdit* Edit15 = nullptr;
  QSlider* TrackBar1 = nullptr;
  QLabel* Label71 = nullptr;
  QComboBox* ComboBox15 = nullptr;

  // ---- State ----
  TIOPreviewsState fState;
  bool fActivated = false;
  bool fHandlersEnabled = false;
  bool fLZWAvailable = false;
  std::string fCancelCaption = "&Cancel";
  int fProgressOffset = 0;
  int fProgressDivider = 1;
  QTimer* fPreviewTimer = nullptr;
  TBitmap fBackground;  // the painted background, at the form's size
  uint8_t fBackgroundKind = 0;
};

// Gives the I/O components this dialog (their DoPreviews shows it).
void IERegisterPreviewsDialog();
