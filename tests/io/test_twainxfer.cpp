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
#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "io/iemio.h"
#include "io/ietwain.h"
#include "io/vizidadio.h"
#include "tests/common/sanetest.h"
#include "tests/common/testutil.h"
#include "tests/io/fakesane.h"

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

// SANE's `test` backend stops its reader thread with an asynchronous cancel
// on sane_cancel (and at the end of a page); a reader stopped inside malloc
// or free leaves the allocator locked and the process hangs in the join.
// Scans cancelled before their end wait for the reader first (see
// TReaderWaitingSane below), which leaves a small window at the end of a
// page. So the tests that scan with it also run in a child process: this
// program again, filtered to the one test. A child that fails fails the
// test; one that hangs is stopped by the watchdog and run again (the
// backend's fault, not the scan's), and three hangs in a row fail the test.
// True in the parent: the test's body then ends there.
bool ScanInChild() {
  if (std::getenv("LUMARIS_SANE_SCAN_CHILD")) return false;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string test = std::string(info->test_suite_name()) + "." + info->name();
  if (!HaveTool("timeout")) {
    ADD_FAILURE() << "timeout (coreutils) is needed to watch the scan's child process";
    return true;
  }
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  EXPECT_FALSE(ec) << ec.message();
  // The child's temporary folders go into ours, removed even when it hangs.
  TempDir tmp("lumaris-scan");
  // Under the leak checker the child leaves it out: the backend's reader
  // threads, stopped by the backend itself, keep their buffers. Our own code
  // stays leak-checked through the fake scanner's tests in this process.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanOptions = asan ? " ASAN_OPTIONS=" + ShellQuote(std::string(asan) + ":detect_leaks=0") : "";
  const std::string cmd = "timeout -k 10 120 env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u GTEST_FILTER "
                          "LUMARIS_SANE_SCAN_CHILD=1 TMPDIR=" + ShellQuote(tmp.Path()) + asanOptions + " " +
                          ShellQuote(self) + " --gtest_filter=" + ShellQuote(test) + " --gtest_brief=1 2>&1";
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string out;
    const int rc = RunTool(cmd, &out);
    const bool hung = rc != -1 && WIFEXITED(rc) && (WEXITSTATUS(rc) == 124 || WEXITSTATUS(rc) == 137);
    if (hung) continue;
    EXPECT_TRUE(rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << test << " in a child process:\n" << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return true;
  }
  ADD_FAILURE() << test << " hung in the SANE backend three times";
  return true;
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
void WaitForThreadEnd(int tid) {
  constexpr unsigned kPidfdThread = O_EXCL;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, tid, kPidfdThread));
  if (fd < 0) return;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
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
    SetTwainSourceManagerLoader(
        []() -> TTwainLibrary* { return new TTwainSaneManager(std::make_shared<TReaderWaitingSane>()); });
  }
  ~TReaderWaitingLoader() { SetTwainSourceManagerLoader(nullptr); }
  TReaderWaitingLoader(const TReaderWaitingLoader&) = delete;
  TReaderWaitingLoader& operator=(const TReaderWaitingLoader&) = delete;
};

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

TEST(TwainTransfer, BufferedScansEqualScanimage) {
  if (!HaveTool("scanimage")) GTEST_SKIP() << "scanimage missing";
  if (ScanInChild()) return;
  TSaneTestConfig config(1);
  TReaderWaitingLoader loader;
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
    options.insert(options.begin(), {{"three-pass", "0"}, {"hand-scanner", "0"}, {"read-limit", "0"}, {"ppl-loss", "0"}, {"select-fd", "1"}});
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

// The statuses a scanner ends a scan with, from a fake scanner: before any
// data and partway through the page. The session fails (or cancels) with the
// image and its parameters as they were, and the next scan works.
TEST(TwainTransfer, SaneStatusesEndTheScanAndLeaveTheImage) {
  auto fake = std::make_shared<TFakeSane>();
  fake->Devices.push_back(TFakeSane::Scanner("fake:0"));
  TFakeSaneLoader loader(fake);
  struct Case {
    int status;
    size_t failAt;
    const char* text;  // LastErrorStr, empty for a cancel
  } const cases[] = {
      {ssIOError, 0, "General failure. Unload Source immediately."},
      {ssJammed, 0, "Transfer failed because of a feeder error"},
      {ssNoMem, 0, "Not enough memory to complete operation."},
      {ssCancelled, 0, ""},
      {ssInval, 0, "Data parameter out of supported range."},
      {ssDeviceBusy, 0, "Source is connected to maximum supported number of applications."},
      {ssAccessDenied, 0, "File System operation is denied (file is protected)."},
      {ssCoverOpen, 0, "General failure. Unload Source immediately."},
      {ssIOError, 40, "General failure. Unload Source immediately."},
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
// until the feeder is empty; in single-image mode one, the next sheet the
// feeder started being cancelled.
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
