// Libraries opened on first use: by soname only, tables bound all or nothing.
#include "platform/base/dynlib.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

// Declared only: zlib has no such function, so a table naming it stays unbound.
extern "C" int lumaris_absent_from_zlib(int);

namespace {

#define ZLIB_PRESENT(X) X(zlibVersion) X(crc32)
IE_SHARED_LIBRARY_TABLE(TZlibApi, ZlibApi, "libz.so.1", ZLIB_PRESENT)

#define ZLIB_ONE_ABSENT(X) X(zlibVersion) X(lumaris_absent_from_zlib)
IE_SHARED_LIBRARY_TABLE(TZlibPartApi, ZlibPartApi, "libz.so.1", ZLIB_ONE_ABSENT)

#define NO_LIBRARY(X) X(zlibVersion)
IE_SHARED_LIBRARY_TABLE(TMissingApi, MissingApi, "liblumaris-absent.so.0", NO_LIBRARY)

TEST(SharedLibrary, OpensBySonameOnlyAndSaysWhyNot) {
  struct TCase {
    const char* name;
    bool opens;
  };
  const TCase cases[] = {
      {"libz.so.1", true},
      {"liblumaris-absent.so.0", false},
      {"/lib/x86_64-linux-gnu/libz.so.1", false},  // a path, even to the right file
      {"./libz.so.1", false},
      {"", false},
      {nullptr, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    std::string error;
    void* handle = IEOpenSharedLibrary(c.name, &error);
    EXPECT_EQ(handle != nullptr, c.opens);
    EXPECT_EQ(error.empty(), c.opens) << error;
  }
  // Opened twice: the same library.
  EXPECT_EQ(IEOpenSharedLibrary("libz.so.1"), IEOpenSharedLibrary("libz.so.1"));
}

TEST(SharedLibrary, TableBindsEveryFunctionOrIsMissing) {
  const TZlibApi* api = ZlibApi();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(ZlibApi(), api);  // bound once
  // The bound functions are the library's own: they answer as the linked ones.
  EXPECT_STREQ(api->zlibVersion(), zlibVersion());
  const unsigned char bytes[] = "123456789";
  EXPECT_EQ(api->crc32(0, bytes, 9), crc32(0, bytes, 9));
  EXPECT_EQ(api->crc32(0, bytes, 9), 0xCBF43926u);

  EXPECT_EQ(ZlibPartApi(), nullptr);  // one symbol missing: no table
  EXPECT_EQ(MissingApi(), nullptr);   // no library: no table
  EXPECT_EQ(IESharedLibrarySymbol(nullptr, "zlibVersion"), nullptr);
  EXPECT_EQ(IESharedLibrarySymbol(IEOpenSharedLibrary("libz.so.1"), nullptr), nullptr);
}

}  // namespace
