// Shared libraries opened on first use.
//
// The device and media libraries (FFmpeg, libcurl, SANE, libgphoto2, jxrlib)
// bring in about a hundred and fifty further libraries between them; linked
// into the programs they cost every start-up tens of milliseconds of loading
// and relocation, although most runs never scan, download or decode a video.
// Their stand-ins therefore open them here when first needed. A library is
// named by its soname, fixed when the program is built (never a path, never
// text from outside), and stays loaded for the life of the process.
#pragma once

#include <string>

// Opens the library Soname (e.g. "libsane.so.1") with every symbol bound at
// once and kept to itself. Returns nullptr when it cannot be opened; the
// loader's reason is then in *Error when Error is given. Opening a library
// twice returns the same handle.
void* IEOpenSharedLibrary(const char* Soname, std::string* Error = nullptr);

// The address of the function Name in the library Handle (or in one it
// depends on), nullptr when there is none.
void* IESharedLibrarySymbol(void* Handle, const char* Name);

// Binds the pointer Fn to the function (or constant) Name of Handle; false
// when the library has no such symbol (Fn is then nullptr).
template <class F>
bool IEBindSharedSymbol(void* Handle, const char* Name, F*& Fn) {
  void* p = IESharedLibrarySymbol(Handle, Name);
  Fn = reinterpret_cast<F*>(p);
  return p != nullptr;
}

// A table of one library's functions: LIST(X) names each function once, as
// X(name), under the name its header declares; the table has one member of
// the function's own pointer type per name, named like it, so a call reads
// api->name(...). A constant the library exports becomes a pointer to it.
#define IE_SHARED_FUNCTION_MEMBER(name) decltype(&::name) name = nullptr;
#define IE_SHARED_FUNCTION_BIND(name) bound = IEBindSharedSymbol(handle, #name, table.name) && bound;

// Defines `const Table* Getter()`: the table of LIST's symbols in the library
// Soname, loaded and bound on the first call (thread-safe), nullptr when the
// library or one of its symbols is missing.
#define IE_SHARED_LIBRARY_TABLE(Table, Getter, Soname, LIST)     \
  struct Table {                                                 \
    LIST(IE_SHARED_FUNCTION_MEMBER)                              \
  };                                                             \
  const Table* Getter() {                                        \
    static const Table* const loaded = []() -> const Table* {    \
      static Table table;                                        \
      void* handle = IEOpenSharedLibrary(Soname);                \
      if (!handle) return nullptr;                               \
      bool bound = true;                                         \
      LIST(IE_SHARED_FUNCTION_BIND)                              \
      return bound ? &table : nullptr;                           \
    }();                                                         \
    return loaded;                                               \
  }
