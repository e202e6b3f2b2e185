/*
 * Holds the working state of one image's load and save options: it fills a record with defaults,
 * clears it between files, copies it to another record and keeps linked fields equal. Construction
 * runs the full default pass, which itself ends in the EXIF reset, so the order of writes there
 * decides the final values. Resolution setters also reach out through the owner to an attached
 * editing view, directly on the GUI thread or by posting from a worker. ICC profiles and
 * annotations stay null until a getter creates them, and copying preserves that absence.
 */
#include "core/ieparams.h"

#include "core/iecmyk.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "core/ieexifheader.h"
#include "core/ieicc.h"
#include "core/ieimagingannot.h"
#include "core/iemakernote.h"
#include "platform/base/threads.h"

// Process-wide LZW hooks, null until installed. SetDefaultParams copies the current pointers into
// each record, so a hook installed later does not reach a record until its defaults are set again
// or it is assigned from one that has it. The atomics make each load whole, but a decompress and
// compress pair is still read as two separate loads.
std::atomic<TGIFLZWDecompressProc> IEGIFLZWDecompressProc{nullptr};
std::atomic<TGIFLZWCompressProc> IEGIFLZWCompressProc{nullptr};
std::atomic<TTIFFLZWDecompressProc> IETIFFLZWDecompressProc{nullptr};
std::atomic<TTIFFLZWCompressProc> IETIFFLZWCompressProc{nullptr};

namespace {

// Second byte of the JPEG APP1 marker (FF E1). EXIF and XMP both use it, so a match on this type
// alone does not identify an EXIF block.
constexpr uint8_t kParamsAPP1 = 0xE1;

// Today's local date as a day count from 1899-12-30 (time of day 0).
double TodayAsDays() {
  const std::time_t now = std::time(nullptr);
  // localtime_r fills this local struct; plain localtime would use a static buffer shared between
  // threads, and a record may be filled on a worker.
  std::tm local{};
  localtime_r(&now, &local);
  // Days from the civil date (Howard Hinnant's days_from_civil), then shifted
  // from 1970-01-01 to 1899-12-30 (25569 days earlier).
  int64_t y = local.tm_year + 1900;
  // tm_mon counts from 0 and tm_year from 1900, hence the two corrections.
  const int64_t m = local.tm_mon + 1;
  const int64_t d = local.tm_mday;
  // The year is made to start in March, so January and February belong to the previous one and a
  // leap day falls at the year's end. For 1970-01-01, y becomes 1969.
  y -= m <= 2;
  // Groups years into 400-year eras, rounding down for negative years as well. Continuing with
  // 1969: era is 4 and yoe is 369.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day within the March-based year, from 0. The expression (153 * k + 2) / 5 gives the days
  // before month k: 0 for March, 31 for April, 61 for May. For 1 January k is 10, which gives 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For 1970-01-01,
  // doe is 135080 and 4 * 146097 + 135080 - 719468 is 0, so the function would return 25569.
  const int64_t days1970 = era * 146097 + doe - 719468;
  return static_cast<double>(days1970 + 25569);
}

// Returns a reference, so the indexed setters assign straight through it. The bound comes from the
// array's own type: EXIF_WhitePoint takes 0 and 1, EXIF_PrimaryChromaticities 0 to 5. A bad index
// throws before anything is written.
template <class T, size_t N>
T& At(std::array<T, N>& a, int index) {
  if (index < 0 || static_cast<size_t>(index) >= N) throw std::out_of_range("EXIF array index out of range");
  return a[static_cast<size_t>(index)];
}
// The same check for const records, used by the indexed getters.
template <class T, size_t N>
const T& At(const std::array<T, N>& a, int index) {
  if (index < 0 || static_cast<size_t>(index) >= N) throw std::out_of_range("EXIF array index out of range");
  return a[static_cast<size_t>(index)];
}

// The DPI for a resolution read from a file: truncated; 0 for a value that
// is not finite or lies outside the 32-bit range (the load's default applies).
bool ResolutionFits(double v) {
  // The bounds are one beyond the int32 limits and exclusive because the caller truncates toward
  // zero: 2147483647.9 still fits as 2147483647, while 2147483648.0 does not. Converting a double
  // outside the range to int32_t would be undefined behaviour, so this test must come before the
  // cast. NaN and infinities fail at isfinite.
  return std::isfinite(v) && v > static_cast<double>(std::numeric_limits<int32_t>::min()) - 1.0 &&
         v < static_cast<double>(std::numeric_limits<int32_t>::max()) + 1.0;
}

}  // namespace

// These bodies sit here because the header only forward-declares the three types; delete needs the
// complete type to run its destructor.
void TIOParamsDeleter::operator()(TIETagsHandler* p) const noexcept { delete p; }
void TIOParamsDeleter::operator()(TIEImagingAnnot* p) const noexcept { delete p; }
void TIOParamsDeleter::operator()(TIEICC* p) const noexcept { delete p; }

// The maker note must exist before the body runs, since SetDefaultParams reaches ResetEXIF, which
// calls Clear on it unchecked. With an owner, the body also calls the owner's GetTBitmap and
// AttachedViewHandle, so the owner must be able to answer both while its record is still being
// built.
TIOParamsVals::TIOParamsVals(TIOParamsOwner* owner) : Owner(owner), EXIF_MakerNote(new TIETagsHandler()) {
  SetDefaultParams();
}

// Owner is a plain pointer, so destroying the record leaves the owner alone; the containers go
// with their smart pointers.
TIOParamsVals::~TIOParamsVals() = default;

// Pointer and count change together, so a count above 0 is not left beside a null palette.
void TIOParamsVals::FreeColorMap() {
  ColorMap.reset();
  ColorMapCount = 0;
}

