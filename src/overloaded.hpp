// One callable out of several lambdas, for std::visit over a variant.
#pragma once

namespace zelk {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang 16).
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace zelk
