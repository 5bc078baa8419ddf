#include "commands/pr.hpp"

#include "pr_env.hpp"

#include <gtest/gtest.h>

namespace zelk {
namespace {

using testing::comment_answer;
using testing::pr_answer;
using testing::thread_answer;

const std::string kPrApi = testing::kRepoApi + "/pullRequests/42/";
const std::string kBatch = "https://dev.azure.com/fabrikam/_apis/wit/workitemsbatch";

Json work_item(std::uint64_t id, const std::string& title) {
  return Json{{"id", id},
              {"fields", {{"System.Title", title}, {"System.WorkItemType", "Task"}, {"System.State", "Active"}}}};
}

class PrViewTest : public testing::PrEnvTest {
 protected:
  PullRequest pr(bool draft = false) { return pr_from_json(pr_answer(42, "Add the thing", draft), testing::kOrgUrl, "", ""); }
  Client client() { return new_client(testing::kOrgUrl, backend_); }
  void route_reads() {
    route("GET", kPrApi + "workitems", Json{{"value", Json::array({Json{{"id", "12"}}, Json{{"id", 13}}})}});
    route("POST", kBatch, Json{{"value", Json::array({work_item(13, "Second"), work_item(12, "First")})}});
    route("GET", kPrApi + "threads",
          Json{{"value", Json::array({thread_answer(1, "fixed", {comment_answer(1, "Done.")}),
                                      thread_answer(2, "active", {comment_answer(1, "Why?"), comment_answer(2, "Because.")},
                                                    Json{{"filePath", "/src/a.cpp"}, {"rightFileStart", {{"line", 3}}}})})}});
  }
};

TEST_F(PrViewTest, FetchesItemsAndThreads) {
  route_reads();
  auto view = fetch_pr_view(pr(), client());
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->work_items.size(), 2u);
  EXPECT_EQ(view->work_items[0].id, 12u);
  EXPECT_EQ(view->work_items[0].title, "First");
  EXPECT_EQ(view->threads.size(), 2u);
  EXPECT_EQ(view->threads[0].id, 2u);  // open first
  EXPECT_EQ(pr_view_to_json(*view)["threads"][0]["location"], (Json{{"file", "/src/a.cpp"}, {"line", 3}}));

  // The threads went out on a thread of their own; the work items on the caller's.
  auto sent = backend_->sent();
  ASSERT_EQ(sent.size(), 3u);
  for (auto& s : sent) {
    const bool threads = s.request.url.starts_with(kPrApi + "threads");
    EXPECT_EQ(s.thread == std::this_thread::get_id(), !threads) << s.request.url;
  }
}

TEST_F(PrViewTest, WorkItemFailureWins) {
  route_reads();
  route("GET", kPrApi + "workitems", Json{{"message", "items broke"}}, 500);
  route("GET", kPrApi + "threads", Json{{"message", "threads broke"}}, 500);
  auto view = fetch_pr_view(pr(), client());
  ASSERT_FALSE(view);
  EXPECT_NE(view.error().message.find("items broke"), std::string::npos);

  route_reads();
  route("GET", kPrApi + "threads", Json{{"message", "threads broke"}}, 500);
  view = fetch_pr_view(pr(), client());
  EXPECT_NE(view.error().message.find("threads broke"), std::string::npos);
}

TEST_F(PrViewTest, Text) {
  route_reads();
  auto view = fetch_pr_view(pr(), client());
  ASSERT_TRUE(view);
  EXPECT_EQ(print_pr_view(*view, false, false),
            "#42 Add the thing\n"
            "active · opened by Ada Lovelace · feature -> main\n"
            "https://dev.azure.com/fabrikam/Fiber%20Project/_git/web/pullrequest/42\n"
            "\n"
            "Work Items\n"
            "┌─────┬──────┬────────┬────────┐\n"
            "│ ID  │ Type │ Title  │ State  │\n"
            "├─────┼──────┼────────┼────────┤\n"
            "│ #12 │ Task │ First  │ Active │\n"
            "│ #13 │ Task │ Second │ Active │\n"
            "└─────┴──────┴────────┴────────┘\n"
            "\n"
            "Threads (1 open, 1 resolved)\n"
            "\n"
            "#2  open  /src/a.cpp:3  Grace\n"
            "  Because.\n"
            "  … 1 earlier — zelk pr thread 42 2\n"
            "\n"
            "#1  resolved  (general)  Grace\n"
            "  Done.");

  PrView bare{pr(true), {}, {}};
  EXPECT_EQ(print_pr_view(bare, false, false),
            "#42 Add the thing [draft]\n"
            "active · opened by Ada Lovelace · feature -> main\n"
            "https://dev.azure.com/fabrikam/Fiber%20Project/_git/web/pullrequest/42\n"
            "\n"
            "Work Items\n"
            "  (none linked)\n"
            "\n"
            "Threads (0 open, 0 resolved)");
  EXPECT_EQ(print_pr_view(bare, true, false),
            "\x1b[1m#42\x1b[0m Add the thing\x1b[2m [draft]\x1b[0m\n"
            "\x1b[2mactive · opened by Ada Lovelace · feature -> main\x1b[0m\n"
            "\x1b[2mhttps://dev.azure.com/fabrikam/Fiber%20Project/_git/web/pullrequest/42\x1b[0m\n"
            "\n"
            "\x1b[1mWork Items\x1b[0m\n"
            "\x1b[2m  (none linked)\x1b[0m\n"
            "\n"
            "\x1b[1mThreads\x1b[0m\x1b[2m (0 open, 0 resolved)\x1b[0m");
}

}  // namespace
}  // namespace zelk