// Several steps depend on their order. The resolution and orientation setters also write the EXIF
// twins, and ResetEXIF further down then puts those back to 0. The result is DpiX at DefaultDPIX
// with EXIF_XResolution 0, and TIFF_Orientation 1 with EXIF_Orientation 0.
void TIOParamsVals::SetDefaultParams() {
  FreeColorMap();
  FileName.clear();
  FileType = ioUnknown;
  BitsPerSample = 8;
  SamplesPerPixel = 3;
  IsNativePixelFormat = false;
  if (Owner) {
    // The size describes the image the owner holds now. When the owner has no bitmap, Width and
    // Height keep their values.
    if (TBitmap* b = Owner->GetTBitmap()) {
      Width = b->Width();
      Height = b->Height();
    }
    // Goes through the setter so that an attached editing view gets the default resolution too.
    SetDpiX(DefaultDPIX);
    SetDpiY(DefaultDPIY);
  }
  ImageIndex = 0;
  ImageCount = 0;
  UseEmbeddedThumbnail = false;
  NoFileHeader = false;
  EnableAdjustOrientation = false;
  GIF_Version = "GIF89a";
  // Sets the TIFF, DCX, GIF, ICO and CUR indexes along with the common one.
  SetImageIndex(0);
  GIF_XPosition = 0;
  GIF_YPosition = 0;
  GIF_DelayTime = 0;
  GIF_HasTransparency = false;
  GIF_TransparentColor = TRGB{};
  GIF_Interlaced = false;
  GIF_ScreenWidth = 0;
  GIF_ScreenHeight = 0;
  GIF_BackgroundColor = TRGB{};
  GIF_AspectRatio = 0;
  GIF_ImageCount = 0;
  GIF_Comments.clear();
  GIF_Disposal = 2;
  TIFF_Compression = 0;
  TIFF_SubIndex = -1;
  TIFF_Photometric = 2;
  TIFF_PlanarConfig = 1;
  TIFF_XPosition = 0;
  TIFF_YPosition = 0;
  TIFF_TileIndex = -1;
  TIFF_DocumentName.clear();
  TIFF_ImageDescription.clear();
  TIFF_PageName.clear();
  TIFF_PageNumber = -1;
  TIFF_PageCount = -1;
  SetTIFFOrientation(1);
  TIFF_EnableAdjustOrientation = false;
  TIFF_JPEGQuality = 80;
  TIFF_JPEGColorSpace = 2;
  TIFF_ZIPLevel = 1;
  TIFF_ImageCount = 0;
  TIFF_FillOrder = 1;
  TIFF_ByteOrderIntel = true;
  // Takes the hooks as they stand at this moment; a null hook is stored as null.
  TIFF_LZWDecompress = IETIFFLZWDecompressProc.load();
  TIFF_LZWCompress = IETIFFLZWCompressProc.load();
  GIF_LZWDecompress = IEGIFLZWDecompressProc.load();
  GIF_LZWCompress = IEGIFLZWCompressProc.load();
  JPEG_ColorSpace = 2;
  JPEG_Quality = 80;
  JPEG_DCTMethod = 0;
  JPEG_Subsampling = 1;
  JPEG_OptimalHuffman = false;
  JPEG_Smoothing = 0;
  JPEG_Progressive = false;
  JPEG_Scale = 1;
  // Emptied before ResetEXIF below, whose search for an EXIF marker then finds nothing to delete.
  JPEG_Markers.Clear();
  JPEG_ScaleUsed = 1;
  JPEG_WarningTot = 0;
  JPEG_WarningCode = 0;
  OriginalWidth = 0;
  OriginalHeight = 0;
  JPEG_EnableAdjustOrientation = false;
  SetUseEmbeddedThumbnail(false);
  J2000_ColorSpace = 1;
  J2000_Rate = 1.0;
  J2000_ProgressionOrder = 0;
  PCX_Version = 5;
  PCX_Compression = true;
  BMP_Version = 1;
  BMP_Compression = 0;
  BMP_ReadAlpha = false;
  ICO_Background = TRGB{255, 255, 255};
  // One icon of 64 x 64 at 8 bits. The zero width in entry 1 ends the list for the writer, so both
  // arrays need their remaining entries cleared, not just entry 0 set.
  ICO_Sizes.fill(TIOICOSize{});
  ICO_Sizes[0] = TIOICOSize{64, 64};
  ICO_BitCounts.fill(0);
  ICO_BitCounts[0] = 8;
  CUR_XHotSpot = 0;
  CUR_YHotSpot = 0;
  CUR_Background = TRGB{255, 255, 255};
  PNG_Interlaced = false;
  PNG_Background = TRGB{};
  PNG_Filter = 0;
  PNG_Compression = 5;
  PNG_TextKeys.clear();
  PNG_TextValues.clear();
  DICOM_Tags.Clear();
  PSD_LoadLayers = false;
  PSD_ReplaceLayers = true;
  PSD_Reserved = false;
  HDP_ImageQuality = 0.9;
  HDP_Lossless = false;
  TGA_XPosition = 0;
  TGA_YPosition = 0;
  TGA_Compressed = true;
  TGA_Descriptor.clear();
  TGA_Author.clear();
  // The date of this call, not of a later save: a record kept overnight still holds the earlier
  // day until it is reset.
  TGA_Date = TodayAsDays();
  TGA_ImageName.clear();
  TGA_Background = TRGB{};
  TGA_AspectRatio = 1.0;
  TGA_Gamma = 2.2;
  TGA_GrayLevel = false;
  AVI_FrameCount = 0;
  AVI_FrameDelay = 0;
  IPTC_Info.Clear();
  PXM_Comments.clear();
  // Must come after SetTIFFOrientation and the DPI setters, which write EXIF fields that this call
  // returns to absent.
  ResetEXIF();
  // A4 in points of 1/72 inch: 210 mm / 25.4 * 72 is about 595, and 297 mm gives about 842.
  PS_PaperWidth = 595;
  PS_PaperHeight = 842;
  PS_Compression = 1;
  PS_Title = "No Title";
  PDF_PaperWidth = 595;
  PDF_PaperHeight = 842;
  PDF_Compression = 2;
  PDF_Title.clear();
  PDF_Author.clear();
  PDF_Subject.clear();
  PDF_Keywords.clear();
  PDF_Creator.clear();
  PDF_Producer.clear();
  // Back to null rather than to empty objects, so the plain accessors report none and the getters
  // create fresh ones, sRGB included for the output profile.
  fImagingAnnot.reset();
  fInputICCProfile.reset();
  fOutputICCProfile.reset();
  fDefaultICCProfile.reset();
  RAW_HalfSize = false;
  RAW_Gamma = 0.6;
  RAW_Bright = 1.0;
  RAW_RedScale = 1.0;
  RAW_BlueScale = 1.0;
  RAW_QuickInterpolate = true;
  RAW_AutoWB = false;
  RAW_CameraWB = false;
  RAW_FourColorRGB = false;
  RAW_Camera.clear();
  SetRawUseEmbeddedPreview(false);
  RAW_AutoAdjustColors = false;
  RAW_ExtraParams.clear();
  BMPRAW_ChannelOrderBGR = false;
  BMPRAW_Planar = false;
  BMPRAW_RowAlign = 8;
  BMPRAW_HeaderSize = 0;
  BMPRAW_DataFormat = 0;
  XMP_Info.clear();
}

// Between two files, clears metadata that would otherwise be saved into the wrong image.
// Compression and quality options, resolution, frame indexes and the palette are left as they are.
void TIOParamsVals::ResetInfo() {
  IPTC_Info.Clear();
  fImagingAnnot.reset();
  JPEG_Markers.Clear();
  ResetEXIF();
  GIF_Comments.clear();
  DICOM_Tags.Clear();
  PNG_TextKeys.clear();
  PNG_TextValues.clear();
  TIFF_DocumentName.clear();
  TIFF_ImageDescription.clear();
  TIFF_PageName.clear();
  TGA_Descriptor.clear();
  TGA_Author.clear();
  TGA_ImageName.clear();
  PXM_Comments.clear();
  XMP_Info.clear();
  // The input profile describes the file's own colours, so it goes. The output and default
  // profiles are left in place.
  fInputICCProfile.reset();
  // Facts of the last file that writers would otherwise emit for the next
  // image: its transparent colour and its page number. Their readers set them
  // on every load.
  GIF_HasTransparency = false;
  GIF_TransparentColor = TRGB{};
  TIFF_PageNumber = -1;
  TIFF_PageCount = -1;
  // Drops just this record's share; a record that took the same samples through Assign keeps them.
  SourceSamples.reset();
}

