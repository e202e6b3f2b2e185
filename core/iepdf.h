// A minimal in-memory model of PDF objects and the routines that write a PDF
// 1.4 file from a table of indirect objects: header, objects, cross-reference
// table and trailer. The PDF page writer and the I/O component's multi-page
// PDF documents build on it. Nothing here reads PDF.
//
// Ownership: arrays and dictionaries own their children unless a child is
// marked Shared (then whoever put it in the table frees it); a stream owns its
// dictionary and its data. The object table owns nothing by itself:
// IEPDFFreeObjects frees every object of it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/component.h"
#include "platform/base/exceptions.h"
#include "platform/base/stream.h"

// Raised when a document cannot be written as valid PDF (an offset beyond what
// a cross-reference entry holds).
class EIEPDFError : public Exception {
public:
  using Exception::Exception;
};

class TIEPDFObject : public TObject {
public:
  ~TIEPDFObject() override = default;
  // The indirect object's number (its 1-based index in the table); 0 for a
  // direct object.
  int32_t ObjectNumber = 0;
  // Where the object was last written (for an indirect object, its
  // "n 0 obj" line).
  int64_t Position = 0;
  // A container does not free a child whose flag is set.
  bool Shared = false;
  // Writes the object's PDF text at the stream's position.
  virtual void Write(TStream& Stream) = 0;

protected:
  TIEPDFObject() = default;

private:
  friend class TIEPDFArrayObject;
  friend class TIEPDFDictionaryObject;
  // Non-shared containers holding this object (at most one).
  int fOwners = 0;
};

class TIEPDFRefObject : public TIEPDFObject {
public:
  TIEPDFRefObject(int32_t Number, int32_t Generation) : Number(Number), Generation(Generation) {}
  int32_t Number;
  int32_t Generation;
  void Write(TStream& Stream) override;
};

class TIEPDFBooleanObject : public TIEPDFObject {
public:
  explicit TIEPDFBooleanObject(bool Value) : Value(Value) {}
  bool Value;
  void Write(TStream& Stream) override;
};

class TIEPDFNumericObject : public TIEPDFObject {
public:
  explicit TIEPDFNumericObject(double Value) : Value(Value) {}
  double Value;
  void Write(TStream& Stream) override;
};

class TIEPDFStringObject : public TIEPDFObject {
public:
  // Text marks a string meant for people (titles, authors): written as
  // UTF-16BE when it holds a byte above 0x7E, so readers show its UTF-8 text.
  explicit TIEPDFStringObject(std::string Value, bool Text = false) : Value(std::move(Value)), Text(Text) {}
  std::string Value;
  bool Text;
  void Write(TStream& Stream) override;
};

class TIEPDFNameObject : public TIEPDFObject {
public:
  explicit TIEPDFNameObject(std::string Value) : Value(std::move(Value)) {}
  std::string Value;
  void Write(TStream& Stream) override;
};

class TIEPDFArrayObject : public TIEPDFObject {
public:
  TIEPDFArrayObject() = default;
  ~TIEPDFArrayObject() override;
  TIEPDFArrayObject(const TIEPDFArrayObject&) = delete;
  TIEPDFArrayObject& operator=(const TIEPDFArrayObject&) = delete;
  // Appends; the array owns the item unless it is Shared.
  void Add(TIEPDFObject* Item);
  const std::vector<TIEPDFObject*>& Items() const { return fItems; }
  void Write(TStream& Stream) override;

private:
  std::vector<TIEPDFObject*> fItems;
};

