// The per-image parameter record of the I/O system: what a reader learned of
// a file (size, resolution, the format's own options, metadata) and what a
// writer is to do (compression, colour space, quality, metadata to embed).
// Readers, writers, the I/O components and the format dialogs share it; its
// fields are read and written directly. A few setters write one value into
// several fields (frame index, frame count, orientation, thumbnail flags,
// resolution) or keep the EXIF present-tag list in step with a value.
//
// Threads: a record belongs to the thread that uses its owner. A background
// load fills its owner's record on the worker; the resolution it pushes to an
// attached view then reaches the view on the GUI thread. Nothing here locks.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iedicomtags.h"
#include "core/iemarkers.h"
#include "core/ieutils.h"
#include "core/ieview.h"
#include "core/iefiletypes.h"

class TBitmap;
class TIETagsHandler;   // EXIF maker note
class TIEImagingAnnot;  // TIFF image annotations
class TIEICC;           // ICC colour profile

// What a record needs of the component that owns it: the I/O component
// implements this. The record never owns its owner and never copies it.
class TIOParamsOwner {
public:
  virtual ~TIOParamsOwner() = default;
  // The owner's current platform bitmap, or null.
  virtual TBitmap* GetTBitmap() = 0;
  // A weak reference to the attached view (an empty handle when none). Taken
  // by the owner on the GUI thread when it attaches; the record may ask for it
  // on a worker during a background load.
  virtual TIEViewHandle AttachedViewHandle() = 0;
};

// Frees the containers that the record creates on demand.
struct TIOParamsDeleter {
  void operator()(TIETagsHandler* p) const noexcept;
  void operator()(TIEImagingAnnot* p) const noexcept;
  void operator()(TIEICC* p) const noexcept;
};

// Absent values of the EXIF fields: a writer skips a field that holds one.
constexpr double IEEXIFAbsent = -1.0;
constexpr double IEEXIFAbsentBrightness = -1000.0;  // BrightnessValue, ExposureBiasValue, MaxApertureValue

// Defined with the bitmap (core/iebitmap.h).
class TIESourceSamples;

class TIOParamsVals : public TObject {
public:
  // A record of the owner (null for a free-standing record), with every field
  // at its default.
  explicit TIOParamsVals(TIOParamsOwner* owner = nullptr);
  ~TIOParamsVals() override;
  TIOParamsVals(const TIOParamsVals&) = delete;
  TIOParamsVals& operator=(const TIOParamsVals&) = delete;

  // ---- Common ----
  TIOParamsOwner* Owner = nullptr;  // not owned, never copied
  int32_t BitsPerSample = 8;
  std::string FileName;
  // What a CMYK file read into true colour (a JPEG, a TIFF page) left for a
  // save of the same, unedited image (core/iebitmap.h); null otherwise.
  // Shared, never changed once made; cleared with the other facts of the
  // last file.
  std::shared_ptr<const TIESourceSamples> SourceSamples;
  int32_t SamplesPerPixel = 3;
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t DpiX = 0;  // set through SetDpiX
  int32_t DpiY = 0;  // set through SetDpiY
  TIEFileFormatId FileType = ioUnknown;
  int32_t ImageIndex = 0;
  int32_t ImageCount = 0;
  bool UseEmbeddedThumbnail = false;
  bool NoFileHeader = false;
  bool EnableAdjustOrientation = false;
  int32_t OriginalWidth = 0;
  int32_t OriginalHeight = 0;

