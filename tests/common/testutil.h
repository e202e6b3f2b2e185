// Small helpers shared by the test binaries: a private scratch folder and a
// check for an oracle program on the PATH.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A private folder under the system's temporary folder, removed with the object.
class TempDir {
public:
  explicit TempDir(const std::string& prefix = "lumaris-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// True when a program of that name is on the PATH (or an absolute path is executable).
bool HaveTool(const std::string& name);

// Runs a shell command; the exit status as pclose gives it (-1 when it cannot
// run), its standard output in *output when asked.
int RunTool(const std::string& cmd, std::string* output = nullptr);
// A shell command's standard output ("" when it cannot run).
std::string CaptureOutput(const std::string& cmd);
// The text without its trailing line ends.
std::string TrimLineEnds(std::string s);
// A file's bytes ("" or none when it cannot be read), read in one go: a
// character at a time costs seconds on the larger samples in a sanitizer
// build. And a file made of bytes.
std::string ReadFileBytes(const std::string& name);
std::vector<uint8_t> ReadFileData(const std::string& name);
void WriteFileBytes(const std::string& name, const std::string& bytes);
// The text as one single-quoted shell word.
std::string ShellQuote(const std::string& s);

// ImageMagick's raw samples of many images from one process. A process per
// image costs more than its decode on a busy machine, so `mogrify` reads them
// all: each image (a file's page) is written as `map` (rgba, cmyk, gray...)
// after `options` (e.g. "-depth 8"). One string per image, "" where
// ImageMagick could not read it (a batch where it reports an error is read
// again an image a process, so one bad file changes nothing for the rest).
// With `properties` (an ImageMagick format such as
// "%[png:IHDR.bit-depth-orig]"), *printed gets what it expands to per image.
struct TMagickImage {
  std::string file;
  int page = 0;
};
std::vector<std::string> MagickRawBatch(const std::vector<TMagickImage>& images, const std::string& options,
                                        const std::string& map, const std::string& properties = "",
                                        std::vector<std::string>* printed = nullptr);
