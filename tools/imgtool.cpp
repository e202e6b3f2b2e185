// imgtool: a command-line test tool over the I/O component (not part of the
// application). Tests, fuzz corpora, benchmarks and conformance checks against
// independent tools drive it.
//
//   imgtool info FILE [--params-only] [Field=value...]
//                                        load by content (or read the parameters
//                                        only) and print the record's main
//                                        fields as key=value lines
//   imgtool convert IN OUT [--frame N] [Field=value...]
//                                        load by content (frame or page N),
//                                        set record fields by name, save by
//                                        OUT's extension
//   imgtool dump IN OUT.pam [--frame N] [Field=value...]
//                                        load by content and write the image as
//                                        8-bit RGB plus alpha (255 without one)
//                                        in a PAM file (P7, RGB_ALPHA)
//   Field=value before a load sets reading options (BMP_ReadAlpha=1, JPEG_Scale=2...).
//   imgtool resample IN OUT WIDTH HEIGHT FILTER [--threads N] [--repeat K]
//                                        load by content, run ResampleTo with
//                                        the filter (rfLanczos3...) K times,
//                                        save the last result by OUT's
//                                        extension; the last line is
//                                        ms=<fastest run>
//   imgtool replay PATH...               every file (folders: their files) as
//                                        bytes through LoadFromBuffer and
//                                        ParamsFromBuffer by content; prints
//                                        one line per file
//
// Exit status: 0 on success, 1 when an input cannot be read or the output
// cannot be written (the reason on standard error), or on a usage error.
// Anything else is a crash or a hang.
//
// The program is built twice from this file. imgtool links the imaging
// library alone, so reading a picture loads no widget or printing library.
// imgtool-ui adds the widget library and a GUI application, which vector
// objects, layers and other files that draw text need; imgtool runs it, with
// the same arguments, for such a file.
#ifdef IMGTOOL_UI
#include <cctype>
#include <QGuiApplication>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#ifdef IMGTOOL_UI
#include "app/decoderstart.h"
#include "dialogs/iewords.h"
#endif
#include "startup/iestartup.h"
#include "core/iestreams.h"
#include "io/iedetect.h"
#include "io/iefileformats.h"
#include "io/vizidadio.h"
#include "io/ieparamsfields.h"
#include "io/iedecoderload.h"
#include "platform/base/decoderprocess.h"
#include "platform/base/processrole.h"
#include "processing/ieresample.h"
#include "processing/vizidadproc.h"
#include "platform/base/stream.h"

