/*
 * Grabs function keys on the X server and runs a handler when one is pressed, whichever window has
 * the keyboard. Registration turns the key and its modifiers into key codes and X modifier bits,
 * grabs them on the root windows and stores the result in one registry under the caller's id. A
 * native event filter, installed while the registry has entries, matches key events against it and
 * posts the handler call to the event loop. The registry has no lock, so registering and
 * unregistering belong on the GUI thread, where the filter reads it.
 */
#include "platform/devices/hotkey.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace {

// The modifiers a press may carry besides the registered ones: Caps Lock and
// Num Lock (Mod2 on the usual keyboard maps).
constexpr uint16_t kIgnored[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
// Lock and Mod2 are left out, so masking an event's state with these bits drops what kIgnored
// adds: Control with Num Lock, 0x14, becomes 0x04 and still matches a key registered with Control.
constexpr uint16_t kModifierBits = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_3 |
                                   XCB_MOD_MASK_4 | XCB_MOD_MASK_5;
constexpr uint32_t kKeysymF1 = 0xFFBE;  // XK_F1; F2 to F12 follow

struct TGrab {
  xcb_window_t Root;
  uint16_t Modifiers;
  xcb_keycode_t Code;
};

struct THotKey {
  uint16_t Modifiers = 0;
  std::vector<xcb_keycode_t> Codes;
  // Holds just the grabs the server accepted, since ungrabbing needs the same root, modifiers and
  // code again.
  std::vector<TGrab> Grabs;
  THotKeyHandler Handler;
};

// Null without an application object or off X11; registration then fails, and unregistering skips
// the ungrab.
xcb_connection_t* Connection() {
  if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

// The key codes that give the key symbol (in any column of the map).
std::vector<xcb_keycode_t> KeyCodes(xcb_connection_t* c, uint32_t keysym) {
  std::vector<xcb_keycode_t> codes;
  const xcb_setup_t* setup = xcb_get_setup(c);
  const int first = setup->min_keycode;
  const int count = setup->max_keycode - first + 1;
  if (count <= 0) return codes;
  xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, static_cast<xcb_keycode_t>(first), static_cast<uint8_t>(count)), nullptr);
  if (!reply) return codes;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  const int n = xcb_get_keyboard_mapping_keysyms_length(reply);
  const int per = reply->keysyms_per_keycode;
  for (int i = 0; per > 0 && i < n; ++i) {
    if (syms[i] != keysym) continue;
    // The symbols lie in rows of per entries, one row for each key code: with first 8 and per 7,
    // index 470 is in row 67 and gives code 75.
    const auto code = static_cast<xcb_keycode_t>(first + i / per);
    // One key can carry the symbol in several columns; its code must be listed once, or it would
    // be grabbed repeatedly.
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  }
  // syms points into the reply, so it is freed only after the loop.
  std::free(reply);
  return codes;
}

std::vector<xcb_window_t> Roots(xcb_connection_t* c) {
  std::vector<xcb_window_t> roots;
  for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; xcb_screen_next(&it))
    roots.push_back(it.data->root);
  return roots;
}

void Ungrab(xcb_connection_t* c, const std::vector<TGrab>& grabs) {
  for (const TGrab& g : grabs) xcb_ungrab_key(c, g.Code, g.Root, g.Modifiers);
  // xcb buffers requests; without the flush the keys could stay grabbed until something else is
  // sent.
  xcb_flush(c);
}

class THotKeyFilter;

struct TRegistry {
  std::map<int32_t, THotKey> Keys;
  std::unique_ptr<THotKeyFilter> Filter;
};
TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

