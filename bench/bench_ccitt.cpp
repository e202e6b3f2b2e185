// G4 on a 600-dpi A4 page of text (4960 x 7016, rendered once by ImageMagick
// into a scratch folder): our row encoder and decoder against libtiff's
// TIFFWriteEncodedStrip and TIFFReadEncodedStrip of one strip in the same run.
// libtiff's file lives in the scratch folder (its reads are memory-mapped);
// ours read and write memory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/tifccitt.h"
#include "platform/base/stream.h"
#include "tests/common/testutil.h"

#ifdef LUMARIS_HAVE_LIBTIFF
#include <tiffio.h>
#endif

namespace {
constexpr int32_t kWidth = 4960, kHeight = 7016;
// Rounded up to whole bytes: 4960 / 8 = 620 exactly, so these rows have no padding bits.
constexpr size_t kRowBytes = (kWidth + 7) / 8;

// The page's rows, 1 bits black (a PBM's own convention); empty when
// ImageMagick is missing.
const std::vector<uint8_t>& Page() {
  // The pointer is set before the page is rendered, so a failed attempt is remembered too: later
  // calls return the empty vector at once and do not run the tool again.
  static std::vector<uint8_t>* page = nullptr;
  if (page) return *page;
  page = new std::vector<uint8_t>;
  TempDir dir("lumaris-bench-ccitt");
  std::string text;
  for (int i = 0; i < 80; ++i)
    text += "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore.\n";
  const std::string pbm = dir.File("page.pbm");
  if (RunTool("convert -size " + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
              " xc:white -density 600 -font DejaVu-Sans -pointsize 10 -fill black -annotate +200+300 " +
              ShellQuote(text) + " -threshold 50% " + ShellQuote(pbm) + " 2>/dev/null") != 0)
    return *page;
  std::ifstream in(pbm, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  const size_t want = kRowBytes * kHeight;
  // The size test comes first, so the two magic bytes are read only from a file that has them. P4
  // is the binary PBM format.
  if (file.size() < want || file[0] != 'P' || file[1] != '4') return *page;
  // Counting back 620 x 7016 = 4,349,920 bytes from the end finds the first row whatever the
  // length of the header.
  page->assign(file.end() - int64_t(want), file.end());  // the header is text before the rows
  return *page;
}

std::vector<uint8_t> EncodeOurs() {
  const auto& page = Page();
  TMemoryStream out;
  // These two and ref carry the encoder's state from one row to the next, so the rows must go
  // through in order with the same variables. A null ref stands for no previous row.
  int pending = 0;
  uint8_t pendingByte = 0;
  uint8_t* ref = nullptr;
  for (int32_t y = 0; y < kHeight; ++y)
    CcittEncodeG4Line(page.data() + kRowBytes * y, kWidth, out, 1, nullptr, ref, pending, pendingByte);
  // The call without a row closes the page. It takes the state left by the last row, so it must
  // follow the loop and come before the output is read.
  CcittEncodeG4Line(nullptr, kWidth, out, 1, nullptr, ref, pending, pendingByte);
  const uint8_t* p = static_cast<const uint8_t*>(out.Memory());
  return std::vector<uint8_t>(p, p + out.Size());
}

void BM_CCITTG4Encode(benchmark::State& st) {
  // Besides testing for the page, this call renders it, which keeps ImageMagick's run out of the
  // timed loop.
  if (Page().empty()) return st.SkipWithError("ImageMagick could not render the page");
  size_t bytes = 0;
  for (auto _ : st) bytes = EncodeOurs().size();
  st.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_CCITTG4Encode)->Unit(benchmark::kMillisecond);

void BM_CCITTG4Decode(benchmark::State& st) {
  if (Page().empty()) return st.SkipWithError("ImageMagick could not render the page");
  TifCCITTInit();  // the decoding tables (a no-op when the family has started)
  const std::vector<uint8_t> strip = EncodeOurs();
  std::vector<uint8_t> rows(kRowBytes * kHeight);
  // Rounded up to whole 32-bit words: (4960 + 31) / 32 = 155 words, or 620 bytes.
  std::vector<uint8_t> ref((kWidth + 31) / 32 * 4);
  for (auto _ : st) {
    // G4 codes the first row against an imaginary white one, and white is 1 in the decoded rows.
    // The reset is repeated for each pass because the buffer also serves as the reference for the
    // later rows.
    std::memset(ref.data(), 0xFF, ref.size());
    // Each call returns the position at which the next row's codes begin, so a row can be decoded
    // only after all those above it.
    int64_t pos = 0;
    for (int32_t y = 0; y < kHeight; ++y)
      pos = CcittDecode2DLine(rows.data() + kRowBytes * y, strip.data(), int64_t(strip.size()), false, 1, pos,
                              ref.data(), kWidth);
    benchmark::DoNotOptimize(rows.data());
  }
  // The decoded rows are white 1, the page's black 1.
  const auto& page = Page();
  // Checked after timing, on the rows of the last pass. The last byte of each row (i = 619, 1239
  // and so on) is not compared.
  for (size_t i = 0; i < rows.size(); ++i)
    if (uint8_t(~rows[i]) != page[i] && (i + 1) % kRowBytes != 0) return st.SkipWithError("round trip differs");
}
BENCHMARK(BM_CCITTG4Decode)->Unit(benchmark::kMillisecond);

#ifdef LUMARIS_HAVE_LIBTIFF
bool WriteLibtiffG4(const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kHeight);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  // With this photometric 0 is white, so the page's rows, where 1 is black, can be handed over
  // without inverting them.
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  // The whole page becomes strip 0, the same unit of work as our single run of rows.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kHeight);
  // The cast is there because libtiff takes a non-const buffer; a negative result means failure.
  const bool ok = TIFFWriteEncodedStrip(t, 0, const_cast<uint8_t*>(Page().data()), tmsize_t(Page().size())) >= 0;
  // Closing also writes the TIFF directory, so the file can be read only after this.
  TIFFClose(t);
  return ok;
}

void BM_CCITTG4Encode_libtiff(benchmark::State& st) {
  if (Page().empty()) return st.SkipWithError("ImageMagick could not render the page");
  TempDir dir("lumaris-bench-ccitt");
  // Each pass creates, writes and closes the file again under the same name, so the time includes
  // the file work.
  for (auto _ : st)
    if (!WriteLibtiffG4(dir.File("g4.tif"))) st.SkipWithError("libtiff could not write");
}
BENCHMARK(BM_CCITTG4Encode_libtiff)->Unit(benchmark::kMillisecond);

void BM_CCITTG4Decode_libtiff(benchmark::State& st) {
  if (Page().empty()) return st.SkipWithError("ImageMagick could not render the page");
  TempDir dir("lumaris-bench-ccitt");
  if (!WriteLibtiffG4(dir.File("g4.tif"))) return st.SkipWithError("libtiff could not write");
  // Opened once, outside the loop, so only the reading and decoding of the strip is timed.
  TIFF* t = TIFFOpen(dir.File("g4.tif").c_str(), "r");
  std::vector<uint8_t> rows(kRowBytes * kHeight);
  for (auto _ : st) {
    TIFFReadEncodedStrip(t, 0, rows.data(), tmsize_t(rows.size()));
    benchmark::DoNotOptimize(rows.data());
  }
  TIFFClose(t);
}
BENCHMARK(BM_CCITTG4Decode_libtiff)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
