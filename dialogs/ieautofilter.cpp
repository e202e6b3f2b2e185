/*
 * Builds the filter string of an open or save dialog, as pairs of description and pattern
 * separated by "|". It walks the format registry, keeps the entries that can do the job, and adds
 * fixed video entries. For opening, the combined and all-files entries go in front.
 */
#include "dialogs/ieautofilter.h"

#include <cctype>

#include "io/iefileformats.h"

namespace {

std::string Lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string BuildAutoFilter(TIEFilterKind Kind, TMsgLanguage Language) {
  UpdateGIFFormatSupport();
  const bool save = Kind == iefkSave;
  std::string list, combined;
  const int count = IEFileFormatCount();
  for (int i = 0; i < count; ++i) {
    TIEFileFormatInfo* e = IEFileFormatGet(i);
    if (!e || e->Extension.empty()) continue;
    if (save ? !e->WriteFunction.load() : !e->ReadFunction.load()) continue;
    const std::string exts = Lower(e->Extension);
    std::string pattern;
    size_t start = 0;
    bool first = true;
    // The "<=" pairs with start = end + 1: after the last extension start is size + 1, which ends
    // the loop. "jpg;jpeg" becomes "*.jpg;*.jpeg".
    while (start <= exts.size()) {
      size_t end = exts.find(';', start);
      if (end == std::string::npos) end = exts.size();
      const std::string ext = exts.substr(start, end - start);
      start = end + 1;
      if (first) {
        pattern = "*." + ext;
        // Only built-in formats join the combined pattern; a ";" follows unless
        // the entry is the registry's last (also when later ones are skipped).
        if (e->InternalFormat) combined += pattern + (i + 1 < count ? ";" : "");
        first = false;
      } else {
        pattern += ";*." + ext;
      }
    }
    list += "|" + e->FullName + " (" + pattern + ")|" + pattern;
  }
  combined += ";*.avi";
  list += "|" + IEGetMessage(125, Language) + " (*.avi)|*.avi";
  // Drops the leading "|", which the open filter keeps as the separator after "*.*".
  if (save) return list.substr(1);
  combined += ";*.mpg;*.wmv";
  list += "|Mpeg (*.mpeg;*.mpg)|*.mpeg;*.mpg|Windows Media Video (*.wmv)|*.wmv";
  return IEGetMessage(131, Language) + " (" + combined + ")|" + combined + "|" + IEGetMessage(132, Language) +
         " (*.*)|*.*" + list;
}
