#include "par.hpp"

#include "error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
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
