// The desktop's icon for any file, folder or missing path, as plain pixels:
// the type is found from the name and the content (MIME database), the icon
// from the icon theme, rendered at the large-icon size. Nothing but the type
// is taken from the file; no thumbnailer ever runs.
//
// Threads: icons are rendered on the GUI thread only (icons and pixmaps
// belong to it) and kept per type. Any thread may ask: a type not yet kept
// gives the generic file icon at once and the GUI thread is asked, without
// waiting, to render the type's own icon for later calls.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The pixels of an icon: non-premultiplied 32-bit pixels, four bytes each
// (blue, green, red, alpha), top row first, Width * 4 bytes a row.
struct TIEIconImage {
  int32_t Width = 0;
  int32_t Height = 0;
  std::vector<uint8_t> Pixels;
};
// What stands for an icon handle: shared, never changed once made.
using TIEIconHandle = std::shared_ptr<const TIEIconImage>;

// The large-icon size.
constexpr int32_t IEShellIconSize = 32;

// The icon for the named file (UTF-8 path). Never null: without an icon theme,
// without an icon for the type, or without a GUI, the generic file icon, or
// else a drawn blank page.
TIEIconHandle GetShellFileIcon(const std::string& FileName);
// The drawn blank page (the last resort of GetShellFileIcon).
TIEIconHandle ShellBlankPageIcon();
// Forgets the icons kept so far (after the icon theme changed).
void ShellIconCacheClear();
