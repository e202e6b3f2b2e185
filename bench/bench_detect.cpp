// Format detection per file over the real-world test images, against
// libmagic's magic_buffer on the same bytes in the same run; and the worst case,
// a 50 MB file that no test recognises, so every test runs on it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/iestreams.h"
#include "io/iedetect.h"
#include "startup/iestartup.h"
#include "io/iefileformats.h"
#include "tests/common/testimages.h"

#ifdef LUMARIS_HAVE_LIBMAGIC
#include <magic.h>
#endif

namespace {
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const std::vector<Bytes>& Images() {
  static std::vector<Bytes> files;
  static bool loaded = false;
  if (!loaded) {
    loaded = true;
    const std::string dir = TestImagesDir();
    std::error_code ec;
    if (!dir.empty()) {
      std::vector<fs::path> names;
      for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file()) names.push_back(e.path());
      std::sort(names.begin(), names.end());
      for (const fs::path& n : names) {
        std::ifstream f(n, std::ios::binary);
        files.emplace_back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      }
    }
  }
  return files;
}

// 50 MB that start with no signature and hold no JPEG start-of-image.
const Bytes& Unrecognised() {
  static Bytes b;
  if (b.empty()) {
    b.resize(50u << 20);
    uint32_t x = 12345;
    for (uint8_t& v : b) {
      x = x * 134775813u + 1;
      v = uint8_t((x >> 24) & 0x7F);  // never 0xFF
    }
  }
  return b;
}

void BM_DetectFindStreamFormat(benchmark::State& state) {
  IEInitialize();  // the format registry (left up for the program's life)
  const auto& files = Images();
  if (files.empty()) {
    state.SkipWithError("test images folder (../shared/testimages) not found");
    return;
  }
  for (auto _ : state) {
    for (const Bytes& f : files) {
      TIEMemStream s(f.data(), int64_t(f.size()));
      benchmark::DoNotOptimize(FindStreamFormat(s));
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations() * files.size()));
}
BENCHMARK(BM_DetectFindStreamFormat);

void BM_DetectFindStreamFormatUnrecognised50MB(benchmark::State& state) {
  IEInitialize();  // the format registry (left up for the program's life)
  const Bytes& b = Unrecognised();
  for (auto _ : state) {
    TIEMemStream s(b.data(), int64_t(b.size()));
    benchmark::DoNotOptimize(FindStreamFormat(s));
  }
}
BENCHMARK(BM_DetectFindStreamFormatUnrecognised50MB);

#ifdef LUMARIS_HAVE_LIBMAGIC
struct Magic {
  magic_t cookie = magic_open(MAGIC_MIME_TYPE);
  Magic() {
    if (cookie && magic_load(cookie, nullptr) != 0) {
      magic_close(cookie);
      cookie = nullptr;
    }
  }
  ~Magic() {
    if (cookie) magic_close(cookie);
  }
};

void BM_DetectLibmagic(benchmark::State& state) {
  const auto& files = Images();
  Magic m;
  if (files.empty() || !m.cookie) {
    state.SkipWithError(files.empty() ? "test images folder not found" : "libmagic has no database");
    return;
  }
  for (auto _ : state) {
    for (const Bytes& f : files) benchmark::DoNotOptimize(magic_buffer(m.cookie, f.data(), f.size()));
  }
  state.SetItemsProcessed(int64_t(state.iterations() * files.size()));
}
BENCHMARK(BM_DetectLibmagic);

void BM_DetectLibmagicUnrecognised50MB(benchmark::State& state) {
  const Bytes& b = Unrecognised();
  Magic m;
  if (!m.cookie) {
    state.SkipWithError("libmagic has no database");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(magic_buffer(m.cookie, b.data(), b.size()));
}
BENCHMARK(BM_DetectLibmagicUnrecognised50MB);
#endif
}  // namespace