  // ---- TIFF ----
  uint8_t TIFF_Compression = 0;
  int32_t TIFF_ImageIndex = 0;
  int32_t TIFF_SubIndex = -1;
  uint8_t TIFF_Photometric = 2;
  int32_t TIFF_PlanarConfig = 1;
  int32_t TIFF_XPosition = 0;
  int32_t TIFF_YPosition = 0;
  int32_t TIFF_TileIndex = -1;
  std::string TIFF_DocumentName;
  std::string TIFF_ImageDescription;
  std::string TIFF_PageName;
  int32_t TIFF_PageNumber = -1;
  int32_t TIFF_PageCount = -1;
  int32_t TIFF_Orientation = 1;  // set through SetTIFFOrientation
  TTIFFLZWDecompressProc TIFF_LZWDecompress = nullptr;
  TTIFFLZWCompressProc TIFF_LZWCompress = nullptr;
  bool TIFF_EnableAdjustOrientation = false;
  int32_t TIFF_JPEGQuality = 80;
  uint8_t TIFF_JPEGColorSpace = 2;
  int32_t TIFF_ZIPLevel = 1;
  int32_t TIFF_ImageCount = 0;
  int32_t TIFF_FillOrder = 1;
  bool TIFF_ByteOrderIntel = true;

  // ---- DCX ----
  int32_t DCX_ImageIndex = 0;

  // ---- GIF ----
  std::string GIF_Version = "GIF89a";
  int32_t GIF_ImageIndex = 0;
  int32_t GIF_XPosition = 0;
  int32_t GIF_YPosition = 0;
  int32_t GIF_DelayTime = 0;
  bool GIF_HasTransparency = false;
  TRGB GIF_TransparentColor;
  bool GIF_Interlaced = false;
  int32_t GIF_ScreenWidth = 0;
  int32_t GIF_ScreenHeight = 0;
  TRGB GIF_BackgroundColor;
  int32_t GIF_AspectRatio = 0;
  std::vector<std::string> GIF_Comments;
  uint8_t GIF_Disposal = 2;
  TGIFLZWDecompressProc GIF_LZWDecompress = nullptr;
  TGIFLZWCompressProc GIF_LZWCompress = nullptr;
  int32_t GIF_ImageCount = 0;

  // ---- JPEG ----
  uint8_t JPEG_ColorSpace = 2;
  int32_t JPEG_Quality = 80;
  uint8_t JPEG_DCTMethod = 0;
  uint8_t JPEG_Subsampling = 1;
  bool JPEG_OptimalHuffman = false;
  int32_t JPEG_Smoothing = 0;
  bool JPEG_Progressive = false;
  uint8_t JPEG_Scale = 1;
  TIEMarkerList JPEG_Markers;
  int32_t JPEG_ScaleUsed = 1;
  bool JPEG_EnableAdjustOrientation = false;
  bool JPEG_UseEXIFThumbnail = false;
  // Reader's warnings about damaged data: how many, and the last message code (0, 0: none).
  int32_t JPEG_WarningTot = 0;
  int32_t JPEG_WarningCode = 0;

  // ---- JPEG 2000 ----
  uint8_t J2000_ColorSpace = 1;
  double J2000_Rate = 1.0;
  uint8_t J2000_ProgressionOrder = 0;

  // ---- PCX ----
  int32_t PCX_Version = 5;
  bool PCX_Compression = true;

  // ---- BMP ----
  uint8_t BMP_Version = 1;
  uint8_t BMP_Compression = 0;
  bool BMP_ReadAlpha = false;

  // ---- ICO and CUR ----
  int32_t ICO_ImageIndex = 0;
  TRGB ICO_Background{255, 255, 255};
  int32_t CUR_ImageIndex = 0;
  int32_t CUR_XHotSpot = 0;
  int32_t CUR_YHotSpot = 0;
  TRGB CUR_Background{255, 255, 255};

  // ---- PNG ----
  bool PNG_Interlaced = false;
  TRGB PNG_Background;
  uint8_t PNG_Filter = 0;
  int32_t PNG_Compression = 5;
  std::vector<std::string> PNG_TextKeys;
  std::vector<std::string> PNG_TextValues;

  // ---- DICOM ----
  TIEDICOMTags DICOM_Tags;

