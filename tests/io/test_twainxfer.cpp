// TWAIN image transfers on SANE's `test` backend, checked against scanimage
// with the same options, and the failures that must leave the image alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sane/sane.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "io/iemio.h"
#include "io/ietwain.h"
#include "io/vizidadio.h"
#include "views/iemview.h"
#include "tests/common/require.h"
#include "tests/common/sanetest.h"
#include "tests/common/testutil.h"
#include "tests/common/headless_view.h"
#include "tests/common/fakesane.h"
#include "tests/io/twain_script.h"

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

// The threads of this process.
std::set<int> Tasks() {
  std::set<int> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec))
    out.insert(std::atoi(e.path().filename().c_str()));
  return out;
}

// Waits until the thread has ended (a thread's pidfd becomes readable then).
// Without that kernel support (or when the thread is gone) it returns at once.
// A thread that does not end within a minute fails the test instead of
// hanging it.
void WaitForThreadEnd(int tid) {
  constexpr unsigned kPidfdThread = O_EXCL;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, tid, kPidfdThread));
  if (fd < 0) return;
  pollfd p{fd, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, 60000)) < 0 && errno == EINTR) {
  }
  EXPECT_NE(ready, 0) << "thread " << tid << " (the backend's reader, as far as the test can tell) did not end";
  ::close(fd);
}

