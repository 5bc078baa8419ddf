#include "platform/library.hpp"

#include <dlfcn.h>

namespace zelk::platform {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const char* soname, LibraryLoad how) {
  int flags = how == LibraryLoad::AlreadyThere ? RTLD_NOW | RTLD_NOLOAD : RTLD_NOW | RTLD_LOCAL;
  void* handle = ::dlopen(soname, flags);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    return std::unexpected(error != nullptr ? std::string(error) : std::string(soname) + " could not be loaded");
  }
  return SharedLibrary(handle);
}

void* SharedLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace zelk::platform