namespace {

int Fail(const std::string& why) {
  std::fprintf(stderr, "imgtool: %s\n", why.c_str());
  return 1;
}

std::string FilterList();

int Usage() {
  std::fprintf(stderr,
               "usage: imgtool info FILE [--params-only] [Field=value...]\n"
               "       imgtool convert IN OUT [--frame N] [Field=value...]\n"
               "       imgtool dump IN OUT.pam [--frame N] [Field=value...]\n"
               "       imgtool resample IN OUT WIDTH HEIGHT FILTER [--threads N] [--repeat K]\n"
               "       imgtool replay PATH...\n"
               "FILTER is one of: %s\n",
               FilterList().c_str());
  return 1;
}

// Sets Field=value arguments on the record; false (with the reason printed) for
// an unknown field or a bad value.
bool SetFields(TIOParamsVals& p, const std::vector<std::string>& fields) {
  std::string error;
  if (IESetParamsFields(p, fields, error)) return true;
  std::fprintf(stderr, "imgtool: %s\n", error.c_str());
  return false;
}

// Loads by content the image at the record's ImageIndex, with the reading
// options `fields`, as the program does: in a decoder process. False (with
// the reason printed) when it did not complete.
bool Load(TVizidAdIO& io, const std::string& file, const std::vector<std::string>& fields = {}) {
  TIEDecoderSource source;
  source.FileName = file;
  std::string why;
  if (!IELoadInDecoder(source, fields, io.Params().ImageIndex, *io.IEBitmap(), io.Params(), why)) {
    std::fprintf(stderr, "imgtool: %s: cannot be read%s%s\n", file.c_str(), why.empty() ? "" : ": ", why.c_str());
    return false;
  }
  return true;
}

int Info(const std::vector<std::string>& args) {
  std::string file;
  bool paramsOnly = false;
  std::vector<std::string> fields;
  for (const std::string& a : args) {
    if (a == "--params-only")
      paramsOnly = true;
    else if (IEIsParamsField(a))
      fields.push_back(a);
    else if (file.empty())
      file = a;
    else
      return Usage();
  }
  if (file.empty()) return Usage();
  TVizidAdIO io;
  TIOParamsVals& p = io.Params();
  if (!SetFields(p, fields)) return 1;
  if (paramsOnly) {
    // The header alone, read in a decoder process as every load is.
    TIEDecoderSource source;
    source.FileName = file;
    std::string why;
    if (!IEReadParamsInDecoder(source, fields, p.ImageIndex, p, why))
      return Fail(file + ": cannot be read" + (why.empty() ? "" : ": " + why));
  } else if (!Load(io, file, fields)) {
    return 1;
  }
  TIEBitmap* b = io.IEBitmap();
  std::printf("FileType=%d\n", p.FileType);
  std::printf("Format=%s\n", FileFormatDescription(p).c_str());
  std::printf("Width=%d\n", paramsOnly ? p.Width : b->Width());
  std::printf("Height=%d\n", paramsOnly ? p.Height : b->Height());
  std::printf("BitsPerSample=%d\n", p.BitsPerSample);
  std::printf("SamplesPerPixel=%d\n", p.SamplesPerPixel);
  std::printf("DpiX=%d\n", p.DpiX);
  std::printf("DpiY=%d\n", p.DpiY);
  std::printf("ImageCount=%d\n", p.ImageCount);
  if (!paramsOnly) {
    std::printf("PixelFormat=%s\n", IEPixelFormatName(b->PixelFormat()));
    std::printf("HasAlpha=%d\n", b->HasAlphaChannel() ? 1 : 0);
  }
  return 0;
}

int Convert(const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage();
  std::vector<std::string> fields;
  int32_t frame = 0;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--frame") {
      if (i + 1 >= args.size() || !IEParseInt32(args[i + 1], frame) || frame < 0) return Usage();
      ++i;
    } else {
      fields.push_back(args[i]);
    }
  }
  TVizidAdIO io;
  io.Params().SetImageIndex(frame);
  if (!Load(io, args[0])) return 1;
  // The record read from the input describes its samples, not the image to
  // write (a GIF frame composed over its screen has more colours than its
  // table): it never narrows the image. Fields given here set the layout.
  IETakeImageLayout(io.Params(), FileTypeOfExtension(IEExtractFileExtW(args[1], true)), *io.IEBitmap());
  if (!SetFields(io.Params(), fields)) return 1;
  try {
    io.SaveToFile(args[1]);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (io.Aborting()) return Fail(args[1] + ": cannot be written");
  return 0;
}