// Fields are written directly, not through their setters, so the present-tag list is emptied
// separately at the top. For the 24 tagged fields, the values here must equal the Absent arguments
// of IE_EXIF_SETTER; a mismatch would leave a reset field that its own setter counts as present.
// DpiX, DpiY and TIFF_Orientation are not touched.
void TIOParamsVals::ResetEXIF() {
  EXIF_Tags.clear();
  EXIF_HasEXIFData = false;
  EXIF_Bitmap.reset();
  EXIF_Orientation = 0;
  EXIF_ImageDescription.clear();
  EXIF_Make.clear();
  EXIF_Model.clear();
  EXIF_XResolution = 0;
  EXIF_YResolution = 0;
  EXIF_ResolutionUnit = 0;
  EXIF_Software.clear();
  EXIF_Artist.clear();
  EXIF_DateTime.clear();
  EXIF_WhitePoint.fill(-1);
  EXIF_PrimaryChromaticities.fill(-1);
  EXIF_YCbCrCoefficients.fill(-1);
  EXIF_YCbCrPositioning = -1;
  EXIF_ReferenceBlackWhite.fill(-1);
  EXIF_Copyright.clear();
  EXIF_ExposureTime = -1;
  EXIF_FNumber = -1;
  EXIF_ExposureProgram = -1;
  EXIF_ISOSpeedRatings.fill(0);
  EXIF_ExifVersion.clear();
  EXIF_DateTimeOriginal.clear();
  EXIF_DateTimeDigitized.clear();
  EXIF_CompressedBitsPerPixel = 0;
  EXIF_ShutterSpeedValue = -1;
  EXIF_ApertureValue = -1;
  // These three use -1000 because -1 can be a real value here, such as an exposure bias of -1 EV.
  EXIF_BrightnessValue = -1000;
  EXIF_ExposureBiasValue = -1000;
  EXIF_MaxApertureValue = -1000;
  EXIF_SubjectDistance = -1;
  EXIF_MeteringMode = -1;
  EXIF_LightSource = -1;
  EXIF_Flash = -1;
  EXIF_FocalLength = -1;
  EXIF_SubsecTime.clear();
  EXIF_SubsecTimeOriginal.clear();
  EXIF_SubsecTimeDigitized.clear();
  EXIF_FlashPixVersion.clear();
  EXIF_ColorSpace = -1;
  EXIF_PixelXDimension = 0;
  EXIF_PixelYDimension = 0;
  EXIF_RelatedSoundFile.clear();
  EXIF_FocalPlaneXResolution = -1;
  EXIF_FocalPlaneYResolution = -1;
  EXIF_FocalPlaneResolutionUnit = -1;
  EXIF_ExposureIndex = -1;
  EXIF_SensingMethod = -1;
  EXIF_FileSource = -1;
  EXIF_SceneType = -1;
  EXIF_UserComment.clear();
  EXIF_UserCommentCode.clear();
  // Cleared, not freed: the pointer must stay non-null, as this method and Assign dereference it
  // without a check.
  EXIF_MakerNote->Clear();
  EXIF_Rating = -1;
  EXIF_XPTitle.clear();
  EXIF_XPComment.clear();
  EXIF_XPAuthor.clear();
  EXIF_XPKeywords.clear();
  EXIF_XPSubject.clear();
  EXIF_ExposureMode = -1;
  EXIF_WhiteBalance = -1;
  EXIF_DigitalZoomRatio = -1;
  EXIF_FocalLengthIn35mmFilm = -1;
  EXIF_SceneCaptureType = -1;
  EXIF_GainControl = -1;
  EXIF_Contrast = -1;
  EXIF_Saturation = -1;
  EXIF_Sharpness = -1;
  EXIF_SubjectDistanceRange = -1;
  EXIF_ImageUniqueID.clear();
  EXIF_GPSVersionID.clear();
  EXIF_GPSLatitudeRef.clear();
  // Zero is also a real coordinate, so the number alone cannot show that a position is missing;
  // the matching Ref strings are emptied with it.
  EXIF_GPSLatitude.fill(0);
  EXIF_GPSLongitudeRef.clear();
  EXIF_GPSLongitude.fill(0);
  EXIF_GPSAltitudeRef.clear();
  EXIF_GPSAltitude = 0;
  EXIF_GPSTimeStamp.fill(0);
  EXIF_GPSSatellites.clear();
  EXIF_GPSStatus.clear();
  EXIF_GPSMeasureMode.clear();
  EXIF_GPSDOP = 0;
  EXIF_GPSSpeedRef.clear();
  EXIF_GPSSpeed = 0;
  EXIF_GPSTrackRef.clear();
  EXIF_GPSTrack = 0;
  EXIF_GPSImgDirectionRef.clear();
  EXIF_GPSImgDirection = 0;
  EXIF_GPSMapDatum.clear();
  EXIF_GPSDestLatitudeRef.clear();
  EXIF_GPSDestLatitude.fill(0);
  EXIF_GPSDestLongitudeRef.clear();
  EXIF_GPSDestLongitude.fill(0);
  EXIF_GPSDestBearingRef.clear();
  EXIF_GPSDestBearing = 0;
  EXIF_GPSDestDistanceRef.clear();
  EXIF_GPSDestDistance = 0;
  EXIF_GPSDateStamp.clear();
  // The EXIF block travels in the first EXIF APP1 marker; other APP1 markers
  // (XMP, a second EXIF copy) stay.
  for (int i = 0; i < JPEG_Markers.Count(); ++i)
    if (JPEG_Markers.MarkerType(i) == kParamsAPP1 &&
        IEIsExifHeader(JPEG_Markers.MarkerData(i), JPEG_Markers.MarkerLength(i))) {
      // With markers XMP, EXIF, EXIF, index 0 fails the header test, index 1 is deleted and the
      // last stays. Leaving the loop here also avoids going on with indexes that the deletion has
      // shifted.
      JPEG_Markers.DeleteMarker(i);
      break;
    }
}

