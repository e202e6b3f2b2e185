// The "Red Eye Reduction" window: the Easel's image at full size with an
// elliptical mask the user moves and sizes over a red eye, a navigator of the
// whole image, and "Reduction", which takes the red out of the pixels inside
// the ellipse (optionally tinted towards a chosen colour). The window keeps
// its own history of 21 steps for "Undo" and "Redo"; "Accept" copies the
// result to the Easel as one step of the Easel's undo.
#pragma once
#include <QDialog>
#include <QImage>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/EaselToolForm.h"
#include "platform/graphics/color.h"

class QAction;
class QButtonGroup;
class QCheckBox;
class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QSlider;
class QToolButton;
class TBitmap;

// The red-eye rule on count pixels of a 24-bit row (bytes B, G, R). A pixel
// is red when R / ((G + B) / 2) > 1.5, with a blue or green of 0 counted as 1;
// a red pixel gets R := (G + B) div 2 (with those guarded values, which it
// keeps), and with useHue R, G and B each gain a sixth of the hue's own
// (capped at 255). Other pixels are left exactly as they are.
void ReduceRedEyePixels(uint8_t* pixels, int64_t count, bool useHue, TColor hue);
// The rule on every pixel of a pf24bit bitmap (other formats are left alone).
void ReduceRedEyePixels(TBitmap& bitmap, bool useHue, TColor hue);

// A rectangle of image pixels.
struct TRedEyeRect {
  int32_t X = 0, Y = 0, W = 0, H = 0;
  bool Empty() const { return W <= 0 || H <= 0; }
};

// The columns [From, To) of row j of a w x h box that lie inside the ellipse
// filling the box (empty when From >= To).
void RedEyeEllipseSpan(int32_t w, int32_t h, int32_t j, int32_t& from, int32_t& to);

// The window's history of snapshots of the working image, newest first, at
// most 21, and the position of the one shown (0 = newest). It shows exactly
// what 21 full copies would, but keeps only the working image itself and,
// between neighbouring snapshots, the rectangles where they differ (the
// pixels of both sides).
class TRedEyeHistory {
public:
  static constexpr int32_t kMaxEntries = 21;

  void Clear();
  // The working image becomes the only snapshot, shown.
  void Start();
  // The working image (pf24bit) showed snapshot Position() and has since
  // changed only inside area, whose earlier pixels are before (area.W * 3
  // bytes a row, area.H rows). It becomes the newest snapshot, shown; the
  // oldest is dropped beyond 21.
  void Push(const TBitmap& working, const TRedEyeRect& area, const std::vector<uint8_t>& before);
  // One snapshot older (Undo) or newer (Redo) into the working image; false
  // when there is none. changed, when given, receives the box of the pixels rewritten.
  bool Undo(TBitmap& working, TRedEyeRect* changed = nullptr);
  bool Redo(TBitmap& working, TRedEyeRect* changed = nullptr);

  int32_t Count() const { return static_cast<int32_t>(fNames.size()); }
  int32_t Position() const { return fPosition; }
  // "Image" and the count of entries when it was taken ("Image0" first).
  const std::string& Name(int32_t index) const { return fNames[static_cast<size_t>(index)]; }
  // Bytes held besides the working image.
  int64_t Bytes() const;
  // Whether the snapshot shown differs from the image the history started
  // with (true once that one was dropped).
  bool ChangedFromStart() const;

private:
  // A rectangle with the pixels of the newer and the older snapshot.
  struct TPatch {
    TRedEyeRect R;
    std::vector<uint8_t> Newer, Older;
  };
  // fSteps[i] lies between entry i and entry i + 1.
  std::deque<std::vector<TPatch>> fSteps;
  std::deque<std::string> fNames;
  int32_t fPosition = 0;
};

class TRedEyeForm;

// The working image with the mask drawn over it (the scrolling area's widget).
class TRedEyeImage : public QWidget {
  Q_OBJECT
public:
  TRedEyeImage(TRedEyeForm* form, QWidget* parent);
  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  TRedEyeForm* fForm;
};

// The navigator: the thumbnail and the rectangle of the visible part.
class TRedEyeNavigator : public QWidget {
  Q_OBJECT
public:
  TRedEyeNavigator(TRedEyeForm* form, QWidget* parent);

protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  TRedEyeForm* fForm;
};

class TRedEyeForm : public TEaselToolForm {
  Q_OBJECT
public:
  explicit TRedEyeForm(QWidget* parent = nullptr);
  ~TRedEyeForm() override;

  // The working image (a 24-bit copy of the Easel's) and its navigator
  // picture are made on the main window's worker before the window shows
  // (the busy cursor on, the user's input held); then runs modally.
  int exec() override;

