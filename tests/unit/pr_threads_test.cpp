/*
 * Tests the pure side of thread listings. summarize_threads turns ReviewThread values into
 * ThreadSummary rows with open threads first, and thread_summaries_to_json writes them under a
 * threads key. print_threads renders text lines with counts, location, the last comment's author
 * and text, and a hint naming the command that shows the whole thread. No network is involved;
 * thread_from_json reads service-shaped answers built by the shared helpers.
 */
#include "commands/pr.hpp"

#include "pr_env.hpp"

#include <gtest/gtest.h>

namespace zelk {
namespace {

using Lines = std::vector<std::string>;

// Comments are numbered from 1 in order and authored 'Author <n>'. The status is 'active' when
// unresolved and 'fixed' otherwise.
ReviewThread thread(std::uint64_t id, bool unresolved, std::vector<std::string> texts = {"hi"},
                    std::optional<CommentPosition> at = std::nullopt) {
  ReviewThread t;
  t.id = id;
  t.status = unresolved ? "active" : "fixed";
  t.unresolved = unresolved;
  t.location = std::move(at);
  std::uint64_t next = 1;
  for (auto& text : texts) {
    ThreadComment c;
    c.id = next++;
    c.author = "Author " + std::to_string(c.id);
    c.text = std::move(text);
    t.comments.push_back(std::move(c));
  }
  return t;
}

std::vector<std::uint64_t> ids(const std::vector<ThreadSummary>& summaries) {
  std::vector<std::uint64_t> out;
  for (auto& s : summaries) out.push_back(s.id);
  return out;
}

// Open threads come before resolved ones, and each group keeps its input order: 2, 4, then 1, 3.
TEST(PrThreadsTest, OpenThreadsFirstInGivenOrder) {
  auto summaries = summarize_threads({thread(1, false), thread(2, true), thread(3, false), thread(4, true)});
  EXPECT_EQ(ids(summaries), (std::vector<std::uint64_t>{2, 4, 1, 3}));
}

TEST(PrThreadsTest, SummaryFieldsAndJson) {
  // The summary keeps the last comment's text untrimmed along with its author, which is null here
  // after reset. An empty thread has zero comments and null last fields.
  auto t = thread(7, true, {"first", "  last words \n"}, CommentPosition{"src/app.ts", 12});
  t.comments.back().author.reset();
  ReviewThread empty;
  empty.id = 8;
  empty.status = "closed";
  auto summaries = summarize_threads({t, empty});
  ASSERT_EQ(summaries.size(), 2u);
  Json out = Json::object();
  thread_summaries_to_json(summaries, out);
  EXPECT_EQ(dump_json(out),
            R"({"threads":[{"id":7,"status":"active","unresolved":true,"location":{"file":"src/app.ts","line":12},)"
            R"("commentCount":2,"lastAuthor":null,"lastComment":"  last words \n"},)"
            R"({"id":8,"status":"closed","unresolved":false,"location":null,"commentCount":0,"lastAuthor":null,)"
            R"("lastComment":null}]})");
}

TEST(PrThreadsTest, NoThreads) {
  // The arguments are colour, PR id, summaries and full. With no threads, only the header line is
  // printed.
  EXPECT_EQ(print_threads(false, 7, {}, false), Lines{"Threads (0 open, 0 resolved)"});
  Json out = Json::object();
  thread_summaries_to_json({}, out);
  EXPECT_EQ(dump_json(out), R"({"threads":[]})");
}

TEST(PrThreadsTest, ListingWithoutColour) {
  // Only the last comment is shown, with its CRLF split into lines. The two earlier comments are
  // counted in the hint, and a missing author prints '?'.
  auto three = thread(3, true, {"one", "two", "first\r\nsecond\n"}, CommentPosition{"src/app.ts", 12});
  auto nobody = thread(4, false, {"ok"});
  nobody.comments[0].author.reset();
  auto lines = print_threads(false, 7, summarize_threads({nobody, three}), false);
  EXPECT_EQ(lines, (Lines{
                       "Threads (1 open, 1 resolved)",
                       "",
                       "#3  open  src/app.ts:12  Author 3",
                       "  first",
                       "  second",
                       "  … 2 earlier — zelk pr thread 7 3",
                       "",
                       "#4  resolved  (general)  ?",
                       "  ok",
                   }));
}

TEST(PrThreadsTest, ResolvedStatusesFromTheService) {
  // Every status except active and pending counts as resolved, including a missing status, which
  // is read as unknown.
  for (std::string status : {"closed", "fixed", "wontFix", "byDesign", "unknown"}) {
    Json answer = testing::thread_answer(5, status, {testing::comment_answer(1, "x")});
    if (status == "unknown") answer.erase("status");
    auto lines = print_threads(false, 1, summarize_threads({thread_from_json(answer)}), false);
    EXPECT_EQ(lines.at(0), "Threads (0 open, 1 resolved)") << status;
    EXPECT_EQ(lines.at(2), "#5  resolved  (general)  Grace") << status;
  }
  auto pending = thread_from_json(testing::thread_answer(5, "pending", {testing::comment_answer(1, "x")}));
  EXPECT_EQ(print_threads(false, 1, summarize_threads({pending}), false).at(0), "Threads (1 open, 0 resolved)");
}

TEST(PrThreadsTest, LongCommentsAreCutUnlessFull) {
  // Over 600 characters the text is cut and ends with an ellipsis (here the 599 a's survive), and
  // the hint says truncated. With full set nothing is cut and no hint is added. Exactly 600
  // characters are kept whole.
  const std::string long_text = std::string(599, 'a').append(" b");  // 601 characters
  auto lines = print_threads(false, 7, summarize_threads({thread(3, true, {long_text})}), false);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "#3  open  (general)  Author 1");
  EXPECT_EQ(lines[3], "  " + std::string(599, 'a') + "…");
  EXPECT_EQ(lines[4], "  … truncated — zelk pr thread 7 3");