// Copies how to save, not what is saved: names, metadata, palette, profiles, image size and
// resolution of this record stay. These are plain values and pointers, so assigning a record to
// itself does no harm.
void TIOParamsVals::AssignCompressionInfo(const TIOParamsVals& s) {
  BitsPerSample = s.BitsPerSample;
  SamplesPerPixel = s.SamplesPerPixel;
  TIFF_Compression = s.TIFF_Compression;
  TIFF_Photometric = s.TIFF_Photometric;
  TIFF_PlanarConfig = s.TIFF_PlanarConfig;
  // The setter also overwrites this record's EXIF_Orientation with the source's TIFF value.
  SetTIFFOrientation(s.TIFF_Orientation);
  TIFF_LZWDecompress = s.TIFF_LZWDecompress;
  TIFF_LZWCompress = s.TIFF_LZWCompress;
  TIFF_EnableAdjustOrientation = s.TIFF_EnableAdjustOrientation;
  TIFF_JPEGQuality = s.TIFF_JPEGQuality;
  TIFF_JPEGColorSpace = s.TIFF_JPEGColorSpace;
  TIFF_FillOrder = s.TIFF_FillOrder;
  TIFF_ZIPLevel = s.TIFF_ZIPLevel;
  GIF_Interlaced = s.GIF_Interlaced;
  GIF_LZWDecompress = s.GIF_LZWDecompress;
  GIF_LZWCompress = s.GIF_LZWCompress;
  JPEG_ColorSpace = s.JPEG_ColorSpace;
  JPEG_Quality = s.JPEG_Quality;
  JPEG_DCTMethod = s.JPEG_DCTMethod;
  JPEG_Subsampling = s.JPEG_Subsampling;
  JPEG_OptimalHuffman = s.JPEG_OptimalHuffman;
  JPEG_Smoothing = s.JPEG_Smoothing;
  JPEG_Progressive = s.JPEG_Progressive;
  J2000_ColorSpace = s.J2000_ColorSpace;
  J2000_Rate = s.J2000_Rate;
  J2000_ProgressionOrder = s.J2000_ProgressionOrder;
  PCX_Version = s.PCX_Version;
  PCX_Compression = s.PCX_Compression;
  BMP_Version = s.BMP_Version;
  BMP_Compression = s.BMP_Compression;
  BMP_ReadAlpha = s.BMP_ReadAlpha;
  PNG_Interlaced = s.PNG_Interlaced;
  PNG_Filter = s.PNG_Filter;
  PNG_Compression = s.PNG_Compression;
  TGA_Compressed = s.TGA_Compressed;
  TGA_GrayLevel = s.TGA_GrayLevel;
  PS_Compression = s.PS_Compression;
  PDF_Compression = s.PDF_Compression;
}

// Each case fills one row in the order bits, samples, photometric, JPEG colour space. ieCMYK, for
// example, gives 8 bits, 4 samples, photometric 5 (TIFF's separated inks) and JPEG_ColorSpace 3.
void IESetParamsLayout(TIOParamsVals& p, TIEPixelFormat format) {
  struct TLayout {
    int32_t bits, samples;
    uint8_t photometric, jpegColorSpace;
  };
  // Starts uninitialised, so each case must either assign the whole row or return before the
  // fields are written.
  TLayout l;
  switch (format) {
    case ie1g: l = {1, 1, 1, 1}; break;
    case ie8p: l = {8, 1, 3, 2}; break;
    case ie8g: l = {8, 1, 1, 1}; break;
    // Float gray shares the row of 16-bit gray: the record describes a ie32f image as one 16-bit
    // sample.
    case ie16g:
    case ie32f: l = {16, 1, 1, 1}; break;
    case ieRGB48: l = {16, 3, 2, 2}; break;
    case ieCMYK: l = {8, 4, 5, 3}; break;
    // These formats are described as three 8-bit samples, so ie32RGB counts 3 samples here and not
    // 4.
    case ie24RGB:
    case ie32RGB:
    case ieCIELab: l = {8, 3, 2, 2}; break;
    // Leaves before any field is written, so an unlisted format cannot leave a half-changed
    // layout.
    default: return;
  }
  p.BitsPerSample = l.bits;
  p.SamplesPerPixel = l.samples;
  p.TIFF_Photometric = l.photometric;
  p.JPEG_ColorSpace = l.jpegColorSpace;
}

