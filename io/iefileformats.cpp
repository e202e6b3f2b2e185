/*
 * Keeps the process-wide table of image formats and answers questions about it by scanning from
 * the front, so the earliest matching entry wins. Building fills the table with the built-in
 * entries. Later additions go to the end, and until the table is built look-ups find nothing. A
 * second list holds plug-in records; unloading them also takes their entries out of the table, so
 * it has to happen while the table still exists. The description text at the end combines a table
 * entry with the options of a parameter record.
 */
#include "io/iefileformats.h"

#include "core/ieparams.h"

#include <algorithm>

#include "formats/iewic.h"

namespace {

using TRegistry = std::vector<std::unique_ptr<TIEFileFormatInfo>>;
// Created by IEBuildFormatRegistry, read-only afterwards except for the atomic
// routine fields and the unsupported add/remove.
TRegistry* g_registry = nullptr;
std::vector<std::unique_ptr<TIEFormatPlugin>>* g_plugins = nullptr;

// Changes only the bytes A to Z, whatever the locale; all other bytes, including those of UTF-8
// sequences, pass through unchanged.
std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// The Index-th extension of a ';'-separated list: the text before the first
// ';' is the next extension; without a ';' the whole rest is the last one; an
// empty rest ends the list.
std::string NthExtension(const std::string& list, int index) {
  if (index < 0) return {};
  size_t start = 0;
  for (int i = 0;; ++i) {
    // Catches an empty list as well as one that ends in ';', where start has moved just past the
    // last character.
    if (start >= list.size()) return {};
    size_t semi = list.find(';', start);
    // For "TIF;TIFF;FAX" and index 1, start is 4 and semi is 8, which gives "TIFF". An empty item
    // between two ';' also comes back empty, and callers that step through the list take that as
    // its end.
    if (i == index) return list.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    if (semi == std::string::npos) return {};
    start = semi + 1;
  }
}

// Needs g_registry to exist already. Entries are held by pointer because their atomic members
// cannot be moved, and so that an entry keeps its address when the vector grows.
void Register(TIEFileFormatId type, const char* name, const char* ext, uint16_t page, bool read, bool write) {
  g_registry->push_back(std::make_unique<TIEFileFormatInfo>(
      type, name, ext, true, page, read ? &IEPlaceholderRead : nullptr, write ? &IEPlaceholderWrite : nullptr,
      &IEPlaceholderTry));
}

}  // namespace

void IEPlaceholderRead(TStream&, TIEBitmap*, TIOParamsVals&, TIOProgressRecord&, bool) {}
void IEPlaceholderWrite(TStream&, TIEBitmap&, TIOParamsVals&, TIOProgressRecord&) {}
bool IEPlaceholderTry(TStream&, TIEFileFormatId) { return false; }

