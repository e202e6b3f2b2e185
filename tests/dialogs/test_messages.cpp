// The message table after the family start-up (21 languages, each text
// writable in its language's code page, no row left untranslated), lookups
// with the system language, and the open and save dialogs' file-type lists
// built from the format registry.
#include <gtest/gtest.h>

#include <iconv.h>

#include <array>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/iefiletypes.h"
#include "core/zodizevi.h"
#include "dialogs/ieautofilter.h"
#include "dialogs/iewords.h"
#include "formats/iewic.h"
#include "io/iefileformats.h"
#include "startup/iestartup.h"

namespace {

// One expected row of the message table. The order of texts is tied to the ids array in
// RowsAfterStartUp, so a change to one needs the same change in the other.
struct LanguageInfo {
  TMsgLanguage language;
  const char* codePage;  // glibc iconv name
  int equalToEnglish;    // the rows the language shares with English, at most
  const char* texts[4];  // messages 0, 4, 131 and 132
};

const LanguageInfo kLanguages[] = {
    {msEnglish, "CP1252", 146, {"Preview", "Cancel", "Common Graphic Files", "All Files"}},
    {msItalian, "CP1252", 16, {"Anteprima", "Annulla", "File grafici comuni", "Tutti"}},
    {msGerman, "CP1252", 25, {"Vorschau", "Abbrechen", "Allgemeine Bilddateien", "Alle Dateien"}},
    {msSpanish, "CP1252", 26, {"Vista Previa", "Cancelar", "Common Graphic Files", "All Files"}},
    {msFrench, "CP1252", 31, {"Prévisualisation", "Annuler", "Common Graphic Files", "All Files"}},
    {msPortuguese, "CP1252", 29, {"Visualizar", "Cancelar", "Common Graphic Files", "All Files"}},
    {msGreek, "CP1253", 29, {"Προεπισκόπηση", "Άκυρο", "Common Graphic Files", "All Files"}},
    {msRussian, "CP1251", 22, {"Просмотр", "Отмена", "Common Graphic Files", "All Files"}},
    {msDutch, "CP1252", 31, {"Voorbeeld", "Annuleren", "Common Graphic Files", "All Files"}},
    {msSwedish, "CP1252", 34, {"Granska", "Avbryt", "Common Graphic Files", "All Files"}},
    {msPolish, "CP1250", 15, {"Podgląd", "Anuluj", "Pliki graficzne", "Wszystkie pliki"}},
    {msJapanese, "CP932", 23, {"プレビュー", "キャンセル", "共通のイメージファイル", "すべてのファイル"}},
    {msCzech, "CP1250", 20, {"Náhled", "Storno", "Grafické soubory", "Všechny soubory"}},
    {msFinnish, "CP1252", 13, {"Esikatselu", "Peruuta", "Yleisimmät grafiikkatiedostot", "Kaikki tiedostot"}},
    {msFarsi, "CP1256", 7, {"پيش نمايش", "انصراف", "فايلهاي گرافيكي عمومي", "همه فايلها"}},
    {msChinese, "CP936", 15, {"预览", "取消", "一般图像文件", "所有文件"}},
    {msChineseTraditional, "CP936", 15, {"預覽", "取消", "一般圖像文件", "所有文件"}},
    {msDanish, "CP1252", 39, {"Visning", "Annuller", "Grafik Filer", "Alle Filer"}},
    {msTurkish, "CP1254", 6, {"Önizleme", "İptal", "Genel Grafik Dosyaları", "Bütün Dosyalar"}},
    {msKorean, "CP949", 8, {"미리보기", "취소", "보통 이미지 파일", "모든 파일"}},
    {msHungarian, "CP1250", 13, {"Előnézet", "Mégsem", "Ált. grafikai fájlok", "Minden fálj"}},
};

// The stored entry itself: an explicit language falls back to English, so
// the raw row is read through msSystem with the row forced.
std::string Stored(TMsgLanguage language, int id) {
  // The override is shared by the whole process, so it is set just for this one read and put back
  // before returning. Otherwise later msSystem lookups would keep answering in this language.
  IEOverrideSystemMessageLanguage(language);
  std::string s = IEGetMessage(id, msSystem);
  IEOverrideSystemMessageLanguage(msSystem);
  return s;
}

// True when the UTF-8 text converts to the code page without loss.
bool Encodable(const std::string& text, const char* codePage) {
  // iconv_open takes the target first and the source second. An unknown code page gives -1, which
  // counts as not encodable, so a misspelt name in kLanguages fails the test instead of passing
  // unnoticed.
  iconv_t cd = iconv_open(codePage, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string in = text;
  // Four bytes per input byte plus 16 rules out a failure for lack of room, so an error from iconv
  // concerns the text itself. "Önizleme" is 9 bytes in UTF-8 and gets 52, though CP1254 needs 8.
  std::vector<char> out(text.size() * 4 + 16);
  char* src = in.data();
  char* dst = out.data();
  size_t inLeft = in.size(), outLeft = out.size();
  const size_t r = iconv(cd, &src, &inLeft, &dst, &outLeft);
  iconv_close(cd);
  return r != static_cast<size_t>(-1) && inLeft == 0;
}

// Empty items between separators are kept, so descriptions and patterns stay in step: "a||b" gives
// "a", "" and "b". An empty string gives no parts at all.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) parts.push_back(part);
  // getline reports no field after a final separator. Without this line "a|" would give one part
  // instead of "a" and "".
  if (!s.empty() && s.back() == sep) parts.push_back("");
  return parts;
}

TEST(MessageTable, RowsAfterStartUp) {
  for (int id = 0; id < IEMessageCount; ++id) {
    // This holds where the environment's locale leads to English, so the test needs to run under
    // such a locale.
    EXPECT_EQ(Stored(msSystem, id), Stored(msEnglish, id));  // forcing msSystem reads the environment's row
  }
  for (const LanguageInfo& l : kLanguages) {
    SCOPED_TRACE(l.codePage + std::string(" row ") + std::to_string(l.language));
    int equal = 0;
    for (int id = 0; id < IEMessageCount; ++id) {
      const std::string text = Stored(l.language, id);
      // This Polish row is stored empty. It skips the checks below, and
      // LookupsWithTheSystemLanguage shows what callers get for it.
      if (l.language == msPolish && id == 123) {
        EXPECT_EQ(text, "");
        continue;
      }
      EXPECT_FALSE(text.empty()) << id;
      EXPECT_TRUE(Encodable(text, l.codePage)) << id << " " << text;
      // The comparison adds 1 for a text identical to the English one. Rows that lost their
      // translation push the sum over the limit, which for Farsi is 7 + 5 = 12.
      equal += text == IEEnglishMessage(id);
    }
    // Words spelt alike may add a few to the rows the language keeps in English.
    EXPECT_LE(equal, l.equalToEnglish + 5);
    // These lookups name the language directly, unlike Stored, so they take the path with the
    // English fallback.
    const int ids[4] = {0, 4, 131, 132};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(IEGetMessage(ids[i], l.language), l.texts[i]) << ids[i];
  }
  for (int id = 0; id < IEMessageCount; ++id) {
    // The msUser row is empty after start-up, and a lookup through msSystem returns it as it is,
    // without the English text.
    IEOverrideSystemMessageLanguage(msUser);
    EXPECT_EQ(IEGetMessage(id, msSystem), "") << id;
  }
  IEOverrideSystemMessageLanguage(msSystem);
  EXPECT_EQ(IEGetMessage(0, msJapanese), "プレビュー");
}

TEST(MessageTable, LookupsWithTheSystemLanguage) {
  // Asked for by name, the empty Polish row gives the English "Rate". The first case below reaches
  // the same row through the system language and gets the empty text.
  EXPECT_EQ(IEGetMessage(123, msPolish), "Rate");
  struct Case {
    const char* locale;
    int id;
    const char* text;
  } cases[] = {{"pl_PL.UTF-8", 123, ""},
               {"de_DE.UTF-8", 131, "Allgemeine Bilddateien"},
               {"zh_TW", 0, "預覽"},
               {"zh_HK", 0, "Preview"},
               {"zh_CN.UTF-8", 0, "预览"},
               {"fa_IR", 4, "انصراف"},
               {"C", 0, "Preview"}};
  for (const Case& c : cases) {
    // Forcing the language derived from the name tests the mapping without touching the process's
    // locale. For Chinese the region decides: zh_TW and zh_CN have their own rows, while zh_HK
    // ends up with English.
    IEOverrideSystemMessageLanguage(IELanguageFromLocaleName(c.locale));
    EXPECT_EQ(IEGetMessage(c.id, msSystem), c.text) << c.locale;
  }
  IEOverrideSystemMessageLanguage(msSystem);
}

TEST(MessageTable, RestartGivesTheSameTable) {
  auto snapshot = [] {
    std::vector<std::string> all;
    for (int l = 0; l < IELanguageCount; ++l)
      for (int id = 0; id < IEMessageCount; ++id) all.push_back(Stored(static_cast<TMsgLanguage>(l), id));
    return all;
  };
  const std::vector<std::string> before = snapshot();
  // The depth is read once, before the loops, so that both run equally often and later tests find
  // the same number of start-ups in force.
  const int depth = IEStartupCount();
  for (int i = 0; i < depth; ++i) IEFinalize();
  for (int i = 0; i < depth; ++i) IEInitialize();
  EXPECT_EQ(snapshot(), before);
}

// Here a format is represented by one pattern: TIFF appears as "*.tif" alone, while its own entry
// further down the list has six.
const char kCombined[] =
    "*.tif;*.gif;*.jpg;*.pcx;*.bmp;*.ico;*.cur;*.png;*.dcm;*.wmf;*.emf;*.tga;*.pxm;*.wbmp;*.jp2;*.j2k;*.dcx;*.crw;"
    "*.psd;*.iev;*.lyr;*.all";

TEST(AutoFilter, OpenList) {
  const bool hdp = IEWICAvailable();
  // The registry's last entry joins the combined pattern without a ";".
  const std::string combined = std::string(kCombined) + (hdp ? ";*.wdp" : "") + ";*.avi;*.mpg;*.wmv";
  const std::string open = BuildAutoFilter(iefkOpen, msEnglish);
  const std::string head = "Common Graphic Files (" + combined + ")|" + combined +
                           "|All Files (*.*)|*.*|TIFF Bitmap (*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif)|"
                           "*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif|CompuServe Bitmap (*.gif)|*.gif|";
  EXPECT_EQ(open.substr(0, head.size()), head);
  // Descriptions sit at even indexes and their patterns at the odd ones after them. Parts 0 to 3
  // are the combined entry and "All Files", so single formats start at 4.
  const std::vector<std::string> parts = Split(open, '|');
  ASSERT_GE(parts.size(), 6u);
  EXPECT_EQ(parts[1].find(";;"), std::string::npos);
  // PostScript and PDF are offered for saving, as SaveList checks, but must not appear among the
  // formats to open.
  EXPECT_EQ(open.find("PostScript"), std::string::npos);
  EXPECT_EQ(open.find("Adobe PDF"), std::string::npos);
  EXPECT_EQ(open.find("Raw Bitmap"), std::string::npos);
  EXPECT_EQ(open.find("Microsoft HD Photo (*.wdp;*.hdp)") != std::string::npos, hdp);
  // The order is compared just when the entry exists, since a missing one gives npos and the check
  // would then pass without proving anything.
  if (hdp) {
    EXPECT_LT(open.find("Layers and objects"), open.find("Microsoft HD Photo"));
  }
  const std::string tail =
      "|Video for Windows (*.avi)|*.avi|Mpeg (*.mpeg;*.mpg)|*.mpeg;*.mpg|Windows Media Video (*.wmv)|*.wmv";
  EXPECT_EQ(open.substr(open.size() - tail.size()), tail);
  // Every pattern of a format leads back to a readable entry.
  for (size_t i = 4; i + 1 < parts.size(); i += 2) {
    for (const std::string& item : Split(parts[i + 1], ';')) {
      if (item == "*.avi" || item == "*.mpeg" || item == "*.mpg" || item == "*.wmv") continue;
      // Dropping the "*" turns "*.tif" into ".tif" for the lookup. The video patterns were skipped
      // above because they are not looked up in the registry.
      TIEFileFormatInfo* e = FindFileFormatInfoByExtension(item.substr(1));
      ASSERT_NE(e, nullptr) << item;
      EXPECT_NE(e->ReadFunction.load(), nullptr) << item;
    }
  }

  const std::string german = BuildAutoFilter(iefkOpen, msGerman);
  // rfind with position 0 can match just at the start, so this is a test for a prefix.
  EXPECT_EQ(german.rfind("Allgemeine Bilddateien (", 0), 0u);
  EXPECT_NE(german.find("|Alle Dateien (*.*)|*.*"), std::string::npos);
}

TEST(AutoFilter, SaveList) {
  const std::string save = BuildAutoFilter(iefkSave, msEnglish);
  EXPECT_EQ(save.rfind("TIFF Bitmap (*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif)|", 0), 0u);
  EXPECT_NE(save.find("|PostScript Level 2 (*.ps;*.eps)|*.ps;*.eps|"), std::string::npos);
  EXPECT_NE(save.find("|Adobe PDF (*.pdf)|*.pdf|"), std::string::npos);
  // These can be opened but not saved, so of the video types AVI alone remains. The save list also
  // has no "All Files" entry, and its format pairs therefore start at index 0.
  for (const char* missing : {"*.cur", "*.wmf", "*.emf", "*.dcm", "*.crw", "*.mpg", "*.wmv", "All Files"})
    EXPECT_EQ(save.find(missing), std::string::npos) << missing;
  const std::string tail = "|Video for Windows (*.avi)|*.avi";
  EXPECT_EQ(save.substr(save.size() - tail.size()), tail);
  const std::vector<std::string> parts = Split(save, '|');
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    for (const std::string& item : Split(parts[i + 1], ';')) {
      if (item == "*.avi") continue;
      TIEFileFormatInfo* e = FindFileFormatInfoByExtension(item.substr(1));
      ASSERT_NE(e, nullptr) << item;
      EXPECT_NE(e->WriteFunction.load(), nullptr) << item;
    }
  }
}

