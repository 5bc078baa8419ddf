// Scoped parallel joins: pieces of work run side by side on threads that have
// all ended before the call returns, so they may read the caller's data by
// reference without copies or locks. At most kParallelLimit pieces of one
// parallel_map run at once, so the number of threads and requests in flight
// never grows with what the service returns.
//
// When the system gives no thread, the pieces that found none run on the
// calling thread, one after another: slower, but the caller gets every value.
// A piece that runs out of memory (std::bad_alloc) lets the other pieces run
// to their end; the calling thread then throws it, so whoever answers the
// request can fail that request alone. Any other exception in a piece is a
// broken invariant and ends the whole process at once through std::terminate,
// on whichever thread it happens.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <ranges>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelk {

namespace par_detail {

// Runs a piece; a failure to get memory is kept in `failure` for the caller.
template <class Piece>
void run_piece(Piece&& piece, std::exception_ptr& failure) noexcept {
  try {
    std::invoke(piece);
  } catch (const std::bad_alloc&) {
    failure = std::current_exception();
  }
}

// A thread running `body`, or none when the system cannot start one.
template <class Body>
std::optional<std::thread> try_start(Body&& body) noexcept {
  try {
    return std::thread(std::forward<Body>(body));
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return std::nullopt;
}

inline void rethrow_first(const std::vector<std::exception_ptr>& failures) {
  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace par_detail

// Runs `first` on a new thread and `second` on the calling thread, waits for
// both and returns (value of first, value of second). Neither cancels the
// other; the caller decides which failure it reports.
template <class First, class Second>
auto join(First&& first, Second&& second)
    -> std::pair<std::invoke_result_t<First&>, std::invoke_result_t<Second&>> {
  using A = std::invoke_result_t<First&>;
  using B = std::invoke_result_t<Second&>;
  static_assert(std::is_object_v<A> && std::is_object_v<B>, "a piece of work returns a value");
  std::optional<A> a;
  std::optional<B> b;
  std::vector<std::exception_ptr> failures(2);
  auto run_first = [&]() noexcept { par_detail::run_piece([&] { a.emplace(std::invoke(first)); }, failures[0]); };
  auto thread = par_detail::try_start(run_first);
  if (!thread) run_first();
  par_detail::run_piece([&] { b.emplace(std::invoke(second)); }, failures[1]);
  if (thread) thread->join();
  par_detail::rethrow_first(failures);
  return {std::move(*a), std::move(*b)};
}

// The most pieces of one parallel_map that run at once.
inline constexpr std::size_t kParallelLimit = 8;

// Applies `work` to every item and returns the values in item order. Up to
// kParallelLimit places run side by side, each on a thread of its own, all
// started before the first is awaited: place p runs item p, then takes the
// items past the first kParallelLimit in order, one after another. With no
// more items than the limit every item so has a thread of its own. A single
// item runs on the calling thread, and so does any place whose thread could
// not start; no items give an empty list. Every piece runs to its end whatever
// the others return. `work` is called from several threads at once.
template <std::ranges::sized_range Items, class Work>
  requires std::is_lvalue_reference_v<std::ranges::range_reference_t<const Items>>
auto parallel_map(const Items& items, Work&& work)
    -> std::vector<std::invoke_result_t<Work&, std::ranges::range_reference_t<const Items>>> {
  using Value = std::invoke_result_t<Work&, std::ranges::range_reference_t<const Items>>;
  static_assert(std::is_object_v<Value>, "a piece of work returns a value");
  const std::size_t count = std::ranges::size(items);
  std::vector<std::optional<Value>> slots(count);
  std::vector<const std::remove_reference_t<std::ranges::range_reference_t<const Items>>*> pending;
  pending.reserve(count);
  for (const auto& item : items) pending.push_back(&item);
  const std::size_t places = std::min(count, kParallelLimit);
  // One failure per place, and the last for the calling thread.
  std::vector<std::exception_ptr> failures(places + 1);
  std::atomic<std::size_t> next = places;
  auto fill_place = [&](std::size_t place, std::exception_ptr& failure) noexcept {
    for (std::size_t i = place; i < count; i = next.fetch_add(1))
      par_detail::run_piece([&] { slots[i].emplace(std::invoke(work, *pending[i])); }, failure);
  };
  std::vector<std::optional<std::thread>> threads(places);
  for (std::size_t p = 0; count > 1 && p < places; ++p)
    threads[p] = par_detail::try_start([&, p]() noexcept { fill_place(p, failures[p]); });
  for (std::size_t p = 0; p < places; ++p)
    if (!threads[p]) fill_place(p, failures[places]);
  for (auto& thread : threads)
    if (thread) thread->join();
  par_detail::rethrow_first(failures);
  std::vector<Value> values;
  values.reserve(count);
  for (auto& slot : slots) values.push_back(std::move(*slot));
  return values;
}

}  // namespace zelk
