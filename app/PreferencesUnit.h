// The "Preferences" window: the JPEG quality, the PNG compression level and
// the TIFF compression that "Save Image(s) As..." gives the saved images.
// Every change takes effect at once and lasts until the program ends (nothing
// is stored); there is no cancel.
#pragma once
#include <QDialog>

#include <cstdint>

class QComboBox;
class QLabel;
class QPushButton;
class QSlider;

class TPreferencesForm : public QDialog {
  Q_OBJECT
public:
  explicit TPreferencesForm(QWidget* parent = nullptr);
  ~TPreferencesForm() override;

  // ---- Controls (named as in the window's layout) ----
  QSlider* tb_JPEG_Compression;  // "JPEG Quality", 0..100, ticks every 10
  QLabel* Label3;                // its position
  QSlider* tb_PNG_Compression;   // "PNG Compression", 0..9
  QLabel* Label1;                // its position
  QComboBox* cmbTIFF_Compression;
  QPushButton* BitBtn2;  // "Ok"

  // ---- Handlers ----
  void tb_JPEG_CompressionChange();
  void tb_PNG_CompressionChange();
  void BitBtn2Click();

  // ---- The settings ----
  int32_t JpegQuality() const;
  int32_t PngCompression() const;
  // The TIFF compression of the choice: 0 uncompressed, 5 LZW, 8 PackBits.
  uint8_t TiffCompression() const;
};

extern TPreferencesForm* PreferencesForm;

// Creates the window and plugs it into the main window's "Preferences...".
void CreatePreferencesForm();
void FreePreferencesForm();
