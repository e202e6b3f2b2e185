/*
 * Builds the indirect objects of a PDF as a tree of typed nodes and serialises them to a stream. A
 * caller creates the catalog on an empty table, adds its pages, then creates the page tree, since
 * references need the numbers given on entering the table. Header, objects and trailer are then
 * written in that order. The two last steps share each object's Position: writing the objects
 * records it, and the cross-reference table lists it. Containers write their children recursively,
 * and an ownership count catches a non-shared child placed twice.
 */
#include "core/iepdf.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

void PdfPut(TStream& s, const std::string& text) {
  if (!text.empty()) s.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

const char kHex[] = "0123456789ABCDEF";

// Trailing zeros and a bare point go; "-0" is 0.
std::string TrimNumber(std::string t) {
  // Without a point the zeros are significant: "100" must not shrink to "1".
  if (t.find('.') != std::string::npos) {
    while (!t.empty() && t.back() == '0') t.pop_back();
    if (!t.empty() && t.back() == '.') t.pop_back();
  }
  // A tiny negative such as -1e-12 is formatted as "-0.0000000000" and arrives here as "-0".
  if (t == "-0" || t.empty()) t = "0";
  return t;
}

// Decodes UTF-8 into UTF-16 code units; a byte that starts no valid sequence
// stands for the Latin-1 character of the same value.
std::vector<uint16_t> Utf8ToUtf16(const std::string& s) {
  std::vector<uint16_t> out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t c = p[i];
    uint32_t cp = c;
    size_t len = 1;
    // The bounds check comes first, so a sequence cut off at the end of the string fails here
    // instead of reading past it.
    auto cont = [&](size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
    // Lead bytes 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF && cont(1)) {
      cp = ((c & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
      cp = ((c & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
      // Overlong forms and surrogate values are refused; len stays 1, so only the lead byte is
      // consumed and the following bytes are decoded afresh.
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) len = 3;
      else cp = c;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      cp = ((c & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu);
      if (cp >= 0x10000 && cp <= 0x10FFFF) len = 4;
      else cp = c;
    }
    // Beyond 16 bits a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, giving 0xD800 +
    // 0x3D = D83D and 0xDC00 + 0x200 = DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<uint16_t>(cp));
    }
    i += len;
  }
  return out;
}

// '#' is listed because it introduces an escape: left plain, a name "A#42" would be read back as
// "AB".
bool IsNameDelimiter(uint8_t c) {
  return c == '#' || c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
         c == '}' || c == '/' || c == '%';
}

// A non-shared child gets one owner; a second non-shared container would free it twice.
void Adopt(TIEPDFObject* child, int& owners) {
  if (child->Shared) return;
  // The count is never lowered, because Set, Remove and the destructors delete a non-shared child
  // rather than hand it back.
  assert(owners == 0 && "a PDF object held by two containers must be Shared");
  ++owners;
}

}  // namespace

std::string IEPDFNumberText(double v) {
  if (!std::isfinite(v)) {
    assert(false && "a PDF number must be finite");
    return "0";
  }
  if (v == 0) return "0";
  char buf[64];
  const double mag = std::fabs(v);
  if (mag < 1e4) {
    // At most 4 integer digits: 10 decimals keep within 15 significant digits.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 10);
    return TrimNumber(std::string(buf, r.ptr));
  }
  // 15 significant digits, then spelled out without an exponent.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
  // Example: 123456.789 becomes "1.23456789000000e+05", so digits is "123456789000000" and
  // intDigits is 6; the point goes after the sixth digit and trimming leaves "123456.789".
  const std::string sci(buf, r.ptr);
  const size_t e = sci.find('e');
  const int exponent = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (size_t i = 0; i < e; ++i)
    if (sci[i] >= '0' && sci[i] <= '9') digits += sci[i];
  std::string text = v < 0 ? "-" : "";
  const int intDigits = exponent + 1;  // exponent >= 4 here
  // The 15 digits end before the units place, so zeros fill the gap: 1e20 has 21 integer digits
  // and gets 6 zeros.
  if (intDigits >= static_cast<int>(digits.size())) {
    text += digits + std::string(static_cast<size_t>(intDigits) - digits.size(), '0');
  } else {
    text += digits.substr(0, static_cast<size_t>(intDigits)) + "." + digits.substr(static_cast<size_t>(intDigits));
  }
  return TrimNumber(text);
}

std::string IEPDFNameText(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  // The unsigned type matters: a negative char would index kHex out of bounds for bytes above
  // 0x7F.
  for (unsigned char c : name) {
    if (c < '!' || c > '~' || IsNameDelimiter(c)) {
      out += '#';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// ---- Kinds ----

void TIEPDFRefObject::Write(TStream& s) {
  // Like the other Write methods, this records where the value itself starts; for objects in the
  // table, IEPDFWriteObjects later replaces it with the start of the "obj" line.
  Position = s.Position();
  PdfPut(s, std::to_string(Number) + " " + std::to_string(Generation) + " R");
}

void TIEPDFBooleanObject::Write(TStream& s) {
  Position = s.Position();
  PdfPut(s, Value ? "true" : "false");
}

void TIEPDFNumericObject::Write(TStream& s) {
  Position = s.Position();
  PdfPut(s, IEPDFNumberText(Value));
}

void TIEPDFStringObject::Write(TStream& s) {
  Position = s.Position();
  // Without Text, high bytes go out unchanged in the literal form below, which suits binary
  // strings.
  const bool wide = Text && std::any_of(Value.begin(), Value.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x7E;
  });
  std::string out;
  if (wide) {
    // FEFF is the byte order mark that tells a reader the string is UTF-16BE. The UTF-8 bytes C3
    // A9 come out as <FEFF00E9>; hex digits need no escaping.
    out = "<FEFF";
    for (uint16_t u : Utf8ToUtf16(Value)) {
      out += kHex[(u >> 12) & 15];
      out += kHex[(u >> 8) & 15];
      out += kHex[(u >> 4) & 15];
      out += kHex[u & 15];
    }
    out += '>';
    PdfPut(s, out);
    return;
  }
  out.reserve(Value.size() + 2);
  out += '(';
  for (char c : Value) {
    // A bare parenthesis could end or unbalance the literal, a backslash would start an escape,
    // and a raw carriage return would be read back as a line feed.
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '(': out += "\\("; break;
      case ')': out += "\\)"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  out += ')';
  PdfPut(s, out);
}

void TIEPDFNameObject::Write(TStream& s) {
  Position = s.Position();
  PdfPut(s, "/" + IEPDFNameText(Value));
}

TIEPDFArrayObject::~TIEPDFArrayObject() {
  for (auto it = fItems.rbegin(); it != fItems.rend(); ++it)
    if (!(*it)->Shared) delete *it;
}

void TIEPDFArrayObject::Add(TIEPDFObject* item) {
  Adopt(item, item->fOwners);
  fItems.push_back(item);
}

void TIEPDFArrayObject::Write(TStream& s) {
  Position = s.Position();
  PdfPut(s, "[");
  for (TIEPDFObject* item : fItems) {
    item->Write(s);
    // The separator keeps neighbouring tokens apart: without it the numbers 1 and 2 would read as
    // 12. The one left before the bracket is harmless whitespace.
    PdfPut(s, " ");
  }
  PdfPut(s, "]");
}

TIEPDFDictionaryObject::~TIEPDFDictionaryObject() {
  for (auto it = fItems.rbegin(); it != fItems.rend(); ++it)
    if (!it->second->Shared) delete it->second;
}

// Does not look for an existing key: a duplicate is stored and written as well, while Get, Set and
// Remove reach only the first. Use Set where the key may already be there.
void TIEPDFDictionaryObject::Add(const std::string& key, TIEPDFObject* value) {
  Adopt(value, value->fOwners);
  fItems.emplace_back(key, value);
}

void TIEPDFDictionaryObject::Set(const std::string& key, TIEPDFObject* value) {
  for (auto& entry : fItems) {
    if (entry.first != key) continue;
    // Storing the same pointer again must stop here; going on would count a second owner and then
    // delete the very value being kept.
    if (entry.second == value) return;
    Adopt(value, value->fOwners);
    if (!entry.second->Shared) delete entry.second;
    entry.second = value;
    return;
  }
  Add(key, value);
}

bool TIEPDFDictionaryObject::Remove(const std::string& key) {
  for (auto it = fItems.begin(); it != fItems.end(); ++it) {
    if (it->first != key) continue;
    // The pointer is saved first because erase invalidates the iterator.
    TIEPDFObject* value = it->second;
    fItems.erase(it);
    if (!value->Shared) delete value;
    return true;
  }
  return false;
}

TIEPDFObject* TIEPDFDictionaryObject::Get(const std::string& key) const {
  for (const auto& entry : fItems)
    if (entry.first == key) return entry.second;
  return nullptr;
}

void TIEPDFDictionaryObject::Write(TStream& s) {
  Position = s.Position();
  PdfPut(s, "<< ");
  for (const auto& entry : fItems) {
    PdfPut(s, "/" + IEPDFNameText(entry.first) + " ");
    entry.second->Write(s);
    PdfPut(s, "\n");
  }
  PdfPut(s, ">>");
}

TIEPDFStreamObject::TIEPDFStreamObject() : fDictionary(std::make_unique<TIEPDFDictionaryObject>()) {
  // Placing the entry now fixes it as the first key; Write later replaces its value in place.
  fDictionary->Add("Length", new TIEPDFNumericObject(0));
}

// Null data or a size of zero or less gives an empty stream object. The caller owns the result
// until it goes into a table or container.
TIEPDFStreamObject* TIEPDFStreamObject::CreateFromBuffer(const void* data, int64_t size) {
  auto* s = new TIEPDFStreamObject();
  if (data && size > 0) {
    const auto* p = static_cast<const uint8_t*>(data);
    s->fData.assign(p, p + size);
  }
  return s;
}

TIEPDFStreamObject::~TIEPDFStreamObject() = default;

void TIEPDFStreamObject::SetSourceStream(std::unique_ptr<TStream> source) {
  fData.clear();
  fData.shrink_to_fit();
  fSource = std::move(source);
}

int64_t TIEPDFStreamObject::DataSize() const {
  // A source takes precedence over bytes in memory, so anything put into Data() after
  // SetSourceStream is neither counted nor written.
  return fSource ? fSource->Size() : static_cast<int64_t>(fData.size());
}

void TIEPDFStreamObject::Write(TStream& s) {
  Position = s.Position();
  const int64_t size = DataSize();
  // Data() lets callers change the bytes at any time, so the length is refreshed on each write,
  // and before the dictionary, which precedes the data.
  fDictionary->Set("Length", new TIEPDFNumericObject(static_cast<double>(size)));
  fDictionary->Write(s);
  PdfPut(s, "\nstream\n");
  if (fSource) {
    // Rewinding makes the copy start at the first byte wherever the source was left, and lets the
    // object be written more than once.
    fSource->SetPosition(0);
    // At most 1 MiB is held at a time: a 2.5 MiB source is copied as 1, 1 and 0.5 MiB. For an
    // empty source the block is empty and the loop does not run.
    std::vector<uint8_t> block(static_cast<size_t>(std::min<int64_t>(size, 1 << 20)));
    int64_t left = size;
    while (left > 0) {
      const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(block.size()));
      fSource->ReadBuffer(block.data(), n);
      s.WriteBuffer(block.data(), n);
      left -= n;
    }
  } else if (!fData.empty()) {
    s.WriteBuffer(fData.data(), static_cast<int64_t>(fData.size()));
  }
  // The newline before the keyword is a separator and is not counted in "Length".
  PdfPut(s, "\nendstream");
}

// ---- Document ----

void IEPDFAddObject(TIEPDFObjectTable& table, TIEPDFObject* object) {
  // The size after appending is the number, so the first object gets 1. Add an object only once,
  // and do not reorder the table: the trailer lists offsets by place, and IEPDFFreeObjects deletes
  // every entry.
  table.push_back(object);
  object->ObjectNumber = static_cast<int32_t>(table.size());
}

TIEPDFDictionaryObject* IEPDFCreateCatalog(TIEPDFObjectTable& table) {
  auto* catalog = new TIEPDFDictionaryObject();
  catalog->Add("Type", new TIEPDFNameObject("Catalog"));
  IEPDFAddObject(table, catalog);
  return catalog;
}

TIEPDFDictionaryObject* IEPDFCreatePages(TIEPDFObjectTable& table, std::vector<TIEPDFDictionaryObject*>& pages) {
  auto* node = new TIEPDFDictionaryObject();
  // The node is numbered before the loop because each page's Parent refers to that number. The
  // pages must already be in the table for the same reason.
  IEPDFAddObject(table, node);
  node->Add("Type", new TIEPDFNameObject("Pages"));
  auto* kids = new TIEPDFArrayObject();
  for (TIEPDFDictionaryObject* page : pages) {
    kids->Add(new TIEPDFRefObject(page->ObjectNumber, 0));
    page->Set("Parent", new TIEPDFRefObject(node->ObjectNumber, 0));
  }
  node->Add("Kids", kids);
  node->Add("Count", new TIEPDFNumericObject(static_cast<double>(pages.size())));
  // If no catalog was created first, the node itself is at the front; the comparison keeps it from
  // getting a Pages entry that points to itself.
  if (!table.empty())
    if (auto* catalog = dynamic_cast<TIEPDFDictionaryObject*>(table.front()); catalog && catalog != node)
      catalog->Set("Pages", new TIEPDFRefObject(node->ObjectNumber, 0));
  return node;
}

TIEPDFDictionaryObject* IEPDFAddPage(TIEPDFObjectTable& table, std::vector<TIEPDFDictionaryObject*>& pages,
                                     TIEPDFDictionaryObject* resources, int32_t contentsNumber,
                                     TIEPDFObject* mediaBox) {
  auto* page = new TIEPDFDictionaryObject();
  page->Add("Type", new TIEPDFNameObject("Page"));
  // Held by reference, so several pages can use one dictionary; it must already be in the table,
  // or its number would still be 0.
  if (resources) page->Add("Resources", new TIEPDFRefObject(resources->ObjectNumber, 0));
  // Held directly, so the page frees it unless it is Shared; one box used for several pages must
  // be Shared.
  if (mediaBox) page->Add("MediaBox", mediaBox);
  page->Add("Contents", new TIEPDFRefObject(contentsNumber, 0));
  IEPDFAddObject(table, page);
  pages.push_back(page);
  return page;
}

void IEPDFWriteHeader(TStream& s) {
  // The second line is a comment of bytes above 0x7F, which makes transfer tools treat the file as
  // binary.
  static const uint8_t kHeader[] = {'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n', '%', 0xC8, 0xD2, 0xF0, 0xFE, '\n'};
  s.WriteBuffer(kHeader, sizeof kHeader);
}

void IEPDFWriteObjects(TStream& s, TIEPDFObjectTable& table) {
  for (TIEPDFObject* object : table) {
    const int64_t at = s.Position();
    PdfPut(s, std::to_string(object->ObjectNumber) + " 0 obj\n");
    object->Write(s);
    PdfPut(s, "\nendobj\n");
    // Must follow Write, which sets Position past the "obj" line. With the 15-byte header at
    // offset 0, object 1 starts at 15, its Write records 23, and this restores 15.
    object->Position = at;
  }
}

void IEPDFWriteTrailer(TStream& s, TIEPDFObjectTable& table, TIEPDFDictionaryObject* info) {
  const int64_t start = s.Position();
  // Entry 0 is the head of the free list, hence the extra one: 5 objects give "0 6". The text is
  // gathered in memory, so a throw below leaves no partial table in the stream.
  std::string text = "xref\n0 " + std::to_string(table.size() + 1) + "\n0000000000 65535 f \n";
  char entry[32];
  for (TIEPDFObject* object : table) {
    // An entry is 20 bytes: an offset of more than 10 digits cannot be listed.
    if (object->Position < 0 || object->Position > 9999999999LL)
      throw EIEPDFError("PDF object " + std::to_string(object->ObjectNumber) + " lies at offset " +
                        std::to_string(object->Position) + ", beyond a cross-reference entry");
    // Readers find an entry by multiplying its number by 20, so the space before the newline is
    // needed to fill the width.
    std::snprintf(entry, sizeof entry, "%010lld 00000 n \n", static_cast<long long>(object->Position));
    text += entry;
  }
  text += "trailer\n<< /Size " + std::to_string(table.size() + 1) + "\n/Root 1 0 R\n";
  // Info has to be in the table too, since only its number is written.
  if (info) text += "/Info " + std::to_string(info->ObjectNumber) + " 0 R\n";
  text += ">>\nstartxref\n" + std::to_string(start) + "\n%%EOF\n";
  PdfPut(s, text);
}

void IEPDFFreeObjects(TIEPDFObjectTable& table) {
  for (auto it = table.rbegin(); it != table.rend(); ++it) delete *it;
  // Emptying the table makes a second call do nothing, but a caller's separate list of pages still
  // holds pointers to freed objects.
  table.clear();
}