void IEBuildFormatRegistry() {
  // A second call keeps the present table, including entries added or removed since it was built.
  if (g_registry) return;
  g_registry = new TRegistry;
  Register(ioTIFF, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF", iedpTIFF, true, true);
  Register(ioGIF, "CompuServe Bitmap", "GIF", iedpGIF, true, true);
  Register(ioJPEG, "JPEG Bitmap", "JPG;JPEG;JPE;JIF", iedpJPEG, true, true);
  Register(ioPCX, "PaintBrush", "PCX", iedpPCX, true, true);
  Register(ioBMP, "Windows Bitmap", "BMP;DIB;RLE", iedpBMP, true, true);
  // With an empty extension list this entry can be found by type but never by extension.
  Register(ioBMPRAW, "Raw Bitmap", "", iedpNone, true, true);
  Register(ioICO, "Windows Icon", "ICO", iedpNone, true, true);
  Register(ioCUR, "Windows Cursor", "CUR", iedpNone, true, false);
  Register(ioPNG, "Portable Network Graphics", "PNG", iedpPNG, true, true);
  Register(ioDICOM, "DICOM Bitmap", "DCM;DIC;DICOM;V2", iedpNone, true, false);
  Register(ioWMF, "Windows Metafile", "WMF", iedpNone, true, false);
  Register(ioEMF, "Enhanced Windows Metafile", "EMF", iedpNone, true, false);
  Register(ioTGA, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", iedpTGA, true, true);
  Register(ioPXM, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM", iedpNone, true, true);
  Register(ioWBMP, "Wireless Bitmap", "WBMP", iedpNone, true, true);
  Register(ioJP2, "JPEG2000", "JP2", iedpJ2000, true, true);
  Register(ioJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", iedpJ2000, true, true);
  Register(ioPS, "PostScript Level 2", "PS;EPS", iedpNone, false, true);
  Register(ioPDF, "Adobe PDF", "PDF", iedpNone, false, true);
  Register(ioDCX, "Multipage PCX", "DCX", iedpNone, true, true);
  Register(ioRAW, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2", iedpNone, true, false);
  Register(ioPSD, "Photoshop PSD", "PSD", iedpNone, true, true);
  Register(ioIEV, "Vectorial objects", "IEV", iedpNone, true, true);
  Register(ioLYR, "Layers", "LYR", iedpNone, true, true);
  Register(ioALL, "Layers and objects", "ALL", iedpNone, true, true);
  // Registered last, so the indexes of the other built-in entries are the same whether or not this
  // one is present.
  if (IEWICAvailable()) Register(ioHDP, "Microsoft HD Photo", "WDP;HDP", iedpNone, true, true);
}

void IEFreeFormatRegistry() {
  delete g_registry;
  // Resetting the pointer makes later look-ups answer empty and lets the table be built again.
  // Entry pointers handed out earlier are dangling from here on.
  g_registry = nullptr;
}

int IEFileFormatCount() { return g_registry ? int(g_registry->size()) : 0; }

TIEFileFormatInfo* IEFileFormatGet(int Index) {
  // The negative test must come before the cast to size_t, which would turn -1 into a huge index.
  if (!g_registry || Index < 0 || size_t(Index) >= g_registry->size()) return nullptr;
  return (*g_registry)[size_t(Index)].get();
}

TIEFileFormatInfo* FindFileFormatInfo(TIEFileFormatId FileType) {
  if (!g_registry) return nullptr;
  for (auto& e : *g_registry)
    if (e->FileType == FileType) return e.get();
  return nullptr;
}

TIEFileFormatInfo* FindFileFormatInfoByExtension(const std::string& Ext) {
  if (!g_registry) return nullptr;
  std::string want = LowerAscii(Ext);
  if (!want.empty() && want[0] == '.') want.erase(0, 1);
  // Tested after the dot is removed, so "." alone also finds nothing.
  if (want.empty()) return nullptr;
  for (auto& e : *g_registry) {
    for (int i = 0;; ++i) {
      std::string ext = NthExtension(e->Extension, i);
      if (ext.empty()) break;
      if (LowerAscii(ext) == want) return e.get();
    }
  }
  return nullptr;
}

std::string FileFormatExtension(TIEFileFormatId FileType, int Index) {
  TIEFileFormatInfo* e = FindFileFormatInfo(FileType);
  return e ? NthExtension(e->Extension, Index) : std::string();
}

int FileFormatExtensionCount(TIEFileFormatId FileType) {
  TIEFileFormatInfo* e = FindFileFormatInfo(FileType);
  if (!e) return 0;
  // Each step rescans the list from its start, which is fine for lists this short. "BMP;DIB;RLE"
  // gives 3.
  int n = 0;
  while (!NthExtension(e->Extension, n).empty()) ++n;
  return n;
}

void IEFileFormatAdd(std::unique_ptr<TIEFileFormatInfo> Info) {
  // Ownership passes to the table. An added entry that shares a type or extension with an earlier
  // one stays hidden behind it in look-ups.
  if (g_registry && Info) g_registry->push_back(std::move(Info));
}

void IEFileFormatRemove(TIEFileFormatId FileType) {
  if (!g_registry) return;
  auto it = std::find_if(g_registry->begin(), g_registry->end(),
                         [&](const std::unique_ptr<TIEFileFormatInfo>& e) { return e->FileType == FileType; });
  // Erasing destroys the entry, so pointers to it become invalid and the indexes of later entries
  // drop by one.
  if (it != g_registry->end()) g_registry->erase(it);
}

void UpdateGIFFormatSupport() {
  TIEFileFormatInfo* gif = FindFileFormatInfo(ioGIF);
  if (!gif) return;
  // Reading and writing are switched separately, so GIF can be readable without being writable.
  gif->ReadFunction.store(IEGIFLZWDecompressProc.load() ? &IEPlaceholderRead : nullptr);
  gif->WriteFunction.store(IEGIFLZWCompressProc.load() ? &IEPlaceholderWrite : nullptr);
}

void IECreateFormatPluginList() {
  if (!g_plugins) g_plugins = new std::vector<std::unique_ptr<TIEFormatPlugin>>;
}

void IEFreeFormatPluginList() {
  // Must run before the delete: destroying a record does not call its ReleaseModule, so the
  // libraries would stay loaded.
  IEUnloadFormatPlugins();
  delete g_plugins;
  g_plugins = nullptr;
}

std::vector<std::unique_ptr<TIEFormatPlugin>>* IEFormatPlugins() { return g_plugins; }

void IEUnloadFormatPlugins() {
  if (!g_plugins) return;
  for (auto& rec : *g_plugins) {
    // The entry goes before its library is released, so no later look-up can return an entry whose
    // library is gone.
    IEFileFormatRemove(rec->FileType);
    if (!(rec->Flags & 1)) rec->Lock.reset();
    if (rec->ReleaseModule) rec->ReleaseModule(rec->ModuleHandle);
    rec->ModuleHandle = nullptr;
    // Leaves a null slot in the list, which the clear after the loop removes.
    rec.reset();
  }
  g_plugins->clear();
}

// ---- Description ----

std::string FileFormatDescription(const TIOParamsVals& p) {
  std::string text;
  const TIEFileFormatInfo* info = FindFileFormatInfo(p.FileType);
  if (!info) return text;
  text = info->FullName;
  const std::string ext = FileFormatExtension(p.FileType, 0);
  // Headerless pixel data has no extension: no empty brackets.
  if (!ext.empty()) {
    // Built-in extensions are already upper case; this evens out entries added at run time, which
    // are stored as given.
    std::string upper = ext;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    text += " (" + upper + ")";
  }
  switch (p.FileType) {
    case ioTIFF: {
      // The option's value is the index into this table, so the order of the words must follow the
      // values. Value 5 turns "TIFF Bitmap (TIF)" into "TIFF Bitmap (TIF) LZW".
      static const char* const kWords[] = {" Uncompressed", " Huffman", " Group 3 Fax", " Group 3 Fax 2D",
                                           " Group 4 Fax",  " LZW",     " Jpeg v.5",    " Jpeg",
                                           " PackBits RLE", " ZIP",     " Deflate"};
      // A value past the end of the table adds no suffix instead of reading beyond it.
      if (p.TIFF_Compression < std::size(kWords)) text += kWords[p.TIFF_Compression];
      break;
    }
    case ioGIF:
      if (p.GIF_Interlaced) text += " Interlaced";
      break;
    case ioJPEG: {
      // Value 0 maps to an empty word, so it leaves the text as it is.
      static const char* const kWords[] = {"", " Gray level", " YCbCr", " CMYK", " YCbCrK"};
      if (p.JPEG_ColorSpace < std::size(kWords)) text += kWords[p.JPEG_ColorSpace];
      break;
    }
    case ioPCX:
      if (!p.PCX_Compression) text += " Uncompressed";
      break;
    case ioBMP: {
      static const char* const kWords[] = {" ver.1", " ver.3", " OS/2 v.1", " OS/2 v.2"};
      if (p.BMP_Version < std::size(kWords)) text += kWords[p.BMP_Version];
      break;
    }
    case ioPNG:
      if (p.PNG_Interlaced) text += " Interlaced";
      break;
    case ioTGA:
      text += p.TGA_Compressed ? " Compressed" : " Uncompressed";
      break;
    case ioJP2:
    case ioJ2K: {
      static const char* const kWords[] = {" Gray level", " RGB", " YCbCr"};
      if (p.J2000_ColorSpace < std::size(kWords)) text += kWords[p.J2000_ColorSpace];
      break;
    }
    case ioRAW:
      text += " (" + p.RAW_Camera + ")";
      break;
    // The remaining formats are described by name and extension alone.
    default:
      break;
  }
  return text;
}