TEST(AutoFilter, GifFollowsTheLzwRoutines) {
  // The routines are global, so they are saved here and put back before the checks. The lists
  // built in between are kept as strings, and the last two expectations show that GIF returns
  // without being registered again.
  const TGIFLZWDecompressProc decompress = IEGIFLZWDecompressProc.load();
  const TGIFLZWCompressProc compress = IEGIFLZWCompressProc.load();
  IEGIFLZWDecompressProc.store(nullptr);
  IEGIFLZWCompressProc.store(nullptr);
  const std::string open = BuildAutoFilter(iefkOpen, msEnglish);
  const std::string save = BuildAutoFilter(iefkSave, msEnglish);
  IEGIFLZWDecompressProc.store(decompress);
  IEGIFLZWCompressProc.store(compress);
  EXPECT_EQ(open.find("gif"), std::string::npos);
  EXPECT_EQ(save.find("gif"), std::string::npos);
  EXPECT_NE(BuildAutoFilter(iefkOpen, msEnglish).find("*.tif;*.gif;*.jpg"), std::string::npos);
  EXPECT_NE(BuildAutoFilter(iefkSave, msEnglish).find("CompuServe Bitmap (*.gif)|*.gif"), std::string::npos);
}

// It is never meant to run: its non-null address is what makes the entry below count as readable.
void NoRead(TStream&, TIEBitmap*, TIOParamsVals&, TIOProgressRecord&, bool) {}

