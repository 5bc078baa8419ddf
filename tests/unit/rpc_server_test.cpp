/*
 * Tests the JSON-RPC line server: line decoding and blank-line rules, single-value parsing with a
 * depth bound, and serve_lines answering each request line through a handler. Captured gathers
 * written lines under a mutex and lets a handler or the test wait for a count, while lines_of
 * yields fixed lines and then nullopt to end the input. echo reflects what serve_lines handed the
 * handler, so expected responses show how ids, methods, params and notifications are read. The
 * concurrency tests check that requests run at the same time, that output follows completion
 * order, that reading pauses while kRequestsInFlight requests run, and that lines never
 * interleave.
 */
#include "rpc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace zelk {
namespace {

Json parse(std::string_view text) { return *parse_json(text); }

// Captured response lines, with a way to wait for a number of them.
struct Captured {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  LineOutput out;

  // The writer captures this; the mutex makes Captured neither copyable nor movable, so that
  // pointer stays valid. It returns true for every line, which tells serve_lines the write
  // succeeded.
  Captured() {
    out.write = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
      changed.notify_all();
      return true;
    };
  }
  // The predicate also covers lines written before the wait began.
  void wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return lines.size() >= count; });
  }
  // Concurrent requests finish in any order, so tests compare this sorted copy.
  std::vector<std::string> sorted() {
    std::lock_guard lock(mutex);
    auto copy = lines;
    std::sort(copy.begin(), copy.end());
    return copy;
  }
};

// Lines and position sit behind shared pointers so copies of the returned function share one
// cursor; each call gives the next line and, after the last, nullopt, which serve_lines takes as
// the end of input.
LineSource lines_of(std::vector<std::string> lines) {
  auto queue = std::make_shared<std::vector<std::string>>(std::move(lines));
  auto next = std::make_shared<std::size_t>(0);
  return [queue, next]() -> std::optional<std::string> {
    if (*next >= queue->size()) return std::nullopt;
    return (*queue)[(*next)++];
  };
}

// Echoes method and params back; "fail" fails with data, "bare" without.
RpcResult echo(const ServerContext&, const std::string& method, const Json& params, bool notification) {
  // A present data value is written as the error's data field; nullopt leaves that field out.
  if (method == "fail") return std::unexpected(RpcError{-32000, "It broke.", Json{{"kind", "user"}}});
  if (method == "bare") return std::unexpected(RpcError{-32601, "Unknown method \"bare\".", std::nullopt});
  return Json{{"method", method}, {"params", params}, {"notification", notification}};
}

// Unreadable or non-object lines are answered with id null.
const std::string kParseError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"
                                "\n";

