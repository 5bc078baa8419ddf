/*
 * Opens shared libraries through dlopen with every symbol resolved at once, and finds symbols with
 * dlsym; a failed open carries the loader's message with error number 0.
 */
#include "platform/library.hpp"

#include <dlfcn.h>

namespace zelk::platform {

SystemResult<SharedLibrary> SharedLibrary::open(const char* soname, LibraryLoad how) {
  // RTLD_NOLOAD makes dlopen return null unless the library is already loaded, so AlreadyThere
  // never loads one; Load keeps its symbols local.
  int flags = how == LibraryLoad::AlreadyThere ? RTLD_NOW | RTLD_NOLOAD : RTLD_NOW | RTLD_LOCAL;
  void* handle = ::dlopen(soname, flags);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    // The loader gives its words and no errno.
    return std::unexpected(
        SystemError{0, error != nullptr ? std::string(error) : std::string(soname) + " could not be loaded", "dlopen"});
  }
  return SharedLibrary(handle);
}

void* SharedLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace zelk::platform