// The libsane interface with two waits for the `test` backend, whose reader
// thread (one per sane_start) is stopped with an asynchronous cancel: at the
// page's end, in the sane_read that returns its last bytes, and on
// sane_cancel. A reader stopped while it allocates or frees, or while it
// ends (glibc frees its thread cache then), leaves the allocator locked and
// the process hangs. The waits are for events, not for time:
// - When the rest of the page fits the reader's pipe, the reader writes it
//   all and ends by itself: the next read waits for that end (the thread's
//   pidfd), so that the backend's cancel at the page's end finds no thread.
// - A scan cancelled before its end is cancelled once the reader has written
//   data to the pipe, that is once it is past its start-up allocations and in
//   its write loop; the page must be larger than the pipe holds, so that the
//   reader is still writing when the cancel comes.
// Both need the pipe's descriptor: the scan's options must set select-fd.
class TReaderWaitingSane : public TSaneInterface {
public:
  int Init() override { return sane_->Init(); }
  void Exit() override { sane_->Exit(); }
  int GetDevices(std::vector<TSaneDeviceInfo>& d) override { return sane_->GetDevices(d); }
  int Open(const std::string& name, void*& h) override { return sane_->Open(name, h); }
  void Close(void* h) override { sane_->Close(h); }
  int OptionCount(void* h) override { return sane_->OptionCount(h); }
  bool GetOption(void* h, int i, TSaneOption& o) override { return sane_->GetOption(h, i, o); }
  int GetValue(void* h, int i, TSaneValue& v) override { return sane_->GetValue(h, i, v); }
  int SetValue(void* h, int i, const TSaneValue& v, int& info) override { return sane_->SetValue(h, i, v, info); }
  int Start(void* h) override {
    const std::set<int> before = Tasks();
    const int st = sane_->Start(h);
    reading_ = st == ssGood;
    reader_ = -1;
    left_ = -1;
    if (!reading_) return st;
    std::vector<int> started;
    for (int t : Tasks())
      if (!before.count(t)) started.push_back(t);
    if (started.size() == 1) reader_ = started[0];
    TSaneParameters p;
    if (sane_->GetParameters(h, p) == ssGood && p.Lines >= 0)
      left_ = static_cast<int64_t>(p.BytesPerLine) * p.Lines;
    SANE_Int fd = -1;
    pipe_ = sane_get_select_fd(static_cast<SANE_Handle>(h), &fd) == SANE_STATUS_GOOD ? fd : -1;
    EXPECT_GE(pipe_, 0) << "the scan has no select descriptor (select-fd)";
    return st;
  }
  int GetParameters(void* h, TSaneParameters& p) override { return sane_->GetParameters(h, p); }
  int Read(void* h, uint8_t* b, int32_t max, int32_t& n) override {
    if (reader_ > 0 && RestFitsThePipe()) {
      WaitForThreadEnd(reader_);
      reader_ = -1;
    }
    const int st = sane_->Read(h, b, max, n);
    if (st == ssGood && left_ >= 0) left_ -= n;
    if (st == ssEOF) reading_ = false;
    return st;
  }
  void Cancel(void* h) override {
    if (reading_ && reader_ > 0 && pipe_ >= 0) {
      if (RestFitsThePipe()) {
        WaitForThreadEnd(reader_);
      } else {
        pollfd p{pipe_, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
      }
    }
    reading_ = false;
    reader_ = -1;
    sane_->Cancel(h);
  }

private:
  // True when the reader can write the rest of the page without a read:
  // a pipe holds at least half its size whatever the sizes of the writes
  // (a write's part beyond whole pages joins the last page only if it fits).
  bool RestFitsThePipe() const {
    if (left_ < 0 || pipe_ < 0) return false;
    const int size = ::fcntl(pipe_, F_GETPIPE_SZ);
    return size > 0 && left_ <= size / 2 - 4096;
  }
  std::shared_ptr<TSaneInterface> sane_ = CreateLibSaneInterface();
  bool reading_ = false;
  int reader_ = -1;     // the reader thread of the page, -1 when unknown or ended
  int64_t left_ = -1;   // bytes of the page not read yet, -1 when unknown
  int pipe_ = -1;
};

// Installs a source manager over TReaderWaitingSane for the life of the object.
class TReaderWaitingLoader {
public:
  TReaderWaitingLoader() {
    // The reader is the one thread a scan's start adds. A sanitizer starts
    // its own background thread with the process's first thread: that one
    // starts here, so that it is not taken for the reader (a reader that
    // had ended by the count left the sanitizer's thread as the only new
    // one, and the wait for its end never ended).
    std::thread([] {}).join();
    SetTwainSourceManagerLoader(
        []() -> TTwainLibrary* { return new TTwainSaneManager(std::make_shared<TReaderWaitingSane>()); });
  }
  ~TReaderWaitingLoader() { SetTwainSourceManagerLoader(nullptr); }
  TReaderWaitingLoader(const TReaderWaitingLoader&) = delete;
  TReaderWaitingLoader& operator=(const TReaderWaitingLoader&) = delete;
};

// A 24-bit BMP file of 4 x 3 pixels, every byte of the rows from its position.
std::string SmallBmp() {
  std::string b = "BM";
  auto put = [&b](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  for (const auto& [v, n] : {std::pair<uint32_t, int>{54 + 36, 4}, {0, 4}, {54, 4}, {40, 4}, {4, 4}, {3, 4}, {1, 2},
                             {24, 2}, {0, 4}, {36, 4}, {3780, 4}, {3780, 4}, {0, 4}, {0, 4}})
    put(v, n);
  for (int i = 0; i < 36; ++i) b += static_cast<char>(i * 5 + 3);
  return b;
}

enum TMechanism { kBuffered, kNative, kFile };

// Parameters for an acquisition without the device's dialog by a mechanism.
void SilentBy(TIETWainParams& p, TMechanism mechanism) {
  p.VisibleDialog = false;
  p.BufferedTransfer = mechanism == kBuffered;
  p.SetFileTransfer(mechanism == kFile);
}

// scanimage's arguments for the same options (the backend's booleans as
// yes/no).
std::string ScanimageArgs(const std::vector<std::pair<std::string, std::string>>& options) {
  std::string args;
  for (const auto& [name, value] : options) {
    const bool flag = name == "three-pass" || name == "hand-scanner" || name == "read-limit";
    args += " --" + name + (flag ? (value == "1" ? "=yes" : "=no") : " " + ShellQuote(value));
  }
  return args;
}

// A fake scanner's page: Width x Lines pixels of 8-bit RGB with Pad bytes
// after each row, every byte from its position.
std::shared_ptr<TFakeSane::Page> ColourPage(int32_t width, int32_t lines, int32_t pad) {
  auto page = std::make_shared<TFakeSane::Page>();
  page->Params.Format = sfRGB;
  page->Params.Depth = 8;
  page->Params.PixelsPerLine = width;
  page->Params.BytesPerLine = width * 3 + pad;
  page->Params.Lines = lines;
  page->Data.resize(static_cast<size_t>(page->Params.BytesPerLine) * static_cast<size_t>(lines));
  for (size_t i = 0; i < page->Data.size(); ++i) page->Data[i] = static_cast<uint8_t>(i * 7 + 1);
  return page;
}

}  // namespace

TEST(TwainTransfer, ScansEqualScanimage) {
  if (!HaveTool("scanimage")) LUMARIS_MISSING() << "scanimage missing";
  if (ScanInChild()) return;
  TSaneTestConfig config(1);
  TReaderWaitingLoader loader;
  using TOptions = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    TOptions options;
    TMechanism mechanism;
    bool native;  // NativePixelFormat
    TIEPixelFormat format;
    bool frame = false;  // 254 dpi and the 10 x 10 mm frame from the parameters
  };
  const TOptions pattern = {{"test-picture", "Color pattern"}};
  auto with = [&pattern](TOptions o) {
    o.insert(o.end(), pattern.begin(), pattern.end());
    return o;
  };
  const TOptions gray8 = with({{"mode", "Gray"}, {"depth", "8"}});
  const TOptions grid = {{"mode", "Gray"}, {"depth", "1"}, {"test-picture", "Grid"}};
  std::vector<Case> cases = {
      {"color pattern", with({{"mode", "Color"}}), kBuffered, false, ie24RGB},
      {"gray 8", gray8, kBuffered, false, ie24RGB},
      {"gray 8 native format", gray8, kBuffered, true, ie8g},
      {"gray 8 native transfer", gray8, kNative, false, ie24RGB},
      {"gray 8 native transfer, native format", gray8, kNative, true, ie8g},
      {"gray 8 file", gray8, kFile, false, ie24RGB},
      {"gray 8 file, native format", gray8, kFile, true, ie8g},
      {"gray 16 native format", with({{"mode", "Gray"}, {"depth", "16"}}), kBuffered, true, ie16g},
      {"gray 16 as 24", with({{"mode", "Gray"}, {"depth", "16"}}), kBuffered, false, ie24RGB},
      {"grid 1 bit", grid, kBuffered, false, ie1g},
      {"grid 1 bit native transfer", grid, kNative, false, ie1g},
      {"grid 1 bit file", grid, kFile, false, ie1g},
      {"color 16", with({{"mode", "Color"}, {"depth", "16"}}), kBuffered, true, ieRGB48},
      {"hand scanner", with({{"mode", "Color"}, {"hand-scanner", "1"}}), kBuffered, false, ie24RGB},
      {"read limit", with({{"mode", "Color"}, {"read-limit", "1"}, {"read-limit-size", "7"}}), kBuffered, false, ie24RGB},
      {"ppl loss", with({{"mode", "Color"}, {"ppl-loss", "7"}}), kBuffered, false, ie24RGB},
      {"frame of the parameters", with({{"mode", "Color"}}), kBuffered, false, ie24RGB, true},
  };
  for (const char* order : {"RGB", "RBG", "GBR", "GRB", "BRG", "BGR"})
    cases.push_back({std::string("three-pass ") + order,
                     with({{"mode", "Color"}, {"three-pass", "1"}, {"three-pass-order", order}}), kBuffered, false,
                     ie24RGB});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVizidAdIO io;
    io.SetNativePixelFormat(c.native);
    TIETWainParams& p = io.TWainParams();
    SilentBy(p, c.mechanism);
    // Every case starts from the same device: the backend's defaults first.
    TOptions options = {{"three-pass", "0"}, {"hand-scanner", "0"}, {"read-limit", "0"}, {"ppl-loss", "0"}, {"select-fd", "1"}};
    std::string args;
    if (c.frame) {
      // The parameters give resolution and frame (inches): 100 x 100 pixels.
      p.fXResolution.SetCurrentValue(254);
      p.fYResolution.SetCurrentValue(254);
      p.AcquireFrameEnabled = true;
      p.fAcquireFrame[0] = p.fAcquireFrame[1] = 0;
      p.fAcquireFrame[2] = p.fAcquireFrame[3] = 0.3937;
      ASSERT_TRUE(IETW_GetCapabilities(&p, true));
      args = "--resolution 254 -l 0 -t 0 -x 10 -y 10";
    } else {
      options.push_back({"resolution", Fixed(50)});
      args = "--resolution 50";
    }
    options.insert(options.end(), c.options.begin(), c.options.end());
    Options(p, options);
    ASSERT_TRUE(io.Acquire(0));
    args += ScanimageArgs(c.options);
    TIEBitmap* b = io.IEBitmap();
    const TPnm pnm = Oracle(config, args, c.name == "ppl loss" ? 7 : 0);
    if (c.frame) {
      EXPECT_EQ(pnm.w, 100);
      EXPECT_EQ(pnm.h, 100);
    }
    ASSERT_EQ(b->Width(), pnm.w);
    ASSERT_EQ(b->Height(), pnm.h);
    ASSERT_EQ(b->PixelFormat(), c.format);
    const TIOParamsVals& params = io.Params();
    EXPECT_EQ(params.Width, pnm.w);
    EXPECT_EQ(params.Height, pnm.h);
    EXPECT_EQ(params.DpiX, c.frame ? 254 : 50);
    EXPECT_EQ(params.DpiY, c.frame ? 254 : 50);
    // The scan's own depth and samples, whatever format the bitmap got.
    int bits = 8, samples = 1;
    for (const auto& [name, value] : c.options) {
      if (name == "depth") bits = std::stoi(value);
      if (name == "mode" && value == "Color") samples = 3;
    }
    EXPECT_EQ(params.BitsPerSample, bits);
    EXPECT_EQ(params.SamplesPerPixel, samples);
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

// The statuses a scanner ends a scan with, from a fake scanner: before any
// data and partway through the page. The session fails (or cancels) with the
// image and its parameters as they were, the error adds the device's own
// words to the condition's, and the next scan works.
TEST(TwainTransfer, SaneStatusesEndTheScanAndLeaveTheImage) {
  auto fake = std::make_shared<TFakeSane>();
  fake->Devices.push_back(TFakeSane::Scanner("fake:0"));
  TFakeSaneLoader loader(fake);
  struct Case {
    int status;
    size_t failAt;
    const char* text;  // LastErrorStr, empty for a cancel
  } const cases[] = {
      {ssIOError, 0, "General failure. Unload Source immediately. The device reports: Error during device I/O."},
      {ssJammed, 0, "Transfer failed because of a feeder error. The device reports: Document feeder jammed."},
      {ssNoMem, 0, "Not enough memory to complete operation. The device reports: Out of memory."},
      {ssCancelled, 0, ""},
      {ssInval, 0, "Data parameter out of supported range. The device reports: Invalid argument."},
      {ssDeviceBusy, 0,
       "Source is connected to maximum supported number of applications. The device reports: Device busy."},
      {ssAccessDenied, 0,
       "File System operation is denied (file is protected). The device reports: Access to resource has been denied."},
      {ssCoverOpen, 0, "General failure. Unload Source immediately. The device reports: Scanner cover is open."},
      {ssIOError, 40, "General failure. Unload Source immediately. The device reports: Error during device I/O."},
      {ssCancelled, 40, ""},
  };
  TIEBitmap image(7, 5, ie24RGB);
  image.GetScanline(2)[4] = 99;
  for (const bool buffered : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.status) + " after " + std::to_string(c.failAt) + (buffered ? " buffered" : " native"));
      TVizidAdIO io;
      io.SetAttachedTIEBitmap(&image);
      io.Params().Width = 7;
      io.Params().DpiX = 33;
      int finishes = 0;
      io.OnFinishWork = [&finishes](TObject*) { ++finishes; };
      TIETWainParams& p = io.TWainParams();
      p.VisibleDialog = false;
      p.BufferedTransfer = buffered;
      fake->Scan = ColourPage(5, 4, 3);
      fake->Scan->ReadStatus = c.status;
      fake->Scan->FailAt = c.failAt;
      fake->Cancels = 0;
      EXPECT_FALSE(io.Acquire(0));
      EXPECT_EQ(finishes, 1);
      EXPECT_EQ(image.Width(), 7);
      EXPECT_EQ(image.Height(), 5);
      EXPECT_EQ(image.GetScanline(2)[4], 99);
      EXPECT_EQ(image.GetScanline(0)[0], 0);
      EXPECT_EQ(io.Params().Width, 7);
      EXPECT_EQ(io.Params().DpiX, 33);
      if (*c.text) {
        EXPECT_EQ(p.LastErrorStr, c.text);
      }
      EXPECT_GE(fake->Cancels, 1);
      EXPECT_FALSE(fake->Scanning);
      // The next scan works: the page, row padding left out.
      fake->Scan = ColourPage(5, 4, 3);
      ASSERT_TRUE(io.Acquire(0));
      ASSERT_EQ(image.Width(), 5);
      ASSERT_EQ(image.Height(), 4);
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
          for (int ch = 0; ch < 3; ++ch)
            ASSERT_EQ(image.GetScanline(y)[x * 3 + ch], fake->Scan->Data[static_cast<size_t>(y) * 18 + x * 3 + 2 - ch])
                << x << "," << y;
      image.Allocate(7, 5, ie24RGB);
      image.GetScanline(2)[4] = 99;
    }
  }
}

