// The file-type lists of the open and save dialogs, built from the format
// registry: description and pattern pairs separated by "|".
#pragma once
#include <cstdint>
#include <string>

#include "core/zodizevi.h"

enum TIEFilterKind : uint8_t {
  iefkOpen,  // readable formats, after a combined entry and "All Files"
  iefkSave,  // writable formats
};

// The list for a dialog of that kind in the language's texts (UTF-8). Every
// registry entry with extensions that can be read (open) or written (save)
// gives "Name (*.a;*.b)|*.a;*.b", in registry order; the media types close the
// list. The GIF entry is brought up to date with the LZW routines first.
std::string BuildAutoFilter(TIEFilterKind Kind, TMsgLanguage Language);
