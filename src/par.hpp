// Scoped parallel joins: pieces of work run side by side on threads that have
// all ended before the call returns, so they may read the caller's data by
// reference without copies or locks. At most PARALLEL_LIMIT pieces of one
// parallel_map run at once, so the number of threads and requests in flight
// never grows with what the service returns.
//
// A piece that throws (a broken invariant, never an expected failure, which
// travels as a value) ends the whole process at once through std::terminate,
// on whichever thread it happens. Running out of resources is not a broken
// invariant: a piece that cannot get memory or a thread (std::bad_alloc,
// std::system_error) has its exception thrown again on the calling thread once
// every piece has ended, and a thread that cannot be started throws there too,
// after the pieces already started have ended; the request's boundary turns it
// into the request's error.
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

namespace detail {

// Runs a piece on a started thread: a failure to get memory or a thread is
// kept for the caller, any other exception ends the process.
template <class Piece>
void run_piece(Piece&& piece, std::exception_ptr& failure) noexcept {
  try {
    std::invoke(piece);
  } catch (const std::bad_alloc&) {
    failure = std::current_exception();
  } catch (const std::system_error&) {
    failure = std::current_exception();
  }
}

}  // namespace detail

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
  std::exception_ptr first_failed;
  std::thread thread([&]() noexcept { detail::run_piece([&] { a.emplace(std::invoke(first)); }, first_failed); });
  std::optional<B> b;
  std::exception_ptr second_failed;
  detail::run_piece([&] { b.emplace(std::invoke(second)); }, second_failed);
  thread.join();
  if (first_failed) std::rethrow_exception(first_failed);
  if (second_failed) std::rethrow_exception(second_failed);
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
  std::vector<std::exception_ptr> failures(count);
  // The items in order, taken one after another by the threads.
  std::vector<const std::remove_reference_t<std::ranges::range_reference_t<const Items>>*> pending;
  pending.reserve(count);
  for (const auto& item : items) pending.push_back(&item);
  std::atomic<std::size_t> next = 0;
  auto run_item = [&](std::size_t i) noexcept {
    detail::run_piece([&] { slots[i].emplace(std::invoke(work, *pending[i])); }, failures[i]);
  };
  auto take_items = [&]() noexcept {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) run_item(i);
  };
  // Up to the limit, each item gets a thread of its own.
  std::vector<std::thread> threads;
  threads.reserve(std::min(count, PARALLEL_LIMIT));
  std::exception_ptr not_started;
  try {
    for (std::size_t t = 0; t < count && t < PARALLEL_LIMIT; ++t) {
      if (count <= PARALLEL_LIMIT)
        threads.emplace_back([&run_item, t]() noexcept { run_item(t); });
      else
        threads.emplace_back(take_items);
    }
  } catch (const std::system_error&) {
    not_started = std::current_exception();
  } catch (const std::bad_alloc&) {
    not_started = std::current_exception();
  }
  for (auto& thread : threads) thread.join();
  if (not_started) std::rethrow_exception(not_started);
  for (auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  for (auto& slot : slots) values.push_back(std::move(*slot));
  return values;
}

}  // namespace zelk