TEST(AutoFilter, RunTimeEntryAppendedLast) {
  constexpr TIEFileFormatId kType = 230;
  // The extensions are given in upper case without wildcards, and the list shows them as
  // "*.plg;*.plug". The null after the read function leaves the format without a writer.
  IEFileFormatAdd(std::make_unique<TIEFileFormatInfo>(kType, "Plug Format", "PLG;PLUG", false, iedpNone, &NoRead,
                                                      nullptr, nullptr));
  const std::string open = BuildAutoFilter(iefkOpen, msEnglish);
  const std::string save = BuildAutoFilter(iefkSave, msEnglish);
  // The entry is removed before the checks, so other tests see the registry as it was even when
  // one fails here.
  IEFileFormatRemove(kType);
  const std::vector<std::string> parts = Split(open, '|');
  // The new entry is last in the registry but stays out of the combined pattern. The ";" after the
  // entry before it therefore meets the ";" that precedes "*.avi", which gives the doubled
  // separator.
  EXPECT_NE(parts[1].find(";;*.avi"), std::string::npos) << parts[1];
  EXPECT_EQ(parts[1].find("plg"), std::string::npos);
  EXPECT_NE(open.find("|Plug Format (*.plg;*.plug)|*.plg;*.plug|Video for Windows"), std::string::npos);
  EXPECT_EQ(save.find("Plug Format"), std::string::npos);  // it cannot write
}

}  // namespace
