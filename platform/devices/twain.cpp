/*
 * Supplies the services a TWAIN session needs from its platform: memory handles, proxy windows, a
 * message queue and the loading of the source manager. Memory and window handles are plain
 * addresses recorded in sets of live objects, and lookups consult the set before the address is
 * used, so an unknown handle gives a null, false or zero result. Each thread has its own message
 * queue, so a message is seen only by the thread that posted it.
 */
#include "platform/devices/twain.h"

#include <QCoreApplication>
#include <QThread>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <unordered_set>

// Returns 0 for a type not listed, so test the result before dividing by it.
size_t TWItemSize(TW_UINT16 ItemType) {
  switch (ItemType) {
    case TWTY_INT8:
    case TWTY_UINT8:
      return 1;
    case TWTY_INT16:
    case TWTY_UINT16:
    case TWTY_BOOL:
      return 2;
    case TWTY_INT32:
    case TWTY_UINT32:
    case TWTY_FIX32:
      return 4;
    case TWTY_FRAME:
      return 16;
    case TWTY_STR32:
      return 34;
    case TWTY_STR64:
      return 66;
    case TWTY_STR128:
      return 130;
    case TWTY_STR255:
      return 256;
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------
// Global memory

namespace {
constexpr uint64_t kBlockMagic = 0x4B4C424C424F4C47ull;
struct TBlockHeader {
  uint64_t magic;
  size_t size;
  int32_t locks;
};
// Rounds the header up to a multiple of 16 so the data keeps the block's alignment: a 24-byte
// header gives (24 + 15) & ~15 = 32.
constexpr size_t kHeader = (sizeof(TBlockHeader) + 15) & ~size_t(15);

std::mutex g_blockLock;
std::unordered_set<void*>& Blocks() {
  static std::unordered_set<void*> blocks;
  return blocks;
}

TBlockHeader* Header(TW_HANDLE h) {
  if (!h) return nullptr;
  std::lock_guard<std::mutex> g(g_blockLock);
  // Membership is tested by address alone, so a freed block is not read to find out whether it is
  // valid.
  if (!Blocks().count(h)) return nullptr;
  return static_cast<TBlockHeader*>(h);
}
}  // namespace

TW_HANDLE TWGlobalAlloc(uint32_t, size_t Size) {
  // The limit of 2^40 bytes also keeps kHeader + Size from wrapping round. Size 0 still yields a
  // valid handle, since the header is allocated anyway.
  if (Size > (size_t(1) << 40)) return nullptr;
  void* p = std::calloc(1, kHeader + Size);
  if (!p) return nullptr;
  auto* hdr = static_cast<TBlockHeader*>(p);
  hdr->magic = kBlockMagic;
  hdr->size = Size;
  hdr->locks = 0;
  std::lock_guard<std::mutex> g(g_blockLock);
  Blocks().insert(p);
  return p;
}

void* TWGlobalLock(TW_HANDLE h) {
  TBlockHeader* hdr = Header(h);
  if (!hdr) return nullptr;
  ++hdr->locks;
  // Blocks never move, so repeated locks return the same address; the handle itself points at the
  // header, not the data.
  return reinterpret_cast<uint8_t*>(hdr) + kHeader;
}

bool TWGlobalUnlock(TW_HANDLE h) {
  TBlockHeader* hdr = Header(h);
  if (!hdr || hdr->locks <= 0) return false;
  // True means still locked: after two locks the first unlock returns true and the second false.
  // An unlock at count 0 also returns false and leaves the count alone.
  return --hdr->locks > 0;
}

TW_HANDLE TWGlobalFree(TW_HANDLE h) {
  if (!h) return nullptr;
  {
    std::lock_guard<std::mutex> g(g_blockLock);
    // Erasing under the lock decides who frees the block; a second call with the same handle finds
    // nothing and stops. The lock count is not consulted.
    if (!Blocks().erase(h)) return nullptr;
  }
  static_cast<TBlockHeader*>(h)->magic = 0;
  std::free(h);
  return nullptr;
}

size_t TWGlobalSize(TW_HANDLE h) {
  TBlockHeader* hdr = Header(h);
  // The size as requested, without the header; 0 can mean an empty block or an unknown handle.
  return hdr ? hdr->size : 0;
}

// ---------------------------------------------------------------------------
// Proxy windows and the message queue

namespace {
struct TProxyWindow {
  void* parent = nullptr;
  bool enabled = true;
};
std::mutex g_windowLock;
std::unordered_set<TProxyWindow*>& Windows() {
  static std::unordered_set<TProxyWindow*> windows;
  return windows;
}
TProxyWindow* Window(TW_HANDLE h) {
  std::lock_guard<std::mutex> g(g_windowLock);
  auto* w = static_cast<TProxyWindow*>(h);
  return Windows().count(w) ? w : nullptr;
}

thread_local std::deque<TWMsg> t_queue;

TTwainWindowHooks& Hooks() {
  static TTwainWindowHooks hooks;
  return hooks;
}

std::mutex g_loaderLock;
std::function<TTwainLibrary*()>& Loader() {
  static std::function<TTwainLibrary*()> loader;
  return loader;
}
}  // namespace

TW_HANDLE TWCreateProxyWindow(void* Parent) {
  auto* w = new TProxyWindow;
  w->parent = Parent;
  std::lock_guard<std::mutex> g(g_windowLock);
  Windows().insert(w);
  return w;
}

bool TWIsWindow(TW_HANDLE h) { return h && Window(h) != nullptr; }

void TWDestroyWindow(TW_HANDLE h) {
  TProxyWindow* w = nullptr;
  {
    std::lock_guard<std::mutex> g(g_windowLock);
    auto* p = static_cast<TProxyWindow*>(h);
    // Removed from the set first, so lookups fail before the object is deleted.
    if (Windows().erase(p)) w = p;
  }
  if (!w) return;
  // Messages for a destroyed window are dropped.
  for (auto it = t_queue.begin(); it != t_queue.end();)
    it = it->hwnd == h ? t_queue.erase(it) : it + 1;
  delete w;
}

void TWEnableWindow(TW_HANDLE h, bool Enable) {
  if (TProxyWindow* w = Window(h)) w->enabled = Enable;
}

bool TWIsWindowEnabled(TW_HANDLE h) {
  TProxyWindow* w = Window(h);
  return w && w->enabled;
}

void* TWProxyParent(TW_HANDLE h) {
  TProxyWindow* w = Window(h);
  return w ? w->parent : nullptr;
}

void TWPostMessage(TW_HANDLE hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  t_queue.push_back(TWMsg{hwnd, message, wParam, lParam});
}

// The exit code travels in wParam. With no window attached, the message survives TWDestroyWindow.
void TWPostQuitMessage(int ExitCode) { TWPostMessage(nullptr, WM_QUIT, static_cast<uintptr_t>(ExitCode), 0); }

bool TWPeekMessage(TWMsg& Msg, bool Remove) {
  if (t_queue.empty()) {
    QCoreApplication* app = QCoreApplication::instance();
    // Qt events are pumped only when nothing is queued, and only on the application's thread.
    // Their handlers may post messages, hence the second check for an empty queue.
    if (app && QThread::currentThread() == app->thread()) QCoreApplication::processEvents();
  }
  if (t_queue.empty()) return false;
  Msg = t_queue.front();
  if (Remove) t_queue.pop_front();
  return true;
}

size_t TWQueuedMessageCount() { return t_queue.size(); }

void SetTwainWindowHooks(const TTwainWindowHooks& hooks) { Hooks() = hooks; }
const TTwainWindowHooks& TwainWindowHooks() { return Hooks(); }

// ---------------------------------------------------------------------------
// Loading

TTwainLibrary* TWCreateSaneSourceManager();  // twainsane.cpp

TTwainLibrary* TWLoadSourceManager() {
  std::function<TTwainLibrary*()> loader;
  {
    std::lock_guard<std::mutex> g(g_loaderLock);
    // Copied so that the loader runs without the lock and may itself replace the loader without
    // deadlock.
    loader = Loader();
  }
  try {
    return loader ? loader() : TWCreateSaneSourceManager();
  } catch (...) {
    // An exception from either loader is reported as a failed load.
    return nullptr;
  }
}

void TWFreeSourceManager(TTwainLibrary* Library) { delete Library; }

void SetTwainSourceManagerLoader(std::function<TTwainLibrary*()> Loader_) {
  std::lock_guard<std::mutex> g(g_loaderLock);
  // An empty function brings back the SANE source manager.
  Loader() = std::move(Loader_);
}