// The same on the `test` backend's read-return-value option (a colour page
// at 100 dpi, larger than the reader's pipe holds).
TEST(TwainTransfer, FailedScansLeaveTheImage) {
  if (ScanInChild()) return;
  TSaneTestConfig config(1);
  TReaderWaitingLoader loader;
  struct Case {
    const char* status;
    std::string text;  // LastErrorStr, empty for a cancel
  } const cases[] = {
      {"SANE_STATUS_IO_ERROR", "General failure. Unload Source immediately. The device reports: Error during device I/O."},
      {"SANE_STATUS_JAMMED", "Transfer failed because of a feeder error. The device reports: Document feeder jammed."},
      {"SANE_STATUS_NO_MEM", "Not enough memory to complete operation. The device reports: Out of memory."},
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
    Options(p, {{"resolution", Fixed(100)}, {"mode", "Color"}, {"select-fd", "1"}, {"read-return-value", c.status}});
    finishes = 0;
    EXPECT_FALSE(io.Acquire(0));
    EXPECT_EQ(finishes, 1);
    EXPECT_EQ(image.Width(), 7);
    EXPECT_EQ(image.GetScanline(2)[4], 99);
    EXPECT_EQ(io.Params().Width, 7);
    if (!c.text.empty()) {
      EXPECT_EQ(p.LastErrorStr, c.text);
    }
  }
  // The next acquisition works.
  Options(io.TWainParams(), {{"resolution", Fixed(100)}, {"mode", "Color"}, {"select-fd", "1"}, {"read-return-value", "Default"}});
  EXPECT_TRUE(io.Acquire(0));
}

