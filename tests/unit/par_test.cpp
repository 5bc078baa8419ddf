#include "par.hpp"

#include "error.hpp"
#include "platform/system.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>


namespace zelk {
namespace {

using namespace std::chrono_literals;

// Lets `count` parties meet; gives up after a generous wait so that a broken
// build fails instead of hanging. True when all met.
class Meeting {
 public:
  explicit Meeting(int count) : left_(count) {}
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--left_ == 0) cv_.notify_all();
    return cv_.wait_for(lock, 10s, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int left_;
};

TEST(ParConcurrencyTest, JoinRunsBothPiecesAtOnceAndKeepsTheirOrder) {
  const auto caller = std::this_thread::get_id();
  Meeting meeting(2);
  std::thread::id first_thread;
  auto [a, b] = join(
      [&] {
        first_thread = std::this_thread::get_id();
        return std::make_pair(meeting.arrive_and_wait(), std::string("first"));
      },
      [&] { return std::make_pair(meeting.arrive_and_wait(), 2); });
  EXPECT_TRUE(a.first);
  EXPECT_TRUE(b.first);
  EXPECT_EQ(a.second, "first");
  EXPECT_EQ(b.second, 2);
  EXPECT_NE(first_thread, caller);
}

TEST(ParConcurrencyTest, JoinLetsBothFailingPiecesFinish) {
  std::atomic<int> finished = 0;
  auto [a, b] = join(
      [&]() -> Result<int> {
        std::this_thread::sleep_for(20ms);
        ++finished;
        return fail(ErrorKind::external, "first");
      },
      [&]() -> Result<int> {
        ++finished;
        return fail(ErrorKind::user, "second");
      });
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(a.error().message, "first");
  EXPECT_EQ(b.error().message, "second");
}

TEST(ParConcurrencyTest, ParallelMapStartsEveryThreadBeforeWaitingAndKeepsItemOrder) {
  const std::vector<int> items = {0, 1, 2, 3, 4};
  const auto caller = std::this_thread::get_id();
  Meeting meeting(static_cast<int>(items.size()));
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  auto values = parallel_map(items, [&](const int& item) {
    {
      std::lock_guard lock(mutex);
      threads.push_back(std::this_thread::get_id());
    }
    const bool met = meeting.arrive_and_wait();
    // Later items finish first.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * (5 - item)));
    return std::to_string(item) + (met ? "" : " alone");
  });
  EXPECT_EQ(values, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  ASSERT_EQ(threads.size(), 5u);
  for (auto id : threads) EXPECT_NE(id, caller);
  std::sort(threads.begin(), threads.end());
  EXPECT_EQ(std::unique(threads.begin(), threads.end()), threads.end()) << "one thread per item";
}

// Up to the limit, quick pieces too get a thread each: a thread that is done
// early takes no other item.
TEST(ParConcurrencyTest, ParallelMapGivesEveryItemUpToTheLimitAThreadOfItsOwn) {
  std::vector<int> items(kParallelLimit);
  const auto caller = std::this_thread::get_id();
  for (int round = 0; round < 50; ++round) {
    auto ids = parallel_map(items, [](const int&) { return std::this_thread::get_id(); });
    std::set<std::thread::id> distinct(ids.begin(), ids.end());
    ASSERT_EQ(distinct.size(), items.size()) << "round " << round;
    EXPECT_FALSE(distinct.contains(caller));
  }
}

// With more items than the limit, the first kParallelLimit run at once and
// never more than that, and the values keep item order.
TEST(ParConcurrencyTest, ParallelMapRunsAtMostTheLimitAtOnce) {
  std::vector<int> items(2 * kParallelLimit + 3);
  std::iota(items.begin(), items.end(), 0);
  Meeting meeting(static_cast<int>(kParallelLimit));
  std::atomic<std::size_t> running = 0;
  std::atomic<std::size_t> most = 0;
  std::atomic<bool> all_met = true;
  auto values = parallel_map(items, [&](const int& item) {
    const std::size_t now = ++running;
    for (std::size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    if (static_cast<std::size_t>(item) < kParallelLimit && !meeting.arrive_and_wait()) all_met = false;
    std::this_thread::sleep_for(1ms);
    --running;
    return item * 3;
  });
  ASSERT_EQ(values.size(), items.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], static_cast<int>(i) * 3);
  EXPECT_TRUE(all_met.load()) << "the first items run at once";
  EXPECT_EQ(most.load(), kParallelLimit);
}

TEST(ParConcurrencyTest, ParallelMapOverOneItemOrNoneStartsNoThread) {
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  auto one = parallel_map(std::vector<int>{7}, [&](const int& item) {
    ran_on = std::this_thread::get_id();
    return item * 2;
  });
  EXPECT_EQ(one, std::vector<int>{14});
  EXPECT_EQ(ran_on, caller);

  int calls = 0;
  auto none = parallel_map(std::vector<int>{}, [&](const int& item) {
    ++calls;
    return item;
  });
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(calls, 0);
}

// A piece that runs out of memory lets every other piece run to its end; the
// calling thread then throws it, whichever thread it happened on.
TEST(ParConcurrencyTest, RunningOutOfMemoryReachesTheCallerAfterEveryPiece) {
  for (std::size_t count : {std::size_t{3}, kParallelLimit + 3}) {
    std::vector<int> items(count);
    std::iota(items.begin(), items.end(), 0);
    std::atomic<std::size_t> finished = 0;
    EXPECT_THROW(parallel_map(items,
                              [&](const int& item) {
                                if (item == 1) throw std::bad_alloc();
                                ++finished;
                                return item;
                              }),
                 std::bad_alloc);
    EXPECT_EQ(finished.load(), count - 1);
  }
  for (bool on_new_thread : {true, false}) {
    std::atomic<int> finished = 0;
    auto piece = [&](bool fails) {
      return [&, fails] {
        if (fails) throw std::bad_alloc();
        ++finished;
        return 0;
      };
    };
    EXPECT_THROW(join(piece(on_new_thread), piece(!on_new_thread)), std::bad_alloc);
    EXPECT_EQ(finished.load(), 1);
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Leaves room for the heap but none for a thread's stack, then maps and joins:
// 0 when every value came back and every piece ran on the calling thread.
int map_without_threads() {
  const std::uint64_t used = platform::address_space_size();
  if (used == 0) return 2;
  platform::limit_address_space(used + (2u << 20));

  const auto caller = std::this_thread::get_id();
  std::atomic<bool> all_here = true;
  auto square = [&](const int& item) {
    if (std::this_thread::get_id() != caller) all_here = false;
    return item * item;
  };
  std::vector<int> items(kParallelLimit + 5);
  std::iota(items.begin(), items.end(), 1);
  auto few = parallel_map(std::vector<int>{2, 3}, square);
  auto many = parallel_map(items, square);
  auto [a, b] = join([&] { return square(4); }, [&] { return square(5); });
  bool right = few == std::vector<int>{4, 9} && many.size() == items.size() && many.back() == 13 * 13 && a == 16 &&
               b == 25;
  return right && all_here ? 0 : 1;
}

// With no address space left for a thread's stack no thread starts: every
// piece then runs on the calling thread, and every value comes back.
TEST(ParTest, WithoutThreadsThePiecesRunOnTheCallingThread) {
  // A fresh process: one that has run threads keeps their stacks for reuse.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(map_without_threads()), ::testing::ExitedWithCode(0), "");
}
#endif

// A broken invariant on a started thread ends the process at once: the piece
// on the calling thread never gets to report that it finished.
TEST(ParDeathTest, AThrowingPieceEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        join([]() -> int { throw std::logic_error("broken"); },
             [] {
               std::this_thread::sleep_for(5s);
               std::fputs("second finished\n", stderr);
               return 0;
             });
      },
      ::testing::AllOf(::testing::HasSubstr("broken"), ::testing::Not(::testing::HasSubstr("second finished"))));
  EXPECT_DEATH(
      {
        parallel_map(std::vector<int>{1, 2, 3}, [](const int& item) -> int {
          if (item == 2) throw std::runtime_error("broken");
          std::this_thread::sleep_for(5s);
          std::fputs("piece finished\n", stderr);
          return item;
        });
      },
      ::testing::AllOf(::testing::HasSubstr("broken"), ::testing::Not(::testing::HasSubstr("piece finished"))));
}

}  // namespace
}  // namespace zelk
