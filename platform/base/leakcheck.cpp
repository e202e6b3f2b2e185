/*
 * Switches leak tracking off for a scope's lifetime where the build has a leak checker, and does
 * nothing elsewhere.
 */
#include "platform/base/leakcheck.h"

#if defined(__SANITIZE_ADDRESS__)
#define LUMARIS_HAVE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define LUMARIS_HAVE_LSAN 1
#endif
#endif

#ifdef LUMARIS_HAVE_LSAN
#include <sanitizer/lsan_interface.h>
// Disabling is counted per thread, so scopes may nest.
TForeignAllocScope::TForeignAllocScope() { __lsan_disable(); }
TForeignAllocScope::~TForeignAllocScope() { __lsan_enable(); }
#else
TForeignAllocScope::TForeignAllocScope() = default;
TForeignAllocScope::~TForeignAllocScope() = default;
#endif
