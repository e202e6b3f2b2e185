// The thumbnail view's interactive side, driven through the real viewport:
// clicks, Ctrl- and Shift-clicks, dragging, selecting on release, double
// clicks, the navigation keys with scrolling into view, the user-action
// events, and playing the items stepped through the timer's routine.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QPixmap>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "views/iemview.h"

namespace {

// Cells are 100 x 100 with 4-pixel borders: item k of a 3-column grid sits at
// (4 + 104 * col, 4 + 104 * row) in content pixels.
constexpr int kCell = 104;

class TInputMView : public TVizidAdMView {
public:
  using TVizidAdMView::TVizidAdMView;
  void Tick() { PlayTimerTick(); }
  int32_t ArmedDelay() const { return fPlayDelay; }
  bool TimerActive() const { return PlayTimerActive(); }
};

// A shown view whose client area is exactly its size (no frame, no bars).
std::unique_ptr<TInputMView> MakeView(int w, int h, int items, int32_t gridWidth) {
  auto v = std::make_unique<TInputMView>();
  v->SetBorderStyle(bsNone);
  v->SetScrollBars(ssNone);
  v->SetGridWidth(gridWidth);
  v->resize(w, h);
  v->LockPaint();
  for (int i = 0; i < items; ++i) v->InsertImage(i);
  v->UnlockPaint();
  v->show();
  QApplication::processEvents();
  return v;
}

// The client point at the middle of item k of a grid with that many columns.
QPoint CellCentre(TVizidAdMView& v, int k, int columns) {
  return QPoint(4 + kCell * (k % columns) + 50 - v.ViewX(), 4 + kCell * (k / columns) + 50 - v.ViewY());
}

std::vector<int32_t> Selection(TVizidAdMView& v) {
  std::vector<int32_t> r;
  for (int32_t n = 0; n < v.SelectedCount(); ++n) r.push_back(v.GetMultiSelectedImage(n));
  return r;
}

void Click(TVizidAdMView& v, int k, Qt::KeyboardModifiers mods = {}) {
  QTest::mouseClick(v.viewport(), Qt::LeftButton, mods, CellCentre(v, k, 3));
}

}  // namespace