// A feeder's sheets from a fake scanner: every sheet in multi-image mode
// until the feeder is empty, and none of a sheet that fails partway; in
// single-image mode one, the next sheet the feeder started being cancelled.
TEST(TwainTransfer, FeederSheetsOfAFakeScanner) {
  auto fake = std::make_shared<TFakeSane>();
  fake->Devices.push_back(TFakeSane::Scanner("fake:0"));
  TFakeSaneLoader loader(fake);
  for (const bool buffered : {true, false}) {
    SCOPED_TRACE(buffered ? "buffered" : "native");
    TIETWainParams p(nullptr);
    p.VisibleDialog = false;
    p.BufferedTransfer = buffered;
    Options(p, {{"source", "ADF"}});
    fake->Scan = ColourPage(4, 3, 0);
    fake->Scan->Pages = 3;
    fake->Starts = fake->Cancels = 0;
    int pages = 0;
    TIOParamsVals params(nullptr);
    EXPECT_TRUE(IETW_Acquire(nullptr, true, &p,
                             [&pages](TIEBitmap* b, TIOParamsVals*&) {
                               pages += b && b->Width() == 4 && b->Height() == 3 ? 1 : 0;
                             },
                             &params, nullptr, &p.Globals, nullptr, false));
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(fake->Starts, 4);  // the fourth finds the feeder empty
    EXPECT_FALSE(fake->Scanning);
    // From the second sheet on every sheet jams halfway: the first reaches
    // the callback, nothing of the others (each failed sheet is left for
    // the next one, until the feeder is empty).
    fake->Scan->Pages = 3;
    fake->Scan->ReadStatus = ssJammed;
    fake->Scan->FailAt = 18;
    fake->Scan->FailFrom = 2;
    fake->Starts = 0;
    pages = 0;
    int calls = 0;
    IETW_Acquire(nullptr, true, &p,
                 [&pages, &calls](TIEBitmap* b, TIOParamsVals*&) {
                   ++calls;
                   pages += b && b->Width() == 4 && b->Height() == 3 ? 1 : 0;
                 },
                 &params, nullptr, &p.Globals, nullptr, false);
    EXPECT_EQ(pages, 1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(fake->Starts, 4);
    EXPECT_FALSE(fake->Scanning);
    fake->Scan->ReadStatus = ssGood;
    IETW_FreeResources(&p.Globals, nullptr);

    TIETWainParams q(nullptr);
    q.VisibleDialog = false;
    q.BufferedTransfer = buffered;
    Options(q, {{"source", "ADF"}});
    fake->Scan->Pages = 3;
    fake->Starts = fake->Cancels = 0;
    TIEBitmap b;
    EXPECT_TRUE(IETW_Acquire(&b, false, &q, nullptr, &params, nullptr, &q.Globals, nullptr, false));
    EXPECT_EQ(b.Width(), 4);
    EXPECT_EQ(fake->Starts, 2);
    EXPECT_GE(fake->Cancels, 1);
    EXPECT_FALSE(fake->Scanning);
    IETW_FreeResources(&q.Globals, nullptr);
  }
}

TEST(TwainTransfer, FeederPagesReachTheCallback) {
  if (ScanInChild()) return;
  TSaneTestConfig config(1);
  TReaderWaitingLoader loader;
  TIETWainParams p(nullptr);
  p.VisibleDialog = false;
  Options(p, {{"resolution", Fixed(20)}, {"select-fd", "1"}, {"read-return-value", "Default"}, {"source", "Automatic Document Feeder"}});
  int pages = 0;
  TIOParamsVals params(nullptr);
  EXPECT_TRUE(IETW_Acquire(nullptr, true, &p, [&pages](TIEBitmap* b, TIOParamsVals*&) { pages += b ? 1 : 0; },
                           &params, nullptr, &p.Globals, nullptr, false));
  EXPECT_EQ(pages, 10);
  IETW_FreeResources(&p.Globals, nullptr);
  // Single-image mode takes one page; the next sheet, which the feeder
  // started, is cancelled (a colour page at 100 dpi, larger than the
  // reader's pipe holds).
  TIETWainParams q(nullptr);
  q.VisibleDialog = false;
  Options(q, {{"resolution", Fixed(100)}, {"mode", "Color"}, {"select-fd", "1"}, {"source", "Automatic Document Feeder"}});
  TIEBitmap b;
  EXPECT_TRUE(IETW_Acquire(&b, false, &q, nullptr, &params, nullptr, &q.Globals, nullptr, false));
  EXPECT_GT(b.Width(), 0);
  IETW_FreeResources(&q.Globals, nullptr);
}

// A scanner's frame parameters: format, depth, pixels and bytes per line, lines.
TSaneParameters Frame(int format, int depth, int32_t pixels, int32_t bytesPerLine, int32_t lines, bool last = true) {
  TSaneParameters p;
  p.Format = format;
  p.Depth = depth;
  p.PixelsPerLine = pixels;
  p.BytesPerLine = bytesPerLine;
  p.Lines = lines;
  p.LastFrame = last;
  return p;
}

// Pages whose rows cannot hold their pixels, or whose later frames change
// the depth, are refused by every transfer, with the image as it was; the
// transfers read nothing past the device's bytes.
TEST(TwainTransfer, PagesThatLieAboutTheirRowsAreRefused) {
  auto fake = std::make_shared<TFakeSane>();
  fake->Devices.push_back(TFakeSane::Scanner("fake:0"));
  TFakeSaneLoader loader(fake);
  struct Case {
    const char* name;
    std::vector<TSaneParameters> frames;
    size_t bytes;
  } const cases[] = {
      {"200000 gray pixels in rows of 4 bytes", {Frame(sfGray, 8, 200000, 4, 3)}, 12},
      {"colour rows a byte short", {Frame(sfRGB, 8, 5, 14, 4)}, 56},
      {"16-bit gray in rows of one byte a pixel", {Frame(sfGray, 16, 5, 5, 4)}, 20},
      {"1-bit gray of 20 pixels in 2 bytes", {Frame(sfGray, 1, 20, 2, 4)}, 8},
      {"1-bit colour of 8 pixels in 2 bytes", {Frame(sfRGB, 1, 8, 2, 4)}, 8},
      {"three-pass whose green frame has 16 bits",
       {Frame(sfRed, 8, 4, 8, 2, false), Frame(sfGreen, 16, 4, 8, 2, false), Frame(sfBlue, 8, 4, 8, 2)}, 16},
      {"three-pass whose blue frame is gray", {Frame(sfRed, 8, 4, 4, 2, false), Frame(sfGreen, 8, 4, 4, 2, false),
                                               Frame(sfGray, 8, 4, 4, 2)}, 8},
  };
  for (const TMechanism mechanism : {kBuffered, kNative, kFile}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " by mechanism " + std::to_string(mechanism));
      TIEBitmap image(7, 5, ie24RGB);
      image.GetScanline(2)[4] = 99;
      TVizidAdIO io;
      io.SetAttachedTIEBitmap(&image);
      SilentBy(io.TWainParams(), mechanism);
      fake->Scan = std::make_shared<TFakeSane::Page>();
      fake->Scan->Frames = c.frames;
      fake->Scan->Data.assign(c.bytes, 0x5A);
      fake->Starts = 0;
      EXPECT_FALSE(io.Acquire(0));
      EXPECT_EQ(image.Width(), 7);
      EXPECT_EQ(image.Height(), 5);
      EXPECT_EQ(image.GetScanline(2)[4], 99);
      EXPECT_FALSE(fake->Scanning);
    }
  }
}

