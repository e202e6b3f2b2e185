// Global hot keys (the platform's RegisterHotKey / UnregisterHotKey and its
// hot-key message): a key with modifiers that reaches the program whichever
// window has the keyboard.
//
// Under X11 (Qt's "xcb" platform) the key is grabbed on every root window
// with xcb_grab_key, also with Lock and NumLock (Mod2) added so that it fires
// while they are on; a native event filter turns its presses into calls of
// the handler, on the GUI thread, with the identifier given at registration.
// A key that another client has grabbed (BadAccess), or any other window
// system (Wayland, offscreen), cannot be registered.
#pragma once
#include <cstdint>
#include <functional>

// Modifier flags of RegisterHotKey.
enum : uint32_t { MOD_ALT = 0x1, MOD_CONTROL = 0x2, MOD_SHIFT = 0x4 };
// The keys it knows: the function keys F1 to F12 (VK_F1 + n - 1).
constexpr uint32_t VK_F1 = 0x70;
constexpr uint32_t VK_F12 = 0x7B;

using THotKeyHandler = std::function<void(int32_t id)>;

// Registers the key under id for the application; handler runs for each
// press. False when the key cannot be had; an id already registered is
// unregistered first.
bool RegisterHotKey(int32_t id, uint32_t modifiers, uint32_t vk, THotKeyHandler handler);
// Releases the key registered under id; false when there is none.
bool UnregisterHotKey(int32_t id);
