// The "Add Text" window: a copy of the Easel's image in a vector-object view
// with one text object on it, which the user moves, resizes, edits in place
// (double click), restyles and multiplies ("New"). The text height is given
// in per cent of the image height, so one setting looks the same on images of
// any size. "Accept" merges the texts, antialiased, into the copy and puts it
// on the Easel; "Cancel" leaves the Easel alone.
#pragma once
#include <QDialog>

#include <cstdint>
#include <string>

#include "app/EaselToolForm.h"
#include "platform/graphics/color.h"

class QCheckBox;
class QComboBox;
class QFontComboBox;
class QGroupBox;
class QPushButton;
class QSlider;
class QSpinBox;
class TVizidAdVect;

// The font style entries of the style list, in order, and their style sets
// (TFontStyle bits); the entry of a set ("Normal" for one that matches none,
// strike-out left out).
constexpr int32_t TextStyleCount = 8;
const char* TextStyleName(int32_t index);
uint8_t TextStyleSet(int32_t index);
int32_t TextStyleIndex(uint8_t styles);

// The colour box's entries: the 16 standard colours, then the 4 extended ones.
constexpr int32_t TextColorCount = 20;
TColor TextColorValue(int32_t index);
const char* TextColorName(int32_t index);

// The geometry of a text at a height of percent per cent of an image imageHeight
// pixels high: the height round(H × p / 100), the width of a new object
// round(H × p / 100 × 6.5), and the width of an object with a text of
// length characters round(H × p / 100 × L × 6.5 / 15), at least 1 pixel.
int32_t TextHeightPixels(int32_t imageHeight, int32_t percent);
int32_t TextNewObjectWidth(int32_t imageHeight, int32_t percent);
int32_t TextObjectWidth(int32_t imageHeight, int32_t percent, int64_t length);
// The characters of a UTF-8 text.
int64_t TextCharCount(const std::string& text);
// The width a text object needs to show text whole in the font: the widths
// above are kept where the text fits in them; where it does not, the box is
// as wide as the drawn text and a small margin.
int32_t TextFittingWidth(int32_t ruleWidth, const std::string& fontName, int32_t fontHeight, uint8_t styles,
                         const std::string& text);

class TTextForm : public TEaselToolForm {
  Q_OBJECT
public:
  explicit TTextForm(QWidget* parent = nullptr);
  ~TTextForm() override;

  // ---- Controls (named as in the window's layout) ----
  TVizidAdVect* TextImage;
  QFontComboBox* cb_Font;
  QGroupBox* GroupBoxHeight;  // "Font Height"
  QSlider* tb_FontHeight;
  QSpinBox* se_FontHeight;
  QComboBox* cb_FontStyle;
  QCheckBox* cb_SoftShadow;
  QComboBox* cb_FontColor;
  QGroupBox* GroupBoxTransparency;  // "Text Transparency"
  QSlider* tb_Transparent;
  QSpinBox* se_TextTransparent;
  QPushButton* bt_AddNewText;
  QPushButton* bt_DeleteObject;
  QPushButton* bt_AcceptText;
  QPushButton* bt_Cancel;

  // ---- Handlers ----
  void FormCreate();
  // Controls reset, the Easel's image copied into the view, one text placed.
  void FormShow();
  // Every way of closing: the view lets its objects and its copy go.
  void FormCloseQuery(int result) override;
  void bt_AddNewTextClick();
  void bt_DeleteObjectClick();
  void bt_AcceptTextClick();
  void bt_CancelClick();
  void TextImageNewObject(int32_t hobj);
  // The selected objects' settings into the controls (the first selected
  // ends up shown); the controls' own change handlers stay quiet meanwhile.
  void TextImageSelectObject();
  void cb_FontChange();
  void cb_FontStyleChange();
  void cb_FontColorChange();
  void cb_SoftShadowClick();
  void tb_FontHeightChange();
  void se_FontHeightChange();
  void tb_TransparentChange();
  void se_TextTransparentChange();
  // Places one text object with the controls' settings and selects it.
  void SetupTextObject();

  // The chosen colour of the colour box.
  TColor ChosenColor() const;

protected:
  void showEvent(QShowEvent* event) override;
  bool CopiesEasel() const override { return true; }

private:
  // The view's image height (at least 1).
  int32_t ImageHeight() const;
  // The height setting applied to the selected objects.
  void ApplyFontHeight();
  // Widens object h (or the template) where its text would be cut.
  void FitTextWidth(int32_t h);
  // The colour box's entry of a colour (-1 for none).
  int32_t ColorIndex(TColor c) const;
  // While the controls are set to show settings, the font box's change
  // applies nothing.
  bool fQuietFont = false;
  struct TQuietFont {
    bool& Flag;
    const bool Was;
    explicit TQuietFont(bool& flag) : Flag(flag), Was(flag) { Flag = true; }
    ~TQuietFont() { Flag = Was; }
    TQuietFont(const TQuietFont&) = delete;
    TQuietFont& operator=(const TQuietFont&) = delete;
  };
};

extern TTextForm* TextForm;

// Creates the window and plugs it into the main window's launcher.
void CreateTextForm();
void FreeTextForm();
