// The outcome of something that can fail: std::expected under a name of its
// own, marked so that the compiler warns where one is dropped unread. A plain
// std::expected converts to it. Every function that can fail returns one
// (Result and Status, SystemResult, or an Outcome with its own reason).
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

namespace zelk {

template <class T, class E>
class [[nodiscard]] Outcome : public std::expected<T, E> {
 public:
  using Base = std::expected<T, E>;
  using Base::Base;
  constexpr Outcome() = default;
  constexpr Outcome(const Base& base) : Base(base) {}
  constexpr Outcome(Base&& base) noexcept(std::is_nothrow_move_constructible_v<Base>) : Base(std::move(base)) {}

  // Compares as std::expected does (without this, the comparison of an
  // expected with a value would be picked and compare an outcome to itself).
  friend constexpr bool operator==(const Outcome& a, const Outcome& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

}  // namespace zelk
