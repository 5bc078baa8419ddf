// How the platform layer reports failure: a function that can fail returns
// a SystemResult (an Outcome), its value on success (nothing for an action) and the reason
// otherwise: the system's error, or a richer reason where callers tell cases
// apart. Plain yes/no checks (is it a terminal?) return bool.
#pragma once

#include "outcome.hpp"

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>

namespace zelk::platform {

// The errno of a failed call, the system's words for it, and the call.
struct SystemError {
  int error_number = 0;
  std::string message;
  std::string call{};  // the system call that failed ("open", "connect"); empty when none is named
  // Whether it failed because nothing is at the name asked for.
  bool missing() const { return error_number == ENOENT; }
};

// The system's error for an errno that the named call gave (or that stands
// for how it failed: ETIMEDOUT for a poll that waited too long).
SystemError os_error(std::string_view call, int error_number);

// Its value, or the system's error; the compiler warns where one is dropped
// unread: a failure that may be ignored is dropped with a (void) cast and a reason.
template <typename T = void>
using SystemResult = Outcome<T, SystemError>;

}  // namespace zelk::platform