// Turns a press of a registered key into a call of its handler, posted to
// the GUI thread so that the handler runs outside the event dispatch.
class THotKeyFilter : public QAbstractNativeEventFilter {
public:
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
    if (eventType != "xcb_generic_event_t" || !message) return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks an event sent by another client and is not part of the type.
    const uint8_t type = event->response_type & 0x7F;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return false;
    const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
    const uint16_t modifiers = key->state & kModifierBits;
    for (const auto& [id, hotKey] : Registry().Keys) {
      if (hotKey.Modifiers != modifiers ||
          std::find(hotKey.Codes.begin(), hotKey.Codes.end(), key->detail) == hotKey.Codes.end())
        continue;
      // Only the root window's events are ours: the same key in one of the
      // program's windows without a grab is an ordinary key.
      if (key->event != key->root) return false;
      if (type == XCB_KEY_PRESS) {
        const int32_t which = id;
        QTimer::singleShot(0, QCoreApplication::instance(), [which] {
          // The key may have been unregistered between the press and this call, so it is looked up
          // again by id instead of keeping a reference.
          auto it = Registry().Keys.find(which);
          if (it == Registry().Keys.end() || !it->second.Handler) return;
          // Runs a copy, because the handler may unregister its own id and so destroy the stored
          // function while it is running.
          THotKeyHandler handler = it->second.Handler;
          handler(which);
        });
      }
      // The release is swallowed along with the press, though only the press calls the handler.
      return true;
    }
    return false;
  }
};

uint16_t XModifiers(uint32_t modifiers) {
  uint16_t m = 0;
  if (modifiers & MOD_SHIFT) m |= XCB_MOD_MASK_SHIFT;
  if (modifiers & MOD_CONTROL) m |= XCB_MOD_MASK_CONTROL;
  if (modifiers & MOD_ALT) m |= XCB_MOD_MASK_1;
  return m;
}

}  // namespace

bool RegisterHotKey(int32_t id, uint32_t modifiers, uint32_t vk, THotKeyHandler handler) {
  // This comes before any check, so a call that then fails leaves the id without a key.
  UnregisterHotKey(id);
  if (vk < VK_F1 || vk > VK_F12 || (modifiers & ~(MOD_ALT | MOD_CONTROL | MOD_SHIFT)) != 0) return false;
  xcb_connection_t* c = Connection();
  if (!c || xcb_connection_has_error(c)) return false;
  THotKey key;
  key.Modifiers = XModifiers(modifiers);
  // Both ranges run in step: VK_F5 is 0x74, four past VK_F1, and gives keysym 0xFFC2.
  key.Codes = KeyCodes(c, kKeysymF1 + (vk - VK_F1));
  key.Handler = std::move(handler);
  if (key.Codes.empty()) return false;
  // Every combination is asked for first, then every answer read: a grab
  // that another client holds answers BadAccess.
  std::vector<std::pair<TGrab, xcb_void_cookie_t>> asked;
  for (xcb_window_t root : Roots(c))
    for (uint16_t extra : kIgnored)
      for (xcb_keycode_t code : key.Codes) {
        const TGrab g{root, static_cast<uint16_t>(key.Modifiers | extra), code};
        asked.push_back({g, xcb_grab_key_checked(c, 0, root, g.Modifiers, code, XCB_GRAB_MODE_ASYNC,
                                                 XCB_GRAB_MODE_ASYNC)});
      }
  bool ok = !asked.empty();
  for (auto& [grab, cookie] : asked) {
    if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
      ok = false;
      std::free(error);
    } else {
      key.Grabs.push_back(grab);
    }
  }
  // A key is held with all its lock combinations or not at all: if one of four grabs is refused,
  // the other three are released.
  if (!ok) {
    Ungrab(c, key.Grabs);
    return false;
  }
  xcb_flush(c);
  TRegistry& registry = Registry();
  if (!registry.Filter) {
    registry.Filter = std::make_unique<THotKeyFilter>();
    QCoreApplication::instance()->installNativeEventFilter(registry.Filter.get());
  }
  registry.Keys[id] = std::move(key);
  return true;
}

bool UnregisterHotKey(int32_t id) {
  TRegistry& registry = Registry();
  auto it = registry.Keys.find(id);
  if (it == registry.Keys.end()) return false;
  if (xcb_connection_t* c = Connection()) Ungrab(c, it->second.Grabs);
  registry.Keys.erase(it);
  // The filter goes with the last key; the next registration installs a new one.
  if (registry.Keys.empty() && registry.Filter) {
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(registry.Filter.get());
    registry.Filter.reset();
  }
  return true;
}