  // ---- TGA ----
  int32_t TGA_XPosition = 0;
  int32_t TGA_YPosition = 0;
  bool TGA_Compressed = true;
  std::string TGA_Descriptor;
  std::string TGA_Author;
  double TGA_Date = 0;  // days since 1899-12-30, the fraction the time of day
  std::string TGA_ImageName;
  TRGB TGA_Background;
  double TGA_AspectRatio = 1.0;
  double TGA_Gamma = 2.2;
  bool TGA_GrayLevel = false;

  // ---- Metadata containers and lists ----
  TIEIPTCInfoList IPTC_Info;
  std::vector<std::string> PXM_Comments;

  // ---- EXIF ----
  // Tags among the 24 numeric ones with setters that hold a present value.
  std::vector<uint16_t> EXIF_Tags;
  bool EXIF_HasEXIFData = false;
  int32_t EXIF_Orientation = 0;  // set through SetEXIFOrientation
  std::unique_ptr<TIEBitmap> EXIF_Bitmap;
  std::string EXIF_ImageDescription;
  std::string EXIF_Make;
  std::string EXIF_Model;
  double EXIF_XResolution = 0;  // set through SetEXIF_XResolution or SetDpiX
  double EXIF_YResolution = 0;
  int32_t EXIF_ResolutionUnit = 0;
  std::string EXIF_Software;
  std::string EXIF_Artist;
  std::string EXIF_DateTime;
  std::array<double, 2> EXIF_WhitePoint{-1, -1};
  std::array<double, 6> EXIF_PrimaryChromaticities{-1, -1, -1, -1, -1, -1};
  std::array<double, 3> EXIF_YCbCrCoefficients{-1, -1, -1};
  int32_t EXIF_YCbCrPositioning = -1;
  std::array<double, 6> EXIF_ReferenceBlackWhite{-1, -1, -1, -1, -1, -1};
  std::string EXIF_Copyright;
  double EXIF_ExposureTime = -1;
  double EXIF_FNumber = -1;
  int32_t EXIF_ExposureProgram = -1;
  std::array<int32_t, 2> EXIF_ISOSpeedRatings{0, 0};
  std::string EXIF_ExifVersion;
  std::string EXIF_DateTimeOriginal;
  std::string EXIF_DateTimeDigitized;
  double EXIF_CompressedBitsPerPixel = 0;
  double EXIF_ShutterSpeedValue = -1;
  double EXIF_ApertureValue = -1;
  double EXIF_BrightnessValue = -1000;
  double EXIF_ExposureBiasValue = -1000;
  double EXIF_MaxApertureValue = -1000;
  double EXIF_SubjectDistance = -1;
  int32_t EXIF_MeteringMode = -1;
  int32_t EXIF_LightSource = -1;
  int32_t EXIF_Flash = -1;
  double EXIF_FocalLength = -1;
  std::string EXIF_SubsecTime;
  std::string EXIF_SubsecTimeOriginal;
  std::string EXIF_SubsecTimeDigitized;
  std::string EXIF_FlashPixVersion;
  int32_t EXIF_ColorSpace = -1;
  int32_t EXIF_PixelXDimension = 0;
  int32_t EXIF_PixelYDimension = 0;
  std::string EXIF_RelatedSoundFile;
  double EXIF_FocalPlaneXResolution = -1;
  double EXIF_FocalPlaneYResolution = -1;
  int32_t EXIF_FocalPlaneResolutionUnit = -1;
  double EXIF_ExposureIndex = -1;
  int32_t EXIF_SensingMethod = -1;
  int32_t EXIF_FileSource = -1;
  int32_t EXIF_SceneType = -1;
  std::string EXIF_UserComment;      // UTF-8; converted at the file
  std::string EXIF_UserCommentCode;  // the 8-character code prefix; empty is written as Unicode
  // The maker note; always there (created with the record).
  std::unique_ptr<TIETagsHandler, TIOParamsDeleter> EXIF_MakerNote;
  int32_t EXIF_Rating = -1;  // written only when 0 or above
  std::string EXIF_XPTitle;
  std::string EXIF_XPComment;
  std::string EXIF_XPAuthor;
  std::string EXIF_XPKeywords;
  std::string EXIF_XPSubject;
  int32_t EXIF_ExposureMode = -1;
  int32_t EXIF_WhiteBalance = -1;
  double EXIF_DigitalZoomRatio = -1;
  int32_t EXIF_FocalLengthIn35mmFilm = -1;
  int32_t EXIF_SceneCaptureType = -1;
  int32_t EXIF_GainControl = -1;
  int32_t EXIF_Contrast = -1;
  int32_t EXIF_Saturation = -1;
  int32_t EXIF_Sharpness = -1;
  int32_t EXIF_SubjectDistanceRange = -1;
  std::string EXIF_ImageUniqueID;
  std::string EXIF_GPSVersionID;  // dot-separated decimal bytes ("2.2.0.0")
  std::string EXIF_GPSLatitudeRef;
  std::array<double, 3> EXIF_GPSLatitude{0, 0, 0};  // degrees, minutes, seconds
  std::string EXIF_GPSLongitudeRef;
  std::array<double, 3> EXIF_GPSLongitude{0, 0, 0};
  std::string EXIF_GPSAltitudeRef;  // decimal text of the byte
  double EXIF_GPSAltitude = 0;
  std::array<double, 3> EXIF_GPSTimeStamp{0, 0, 0};  // hours, minutes, seconds
  std::string EXIF_GPSSatellites;
  std::string EXIF_GPSStatus;
  std::string EXIF_GPSMeasureMode;
  double EXIF_GPSDOP = 0;
  std::string EXIF_GPSSpeedRef;
  double EXIF_GPSSpeed = 0;
  std::string EXIF_GPSTrackRef;
  double EXIF_GPSTrack = 0;
  std::string EXIF_GPSImgDirectionRef;
  double EXIF_GPSImgDirection = 0;
  std::string EXIF_GPSMapDatum;
  std::string EXIF_GPSDestLatitudeRef;
  std::array<double, 3> EXIF_GPSDestLatitude{0, 0, 0};
  std::string EXIF_GPSDestLongitudeRef;
  std::array<double, 3> EXIF_GPSDestLongitude{0, 0, 0};
  std::string EXIF_GPSDestBearingRef;
  double EXIF_GPSDestBearing = 0;
  std::string EXIF_GPSDestDistanceRef;
  double EXIF_GPSDestDistance = 0;
  std::string EXIF_GPSDateStamp;

