/*
 * Checks the record of image parameters: its defaults, the setters that write several fields at
 * once, copying, resetting, the format description and the form as bytes. Two macro lists name the
 * plain fields, split by whether AssignCompressionInfo copies them, and a test expands a list with
 * its own macro to compare two records field by field. Scramble drives the Bump overloads over
 * both lists and fills the containers, so a field that was not copied or not reset shows up
 * against a fresh or scrambled record. A plain field left out of both lists escapes these
 * comparisons, so a new one has to be entered in one of them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../common/headless_view.h"
#include "core/iebitmap.h"
#include "core/ieicc.h"
#include "core/ieimagingannot.h"
#include "core/iemakernote.h"
#include "io/iefileformats.h"
#include "io/ieparamsfields.h"
#include "core/ieparams.h"
#include "platform/graphics/bitmap.h"

// Icon sizes compare by value (for the field tables below).
bool operator==(const TIOICOSize& a, const TIOICOSize& b) { return a.Width == b.Width && a.Height == b.Height; }

namespace test_params {

namespace {

// An owner with an optional platform bitmap and attached view.
struct FakeOwner : TIOParamsOwner {
  // Not owned: a test points it at a local bitmap that is declared first and so outlives the
  // owner. Null makes the record leave its width and height as they are.
  TBitmap* Bitmap = nullptr;
  // A handle rather than a pointer, so a call posted from another thread can find that the view
  // has gone. It stays default-made unless a test fills it from ViewHandle().
  TIEViewHandle View;
  TBitmap* GetTBitmap() override { return Bitmap; }
  TIEViewHandle AttachedViewHandle() override { return View; }
};

// ---- Field lists: every plain field, by how Assign and AssignCompressionInfo treat it ----

// Plain fields that AssignCompressionInfo copies.
#define IE_COMPRESSION_FIELDS(X)                                                                              \
  X(BitsPerSample) X(SamplesPerPixel) X(TIFF_Compression) X(TIFF_Photometric) X(TIFF_PlanarConfig)            \
  X(TIFF_EnableAdjustOrientation) X(TIFF_JPEGQuality) X(TIFF_JPEGColorSpace) X(TIFF_FillOrder)                \
  X(TIFF_ZIPLevel) X(GIF_Interlaced) X(JPEG_ColorSpace) X(JPEG_Quality) X(JPEG_DCTMethod) X(JPEG_Subsampling) \
  X(JPEG_OptimalHuffman) X(JPEG_Smoothing) X(JPEG_Progressive) X(J2000_ColorSpace) X(J2000_Rate)              \
  X(J2000_ProgressionOrder) X(PCX_Version) X(PCX_Compression) X(BMP_Version) X(BMP_Compression)                \
  X(BMP_ReadAlpha) X(PNG_Interlaced) X(PNG_Filter) X(PNG_Compression) X(TGA_Compressed) X(TGA_GrayLevel)      \
  X(PS_Compression) X(PDF_Compression)

// The other plain fields that Assign copies by value.
#define IE_OTHER_FIELDS(X)                                                                                     \
  X(FileName) X(Width) X(Height) X(FileType) X(ImageCount) X(NoFileHeader) X(EnableAdjustOrientation)         \
  X(OriginalWidth) X(OriginalHeight) X(IsNativePixelFormat) X(TIFF_SubIndex) X(TIFF_XPosition)                \
  X(TIFF_YPosition) X(TIFF_TileIndex) X(TIFF_DocumentName) X(TIFF_ImageDescription) X(TIFF_PageName)          \
  X(TIFF_PageNumber) X(TIFF_PageCount) X(TIFF_ImageCount) X(TIFF_ByteOrderIntel) X(GIF_Version)               \
  X(GIF_XPosition) X(GIF_YPosition) X(GIF_DelayTime) X(GIF_HasTransparency) X(GIF_TransparentColor)           \
  X(GIF_ScreenWidth) X(GIF_ScreenHeight) X(GIF_BackgroundColor) X(GIF_AspectRatio) X(GIF_Comments)            \
  X(GIF_Disposal) X(GIF_ImageCount) X(JPEG_Scale) X(JPEG_ScaleUsed) X(JPEG_EnableAdjustOrientation)           \
  X(ICO_Background) X(CUR_XHotSpot) X(CUR_YHotSpot) X(CUR_Background) X(ICO_Sizes) X(ICO_BitCounts)           \
  X(PNG_Background) X(PNG_TextKeys) X(PNG_TextValues) X(TGA_XPosition) X(TGA_YPosition) X(TGA_Descriptor)     \
  X(TGA_Author) X(TGA_Date) X(TGA_ImageName) X(TGA_Background) X(TGA_AspectRatio) X(TGA_Gamma)                \
  X(PXM_Comments) X(EXIF_Tags) X(EXIF_HasEXIFData) X(EXIF_ImageDescription) X(EXIF_Make) X(EXIF_Model)        \
  X(EXIF_ResolutionUnit) X(EXIF_Software) X(EXIF_Artist) X(EXIF_DateTime) X(EXIF_WhitePoint)                  \
  X(EXIF_PrimaryChromaticities) X(EXIF_YCbCrCoefficients) X(EXIF_YCbCrPositioning)                            \
  X(EXIF_ReferenceBlackWhite) X(EXIF_Copyright) X(EXIF_ExposureTime) X(EXIF_FNumber) X(EXIF_ExposureProgram)  \
  X(EXIF_ISOSpeedRatings) X(EXIF_ExifVersion) X(EXIF_DateTimeOriginal) X(EXIF_DateTimeDigitized)              \
  X(EXIF_CompressedBitsPerPixel) X(EXIF_ShutterSpeedValue) X(EXIF_ApertureValue) X(EXIF_BrightnessValue)      \
  X(EXIF_ExposureBiasValue) X(EXIF_MaxApertureValue) X(EXIF_SubjectDistance) X(EXIF_MeteringMode)             \
  X(EXIF_LightSource) X(EXIF_Flash) X(EXIF_FocalLength) X(EXIF_SubsecTime) X(EXIF_SubsecTimeOriginal)         \
  X(EXIF_SubsecTimeDigitized) X(EXIF_FlashPixVersion) X(EXIF_ColorSpace) X(EXIF_PixelXDimension)              \
  X(EXIF_PixelYDimension) X(EXIF_RelatedSoundFile) X(EXIF_FocalPlaneXResolution)                              \
  X(EXIF_FocalPlaneYResolution) X(EXIF_FocalPlaneResolutionUnit) X(EXIF_ExposureIndex)                        \
  X(EXIF_SensingMethod) X(EXIF_FileSource) X(EXIF_SceneType) X(EXIF_UserComment) X(EXIF_UserCommentCode)      \
  X(EXIF_Rating) X(EXIF_XPTitle) X(EXIF_XPComment) X(EXIF_XPAuthor) X(EXIF_XPKeywords) X(EXIF_XPSubject)      \
  X(EXIF_ExposureMode) X(EXIF_WhiteBalance) X(EXIF_DigitalZoomRatio) X(EXIF_FocalLengthIn35mmFilm)            \
  X(EXIF_SceneCaptureType) X(EXIF_GainControl) X(EXIF_Contrast) X(EXIF_Saturation) X(EXIF_Sharpness)          \
  X(EXIF_SubjectDistanceRange) X(EXIF_ImageUniqueID) X(EXIF_GPSVersionID) X(EXIF_GPSLatitudeRef)              \
  X(EXIF_GPSLatitude) X(EXIF_GPSLongitudeRef) X(EXIF_GPSLongitude) X(EXIF_GPSAltitudeRef) X(EXIF_GPSAltitude) \
  X(EXIF_GPSTimeStamp) X(EXIF_GPSSatellites) X(EXIF_GPSStatus) X(EXIF_GPSMeasureMode) X(EXIF_GPSDOP)          \
  X(EXIF_GPSSpeedRef) X(EXIF_GPSSpeed) X(EXIF_GPSTrackRef) X(EXIF_GPSTrack) X(EXIF_GPSImgDirectionRef)        \
  X(EXIF_GPSImgDirection) X(EXIF_GPSMapDatum) X(EXIF_GPSDestLatitudeRef) X(EXIF_GPSDestLatitude)              \
  X(EXIF_GPSDestLongitudeRef) X(EXIF_GPSDestLongitude) X(EXIF_GPSDestBearingRef) X(EXIF_GPSDestBearing)       \
  X(EXIF_GPSDestDistanceRef) X(EXIF_GPSDestDistance) X(EXIF_GPSDateStamp) X(EXIF_XResolution)                 \
  X(EXIF_YResolution) X(AVI_FrameCount) X(AVI_FrameDelay) X(PS_PaperWidth) X(PS_PaperHeight) X(PS_Title)      \
  X(PDF_PaperWidth) X(PDF_PaperHeight) X(PDF_Title) X(PDF_Author) X(PDF_Subject) X(PDF_Keywords)              \
  X(PDF_Creator) X(PDF_Producer) X(RAW_HalfSize) X(RAW_Gamma) X(RAW_Bright) X(RAW_RedScale) X(RAW_BlueScale)  \
  X(RAW_QuickInterpolate) X(RAW_AutoWB) X(RAW_CameraWB) X(RAW_FourColorRGB) X(RAW_Camera)                     \
  X(RAW_UseEmbeddedPreview) X(RAW_AutoAdjustColors) X(RAW_ExtraParams) X(BMPRAW_ChannelOrderBGR)              \
  X(BMPRAW_Planar) X(BMPRAW_RowAlign) X(BMPRAW_HeaderSize) X(BMPRAW_DataFormat) X(PSD_LoadLayers)             \
  X(PSD_ReplaceLayers) X(PSD_Reserved) X(HDP_ImageQuality) X(HDP_Lossless) X(XMP_Info)

// Gives a field a value unlike its default, different for each n.
void Bump(int32_t& f, int n) { f = 1000 + n; }
// Adds 1 to 7 to the present value, so the result differs from the old one even when it wraps past
// 255. With n = 7 the step is 1, with n = 13 it is 7.
void Bump(uint8_t& f, int n) { f = static_cast<uint8_t>(f + 1 + n % 7); }
// A flag has one value besides its default, so n is ignored. A second Scramble of the same record
// would flip the flags back, which is why the tests scramble a record once, from its defaults.
void Bump(bool& f, int) { f = !f; }
// The quarter keeps the value off whole-number defaults such as 0, -1 and -1000, and it is exact
// in binary, so the copies can be compared with plain equality.
void Bump(double& f, int n) { f = 0.25 + n; }
void Bump(std::string& f, int n) { f = "value " + std::to_string(n); }
// The three parts are consecutive numbers modulo 256, so they differ from one another and the
// colour can be neither the white nor the black a default may hold.
void Bump(TRGB& f, int n) { f = TRGB{static_cast<uint8_t>(n), static_cast<uint8_t>(n + 1), static_cast<uint8_t>(n + 2)}; }
void Bump(std::vector<std::string>& f, int n) { f = {"line " + std::to_string(n), "second"}; }
// Serves the EXIF tag list, which is written here directly and not through the setters that keep
// it in step with the values.
void Bump(std::vector<uint16_t>& f, int n) { f = {static_cast<uint16_t>(n), 0x829A}; }
// Each element gets its own value, so a copy that mixes up or drops elements is noticed: n = 10
// with three elements gives 10.5, 11 and 11.5.
template <size_t N>
void Bump(std::array<double, N>& f, int n) {
  for (size_t i = 0; i < N; ++i) f[i] = n + 0.5 * static_cast<double>(i + 1);
}
// The integer arrays follow the same idea in whole steps: n = 10 with two elements gives 11 and
// 12.
template <size_t N>
void Bump(std::array<int32_t, N>& f, int n) {
  for (size_t i = 0; i < N; ++i) f[i] = n + static_cast<int32_t>(i) + 1;
}
// Width grows by 1 and height by 2 per slot, so from the second slot on the two differ and
// swapping them would show: n = 10 gives 10 x 10, 11 x 12, 12 x 14.
void Bump(std::array<TIOICOSize, 16>& f, int n) {
  for (size_t i = 0; i < 16; ++i) f[i] = TIOICOSize{n + static_cast<int32_t>(i), n + 2 * static_cast<int32_t>(i)};
}

// Stand-ins for the LZW codec routines (never called).
void FakeGIFDecode(TStream&, int32_t, int32_t, bool, uint8_t*) {}
void FakeGIFEncode(TStream&, int32_t, int32_t, int32_t, const uint8_t*, bool, std::atomic<bool>*) {}
// The tests compare addresses to see which routine landed in which field, so decoder and encoder
// each need a function of their own with the exact signature of the field.
uint8_t* FakeTIFFDecode(const uint8_t*, int64_t, int64_t, TIFFLZWDecompState*&, int) { return nullptr; }
void FakeTIFFEncode(const uint8_t*, int64_t, TStream&, TIFFLZWCompState*&, std::atomic<bool>*) {}

// Every field of the record away from its default, containers filled.
void Scramble(TIOParamsVals& p) {
  // Runs on through both lists, so neighbouring fields of one type get different numbers. The
  // values depend only on the order of the lists, so two records scrambled from their defaults
  // come out alike.
  int n = 1;
#define IE_BUMP(f) Bump(p.f, n++);
  IE_COMPRESSION_FIELDS(IE_BUMP)
  IE_OTHER_FIELDS(IE_BUMP)
#undef IE_BUMP
  p.SetDpiX(123);
  p.SetDpiY(456);
  // Has to follow SetDpiX and SetDpiY, which write these doubles too. The half makes the double
  // differ from the integer it truncates to: 123.5 beside 123.
  p.EXIF_XResolution = 123.5;
  p.EXIF_YResolution = 456.5;
  // Writes the six frame indexes at once. The cursor index is changed afterwards, as this call
  // would overwrite it, and that leaves one index unlike the other five.
  p.SetImageIndex(7);
  p.CUR_ImageIndex = 9;  // the one Assign spreads
  p.SetTIFFOrientation(6);
  // Clears both thumbnail flags. The JPEG one is then raised alone, so a test can tell which of
  // the two Assign follows.
  p.SetUseEmbeddedThumbnail(false);
  p.JPEG_UseEXIFThumbnail = true;
  // Neither SetDefaultParams nor Assign touches the two media fields. These values let the tests
  // see that they survive the first and are not carried over by the second.
  p.Media_FrameCount = 77;
  p.Media_FrameDelay = 88;
  p.TIFF_LZWDecompress = FakeTIFFDecode;
  p.TIFF_LZWCompress = FakeTIFFEncode;
  p.GIF_LZWDecompress = FakeGIFDecode;
  p.GIF_LZWCompress = FakeGIFEncode;
  const uint8_t exif[] = {'E', 'x', 'i', 'f', 0, 0, 1, 2};
  p.JPEG_Markers.AddMarker(0xE1, exif, sizeof exif);
  // The length 7 counts the letters without the closing zero.
  p.JPEG_Markers.AddMarker(0xFE, "comment", 7);
  p.IPTC_Info.AddRecord(2, 120, 5, "hello");
  p.DICOM_Tags.AddTag(0x0010, 0x0010, 4, {'J', 'o', 'h', 'n'}, "PN");
  // The count has to agree with the array, since a copy of the palette goes by it. Entry 10 is
  // (10, 245, 7), so shifted entries or swapped channels would show.
  p.ColorMap = std::make_unique<TRGB[]>(256);
  for (int i = 0; i < 256; ++i) p.ColorMap[i] = TRGB{static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 7};
  p.ColorMapCount = 256;
  p.EXIF_Bitmap = std::make_unique<TIEBitmap>(5, 3, ie24RGB);
  // One pixel, third in the second row, is given a known colour that the deep copy must reproduce.
  p.EXIF_Bitmap->GetRGBRow(1)[2] = TRGB{10, 20, 30};
  // A maker note of one entry: tag 1, SHORT, count 1, value 5.
  const uint8_t note[] = {1, 0, 1, 0, 3, 0, 1, 0, 0, 0, 5, 0, 0, 0};
  // The same 14 bytes, two of entry count and one entry of twelve, go into the raw data and the
  // stream before the entry table is read from them.
  p.EXIF_MakerNote->RawData.assign(note, note + sizeof note);
  p.EXIF_MakerNote->TagStream.WriteBuffer(note, sizeof note);
  p.EXIF_MakerNote->ReadEntryTable();
}

class ParamsTest : public ::testing::Test {
protected:
  // Runs before each test of the fixture, so no test relies on an earlier one having built the
  // format registry.
  void SetUp() override { IEBuildFormatRegistry(); }
};

// ---- Defaults ----

TEST_F(ParamsTest, DefaultsWithoutOwnerKeepSizeAndResolutionAtZero) {
  // Without an owner SetDefaultParams leaves size and resolution alone, so the zeros checked below
  // are the values the record starts with.
  TIOParamsVals p;
  EXPECT_EQ(p.Width, 0);
  EXPECT_EQ(p.Height, 0);
  EXPECT_EQ(p.DpiX, 0);
  EXPECT_EQ(p.DpiY, 0);
  // The TIFF orientation is set first, the EXIF reset follows.
  EXPECT_EQ(p.TIFF_Orientation, 1);
  // Setting either orientation writes the other too, so 0 here beside a TIFF orientation of 1
  // proves that the EXIF reset ran second.
  EXPECT_EQ(p.EXIF_Orientation, 0);
  // Only the first of the sixteen icon slots is in use by default, as 64 x 64 with 8 bits. A zero
  // width and bit count mark the rest as empty.
  EXPECT_EQ(p.ICO_Sizes[0].Width, 64);
  EXPECT_EQ(p.ICO_Sizes[0].Height, 64);
  EXPECT_EQ(p.ICO_BitCounts[0], 8);
  for (int i = 1; i < 16; ++i) {
    EXPECT_EQ(p.ICO_Sizes[i].Width, 0) << i;
    EXPECT_EQ(p.ICO_BitCounts[i], 0) << i;
  }
  EXPECT_EQ(p.GIF_Version, "GIF89a");
  EXPECT_EQ(p.PS_Title, "No Title");
  EXPECT_EQ(p.TIFF_PageNumber, -1);
  EXPECT_EQ(p.TIFF_PageCount, -1);
  EXPECT_EQ(p.ICO_Background, (TRGB{255, 255, 255}));
  EXPECT_EQ(p.CUR_Background, (TRGB{255, 255, 255}));
  // Brightness may properly be -1, so its mark for an absent value is -1000 and not the -1 that
  // most EXIF numbers use.
  EXPECT_EQ(p.EXIF_BrightnessValue, -1000);
  EXPECT_TRUE(p.EXIF_Tags.empty());
  EXPECT_FALSE(p.EXIF_Bitmap);
  EXPECT_EQ(p.ColorMap, nullptr);
  // TGA date: today, as a whole day count from 1899-12-30.
  EXPECT_GT(p.TGA_Date, 46000);  // later than 2025-12
  EXPECT_EQ(p.TGA_Date, std::floor(p.TGA_Date));
}

TEST_F(ParamsTest, DefaultsTakeTheLZWGlobals) {
  // The globals belong to the whole process, so their values are kept for the end of the test. The
  // order in the tuple is the one the std::get calls rely on: GIF decoder, GIF encoder, TIFF
  // decoder, TIFF encoder.
  const auto saved = std::make_tuple(IEGIFLZWDecompressProc.load(), IEGIFLZWCompressProc.load(),
                                     IETIFFLZWDecompressProc.load(), IETIFFLZWCompressProc.load());
  IEGIFLZWDecompressProc = FakeGIFDecode;
  IEGIFLZWCompressProc = FakeGIFEncode;
  IETIFFLZWDecompressProc = FakeTIFFDecode;
  IETIFFLZWCompressProc = FakeTIFFEncode;
  // The constructor reads the globals, so the fakes have to be in place before the record is made.
  TIOParamsVals p;
  EXPECT_EQ(p.GIF_LZWDecompress, FakeGIFDecode);
  EXPECT_EQ(p.GIF_LZWCompress, FakeGIFEncode);
  EXPECT_EQ(p.TIFF_LZWDecompress, FakeTIFFDecode);
  EXPECT_EQ(p.TIFF_LZWCompress, FakeTIFFEncode);
  // One routine of each format is cleared. The record keeps its old pointers until
  // SetDefaultParams reads the globals again, and null must then replace the fake rather than be
  // skipped.
  IEGIFLZWDecompressProc = nullptr;
  IETIFFLZWCompressProc = nullptr;
  p.SetDefaultParams();
  EXPECT_EQ(p.GIF_LZWDecompress, nullptr);
  EXPECT_EQ(p.TIFF_LZWCompress, nullptr);
  // The checks above are EXPECTs, which do not leave the function, so the globals are put back
  // also when one of them fails.
  IEGIFLZWDecompressProc = std::get<0>(saved);
  IEGIFLZWCompressProc = std::get<1>(saved);
  IETIFFLZWDecompressProc = std::get<2>(saved);
  IETIFFLZWCompressProc = std::get<3>(saved);
}

TEST_F(ParamsTest, SetDefaultParamsRestoresEveryFieldButTheMediaOnes) {
  TIOParamsVals fresh, p;
  Scramble(p);
  // Taken after scrambling: these are the values that must survive.
  const int32_t width = p.Width, height = p.Height;
  p.SetDefaultParams();
  // No owner: the size is left as it was.
  EXPECT_EQ(p.Width, width);
  EXPECT_EQ(p.Height, height);
  // Width and Height are in the list compared next, so the fresh record takes on the size that was
  // kept; otherwise those two would be reported as different.
  fresh.Width = width;
  fresh.Height = height;
// Streams the field's name, since the expansion puts all these checks on one source line and the
// line number alone would not tell which field failed.
#define IE_SAME(f) EXPECT_EQ(p.f, fresh.f) << #f;
  IE_COMPRESSION_FIELDS(IE_SAME)
  IE_OTHER_FIELDS(IE_SAME)
#undef IE_SAME
  EXPECT_EQ(p.ImageIndex, 0);
  EXPECT_EQ(p.CUR_ImageIndex, 0);
  // The EXIF resolution is in the list above and did go back to its default, so after this call
  // the integer and its EXIF double no longer agree.
  EXPECT_EQ(p.DpiX, 123);  // no owner: the resolution is left alone
  EXPECT_EQ(p.JPEG_Markers.Count(), 0);
  EXPECT_EQ(p.Media_FrameCount, 77);
  EXPECT_EQ(p.Media_FrameDelay, 88);
  EXPECT_EQ(p.ColorMap, nullptr);
  EXPECT_EQ(p.ColorMapCount, 0);
  EXPECT_EQ(p.IPTC_Info.Count(), 0);
  EXPECT_EQ(p.DICOM_Tags.Count(), 0);
  EXPECT_FALSE(p.EXIF_Bitmap);
}

TEST_F(ParamsTest, OwnerGivesSizeAndDefaultResolution) {
  // Declared before the owner and the record, so it is destroyed after both.
  TBitmap bmp;
  bmp.SetPixelFormat(pf24bit);
  bmp.SetSize(40, 30);
  FakeOwner owner;
  owner.Bitmap = &bmp;
  TIOParamsVals p(&owner);
  EXPECT_EQ(p.Width, 40);
  EXPECT_EQ(p.Height, 30);
  EXPECT_EQ(p.DpiX, DefaultDPIX);
  EXPECT_EQ(p.DpiY, DefaultDPIY);
  EXPECT_EQ(p.EXIF_XResolution, 0);  // the EXIF reset runs after the resolution
  // Without a platform bitmap the size stays as it was.
  owner.Bitmap = nullptr;
  // A number that tells the outcomes apart: 0 would mean the width was cleared, 40 that the former
  // bitmap's size was still in use.
  p.Width = 5;
  p.SetDefaultParams();
  EXPECT_EQ(p.Width, 5);
}

// ---- EXIF present-tag list ----

struct TagCase {
  const char* name;
  // The tag that has to be in EXIF_Tags while the field holds a value.
  uint16_t tag;
  // The field value that means not present. Setting it takes the tag out of the list.
  double absent;
  // True where the setter takes an integer, for which the check of a value just beside the absent
  // one is skipped.
  bool isInt;
  // A plain function pointer is enough because the lambdas in the table capture nothing. It takes
  // a double for both kinds so that they can share one table.
  void (*set)(TIOParamsVals&, double);
};

#define IE_DSET(Name) [](TIOParamsVals& p, double v) { p.SetEXIF_##Name(v); }
// The cast gives back the table's whole numbers exactly but drops a fraction, so 0.001 arrives as
// 0.
#define IE_ISET(Name) [](TIOParamsVals& p, double v) { p.SetEXIF_##Name(static_cast<int32_t>(v)); }
// The mark for absent varies by field: 0 for the compressed bits per pixel and the two pixel
// dimensions, -1000 for brightness, exposure bias and maximum aperture, and -1 for the rest.
const TagCase kTagCases[] = {
    {"ExposureTime", 0x829A, -1, false, IE_DSET(ExposureTime)},
    {"FNumber", 0x829D, -1, false, IE_DSET(FNumber)},
    {"ExposureProgram", 0x8822, -1, true, IE_ISET(ExposureProgram)},
    {"CompressedBitsPerPixel", 0x9102, 0, false, IE_DSET(CompressedBitsPerPixel)},
    {"ShutterSpeedValue", 0x9201, -1, false, IE_DSET(ShutterSpeedValue)},
    {"ApertureValue", 0x9202, -1, false, IE_DSET(ApertureValue)},
    {"BrightnessValue", 0x9203, -1000, false, IE_DSET(BrightnessValue)},
    {"ExposureBiasValue", 0x9204, -1000, false, IE_DSET(ExposureBiasValue)},
    {"MaxApertureValue", 0x9205, -1000, false, IE_DSET(MaxApertureValue)},
    {"SubjectDistance", 0x9206, -1, false, IE_DSET(SubjectDistance)},
    {"MeteringMode", 0x9207, -1, true, IE_ISET(MeteringMode)},
    {"LightSource", 0x9208, -1, true, IE_ISET(LightSource)},
    {"Flash", 0x9209, -1, true, IE_ISET(Flash)},
    {"FocalLength", 0x920A, -1, false, IE_DSET(FocalLength)},
    {"ColorSpace", 0xA001, -1, true, IE_ISET(ColorSpace)},
    {"PixelXDimension", 0xA002, 0, true, IE_ISET(PixelXDimension)},
    {"PixelYDimension", 0xA003, 0, true, IE_ISET(PixelYDimension)},
    {"FocalPlaneXResolution", 0xA20E, -1, false, IE_DSET(FocalPlaneXResolution)},
    {"FocalPlaneYResolution", 0xA20F, -1, false, IE_DSET(FocalPlaneYResolution)},
    {"FocalPlaneResolutionUnit", 0xA210, -1, true, IE_ISET(FocalPlaneResolutionUnit)},
    {"ExposureIndex", 0xA215, -1, false, IE_DSET(ExposureIndex)},
    {"SensingMethod", 0xA217, -1, true, IE_ISET(SensingMethod)},
    {"FileSource", 0xA300, -1, true, IE_ISET(FileSource)},
    {"SceneType", 0xA301, -1, true, IE_ISET(SceneType)},
};
#undef IE_DSET
#undef IE_ISET

TEST_F(ParamsTest, EveryNumericSetterKeepsItsTagInStep) {
  // A row added or dropped stops the test here, so the number of setters covered cannot change
  // unnoticed.
  ASSERT_EQ(std::size(kTagCases), 24u);
  std::set<uint16_t> tags;
  for (const TagCase& c : kTagCases) {
    SCOPED_TRACE(c.name);
    tags.insert(c.tag);
    TIOParamsVals p;
    // Any value but the absent one is present; twice is still one entry.
    const double present = c.absent == -1 ? 1 : -1;
    // Where absent is -1 the value is 1; where it is 0 or -1000 the value is -1, so a negative
    // number counts as present there. The second call looks for a duplicate entry.
    c.set(p, present);
    c.set(p, present);
    EXPECT_EQ(std::count(p.EXIF_Tags.begin(), p.EXIF_Tags.end(), c.tag), 1);
    EXPECT_TRUE(p.EXIF_HasTag(c.tag));
    c.set(p, c.absent);
    EXPECT_FALSE(p.EXIF_HasTag(c.tag));
    // The record is new for each row, so removing its one tag must leave the list empty.
    EXPECT_TRUE(p.EXIF_Tags.empty());
    // Integer setters are left out because the cast can turn the neighbouring value into the
    // absent one: for PixelXDimension 0 + 0.001 becomes 0.
    if (!c.isInt) {
      // Exact comparison: a value next to the absent one is present.
      c.set(p, c.absent + 0.001);
      EXPECT_TRUE(p.EXIF_HasTag(c.tag));
    }
  }
  EXPECT_EQ(tags.size(), 24u);  // no two setters share a tag
}

TEST_F(ParamsTest, PresentTagEdgeCases) {
  TIOParamsVals p;
  p.SetEXIF_BrightnessValue(-1);
  EXPECT_EQ(p.EXIF_BrightnessValue, -1);
  EXPECT_EQ(p.EXIF_Tags, std::vector<uint16_t>{0x9203});
  p.SetEXIF_BrightnessValue(-1000);
  EXPECT_TRUE(p.EXIF_Tags.empty());
  p.SetEXIF_FNumber(-0.999);
  EXPECT_TRUE(p.EXIF_HasTag(0x829D));
  p.SetEXIF_PixelXDimension(640);
  p.SetEXIF_PixelYDimension(480);
  p.SetEXIF_PixelXDimension(0);
  EXPECT_FALSE(p.EXIF_HasTag(0xA002));
  EXPECT_TRUE(p.EXIF_HasTag(0xA003));
  // The brightness tag and the X dimension have been taken out again, which leaves FNumber and the
  // Y dimension.
  EXPECT_EQ(p.EXIF_Tags.size(), 2u);
}

// ---- Multi-field setters and array accessors ----

TEST_F(ParamsTest, MultiFieldSetters) {
  TIOParamsVals p;
  // Six formats keep a frame index of their own, and this setter is what holds them at one value.
  p.SetImageIndex(3);
  for (int32_t v : {p.ImageIndex, p.TIFF_ImageIndex, p.DCX_ImageIndex, p.GIF_ImageIndex, p.ICO_ImageIndex,
                    p.CUR_ImageIndex})
    EXPECT_EQ(v, 3);
  // The count also reaches the AVI and media frame counts, so a caller may read whichever field
  // belongs to the format.
  p.SetImageCount(12);
  for (int32_t v : {p.ImageCount, p.TIFF_ImageCount, p.AVI_FrameCount, p.GIF_ImageCount, p.Media_FrameCount})
    EXPECT_EQ(v, 12);
  p.SetEnableAdjustOrientation(true);
  EXPECT_TRUE(p.EnableAdjustOrientation && p.TIFF_EnableAdjustOrientation && p.JPEG_EnableAdjustOrientation);
  p.SetUseEmbeddedThumbnail(true);
  EXPECT_TRUE(p.UseEmbeddedThumbnail && p.JPEG_UseEXIFThumbnail);
  p.SetRawUseEmbeddedPreview(true);
  EXPECT_TRUE(p.RAW_UseEmbeddedPreview);
  // The two orientations are tied in both directions: 6 set on the TIFF side appears on the EXIF
  // side, then 8 set on the EXIF side appears on the TIFF side.
  p.SetTIFFOrientation(6);
  EXPECT_EQ(p.EXIF_Orientation, 6);
  p.SetEXIFOrientation(8);
  EXPECT_EQ(p.TIFF_Orientation, 8);
}

TEST_F(ParamsTest, ArrayAccessorsCheckTheirIndex) {
  TIOParamsVals p;
  p.SetEXIF_WhitePoint(1, 0.3127);
  EXPECT_EQ(p.GetEXIF_WhitePoint(1), 0.3127);
  // The neighbour still holds its absent value, so the setter wrote one element and no more.
  EXPECT_EQ(p.GetEXIF_WhitePoint(0), -1);
  p.SetEXIF_PrimaryChromaticities(5, 0.06);
  EXPECT_EQ(p.EXIF_PrimaryChromaticities[5], 0.06);
  p.SetEXIF_YCbCrCoefficients(2, 0.114);
  EXPECT_EQ(p.GetEXIF_YCbCrCoefficients(2), 0.114);
  p.SetEXIF_ReferenceBlackWhite(0, 16);
  EXPECT_EQ(p.GetEXIF_ReferenceBlackWhite(0), 16);
  p.SetEXIF_ISOSpeedRatings(1, 400);
  EXPECT_EQ(p.GetEXIF_ISOSpeedRatings(1), 400);
  // The first index past the end throws, and that end differs by array: 2 for the white point and
  // speed ratings, 3 for the YCbCr coefficients, 6 for the chromaticities and the black and white
  // reference. A negative index throws as well.
  EXPECT_THROW(p.GetEXIF_WhitePoint(2), std::out_of_range);
  EXPECT_THROW(p.SetEXIF_WhitePoint(-1, 0), std::out_of_range);
  EXPECT_THROW(p.GetEXIF_PrimaryChromaticities(6), std::out_of_range);
  EXPECT_THROW(p.SetEXIF_YCbCrCoefficients(3, 0), std::out_of_range);
  EXPECT_THROW(p.GetEXIF_ReferenceBlackWhite(6), std::out_of_range);
  EXPECT_THROW(p.SetEXIF_ISOSpeedRatings(2, 0), std::out_of_range);
  EXPECT_EQ(p.EXIF_ISOSpeedRatings[1], 400);  // nothing written by the refused call
}

// ---- Resolution ----

TEST_F(ParamsTest, ResolutionFromEXIF) {
  // The integer is the double cut towards zero: 299.9 gives 299 and -5.5 gives -5. Where the cut
  // value does not fit 32 bits, or the input is infinite or not a number, both fields become 0.
  // The limit falls between 2147483647.5, which is kept, and 2147483648.0, which is not.
  struct Case {
    double in;
    int32_t dpi;
    double stored;
  } const cases[] = {
      {72.0, 72, 72.0},
      {299.9, 299, 299.9},  // truncated, the double kept
      {-5.5, -5, -5.5},
      {std::numeric_limits<double>::infinity(), 0, 0},  // x / 0 in the file
      {-std::numeric_limits<double>::infinity(), 0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0, 0},
      {1e12, 0, 0},
      {2147483647.5, 2147483647, 2147483647.5},
      {2147483648.0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    TIOParamsVals p;
    p.SetEXIF_XResolution(c.in);
    p.SetEXIF_YResolution(c.in);
    EXPECT_EQ(p.DpiX, c.dpi);
    EXPECT_EQ(p.DpiY, c.dpi);
    EXPECT_EQ(p.EXIF_XResolution, c.stored);
    EXPECT_EQ(p.EXIF_YResolution, c.stored);
  }
  TIOParamsVals p;
  // The link also works from the integer side: setting the DPI writes the EXIF double.
  p.SetDpiX(150);
  EXPECT_EQ(p.EXIF_XResolution, 150.0);
}

TEST_F(ParamsTest, ResolutionReachesTheAttachedViewWithoutRepaint) {
  // Declared before the owner and the record, so the view is still alive whenever the record
  // passes a resolution on.
  THeadlessView view;
  FakeOwner owner;
  owner.View = view.ViewHandle();
  TIOParamsVals p(&owner);  // SetDefaultParams sets the default resolution
  EXPECT_EQ(view.DpiX(), DefaultDPIX);
  p.SetDpiX(72);
  p.SetDpiY(144);
  EXPECT_EQ(view.DpiX(), 72);
  EXPECT_EQ(view.DpiY(), 144);
  // Zero means no update lock is left held, which would otherwise keep the view from refreshing
  // later. The zero update count on the next line shows that nothing was repainted.
  EXPECT_EQ(view.UpdateLockCount(), 0);
  EXPECT_EQ(view.UpdateCount, 0);
}

TEST_F(ParamsTest, ResolutionFromAWorkerReachesTheViewOnTheGuiThread) {
  // Runs whatever earlier tests have left in the queue, so that the calls run further down are
  // this test's own.
  RunPostedCalls();
  THeadlessView view;
  FakeOwner owner;
  owner.View = view.ViewHandle();
  TIOParamsVals p(&owner);
  std::thread worker([&] {
    p.SetDpiX(600);
    // The infinity sets the resolution to 0 on the way. The view must end on the last value, 250,
    // and not on that 0.
    p.SetEXIF_YResolution(std::numeric_limits<double>::infinity());
    p.SetEXIF_YResolution(250.7);
  });
  // After the join the record can be read here without a race, while the posted calls are still
  // waiting.
  worker.join();
  EXPECT_EQ(p.DpiX, 600);
  EXPECT_EQ(p.DpiY, 250);
  EXPECT_EQ(view.DpiX(), DefaultDPIX);  // not yet: the call waits for the GUI thread
  RunPostedCalls();
  EXPECT_EQ(view.DpiX(), 600);
  EXPECT_EQ(view.DpiY(), 250);
  EXPECT_EQ(view.UpdateLockCount(), 0);

  // A view destroyed before the posted call runs is left alone.
  auto gone = std::make_unique<THeadlessView>();
  owner.View = gone->ViewHandle();
  // The call has to be posted while the view exists and run after it is destroyed, so the order of
  // join, reset and RunPostedCalls is the point of this part. It passes by getting through without
  // touching the dead view.
  std::thread late([&] { p.SetDpiX(33); });
  late.join();
  gone.reset();
  RunPostedCalls();
}

// ---- Assign ----

TEST_F(ParamsTest, AssignCopiesEveryFieldButOwnerAndMedia) {
  FakeOwner owner;
  TIOParamsVals src, dst(&owner);
  Scramble(src);
  // Unlike the source's 77 and 88, so a copy of the media fields would be seen.
  dst.Media_FrameCount = 5;
  dst.Media_FrameDelay = 6;
  dst.Assign(src);
#define IE_SAME(f) EXPECT_EQ(dst.f, src.f) << #f;
  IE_COMPRESSION_FIELDS(IE_SAME)
  IE_OTHER_FIELDS(IE_SAME)
#undef IE_SAME
  EXPECT_EQ(dst.Owner, &owner);
  EXPECT_EQ(dst.Media_FrameCount, 5);
  EXPECT_EQ(dst.Media_FrameDelay, 6);
  EXPECT_EQ(dst.DpiX, 123);
  EXPECT_EQ(dst.DpiY, 456);
  // The six frame indexes take the source's cursor index.
  for (int32_t v : {dst.ImageIndex, dst.TIFF_ImageIndex, dst.DCX_ImageIndex, dst.GIF_ImageIndex,
                    dst.ICO_ImageIndex, dst.CUR_ImageIndex})
    EXPECT_EQ(v, 9);
  EXPECT_EQ(dst.TIFF_Orientation, 6);
  EXPECT_EQ(dst.EXIF_Orientation, 6);
  EXPECT_TRUE(dst.JPEG_UseEXIFThumbnail);
  EXPECT_TRUE(dst.UseEmbeddedThumbnail);  // follows the source's JPEG flag
  // The codec pointers are copied from the source record and not taken afresh from the globals.
  EXPECT_EQ(dst.TIFF_LZWDecompress, FakeTIFFDecode);
  EXPECT_EQ(dst.GIF_LZWCompress, FakeGIFEncode);
}

TEST_F(ParamsTest, AssignMakesDeepCopiesThatOutliveTheSource) {
  TIOParamsVals dst;
  {
    // The source lives in an inner block, so it is gone before the contents are compared. A
    // pointer shared with it would by then point at freed memory.
    TIOParamsVals src;
    Scramble(src);
    dst.Assign(src);
    ASSERT_NE(dst.ColorMap.get(), src.ColorMap.get());
    ASSERT_NE(dst.EXIF_Bitmap.get(), src.EXIF_Bitmap.get());
  }
  ASSERT_EQ(dst.ColorMapCount, 256);
  for (int i = 0; i < 256; ++i)
    ASSERT_EQ(dst.ColorMap[i], (TRGB{static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 7})) << i;
  ASSERT_EQ(dst.JPEG_Markers.Count(), 2);
  // The second marker is looked at, so the order of the markers is checked along with their
  // contents.
  EXPECT_EQ(dst.JPEG_Markers.MarkerType(1), 0xFE);
  EXPECT_EQ(std::memcmp(dst.JPEG_Markers.MarkerData(1), "comment", 7), 0);
  ASSERT_EQ(dst.IPTC_Info.Count(), 1);
  EXPECT_EQ(std::memcmp(dst.IPTC_Info.Buffer(0), "hello", 5), 0);
  ASSERT_EQ(dst.DICOM_Tags.Count(), 1);
  EXPECT_EQ(dst.DICOM_Tags.GetTag(0).Length, 4);
  ASSERT_EQ(dst.EXIF_MakerNote->EntryCount(), 1);
  EXPECT_EQ(dst.EXIF_MakerNote->Entries[0].Value, 5u);
  // Two bytes of entry count and one entry of twelve. The raw bytes, the stream and the parsed
  // entries are three separate copies, so each is checked.
  EXPECT_EQ(dst.EXIF_MakerNote->RawSize(), 14);
  EXPECT_EQ(dst.EXIF_MakerNote->TagStream.Size(), 14);
  ASSERT_TRUE(dst.EXIF_Bitmap);
  EXPECT_EQ(dst.EXIF_Bitmap->Width(), 5);
  EXPECT_EQ(dst.EXIF_Bitmap->GetRGBRow(1)[2], (TRGB{10, 20, 30}));
}

TEST_F(ParamsTest, AssignFromARecordWithoutThumbnailOrPaletteFreesThem) {
  TIOParamsVals src, dst;
  // Here the target is the full record and the source the empty one, so Assign has to remove what
  // it finds as well as copy.
  Scramble(dst);
  dst.Assign(src);
  EXPECT_FALSE(dst.EXIF_Bitmap);  // no other image's thumbnail left for the next save
  EXPECT_EQ(dst.ColorMap, nullptr);
  EXPECT_EQ(dst.ColorMapCount, 0);
  EXPECT_EQ(dst.JPEG_Markers.Count(), 0);
  EXPECT_EQ(dst.IPTC_Info.Count(), 0);
  EXPECT_EQ(dst.EXIF_MakerNote->RawSize(), 0);
  // A copy that frees its target before reading the source would lose its contents here, as the
  // two are one record.
  dst.Assign(dst);  // itself: nothing changes
  EXPECT_EQ(dst.PS_Title, "No Title");
}

TEST_F(ParamsTest, AssignCompressionInfoCopiesOnlyTheSavingOptions) {
  // The target and the fresh record start alike, so whatever was not copied must still equal the
  // fresh one.
  TIOParamsVals src, dst, fresh;
  Scramble(src);
  dst.AssignCompressionInfo(src);
// The first list must have come over and the second must not. Moving a field from one list to the
// other therefore states a change in what AssignCompressionInfo copies.
#define IE_COPIED(f) EXPECT_EQ(dst.f, src.f) << #f;
  IE_COMPRESSION_FIELDS(IE_COPIED)
#undef IE_COPIED
#define IE_KEPT(f) EXPECT_EQ(dst.f, fresh.f) << #f;
  IE_OTHER_FIELDS(IE_KEPT)
#undef IE_KEPT
  EXPECT_EQ(dst.TIFF_Orientation, 6);
  EXPECT_EQ(dst.EXIF_Orientation, 6);  // through the setter
  EXPECT_EQ(dst.TIFF_LZWDecompress, FakeTIFFDecode);
  EXPECT_EQ(dst.TIFF_LZWCompress, FakeTIFFEncode);
  EXPECT_EQ(dst.GIF_LZWDecompress, FakeGIFDecode);
  EXPECT_EQ(dst.GIF_LZWCompress, FakeGIFEncode);
  EXPECT_EQ(dst.ImageIndex, 0);
  EXPECT_EQ(dst.DpiX, 0);
  EXPECT_EQ(dst.ColorMap, nullptr);
  EXPECT_EQ(dst.JPEG_Markers.Count(), 0);
  EXPECT_FALSE(dst.EXIF_Bitmap);
}

TEST_F(ParamsTest, ProfilesAreMadeOnDemandAndCopiedDeeply) {
  TIOParamsVals dst;
  // The plain accessors look without making anything and may return null. Those beginning with Get
  // make the profile on first use, so calling one merely to look would change the record.
  EXPECT_EQ(dst.InputICCProfile(), nullptr);
  EXPECT_EQ(dst.OutputICCProfile(), nullptr);
  EXPECT_EQ(dst.DefaultICCProfile(), nullptr);
  TIEICC* out = dst.GetOutputICCProfile();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(dst.GetOutputICCProfile(), out);  // made once
  EXPECT_TRUE(out->IsValid());  // the system sRGB profile
  EXPECT_GT(out->RawLength(), 0);
  ASSERT_NE(dst.GetDefaultICCProfile(), nullptr);
  EXPECT_EQ(dst.DefaultICCProfile()->RawLength(), 0);  // the default one starts empty
  ASSERT_NE(dst.GetInputICCProfile(), nullptr);
  EXPECT_EQ(dst.InputICCProfile()->RawLength(), 0);

  // Copied now because the Assign below frees the output profile that out points to, and the bytes
  // are still needed for comparing after that.
  const std::vector<uint8_t> srgb(out->Raw(), out->Raw() + out->RawLength());
  {
    TIOParamsVals src;
    src.GetInputICCProfile()->LoadFromBuffer(srgb.data(), static_cast<int64_t>(srgb.size()));
    src.GetDefaultICCProfile()->LoadFromBuffer(srgb.data(), static_cast<int64_t>(srgb.size()));
    dst.Assign(src);
    ASSERT_NE(dst.InputICCProfile(), nullptr);
    // A different address, so each record owns its profile and may free it by itself.
    EXPECT_NE(dst.InputICCProfile(), src.InputICCProfile());
    // The source has no output profile: this record's goes.
    EXPECT_EQ(dst.OutputICCProfile(), nullptr);
  }
  ASSERT_EQ(dst.InputICCProfile()->RawLength(), static_cast<int64_t>(srgb.size()));
  EXPECT_TRUE(std::equal(srgb.begin(), srgb.end(), dst.InputICCProfile()->Raw()));
  EXPECT_TRUE(dst.InputICCProfile()->IsValid());
  EXPECT_TRUE(dst.DefaultICCProfile()->IsValid());

  // Loading forgets the last file's profile, not the conversion's.
  dst.ResetInfo();
  EXPECT_EQ(dst.InputICCProfile(), nullptr);
  EXPECT_NE(dst.DefaultICCProfile(), nullptr);
  // A source without the profiles frees them here.
  TIOParamsVals bare;
  // ResetInfo dropped the input profile, so one is made again to give the next Assign something to
  // free.
  dst.GetInputICCProfile();
  dst.Assign(bare);
  EXPECT_EQ(dst.InputICCProfile(), nullptr);
  EXPECT_EQ(dst.DefaultICCProfile(), nullptr);
  // Made first, since the Assign above left none and the check would otherwise pass with nothing
  // to remove.
  dst.GetOutputICCProfile();
  dst.SetDefaultParams();
  EXPECT_EQ(dst.OutputICCProfile(), nullptr);
}

TEST_F(ParamsTest, AnnotationsAreMadeOnDemandAndCopiedDeeply) {
  TIOParamsVals dst;
  EXPECT_EQ(dst.ImagingAnnot(), nullptr);
  {
    TIOParamsVals src;
    TIEImagingAnnot* a = src.GetImagingAnnot();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Parent, &src);
    EXPECT_EQ(src.GetImagingAnnot(), a);
    auto mark = std::make_unique<TIEImagingObject>();
    mark->SetMarkType(3);
    mark->Points = {TPoint{1, 2}, TPoint{30, 40}};
    mark->Text = "note";
    a->Objects.push_back(std::move(mark));
    dst.Assign(src);
  }
  ASSERT_NE(dst.ImagingAnnot(), nullptr);
  // The copy has to point back to its new record. The source's address would dangle, as that
  // record is already destroyed.
  EXPECT_EQ(dst.ImagingAnnot()->Parent, &dst);
  ASSERT_EQ(dst.ImagingAnnot()->Objects.size(), 1u);
  EXPECT_EQ(dst.ImagingAnnot()->Objects[0]->MarkType(), 3u);
  EXPECT_EQ(dst.ImagingAnnot()->Objects[0]->PointCount(), 2);
  EXPECT_EQ(dst.ImagingAnnot()->Objects[0]->Text, "note");
  // A source without annotations frees them; so do a load and the defaults.
  TIOParamsVals bare;
  dst.Assign(bare);
  EXPECT_EQ(dst.ImagingAnnot(), nullptr);
  // Each way of clearing starts with annotations made anew, because the step before has left none.
  dst.GetImagingAnnot();
  dst.ResetInfo();
  EXPECT_EQ(dst.ImagingAnnot(), nullptr);
  dst.GetImagingAnnot();
  dst.SetDefaultParams();
  EXPECT_EQ(dst.ImagingAnnot(), nullptr);
}

// ---- Reset ----

TEST_F(ParamsTest, ResetInfoClearsTheFileAndKeepsTheOptions) {
  TIOParamsVals p;
  Scramble(p);
  p.ResetInfo();
  // Cleared.
  EXPECT_EQ(p.IPTC_Info.Count(), 0);
  EXPECT_EQ(p.JPEG_Markers.Count(), 0);
  EXPECT_TRUE(p.GIF_Comments.empty());
  EXPECT_EQ(p.DICOM_Tags.Count(), 0);
  EXPECT_TRUE(p.PNG_TextKeys.empty());
  EXPECT_TRUE(p.PNG_TextValues.empty());
  EXPECT_TRUE(p.PXM_Comments.empty());
  for (const std::string* s : {&p.TIFF_DocumentName, &p.TIFF_ImageDescription, &p.TIFF_PageName,
                               &p.TGA_Descriptor, &p.TGA_Author, &p.TGA_ImageName, &p.XMP_Info, &p.EXIF_Make})
    EXPECT_TRUE(s->empty());
  EXPECT_TRUE(p.EXIF_Tags.empty());
  EXPECT_FALSE(p.EXIF_HasEXIFData);
  EXPECT_FALSE(p.EXIF_Bitmap);
  EXPECT_EQ(p.EXIF_ExposureTime, -1);
  // The maker note object itself stays and is emptied, so code may go on using the pointer after a
  // reset.
  EXPECT_EQ(p.EXIF_MakerNote->EntryCount(), 0);
  EXPECT_EQ(p.EXIF_MakerNote->RawSize(), 0);
  EXPECT_EQ(p.EXIF_MakerNote->TagStream.Size(), 0);
  // Facts of the last file that a writer would emit for the next image.
  EXPECT_FALSE(p.GIF_HasTransparency);
  EXPECT_EQ(p.GIF_TransparentColor, TRGB{});
  EXPECT_EQ(p.TIFF_PageNumber, -1);
  EXPECT_EQ(p.TIFF_PageCount, -1);
  // Kept: compression, quality and the other options.
  TIOParamsVals scrambled;
  // Scrambling is repeatable from the defaults, so this second record shows what p held before
  // ResetInfo and serves as the reference for the kept options.
  Scramble(scrambled);
#define IE_KEPT(f) EXPECT_EQ(p.f, scrambled.f) << #f;
  IE_COMPRESSION_FIELDS(IE_KEPT)
#undef IE_KEPT
  EXPECT_EQ(p.GIF_Version, scrambled.GIF_Version);
  EXPECT_EQ(p.PS_Title, scrambled.PS_Title);
  EXPECT_EQ(p.ColorMapCount, 256);  // the reader frees the palette itself
}

TEST_F(ParamsTest, ResetEXIFDeletesOnlyTheFirstEXIFMarker) {
  TIOParamsVals p;
  // An EXIF marker is told by its type 0xE1 together with these first six bytes. The last byte
  // tells the two apart after a deletion.
  const uint8_t exif1[] = {'E', 'x', 'i', 'f', 0, 0, 1};
  const uint8_t exif2[] = {'E', 'x', 'i', 'f', 0, 0, 2};
  const char xmp[] = "http://ns.adobe.com/xap/1.0/";
  p.JPEG_Markers.AddMarker(0xE0, "JFIF", 5);
  p.JPEG_Markers.AddMarker(0xE1, xmp, sizeof xmp);
  p.JPEG_Markers.AddMarker(0xE2, exif1, sizeof exif1);  // EXIF bytes in another APP: not EXIF
  p.JPEG_Markers.AddMarker(0xE1, exif1, sizeof exif1);
  p.JPEG_Markers.AddMarker(0xE1, exif2, sizeof exif2);
  p.SetEXIF_Flash(1);
  p.EXIF_Bitmap = std::make_unique<TIEBitmap>(2, 2, ie24RGB);
  p.ResetEXIF();
  // Of the five markers the fourth went. The other application marker and the XMP one before it
  // keep their places, and the second EXIF marker moves up from index 3 + 1 to 3.
  ASSERT_EQ(p.JPEG_Markers.Count(), 4);
  EXPECT_EQ(p.JPEG_Markers.MarkerType(1), 0xE1);
  EXPECT_EQ(p.JPEG_Markers.MarkerType(2), 0xE2);
  EXPECT_EQ(p.JPEG_Markers.MarkerData(3)[6], 2);  // the second EXIF marker stays
  EXPECT_TRUE(p.EXIF_Tags.empty());
  EXPECT_EQ(p.EXIF_Flash, -1);
  EXPECT_FALSE(p.EXIF_Bitmap);
  // A second call finds the EXIF marker that was left and removes that one too, so the count drops
  // by one per call.
  p.ResetEXIF();
  EXPECT_EQ(p.JPEG_Markers.Count(), 3);
}

// ---- Description ----

TEST_F(ParamsTest, FileFormatDescription) {
  // Each case starts from a new record and sets little more than the file type, so the wording
  // also depends on the defaults: JPEG alone says YCbCr, PNG-like flags appear when raised. An
  // unknown type gives an empty text, and a TIFF compression without a name, such as 11, leaves
  // the suffix off.
  struct Case {
    const char* expected;
    void (*set)(TIOParamsVals&);
  } const cases[] = {
      {"", [](TIOParamsVals& p) { p.FileType = ioUnknown; }},
      {"", [](TIOParamsVals& p) { p.FileType = 999; }},
      {"TIFF Bitmap (TIF) LZW", [](TIOParamsVals& p) { p.FileType = ioTIFF; p.TIFF_Compression = 5; }},
      {"TIFF Bitmap (TIF) Uncompressed", [](TIOParamsVals& p) { p.FileType = ioTIFF; }},
      {"TIFF Bitmap (TIF) Deflate", [](TIOParamsVals& p) { p.FileType = ioTIFF; p.TIFF_Compression = 10; }},
      {"TIFF Bitmap (TIF)", [](TIOParamsVals& p) { p.FileType = ioTIFF; p.TIFF_Compression = 11; }},
      {"CompuServe Bitmap (GIF) Interlaced", [](TIOParamsVals& p) { p.FileType = ioGIF; p.GIF_Interlaced = true; }},
      {"CompuServe Bitmap (GIF)", [](TIOParamsVals& p) { p.FileType = ioGIF; }},
      {"JPEG Bitmap (JPG) YCbCr", [](TIOParamsVals& p) { p.FileType = ioJPEG; }},
      {"JPEG Bitmap (JPG)", [](TIOParamsVals& p) { p.FileType = ioJPEG; p.JPEG_ColorSpace = 0; }},
      {"JPEG Bitmap (JPG) YCbCrK", [](TIOParamsVals& p) { p.FileType = ioJPEG; p.JPEG_ColorSpace = 4; }},
      {"PaintBrush (PCX)", [](TIOParamsVals& p) { p.FileType = ioPCX; }},
      {"PaintBrush (PCX) Uncompressed", [](TIOParamsVals& p) { p.FileType = ioPCX; p.PCX_Compression = false; }},
      {"Windows Bitmap (BMP) ver.3", [](TIOParamsVals& p) { p.FileType = ioBMP; }},
      {"Windows Bitmap (BMP) OS/2 v.2", [](TIOParamsVals& p) { p.FileType = ioBMP; p.BMP_Version = 3; }},
      {"Portable Network Graphics (PNG) Interlaced",
       [](TIOParamsVals& p) { p.FileType = ioPNG; p.PNG_Interlaced = true; }},
      {"Targa Bitmap (TGA) Compressed", [](TIOParamsVals& p) { p.FileType = ioTGA; }},
      {"Targa Bitmap (TGA) Uncompressed", [](TIOParamsVals& p) { p.FileType = ioTGA; p.TGA_Compressed = false; }},
      {"JPEG2000 (JP2) RGB", [](TIOParamsVals& p) { p.FileType = ioJP2; }},
      {"JPEG2000 Code Stream (J2K) Gray level",
       [](TIOParamsVals& p) { p.FileType = ioJ2K; p.J2000_ColorSpace = 0; }},
      {"Camera RAW (CRW) (Canon EOS 5D)", [](TIOParamsVals& p) { p.FileType = ioRAW; p.RAW_Camera = "Canon EOS 5D"; }},
      {"Windows Icon (ICO)", [](TIOParamsVals& p) { p.FileType = ioICO; }},
      {"Raw Bitmap", [](TIOParamsVals& p) { p.FileType = ioBMPRAW; }},
  };
  for (const Case& c : cases) {
    TIOParamsVals p;
    c.set(p);
    EXPECT_EQ(FileFormatDescription(p), c.expected);
  }
}


// ---- The record as bytes (what a decoder process hands back) ----

// The bytes of one bitmap's rows, its palette and its alpha, for comparing.
std::string BitmapBytes(TIEBitmap* b) {
  // A word and not an empty text, so two absent bitmaps compare equal while an absent one differs
  // from any that exists.
  if (!b) return "none";
  std::string s = std::to_string(b->Width()) + "x" + std::to_string(b->Height()) + "/" +
                  std::to_string(static_cast<int>(b->PixelFormat())) + ":";
  // Bytes that hold pixels, rounded up, so padding after a row stays out of the comparison. Five
  // pixels of 24 bits give (120 + 7) / 8 = 15. The width is widened first to keep the product from
  // overflowing.
  const size_t row = size_t((int64_t{b->Width()} * b->BitCount() + 7) / 8);
  for (int32_t y = 0; y < b->Height(); ++y) s.append(reinterpret_cast<const char*>(b->GetScanline(y)), row);
  if (b->PixelFormat() == ie8p)
    for (int32_t i = 0; i < b->GetPaletteLen(); ++i) s += std::to_string(b->GetPaletteColor(i).r) + ",";
  // Asked first because GetAlphaChannel can make an alpha on a bitmap that has none, as
  // ScrambleForBytes uses it, and comparing should not change what is compared.
  if (b->HasAlphaChannel())
    for (int32_t y = 0; y < b->Height(); ++y)
      s.append(reinterpret_cast<const char*>(b->GetAlphaChannel()->GetScanline(y)), size_t(b->Width()));
  return s;
}

// Every field away from its default, the containers the scramble leaves
// empty filled too, and each index, orientation and setter-made field on a
// value of its own.
void ScrambleForBytes(TIOParamsVals& p) {
  Scramble(p);
  // The six indexes are written directly, since SetImageIndex would make them equal, and a reader
  // that confused two of them would then go unnoticed.
  p.ImageIndex = 11;
  p.TIFF_ImageIndex = 12;
  p.DCX_ImageIndex = 13;
  p.GIF_ImageIndex = 14;
  p.ICO_ImageIndex = 15;
  p.CUR_ImageIndex = 16;
  p.TIFF_SubIndex = 3;
  p.UseEmbeddedThumbnail = true;
  // Written to the fields for the same reason: either setter would give both orientations one
  // value.
  p.TIFF_Orientation = 6;
  p.EXIF_Orientation = 8;
  p.JPEG_WarningTot = 68;
  p.JPEG_WarningCode = 125;
  p.IPTC_Info.UserChanged = true;
  // A value with its closing zero, an empty value with it, a record without.
  p.DICOM_Tags.AddTag(0x0028, 0x0010, 0, {0}, "US");
  p.DICOM_Tags.AddTag(0x7FE0, 0x0010, -1, {}, "");
  // The last pixel of the 5 x 3 thumbnail, so an alpha cut short in writing or reading would lose
  // it.
  p.EXIF_Bitmap->GetAlphaChannel()->GetScanline(2)[4] = 9;
  p.EXIF_MakerNote->DeviceInfo.Header = "Nikon";
  p.EXIF_MakerNote->DeviceInfo.HeaderKind = 1;
  p.EXIF_MakerNote->DeviceInfo.TIFFHeader[0] = 'M';
  TIEICC srgb;
  srgb.LoadSRGBProfile();
  p.GetInputICCProfile()->LoadFromBuffer(srgb.Raw(), srgb.RawLength());
  p.GetInputICCProfile()->Applied = true;
  // Called for its side effect of attaching a profile. The default profile on the next line stays
  // empty, which gives a case of present without data, distinct from absent.
  p.GetOutputICCProfile();
  p.GetDefaultICCProfile();
  TIEImagingAnnot& annot = *p.GetImagingAnnot();
  annot.UserChanged = true;
  auto mark = std::make_unique<TIEImagingObject>();
  mark->SetMarkType(ieaTypedText);
  mark->Points = {TPoint{1, 2}, TPoint{30, 40}};
  mark->Text = "a note";
  mark->Image = std::make_unique<TIEBitmap>(2, 2, ie8p);
  mark->Image->SetPaletteColor(1, 0x123456);
  mark->Image->GetScanline(1)[1] = 1;
  // One block with data and one without, with opposite flags, so that an empty block and both flag
  // values cross.
  mark->Blocks = {TIEImagingBlock{"OiAnoDat", {1, 2, 3}, false}, TIEImagingBlock{"OiAnText", {}, true}};
  annot.Objects.push_back(std::move(mark));
  // An object with nothing set must cross as well and keep its place after the first.
  annot.Objects.push_back(std::make_unique<TIEImagingObject>());
}

// A record written as bytes and read back is the record: every field, by the
// test's own lists (a field the table lacks, or a row whose reader is
// missing, fails here by name), and by the table. Bytes cut short, one byte
// too many, or a field out of the table's order are refused.
TEST_F(ParamsTest, TheRecordCrossesAsBytesWithEveryField) {
  TIOParamsVals sent, fresh;
  ScrambleForBytes(sent);
  // Every row of the table away from its default: a row added to the table
  // is covered here once the scramble sets it.
  EXPECT_EQ(IERecordDifferences(sent, fresh).size(), IERecordFieldNames().size());
  std::vector<uint8_t> bytes;
  IEWriteRecord(sent, bytes);
  TIOParamsVals got;
  ASSERT_TRUE(IEReadRecord(bytes.data(), bytes.size(), got));
#define IE_SAME(f) EXPECT_EQ(got.f, sent.f) << #f;
  IE_COMPRESSION_FIELDS(IE_SAME)
  IE_OTHER_FIELDS(IE_SAME)
  IE_SAME(DpiX) IE_SAME(DpiY) IE_SAME(ImageIndex) IE_SAME(TIFF_ImageIndex) IE_SAME(DCX_ImageIndex)
  IE_SAME(GIF_ImageIndex) IE_SAME(ICO_ImageIndex) IE_SAME(CUR_ImageIndex) IE_SAME(UseEmbeddedThumbnail)
  IE_SAME(JPEG_UseEXIFThumbnail) IE_SAME(TIFF_Orientation) IE_SAME(EXIF_Orientation) IE_SAME(JPEG_WarningTot)
  IE_SAME(JPEG_WarningCode) IE_SAME(Media_FrameCount) IE_SAME(Media_FrameDelay) IE_SAME(ColorMapCount)
  IE_SAME(IPTC_Info.UserChanged) IE_SAME(EXIF_MakerNote->RawData) IE_SAME(EXIF_MakerNote->DeviceInfo.Header)
  IE_SAME(EXIF_MakerNote->DeviceInfo.HeaderKind) IE_SAME(EXIF_MakerNote->DeviceInfo.TIFFHeader[0])
  IE_SAME(EXIF_MakerNote->EntryCount()) IE_SAME(EXIF_MakerNote->TagStream.Size())
#undef IE_SAME
  ASSERT_EQ(got.ColorMapCount, 256);
  EXPECT_EQ(std::memcmp(got.ColorMap.get(), sent.ColorMap.get(), 256 * sizeof(TRGB)), 0);
  ASSERT_EQ(got.JPEG_Markers.Count(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(got.JPEG_Markers.MarkerType(i), sent.JPEG_Markers.MarkerType(i));
    // Asserted before the bytes are compared, because memcmp runs over the sent length and would
    // read past a shorter marker.
    ASSERT_EQ(got.JPEG_Markers.MarkerLength(i), sent.JPEG_Markers.MarkerLength(i));
    EXPECT_EQ(std::memcmp(got.JPEG_Markers.MarkerData(i), sent.JPEG_Markers.MarkerData(i),
                          size_t(sent.JPEG_Markers.MarkerLength(i))),
              0);
  }
  ASSERT_EQ(got.IPTC_Info.Count(), 1);
  EXPECT_EQ(got.IPTC_Info.GetDataSet(0), 120);
  EXPECT_EQ(std::memcmp(got.IPTC_Info.Buffer(0), "hello", 5), 0);
  ASSERT_EQ(got.DICOM_Tags.Count(), sent.DICOM_Tags.Count());
  for (int i = 0; i < sent.DICOM_Tags.Count(); ++i) {
    const TIEDICOMTag &g = got.DICOM_Tags.GetTag(i), &w = sent.DICOM_Tags.GetTag(i);
    EXPECT_EQ(g.Group, w.Group) << i;
    EXPECT_EQ(g.Element, w.Element) << i;
    // Takes two characters by count, so the comparison does not depend on a closing zero.
    EXPECT_EQ(std::string(g.VR, 2), std::string(w.VR, 2)) << i;
    EXPECT_EQ(g.Length, w.Length) << i;
    EXPECT_EQ(g.Data, w.Data) << i;
  }
  EXPECT_EQ(BitmapBytes(got.EXIF_Bitmap.get()), BitmapBytes(sent.EXIF_Bitmap.get()));
  ASSERT_TRUE(got.InputICCProfile() && got.OutputICCProfile() && got.DefaultICCProfile());
  ASSERT_EQ(got.InputICCProfile()->RawLength(), sent.InputICCProfile()->RawLength());
  EXPECT_EQ(std::memcmp(got.InputICCProfile()->Raw(), sent.InputICCProfile()->Raw(),
                        size_t(sent.InputICCProfile()->RawLength())),
            0);
  EXPECT_TRUE(got.InputICCProfile()->IsValid());
  EXPECT_TRUE(got.InputICCProfile()->Applied);
  EXPECT_EQ(got.OutputICCProfile()->RawLength(), sent.OutputICCProfile()->RawLength());
  // The profile was asserted to exist above, so its zero length shows that an empty profile is not
  // turned into an absent one.
  EXPECT_EQ(got.DefaultICCProfile()->RawLength(), 0);
  ASSERT_TRUE(got.ImagingAnnot());
  EXPECT_TRUE(got.ImagingAnnot()->UserChanged);
  ASSERT_EQ(got.ImagingAnnot()->Objects.size(), 2u);
  const TIEImagingObject &g = *got.ImagingAnnot()->Objects[0], &w = *sent.ImagingAnnot()->Objects[0];
  EXPECT_EQ(std::memcmp(g.Attrib, w.Attrib, sizeof g.Attrib), 0);
  EXPECT_EQ(g.Points, w.Points);
  EXPECT_EQ(g.Text, w.Text);
  EXPECT_EQ(g.Blocks, w.Blocks);
  EXPECT_EQ(BitmapBytes(g.Image.get()), BitmapBytes(w.Image.get()));
  const std::vector<std::string> differ = IERecordDifferences(got, sent);
  // The first name is streamed only when the check fails, that is when the list has an entry, so
  // front() is not called on an empty list.
  EXPECT_TRUE(differ.empty()) << differ.front();

  // A new record crosses as a count of no fields.
  std::vector<uint8_t> none;
  IEWriteRecord(fresh, none);
  // Four bytes for a count of zero: fields still at their default are not written, and the reader
  // leaves them as the new record has them.
  EXPECT_EQ(none.size(), sizeof(uint32_t));

  // Tries each length from 0 up to one byte short of the whole, so a cut inside any field, length
  // or count is covered.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    std::vector<uint8_t> part(bytes.begin(), bytes.begin() + std::ptrdiff_t(cut));
    TIOParamsVals r;
    ASSERT_FALSE(IEReadRecord(part.data(), part.size(), r)) << "cut to " << cut << " bytes";
  }
  std::vector<uint8_t> longer = bytes;
  // The reader must use up the bytes exactly; valid fields followed by a spare byte are refused as
  // a whole.
  longer.push_back(0);
  TIOParamsVals r;
  EXPECT_FALSE(IEReadRecord(longer.data(), longer.size(), r)) << "a byte left over";
  // Two fields out of the table's order (SamplesPerPixel, then BitsPerSample).
  std::vector<uint8_t> swapped = {2, 0, 0, 0, 2, 0, 3, 0, 0, 0, 0, 0, 8, 0, 0, 0};
  EXPECT_FALSE(IEReadRecord(swapped.data(), swapped.size(), r));
  // A list claiming more items than the bytes could hold is refused before
  // anything is made for it.
  TIOParamsVals comments;
  comments.GIF_Comments = {"x"};
  std::vector<uint8_t> many;
  IEWriteRecord(comments, many);
  // Field count, field number, number of comments, length of the comment and its one letter: 15
  // bytes. The next line relies on this layout.
  ASSERT_EQ(many.size(), 4u + 2u + 4u + 4u + 1u);
  // Bytes 0 to 3 are the field count and 4 and 5 the field number, so 6 to 9 are the number of
  // comments. It now claims 4294967295 of them with five bytes left.
  many[6] = many[7] = many[8] = many[9] = 0xFF;
  EXPECT_FALSE(IEReadRecord(many.data(), many.size(), r));
}

}  // namespace

}  // namespace test_params
