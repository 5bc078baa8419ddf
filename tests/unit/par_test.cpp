#include "par.hpp"

#include "fake_backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <set>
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

// A batch answer holding one work item: the first id of the request.
Result<Response> first_item_of(const Request& request) {
  auto body = parse_json(request.body.value_or(""));
  std::uint64_t id = body ? (*body)["ids"][0].get<std::uint64_t>() : 0;
  Json item = {{"id", id}, {"fields", {{"System.Title", "t"}}}};
  return Response{200, "application/json", dump_json(Json{{"value", Json::array({item})}})};
}

// However many ids an answer holds, at most eight batches are in flight at once,
// on at most eight threads; the results keep the order of the ids.
TEST(ParConcurrencyTest, FetchWorkItemsRunsAtMostEightChunksAtOnce) {
  constexpr std::size_t kIds = 400'000;
  constexpr std::size_t kChunks = kIds / WORK_ITEM_CHUNK;
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < kIds; ++i) ids.push_back(kIds - i);

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t in_flight = 0, most = 0, started = 0;
  bool all_met = true;
  auto backend = std::make_shared<testing::FakeBackend>();
  backend->on_request([&](const Request& request) {
    std::unique_lock lock(mutex);
    ++started;
    most = std::max(most, ++in_flight);
    changed.notify_all();
    // Each batch waits for a full set of company (or for the last batches),
    // so a bound that is lower than eight, or none at all, shows.
    all_met &= changed.wait_for(lock, 10s, [&] { return in_flight >= 8 || started == kChunks; });
    --in_flight;
    lock.unlock();
    return first_item_of(request);
  });
  auto items = fetch_work_items(new_client("https://dev.azure.com/o", backend), ids);
  ASSERT_TRUE(items);
  EXPECT_EQ(started, kChunks);
  EXPECT_EQ(most, 8u);
  EXPECT_TRUE(all_met);
  std::set<std::thread::id> threads;
  for (const auto& sent : backend->sent()) threads.insert(sent.thread);
  EXPECT_LE(threads.size(), 8u);
  ASSERT_EQ(items->size(), kChunks);
  for (std::size_t i = 0; i < kChunks; ++i) ASSERT_EQ((*items)[i].id, kIds - i * WORK_ITEM_CHUNK);
}

// The earliest failing batch gives the error, even when a later one fails first.
TEST(ParConcurrencyTest, FetchWorkItemsReportsTheEarliestFailingChunk) {
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id = 1; id <= 20 * WORK_ITEM_CHUNK; ++id) ids.push_back(id);
  auto chunk_of = [](const Request& request) {
    return parse_json(*request.body).value()["ids"][0].get<std::uint64_t>() / WORK_ITEM_CHUNK;
  };
  std::mutex mutex;
  std::condition_variable changed;
  bool later_failed = false;
  auto backend = std::make_shared<testing::FakeBackend>();
  backend->on_request([&](const Request& request) -> Result<Response> {
    std::unique_lock lock(mutex);
    switch (chunk_of(request)) {
      case 3:
        changed.wait_for(lock, 10s, [&] { return later_failed; });
        return fail(ErrorKind::external, "chunk 3");
      case 12:
        later_failed = true;
        changed.notify_all();
        return fail(ErrorKind::external, "chunk 12");
      default:
        return first_item_of(request);
    }
  });
  auto items = fetch_work_items(new_client("https://dev.azure.com/o", backend), ids);
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().message, "chunk 3");
  EXPECT_EQ(backend->sent().size(), 20u);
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