  // ---- Video frames ----
  int32_t AVI_FrameCount = 0;
  int32_t AVI_FrameDelay = 0;    // milliseconds per frame
  int32_t Media_FrameCount = 0;  // left alone by SetDefaultParams and Assign
  int32_t Media_FrameDelay = 0;

  // ---- PostScript and PDF (PostScript points) ----
  int32_t PS_PaperWidth = 595;
  int32_t PS_PaperHeight = 842;
  uint8_t PS_Compression = 1;
  std::string PS_Title = "No Title";
  int32_t PDF_PaperWidth = 595;
  int32_t PDF_PaperHeight = 842;
  uint8_t PDF_Compression = 2;
  std::string PDF_Title;
  std::string PDF_Author;
  std::string PDF_Subject;
  std::string PDF_Keywords;
  std::string PDF_Creator;
  std::string PDF_Producer;

  // ---- Camera raw ----
  bool RAW_HalfSize = false;
  double RAW_Gamma = 0.6;
  double RAW_Bright = 1.0;
  double RAW_RedScale = 1.0;
  double RAW_BlueScale = 1.0;
  bool RAW_QuickInterpolate = true;
  bool RAW_AutoWB = false;
  bool RAW_CameraWB = false;
  bool RAW_FourColorRGB = false;
  std::string RAW_Camera;
  bool RAW_UseEmbeddedPreview = false;
  bool RAW_AutoAdjustColors = false;
  std::string RAW_ExtraParams;

  // ---- Headerless pixel data ----
  bool BMPRAW_ChannelOrderBGR = false;
  bool BMPRAW_Planar = false;
  int32_t BMPRAW_RowAlign = 8;
  int32_t BMPRAW_HeaderSize = 0;
  uint8_t BMPRAW_DataFormat = 0;

