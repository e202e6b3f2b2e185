// Window services of the views and dialogs: centring a window on its monitor,
// the nearest widget of an object, mouse and clipboard state, and the
// scroll-bar calls of a view.
#pragma once
#include <functional>
#include <string>

class QObject;
class QWidget;

// Where a window's handlers report an exception they caught, so that nothing
// unwinds through the toolkit and the window goes on (the program points it
// at its error box). Unset, the message goes to the log.
extern std::function<void(const std::string& Message)> IEHandleException;
// Runs Body; an exception it raises goes to IEHandleException ("Unknown
// error" for one that carries no message). Answers whether Body completed.
bool IEGuardedHandler(const std::function<void()>& Body);

// When set, IECenterWindow hands the window to it and returns its result
// instead of placing the window itself.
using TIECenterWindowHook = bool (*)(QWidget* window);
extern TIECenterWindowHook IECenterWindowHook;

// Keeps the window's size and moves it to x = left + (width - window width) / 2,
// y = top + (height - window height) / 3 of the available area of the active
// window's monitor (else the window's own, else the primary one), without
// raising or activating it. False when there is no window or no screen.
bool IECenterWindow(QWidget* window);

// The nearest widget from the object up its parent chain (the object itself
// when it is one); nullptr when there is none.
QWidget* IEFindHandle(QObject* component);

// True while the primary mouse button is down.
bool IEIsLeftButtonPressed();

// True when the application has a clipboard to use (it is never held by
// another process here, so there is nothing to retry).
bool IEOpenClipboard();

// Which scroll bar of a window the scroll-bar calls act on. The window is a
// scroll area (its own bars), a widget with child scroll bars, or, with
// IE_SB_CTL, a scroll bar itself.
constexpr int IE_SB_HORZ = 0;
constexpr int IE_SB_VERT = 1;
constexpr int IE_SB_CTL = 2;
constexpr int IE_SB_BOTH = 3;
// IEEnableScrollBar flags: both arrows on, the left/up one off, the right/down one off, both off.
constexpr unsigned IE_ESB_ENABLE_BOTH = 0;
constexpr unsigned IE_ESB_DISABLE_LTUP = 1;
constexpr unsigned IE_ESB_DISABLE_RTDN = 2;
constexpr unsigned IE_ESB_DISABLE_BOTH = 3;

// The platform's scroll-bar semantics: the range min..max covers the whole
// content, a page of page units is visible, so the position runs from min to
// max - page + 1. The flat flag chose a scroll-bar style on the original
// platform and has no effect here; redraw is implied (the bars repaint themselves).
void IESetScrollInfo(QWidget* window, int bar, int min, int max, int page, int position, bool redraw, bool flat);
void IESetScrollRange(QWidget* window, int bar, int min, int max, bool redraw, bool flat);
void IESetScrollPos(QWidget* window, int bar, int position, bool redraw, bool flat);
// A bar is disabled only when both of its arrows are.
void IEEnableScrollBar(QWidget* window, int bar, unsigned flags, bool flat);
void IEShowScrollBar(QWidget* window, int bar, bool show, bool flat);
