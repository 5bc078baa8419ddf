// Shared libraries opened at run time, and the functions found in them.
#pragma once

#include "platform/failure.hpp"

#include <string>

namespace zelk::platform {

enum class LibraryLoad {
  Load,          // loaded when not yet in the process
  AlreadyThere,  // only a copy the process has already loaded
};

// A library held by the process until it ends (libraries opened here are
// never unloaded).
class SharedLibrary {
 public:
  // The library named `soname`, or the loader's words for why it could not be
  // opened (with error number 0).
  static SystemResult<SharedLibrary> open(const char* soname, LibraryLoad how);

  // The address of a symbol (a function or a variable); null when missing.
  void* symbol(const char* name) const;

  // A function or variable pointer of type T; false when missing.
  template <typename T>
  bool bind(T& target, const char* name) const {
    target = reinterpret_cast<T>(symbol(name));
    return target != nullptr;
  }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace zelk::platform