// A page that ends before the lines it announced: every transfer gives an
// image whose parameters have the image's own size.
TEST(TwainTransfer, ShortPagesKeepParamsAndImageAlike) {
  auto fake = std::make_shared<TFakeSane>();
  fake->Devices.push_back(TFakeSane::Scanner("fake:0"));
  TFakeSaneLoader loader(fake);
  for (const TMechanism mechanism : {kBuffered, kNative, kFile}) {
    SCOPED_TRACE(mechanism);
    TIEBitmap image(3, 2, ie24RGB);
    TVizidAdIO io;
    io.SetAttachedTIEBitmap(&image);
    SilentBy(io.TWainParams(), mechanism);
    fake->Scan = ColourPage(5, 4, 0);
    fake->Scan->Data.resize(2 * 15);  // two of the four rows
    ASSERT_TRUE(io.Acquire(0));
    EXPECT_EQ(image.Width(), 5);
    EXPECT_EQ(io.Params().Width, image.Width());
    EXPECT_EQ(io.Params().Height, image.Height());
  }
}

// Rows past the lines a scanner announced are read and dropped, and a page
// of unknown length ends with its last whole row, in every transfer; the
// rows kept are the device's bytes, row padding left out.
TEST(TwainTransfer, PagesLongerThanAnnouncedOrOfUnknownLengthKeepWholeRows) {
  auto fake = std::make_shared<TFakeSane>();
  fake->Devices.push_back(TFakeSane::Scanner("fake:0"));
  TFakeSaneLoader loader(fake);
  struct Case {
    const char* name;
    int32_t announced;
    size_t bytes;  // of rows of 18 bytes (5 pixels and 3 bytes of padding)
    int32_t rows;
  } const cases[] = {
      {"two rows more than announced", 4, 6 * 18, 4},
      {"unknown length and half a row more", -1, 3 * 18 + 9, 3},
      {"unknown length, whole rows", -1, 5 * 18, 5},
  };
  for (const TMechanism mechanism : {kBuffered, kNative, kFile}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " by mechanism " + std::to_string(mechanism));
      TIEBitmap image(3, 2, ie24RGB);
      TVizidAdIO io;
      io.SetAttachedTIEBitmap(&image);
      SilentBy(io.TWainParams(), mechanism);
      fake->Scan = ColourPage(5, 6, 3);
      fake->Scan->Params.Lines = c.announced;
      fake->Scan->Data.resize(c.bytes);
      ASSERT_TRUE(io.Acquire(0));
      ASSERT_EQ(image.Width(), 5);
      ASSERT_EQ(image.Height(), c.rows);
      EXPECT_FALSE(fake->Scanning);
      for (int y = 0; y < c.rows; ++y)
        for (int x = 0; x < 5; ++x)
          for (int ch = 0; ch < 3; ++ch)
            ASSERT_EQ(image.GetScanline(y)[x * 3 + ch], fake->Scan->Data[static_cast<size_t>(y) * 18 + x * 3 + 2 - ch])
                << x << "," << y;
    }
  }
}

