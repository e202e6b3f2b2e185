#include "platform/base/dynlib.h"

#include <dlfcn.h>

#include <cstring>

void* IEOpenSharedLibrary(const char* Soname, std::string* Error) {
  if (!Soname || !*Soname || std::strchr(Soname, '/')) {
    if (Error) *Error = "a library is opened by its soname only";
    return nullptr;
  }
  // A bare soname: the loader searches only the system's library folders
  // (and the program's own run path), never the working folder.
  void* handle = dlopen(Soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle && Error) {
    const char* why = dlerror();
    *Error = why ? why : std::string(Soname) + ": cannot be opened";
  }
  return handle;
}

void* IESharedLibrarySymbol(void* Handle, const char* Name) {
  if (!Handle || !Name) return nullptr;
  return dlsym(Handle, Name);
}
