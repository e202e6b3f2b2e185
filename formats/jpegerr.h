// Error manager shared by the JPEG reader and writer (internal to formats/).
//
// libjpeg's error_exit must never return. This manager turns every library
// error into the caller's abort flag and a longjmp back to the guard that made
// the failing call; warnings (level -1) are counted with the last code.
//
// Usage: every libjpeg call runs inside JpegGuard (or a hand-written function
// that calls setjmp(err.jump) first). The longjmp crosses only the library's
// frames, the guard's and the lambda's, so the lambda must own nothing with a
// destructor and must not change locals of the caller it will read after a
// failure unless they are volatile. The libjpeg object is destroyed by the
// caller on every path (jpeg_destroy_* never raises an error).
#pragma once
#include <csetjmp>
#include <cstdio>

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

#include "core/ieprogress.h"

struct TJpegErrorMgr {
  jpeg_error_mgr pub;
  jmp_buf jump;
  TIOProgressRecord* progress;  // null: no flag to set (errors while finishing)
  int warnings;
  int lastWarning;
  bool starved;  // the entropy decoder ran out of data (the end of the image data came first)
};

inline void JpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<TJpegErrorMgr*>(cinfo->err);
  if (err->progress) err->progress->Abort();
  longjmp(err->jump, 1);
}

inline void JpegEmitMessage(j_common_ptr cinfo, int level) {
  auto* err = reinterpret_cast<TJpegErrorMgr*>(cinfo->err);
  if (level < 0) {
    err->warnings++;
    err->lastWarning = err->pub.msg_code;
    err->pub.num_warnings++;
    // The entropy decoder met a marker before its data were done. At a
    // restart marker only that interval is damaged and the data go on after
    // it; any other marker (an end of image, a made-up one at the end of the
    // stream) means the image data ended there.
    if (err->pub.msg_code == JWRN_HIT_MARKER) {
      const int marker = cinfo->is_decompressor ? reinterpret_cast<j_decompress_ptr>(cinfo)->unread_marker : 0;
      if (marker < JPEG_RST0 || marker > JPEG_RST0 + 7) err->starved = true;
    }
  }
}

inline void JpegOutputMessage(j_common_ptr) {}

inline void JpegFormatMessage(j_common_ptr, char* buffer) { buffer[0] = 0; }

inline void JpegResetErrorMgr(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<TJpegErrorMgr*>(cinfo->err);
  err->pub.num_warnings = 0;
  err->pub.msg_code = 0;
  err->warnings = 0;
  err->lastWarning = 0;
  err->starved = false;
}

// Fills err with libjpeg's defaults and the handlers above. Assign
// &err.pub to the compress or decompress object's err before creating it.
inline void InitJpegErrorMgr(TJpegErrorMgr& err, TIOProgressRecord* progress) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = JpegErrorExit;
  err.pub.emit_message = JpegEmitMessage;
  err.pub.output_message = JpegOutputMessage;
  err.pub.format_message = JpegFormatMessage;
  err.pub.reset_error_mgr = JpegResetErrorMgr;
  err.progress = progress;
  err.warnings = 0;
  err.lastWarning = 0;
  err.starved = false;
}

// Runs call() (a lambda around one or a few libjpeg calls); false when the
// library raised an error inside it. See the usage rules above.
template <class F>
bool JpegGuard(TJpegErrorMgr& err, F&& call) {
  if (setjmp(err.jump)) return false;
  call();
  return true;
}