// Makes this record match the source while keeping its own Owner. Fields with setters that write
// several places need care with order: a setter must run before the direct copy of a field it also
// writes, or the source's own value is lost.
void TIOParamsVals::Assign(const TIOParamsVals& s) {
  // Without this, FreeColorMap below would destroy the palette that is about to be copied.
  if (&s == this) return;
  // Common.
  BitsPerSample = s.BitsPerSample;
  FileName = s.FileName;
  SamplesPerPixel = s.SamplesPerPixel;
  Width = s.Width;
  Height = s.Height;
  // Updates this record's attached view as well, not the source's. It also writes a whole number
  // into EXIF_XResolution, which the EXIF section below replaces with the source's exact value.
  SetDpiX(s.DpiX);
  SetDpiY(s.DpiY);
  FileType = s.FileType;
  ImageCount = s.ImageCount;
  NoFileHeader = s.NoFileHeader;
  EnableAdjustOrientation = s.EnableAdjustOrientation;
  OriginalWidth = s.OriginalWidth;
  OriginalHeight = s.OriginalHeight;
  IsNativePixelFormat = s.IsNativePixelFormat;
  // TIFF.
  TIFF_Compression = s.TIFF_Compression;
  TIFF_SubIndex = s.TIFF_SubIndex;
  TIFF_Photometric = s.TIFF_Photometric;
  TIFF_PlanarConfig = s.TIFF_PlanarConfig;
  TIFF_XPosition = s.TIFF_XPosition;
  TIFF_YPosition = s.TIFF_YPosition;
  TIFF_TileIndex = s.TIFF_TileIndex;
  TIFF_DocumentName = s.TIFF_DocumentName;
  TIFF_ImageDescription = s.TIFF_ImageDescription;
  TIFF_PageName = s.TIFF_PageName;
  TIFF_PageNumber = s.TIFF_PageNumber;
  TIFF_PageCount = s.TIFF_PageCount;
  TIFF_LZWDecompress = s.TIFF_LZWDecompress;
  TIFF_LZWCompress = s.TIFF_LZWCompress;
  TIFF_EnableAdjustOrientation = s.TIFF_EnableAdjustOrientation;
  TIFF_JPEGQuality = s.TIFF_JPEGQuality;
  TIFF_JPEGColorSpace = s.TIFF_JPEGColorSpace;
  TIFF_ZIPLevel = s.TIFF_ZIPLevel;
  TIFF_ImageCount = s.TIFF_ImageCount;
  TIFF_FillOrder = s.TIFF_FillOrder;
  TIFF_ByteOrderIntel = s.TIFF_ByteOrderIntel;
  // GIF.
  GIF_Version = s.GIF_Version;
  GIF_XPosition = s.GIF_XPosition;
  GIF_YPosition = s.GIF_YPosition;
  GIF_DelayTime = s.GIF_DelayTime;
  GIF_HasTransparency = s.GIF_HasTransparency;
  GIF_TransparentColor = s.GIF_TransparentColor;
  GIF_Interlaced = s.GIF_Interlaced;
  GIF_ScreenWidth = s.GIF_ScreenWidth;
  GIF_ScreenHeight = s.GIF_ScreenHeight;
  GIF_BackgroundColor = s.GIF_BackgroundColor;
  GIF_AspectRatio = s.GIF_AspectRatio;
  GIF_Comments = s.GIF_Comments;
  GIF_Disposal = s.GIF_Disposal;
  GIF_LZWDecompress = s.GIF_LZWDecompress;
  GIF_LZWCompress = s.GIF_LZWCompress;
  GIF_ImageCount = s.GIF_ImageCount;
  // JPEG.
  JPEG_ColorSpace = s.JPEG_ColorSpace;
  JPEG_Quality = s.JPEG_Quality;
  JPEG_DCTMethod = s.JPEG_DCTMethod;
  JPEG_Subsampling = s.JPEG_Subsampling;
  JPEG_OptimalHuffman = s.JPEG_OptimalHuffman;
  JPEG_Smoothing = s.JPEG_Smoothing;
  JPEG_Progressive = s.JPEG_Progressive;
  JPEG_Scale = s.JPEG_Scale;
  // Shares the samples instead of copying them, which works because they are const once made.
  SourceSamples = s.SourceSamples;
  JPEG_Markers.Assign(&s.JPEG_Markers);
  JPEG_ScaleUsed = s.JPEG_ScaleUsed;
  JPEG_WarningTot = s.JPEG_WarningTot;
  JPEG_WarningCode = s.JPEG_WarningCode;
  JPEG_EnableAdjustOrientation = s.JPEG_EnableAdjustOrientation;
  // Both thumbnail flags take the source's JPEG flag.
  SetUseEmbeddedThumbnail(s.JPEG_UseEXIFThumbnail);
  // JPEG 2000, PCX, BMP.
  J2000_ColorSpace = s.J2000_ColorSpace;
  J2000_Rate = s.J2000_Rate;
  J2000_ProgressionOrder = s.J2000_ProgressionOrder;
  PCX_Version = s.PCX_Version;
  PCX_Compression = s.PCX_Compression;
  BMP_Version = s.BMP_Version;
  BMP_Compression = s.BMP_Compression;
  BMP_ReadAlpha = s.BMP_ReadAlpha;
  // ICO and CUR (the indexes come with SetImageIndex below).
  ICO_Background = s.ICO_Background;
  CUR_XHotSpot = s.CUR_XHotSpot;
  CUR_YHotSpot = s.CUR_YHotSpot;
  CUR_Background = s.CUR_Background;
  ICO_Sizes = s.ICO_Sizes;
  ICO_BitCounts = s.ICO_BitCounts;
  // PNG, DICOM.
  PNG_Interlaced = s.PNG_Interlaced;
  PNG_Background = s.PNG_Background;
  PNG_Filter = s.PNG_Filter;
  PNG_Compression = s.PNG_Compression;
  PNG_TextKeys = s.PNG_TextKeys;
  PNG_TextValues = s.PNG_TextValues;
  DICOM_Tags.Assign(&s.DICOM_Tags);
  // TGA.
  TGA_XPosition = s.TGA_XPosition;
  TGA_YPosition = s.TGA_YPosition;
  TGA_Compressed = s.TGA_Compressed;
  TGA_Descriptor = s.TGA_Descriptor;
  TGA_Author = s.TGA_Author;
  TGA_Date = s.TGA_Date;
  TGA_ImageName = s.TGA_ImageName;
  TGA_Background = s.TGA_Background;
  TGA_AspectRatio = s.TGA_AspectRatio;
  TGA_Gamma = s.TGA_Gamma;
  TGA_GrayLevel = s.TGA_GrayLevel;
  // Lists.
  IPTC_Info.Assign(&s.IPTC_Info);
  PXM_Comments = s.PXM_Comments;
  // EXIF.
  EXIF_Tags = s.EXIF_Tags;
  EXIF_HasEXIFData = s.EXIF_HasEXIFData;
  EXIF_Orientation = s.EXIF_Orientation;
  EXIF_ImageDescription = s.EXIF_ImageDescription;
  EXIF_Make = s.EXIF_Make;
  EXIF_Model = s.EXIF_Model;
  // Restores the fraction lost above: for a source with DpiX 72 and 72.5 here, SetDpiX left 72 and
  // this line makes it 72.5.
  EXIF_XResolution = s.EXIF_XResolution;
  EXIF_YResolution = s.EXIF_YResolution;
  EXIF_ResolutionUnit = s.EXIF_ResolutionUnit;
  EXIF_Software = s.EXIF_Software;
  EXIF_Artist = s.EXIF_Artist;
  EXIF_DateTime = s.EXIF_DateTime;
  EXIF_WhitePoint = s.EXIF_WhitePoint;
  EXIF_PrimaryChromaticities = s.EXIF_PrimaryChromaticities;
  EXIF_YCbCrCoefficients = s.EXIF_YCbCrCoefficients;
  EXIF_YCbCrPositioning = s.EXIF_YCbCrPositioning;
  EXIF_ReferenceBlackWhite = s.EXIF_ReferenceBlackWhite;
  EXIF_Copyright = s.EXIF_Copyright;
  EXIF_ExposureTime = s.EXIF_ExposureTime;
  EXIF_FNumber = s.EXIF_FNumber;
  EXIF_ExposureProgram = s.EXIF_ExposureProgram;
  EXIF_ISOSpeedRatings = s.EXIF_ISOSpeedRatings;
  EXIF_ExifVersion = s.EXIF_ExifVersion;
  EXIF_DateTimeOriginal = s.EXIF_DateTimeOriginal;
  EXIF_DateTimeDigitized = s.EXIF_DateTimeDigitized;
  EXIF_CompressedBitsPerPixel = s.EXIF_CompressedBitsPerPixel;
  EXIF_ShutterSpeedValue = s.EXIF_ShutterSpeedValue;
  EXIF_ApertureValue = s.EXIF_ApertureValue;
  EXIF_BrightnessValue = s.EXIF_BrightnessValue;
  EXIF_ExposureBiasValue = s.EXIF_ExposureBiasValue;
  EXIF_MaxApertureValue = s.EXIF_MaxApertureValue;
  EXIF_SubjectDistance = s.EXIF_SubjectDistance;
  EXIF_MeteringMode = s.EXIF_MeteringMode;
  EXIF_LightSource = s.EXIF_LightSource;
  EXIF_Flash = s.EXIF_Flash;
  EXIF_FocalLength = s.EXIF_FocalLength;
  EXIF_SubsecTime = s.EXIF_SubsecTime;
  EXIF_SubsecTimeOriginal = s.EXIF_SubsecTimeOriginal;
  EXIF_SubsecTimeDigitized = s.EXIF_SubsecTimeDigitized;
  EXIF_FlashPixVersion = s.EXIF_FlashPixVersion;
  EXIF_ColorSpace = s.EXIF_ColorSpace;
  EXIF_PixelXDimension = s.EXIF_PixelXDimension;
  EXIF_PixelYDimension = s.EXIF_PixelYDimension;
  EXIF_RelatedSoundFile = s.EXIF_RelatedSoundFile;
  EXIF_FocalPlaneXResolution = s.EXIF_FocalPlaneXResolution;
  EXIF_FocalPlaneYResolution = s.EXIF_FocalPlaneYResolution;
  EXIF_FocalPlaneResolutionUnit = s.EXIF_FocalPlaneResolutionUnit;
  EXIF_ExposureIndex = s.EXIF_ExposureIndex;
  EXIF_SensingMethod = s.EXIF_SensingMethod;
  EXIF_FileSource = s.EXIF_FileSource;
  EXIF_SceneType = s.EXIF_SceneType;
  EXIF_UserComment = s.EXIF_UserComment;
  EXIF_UserCommentCode = s.EXIF_UserCommentCode;
  // Copies the contents into this record's own object; both records create theirs at construction.
  EXIF_MakerNote->Assign(*s.EXIF_MakerNote);
  EXIF_Rating = s.EXIF_Rating;
  EXIF_XPTitle = s.EXIF_XPTitle;
  EXIF_XPComment = s.EXIF_XPComment;
  EXIF_XPAuthor = s.EXIF_XPAuthor;
  EXIF_XPKeywords = s.EXIF_XPKeywords;
  EXIF_XPSubject = s.EXIF_XPSubject;
  EXIF_ExposureMode = s.EXIF_ExposureMode;
  EXIF_WhiteBalance = s.EXIF_WhiteBalance;
  EXIF_DigitalZoomRatio = s.EXIF_DigitalZoomRatio;
  EXIF_FocalLengthIn35mmFilm = s.EXIF_FocalLengthIn35mmFilm;
  EXIF_SceneCaptureType = s.EXIF_SceneCaptureType;
  EXIF_GainControl = s.EXIF_GainControl;
  EXIF_Contrast = s.EXIF_Contrast;
  EXIF_Saturation = s.EXIF_Saturation;
  EXIF_Sharpness = s.EXIF_Sharpness;
  EXIF_SubjectDistanceRange = s.EXIF_SubjectDistanceRange;
  EXIF_ImageUniqueID = s.EXIF_ImageUniqueID;
  EXIF_GPSVersionID = s.EXIF_GPSVersionID;
  EXIF_GPSLatitudeRef = s.EXIF_GPSLatitudeRef;
  EXIF_GPSLatitude = s.EXIF_GPSLatitude;
  EXIF_GPSLongitudeRef = s.EXIF_GPSLongitudeRef;
  EXIF_GPSLongitude = s.EXIF_GPSLongitude;
  EXIF_GPSAltitudeRef = s.EXIF_GPSAltitudeRef;
  EXIF_GPSAltitude = s.EXIF_GPSAltitude;
  EXIF_GPSTimeStamp = s.EXIF_GPSTimeStamp;
  EXIF_GPSSatellites = s.EXIF_GPSSatellites;
  EXIF_GPSStatus = s.EXIF_GPSStatus;
  EXIF_GPSMeasureMode = s.EXIF_GPSMeasureMode;
  EXIF_GPSDOP = s.EXIF_GPSDOP;
  EXIF_GPSSpeedRef = s.EXIF_GPSSpeedRef;
  EXIF_GPSSpeed = s.EXIF_GPSSpeed;
  EXIF_GPSTrackRef = s.EXIF_GPSTrackRef;
  EXIF_GPSTrack = s.EXIF_GPSTrack;
  EXIF_GPSImgDirectionRef = s.EXIF_GPSImgDirectionRef;
  EXIF_GPSImgDirection = s.EXIF_GPSImgDirection;
  EXIF_GPSMapDatum = s.EXIF_GPSMapDatum;
  EXIF_GPSDestLatitudeRef = s.EXIF_GPSDestLatitudeRef;
  EXIF_GPSDestLatitude = s.EXIF_GPSDestLatitude;
  EXIF_GPSDestLongitudeRef = s.EXIF_GPSDestLongitudeRef;
  EXIF_GPSDestLongitude = s.EXIF_GPSDestLongitude;
  EXIF_GPSDestBearingRef = s.EXIF_GPSDestBearingRef;
  EXIF_GPSDestBearing = s.EXIF_GPSDestBearing;
  EXIF_GPSDestDistanceRef = s.EXIF_GPSDestDistanceRef;
  EXIF_GPSDestDistance = s.EXIF_GPSDestDistance;
  EXIF_GPSDateStamp = s.EXIF_GPSDateStamp;
  // The thumbnail belongs to the source's image: without one in the source
  // this record's goes too, or a later save would embed another image's.
  if (s.EXIF_Bitmap) {
    // An existing thumbnail object is reused, so a new one is made just when there is none.
    if (!EXIF_Bitmap) EXIF_Bitmap = std::make_unique<TIEBitmap>();
    EXIF_Bitmap->Assign(s.EXIF_Bitmap.get());
  } else {
    EXIF_Bitmap.reset();
  }
  // Video, PostScript, PDF.
  AVI_FrameCount = s.AVI_FrameCount;
  AVI_FrameDelay = s.AVI_FrameDelay;
  PS_PaperWidth = s.PS_PaperWidth;
  PS_PaperHeight = s.PS_PaperHeight;
  PS_Compression = s.PS_Compression;
  PS_Title = s.PS_Title;
  PDF_PaperWidth = s.PDF_PaperWidth;
  PDF_PaperHeight = s.PDF_PaperHeight;
  PDF_Compression = s.PDF_Compression;
  PDF_Title = s.PDF_Title;
  PDF_Author = s.PDF_Author;
  PDF_Subject = s.PDF_Subject;
  PDF_Keywords = s.PDF_Keywords;
  PDF_Creator = s.PDF_Creator;
  PDF_Producer = s.PDF_Producer;
  // Camera raw, headerless pixels, PSD, HD Photo.
  RAW_HalfSize = s.RAW_HalfSize;
  RAW_Gamma = s.RAW_Gamma;
  RAW_Bright = s.RAW_Bright;
  RAW_RedScale = s.RAW_RedScale;
  RAW_BlueScale = s.RAW_BlueScale;
  RAW_QuickInterpolate = s.RAW_QuickInterpolate;
  RAW_AutoWB = s.RAW_AutoWB;
  RAW_CameraWB = s.RAW_CameraWB;
  RAW_FourColorRGB = s.RAW_FourColorRGB;
  RAW_Camera = s.RAW_Camera;
  RAW_UseEmbeddedPreview = s.RAW_UseEmbeddedPreview;
  RAW_AutoAdjustColors = s.RAW_AutoAdjustColors;
  RAW_ExtraParams = s.RAW_ExtraParams;
  BMPRAW_ChannelOrderBGR = s.BMPRAW_ChannelOrderBGR;
  BMPRAW_Planar = s.BMPRAW_Planar;
  BMPRAW_RowAlign = s.BMPRAW_RowAlign;
  BMPRAW_HeaderSize = s.BMPRAW_HeaderSize;
  BMPRAW_DataFormat = s.BMPRAW_DataFormat;
  PSD_LoadLayers = s.PSD_LoadLayers;
  PSD_ReplaceLayers = s.PSD_ReplaceLayers;
  PSD_Reserved = s.PSD_Reserved;
  HDP_ImageQuality = s.HDP_ImageQuality;
  HDP_Lossless = s.HDP_Lossless;
  XMP_Info = s.XMP_Info;
  // Profiles exist only on demand: one the source lacks goes here too.
  auto copyProfile = [](std::unique_ptr<TIEICC, TIOParamsDeleter>& dst,
                        const std::unique_ptr<TIEICC, TIOParamsDeleter>& src) {
    if (!src) {
      dst.reset();
      return;
    }
    // Copies into the existing object when there is one, so a pointer obtained earlier from a
    // getter stays valid in that case. When the source has no profile, such a pointer dangles
    // after the reset above.
    if (!dst) dst.reset(new TIEICC());
    dst->Assign(src.get());
  };
  copyProfile(fInputICCProfile, s.fInputICCProfile);
  copyProfile(fOutputICCProfile, s.fOutputICCProfile);
  copyProfile(fDefaultICCProfile, s.fDefaultICCProfile);
  // Uses the getter so that a newly made container receives this record as its Parent.
  if (s.fImagingAnnot)
    GetImagingAnnot()->Assign(*s.fImagingAnnot);
  else
    fImagingAnnot.reset();
  // Palette.
  FreeColorMap();
  // The old palette is already gone, so a source without one leaves null and 0. The count is set
  // last: if the allocation throws, the record still holds a null palette with count 0.
  if (s.ColorMap && s.ColorMapCount > 0) {
    ColorMap = std::make_unique<TRGB[]>(static_cast<size_t>(s.ColorMapCount));
    std::copy(s.ColorMap.get(), s.ColorMap.get() + s.ColorMapCount, ColorMap.get());
    ColorMapCount = s.ColorMapCount;
  }
  // Frame indexes and orientation last: the setters write several fields.
  SetImageIndex(s.CUR_ImageIndex);
  SetTIFFOrientation(s.TIFF_Orientation);
  // The orientation setter also wrote EXIF_Orientation from TIFF's; the two
  // are kept equal by every setter, but a reader may have set the EXIF one
  // alone: keep the source's.
  EXIF_Orientation = s.EXIF_Orientation;
}