// A page of more pixels than a few strips announce: the image takes rows as
// they come (a buffered transfer grows it in steps) and ends as the device's
// rows, whole or cut short, in every transfer.
TEST(TwainTransfer, LargePagesArriveWholeOrAsFarAsTheyCame) {
  auto fake = std::make_shared<TFakeSane>();
  fake->Devices.push_back(TFakeSane::Scanner("fake:0"));
  TFakeSaneLoader loader(fake);
  constexpr int32_t kWidth = 1600, kLines = 1200;
  for (const TMechanism mechanism : {kBuffered, kNative, kFile}) {
    for (const int32_t sent : {kLines, 700, 3}) {
      SCOPED_TRACE(std::to_string(sent) + " rows by mechanism " + std::to_string(mechanism));
      fake->Scan = std::make_shared<TFakeSane::Page>();
      fake->Scan->Params = Frame(sfGray, 8, kWidth, kWidth, kLines);
      fake->Scan->ReadSize = 1 << 16;
      std::vector<uint8_t>& data = fake->Scan->Data;
      data.resize(static_cast<size_t>(kWidth) * sent);
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / kWidth);
      TIEBitmap image(3, 2, ie24RGB);
      TVizidAdIO io;
      io.SetAttachedTIEBitmap(&image);
      SilentBy(io.TWainParams(), mechanism);
      ASSERT_TRUE(io.Acquire(0));
      ASSERT_EQ(image.Width(), kWidth);
      ASSERT_EQ(image.Height(), sent);
      EXPECT_EQ(io.Params().Height, sent);
      for (int32_t y = 0; y < sent; ++y)
        for (int32_t x = 0; x < kWidth; x += 13)
          ASSERT_EQ(image.GetScanline(y)[x * 3], data[static_cast<size_t>(y) * kWidth + x]) << x << "," << y;
    }
  }
}