TEST(RpcLineTest, LinesAreDecodedAndBlankLinesSkipped) {
  // One trailing LF, and one CR before it, is removed; a further CR stays.
  EXPECT_EQ(decode_line("{}\r\n"), "{}");
  EXPECT_EQ(decode_line("{}\n"), "{}");
  EXPECT_EQ(decode_line("{}"), "{}");
  EXPECT_EQ(decode_line("a\r\r\n"), "a\r");
  EXPECT_EQ(decode_line("\"é\"\n"), "\"é\"");
  // A byte sequence that is not valid UTF-8 anywhere in the line makes it undecodable.
  for (std::string bad : {"\xff\n", "\xc3\n", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"})
    EXPECT_EQ(decode_line(bad), std::nullopt);

  // Unicode whitespace counts as blank alongside ASCII spaces, tabs, vertical tab and form feed.
  for (std::string blank : {"", " \t", "\xc2\xa0", "\xe3\x80\x80 \xe2\x80\xa8", "\x0b\x0c"}) EXPECT_TRUE(is_blank_line(blank));
  for (std::string text : {"{}", " x ", "\xe2\x80\x8b"}) EXPECT_FALSE(is_blank_line(text)) << text;
}

TEST(RpcLineTest, RequestLinesAreOneJsonValueOfBoundedDepth) {
  // Spaces, tabs and CR around the value are allowed; non-ASCII whitespace, a byte order mark,
  // comments, trailing text, a second value and an embedded NUL are not.
  EXPECT_EQ(parse_json_line(" \t{\"id\":1}\r "), parse(R"({"id":1})"));
  for (const std::string& bad : std::vector<std::string>{"{} x", "{}{}", "{", "\xc2\xa0{}", "{'a':1}", "{} // c", "NaN", "\xEF\xBB\xBF{}",
                          std::string(R"({"id":1})") + '\0' + "garbage", std::string(R"([")") + '\0' + "\"]"})
    EXPECT_EQ(parse_json_line(bad), std::nullopt) << bad;

  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The bound is 127 levels: an object holding 126 nested arrays makes 127 and passes, one more
  // fails. The 100000-deep case shows the refusal comes before deep recursion.
  EXPECT_TRUE(parse_json_line(nested(127)));
  EXPECT_FALSE(parse_json_line(nested(128)));
  EXPECT_FALSE(parse_json_line(nested(100000))) << "deep input is refused, not a stack overflow";
  EXPECT_TRUE(parse_json_line(R"({"a":)" + nested(126) + "}"));
  EXPECT_FALSE(parse_json_line(R"({"a":)" + nested(127) + "}"));
}

// Each case feeds one line to a fresh Captured. Blank lines get nothing, and any line that is not
// one JSON object, arrays and batches included, gets a parse error. A missing or non-string method
// reaches the handler as an empty string, and non-object params as an empty object. A present null
// id still gets a response; no id makes a notification, answered by nothing even when it fails.
// Ids are echoed in their written characters, and with a repeated id key the last one wins.
TEST(RpcServerTest, ResponsesAndUnreadableLines) {
  ServerContext server;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"[]\n", kParseError},
      {"5\n", kParseError},
      {"\"text\"\n", kParseError},
      {"[{\"id\":1,\"method\":\"m\"}]\n", kParseError},
      {"{\"id\":1} junk\n", kParseError},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":[1]}})" "\r\n",
       R"({"jsonrpc":"2.0","id":1,"result":{"method":"m","params":{"a":[1]},"notification":false}})" "\n"},
      {R"({"id":null,"method":"m"})",
       R"({"jsonrpc":"2.0","id":null,"result":{"method":"m","params":{},"notification":false}})" "\n"},
      {R"({"id":{"k":[1,"x"]},"params":[1,2]})" "\n",
       R"({"jsonrpc":"2.0","id":{"k":[1,"x"]},"result":{"method":"","params":{},"notification":false}})" "\n"},
      {R"({"id":["a"],"method":7,"params":"p"})" "\n",
       R"({"jsonrpc":"2.0","id":["a"],"result":{"method":"","params":{},"notification":false}})" "\n"},
      {R"({"id":"s","method":"fail"})" "\n",
       R"({"jsonrpc":"2.0","id":"s","error":{"code":-32000,"message":"It broke.","data":{"kind":"user"}}})" "\n"},
      {R"({"id":2.5,"method":"bare"})" "\n",
       R"({"jsonrpc":"2.0","id":2.5,"error":{"code":-32601,"message":"Unknown method \"bare\"."}})" "\n"},
      {R"({"method":"m"})" "\n", ""},
      {R"({"method":"fail"})" "\n", ""},
      // Number ids come back in the very characters they were written with.
      {R"({"id":18446744073709551617,"method":"m"})" "\n",
       R"({"jsonrpc":"2.0","id":18446744073709551617,"result":{"method":"m","params":{},"notification":false}})" "\n"},
      {R"({"id":-123456789012345678901234567890, "method":"bare"})" "\n",
       R"({"jsonrpc":"2.0","id":-123456789012345678901234567890,"error":{"code":-32601,"message":"Unknown method \"bare\"."}})" "\n"},
      {R"({"id":1e2,"method":"bare"})" "\n",
       R"({"jsonrpc":"2.0","id":1e2,"error":{"code":-32601,"message":"Unknown method \"bare\"."}})" "\n"},
      {R"( { "params" : {"id":5} , "id" : 1.50 , "method":"bare"} )" "\n",
       R"({"jsonrpc":"2.0","id":1.50,"error":{"code":-32601,"message":"Unknown method \"bare\"."}})" "\n"},
      {R"({"\u0069d":-0,"method":"bare","id":-0.0E+0})" "\n",
       R"({"jsonrpc":"2.0","id":-0.0E+0,"error":{"code":-32601,"message":"Unknown method \"bare\"."}})" "\n"},
      // So do string ids, lone surrogates and all.
      {R"({"id":"ü\u2028","method":"m"})" "\n",
       R"({"jsonrpc":"2.0","id":"ü\u2028","result":{"method":"m","params":{},"notification":false}})" "\n"},
      {R"({"id":"\ud800","method":"bare"})" "\n",
       R"({"jsonrpc":"2.0","id":"\ud800","error":{"code":-32601,"message":"Unknown method \"bare\"."}})" "\n"},
      {R"({"id" : "a\"\udc00\\\ud83d\ude00" ,"method":"m"})" "\n",
       R"({"jsonrpc":"2.0","id":"a\"\udc00\\\ud83d\ude00","result":{"method":"m","params":{},"notification":false}})" "\n"},
  };
  for (const auto& [input, output] : cases) {
    Captured captured;
    serve_lines(server, lines_of({input}), captured.out, echo);
    std::vector<std::string> expected;
    if (!output.empty()) expected.push_back(output);
    EXPECT_EQ(captured.lines, expected) << input;
  }
}

