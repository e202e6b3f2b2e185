// The I/O unit's start-up and shut-down, its own globals, and the frame
// counts of multi-image files.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

// The largest side, in pixels, of an imported metafile (8000 after start-up).
extern std::atomic<int32_t> IEMetafileMaxSize;

// Sets the unit's globals in order: the four LZW codec routines, the
// temporary-folder override cleared, the format registry, the colour-conversion
// routine and the colour-management switch (off), the plug-in list and the
// record's ICC accessor, the quantizer settings (-1, -1), the CMYK-profile
// switch (on), the metafile limit. Called by the family start-up.
void VizidAdIOInit();
// Frees the built-in CMYK transforms, the plug-ins and their list and the
// registry, and clears the unit's text globals (temporary-folder override,
// debug log name), so a later VizidAdIOInit starts afresh.
void VizidAdIOFree();

// Frame counts for the open dialog's frame strips. The GIF count is 0 when the
// file cannot be read; the TIFF, DCX and icon counts raise the open error of a
// file that cannot be opened. Only regular files are opened: anything else
// (a named pipe, a device) counts as a file that cannot be read.
int GIFFileImageCount(const std::string& FileName);
int TIFFFileImageCount(const std::string& FileName);
int DCXFileImageCount(const std::string& FileName);
int ICOFileImageCount(const std::string& FileName);
