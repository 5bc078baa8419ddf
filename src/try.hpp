// Passing a failure up: the early return of the error of a std::expected.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

// ZELK_TRY(expr): evaluates `expr`, a Result, a Status or any std::expected.
// On failure the enclosing function returns its error; otherwise the whole
// expression is its value, moved out (nothing for a Status):
//   auto answer = ZELK_TRY(client.get(url));
//   ZELK_TRY(write_file(path, text));
// A result already held in a variable is checked in place, without a copy,
// as ZELK_TRY(std::move(held)); it is left moved from. A plain lvalue is
// refused, so that nothing is moved out of storage by accident.
// (A statement expression: both compilers that build this program have them.)
#define ZELK_TRY(...)                                                                      \
  ({                                                                                       \
    static_assert(!std::is_lvalue_reference_v<decltype((__VA_ARGS__))>,                    \
                  "ZELK_TRY moves out of its operand: pass a held result with std::move"); \
    decltype(auto) zelk_try_outcome_ = (__VA_ARGS__);                                      \
    if (!zelk_try_outcome_) return std::unexpected(std::move(zelk_try_outcome_).error());  \
    *std::move(zelk_try_outcome_);                                                         \
  })