// 1-bit colour, in one frame (for every 8 pixels a byte of red bits, one of
// green and one of blue, as SANE's test backend sends them) or in three: each
// bit becomes a sample of 0 or 255, in every transfer.
TEST(TwainTransfer, OneBitColourBecomesEightBitSamples) {
  auto fake = std::make_shared<TFakeSane>();
  fake->Devices.push_back(TFakeSane::Scanner("fake:0"));
  TFakeSaneLoader loader(fake);
  // 5 x 2 pixels; pixel x of row y is colour (x + y) % 8 (bit 2 red, 1 green, 0 blue).
  auto colour = [](int x, int y) { return (x + y) % 8; };
  std::vector<uint8_t> single(2 * 3, 0), planes[3];
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 5; ++x)
      for (int c = 0; c < 3; ++c)
        if ((colour(x, y) >> (2 - c)) & 1) single[size_t(y) * 3 + size_t(c)] |= uint8_t(0x80 >> x);
  for (int c = 0; c < 3; ++c) {
    planes[c].assign(2, 0);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 5; ++x)
        if ((colour(x, y) >> (2 - c)) & 1) planes[c][size_t(y)] |= uint8_t(0x80 >> x);
  }
  for (const bool threePass : {false, true}) {
    for (const TMechanism mechanism : {kBuffered, kNative, kFile}) {
      SCOPED_TRACE(std::string(threePass ? "three frames" : "one frame") + " by mechanism " +
                   std::to_string(mechanism));
      TIEBitmap image;
      TVizidAdIO io;
      io.SetAttachedTIEBitmap(&image);
      SilentBy(io.TWainParams(), mechanism);
      fake->Scan = std::make_shared<TFakeSane::Page>();
      fake->Starts = 0;
      if (!threePass) {
        fake->Scan->Frames = {Frame(sfRGB, 1, 5, 3, 2)};
        fake->Scan->Data = single;
      } else {
        // The frames come blue, red, green; each start hands out the same
        // data, so every plane carries the bits of all three and the page's
        // colours are those of the data's own bits.
        fake->Scan->Frames = {Frame(sfBlue, 1, 5, 1, 2, false), Frame(sfRed, 1, 5, 1, 2, false),
                              Frame(sfGreen, 1, 5, 1, 2)};
        fake->Scan->Data = planes[0];
      }
      ASSERT_TRUE(io.Acquire(0));
      ASSERT_EQ(image.Width(), 5);
      ASSERT_EQ(image.Height(), 2);
      ASSERT_EQ(image.PixelFormat(), ie24RGB);
      EXPECT_EQ(io.Params().BitsPerSample, 8);
      EXPECT_EQ(io.Params().SamplesPerPixel, 3);
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 5; ++x) {
          const uint8_t* px = image.GetScanline(y) + 3 * x;
          for (int c = 0; c < 3; ++c) {
            const bool on = threePass ? (colour(x, y) >> 2) & 1 : (colour(x, y) >> (2 - c)) & 1;
            EXPECT_EQ(px[2 - c], on ? 255 : 0) << x << "," << y << " sample " << c;
          }
        }
    }
  }
}

