// The "VIZIDAD TEXTMEMO" clipboard block as paste reads it: the parser accepts
// only a block of n characters, a zero and n records, and every record it
// gives back is safe to use; an accepted block is built again from what was
// read and parses to the same characters and formats.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "views/ietextformat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u32string chars;
  std::vector<TIETextFormat> formats;
  if (!IEParseTextMemoBlock(data, size, chars, formats)) {
    if (!chars.empty() || !formats.empty()) std::abort();
    return 0;
  }
  if (chars.size() != formats.size() || size != chars.size() * (kIETextFormatSize + 1) + 1) std::abort();
  TIETextMemo memo;
  memo.Text = chars;
  for (const TIETextFormat& f : formats) {
    if (f.BrushStyle > 7 || f.Alignment > 3 || f.Style > 15 || f.Height == 0 || f.Height > kIETextMaxFontHeight ||
        f.Height < -kIETextMaxFontHeight)
      std::abort();
    memo.FormatIndexes.push_back(memo.Formats.Register(f));
  }
  IENormalizeTextMemo(memo, TIETextFormat());
  if (chars.empty()) return 0;
  std::vector<uint8_t> again;
  if (!IEBuildTextMemoBlock(memo, 0, chars.size(), TIETextFormat(), again)) std::abort();
  std::u32string chars2;
  std::vector<TIETextFormat> formats2;
  if (!IEParseTextMemoBlock(again.data(), again.size(), chars2, formats2) || chars2 != chars) std::abort();
  for (size_t k = 0; k < formats.size(); ++k)
    if (!formats2[k].SameFormat(formats[k])) std::abort();
  return 0;
}