  // ---- PSD ----
  bool PSD_LoadLayers = false;
  bool PSD_ReplaceLayers = true;
  bool PSD_Reserved = false;

  // ---- HD Photo ----
  double HDP_ImageQuality = 0.9;
  bool HDP_Lossless = false;

  // ---- Rest ----
  std::string XMP_Info;
  bool IsNativePixelFormat = false;
  // The file's palette, ColorMapCount entries; freed by FreeColorMap.
  std::unique_ptr<TRGB[]> ColorMap;
  int32_t ColorMapCount = 0;
  // Icon sizes and bit depths, same index; the writer stops at the first width 0.
  std::array<TIOICOSize, 16> ICO_Sizes{};
  std::array<int32_t, 16> ICO_BitCounts{};

  // ---- Operations ----
  // Every field to its default (Media_FrameCount and Media_FrameDelay stay).
  void SetDefaultParams();
  // Clears what describes the file last read; keeps the saving options.
  void ResetInfo();
  // The EXIF fields to their absent values; deletes the first EXIF APP1 marker.
  void ResetEXIF();
  // Copies every field but Owner and the two media fields; deep copies of the
  // palette, the lists and the containers.
  void Assign(const TIOParamsVals& source);
  // Copies only the saving options.
  void AssignCompressionInfo(const TIOParamsVals& source);
  // Frees the palette: ColorMap null, ColorMapCount 0.
  void FreeColorMap();

  // Resolution: stored in DpiX (DpiY) and as a double in EXIF_XResolution
  // (EXIF_YResolution); an attached editing view takes it without repainting,
  // on the GUI thread.
  void SetDpiX(int32_t v);
  void SetDpiY(int32_t v);
  // The resolution from a file's EXIF: the DPI is the value truncated. A value
  // that is not finite or lies outside the 32-bit range stores 0 in both.
  void SetEXIF_XResolution(double v);
  void SetEXIF_YResolution(double v);

  // Multi-field setters.
  void SetImageIndex(int32_t v);  // ImageIndex and the TIFF, DCX, GIF, ICO, CUR indexes
  void SetImageCount(int32_t v);  // ImageCount, TIFF_, AVI_Frame-, GIF_, Media_Frame- counts
  void SetEnableAdjustOrientation(bool v);  // the common, TIFF and JPEG flags
  void SetUseEmbeddedThumbnail(bool v);     // UseEmbeddedThumbnail and JPEG_UseEXIFThumbnail
  void SetRawUseEmbeddedPreview(bool v);
  void SetTIFFOrientation(int32_t v);  // TIFF_Orientation, then EXIF_Orientation
  void SetEXIFOrientation(int32_t v);  // EXIF_Orientation, then TIFF_Orientation

  // Element access of the EXIF arrays; std::out_of_range outside the array.
  double GetEXIF_WhitePoint(int index) const;
  void SetEXIF_WhitePoint(int index, double v);
  double GetEXIF_PrimaryChromaticities(int index) const;
  void SetEXIF_PrimaryChromaticities(int index, double v);
  double GetEXIF_YCbCrCoefficients(int index) const;
  void SetEXIF_YCbCrCoefficients(int index, double v);
  double GetEXIF_ReferenceBlackWhite(int index) const;
  void SetEXIF_ReferenceBlackWhite(int index, double v);
  int32_t GetEXIF_ISOSpeedRatings(int index) const;
  void SetEXIF_ISOSpeedRatings(int index, int32_t v);

