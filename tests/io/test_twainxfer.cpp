// TWAIN image transfers on SANE's `test` backend, checked against scanimage
// with the same options, and the failures that must leave the image alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "io/iemio.h"
#include "io/ietwain.h"
#include "io/vizidadio.h"
#include "tests/common/sanetest.h"
#include "tests/common/testutil.h"

namespace {

// A PNM file (P4, P5 or P6, maxval 255 or 65535) as samples of 16 bits.
struct TPnm {
  int w = 0, h = 0, channels = 0, bits = 0;
  std::vector<uint16_t> samples;
};
// Extra: pixels each row of the file has beyond the width (scanimage writes
// the device's rows as they come, lost pixels included).
bool ParsePnm(const std::string& bytes, TPnm& out, int extra = 0) {
  size_t pos = 0;
  auto token = [&]() {
    while (pos < bytes.size() && (isspace(static_cast<unsigned char>(bytes[pos])) || bytes[pos] == '#')) {
      if (bytes[pos] == '#')
        while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
      else
        ++pos;
    }
    size_t start = pos;
    while (pos < bytes.size() && !isspace(static_cast<unsigned char>(bytes[pos]))) ++pos;
    return bytes.substr(start, pos - start);
  };
  const std::string magic = token();
  out.w = std::stoi(token());
  out.h = std::stoi(token());
  int maxval = 1;
  if (magic != "P4") maxval = std::stoi(token());
  ++pos;
  out.channels = magic == "P6" ? 3 : 1;
  out.bits = magic == "P4" ? 1 : (maxval > 255 ? 16 : 8);
  const size_t n = static_cast<size_t>(out.w) * out.h * out.channels;
  out.samples.resize(n);
  if (out.bits == 1) {
    const size_t row = (static_cast<size_t>(out.w) + 7) / 8;
    if (pos + row * out.h > bytes.size()) return false;
    for (int y = 0; y < out.h; ++y)
      for (int x = 0; x < out.w; ++x)
        out.samples[static_cast<size_t>(y) * out.w + x] =
            (static_cast<uint8_t>(bytes[pos + y * row + x / 8]) >> (7 - x % 8)) & 1;
    return true;
  }
  const size_t sb = out.bits == 16 ? 2 : 1;
  const size_t rowSamples = static_cast<size_t>(out.w) * out.channels;
  const size_t fileRow = static_cast<size_t>(out.w + extra) * out.channels;
  if (pos + fileRow * (out.h - 1) * sb + rowSamples * sb > bytes.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    const size_t at = pos + ((i / rowSamples) * fileRow + i % rowSamples) * sb;
    out.samples[i] = sb == 2 ? static_cast<uint16_t>((static_cast<uint8_t>(bytes[at]) << 8) |
                                                    static_cast<uint8_t>(bytes[at + 1]))
                             : static_cast<uint8_t>(bytes[at]);
  }
  return true;
}

// The source settings that select the options, as the source's custom data.
void Options(TIETWainParams& p, const std::vector<std::pair<std::string, std::string>>& options) {
  std::string text;
  for (const auto& [name, value] : options) text += name + "=" + value + "\n";
  p.SourceSettings.Clear();
  p.SourceSettings.Write(text.data(), static_cast<int64_t>(text.size()));
}

std::string Fixed(double v) { return std::to_string(static_cast<int32_t>(v * 65536)); }

// scanimage's PNM of test:0 with the same options.
TPnm Oracle(const TSaneTestConfig& config, const std::string& args, int extra) {
  TPnm pnm;
  const std::string bytes = CaptureOutput(config.Env() + "scanimage -d test:0 --format=pnm " + args + " 2>/dev/null");
  EXPECT_TRUE(ParsePnm(bytes, pnm, extra)) << args;
  return pnm;
}

}  // namespace

