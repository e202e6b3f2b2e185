// Format detection: the file type of a stream from its first bytes, and of a
// file from its content checked against its extension. Detection never raises
// and never moves the caller's stream.
#pragma once
#include <string>

#include "io/iefileformats.h"
#include "platform/base/stream.h"

// The file type number of the stream's content from its position on, or 0 when
// nothing matched. In this order: the 12-byte stream headers ("JFIF", "GIF",
// "PCX2", the older "PCX" header, "BM", a PCX header, "TIFF"), then the format
// recognisers (HD Photo, TIFF that is not camera raw, PNG, DICOM, ICO, CUR,
// TGA, PBM/PGM/PPM, JP2, J2K, AVI, DCX, WMF, EMF, PSD, vector objects, layers,
// layers with objects, a JPEG start-of-image within the search window), the
// recognisers of run-time registry entries in registration order, and camera
// raw last. Every test starts at the entry position; a test that needs more
// bytes than remain is skipped; an exception ends the tests with 0. The
// position on return equals the position on entry.
TIEFileFormatId FindStreamFormat(TStream& Stream);

// "RIFF", a length, "AVI ": true. Position restored.
bool IsAVIStream(TStream& Stream);

// The file type of a file (UTF-8 name) by its content, then by its extension:
// a camera raw extension turns TIFF content into camera raw; the extension of a
// run-time registry entry gives that entry's type whatever the content is;
// with VerifyExtension, content whose type differs from the extension's entry
// gives 0, except that icon and cursor content take the type of an icon or
// cursor extension. 0 for an empty name, a missing file, a folder, anything
// that is not a regular file, and a file that cannot be read.
TIEFileFormatId FindFileFormat(const std::string& FileName, bool VerifyExtension);
// Both answers of FindFileFormat from one reading of the file: without the
// extension's verification, and (in `verified`) with it.
TIEFileFormatId FindFileFormatBoth(const std::string& FileName, TIEFileFormatId& verified);

// True when the registry entry of the name's extension exists and can be read;
// the file itself is not opened.
bool IsKnownFormat(const std::string& FileName);