  // The 24 numeric EXIF tags: each stores the value and adds its tag to
  // EXIF_Tags when the value is not the absent one (exact comparison), or
  // removes it when it is.
  void SetEXIF_ExposureTime(double v);                // 0x829A, absent -1
  void SetEXIF_FNumber(double v);                     // 0x829D, -1
  void SetEXIF_ExposureProgram(int32_t v);            // 0x8822, -1
  void SetEXIF_CompressedBitsPerPixel(double v);      // 0x9102, 0
  void SetEXIF_ShutterSpeedValue(double v);           // 0x9201, -1
  void SetEXIF_ApertureValue(double v);               // 0x9202, -1
  void SetEXIF_BrightnessValue(double v);             // 0x9203, -1000
  void SetEXIF_ExposureBiasValue(double v);           // 0x9204, -1000
  void SetEXIF_MaxApertureValue(double v);            // 0x9205, -1000
  void SetEXIF_SubjectDistance(double v);             // 0x9206, -1
  void SetEXIF_MeteringMode(int32_t v);               // 0x9207, -1
  void SetEXIF_LightSource(int32_t v);                // 0x9208, -1
  void SetEXIF_Flash(int32_t v);                      // 0x9209, -1
  void SetEXIF_FocalLength(double v);                 // 0x920A, -1
  void SetEXIF_ColorSpace(int32_t v);                 // 0xA001, -1
  void SetEXIF_PixelXDimension(int32_t v);            // 0xA002, 0
  void SetEXIF_PixelYDimension(int32_t v);            // 0xA003, 0
  void SetEXIF_FocalPlaneXResolution(double v);       // 0xA20E, -1
  void SetEXIF_FocalPlaneYResolution(double v);       // 0xA20F, -1
  void SetEXIF_FocalPlaneResolutionUnit(int32_t v);   // 0xA210, -1
  void SetEXIF_ExposureIndex(double v);               // 0xA215, -1
  void SetEXIF_SensingMethod(int32_t v);              // 0xA217, -1
  void SetEXIF_FileSource(int32_t v);                 // 0xA300, -1
  void SetEXIF_SceneType(int32_t v);                  // 0xA301, -1
  // True when EXIF_Tags holds the tag.
  bool EXIF_HasTag(uint16_t tag) const;

  // Containers made on demand. The getters create them on first use (the
  // output profile loaded with sRGB; the default one empty); the plain
  // accessors answer null when there is none.
  TIEICC* GetInputICCProfile();
  TIEICC* GetOutputICCProfile();
  TIEICC* GetDefaultICCProfile();
  TIEImagingAnnot* GetImagingAnnot();
  TIEICC* InputICCProfile() const { return fInputICCProfile.get(); }
  TIEICC* OutputICCProfile() const { return fOutputICCProfile.get(); }
  TIEICC* DefaultICCProfile() const { return fDefaultICCProfile.get(); }
  TIEImagingAnnot* ImagingAnnot() const { return fImagingAnnot.get(); }
  // Free them (null afterwards).
  void FreeInputICCProfile() { fInputICCProfile.reset(); }
  void FreeImagingAnnot() { fImagingAnnot.reset(); }

private:
  void SetPresentTag(uint16_t tag, bool present);
  void PushViewDpi(bool horizontal, int32_t v);

  std::unique_ptr<TIEImagingAnnot, TIOParamsDeleter> fImagingAnnot;
  std::unique_ptr<TIEICC, TIOParamsDeleter> fInputICCProfile;
  std::unique_ptr<TIEICC, TIOParamsDeleter> fOutputICCProfile;
  std::unique_ptr<TIEICC, TIOParamsDeleter> fDefaultICCProfile;
};


// The layout of an image that comes from no file: bits per sample, samples
// per pixel, TIFF photometric and JPEG colour space as the pixel format holds
// them, so a writer keeps the image as it is (a photo stays in colour, a
// 1-bit image stays 1-bit). Nothing else changes; ieNull changes nothing.
void IESetParamsLayout(TIOParamsVals& params, TIEPixelFormat format);

// The record's three profiles as the colour-conversion routine reads them: the
// input and default profiles as they are, the output profile made on demand
// (sRGB). The family's start-up installs it as the conversion's accessor.
struct TIEICCProfileSet;
TIEICCProfileSet IEParamsICCProfileSet(TIOParamsVals* params);
