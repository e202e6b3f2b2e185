// Replays fuzz corpora without libFuzzer: one program holds every target
// (each target's LLVMFuzzerTestOneInput and LLVMFuzzerInitialize compiled
// under names of its own, listed in the table that the build generates), so
// CI links one program instead of one per target. Usage:
//   fuzz_replay <target> <file or folder>...
// Every file named, or found below a named folder, goes through the target's
// LLVMFuzzerTestOneInput once. A target the program does not hold, a path
// that does not exist or a replay of no input at all is a failure: a corpus
// that went missing must not pass as replayed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "fuzz/replay_targets.h"

namespace fs = std::filesystem;

static void RunFile(const TReplayTarget& target, const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream bytes;
  bytes << f.rdbuf();
  const std::string s = std::move(bytes).str();
  std::vector<uint8_t> data(s.begin(), s.end());
  target.run(data.data(), data.size());
}

int main(int argc, char** argv) {
  const TReplayTarget* target = nullptr;
  if (argc >= 2)
    for (size_t i = 0; i < kReplayTargetCount; ++i)
      if (std::strcmp(kReplayTargets[i].name, argv[1]) == 0) target = &kReplayTargets[i];
  if (!target) {
    std::fprintf(stderr, "usage: %s <target> <file or folder>...; targets:", argv[0]);
    for (size_t i = 0; i < kReplayTargetCount; ++i) std::fprintf(stderr, " %s", kReplayTargets[i].name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  // The target sees its own arguments after the program's name, as libFuzzer
  // would pass them.
  std::vector<char*> args{argv[0]};
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  int targetArgc = static_cast<int>(args.size()) - 1;
  char** targetArgv = args.data();
  if (target->init) target->init(&targetArgc, &targetArgv);
  int n = 0;
  for (int i = 2; i < argc; ++i) {
    const fs::path p(argv[i]);
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      std::vector<fs::path> files;
      for (const auto& e : fs::recursive_directory_iterator(p)) if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        RunFile(*target, f);
        ++n;
      }
    } else if (fs::is_regular_file(p, ec)) {
      RunFile(*target, p);
      ++n;
    } else {
      std::fprintf(stderr, "%s: no such file or folder: %s\n", target->name, argv[i]);
      return 1;
    }
  }
  std::printf("%s: replayed %d inputs\n", target->name, n);
  if (n == 0) {
    std::fprintf(stderr, "%s: no input to replay\n", target->name);
    return 1;
  }
  return 0;
}
