/*
 * Recognises an EXIF block by its leading identifier, copies EXIF metadata from one parameter
 * record to another, and searches a stream for an embedded TIFF header. The three functions are
 * independent: they do not call each other and share no state. The copy works field by field and
 * mixes plain assignments with setter calls, because the setters also maintain the destination's
 * tag list. The search works on one block read into memory and reports failure through its return
 * value.
 */
#include "core/ieexifheader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/iemakernote.h"
#include "core/ieparams.h"

bool IEIsExifHeader(const void* data, int64_t length) {
  static constexpr char kId[5] = {'E', 'x', 'i', 'f', 0};
  // The length is signed, so this test also turns away zero and negative lengths before memcmp
  // reads five bytes.
  if (data == nullptr || length < 5) return false;
  // The comparison takes in the terminating zero, so "Exif" followed by another character does not
  // match. Whatever follows the fifth byte is not examined.
  return std::memcmp(data, kId, sizeof kId) == 0;
}

void IECopyEXIF(const TIOParamsVals& S, TIOParamsVals& D) {
  // The list has to be copied before the setters below run, since they adjust it; assigned
  // afterwards, it would overwrite their work.
  D.EXIF_Tags = S.EXIF_Tags;
  D.EXIF_ImageDescription = S.TIFF_ImageDescription;
  D.EXIF_Make = S.EXIF_Make;
  D.EXIF_Model = S.EXIF_Model;
  D.SetEXIFOrientation(S.EXIF_Orientation);
  D.SetEXIF_XResolution(S.EXIF_XResolution);
  D.SetEXIF_YResolution(S.EXIF_YResolution);
  D.EXIF_ResolutionUnit = S.EXIF_ResolutionUnit;
  D.EXIF_Software = S.EXIF_Software;
  D.EXIF_Rating = S.EXIF_Rating;
  D.EXIF_XPTitle = S.EXIF_XPTitle;
  D.EXIF_XPComment = S.EXIF_XPComment;
  D.EXIF_XPAuthor = S.EXIF_XPAuthor;
  D.EXIF_XPKeywords = S.EXIF_XPKeywords;
  D.EXIF_XPSubject = S.EXIF_XPSubject;
  D.EXIF_Artist = S.EXIF_Artist;
  D.EXIF_DateTime = S.EXIF_DateTime;
  D.EXIF_WhitePoint = S.EXIF_WhitePoint;
  D.EXIF_PrimaryChromaticities = S.EXIF_PrimaryChromaticities;
  D.EXIF_YCbCrCoefficients = S.EXIF_YCbCrCoefficients;
  D.EXIF_YCbCrPositioning = S.EXIF_YCbCrPositioning;
  D.EXIF_ReferenceBlackWhite = S.EXIF_ReferenceBlackWhite;
  D.EXIF_Copyright = S.EXIF_Copyright;
  // The numeric tags through their setters: D's list ends holding exactly the
  // tags whose values are present.
  D.SetEXIF_ExposureTime(S.EXIF_ExposureTime);
  D.SetEXIF_FNumber(S.EXIF_FNumber);
  D.SetEXIF_ExposureProgram(S.EXIF_ExposureProgram);
  D.SetEXIF_CompressedBitsPerPixel(S.EXIF_CompressedBitsPerPixel);
  D.SetEXIF_ShutterSpeedValue(S.EXIF_ShutterSpeedValue);
  D.SetEXIF_ApertureValue(S.EXIF_ApertureValue);
  D.SetEXIF_BrightnessValue(S.EXIF_BrightnessValue);
  D.SetEXIF_ExposureBiasValue(S.EXIF_ExposureBiasValue);
  D.SetEXIF_MaxApertureValue(S.EXIF_MaxApertureValue);
  D.SetEXIF_SubjectDistance(S.EXIF_SubjectDistance);
  D.SetEXIF_MeteringMode(S.EXIF_MeteringMode);
  D.SetEXIF_LightSource(S.EXIF_LightSource);
  D.SetEXIF_Flash(S.EXIF_Flash);
  D.SetEXIF_FocalLength(S.EXIF_FocalLength);
  D.SetEXIF_ColorSpace(S.EXIF_ColorSpace);
  D.SetEXIF_PixelXDimension(S.EXIF_PixelXDimension);
  D.SetEXIF_PixelYDimension(S.EXIF_PixelYDimension);
  D.SetEXIF_FocalPlaneXResolution(S.EXIF_FocalPlaneXResolution);
  D.SetEXIF_FocalPlaneYResolution(S.EXIF_FocalPlaneYResolution);
  D.SetEXIF_FocalPlaneResolutionUnit(S.EXIF_FocalPlaneResolutionUnit);
  D.SetEXIF_ExposureIndex(S.EXIF_ExposureIndex);
  D.SetEXIF_SensingMethod(S.EXIF_SensingMethod);
  D.SetEXIF_FileSource(S.EXIF_FileSource);
  D.SetEXIF_SceneType(S.EXIF_SceneType);
  // From here on most fields are plain assignments, so D's earlier value is replaced even when S
  // holds an empty one.
  D.EXIF_ISOSpeedRatings = S.EXIF_ISOSpeedRatings;
  D.EXIF_ExifVersion = S.EXIF_ExifVersion;
  D.EXIF_DateTimeOriginal = S.EXIF_DateTimeOriginal;
  D.EXIF_DateTimeDigitized = S.EXIF_DateTimeDigitized;
  D.EXIF_SubsecTime = S.EXIF_SubsecTime;
  D.EXIF_SubsecTimeOriginal = S.EXIF_SubsecTimeOriginal;
  D.EXIF_SubsecTimeDigitized = S.EXIF_SubsecTimeDigitized;
  D.EXIF_FlashPixVersion = S.EXIF_FlashPixVersion;
  D.EXIF_RelatedSoundFile = S.EXIF_RelatedSoundFile;
  D.EXIF_UserComment = S.EXIF_UserComment;
  D.EXIF_UserCommentCode = S.EXIF_UserCommentCode;
  // The contents go into D's own note object, so the two records do not end up sharing one. If
  // either side has no object, D's note stays as it was.
  if (D.EXIF_MakerNote && S.EXIF_MakerNote) D.EXIF_MakerNote->Assign(*S.EXIF_MakerNote);
  D.EXIF_ExposureMode = S.EXIF_ExposureMode;
  D.EXIF_WhiteBalance = S.EXIF_WhiteBalance;
  D.EXIF_DigitalZoomRatio = S.EXIF_DigitalZoomRatio;
  D.EXIF_FocalLengthIn35mmFilm = S.EXIF_FocalLengthIn35mmFilm;
  D.EXIF_SceneCaptureType = S.EXIF_SceneCaptureType;
  D.EXIF_GainControl = S.EXIF_GainControl;
  D.EXIF_Contrast = S.EXIF_Contrast;
  D.EXIF_Saturation = S.EXIF_Saturation;
  D.EXIF_Sharpness = S.EXIF_Sharpness;
  D.EXIF_SubjectDistanceRange = S.EXIF_SubjectDistanceRange;
  D.EXIF_ImageUniqueID = S.EXIF_ImageUniqueID;
  // EXIF stores coordinates without a sign and keeps the hemisphere in the matching Ref field, so
  // value and Ref must be copied together.
  D.EXIF_GPSVersionID = S.EXIF_GPSVersionID;
  D.EXIF_GPSLatitudeRef = S.EXIF_GPSLatitudeRef;
  D.EXIF_GPSLatitude = S.EXIF_GPSLatitude;
  D.EXIF_GPSLongitudeRef = S.EXIF_GPSLongitudeRef;
  D.EXIF_GPSLongitude = S.EXIF_GPSLongitude;
  D.EXIF_GPSAltitudeRef = S.EXIF_GPSAltitudeRef;
  D.EXIF_GPSAltitude = S.EXIF_GPSAltitude;
  D.EXIF_GPSTimeStamp = S.EXIF_GPSTimeStamp;
  D.EXIF_GPSSatellites = S.EXIF_GPSSatellites;
  D.EXIF_GPSStatus = S.EXIF_GPSStatus;
  D.EXIF_GPSMeasureMode = S.EXIF_GPSMeasureMode;
  D.EXIF_GPSDOP = S.EXIF_GPSDOP;
  D.EXIF_GPSSpeedRef = S.EXIF_GPSSpeedRef;
  D.EXIF_GPSSpeed = S.EXIF_GPSSpeed;
  D.EXIF_GPSTrackRef = S.EXIF_GPSTrackRef;
  D.EXIF_GPSTrack = S.EXIF_GPSTrack;
  D.EXIF_GPSImgDirectionRef = S.EXIF_GPSImgDirectionRef;
  D.EXIF_GPSImgDirection = S.EXIF_GPSImgDirection;
  D.EXIF_GPSMapDatum = S.EXIF_GPSMapDatum;
  D.EXIF_GPSDestLatitudeRef = S.EXIF_GPSDestLatitudeRef;
  D.EXIF_GPSDestLatitude = S.EXIF_GPSDestLatitude;
  D.EXIF_GPSDestLongitudeRef = S.EXIF_GPSDestLongitudeRef;
  D.EXIF_GPSDestLongitude = S.EXIF_GPSDestLongitude;
  D.EXIF_GPSDestBearingRef = S.EXIF_GPSDestBearingRef;
  D.EXIF_GPSDestBearing = S.EXIF_GPSDestBearing;
  D.EXIF_GPSDestDistanceRef = S.EXIF_GPSDestDistanceRef;
  D.EXIF_GPSDestDistance = S.EXIF_GPSDestDistance;
  D.EXIF_GPSDateStamp = S.EXIF_GPSDateStamp;
}

