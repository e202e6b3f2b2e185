// Clipboard formats registered by name: each name keeps its text and gets a
// stable identifier from 0xC000 up, the same for the same name for the life of
// the process (names differing only in letter case are one format, as on the
// platform). The clipboard itself offers a registered format under the MIME
// type ClipboardFormatMimeType(name).
#pragma once
#include <cstdint>
#include <string>

// The identifier of a named format, registering it on first use; 0 for an empty name.
uint32_t RegisterClipboardFormat(const std::string& name);
// The name registered under an identifier ("" when none).
std::string GetClipboardFormatName(uint32_t id);
// "application/x-" + the name in lower case with blanks as "-":
// "VIZIDAD RAW FORMAT" -> "application/x-vizidad-raw-format".
std::string ClipboardFormatMimeType(const std::string& name);
