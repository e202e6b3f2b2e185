/*
 * Gives the views a thin layer of window services over Qt: guarded handler calls, centring, parent
 * lookup, mouse and clipboard state, and scroll bars driven by range, page and position.
 * Scroll-bar calls find their QScrollBar objects through Bars, except that a scroll area's bar
 * visibility goes by policy. Apply turns a content range and page into Qt's range and stores the
 * page on the bar itself, so a later range change can reuse it. Two global callbacks let the
 * program replace centring and error reporting.
 */
#include "views/iewindowutils.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollBar>
#include <QWidget>
#include <algorithm>
#include <exception>
#include <vector>

TIECenterWindowHook IECenterWindowHook = nullptr;

std::function<void(const std::string& Message)> IEHandleException;

bool IEGuardedHandler(const std::function<void()>& Body) {
  std::string message;
  try {
    Body();
    return true;
  } catch (const std::exception& e) {
    // The text is copied, since what() belongs to an exception that is gone once the catch block
    // ends.
    message = e.what();
  } catch (...) {
    message = "Unknown error";
  }
  if (IEHandleException)
    IEHandleException(message);
  else
    qWarning("%s", message.c_str());
  return false;
}

bool IECenterWindow(QWidget* window) {
  if (!window) return false;
  if (IECenterWindowHook) return IECenterWindowHook(window);
  QScreen* screen = nullptr;
  if (QWidget* active = QApplication::activeWindow()) screen = active->screen();
  // A window without a parent skips its own screen and goes straight to the primary one.
  if (!screen && window->parentWidget()) screen = window->window()->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return false;
  const QRect area = screen->availableGeometry();
  const QSize size = window->frameGeometry().size();
  // Truncating division, so a window larger than the area still ends centred.
  const int x = area.left() + (area.width() - size.width()) / 2;
  // A third of the spare height goes above: an area 1050 high and a window 450 high leave 200
  // above and 400 below.
  const int y = area.top() + (area.height() - size.height()) / 3;
  window->move(x, y);
  return true;
}

QWidget* IEFindHandle(QObject* component) {
  for (QObject* o = component; o; o = o->parent())
    if (auto* w = qobject_cast<QWidget*>(o)) return w;
  return nullptr;
}

bool IEIsLeftButtonPressed() {
  // Qt reports the primary button as the left one, swapped buttons included.
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) &&
         (QGuiApplication::mouseButtons() & Qt::LeftButton);
}

bool IEOpenClipboard() {
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) && QGuiApplication::clipboard() != nullptr;
}

// ---------------------------------------------------------------------------
// Scroll bars

namespace {
const char kPageProperty[] = "iePageSize";

// The bars a call acts on.
std::vector<QScrollBar*> Bars(QWidget* window, int bar) {
  std::vector<QScrollBar*> out;
  if (!window) return out;
  if (bar == IE_SB_CTL) {
    if (auto* sb = qobject_cast<QScrollBar*>(window)) out.push_back(sb);
    return out;
  }
  auto add = [&](Qt::Orientation o) {
    if (auto* area = qobject_cast<QAbstractScrollArea*>(window)) {
      out.push_back(o == Qt::Horizontal ? area->horizontalScrollBar() : area->verticalScrollBar());
      return;
    }
    for (QScrollBar* sb : window->findChildren<QScrollBar*>(Qt::FindDirectChildrenOnly))
      if (sb->orientation() == o) {
        out.push_back(sb);
        return;
      }
  };
  if (bar == IE_SB_HORZ || bar == IE_SB_BOTH) add(Qt::Horizontal);
  if (bar == IE_SB_VERT || bar == IE_SB_BOTH) add(Qt::Vertical);
  // Callers dereference each entry unchecked, so nulls are taken out here.
  out.erase(std::remove(out.begin(), out.end(), nullptr), out.end());
  return out;
}

int PageOf(QScrollBar* sb) {
  // A bar that never went through Apply has no such property and counts as page 0.
  const QVariant v = sb->property(kPageProperty);
  return v.isValid() ? v.toInt() : 0;
}

// Sets range and page the platform's way and keeps the position inside.
void Apply(QScrollBar* sb, int min, int max, int page) {
  // The page counts units of an inclusive range, hence the + 1 below. For 0..65535 and page 16384
  // the highest position is 65535 - 16383 = 49152. A page of 0 is stored as 0, but Qt's page step
  // gets at least 1.
  if (max < min) max = min;
  page = std::clamp(page, 0, max - min + 1);
  sb->setProperty(kPageProperty, page);
  sb->setPageStep(std::max(page, 1));
  sb->setRange(min, std::max(min, max - std::max(page - 1, 0)));
}
}  // namespace

void IESetScrollInfo(QWidget* window, int bar, int min, int max, int page, int position, bool, bool) {
  for (QScrollBar* sb : Bars(window, bar)) {
    // The range goes first because setValue clamps to the range in force.
    Apply(sb, min, max, page);
    sb->setValue(position);
  }
}

void IESetScrollRange(QWidget* window, int bar, int min, int max, bool, bool) {
  for (QScrollBar* sb : Bars(window, bar)) Apply(sb, min, max, PageOf(sb));
}

void IESetScrollPos(QWidget* window, int bar, int position, bool, bool) {
  for (QScrollBar* sb : Bars(window, bar)) sb->setValue(position);
}

void IEEnableScrollBar(QWidget* window, int bar, unsigned flags, bool) {
  for (QScrollBar* sb : Bars(window, bar)) sb->setEnabled((flags & IE_ESB_DISABLE_BOTH) != IE_ESB_DISABLE_BOTH);
}

void IEShowScrollBar(QWidget* window, int bar, bool show, bool) {
  if (auto* area = qobject_cast<QAbstractScrollArea*>(window)) {
    // A scroll area decides its bars' visibility by policy.
    const Qt::ScrollBarPolicy policy = show ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff;
    if (bar == IE_SB_HORZ || bar == IE_SB_BOTH) area->setHorizontalScrollBarPolicy(policy);
    if (bar == IE_SB_VERT || bar == IE_SB_BOTH) area->setVerticalScrollBarPolicy(policy);
    return;
  }
  for (QScrollBar* sb : Bars(window, bar)) sb->setVisible(show);
}
