// Leak-checker scope for calls into device libraries.
//
// Scanner and camera libraries (SANE backends, libgphoto2's camera and port
// drivers) are loaded and unloaded at run time; their initialisers and device
// scans keep blocks for the life of the process, and by the time the leak
// checker runs the modules that allocated them are gone, so no suppression can
// name them. While a TForeignAllocScope lives, allocations made on this thread
// are not reported as leaks. Keep the scope around the library call only, so
// our own allocations stay checked. Without a sanitizer this is empty.
#pragma once

class TForeignAllocScope {
public:
  TForeignAllocScope();
  ~TForeignAllocScope();
  TForeignAllocScope(const TForeignAllocScope&) = delete;
  TForeignAllocScope& operator=(const TForeignAllocScope&) = delete;
};

// Runs f() inside a TForeignAllocScope and returns what it returns.
template <class F>
auto IgnoringForeignLeaks(F&& f) -> decltype(f()) {
  TForeignAllocScope scope;
  return f();
}