// The image as 8-bit RGB with its alpha (255 without one), as a PAM file.
bool WritePAM(TIEBitmap& image, const std::string& file) {
  TIEBitmap rgb;
  TIEBitmap* source = &image;
  // 48-bit rows are narrowed row by row below (the high byte of each sample,
  // as the format conversion does): no second whole image.
  const bool wide = image.PixelFormat() == ieRGB48;
  if (image.PixelFormat() != ie24RGB && !wide) {
    if (!rgb.Allocate(image.Width(), image.Height(), ie24RGB) || !rgb.CopyAndConvertFormat(&image)) return false;
    source = &rgb;
  }
  TIEBitmap* alpha = image.HasAlphaChannel() ? image.GetAlphaChannel() : nullptr;
  const int32_t w = source->Width(), h = source->Height();
  const std::string header = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
                             "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  TIEWideFileStream out(file, ieFileCreateMode, iefcAtomic);
  std::atomic<bool> failed{false};
  IESafeStreamWrite(out, &failed, header.data(), static_cast<int64_t>(header.size()));
  std::vector<uint8_t> row(static_cast<size_t>(w) * 4);
  for (int32_t y = 0; y < h && !failed; ++y) {
    // One pass a row: colour and alpha (255 without one) together.
    const uint8_t* a = alpha ? alpha->GetScanline(y) : nullptr;
    uint8_t* d = row.data();
    if (wide) {
      const uint16_t* px = reinterpret_cast<const uint16_t*>(source->GetScanline(y));
      for (int32_t x = 0; x < w; ++x, d += 4, px += 3) {
        d[0] = static_cast<uint8_t>(px[0] >> 8);
        d[1] = static_cast<uint8_t>(px[1] >> 8);
        d[2] = static_cast<uint8_t>(px[2] >> 8);
        d[3] = a ? a[x] : 255;
      }
    } else {
      const TRGB* px = reinterpret_cast<const TRGB*>(source->GetScanline(y));
      for (int32_t x = 0; x < w; ++x, d += 4) {
        d[0] = px[x].r;
        d[1] = px[x].g;
        d[2] = px[x].b;
        d[3] = a ? a[x] : 255;
      }
    }
    IESafeStreamWrite(out, &failed, row.data(), static_cast<int64_t>(row.size()));
  }
  if (failed) return false;
  out.Commit();
  return true;
}

int Dump(const std::vector<std::string>& args) {
  std::vector<std::string> files, fields;
  int32_t frame = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--frame") {
      if (i + 1 >= args.size() || !IEParseInt32(args[i + 1], frame) || frame < 0) return Usage();
      ++i;
    } else if (IEIsParamsField(args[i])) {
      fields.push_back(args[i]);
    } else {
      files.push_back(args[i]);
    }
  }
  if (files.size() != 2) return Usage();
  TVizidAdIO io;
  if (!SetFields(io.Params(), fields)) return 1;
  io.Params().SetImageIndex(frame);
  if (!Load(io, files[0], fields)) return 1;
  if (io.IEBitmap()->IsEmpty()) return Fail(files[0] + ": no image");
  try {
    if (!WritePAM(*io.IEBitmap(), files[1])) return Fail(files[1] + ": cannot be written");
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return 0;
}

// Replays files through the buffer entry points (what a fuzzer's corpus
// replay does): any outcome but a crash or a hang passes.
int Replay(const std::vector<std::string>& args) {
  if (args.empty()) return Usage();
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  int status = 0;
  for (const std::string& a : args) {
    std::error_code ec;
    if (fs::is_directory(a, ec)) {
      for (const auto& e : fs::recursive_directory_iterator(a, ec))
        if (e.is_regular_file(ec)) files.push_back(e.path().string());
    } else if (fs::is_regular_file(a, ec)) {
      files.push_back(a);
    } else {
      std::fprintf(stderr, "imgtool: %s: not a file\n", a.c_str());
      status = 1;
    }
  }
  std::sort(files.begin(), files.end());
  for (const std::string& f : files) {
    std::vector<uint8_t> bytes;
    try {
      TIEWideFileStream in(f, fmOpenRead | fmShareDenyWrite);
      bytes.resize(static_cast<size_t>(in.Size()));
      if (!bytes.empty()) in.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "imgtool: %s\n", e.what());
      status = 1;
      continue;
    }
    TVizidAdIO io;
    io.LoadFromBuffer(bytes.data(), static_cast<int64_t>(bytes.size()), ioUnknown);
    const bool loaded = !io.Aborting();
    io.ParamsFromBuffer(bytes.data(), static_cast<int64_t>(bytes.size()), ioUnknown);
    std::printf("%s: load=%d type=%d\n", f.c_str(), loaded ? 1 : 0, io.Params().FileType);
  }
  return status;
}