// The blank middle line is skipped, each notification runs the handler with notification true, and
// its null result is never written.
TEST(RpcServerTest, NotificationsRunTheirMethod) {
  ServerContext server;
  std::atomic<int> runs = 0;
  Captured captured;
  serve_lines(server, lines_of({R"({"method":"x"})", "\n", R"({"method":"y","params":{}})"}), captured.out,
              [&](const ServerContext&, const std::string&, const Json&, bool notification) -> RpcResult {
                EXPECT_TRUE(notification);
                ++runs;
                return Json(nullptr);
              });
  // Both handlers have run by the time serve_lines returns.
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(captured.lines.empty());
}

// After the undecodable second line no more lines are read, so the third request is never
// answered.
TEST(RpcServerTest, InvalidUtf8EndsTheInput) {
  ServerContext server;
  Captured captured;
  serve_lines(server, lines_of({R"({"id":1,"method":"m"})" "\n", "\xff{}\n", R"({"id":2,"method":"m"})" "\n"}),
              captured.out, echo);
  ASSERT_EQ(captured.lines.size(), 1u);
  EXPECT_NE(captured.lines[0].find(R"("id":1)"), std::string::npos);
}

// Running out of memory, or of threads for its own work, fails that request
// alone: the others are answered, and so is a later one.
TEST(RpcServerTest, RunningOutOfMemoryOrThreadsFailsThatRequestAlone) {
  ServerContext server;
  Captured captured;
  auto handler = [](const ServerContext&, const std::string& method, const Json&, bool) -> RpcResult {
    if (method == "memory") throw std::bad_alloc();
    if (method == "thread") throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    if (method == "huge") return Json("x");  // its answer stands in for one too big to write
    return Json(method);
  };
  LineOutput out;
  // Writing the huge answer throws bad_alloc, which turns into the same out-of-memory error for id
  // 0.
  out.write = [&](std::string_view line) {
    if (line.find(R"("result":"x")") != std::string_view::npos) throw std::bad_alloc();
    return captured.out.write(line);
  };
  serve_lines(server,
              lines_of({R"({"id":0,"method":"huge"})", R"({"id":1,"method":"memory"})", R"({"method":"memory"})",
                        R"({"id":2,"method":"thread"})", R"({"id":3,"method":"fine"})"}),
              out, handler);
  const std::string memory = R"({"code":-32000,"message":"zelk ran out of memory for this request.",)"
                             R"("data":{"kind":"unexpected","exitCode":5,"hints":[]}})";
  const std::string thread = R"({"code":-32000,"message":"zelk could not start a thread for this request: )" +
                             std::make_error_code(std::errc::resource_unavailable_try_again).message() +
                             R"(","data":{"kind":"unexpected","exitCode":5,"hints":[]}})";
  // The notification that runs out of memory writes nothing, so four lines come back; sorting
  // removes completion order.
  EXPECT_THAT(captured.sorted(), ::testing::ElementsAre(R"({"jsonrpc":"2.0","id":0,"error":)" + memory + "}\n",
                                                        R"({"jsonrpc":"2.0","id":1,"error":)" + memory + "}\n",
                                                        R"({"jsonrpc":"2.0","id":2,"error":)" + thread + "}\n",
                                                        R"({"jsonrpc":"2.0","id":3,"result":"fine"})" "\n"));
}

