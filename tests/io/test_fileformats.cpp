/*
 * Checks the process-wide table of file formats: the built-in entries and their order, look-ups by
 * type and by extension, and entries that come and go at run time. GIF is special, because its
 * read and write functions follow two LZW procedure variables whenever UpdateGIFFormatSupport is
 * called. The table and those variables outlive a single test, so tests that change them put them
 * back before they end. Fake functions take the place of real codecs, since the checks look at
 * which pointers are set and not at decoded pictures.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "formats/giflzw.h"
#include "formats/iewic.h"
#include "io/iefileformats.h"

namespace {

// The registry is normally built by the I/O unit's start-up; building an
// already built one does nothing.
class FormatRegistry : public ::testing::Test {
protected:
  void SetUp() override { IEBuildFormatRegistry(); }
};

// One expected table entry. The read and write flags say only whether the entry's function pointer
// is set, not that a codec works.
struct Expected {
  TIEFileFormatId type;
  const char* name;
  const char* ext;
  uint16_t page;
  bool read, write;
};

// Row order matters: row i is compared with IEFileFormatGet(i), so a new built-in format needs its
// row at the same place as in the table. The order is not by type number; 21 comes right after 5,
// for example. The flags in the GIF row are not used, as the test takes them from the LZW
// variables.
const Expected kBuiltIn[] = {
    {1, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF", 8, true, true},
    {2, "CompuServe Bitmap", "GIF", 16, true, true},
    {3, "JPEG Bitmap", "JPG;JPEG;JPE;JIF", 4, true, true},
    {4, "PaintBrush", "PCX", 64, true, true},
    {5, "Windows Bitmap", "BMP;DIB;RLE", 32, true, true},
    {21, "Raw Bitmap", "", 0, true, true},
    {6, "Windows Icon", "ICO", 0, true, true},
    {7, "Windows Cursor", "CUR", 0, true, false},
    {8, "Portable Network Graphics", "PNG", 128, true, true},
    {28, "DICOM Bitmap", "DCM;DIC;DICOM;V2", 0, true, false},
    {9, "Windows Metafile", "WMF", 0, true, false},
    {10, "Enhanced Windows Metafile", "EMF", 0, true, false},
    {11, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", 256, true, true},
    {12, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM", 0, true, true},
    {16, "Wireless Bitmap", "WBMP", 0, true, true},
    {13, "JPEG2000", "JP2", 512, true, true},
    {14, "JPEG2000 Code Stream", "J2K;JPC;J2C", 512, true, true},
    {17, "PostScript Level 2", "PS;EPS", 0, false, true},
    {18, "Adobe PDF", "PDF", 0, false, true},
    {19, "Multipage PCX", "DCX", 0, true, true},
    {20, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2", 0, true, false},
    {24, "Photoshop PSD", "PSD", 0, true, true},
    {25, "Vectorial objects", "IEV", 0, true, true},
    {26, "Layers", "LYR", 0, true, true},
    {27, "Layers and objects", "ALL", 0, true, true},
    {29, "Microsoft HD Photo", "WDP;HDP", 0, true, true},
};

// A fake run-time format.
int g_fakeReads = 0;
void FakeRead(TStream&, TIEBitmap*, TIOParamsVals&, TIOProgressRecord&, bool) { ++g_fakeReads; }
bool FakeTry(TStream&, TIEFileFormatId) { return true; }

// Stored in the LZW variables only to make them non-null, so the bodies are empty; the signatures
// must match the procedure types.
void FakeGIFDecode(TStream&, int32_t, int32_t, bool, uint8_t*) {}
void FakeGIFEncode(TStream&, int32_t, int32_t, int32_t, const uint8_t*, bool, std::atomic<bool>*) {}

}  // namespace

TEST_F(FormatRegistry, BuiltInEntriesInOrder) {
  std::vector<const Expected*> want;
  for (const Expected& e : kBuiltIn)
    if (e.type != 29 || IEWICAvailable()) want.push_back(&e);
  // Brings the GIF entry in line with the LZW variables before they are sampled, so that the entry
  // and the expectation describe the same state.
  UpdateGIFFormatSupport();
  const bool gifRead = IEGIFLZWDecompressProc.load() != nullptr, gifWrite = IEGIFLZWCompressProc.load() != nullptr;

  // A lower bound, because run-time entries may follow the built-in ones without disturbing their
  // indexes.
  ASSERT_GE(IEFileFormatCount(), int(want.size()));
  for (size_t i = 0; i < want.size(); ++i) {
    const Expected& w = *want[i];
    TIEFileFormatInfo* e = IEFileFormatGet(int(i));
    ASSERT_NE(e, nullptr);
    SCOPED_TRACE(w.name);
    EXPECT_EQ(e->FileType, w.type);
    EXPECT_EQ(e->FullName, w.name);
    EXPECT_EQ(e->Extension, w.ext);
    EXPECT_TRUE(e->InternalFormat);
    EXPECT_EQ(e->DialogPage, w.page);
    bool r = w.type == ioGIF ? gifRead : w.read, wr = w.type == ioGIF ? gifWrite : w.write;
    EXPECT_EQ(e->ReadFunction.load() != nullptr, r);
    EXPECT_EQ(e->WriteFunction.load() != nullptr, wr);
    EXPECT_NE(e->TryFunction, nullptr);
    EXPECT_EQ(FindFileFormatInfo(w.type), e);

    // Every listed extension maps back to its own entry, and the count matches.
    int n = FileFormatExtensionCount(w.type);
    // For "TIF;TIFF;FAX;G3N;G3F;XIF" n is 6, so k runs from 0 to 5 and index 6 must give an empty
    // string. An empty list gives n = 0, and only that last check runs.
    for (int k = 0; k < n; ++k) {
      std::string ext = FileFormatExtension(w.type, k);
      ASSERT_FALSE(ext.empty());
      EXPECT_EQ(FindFileFormatInfoByExtension(ext), e) << ext;
      EXPECT_EQ(FindFileFormatInfoByExtension("." + ext), e) << ext;
    }
    EXPECT_EQ(FileFormatExtension(w.type, n), "");
  }
  // The HD Photo codec is part of every build.
  EXPECT_TRUE(IEWICAvailable());
  EXPECT_NE(FindFileFormatInfo(ioHDP), nullptr);
}

TEST_F(FormatRegistry, LookUps) {
  // A match ignores case and a single leading dot, and needs one whole extension. So ".JPG" and
  // "JpG" match, while "..jpg", the shortened "jp", the longer "jpgx" and the joined list
  // "tif;tiff" do not.
  struct ExtCase {
    const char* ext;
    TIEFileFormatId type;  // 0: no entry
  } exts[] = {
      {".JPG", ioJPEG}, {"jpg", ioJPEG}, {"JpG", ioJPEG}, {".jpeg", ioJPEG}, {"PIX", ioTGA}, {".pix", ioTGA},
      {"RAW", ioRAW},   {"raw", ioRAW},  {"", 0},         {".", 0},          {"..jpg", 0},   {"jp", 0},
      {"jpgx", 0},      {"tif;tiff", 0}, {"avi", 0},      {"SR2", ioRAW},    {"v2", ioDICOM},
  };
  for (const ExtCase& c : exts) {
    TIEFileFormatInfo* e = FindFileFormatInfoByExtension(c.ext);
    if (c.type == 0) {
      EXPECT_EQ(e, nullptr) << c.ext;
    } else {
      ASSERT_NE(e, nullptr) << c.ext;
      EXPECT_EQ(e->FileType, c.type) << c.ext;
    }
  }
  EXPECT_EQ(FileFormatExtensionCount(ioRAW), 13);
  EXPECT_EQ(FileFormatExtension(ioRAW, 0), "CRW");
  EXPECT_EQ(FileFormatExtension(ioRAW, 12), "SR2");
  EXPECT_EQ(FileFormatExtension(ioRAW, 13), "");
  EXPECT_EQ(FileFormatExtension(ioRAW, -1), "");
  EXPECT_EQ(FileFormatExtensionCount(ioBMPRAW), 0);
  EXPECT_EQ(FileFormatExtensionCount(ioAVI), 0);
  EXPECT_EQ(FileFormatExtension(ioAVI, 0), "");
  // Types without an entry, among them 22 and 23, which are gaps in the built-in numbering, and
  // 30, just past its highest number.
  for (TIEFileFormatId t : {ioUnknown, ioAVI, 22, 23, 30, -1}) EXPECT_EQ(FindFileFormatInfo(t), nullptr) << t;
  EXPECT_EQ(IEFileFormatGet(-1), nullptr);
  EXPECT_EQ(IEFileFormatGet(IEFileFormatCount()), nullptr);
}

TEST_F(FormatRegistry, GIFSupportFollowsTheLZWVariables) {
  TGIFLZWDecompressProc savedDec = IEGIFLZWDecompressProc.load();
  TGIFLZWCompressProc savedEnc = IEGIFLZWCompressProc.load();
  TIEFileFormatInfo* gif = FindFileFormatInfo(ioGIF);
  ASSERT_NE(gif, nullptr);

  // Lookers on other threads while the switch flips.
  std::atomic<bool> stop{false};
  // Counts the lookers that are running. The main thread waits for all four, otherwise the
  // switching could be over before some of them had made a look-up.
  std::atomic<int> started{0};
  std::vector<std::thread> lookers;
  for (int t = 0; t < 4; ++t)
    lookers.emplace_back([&] {
      started.fetch_add(1);
      while (!stop.load()) {
        TIEFileFormatInfo* a = FindFileFormatInfo(ioGIF);
        TIEFileFormatInfo* b = FindFileFormatInfoByExtension(".gif");
        // Both look-ups must give the same entry at every moment: switching support changes the
        // function pointers inside the entry and never takes the entry out. The loaded pointers
        // are not compared with anything, since either state is valid while the main thread is
        // switching.
        if (!a || a != b) {
          ADD_FAILURE() << "GIF entry lost during the switch";
          return;
        }
        (void)a->ReadFunction.load();
        (void)a->WriteFunction.load();
        (void)FindFileFormatInfoByExtension("sr2");
      }
    });

  while (started.load() < 4) std::this_thread::yield();
  // Covers all four combinations, with steps that change one variable and steps that change both.
  // Each round ends with both set and the next begins with both clear, so every step of the 300 is
  // a real change after the first.
  struct Case {
    bool dec, enc;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}, {false, false}, {true, true}};
  for (int round = 0; round < 50; ++round)
    for (const Case& c : cases) {
      IEGIFLZWDecompressProc.store(c.dec ? &FakeGIFDecode : nullptr);
      IEGIFLZWCompressProc.store(c.enc ? &FakeGIFEncode : nullptr);
      UpdateGIFFormatSupport();
      ASSERT_EQ(gif->ReadFunction.load() != nullptr, c.dec);
      ASSERT_EQ(gif->WriteFunction.load() != nullptr, c.enc);
    }
  stop.store(true);
  for (auto& t : lookers) t.join();

  // The saved values go back only after the lookers have been joined, and the update comes after
  // both stores so that the entry is set from the restored pair.
  IEGIFLZWDecompressProc.store(savedDec);
  IEGIFLZWCompressProc.store(savedEnc);
  UpdateGIFFormatSupport();
}

TEST_F(FormatRegistry, RunTimeFormatAddAndRemove) {
  const TIEFileFormatId fakeType = 100;
  const int before = IEFileFormatCount();
  IEFileFormatAdd(std::make_unique<TIEFileFormatInfo>(fakeType, "Fake Bitmap", "FAK;FAKE", false, iedpNone,
                                                      &FakeRead, nullptr, &FakeTry));
  ASSERT_EQ(IEFileFormatCount(), before + 1);
  TIEFileFormatInfo* e = FindFileFormatInfo(fakeType);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->InternalFormat);
  // Indexes start at zero, so the old count is the index of the new entry.
  EXPECT_EQ(IEFileFormatGet(before), e);  // appended last
  EXPECT_EQ(FindFileFormatInfoByExtension(".fake"), e);
  EXPECT_EQ(FindFileFormatInfoByExtension("FAK"), e);
  EXPECT_EQ(FileFormatExtensionCount(fakeType), 2);
  // A run-time entry claiming a built-in extension does not shadow the built-in one.
  IEFileFormatAdd(std::make_unique<TIEFileFormatInfo>(fakeType + 1, "Other JPEG", "JPG", false, iedpNone, &FakeRead,
                                                      nullptr, nullptr));
  EXPECT_EQ(FindFileFormatInfoByExtension("jpg")->FileType, ioJPEG);

  IEFileFormatRemove(fakeType);
  IEFileFormatRemove(fakeType + 1);
  IEFileFormatRemove(fakeType + 1);  // none left: nothing happens
  EXPECT_EQ(FindFileFormatInfo(fakeType), nullptr);
  EXPECT_EQ(FindFileFormatInfoByExtension("fake"), nullptr);
  EXPECT_EQ(IEFileFormatCount(), before);
}

TEST_F(FormatRegistry, FreeAndRebuild) {
  // Compared with the count after the rebuild. A run-time entry left behind by another test would
  // make the two differ, as the rebuild creates the built-in set.
  const int count = IEFileFormatCount();
  IEFreeFormatRegistry();
  EXPECT_EQ(IEFileFormatCount(), 0);
  EXPECT_EQ(FindFileFormatInfo(ioJPEG), nullptr);
  EXPECT_EQ(FindFileFormatInfoByExtension("jpg"), nullptr);
  EXPECT_EQ(FileFormatExtensionCount(ioRAW), 0);
  UpdateGIFFormatSupport();  // no registry: nothing to do
  IEFileFormatAdd(std::make_unique<TIEFileFormatInfo>());  // dropped, freed
  EXPECT_EQ(IEFileFormatCount(), 0);
  IEBuildFormatRegistry();
  IEBuildFormatRegistry();  // built already: no second set
  EXPECT_EQ(IEFileFormatCount(), count);
}

namespace {
std::vector<std::string> g_unloadLog;
// Looks up type 200 at the moment of release, which turns the order of the unload steps into text
// the test can compare.
void FakeRelease(void* handle) {
  g_unloadLog.push_back(std::string("release:") + (handle ? "handle" : "null") +
                        (FindFileFormatInfo(200) ? " entry-present" : " entry-gone"));
}
}  // namespace

TEST_F(FormatRegistry, PluginUnload) {
  IECreateFormatPluginList();
  auto* list = IEFormatPlugins();
  ASSERT_NE(list, nullptr);
  IEFileFormatAdd(std::make_unique<TIEFileFormatInfo>(200, "Plug-in A", "PLA", false, iedpNone, &FakeRead, nullptr,
                                                      nullptr));
  // This plug-in has a lock, a release function and a registered entry, but no module handle,
  // hence "release:null" in the expected log. The second one has neither lock nor release
  // function, and no entry was added for its type, so it must pass through the unload without
  // adding a line.
  auto a = std::make_unique<TIEFormatPlugin>();
  a->FileType = 200;
  a->Lock = std::make_unique<TCriticalSection>();
  a->ReleaseModule = &FakeRelease;
  auto b = std::make_unique<TIEFormatPlugin>();  // lock never initialised, no library
  b->FileType = 201;
  b->Flags = 1;
  list->push_back(std::move(a));
  list->push_back(std::move(b));

  // The log is a global, so lines from an earlier run of this test in the same process would break
  // the exact comparison.
  g_unloadLog.clear();
  IEUnloadFormatPlugins();
  // The entry is removed before the library goes.
  EXPECT_EQ(g_unloadLog, (std::vector<std::string>{"release:null entry-gone"}));
  EXPECT_EQ(FindFileFormatInfo(200), nullptr);
  // Unloading empties the list but keeps the list itself. Freeing it is a separate step, after
  // which the pointer held here must not be used.
  EXPECT_TRUE(list->empty());
  IEFreeFormatPluginList();
  EXPECT_EQ(IEFormatPlugins(), nullptr);
  IEUnloadFormatPlugins();  // no list: nothing
}