  lines = print_threads(false, 7, summarize_threads({thread(3, true, {"x", "y", long_text})}), false);
  // Truncation and earlier comments share one hint.
  EXPECT_EQ(lines.back(), "  … truncated, 2 earlier — zelk pr thread 7 3");

  lines = print_threads(false, 7, summarize_threads({thread(3, true, {long_text})}), true);
  EXPECT_EQ(lines, (Lines{"Threads (1 open, 0 resolved)", "", "#3  open  (general)  Author 1", "  " + long_text}));

  const std::string exact(600, 'c');
  lines = print_threads(false, 7, summarize_threads({thread(3, true, {exact})}), false);
  EXPECT_EQ(lines.back(), "  " + exact);
}

TEST(PrThreadsTest, ListingWithColour) {
  // Colour bolds the ids and the header, paints open in yellow, and dims resolved, the location
  // and the hint. The final loop checks that no escape byte appears when colour is off.
  auto lines = print_threads(true, 7, summarize_threads({thread(3, true, {"a", "b"}), thread(4, false)}), false);
  EXPECT_EQ(lines, (Lines{
                       "\x1b[1mThreads\x1b[0m\x1b[2m (1 open, 1 resolved)\x1b[0m",
                       "",
                       "\x1b[1m#3\x1b[0m  \x1b[33mopen\x1b[0m  \x1b[2m(general)\x1b[0m  Author 2",
                       "  b",
                       "\x1b[2m  … 1 earlier — zelk pr thread 7 3\x1b[0m",
                       "",
                       "\x1b[1m#4\x1b[0m  \x1b[2mresolved\x1b[0m  \x1b[2m(general)\x1b[0m  Author 1",
                       "  hi",
                   }));
  for (auto& line : print_threads(false, 7, summarize_threads({thread(3, true, {"a", "b"})}), false))
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace zelk