class TIEPDFDictionaryObject : public TIEPDFObject {
public:
  TIEPDFDictionaryObject() = default;
  ~TIEPDFDictionaryObject() override;
  TIEPDFDictionaryObject(const TIEPDFDictionaryObject&) = delete;
  TIEPDFDictionaryObject& operator=(const TIEPDFDictionaryObject&) = delete;
  // Appends the entry (keys keep insertion order); owns the value unless Shared.
  void Add(const std::string& Key, TIEPDFObject* Value);
  // Replaces the value of the first entry with the key in its place (the old
  // value is freed unless Shared), or appends the entry.
  void Set(const std::string& Key, TIEPDFObject* Value);
  // Removes the first entry with the key (its value is freed unless Shared);
  // false when there is none.
  bool Remove(const std::string& Key);
  // The first entry's value, or null.
  TIEPDFObject* Get(const std::string& Key) const;
  int Count() const { return static_cast<int>(fItems.size()); }
  const std::vector<std::pair<std::string, TIEPDFObject*>>& Items() const { return fItems; }
  void Write(TStream& Stream) override;

private:
  std::vector<std::pair<std::string, TIEPDFObject*>> fItems;
};

class TIEPDFStreamObject : public TIEPDFObject {
public:
  // No data, a dictionary holding "Length" 0.
  TIEPDFStreamObject();
  // A copy of Size bytes at Data.
  static TIEPDFStreamObject* CreateFromBuffer(const void* Data, int64_t Size);
  ~TIEPDFStreamObject() override;
  TIEPDFStreamObject(const TIEPDFStreamObject&) = delete;
  TIEPDFStreamObject& operator=(const TIEPDFStreamObject&) = delete;

  TIEPDFDictionaryObject* Dictionary() { return fDictionary.get(); }
  // The data in memory (empty when it comes from a source stream).
  std::vector<uint8_t>& Data() { return fData; }
  // The data comes from the whole of Source, which the object owns and copies
  // to the output in blocks when written (a page's image parked in a temporary
  // file instead of memory). Replaces any data in memory.
  void SetSourceStream(std::unique_ptr<TStream> Source);
  int64_t DataSize() const;
  // Rewrites "Length" to the data size, then writes the dictionary and the data.
  void Write(TStream& Stream) override;

private:
  std::unique_ptr<TIEPDFDictionaryObject> fDictionary;
  std::vector<uint8_t> fData;
  std::unique_ptr<TStream> fSource;
};

// The table of indirect objects (objects are numbered by their place in it).
using TIEPDFObjectTable = std::vector<TIEPDFObject*>;

// The number as PDF writes it: plain decimal, at most 15 significant digits
// and 10 decimals, no trailing zeros, "." whatever the locale; NaN and
// infinities (programming errors) as 0.
std::string IEPDFNumberText(double Value);
// The name's bytes with the ones PDF cannot hold plainly as "#xx".
std::string IEPDFNameText(const std::string& Name);

// Appends Object and numbers it.
void IEPDFAddObject(TIEPDFObjectTable& Table, TIEPDFObject* Object);
// << /Type /Catalog >>: must be the first object (the trailer names 1 0 R).
TIEPDFDictionaryObject* IEPDFCreateCatalog(TIEPDFObjectTable& Table);
// The Pages object: Kids (references to Pages, whose dictionaries get their
// Parent) and Count; the catalog (the table's first object) gets Pages.
TIEPDFDictionaryObject* IEPDFCreatePages(TIEPDFObjectTable& Table, std::vector<TIEPDFDictionaryObject*>& Pages);
// A page dictionary (Type, Resources when given, MediaBox, Contents) added to
// the table and to Pages. MediaBox becomes the page's.
TIEPDFDictionaryObject* IEPDFAddPage(TIEPDFObjectTable& Table, std::vector<TIEPDFDictionaryObject*>& Pages,
                                     TIEPDFDictionaryObject* Resources, int32_t ContentsNumber,
                                     TIEPDFObject* MediaBox);
void IEPDFWriteHeader(TStream& Stream);
void IEPDFWriteObjects(TStream& Stream, TIEPDFObjectTable& Table);
// Cross-reference table and trailer; Info may be null (no /Info entry). Raises
// EIEPDFError when an object lies beyond what a 10-digit entry can name.
void IEPDFWriteTrailer(TStream& Stream, TIEPDFObjectTable& Table, TIEPDFDictionaryObject* Info);
// Frees every object of the table (and their non-shared children) and clears it.
void IEPDFFreeObjects(TIEPDFObjectTable& Table);
