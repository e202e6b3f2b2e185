#include "tests/common/testutil.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

TempDir::TempDir(const std::string& prefix) {
  std::error_code ec;
  std::string tmpl = std::filesystem::temp_directory_path(ec).string();
  if (ec || tmpl.empty()) tmpl = "/tmp";
  tmpl += "/" + prefix + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

bool HaveTool(const std::string& name) {
  if (!name.empty() && name[0] == '/') return ::access(name.c_str(), X_OK) == 0;
  return std::system(("command -v '" + name + "' >/dev/null 2>&1").c_str()) == 0;
}

int RunTool(const std::string& cmd, std::string* output) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  if (output) *output = std::move(out);
  return rc;
}

std::string CaptureOutput(const std::string& cmd) {
  std::string out;
  RunTool(cmd, &out);
  return out;
}

std::string TrimLineEnds(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string ReadFileBytes(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  if (!f) return {};
  std::ostringstream bytes;
  bytes << f.rdbuf();
  return std::move(bytes).str();
}

std::vector<uint8_t> ReadFileData(const std::string& name) {
  const std::string bytes = ReadFileBytes(name);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void WriteFileBytes(const std::string& name, const std::string& bytes) {
  std::ofstream f(name, std::ios::binary);
  f << bytes;
}

std::vector<std::string> MagickRawBatch(const std::vector<TMagickImage>& images, const std::string& options,
                                        const std::string& map, const std::string& properties,
                                        std::vector<std::string>* printed) {
  std::vector<std::string> out(images.size());
  if (printed) printed->assign(images.size(), "");
  if (images.empty()) return out;
  TempDir tmp("lumaris-magick");
  std::error_code ec;
  if (!tmp.ok() || !std::filesystem::create_directory(tmp.File("in"), ec) ||
      !std::filesystem::create_directory(tmp.File("out"), ec))
    return out;
  // Each image under a name of its own (i<index><extension>: the extension is
  // ImageMagick's hint for formats without a signature), so that files of the
  // same name in different folders, or two pages of one file, stay apart.
  std::string cmd = "cd " + ShellQuote(tmp.File("in")) + " && /usr/bin/mogrify -path ../out -format " +
                    ShellQuote(map) + " " + options;
  if (!properties.empty()) cmd += " -print " + ShellQuote("@@ %f " + properties + "\n");
  for (size_t i = 0; i < images.size(); ++i) {
    const std::filesystem::path source = std::filesystem::absolute(images[i].file, ec);
    const std::string name = "i" + std::to_string(i) + source.extension().string();
    std::filesystem::create_symlink(source, tmp.File("in/" + name), ec);
    cmd += " " + ShellQuote(name + "[" + std::to_string(images[i].page) + "]");
  }
  std::string text;
  RunTool(cmd + " 2>" + ShellQuote(tmp.File("errors")), &text);
  for (size_t i = 0; i < images.size(); ++i) out[i] = ReadFileBytes(tmp.File("out/i" + std::to_string(i) + "." + map));
  // After an error, what mogrify gives for the images it reads next cannot
  // be trusted (seen: a damaged TIFF leaves no output for later good ones,
  // without a word), and the report does not always name the image. So a
  // batch with an error is read again an image a process, as `convert` does,
  // and an image it fails on gives nothing, whatever it wrote.
  const std::string errors = ReadFileBytes(tmp.File("errors"));
  const bool failed = errors.find(" @ error/") != std::string::npos || errors.find(" @ fatal") != std::string::npos;
  std::vector<std::string> texts(images.size());
  if (failed) {
    for (size_t i = 0; i < images.size(); ++i) {
      const std::string one = tmp.File("one." + map);
      std::filesystem::remove(one, ec);
      std::string c = "cd " + ShellQuote(tmp.File("in")) + " && /usr/bin/convert " +
                      ShellQuote("i" + std::to_string(i) + std::filesystem::path(images[i].file).extension().string() +
                                 "[" + std::to_string(images[i].page) + "]") +
                      " " + options;
      if (!properties.empty()) c += " -print " + ShellQuote("@@ %f " + properties + "\n");
      out[i] = RunTool(c + " " + ShellQuote(map + ":" + one) + " 2>/dev/null", &texts[i]) == 0 ? ReadFileBytes(one)
                                                                                            : std::string();
    }
  } else {
    texts.assign(1, text);
  }
  if (printed)
    for (const std::string& t : texts) {
      std::istringstream lines(t);
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("@@ i", 0) != 0) continue;
        const size_t i = std::strtoul(line.c_str() + 4, nullptr, 10);
        const size_t space = line.find(' ', 3);
        if (i < images.size() && space != std::string::npos) (*printed)[i] += line.substr(space + 1) + "\n";
      }
    }
  return out;
}
