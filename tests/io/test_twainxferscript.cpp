// TWAIN buffered transfers against a scripted source: a strip above the
// first row fails the transfer whether the length is known at once or only
// after the last strip (the strips are kept until then), and a refused strip
// ends a multi-image round.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "io/ietwain.h"
#include "tests/io/twain_script.h"

namespace {

struct TStrip {
  int32_t YOffset;
  TW_UINT16 Rc;
};

struct TOutcome {
  bool Received;
  size_t Calls;  // triplets the source was sent
};

// Runs one buffered transfer of a 2 x 2 gray image (whose length the source
// may tell only after the last strip).
TOutcome Transfer(bool multi, bool unknownLength, const std::vector<TStrip>& strips) {
  auto script = std::make_shared<TTwainScript>();
  size_t next = 0;
  int infos = 0;
  script->Answer = [&](const TTwainCall& c, void* data, TW_UINT16& rc) {
    switch (c.DAT) {
      case DAT_IMAGEINFO: {
        auto* info = static_cast<TW_IMAGEINFO*>(data);
        info->ImageWidth = 2;
        info->ImageLength = (unknownLength && infos++ == 0) ? -1 : 2;
        info->SamplesPerPixel = 1;
        info->BitsPerSample[0] = 8;
        info->BitsPerPixel = 8;
        info->PixelType = TWPT_GRAY;
        rc = TWRC_SUCCESS;
        return true;
      }
      case DAT_SETUPMEMXFER:
        static_cast<TW_SETUPMEMXFER*>(data)->Preferred = 64;
        rc = TWRC_SUCCESS;
        return true;
      case DAT_IMAGEMEMXFER: {
        auto* x = static_cast<TW_IMAGEMEMXFER*>(data);
        if (next >= strips.size()) {
          rc = TWRC_FAILURE;
          return true;
        }
        const TStrip& s = strips[next++];
        std::memset(x->Memory.TheMem, 200, 2);
        x->Compression = 0;
        x->BytesPerRow = 2;
        x->Columns = 2;
        x->Rows = 1;
        x->XOffset = 0;
        x->YOffset = static_cast<TW_UINT32>(s.YOffset);
        x->BytesWritten = 2;
        rc = s.Rc;
        return true;
      }
      case DAT_PENDINGXFERS:
        static_cast<TW_PENDINGXFERS*>(data)->Count = 0;
        rc = TWRC_SUCCESS;
        return true;
      default:
        return false;
    }
  };
  TScriptedDSM dsm(script);
  TIETWSession S;
  IETW_InitSession(S);
  S.Library = &dsm;
  S.HasEntry = true;
  S.State = 6;
  S.TransferMode = 1;
  S.MultiImage = multi;
  TIEBitmap bitmap;
  S.Bitmap = multi ? nullptr : &bitmap;
  int pages = 0;
  S.Callback = [&pages](TIEBitmap*, TIOParamsVals*&) { ++pages; };
  if (multi)
    IETW_XferReadyMulti(S);
  else
    IETW_XferReady(S);
  S.Library = nullptr;
  return {multi ? pages == 1 : S.ImageReceived, script->Calls.size()};
}

}  // namespace

TEST(TwainTransferScript, StripsAboveTheFirstRowFailAlsoWhenTheLengthComesLast) {
  struct Case {
    const char* name;
    bool multi;
    std::vector<TStrip> strips;
    bool received;
  } const cases[] = {
      {"rows 0 and 1", false, {{0, TWRC_SUCCESS}, {1, TWRC_XFERDONE}}, true},
      {"row -1", false, {{0, TWRC_SUCCESS}, {-1, TWRC_XFERDONE}}, false},
      // Multi-image mode places strips relative to the first one.
      {"multi: rows 5 and 6", true, {{5, TWRC_SUCCESS}, {6, TWRC_XFERDONE}}, true},
      {"multi: rows 5 and 4", true, {{5, TWRC_SUCCESS}, {4, TWRC_XFERDONE}}, false},
  };
  for (const Case& c : cases) {
    for (bool unknown : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (unknown ? ", length unknown" : ", length known"));
      const TOutcome o = Transfer(c.multi, unknown, c.strips);
      EXPECT_EQ(o.Received, c.received);
      // A refused strip ends the round: the session does not go on asking
      // for images the source no longer has.
      EXPECT_LT(o.Calls, 20u);
    }
  }
}