// The filters by the names a user types, in TResampleFilter's order.
const char* const kFilterNames[] = {"none",     "triangle",   "hermite",  "bell",    "bspline",
                                    "lanczos3", "mitchell",   "nearest",  "linear",  "fastlinear",
                                    "bilinear", "bicubic",    "projectbw", "projectwb"};

// A filter by its name in any case, with or without the "rf" of the
// library's names, and with or without '-' or '_' ("Lanczos3", "rfLanczos3",
// "fast-linear").
bool ParseFilter(const std::string& s, TResampleFilter& f) {
  std::string key;
  for (char c : s)
    if (c != '-' && c != '_') key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < std::size(kFilterNames); ++i)
      if (key == kFilterNames[i]) {
        f = static_cast<TResampleFilter>(i);
        return true;
      }
    if (key.rfind("rf", 0) != 0) break;
    key.erase(0, 2);
  }
  return false;
}

std::string FilterList() {
  std::string list;
  for (const char* name : kFilterNames) list += std::string(list.empty() ? "" : ", ") + name;
  return list;
}

int Resample(const std::vector<std::string>& args) {
  if (args.size() < 5) return Usage();
  int32_t width, height, threads = 0, repeat = 1;
  TResampleFilter filter;
  if (!IEParseInt32(args[2], width) || !IEParseInt32(args[3], height)) return Usage();
  if (!ParseFilter(args[4], filter)) {
    std::fprintf(stderr, "imgtool: unknown filter '%s'; the filters are: %s\n", args[4].c_str(), FilterList().c_str());
    return 1;
  }
  for (size_t i = 5; i < args.size(); ++i) {
    if (i + 1 < args.size() && args[i] == "--threads" && IEParseInt32(args[i + 1], threads) && threads >= 0) ++i;
    else if (i + 1 < args.size() && args[i] == "--repeat" && IEParseInt32(args[i + 1], repeat) && repeat >= 1) ++i;
    else return Usage();
  }
  TVizidAdIO io;
  if (!Load(io, args[0])) return 1;
  IEResampleThreadCount = threads;
  auto proc = TVizidAdProc::CreateFromIEBitmap(io.IEBitmap());
  TIEBitmap result;
  double best = -1;
  for (int32_t k = 0; k < repeat; ++k) {
    TIEBitmap target;
    const auto start = std::chrono::steady_clock::now();
    proc->ResampleTo(&target, width, height, filter);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (best < 0 || ms < best) best = ms;
    if (k == repeat - 1) target.MoveImageTo(&result);
  }
  IEResampleThreadCount = 0;
  if (result.IsEmpty()) return Fail("the image could not be resampled");
  auto out = TVizidAdIO::CreateFromIEBitmap(&result);
  try {
    out->SaveToFile(args[1]);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (out->Aborting()) return Fail(args[1] + ": cannot be written");
  std::printf("ms=%.3f\n", best);
  return 0;
}

// Formats whose reading and writing draw no text. The others (vector
// objects, layers, metafiles, PostScript and PDF, formats added at run time)
// may draw text, which needs fonts and so a GUI application.
bool DrawsNoText(TIEFileFormatId Format) {
  switch (Format) {
    case ioTIFF: case ioGIF: case ioJPEG: case ioPCX: case ioBMP: case ioICO: case ioCUR: case ioPNG: case ioTGA:
    case ioPXM: case ioJP2: case ioJ2K: case ioWBMP: case ioDCX: case ioRAW: case ioPSD: case ioDICOM: case ioHDP:
      return true;
    default:
      return false;
  }
}

// Whether a loading command may draw text: a file it reads (by content) or
// writes (by extension) is not one of the formats above, or is not known.
bool MayDrawText(const std::string& cmd, const std::vector<std::string>& args) {
  std::vector<std::string> reads;
  std::string writes;
  if (cmd == "info") {
    for (const std::string& a : args)
      if (a != "--params-only" && !IEIsParamsField(a)) reads.push_back(a);
  } else if (cmd == "convert") {
    if (args.size() < 2) return true;
    reads.push_back(args[0]);
    writes = args[1];
  } else if (cmd == "dump") {
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--frame")
        ++i;
      else if (!IEIsParamsField(args[i]))
        reads.push_back(args[i]);
    }
    if (!reads.empty()) reads.resize(1);  // the second names the PAM file written
  } else {
    return false;
  }
  // The type by content, found in a decoder: the tool reads no byte of a
  // file itself. A file whose type cannot be had is not known either.
  for (const std::string& f : reads) {
    TIEDecoderSource source;
    source.FileName = f;
    TIEFileFormatId type = ioUnknown;
    std::string why;
    if (!IEFindFileTypeInDecoder(source, type, why) || !DrawsNoText(type)) return true;
  }
  if (!writes.empty()) {
    const TIEFileFormatInfo* e = FindFileFormatInfoByExtension(IEExtractFileExtW(writes, false));
    if (!e || !DrawsNoText(e->FileType)) return true;
  }
  return false;
}

