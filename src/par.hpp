// Scoped parallel joins: pieces of work run side by side on threads that have
// all ended before the call returns, so they may read the caller's data by
// reference without copies or locks. At most PARALLEL_LIMIT pieces of one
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
inline constexpr std::size_t PARALLEL_LIMIT = 8;

// Applies `work` to every item and returns the values in item order. With two
// to PARALLEL_LIMIT items each application runs on a thread of its own, all
// started before the first is awaited; with more, PARALLEL_LIMIT threads take
// the items in order, one after another. One item runs on the calling thread;
// no items give an empty list. Every piece runs to its end whatever the others
// return. `work` is called from several threads at once.
template <std::ranges::sized_range Items, class Work>
  requires std::is_lvalue_reference_v<std::ranges::range_reference_t<const Items>>
auto parallel_map(const Items& items, Work&& work)
    -> std::vector<std::invoke_result_t<Work&, std::ranges::range_reference_t<const Items>>> {
  using Value = std::invoke_result_t<Work&, std::ranges::range_reference_t<const Items>>;
  static_assert(std::is_object_v<Value>, "a piece of work returns a value");
  std::vector<Value> values;
  const std::size_t count = std::ranges::size(items);
  if (count == 0) return values;
  values.reserve(count);
  if (count == 1) {
    values.push_back(std::invoke(work, *std::ranges::begin(items)));
    return values;
  }
  std::vector<std::optional<Value>> slots(count);
  // The items in order, taken one after another by the threads.
  std::vector<const std::remove_reference_t<std::ranges::range_reference_t<const Items>>*> pending;
  pending.reserve(count);
  for (const auto& item : items) pending.push_back(&item);
  const std::size_t workers = std::min(count, PARALLEL_LIMIT);
  // One slot per worker, and the last for the calling thread.
  std::vector<std::exception_ptr> failures(workers + 1);
  auto run_item = [&](std::size_t i, std::exception_ptr& failure) noexcept {
    par_detail::run_piece([&] { slots[i].emplace(std::invoke(work, *pending[i])); }, failure);
  };
  std::atomic<std::size_t> next = 0;
  auto take_items = [&](std::exception_ptr& failure) noexcept {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) run_item(i, failure);
  };
  // Up to the limit, each item gets a thread of its own.
  std::vector<std::thread> threads;
  std::vector<std::size_t> left;  // items whose own thread could not start
  threads.reserve(workers);
  for (std::size_t t = 0; t < workers; ++t) {
    std::optional<std::thread> thread;
    if (count <= PARALLEL_LIMIT)
      thread = par_detail::try_start([&, t]() noexcept { run_item(t, failures[t]); });
    else
      thread = par_detail::try_start([&, t]() noexcept { take_items(failures[t]); });
    if (thread)
      threads.push_back(std::move(*thread));
    else
      left.push_back(t);
  }
  if (count <= PARALLEL_LIMIT) {
    for (std::size_t i : left) run_item(i, failures[workers]);
  } else if (!left.empty()) {
    take_items(failures[workers]);
  }
  for (auto& thread : threads) thread.join();
  par_detail::rethrow_first(failures);
  for (auto& slot : slots) values.push_back(std::move(*slot));
  return values;
}

}  // namespace zelk
