// How the platform layer reports failure: a function that can fail returns
// std::expected, its value on success (nothing for an action) and the reason
// otherwise: the system's error, or a richer reason where callers tell cases
// apart. Plain yes/no checks (is it a terminal?) return bool.
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace zelk::platform {

// The errno of a failed call and the system's words for it.
struct SystemError {
  int error_number = 0;
  std::string message;
  // Whether it failed because nothing is at the name asked for.
  bool missing() const { return error_number == ENOENT; }
};

// The system's error for an errno.
SystemError os_error(int error_number);

// Marked so that the compiler warns where one is dropped unread; a failure
// that may be ignored is dropped with a (void) cast and a reason.
template <typename T = void>
class [[nodiscard]] SystemResult : public std::expected<T, SystemError> {
 public:
  using Base = std::expected<T, SystemError>;
  using Base::Base;
  constexpr SystemResult() = default;
  constexpr SystemResult(const Base& base) : Base(base) {}
  constexpr SystemResult(Base&& base) noexcept(std::is_nothrow_move_constructible_v<Base>) : Base(std::move(base)) {}
};

}  // namespace zelk::platform