// One row of the click table: steps on a 10-item, 3-column grid and the
// selection (in order) and current item expected after each checked step.
TEST(MViewInput, ClickTable) {
  enum Op { kClick, kPress, kRelease, kMove, kGap, kCheck };
  struct Step {
    Op op;
    int item = -1;
    Qt::KeyboardModifiers mods = {};
    std::vector<int32_t> selection = {};
    int32_t current = -1;
  };
  struct Case {
    const char* name;
    bool multi;
    TIEMultiSelectionOptions options;
    std::vector<Step> steps;
  };
  const Qt::KeyboardModifiers ctrl = Qt::ControlModifier, shift = Qt::ShiftModifier;
  const std::vector<Case> cases = {
      {"single selection: a click makes the item current",
       false,
       0,
       {{kClick, 4}, {kCheck, -1, {}, {}, 4}, {kClick, 7}, {kCheck, -1, {}, {}, 7}}},
      {"a plain click on an unselected item selects only it, at the press",
       true,
       0,
       {{kClick, 2}, {kPress, 5}, {kCheck, -1, {}, {5}, 5}, {kRelease, 5}, {kCheck, -1, {}, {5}, 5}}},
      {"a plain click inside a selection keeps it at the press and reduces it at the release",
       true,
       0,
       {{kClick, 1},
        {kClick, 3, ctrl},
        {kClick, 5, ctrl},
        {kCheck, -1, {}, {1, 3, 5}, 5},
        {kPress, 3},
        {kCheck, -1, {}, {1, 3, 5}, 5},
        {kRelease, 3},
        {kCheck, -1, {}, {3}, 3}}},
      {"a Ctrl-click on a selected item removes it and leaves no current item",
       true,
       0,
       {{kClick, 1}, {kClick, 3, ctrl}, {kClick, 3, ctrl}, {kCheck, -1, {}, {1}, -1}}},
      {"with iemoLeaveOneSelected the last selected item stays",
       true,
       iemoLeaveOneSelected,
       {{kClick, 1},
        {kClick, 1, ctrl},
        {kCheck, -1, {}, {1}, 1},
        {kClick, 2, ctrl},
        {kClick, 2, ctrl},
        {kCheck, -1, {}, {1}, -1}}},
      {"Shift-click selects the run from the anchor, in walking order",
       true,
       0,
       {{kClick, 2},
        {kClick, 6, shift},
        {kCheck, -1, {}, {2, 3, 4, 5, 6}, 6},
        {kClick, 8},
        {kClick, 5, shift},
        {kCheck, -1, {}, {8, 7, 6, 5}, 5}}},
      {"Shift-click with iemoRegion selects the block of the grid",
       true,
       iemoRegion,
       {{kClick, 0}, {kClick, 4, shift}, {kCheck, -1, {}, {0, 1, 3, 4}, 4}}},
      {"with iemoSelectOnMouseUp nothing changes at the press",
       true,
       iemoSelectOnMouseUp,
       {{kPress, 1},
        {kCheck, -1, {}, {}, -1},
        {kRelease, 1},
        {kCheck, -1, {}, {1}, 1},
        {kPress, 4, ctrl},
        {kCheck, -1, {}, {1}, 1},
        {kRelease, 4, ctrl},
        {kCheck, -1, {}, {1, 4}, 4}}},
      {"dragging from item 1 to item 5 selects 1 to 5",
       true,
       0,
       {{kPress, 1},
        {kMove, 2},
        {kMove, 3},
        {kMove, 5},
        {kRelease, 5},
        {kCheck, -1, {}, {1, 2, 3, 4, 5}, 5}}},
      {"a click in a gap selects nothing",
       true,
       0,
       {{kClick, 2}, {kGap}, {kCheck, -1, {}, {2}, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = MakeView(330, 430, 10, 3);
    v->SetEnableMultiSelect(c.multi);
    v->MultiSelectionOptions = c.options;
    QWidget* vp = v->viewport();
    for (const Step& s : c.steps) {
      const QPoint at = s.item >= 0 ? CellCentre(*v, s.item, 3) : QPoint();
      switch (s.op) {
        case kClick: QTest::mouseClick(vp, Qt::LeftButton, s.mods, at); break;
        case kPress: QTest::mousePress(vp, Qt::LeftButton, s.mods, at); break;
        case kRelease: QTest::mouseRelease(vp, Qt::LeftButton, s.mods, at); break;
        case kMove: QTest::mouseMove(vp, at); break;
        case kGap: QTest::mouseClick(vp, Qt::LeftButton, {}, QPoint(4 + 100 + 2, 50)); break;
        case kCheck:
          EXPECT_EQ(Selection(*v), s.selection);
          EXPECT_EQ(v->SelectedImage(), s.current);
          break;
      }
    }
  }
}

TEST(MViewInput, PaintedFramesFollowTheSelection) {
  auto v = MakeView(330, 430, 10, 3);
  v->SetStyle(iemsFlat);
  v->SelectionAntialiased = false;
  v->SetBackground(0x00FF00);
  v->ThumbnailsBackground = 0x0000FF;
  v->SetEnableMultiSelect(true);
  Click(*v, 1);
  Click(*v, 3, Qt::ControlModifier);
  Click(*v, 8, Qt::ControlModifier);
  const QImage shot = v->viewport()->grab().toImage();
  const QColor sel(0xA0, 0xA0, 0xFF);  // SelectionColor $FFA0A0
  ASSERT_EQ(v->SelectionColor, TColor(0xFFA0A0));
  // The grab counts device pixels; the cells keep their layout in the widget's units.
  const double dpr = shot.devicePixelRatio();
  const auto at = [&](int x, int y) { return shot.pixelColor(int(x * dpr), int(y * dpr)); };
  for (int k = 0; k < 10; ++k) {
    const int x = 4 + kCell * (k % 3), y = 4 + kCell * (k / 3);
    const bool want = k == 1 || k == 3 || k == 8;
    // Left and right of the cell, just outside it; its own fill inside.
    EXPECT_EQ(at(x - 1, y + 50) == sel, want) << k;
    EXPECT_EQ(at(x + 100, y + 50) == sel, want) << k;
    EXPECT_NE(at(x + 1, y + 50), sel) << k;
  }
}

TEST(MViewInput, EventsFireForTheUsersActionsOnly) {
  auto v = MakeView(330, 200, 10, 3);
  std::vector<int32_t> selects, deselects;
  int viewChanges = 0, dblClicks = 0;
  v->OnImageSelect = [&](TObject*, int32_t i) { selects.push_back(i); };
  v->OnImageDeselect = [&](TObject*, int32_t i) { deselects.push_back(i); };
  v->OnViewChange = [&](TObject*, int32_t) { ++viewChanges; };
  v->OnDblClick = [&](TObject*) { ++dblClicks; };

  // The program's calls fire nothing.
  v->SetEnableMultiSelect(true);
  v->SetSelectedImage(3);
  v->SelectItem(2);
  v->MoveSelection(5);
  v->DeselectAll();
  v->SetViewXY(0, 0);
  EXPECT_TRUE(selects.empty());
  EXPECT_TRUE(deselects.empty());
  EXPECT_EQ(viewChanges, 0);

  // Clicks and keys do.
  Click(*v, 1);
  EXPECT_EQ(selects, (std::vector<int32_t>{1}));
  Click(*v, 2, Qt::ControlModifier);
  Click(*v, 2, Qt::ControlModifier);
  EXPECT_EQ(selects, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(deselects, (std::vector<int32_t>{2}));
  selects.clear();
  deselects.clear();
  QTest::keyClick(v.get(), Qt::Key_Right);
  EXPECT_EQ(selects, (std::vector<int32_t>{0}));  // no current item: the first
  EXPECT_EQ(deselects, (std::vector<int32_t>{1}));
  EXPECT_EQ(viewChanges, 1);

  // A double click: OnDblClick once, the selection as its first click made it.
  selects.clear();
  deselects.clear();
  QWidget* vp = v->viewport();
  Click(*v, 4);
  Click(*v, 1, Qt::ControlModifier);
  ASSERT_EQ(Selection(*v), (std::vector<int32_t>{4, 1}));
  QTest::mouseDClick(vp, Qt::LeftButton, Qt::ControlModifier, CellCentre(*v, 1, 3));
  QTest::mouseRelease(vp, Qt::LeftButton, Qt::ControlModifier, CellCentre(*v, 1, 3));
  EXPECT_EQ(dblClicks, 1);
  EXPECT_EQ(Selection(*v), (std::vector<int32_t>{4, 1}));
  // The platform's own order: press, release, press, double click, release,
  // the second press close in time and place to the first.
  const QPoint at = CellCentre(*v, 5, 3);
  const QPointF global = vp->mapToGlobal(QPointF(at));
  auto send = [&](QEvent::Type type, ulong time) {
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, QPointF(at), global, Qt::LeftButton, buttons, Qt::ControlModifier);
    e.setTimestamp(time);
    QApplication::sendEvent(vp, &e);
  };
  const ulong t0 = 1000000;
  send(QEvent::MouseButtonPress, t0);
  send(QEvent::MouseButtonRelease, t0 + 20);
  send(QEvent::MouseButtonPress, t0 + 60);
  send(QEvent::MouseButtonDblClick, t0 + 60);
  send(QEvent::MouseButtonRelease, t0 + 80);
  EXPECT_EQ(dblClicks, 2);
  EXPECT_EQ(Selection(*v), (std::vector<int32_t>{4, 1, 5}));
  EXPECT_EQ(v->SelectedImage(), 5);
  // The next click is a click again.
  Click(*v, 3);
  EXPECT_EQ(Selection(*v), (std::vector<int32_t>{3}));

  // Dragging the view: OnViewChange, and the release selects the item under the pointer.
  v->SetMouseInteract(mmiScroll);
  v->DeselectAll();
  viewChanges = 0;
  QTest::mousePress(vp, Qt::LeftButton, {}, QPoint(150, 150));
  EXPECT_EQ(v->SelectedImage(), -1);
  QTest::mouseMove(vp, QPoint(150, 50));
  EXPECT_EQ(v->ViewY(), 100);
  EXPECT_GE(viewChanges, 1);
  QTest::mouseRelease(vp, Qt::LeftButton, {}, QPoint(150, 50));
  EXPECT_EQ(v->ViewY(), 100);
  EXPECT_EQ(v->SelectedImage(), 4);  // content (150, 150): row 1, column 1
}

TEST(MViewInput, KeyTable) {
  struct Key {
    int key;
    Qt::KeyboardModifiers mods;
    int32_t current;
    int32_t viewX, viewY;  // -1: not checked
  };
  struct Case {
    const char* name;
    int w, h, items;
    int32_t gridWidth;
    std::vector<Key> keys;
  };
  const std::vector<Case> cases = {
      {"one row: arrows step by one, a page is the cells across",
       330,
       120,
       10,
       0,
       {{Qt::Key_Home, {}, 0, 0, 0},
        {Qt::Key_Right, {}, 1, 0, 0},
        {Qt::Key_Down, {}, 2, 0, 0},
        {Qt::Key_Up, {}, 1, 0, 0},
        {Qt::Key_Left, {}, 0, 0, 0},
        {Qt::Key_End, {}, 9, 714, 0},
        {Qt::Key_Left, {}, 8, 714, 0},  // wholly visible: the origin stays
        {Qt::Key_Home, {}, 0, 0, 0},
        {Qt::Key_PageDown, {}, 3, 90, 0},
        {Qt::Key_PageDown, {}, 6, 402, 0},
        {Qt::Key_PageDown, {}, 9, 714, 0},  // at most the last item
        {Qt::Key_PageUp, {}, 6, 624, 0}}},
      {"2 columns showing 3 rows: a page is 6 items",
       220,
       320,
       20,
       2,
       {{Qt::Key_Home, {}, 0, 0, 0},
        {Qt::Key_PageDown, {}, 6, 0, 100},
        {Qt::Key_Down, {}, 8, 0, 204},
        {Qt::Key_Up, {}, 6, 0, 204},
        {Qt::Key_Right, {}, 7, 0, 204},
        {Qt::Key_PageUp, {}, 1, 0, 0},
        {Qt::Key_End, {}, 19, 0, 724},
        {Qt::Key_PageDown, {}, 19, 0, 724}}},
      {"as many columns as fit on a view lower than a cell: a page is one row",
       330,
       50,
       10,
       -1,
       {{Qt::Key_Home, {}, 0, -1, -1},
        {Qt::Key_PageDown, {}, 3, -1, -1},
        {Qt::Key_Down, {}, 6, 0, 266},
        {Qt::Key_PageUp, {}, 3, -1, -1},
        {Qt::Key_Up, {}, 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = MakeView(c.w, c.h, c.items, c.gridWidth);
    for (const Key& k : c.keys) {
      QTest::keyClick(v.get(), static_cast<Qt::Key>(k.key), k.mods);
      EXPECT_EQ(v->SelectedImage(), k.current) << QTest::toString(static_cast<Qt::Key>(k.key));
      if (k.viewX >= 0) {
        EXPECT_EQ(v->ViewX(), k.viewX) << "after item " << k.current;
      }
      if (k.viewY >= 0) {
        EXPECT_EQ(v->ViewY(), k.viewY) << "after item " << k.current;
      }
    }
  }
}

TEST(MViewInput, ShiftWithAKeyAddsTheTargetAndOtherKeysReachTheParent) {
  class TParent : public QWidget {
  public:
    std::vector<int> keys;

  protected:
    void keyPressEvent(QKeyEvent* e) override {
      // QTest presses the modifier keys themselves too; they pass on like any other key.
      if (e->key() != Qt::Key_Shift && e->key() != Qt::Key_Control) keys.push_back(e->key());
    }
  };
  TParent parent;
  parent.resize(330, 430);
  auto* v = new TInputMView(&parent);
  v->SetBorderStyle(bsNone);
  v->SetScrollBars(ssNone);
  v->SetGridWidth(3);
  v->resize(330, 430);
  for (int i = 0; i < 10; ++i) v->InsertImage(i);
  v->SetEnableMultiSelect(true);
  parent.show();
  QApplication::processEvents();
  EXPECT_EQ(v->focusPolicy(), Qt::StrongFocus);

  QTest::keyClick(v, Qt::Key_Home);
  QTest::keyClick(v, Qt::Key_End, Qt::ShiftModifier);
  EXPECT_EQ(Selection(*v), (std::vector<int32_t>{0, 9}));
  EXPECT_EQ(v->SelectedImage(), 9);
  EXPECT_EQ(v->RangeAnchor(), 0);  // set by keys without a modifier only
  QTest::keyClick(v, Qt::Key_Delete);
  QTest::keyClick(v, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(v, Qt::Key_Left);
  EXPECT_EQ(parent.keys, (std::vector<int>{Qt::Key_Delete, Qt::Key_A}));
  EXPECT_EQ(Selection(*v), (std::vector<int32_t>{8}));
  EXPECT_EQ(v->RangeAnchor(), 8);

  // Without mkiMoveSelected the navigation keys go on too.
  v->SetKeyInteract(0);
  QTest::keyClick(v, Qt::Key_Home);
  EXPECT_EQ(v->SelectedImage(), 8);
  EXPECT_EQ(parent.keys.back(), int(Qt::Key_Home));
}

TEST(MViewInput, Playing) {
  auto v = MakeView(330, 430, 3, 3);
  const int32_t delays[] = {0, 50, 200};
  for (int i = 0; i < 3; ++i) v->SetImageDelayTime(i, delays[i]);
  std::vector<int32_t> frames;
  v->OnPlayFrame = [&](TObject*, int32_t f) { frames.push_back(f); };
  v->SetEnableMultiSelect(true);
  v->SetSelectedImage(1);

  v->SetPlaying(true);
  EXPECT_TRUE(v->Playing());
  EXPECT_EQ(v->DisplayMode(), mdSingle);
  EXPECT_EQ(v->SelectedImage(), -1);
  EXPECT_EQ(v->SelectedCount(), 0);
  EXPECT_EQ(v->ArmedDelay(), 10);
  EXPECT_TRUE(v->TimerActive());
  v->Tick();
  EXPECT_EQ(v->ArmedDelay(), 50);
  v->Tick();
  EXPECT_EQ(v->ArmedDelay(), 200);
  v->Tick();
  EXPECT_EQ(v->ArmedDelay(), 10);
  EXPECT_EQ(frames, (std::vector<int32_t>{0, 1, 2, 0}));

  // Selection calls, clicks and keys change nothing while playing; a new
  // display mode is the one to go back to.
  v->SetSelectedImage(2);
  v->SelectItem(2);
  QTest::mouseClick(v->viewport(), Qt::LeftButton, {}, QPoint(50, 50));
  QTest::keyClick(v.get(), Qt::Key_End);
  EXPECT_EQ(v->SelectedImage(), -1);
  EXPECT_EQ(v->SelectedCount(), 0);
  v->SetDisplayMode(mdGrid);
  EXPECT_EQ(v->DisplayMode(), mdSingle);

  // Without PlayLoop, playing ends after the last item and puts back what was.
  v->PlayLoop = false;
  v->Tick();  // item 1
  v->Tick();  // item 2, the last
  EXPECT_EQ(frames, (std::vector<int32_t>{0, 1, 2, 0, 1, 2}));
  EXPECT_FALSE(v->Playing());
  EXPECT_FALSE(v->TimerActive());
  EXPECT_EQ(v->DisplayMode(), mdGrid);
  EXPECT_EQ(v->SelectedImage(), 1);

  // Inserting an item stops playing.
  v->PlayLoop = true;
  v->SetPlaying(true);
  ASSERT_TRUE(v->Playing());
  v->InsertImage(3);
  EXPECT_FALSE(v->Playing());
  EXPECT_FALSE(v->TimerActive());
  EXPECT_EQ(v->DisplayMode(), mdGrid);
  EXPECT_EQ(v->SelectedImage(), 1);

  // A handler that stops playing is not entered again.
  int calls = 0;
  v->OnPlayFrame = [&](TObject*, int32_t) {
    ++calls;
    v->SetPlaying(false);
  };
  v->SetPlaying(true);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(v->Playing());
  EXPECT_FALSE(v->TimerActive());
  EXPECT_EQ(v->DisplayMode(), mdGrid);
  EXPECT_EQ(v->SelectedImage(), 1);
}

// The wheel scrolls a palette of one row sideways (a cell per notch of either
// wheel, touchpad fractions added up) and a grid by rows.
TEST(MViewInput, WheelScrollsOneRowSidewaysAndAGridByRows) {
  auto wheel = [](TVizidAdMView& v, QPoint delta) {
    const QPointF at(50, 50);
    QWheelEvent e(at, v.viewport()->mapToGlobal(at), QPoint(), delta, Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(v.viewport(), &e);
  };
  auto row = MakeView(300, 120, 10, 0);
  ASSERT_EQ(row->ViewX(), 0);
  wheel(*row, QPoint(0, -120));
  EXPECT_EQ(row->ViewX(), kCell);
  EXPECT_EQ(row->ViewY(), 0);
  wheel(*row, QPoint(0, -120));
  wheel(*row, QPoint(0, 120));
  EXPECT_EQ(row->ViewX(), kCell);
  wheel(*row, QPoint(-120, 0));  // a sideways wheel
  EXPECT_EQ(row->ViewX(), 2 * kCell);
  for (int i = 0; i < 4; ++i) wheel(*row, QPoint(0, 30));  // a touchpad's quarter notches
  EXPECT_EQ(row->ViewX(), kCell);
  for (int i = 0; i < 50; ++i) wheel(*row, QPoint(0, -120));  // stops at the end
  const int32_t end = row->ViewX();
  EXPECT_GT(end, 0);
  wheel(*row, QPoint(0, -120));
  EXPECT_EQ(row->ViewX(), end);

  auto grid = MakeView(320, 120, 10, 3);
  wheel(*grid, QPoint(0, -120));
  EXPECT_EQ(grid->ViewY(), kCell);
  EXPECT_EQ(grid->ViewX(), 0);
}