// Passes a resolution on to the owner's attached view. Without an owner or a living view it does
// nothing, so the setters also work on a free-standing record.
void TIOParamsVals::PushViewDpi(bool horizontal, int32_t v) {
  if (!Owner) return;
  const TIEViewHandle handle = Owner->AttachedViewHandle();
  if (!handle.Alive()) return;
  // Captures by value, since the posted call can run after this method has returned. It does not
  // capture the record either, which may be gone by then.
  auto apply = [horizontal, v](TIEAbstractView& view) {
    auto* edit = dynamic_cast<TIEAbstractEditView*>(&view);
    if (!edit) return;  // only editing views show a resolution
    // The lock holds back repainting while the value changes, and the matching unlock ends it
    // without a refresh, as a new resolution alone needs no redraw here.
    edit->LockUpdate();
    if (horizontal)
      edit->SetDpiX(v);
    else
      edit->SetDpiY(v);
    edit->UnlockUpdateNoRefresh();
  };
  if (IsGuiThread()) {
    // The view is fetched from the weak handle and tested again rather than relying on the Alive
    // check above.
    if (TIEAbstractView* view = handle.Get()) apply(*view);
  } else {
    // A background load fills the record on its worker: the view is the GUI
    // thread's, so its update goes there.
    IEPostToView(handle, apply);
  }
}