int64_t IEFindTIFFHeader(TStream& Stream) {
  const int64_t start = Stream.Position();
  const int64_t size = Stream.Size();
  // The clamp gives an empty buffer when the position is at or past the end, and caps a long
  // stream at 131072 bytes. With size 1000 and position 900 it holds 100 bytes.
  std::vector<uint8_t> buf(size_t(std::clamp<int64_t>(size - start, 0, 131072)));
  // A failed read counts as zero bytes and a short one limits the scan to what arrived, so the
  // buffer's unread tail is not searched.
  const int64_t got = buf.empty() ? 0 : std::max<int64_t>(0, Stream.Read(buf.data(), int64_t(buf.size())));
  // Seeking back before the scan means both return paths below leave the position restored.
  Stream.Seek(start, soBeginning);
  // Every byte offset is tried, with no alignment assumed. A header takes 8 bytes and must lie
  // wholly in the data read: with got 8 only offset 0 is tested, with got 7 none.
  for (int64_t i = 0; i + 8 <= got; ++i) {
    const uint8_t* p = buf.data() + i;
    const bool intel = p[0] == 0x49 && p[1] == 0x49;
    if (!intel && !(p[0] == 0x4D && p[1] == 0x4D)) continue;
    // The marker decides the byte order: 2A 00 after "II" and 00 2A after "MM" both give 42.
    const uint16_t magic = intel ? uint16_t(p[2] | p[3] << 8) : uint16_t(p[2] << 8 | p[3]);
    // Each byte is widened to 32 bits unsigned before shifting, so a top byte of 0x80 or more
    // cannot run into the sign bit of an int.
    const uint32_t first = intel ? (uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24)
                                 : (uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | uint32_t(p[7]));
    // Two equal letters can turn up by chance in binary data, so a mismatch here moves on to the
    // next offset instead of ending the search.
    if (magic != 42 && magic != 0x4F52 && magic != 0x5352) continue;
    // Any offset passes when the stream is larger than 32 bits can count.
    if (size <= int64_t(UINT32_MAX) && int64_t(first) >= size) continue;
    return i;
  }
  // Zero is a valid result, meaning a header right at the starting position, so callers must test
  // for a negative value.
  return -1;
}