TEST(TwainTransfer, BufferedScansEqualScanimage) {
  if (!HaveTool("scanimage")) GTEST_SKIP() << "scanimage missing";
  TSaneTestConfig config(1);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> options;
    std::string args;
    bool native;
    TIEPixelFormat format;
  } const cases[] = {
      {"color pattern", {{"mode", "Color"}, {"test-picture", "Color pattern"}}, "--mode Color --test-picture 'Color pattern'", false, ie24RGB},
      {"gray 8", {{"mode", "Gray"}, {"depth", "8"}, {"test-picture", "Color pattern"}}, "--mode Gray --depth 8 --test-picture 'Color pattern'", false, ie24RGB},
      {"gray 8 native", {{"mode", "Gray"}, {"depth", "8"}, {"test-picture", "Color pattern"}}, "--mode Gray --depth 8 --test-picture 'Color pattern'", true, ie8g},
      {"gray 16 native", {{"mode", "Gray"}, {"depth", "16"}, {"test-picture", "Color pattern"}}, "--mode Gray --depth 16 --test-picture 'Color pattern'", true, ie16g},
      {"gray 16 as 24", {{"mode", "Gray"}, {"depth", "16"}, {"test-picture", "Color pattern"}}, "--mode Gray --depth 16 --test-picture 'Color pattern'", false, ie24RGB},
      {"grid 1 bit", {{"mode", "Gray"}, {"depth", "1"}, {"test-picture", "Grid"}}, "--mode Gray --depth 1 --test-picture Grid", false, ie1g},
      {"color 16", {{"mode", "Color"}, {"depth", "16"}, {"test-picture", "Color pattern"}}, "--mode Color --depth 16 --test-picture 'Color pattern'", true, ieRGB48},
      {"three-pass", {{"mode", "Color"}, {"three-pass", "1"}, {"three-pass-order", "GBR"}, {"test-picture", "Color pattern"}}, "--mode Color --three-pass=yes --three-pass-order GBR --test-picture 'Color pattern'", false, ie24RGB},
      {"hand scanner", {{"mode", "Color"}, {"hand-scanner", "1"}, {"test-picture", "Color pattern"}}, "--mode Color --hand-scanner=yes --test-picture 'Color pattern'", false, ie24RGB},
      {"read limit", {{"mode", "Color"}, {"read-limit", "1"}, {"read-limit-size", "7"}, {"test-picture", "Color pattern"}}, "--mode Color --read-limit=yes --read-limit-size 7 --test-picture 'Color pattern'", false, ie24RGB},
      {"ppl loss", {{"mode", "Color"}, {"ppl-loss", "7"}, {"test-picture", "Color pattern"}}, "--mode Color --ppl-loss 7 --test-picture 'Color pattern'", false, ie24RGB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVizidAdIO io;
    io.SetNativePixelFormat(c.native);
    TIETWainParams& p = io.TWainParams();
    p.VisibleDialog = false;
    auto options = c.options;
    options.insert(options.begin(), {"resolution", Fixed(50)});
    // Defaults first, as every case starts from the same device.
    options.insert(options.begin(), {{"three-pass", "0"}, {"hand-scanner", "0"}, {"read-limit", "0"}, {"ppl-loss", "0"}});
    Options(p, options);
    ASSERT_TRUE(io.Acquire(0));
    TIEBitmap* b = io.IEBitmap();
    const TPnm pnm = Oracle(config, "--resolution 50 " + c.args, std::string(c.name) == "ppl loss" ? 7 : 0);
    ASSERT_EQ(b->Width(), pnm.w);
    ASSERT_EQ(b->Height(), pnm.h);
    ASSERT_EQ(b->PixelFormat(), c.format);
    EXPECT_EQ(io.Params().Width, pnm.w);
    EXPECT_EQ(io.Params().DpiX, 50);
    int bad = 0;
    for (int y = 0; y < pnm.h && bad < 5; ++y) {
      const uint8_t* row = b->GetScanline(y);
      for (int x = 0; x < pnm.w && bad < 5; ++x) {
        const uint16_t* s = &pnm.samples[(static_cast<size_t>(y) * pnm.w + x) * pnm.channels];
        std::vector<uint16_t> want, got;
        switch (c.format) {
          case ie1g:
            want = {static_cast<uint16_t>(s[0] ? 0 : 1)};  // PBM 1 is black; ie1g 0 is black
            got = {static_cast<uint16_t>((row[x / 8] >> (7 - x % 8)) & 1)};
            break;
          case ie8g:
            want = {s[0]};
            got = {row[x]};
            break;
          case ie16g: {
            uint16_t v;
            std::memcpy(&v, row + 2 * x, 2);
            want = {s[0]};
            got = {v};
            break;
          }
          case ieRGB48: {
            uint16_t v[3];
            std::memcpy(v, row + 6 * x, 6);
            want = {s[0], s[1], s[2]};
            got = {v[0], v[1], v[2]};
            break;
          }
          default: {
            const uint16_t r = pnm.channels == 3 ? s[0] : s[0], g = pnm.channels == 3 ? s[1] : s[0],
                           bl = pnm.channels == 3 ? s[2] : s[0];
            const int shift = pnm.bits == 16 ? 8 : 0;
            want = {static_cast<uint16_t>(bl >> shift), static_cast<uint16_t>(g >> shift),
                    static_cast<uint16_t>(r >> shift)};
            got = {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
          }
        }
        if (want != got) {
          ++bad;
          ADD_FAILURE() << "pixel " << x << "," << y;
        }
      }
    }
  }
}

TEST(TwainTransfer, FailedScansLeaveTheImage) {
  TSaneTestConfig config(1);
  struct Case {
    const char* status;
    std::string text;  // LastErrorStr, empty for a cancel
  } const cases[] = {{"SANE_STATUS_IO_ERROR", "General failure. Unload Source immediately."},
                     {"SANE_STATUS_JAMMED", "Transfer failed because of a feeder error"},
                     {"SANE_STATUS_NO_MEM", "Not enough memory to complete operation."},
                     {"SANE_STATUS_CANCELLED", ""}};
  TIEBitmap image(7, 5, ie24RGB);
  image.GetScanline(2)[4] = 99;
  TVizidAdIO io;
  io.SetAttachedTIEBitmap(&image);
  io.Params().Width = 7;
  int finishes = 0;
  io.OnFinishWork = [&finishes](TObject*) { ++finishes; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    TIETWainParams& p = io.TWainParams();
    p.VisibleDialog = false;
    p.LastErrorStr.clear();
    Options(p, {{"resolution", Fixed(50)}, {"read-return-value", c.status}});
    finishes = 0;
    EXPECT_FALSE(io.Acquire(0));
    EXPECT_EQ(finishes, 1);
    EXPECT_EQ(image.Width(), 7);
    EXPECT_EQ(image.GetScanline(2)[4], 99);
    EXPECT_EQ(io.Params().Width, 7);
    if (!c.text.empty()) EXPECT_EQ(p.LastErrorStr, c.text);
  }
  // The next acquisition works.
  Options(io.TWainParams(), {{"resolution", Fixed(50)}, {"read-return-value", "Default"}});
  EXPECT_TRUE(io.Acquire(0));
}

TEST(TwainTransfer, FeederPagesReachTheCallback) {
  TSaneTestConfig config(1);
  TIETWainParams p(nullptr);
  p.VisibleDialog = false;
  Options(p, {{"resolution", Fixed(20)}, {"read-return-value", "Default"}, {"source", "Automatic Document Feeder"}});
  int pages = 0;
  TIOParamsVals params(nullptr);
  EXPECT_TRUE(IETW_Acquire(nullptr, true, &p, [&pages](TIEBitmap* b, TIOParamsVals*&) { pages += b ? 1 : 0; },
                           &params, nullptr, &p.Globals, nullptr, false));
  EXPECT_EQ(pages, 10);
  IETW_FreeResources(&p.Globals, nullptr);
  // Single-image mode takes one page.
  TIETWainParams q(nullptr);
  q.VisibleDialog = false;
  Options(q, {{"resolution", Fixed(20)}, {"source", "Automatic Document Feeder"}});
  TIEBitmap b;
  EXPECT_TRUE(IETW_Acquire(&b, false, &q, nullptr, &params, nullptr, &q.Globals, nullptr, false));
  EXPECT_GT(b.Width(), 0);
  IETW_FreeResources(&q.Globals, nullptr);
}

TEST(TwainTransfer, StripsOutsideTheImageAreRefused) {
  TIETWSession S;
  IETW_InitSession(S);
  S.ImageInfo.BitsPerPixel = 24;
  S.ImageInfo.SamplesPerPixel = 3;
  TIEBitmap b(10, 4, ie24RGB);
  for (int y = 0; y < 4; ++y) std::memset(b.GetScanline(y), 7, 30);
  std::vector<uint8_t> data(64, 200);
  auto strip = [](uint32_t bpr, uint32_t cols, uint32_t rows, int32_t x, uint32_t written) {
    TW_IMAGEMEMXFER m{};
    m.BytesPerRow = bpr;
    m.Columns = cols;
    m.Rows = rows;
    m.XOffset = static_cast<uint32_t>(x);
    m.BytesWritten = written;
    return m;
  };
  struct Case {
    const char* name;
    TW_IMAGEMEMXFER m;
    int64_t y;
    size_t size;
    bool ok;
  } const cases[] = {
      {"fits", strip(30, 10, 2, 0, 60), 0, 64, true},
      {"past the width", strip(30, 10, 2, 1, 60), 0, 64, false},
      {"negative x", strip(30, 5, 1, -1, 30), 0, 64, false},
      {"negative y", strip(30, 10, 1, 0, 30), -1, 64, false},
      {"row shorter than the columns", strip(20, 10, 1, 0, 20), 0, 64, false},
      {"rows past BytesWritten", strip(30, 10, 2, 0, 59), 0, 64, false},
      {"BytesWritten past the buffer", strip(30, 10, 2, 0, 60), 0, 59, false},
      {"rows below the image skipped", strip(30, 10, 2, 0, 60), 3, 64, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int y = 0; y < 4; ++y) std::memset(b.GetScanline(y), 7, 30);
    EXPECT_EQ(CopyBuffer(S, &b, c.m, data.data(), c.size, c.y), c.ok);
    if (!c.ok) {
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 30; ++x) ASSERT_EQ(b.GetScanline(y)[x], 7) << x << "," << y;
    }
  }
  EXPECT_EQ(b.GetScanline(3)[0], 200);  // the last case wrote its first row only
}