  // ---- Controls (named as in the window's layout) ----
  QScrollArea* ScrollBox1;
  TRedEyeImage* Image1;
  TRedEyeNavigator* Panel2;
  QCheckBox* CheckBox2;  // "Use Hue"
  QWidget* ColorPalette;
  QButtonGroup* ColorPaletteItems;
  QSlider* TrackBar1;
  QLabel* Label3;
  QSlider* TrackBar2;
  QLabel* Label5;
  QCheckBox* EqualCheckBox;  // "Link"
  QPushButton* bt_Centered;
  QCheckBox* CheckBox1;  // "View Mask"
  QPushButton* bt_Reduction;
  QPushButton* bt_UndoRedEye;
  QPushButton* bt_RedoRedEye;
  QPushButton* bt_AcceptText;
  QPushButton* bt_Cancel;
  QMenu* PopupMenu1;
  QAction* Reduction1;
  QAction* UndoReduction1;
  QAction* RedoReduction1;
  QAction* CenteredMask1;
  QAction* ViewMask1;
  QAction* Exit1;

  // ---- Handlers ----
  void FormShow();
  // With result 1 the working image goes to the Easel; then the pictures
  // are emptied and the history freed.
  void FormCloseQuery(int result) override;
  void ArrangeShapeR();
  void TrackBar1Change();
  void TrackBar2Change();
  void EqualCheckBoxClick();
  void CheckBox1Click();
  void ViewMask1Click();
  void Exit1Click();
  void bt_ReductionClick();
  void bt_UndoRedEyeClick();
  void bt_RedoRedEyeClick();
  void bt_CenteredClick();
  // A scroll bar moved: the navigator rectangle follows, the mask stays in view.
  void ScrollBox1Scrolled(bool horizontal);

  // ---- State (for the window's widgets and for tests) ----
  // The mask: its box in the scrolling area's visible coordinates.
  TRedEyeRect Shape1;
  bool Shape1Visible = true;
  // The mask's box in image coordinates.
  TRedEyeRect MaskInImage() const;
  // The navigator: thumbnail and rectangle inside Panel2.
  TRedEyeRect Thumb;
  TRedEyeRect Shape2;
  // The working image (pf24bit) and its navigator picture.
  TBitmap* Working() const { return fWorking.get(); }
  const QImage& NavigatorPicture() const { return fThumbImage; }
  const TRedEyeHistory& History() const { return fHistory; }
  // The palette's selected colour.
  TColor SelectedColor() const;
  // The scrolling area's size as the geometry uses it (529 x 503).
  int AreaWidth() const;
  int AreaHeight() const;

protected:
  void showEvent(QShowEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

private:
  friend class TRedEyeImage;
  friend class TRedEyeNavigator;
  enum TDragKind { dkNone, dkMove, dkLeft, dkRight, dkTop, dkBottom, dkTopLeft, dkTopRight, dkBottomLeft,
                   dkBottomRight };
  // What a press at p (visible coordinates) inside the mask would do.
  TDragKind ZoneAt(QPoint p) const;
  static Qt::CursorShape ZoneCursor(TDragKind zone);
  void Shape1MouseDown(QPoint p);
  void Shape1MouseMove(QPoint p, Qt::MouseButtons buttons);
  void Shape1MouseUp();
  void Shape2MouseDown(QPoint p);
  void Shape2MouseMove(QPoint p, Qt::MouseButtons buttons);
  void Shape2MouseUp();
  // Moves the mouse cursor back by (dx, dy) when the platform lets a program
  // move it (not under Wayland or offscreen).
  void PushCursorBack(QWidget* over, int dx, int dy);
  void SetViewMask(bool on);
  void ShowSnapshot(const TRedEyeRect& changed);
  // The navigator picture made again from the working image (only over
  // changed when given).
  void RefreshNavigator(const TRedEyeRect* changed = nullptr);
  // Where the navigator shows an image of that size: its thumbnail inside
  // Panel2 (empty for an empty image).
  TRedEyeRect ThumbFor(int width, int height) const;
  // The working image and its navigator picture, made on the worker.
  void PrepareWorking();
  void SetTrackBarsQuietly(int w, int h);
  void CentreMask();
  void ClampMaskToView();
  int HorzPos() const;
  int VertPos() const;

  std::unique_ptr<TBitmap> fWorking;
  QImage fThumbImage;
  // Set by exec's PrepareWorking for the showing that follows it.
  bool fPrepared = false;
  TRedEyeHistory fHistory;
  TDragKind fDrag = dkNone;
  QPoint fLastMouse;
  bool fNavDrag = false;
  bool fScrollingFromNavigator = false;
  TRedEyeRect fMaskAtNavDrag;
};

extern TRedEyeForm* RedEyeForm;

// Creates the window and plugs it into the main window's launcher.
void CreateRedEyeForm();
void FreeRedEyeForm();
