// The clipboard-format registry: stable identifiers from 0xC000 by name.
#include <gtest/gtest.h>

#include "platform/base/clipformats.h"

// Registers two names, then looks them up again by name and by identifier; the later checks reuse
// a, so the first registration must come before them.
TEST(ClipboardFormats, NamesKeepTheirIdentifiers) {
  const uint32_t a = RegisterClipboardFormat("LUMARIS TEST FORMAT A");
  const uint32_t b = RegisterClipboardFormat("LUMARIS TEST FORMAT B");
  EXPECT_GE(a, 0xC000u);
  EXPECT_GE(b, 0xC000u);
  EXPECT_NE(a, b);
  EXPECT_EQ(RegisterClipboardFormat("LUMARIS TEST FORMAT A"), a);
  EXPECT_EQ(RegisterClipboardFormat("lumaris test format a"), a);
  // Asked after the lower-case registration, so this also shows that the first spelling is the one
  // kept.
  EXPECT_EQ(GetClipboardFormatName(a), "LUMARIS TEST FORMAT A");
  EXPECT_EQ(GetClipboardFormatName(0x1234), "");
  // Within the range from 0xC000, unlike 0x1234, but not registered here.
  EXPECT_EQ(GetClipboardFormatName(0xFFFF), "");
  // 0 lies below 0xC000, so it cannot be mistaken for an identifier.
  EXPECT_EQ(RegisterClipboardFormat(""), 0u);
}

TEST(ClipboardFormats, MimeTypes) {
  // Each expected type is the name in lower case, spaces turned to hyphens, after
  // "application/x-".
  const std::pair<const char*, const char*> cases[] = {
      {"VIZIDAD RAW FORMAT", "application/x-vizidad-raw-format"},
      {"VIZIDAD VECT", "application/x-vizidad-vect"},
      {"VIZIDAD TEXTMEMO", "application/x-vizidad-textmemo"},
  };
  for (const auto& [name, mime] : cases) EXPECT_EQ(ClipboardFormatMimeType(name), mime);
}