// The test backend's line art in colour: three passes (each order) give the
// page one pass gives, every sample 0 or 255, the pattern's colours there.
TEST(TwainTransfer, ThreePassLineArtEqualsOnePass) {
  if (ScanInChild()) return;
  TSaneTestConfig config(1);
  TReaderWaitingLoader loader;
  auto scan = [](const std::vector<std::pair<std::string, std::string>>& extra, TIEBitmap& out) {
    TVizidAdIO io;
    io.SetAttachedTIEBitmap(&out);
    TIETWainParams& p = io.TWainParams();
    p.VisibleDialog = false;
    p.BufferedTransfer = true;
    std::vector<std::pair<std::string, std::string>> options = {
        {"hand-scanner", "0"}, {"read-limit", "0"}, {"ppl-loss", "0"}, {"select-fd", "1"},
        {"resolution", Fixed(50)}, {"mode", "Color"}, {"depth", "1"}, {"test-picture", "Color pattern"}};
    options.insert(options.end(), extra.begin(), extra.end());
    Options(p, options);
    return io.Acquire(0);
  };
  TIEBitmap one;
  ASSERT_TRUE(scan({{"three-pass", "0"}}, one));
  ASSERT_EQ(one.PixelFormat(), ie24RGB);
  ASSERT_GT(one.Width(), 0);
  std::set<int> values, colours;
  for (int y = 0; y < one.Height(); ++y)
    for (int x = 0; x < one.Width(); ++x) {
      const uint8_t* px = one.GetScanline(y) + 3 * x;
      for (int c = 0; c < 3; ++c) values.insert(px[c]);
      colours.insert(px[0] << 16 | px[1] << 8 | px[2]);
    }
  EXPECT_EQ(values, (std::set<int>{0, 255}));
  EXPECT_GE(colours.size(), 4u);
  for (const char* order : {"RGB", "GBR", "BRG"}) {
    SCOPED_TRACE(order);
    TIEBitmap three;
    ASSERT_TRUE(scan({{"three-pass", "1"}, {"three-pass-order", order}}, three));
    ASSERT_EQ(three.Width(), one.Width());
    ASSERT_EQ(three.Height(), one.Height());
    int bad = 0;
    for (int y = 0; y < one.Height(); ++y)
      bad += std::memcmp(one.GetScanline(y), three.GetScanline(y), size_t(one.Width()) * 3) != 0;
    EXPECT_EQ(bad, 0);
  }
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
      {"rows times their length past 64 bits", strip(0xFFFFFFFF, 10, 0xFFFFFFFF, 0, 60), 0, 64, false},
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

// File transfers from a scripted source: what the source wrote becomes the
// image only when it loads as one, else the image stays as it was; the
// temporary folder is empty after every transfer, whatever the source did.
TEST(TwainTransfer, FileTransfersLoadOnlyImagesAndLeaveNoFile) {
  TempDir tmp("lumaris-twaintmp");
  ASSERT_TRUE(tmp.ok());
  const char* before = std::getenv("TMPDIR");
  const std::string savedTmp = before ? before : "";
  setenv("TMPDIR", tmp.Path().c_str(), 1);
  auto script = std::make_shared<TTwainScript>();
  TScriptedLoader loader(script);
  struct Case {
    const char* name;
    std::string content;
    bool write;  // the source writes the content at the session's name
    TW_UINT16 rc;
    bool received;
  } const cases[] = {
      {"a bitmap", SmallBmp(), true, TWRC_XFERDONE, true},
      {"not an image", "plain words, no picture", true, TWRC_XFERDONE, false},
      {"a bitmap cut short", SmallBmp().substr(0, 70), true, TWRC_XFERDONE, false},
      {"nothing written", "", false, TWRC_XFERDONE, false},
      {"a failure after writing", SmallBmp(), true, TWRC_FAILURE, false},
      {"a cancel after writing", SmallBmp(), true, TWRC_CANCEL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string named;
    script->Answer = [&c, &named](const TTwainCall& call, void* data, TW_UINT16& rc) {
      if (call.DAT == DAT_IMAGEINFO) {
        auto* info = static_cast<TW_IMAGEINFO*>(data);
        std::memset(info, 0, sizeof *info);
        info->XResolution.Whole = info->YResolution.Whole = 100;
        info->ImageWidth = 4;
        info->ImageLength = 3;
        info->SamplesPerPixel = 3;
        info->BitsPerSample[0] = info->BitsPerSample[1] = info->BitsPerSample[2] = 8;
        info->BitsPerPixel = 24;
        info->PixelType = TWPT_RGB;
        rc = TWRC_SUCCESS;
        return true;
      }
      if (call.DAT == DAT_SETUPFILEXFER) {
        auto* setup = static_cast<TW_SETUPFILEXFER*>(data);
        if (call.MSG == MSG_SET) {
          named.assign(setup->FileName, strnlen(setup->FileName, sizeof setup->FileName));
        } else {
          setup->Format = TWFF_BMP;
        }
        rc = TWRC_SUCCESS;
        return true;
      }
      if (call.DAT == DAT_IMAGEFILEXFER) {
        if (c.write) WriteFileBytes(named, c.content);
        rc = c.rc;
        return true;
      }
      return false;
    };
    script->Condition = TWCC_BUMMER;
    TIEBitmap image(7, 5, ie24RGB);
    image.GetScanline(2)[4] = 99;
    TVizidAdIO io;
    io.SetAttachedTIEBitmap(&image);
    io.Params().Width = 7;
    TIETWainParams& p = io.TWainParams();
    Prepare(p, {"Scanner A"});
    p.SetFileTransfer(true);
    EXPECT_EQ(io.Acquire(0), c.received);
    EXPECT_EQ(named.rfind(tmp.Path() + "/", 0), 0u) << named;
    EXPECT_TRUE(std::filesystem::is_empty(tmp.Path())) << "a file is left";
    if (c.received) {
      ASSERT_EQ(image.Width(), 4);
      ASSERT_EQ(image.Height(), 3);
      // BMP rows are bottom-up and BGR, as the bitmap's.
      for (int y = 0; y < 3; ++y)
        for (int i = 0; i < 12; ++i)
          EXPECT_EQ(image.GetScanline(y)[i], static_cast<uint8_t>((2 - y) * 12 * 5 + i * 5 + 3));
      EXPECT_EQ(io.Params().Width, 4);
    } else {
      EXPECT_EQ(image.Width(), 7);
      EXPECT_EQ(image.Height(), 5);
      EXPECT_EQ(image.GetScanline(2)[4], 99);
      EXPECT_EQ(io.Params().Width, 7);
    }
    IETW_FreeResources(&p.Globals, nullptr);
  }
  if (before) {
    setenv("TMPDIR", savedTmp.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

// A multi-image component with a view: every sheet of the `test` backend's
// feeder (ten) becomes an item, with its resolution in the item's parameters.
// The feeder is chosen through the parameters (FeederEnabled, set after the
// fetch, which reads the device's flatbed), not through the source option.
TEST(TwainTransfer, FeederSheetsBecomeItemsOfAMultiImageComponent) {
  if (ScanInChild()) return;
  TSaneTestConfig config(1);
  TReaderWaitingLoader loader;
  THeadlessMView view;
  TVizidAdMIO mio;
  mio.SetAttachedMView(&view);
  TIETWainParams& p = mio.TWainParams();
  p.VisibleDialog = false;
  EXPECT_FALSE(p.FeederEnabled());
  p.SetFeederEnabled(true);
  Options(p, {{"resolution", Fixed(20)}, {"mode", "Color"}, {"select-fd", "1"}});
  std::vector<int32_t> told;
  mio.OnAfterAcquireBitmap = [&told](TObject*, int32_t index) { told.push_back(index); };
  EXPECT_TRUE(IETW_Acquire(nullptr, true, &p,
                           [&mio](TIEBitmap* b, TIOParamsVals*& params) { mio.ReceiveAcquiredBitmap(b, params); },
                           nullptr, nullptr, &p.Globals, nullptr, false));
  ASSERT_EQ(view.ImageCount(), 10);
  ASSERT_EQ(mio.ParamsCount(), 10);
  EXPECT_EQ(told, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  for (int32_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(view.GetItem(i).Image, nullptr);
    EXPECT_EQ(view.GetItem(i).Image->Width(), view.GetItem(0).Image->Width());
    EXPECT_GT(view.GetItem(i).Image->Height(), 0);
    EXPECT_EQ(view.GetItem(i).Image->PixelFormat(), ie24RGB);
    EXPECT_EQ(mio.Params(i)->DpiX, 20);
    EXPECT_EQ(mio.Params(i)->Width, view.GetItem(i).Image->Width());
  }
  IETW_FreeResources(&p.Globals, nullptr);
}