#ifndef IMGTOOL_UI
// Runs imgtool-ui from this program's own folder with the same arguments.
// Returns only when it cannot be run.
int RunUITool(char** argv) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail("imgtool-ui cannot be found: " + ec.message());
  const std::string ui = (self.parent_path() / "imgtool-ui").string();
  argv[0] = const_cast<char*>(ui.c_str());
  // The type is known: imgtool-ui makes its application without asking again.
  setenv("LUMARIS_IMGTOOL_DRAWS_TEXT", "1", 1);
  ::execv(ui.c_str(), argv);
  return Fail(ui + " cannot be run: " + std::strerror(errno));
}
#endif

#ifndef IMGTOOL_UI
// What a decoder process of this tool runs before its first load (imgtool-ui
// starts its decoders as the program does: it runs for files that draw text).
void PrepareDecoder() { IEInitialize(); }
#endif

}  // namespace

int main(int argc, char** argv) {
  // The tool reads no outside byte itself: it asks its decoders. Only
  // replay, which runs a corpus of inputs through the readers as a fuzz
  // target's replay does, reads in its own process.
  IESetProcessRole(argc > 1 && std::strcmp(argv[1], "replay") == 0 ? ieprDecoder : ieprCaller);
  // Before anything else (no thread has started): the decoder processes
  // every load runs in.
#ifdef IMGTOOL_UI
  StartProgramDecoders(argc, argv, 0);
#else
  IEStartDecoderProcesses(&IEDecoderServe, &PrepareDecoder, 0);
#endif
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
#ifdef IMGTOOL_UI
  // The widget library's start-up steps (vector-object files read through
  // them).
  IERegisterMessageTable();
#endif
  IEInitialize();
  // A loading command that may draw text runs under an offscreen GUI
  // application (fonts). Making one, and its font database at exit, costs
  // several times what reading a small picture does, so the others run
  // without. The family starts again under the application, as it does
  // wherever one exists (the views' start-up reads the screen).
#ifdef IMGTOOL_UI
  std::unique_ptr<QGuiApplication> app;
  if (std::getenv("LUMARIS_IMGTOOL_DRAWS_TEXT") || MayDrawText(cmd, args)) {
    unsetenv("LUMARIS_IMGTOOL_DRAWS_TEXT");
    IEFinalize();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    app = std::make_unique<QGuiApplication>(argc, argv);
    IEInitialize();
  }
#else
  // replay reads files of every kind, so it runs where every kind is known.
  if (cmd == "replay" || MayDrawText(cmd, args)) {
    IEFinalize();
    return RunUITool(argv);
  }
#endif
  int status;
  try {
    if (cmd == "info")
      status = Info(args);
    else if (cmd == "convert")
      status = Convert(args);
    else if (cmd == "dump")
      status = Dump(args);
    else if (cmd == "resample")
      status = Resample(args);
    else if (cmd == "replay")
      status = Replay(args);
    else
      status = Usage();
  } catch (const std::exception& e) {
    status = Fail(e.what());
  }
  IEFinalize();
  return status;
}