// Stores the value in both fields before telling the view. It overwrites a fractional
// EXIF_XResolution, so code that has the exact value must store it afterwards, as
// SetEXIF_XResolution does.
void TIOParamsVals::SetDpiX(int32_t v) {
  DpiX = v;
  EXIF_XResolution = v;
  PushViewDpi(true, v);
}

void TIOParamsVals::SetDpiY(int32_t v) {
  DpiY = v;
  EXIF_YResolution = v;
  PushViewDpi(false, v);
}

// The order matters: SetDpiX writes the truncated number into EXIF_XResolution, and the last line
// puts the exact one back. For 299.97, DpiX is 299 and EXIF_XResolution 299.97; for NaN both
// become 0. The view receives the truncated value.
void TIOParamsVals::SetEXIF_XResolution(double v) {
  if (!ResolutionFits(v)) v = 0;
  SetDpiX(static_cast<int32_t>(std::trunc(v)));
  EXIF_XResolution = v;
}

// Vertical counterpart, with the same need to store the exact value after SetDpiY.
void TIOParamsVals::SetEXIF_YResolution(double v) {
  if (!ResolutionFits(v)) v = 0;
  SetDpiY(static_cast<int32_t>(std::trunc(v)));
  EXIF_YResolution = v;
}

// Readers and writers of each format look at their own index, so the copies must move together.
// The value is stored unchecked; negative numbers are accepted as given.
void TIOParamsVals::SetImageIndex(int32_t v) {
  ImageIndex = v;
  TIFF_ImageIndex = v;
  DCX_ImageIndex = v;
  GIF_ImageIndex = v;
  ICO_ImageIndex = v;
  CUR_ImageIndex = v;
}

// Also writes Media_FrameCount, which SetDefaultParams and Assign leave alone. That is why those
// two set the other counts one by one instead of calling this.
void TIOParamsVals::SetImageCount(int32_t v) {
  ImageCount = v;
  TIFF_ImageCount = v;
  AVI_FrameCount = v;
  GIF_ImageCount = v;
  Media_FrameCount = v;
}

// SetDefaultParams, Assign and AssignCompressionInfo write these flags singly, so the three are
// equal after this call but not guaranteed to be at other times.
void TIOParamsVals::SetEnableAdjustOrientation(bool v) {
  EnableAdjustOrientation = v;
  TIFF_EnableAdjustOrientation = v;
  JPEG_EnableAdjustOrientation = v;
}

// Assign feeds this from the source's JPEG flag, which makes both flags equal in the copy even if
// the source's differ.
void TIOParamsVals::SetUseEmbeddedThumbnail(bool v) {
  UseEmbeddedThumbnail = v;
  JPEG_UseEXIFThumbnail = v;
}

void TIOParamsVals::SetRawUseEmbeddedPreview(bool v) { RAW_UseEmbeddedPreview = v; }

// A caller that needs different values in the two fields must write the EXIF one directly
// afterwards, as Assign does.
void TIOParamsVals::SetTIFFOrientation(int32_t v) {
  TIFF_Orientation = v;
  EXIF_Orientation = v;
}

void TIOParamsVals::SetEXIFOrientation(int32_t v) {
  EXIF_Orientation = v;
  TIFF_Orientation = v;
}

