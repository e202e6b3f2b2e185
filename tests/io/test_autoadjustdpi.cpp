// The resolution adjustment where the loaders and acquisitions apply it: a
// page of 200 x 100 dpi becomes 200 x 200 dpi with its height doubled when
// AutoAdjustDPI is set, and stays as read otherwise.
#include <gtest/gtest.h>

#include <string>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "io/iemio.h"
#include "io/vizidadio.h"
#include "tests/common/headless_view.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

TEST(AutoAdjustDPI, TiffFramesAndAcquiredBitmaps) {
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  const std::string tif = dir.File("page.tif");
  ASSERT_EQ(RunTool("convert -size 40x30 gradient:red-blue -units PixelsPerInch -density 200x100 " +
                    ShellQuote(tif)),
            0);
  for (bool adjust : {false, true}) {
    SCOPED_TRACE(adjust ? "adjusted" : "as read");
    const int32_t height = adjust ? 60 : 30, dpiY = adjust ? 200 : 100;

    // The multi-image frame loader.
    THeadlessMView view;
    TVizidAdMIO mio;
    mio.SetAttachedMView(&view);
    mio.SetAutoAdjustDPI(adjust);
    mio.LoadFromFile(tif);
    ASSERT_FALSE(mio.Aborting());
    ASSERT_EQ(view.ImageCount(), 1);
    EXPECT_EQ(view.GetIEBitmap(0)->Width(), 40);
    EXPECT_EQ(view.GetIEBitmap(0)->Height(), height);
    EXPECT_EQ(mio.Params(0)->DpiX, 200);
    EXPECT_EQ(mio.Params(0)->DpiY, dpiY);

    // A bitmap handed over by an acquisition, described by the record.
    TVizidAdIO io;
    io.SetAutoAdjustDPI(adjust);
    io.Params().SetDpiX(200);
    io.Params().SetDpiY(100);
    TIEBitmap scan(40, 30, ie24RGB);
    scan.Fill(0x3366CC);
    TIOParamsVals* record = nullptr;
    io.ReceiveAcquiredBitmap(&scan, record);
    EXPECT_EQ(record, &io.Params());
    EXPECT_EQ(io.IEBitmap()->Width(), 40);
    EXPECT_EQ(io.IEBitmap()->Height(), height);
    EXPECT_EQ(io.Params().DpiY, dpiY);
    EXPECT_EQ(scan.Height(), 30);  // the acquisition's own bitmap is not changed
  }
}