TEST(RpcServerTest, FailedWriteEndsTheProcessWithZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The parse error for [] cannot be written, and serve_lines then exits the process with status
  // 0; _Exit(9) would show it had returned instead. The threadsafe style suits a server that
  // starts threads for requests.
  EXPECT_EXIT(
      {
        ServerContext server;
        LineOutput out;
        out.write = [](std::string_view) { return false; };
        serve_lines(server, lines_of({"[]\n"}), out, echo);
        std::_Exit(9);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RpcServerConcurrencyTest, ResponsesComeOutAsRequestsFinish) {
  ServerContext server;
  Captured captured;
  auto handler = [&](const ServerContext&, const std::string& method, const Json&, bool) -> RpcResult {
    // The slow request can finish only after the fast one is written, so handling them one after
    // the other would hang here.
    if (method == "slow") captured.wait_for(1);  // until the fast one has been written
    return Json(method);
  };
  serve_lines(server, lines_of({R"({"id":1,"method":"slow"})", R"({"id":2,"method":"fast"})"}), captured.out, handler);
  EXPECT_EQ(captured.lines, (std::vector<std::string>{R"({"jsonrpc":"2.0","id":2,"result":"fast"})" "\n",
                                                      R"({"jsonrpc":"2.0","id":1,"result":"slow"})" "\n"}));
}

TEST(RpcServerConcurrencyTest, InputEndingWaitsForRunningRequests) {
  ServerContext server;
  Captured captured;
  std::mutex gate;
  // The test holds the gate, so every handler blocks right after counting itself.
  std::unique_lock held(gate);
  std::atomic<int> started = 0;
  std::atomic<bool> returned = false;
  std::thread loop([&] {
    serve_lines(server, lines_of({R"({"id":1})", R"({"id":2})", R"({"id":3})"}), captured.out,
                [&](const ServerContext&, const std::string&, const Json&, bool) -> RpcResult {
                  ++started;
                  std::lock_guard wait(gate);
                  return Json("done");
                });
    returned = true;
  });
  while (started < 3) std::this_thread::yield();
  // All three run at once and the input has ended, yet serve_lines has not returned.
  EXPECT_FALSE(returned) << "the loop waits for its requests";
  held.unlock();
  loop.join();
  EXPECT_EQ(captured.sorted().size(), 3u);
}

// While the most requests run, no further line is read; each one that
// finishes lets one more in, and every request is answered in the end.
TEST(RpcServerConcurrencyTest, InputWaitsWhileTheMostRequestsRun) {
  ServerContext server;
  Captured captured;
  // Ten more requests than the bound, so reading has to pause.
  const std::size_t total = kRequestsInFlight + 10;
  std::vector<std::string> input;
  for (std::size_t i = 0; i < total; ++i) input.push_back(R"({"id":)" + std::to_string(i) + "}");
  auto source = lines_of(input);
  std::atomic<std::size_t> reads = 0;
  std::atomic<std::size_t> started = 0;
  std::mutex gate;
  std::unique_lock held(gate);
  std::thread loop([&] {
    // Wraps the source to count every read, the final nullopt included.
    serve_lines(server, [&] { ++reads; return source(); }, captured.out,
                [&](const ServerContext&, const std::string&, const Json&, bool) -> RpcResult {
                  ++started;
                  std::lock_guard wait(gate);
                  return Json("done");
                });
  });
  while (started < kRequestsInFlight) std::this_thread::yield();
  // Room for a server without the bound to read on.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Reading stopped at the bound: no further line was taken while every slot was busy.
  EXPECT_EQ(reads.load(), kRequestsInFlight);
  EXPECT_EQ(started.load(), kRequestsInFlight);
  held.unlock();
  loop.join();
  EXPECT_EQ(captured.sorted().size(), total);
  EXPECT_EQ(reads.load(), total + 1);  // the last read found the end
}

TEST(RpcServerConcurrencyTest, ManyRequestsNeverInterleaveLines) {
  ServerContext server;
  std::string sink;
  std::mutex sink_guard;
  LineOutput out;
  // Writes byte by byte, so a missing lock would mix lines.
  out.write = [&](std::string_view line) {
    for (char c : line) {
      std::lock_guard lock(sink_guard);
      sink += c;
    }
    return true;
  };
  std::vector<std::string> input;
  // Two hundred requests from concurrent handlers into one writer, plus a bad line after requests
  // 0, 20, ..., 180, ten in all.
  const int count = 200;
  for (int i = 0; i < count; ++i) {
    input.push_back(R"({"id":)" + std::to_string(i) + R"(,"method":"m","params":{"pad":")" + std::string(50, 'x') +
                    "\"}}\n");
    if (i % 20 == 0) input.push_back("not json\n");
  }
  serve_lines(server, lines_of(input), out, echo);
  std::vector<bool> seen(count, false);
  int parse_errors = 0;
  std::size_t start = 0;
  // Splits the sink at each LF; every piece must be whole JSON, so a mixed line would fail to
  // parse.
  for (std::size_t lf; (lf = sink.find('\n', start)) != std::string::npos; start = lf + 1) {
    auto value = parse_json(std::string_view(sink).substr(start, lf - start));
    ASSERT_TRUE(value) << sink.substr(start, lf - start);
    if (value->contains("error")) {
      ++parse_errors;
      continue;
    }
    // at throws on an id outside 0..199.
    seen.at((*value)["id"].get<std::size_t>()) = true;
  }
  // The output ends in a newline, with no partial line left over.
  EXPECT_EQ(start, sink.size());
  // Every error line is a parse error, one per bad line.
  EXPECT_EQ(parse_errors, count / 20);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), count);
}

}  // namespace
}  // namespace zelk