// The indexed accessors from here on go through At, so an index outside the array throws
// std::out_of_range on both reading and writing. They do not touch EXIF_Tags.
double TIOParamsVals::GetEXIF_WhitePoint(int index) const { return At(EXIF_WhitePoint, index); }
void TIOParamsVals::SetEXIF_WhitePoint(int index, double v) { At(EXIF_WhitePoint, index) = v; }
double TIOParamsVals::GetEXIF_PrimaryChromaticities(int index) const {
  return At(EXIF_PrimaryChromaticities, index);
}
void TIOParamsVals::SetEXIF_PrimaryChromaticities(int index, double v) {
  At(EXIF_PrimaryChromaticities, index) = v;
}
double TIOParamsVals::GetEXIF_YCbCrCoefficients(int index) const { return At(EXIF_YCbCrCoefficients, index); }
void TIOParamsVals::SetEXIF_YCbCrCoefficients(int index, double v) { At(EXIF_YCbCrCoefficients, index) = v; }
double TIOParamsVals::GetEXIF_ReferenceBlackWhite(int index) const { return At(EXIF_ReferenceBlackWhite, index); }
void TIOParamsVals::SetEXIF_ReferenceBlackWhite(int index, double v) { At(EXIF_ReferenceBlackWhite, index) = v; }
int32_t TIOParamsVals::GetEXIF_ISOSpeedRatings(int index) const { return At(EXIF_ISOSpeedRatings, index); }
void TIOParamsVals::SetEXIF_ISOSpeedRatings(int index, int32_t v) { At(EXIF_ISOSpeedRatings, index) = v; }

// ---- EXIF present-tag list ----

bool TIOParamsVals::EXIF_HasTag(uint16_t tag) const {
  return std::find(EXIF_Tags.begin(), EXIF_Tags.end(), tag) != EXIF_Tags.end();
}

// Keeps each tag in the list at most once, in the order first added, which is why erasing a single
// match is enough. Repeating the same call changes nothing.
void TIOParamsVals::SetPresentTag(uint16_t tag, bool present) {
  const auto it = std::find(EXIF_Tags.begin(), EXIF_Tags.end(), tag);
  if (present) {
    if (it == EXIF_Tags.end()) EXIF_Tags.push_back(tag);
  } else if (it != EXIF_Tags.end()) {
    EXIF_Tags.erase(it);
  }
}

// Generates one setter per tagged field, so value and tag list change together.
// SetEXIF_FNumber(2.8) adds 0x829D and SetEXIF_FNumber(-1) removes it, while 0 counts as present
// there. The comparison is exact, so -1.0001 is present, and so is NaN, which differs from
// everything.
#define IE_EXIF_SETTER(Name, Type, Tag, Absent) \
  void TIOParamsVals::SetEXIF_##Name(Type v) {  \
    EXIF_##Name = v;                            \
    SetPresentTag(Tag, v != (Absent));          \
  }
// The last argument is the field's absent value and must agree with ResetEXIF and with the
// header's initialiser. It is 0 for CompressedBitsPerPixel and the two pixel dimensions, where
// setting 0 removes the tag.
IE_EXIF_SETTER(ExposureTime, double, 0x829A, -1.0)
IE_EXIF_SETTER(FNumber, double, 0x829D, -1.0)
IE_EXIF_SETTER(ExposureProgram, int32_t, 0x8822, -1)
IE_EXIF_SETTER(CompressedBitsPerPixel, double, 0x9102, 0.0)
IE_EXIF_SETTER(ShutterSpeedValue, double, 0x9201, -1.0)
IE_EXIF_SETTER(ApertureValue, double, 0x9202, -1.0)
IE_EXIF_SETTER(BrightnessValue, double, 0x9203, -1000.0)
IE_EXIF_SETTER(ExposureBiasValue, double, 0x9204, -1000.0)
IE_EXIF_SETTER(MaxApertureValue, double, 0x9205, -1000.0)
IE_EXIF_SETTER(SubjectDistance, double, 0x9206, -1.0)
IE_EXIF_SETTER(MeteringMode, int32_t, 0x9207, -1)
IE_EXIF_SETTER(LightSource, int32_t, 0x9208, -1)
IE_EXIF_SETTER(Flash, int32_t, 0x9209, -1)
IE_EXIF_SETTER(FocalLength, double, 0x920A, -1.0)
IE_EXIF_SETTER(ColorSpace, int32_t, 0xA001, -1)
IE_EXIF_SETTER(PixelXDimension, int32_t, 0xA002, 0)
IE_EXIF_SETTER(PixelYDimension, int32_t, 0xA003, 0)
IE_EXIF_SETTER(FocalPlaneXResolution, double, 0xA20E, -1.0)
IE_EXIF_SETTER(FocalPlaneYResolution, double, 0xA20F, -1.0)
IE_EXIF_SETTER(FocalPlaneResolutionUnit, int32_t, 0xA210, -1)
IE_EXIF_SETTER(ExposureIndex, double, 0xA215, -1.0)
IE_EXIF_SETTER(SensingMethod, int32_t, 0xA217, -1)
IE_EXIF_SETTER(FileSource, int32_t, 0xA300, -1)
IE_EXIF_SETTER(SceneType, int32_t, 0xA301, -1)
#undef IE_EXIF_SETTER

// ---- Containers made on demand ----

TIEICC* TIOParamsVals::GetInputICCProfile() {
  // Calling this on a record without a profile leaves an empty one behind, which Assign then
  // copies. Code that just wants to know whether a profile exists should use InputICCProfile().
  if (!fInputICCProfile) fInputICCProfile.reset(new TIEICC());
  return fInputICCProfile.get();
}

TIEICC* TIOParamsVals::GetOutputICCProfile() {
  // sRGB is loaded once, at creation. A different profile that a caller loads into the object
  // later is kept until the record is reset or assigned.
  if (!fOutputICCProfile) {
    fOutputICCProfile.reset(new TIEICC());
    fOutputICCProfile->LoadSRGBProfile();
  }
  return fOutputICCProfile.get();
}

TIEICC* TIOParamsVals::GetDefaultICCProfile() {
  if (!fDefaultICCProfile) fDefaultICCProfile.reset(new TIEICC());
  return fDefaultICCProfile.get();
}
TIEImagingAnnot* TIOParamsVals::GetImagingAnnot() {
  if (!fImagingAnnot) {
    fImagingAnnot.reset(new TIEImagingAnnot());
    // A back pointer to this record, which owns the container. It stays valid because the record
    // cannot be copied and frees the annotations when it dies.
    fImagingAnnot->Parent = this;
  }
  return fImagingAnnot.get();
}


// The set borrows the record's pointers, so it must not outlive them: SetDefaultParams, ResetInfo,
// Assign or a Free call can delete a profile it refers to. A null record gives the set as
// default-constructed.
TIEICCProfileSet IEParamsICCProfileSet(TIOParamsVals* params) {
  TIEICCProfileSet set;
  if (!params) return set;
  // The plain accessors avoid creating empty input and default profiles, so a missing one is
  // passed on as null. The output getter may create its profile, which means this call can change
  // the record.
  set.InputICCProfile = params->InputICCProfile();
  set.OutputICCProfile = params->GetOutputICCProfile();
  set.DefaultICCProfile = params->DefaultICCProfile();
  return set;
}
