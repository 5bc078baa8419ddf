/*
 * Tests pr view and pr edit. fetch_pr_view gathers a pull request's linked work items and threads
 * into a PrView, which print_pr_view and pr_view_to_json render. pr_command drives both commands
 * end to end through the PrEnvTest fake backend. Tests pin which thread each request runs on,
 * which failure wins when both reads fail, and the exact text layout. They also check that edit
 * validates its flags, reads stdin and uploads images before sending one PATCH with only the given
 * fields.
 */
#include "commands/pr.hpp"

#include "images.hpp"

#include "pr_env.hpp"

#include <gtest/gtest.h>

namespace zelk {
namespace {

using testing::comment_answer;
using testing::pr_answer;
using testing::thread_answer;

// Prefix for per-PR endpoints; the trailing slash lets tests append workitems, threads or
// attachments.
const std::string kPrApi = testing::kRepoApi + "/pullRequests/42/";
using testing::kBatch;

using testing::work_item_json;

class PrViewTest : public testing::PrEnvTest {
 protected:
  // Built from the same answer the by-id route returns, so a command's output can be compared with
  // a directly fetched view.
  PullRequest pr(bool draft = false) { return pr_from_json(pr_answer(42, "Add the thing", draft), testing::kOrgUrl, "", ""); }
  Client client() { return new_client(testing::kOrgUrl, backend_); }
  void route_reads() {
    route_items();
    route_threads();
  }
  void route_items() {
    // Work item ids come back once as a string and once as a number, and the batch answers out of
    // order. The view still lists 12 then 13.
    route("GET", kPrApi + "workitems", Json{{"value", Json::array({Json{{"id", "12"}}, Json{{"id", 13}}})}});
    route("POST", kBatch, Json{{"value", Json::array({work_item_json(13, "Second"), work_item_json(12, "First")})}});
  }
  void route_threads() {
    // The resolved thread comes first, so the view's open-first reordering is visible.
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
    // Only the thread fetch may run off the test's own thread; the work-item requests must not.
    EXPECT_EQ(s.thread == std::this_thread::get_id(), !threads) << s.request.url;
  }
}

// When both reads fail, the work-item error is reported. Once items succeed, the thread failure
// surfaces instead.
TEST_F(PrViewTest, WorkItemFailureWins) {
  route("GET", kPrApi + "workitems", Json{{"message", "items broke"}}, 500);
  route("GET", kPrApi + "threads", Json{{"message", "threads broke"}}, 500);
  auto view = fetch_pr_view(pr(), client());
  ASSERT_FALSE(view);
  EXPECT_NE(view.error().message.find("items broke"), std::string::npos);

  route_items();
  view = fetch_pr_view(pr(), client());
  EXPECT_NE(view.error().message.find("threads broke"), std::string::npos);
}

TEST_F(PrViewTest, Text) {
  route_reads();
  auto view = fetch_pr_view(pr(), client());
  ASSERT_TRUE(view);
  // Work items render as a box table. Threads use the print_threads layout, with this PR's id in
  // the hint.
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

  // A draft with no items or threads gets a draft marker on its title, and the items section says
  // none are linked.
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

// ---- pr view and pr edit ----

using testing::kById;
const std::string kPatch = testing::kRepoApi + "/pullrequests/42";

TEST_F(PrViewTest, ViewCommand) {
  auto dir = clone();
  route_reads();
  // The command's output must equal a view fetched and rendered directly.
  route("GET", kById, pr_answer(42));
  auto out = pr_command(cli::pr::View{.id_or_url = "#42"}, context(dir));
  ASSERT_TRUE(out) << out.error().message;
  auto view = fetch_pr_view(pr(), client());
  EXPECT_EQ(out->text, print_pr_view(*view, false, false));
  EXPECT_EQ(out->json, pr_view_to_json(*view));
  EXPECT_EQ(out->url, std::nullopt);
  EXPECT_EQ(out->exit_code, 0);

  auto ctx = context(dir);
  ctx.color = true;
  // Colour and full change the text, and web sets url to the PR's page; the JSON is unchanged.
  auto web = pr_command(cli::pr::View{.id_or_url = "42", .full = true, .web = true}, ctx);
  ASSERT_TRUE(web);
  EXPECT_EQ(web->url, testing::pr_web(42));
  EXPECT_EQ(web->text, print_pr_view(*view, true, true));
  EXPECT_EQ(web->json, out->json);

  // With no id the current branch is searched, and an empty result gives that branch's no-active
  // error.
  route("GET", testing::kRepoApi + "/pullrequests", Json{{"value", Json::array()}});
  auto none = pr_command(cli::pr::View{}, context(dir));
  EXPECT_EQ(none.error(), no_active_pr_error("feature"));
}

TEST_F(PrViewTest, EditRefusesBeforeAnythingRuns) {
  auto dir = clone();
  // Edit checks its flags first. Nothing to change, or both fields from stdin, is refused with no
  // git call or request.
  auto out = pr_command(cli::pr::Edit{.id_or_url = "42"}, context(dir));
  EXPECT_EQ(out.error(), make_error(ErrorKind::user, "Nothing to change.", {"Pass --title, --body, or both."}));
  out = pr_command(cli::pr::Edit{.id_or_url = "42", .title = "-", .body = "-"}, context(dir));
  EXPECT_EQ(out.error(), make_error(ErrorKind::user, "Only one of --title and --body can read stdin."));
  EXPECT_TRUE(git_calls().empty());
  EXPECT_TRUE(sent().empty());
}

TEST_F(PrViewTest, EditSendsOnlyWhatWasGiven) {
  auto dir = clone();
  route("GET", kById, pr_answer(42));
  route("PATCH", kPatch, pr_answer(42, "New title"));
  struct Case {
    cli::pr::Edit args;
    std::optional<std::string> stdin_text;
    std::string body;
  };
  // Each case sends only the fields it was given. An empty title is still sent, '-' reads stdin,
  // and a body whose image link is already remote goes as is. Stdin reads are labelled body then
  // title, in case order.
  const Case cases[] = {
      {{.id_or_url = "42", .title = "New title"}, std::nullopt, R"({"title":"New title"})"},
      {{.id_or_url = "42", .body = "Plain ![x](https://x/y.png)"}, std::nullopt,
       R"j({"description":"Plain ![x](https://x/y.png)"})j"},
      {{.id_or_url = "42", .title = "", .body = "-"}, "from stdin\n", R"({"title":"","description":"from stdin\n"})"},
      {{.id_or_url = "42", .title = "-"}, "T", R"({"title":"T"})"},
  };
  for (const auto& c : cases) {
    set_stdin(c.stdin_text);
    auto out = pr_command(c.args, context(dir));
    ASSERT_TRUE(out) << out.error().message;
    auto requests = sent();
    EXPECT_EQ(requests.back().url, kPatch + "?api-version=7.1");
    EXPECT_EQ(requests.back().method, HttpMethod::PATCH);
    EXPECT_EQ(requests.back().body, c.body);
    EXPECT_EQ(requests.back().content_type, "application/json");
    // The result reflects the PATCH answer's title, not the requested one.
    EXPECT_EQ(out->text, "Updated PR #42 — New title\n  " + testing::pr_web(42));
    EXPECT_EQ(out->json, pr_to_json(pr_from_json(pr_answer(42, "New title"), testing::kOrgUrl, "", "")));
    EXPECT_EQ(out->url, std::nullopt);
  }
  EXPECT_EQ(*stdin_labels_, (std::vector<std::string>{"body", "title"}));

  auto ctx = context(dir);
  ctx.color = true;
  auto out = pr_command(cli::pr::Edit{.id_or_url = "42", .title = "New title"}, ctx);
  EXPECT_EQ(out->text, "\x1b[32mUpdated\x1b[0m PR \x1b[1m#42\x1b[0m — New title\n\x1b[2m  " + testing::pr_web(42) +
                           "\x1b[0m");
}

TEST_F(PrViewTest, EditFailuresLeaveThePullRequestAlone) {
  auto dir = clone();
  route("GET", kById, pr_answer(42));
  set_stdin(std::nullopt);
  // Empty stdin fails after the lookup but before any PATCH.
  auto out = pr_command(cli::pr::Edit{.id_or_url = "42", .title = "-"}, context(dir));
  EXPECT_EQ(out.error(), make_error(ErrorKind::user, "No title on stdin."));
  EXPECT_EQ(sent_lines(), (std::vector<std::string>{"GET " + kById + "?api-version=7.1"}));

  // A missing local image stops edit before any write: every logged line is a GET.
  out = pr_command(cli::pr::Edit{.id_or_url = "42", .body = "![x](missing.png)"}, context(dir));
  EXPECT_EQ(out.error().message, "Could not read the image \"missing.png\": No such file or directory");
  for (const auto& line : sent_lines()) EXPECT_TRUE(line.starts_with("GET ")) << line;
}

TEST_F(PrViewTest, EditUploadsImagesBeforeTheUpdate) {
  auto dir = clone();
  testing::write_file(dir / "shot.png", "GIF89aPIXELS");
  const std::string name = upload_name("shot.png", content_hash("GIF89aPIXELS"));
  route("GET", kById, pr_answer(42));
  route("POST", kPrApi + "attachments/" + name, Json{{"url", "https://files/shot"}}, 201);
  route("PATCH", kPatch, pr_answer(42));
  // The upload comes between the lookup and the PATCH, and the PATCH body uses the returned URL.
  auto out = pr_command(cli::pr::Edit{.id_or_url = "42", .body = "See ![s](shot.png)"}, context(dir));
  ASSERT_TRUE(out) << out.error().message;
  auto lines = sent_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].starts_with("POST " + kPrApi + "attachments/")) << lines[1];
  EXPECT_EQ(sent().back().body, R"j({"description":"See ![s](https://files/shot)"})j");
}

TEST(PrViewJsonTest, KeysInOrder) {
  PrView view;
  // Fixes the key order of the view JSON: the PR's fields, then workItems, then threads. An answer
  // with only an id gets defaults such as unknown status and author. The url is built from the org
  // URL, project and repo.
  view.pr = pr_from_json(Json::parse(R"({"pullRequestId":1})"), testing::kOrgUrl, "P", "R");
  view.work_items = {WorkItemRef{2, "W", std::nullopt, std::nullopt}};
  view.threads = {ThreadSummary{5, "fixed", false, std::nullopt, 0, std::nullopt, std::nullopt},
                  ThreadSummary{6, "active", true, CommentPosition{"src/a.ts", 12}, 3, "Ann", "ok"}};
  EXPECT_EQ(dump_json(pr_view_to_json(view)),
            R"({"id":1,"title":"","status":"unknown","isDraft":false,"author":"unknown","description":"",)"
            R"("sourceBranch":"","targetBranch":"","project":"P","repo":"R",)"
            R"("url":"https://dev.azure.com/fabrikam/P/_git/R/pullrequest/1",)"
            R"("workItems":[{"id":2,"title":"W","type":null,"state":null}],)"
            R"("threads":[{"id":5,"status":"fixed","unresolved":false,"location":null,"commentCount":0,)"
            R"("lastAuthor":null,"lastComment":null},)"
            R"({"id":6,"status":"active","unresolved":true,"location":{"file":"src/a.ts","line":12},)"
            R"("commentCount":3,"lastAuthor":"Ann","lastComment":"ok"}]})");
}

}  // namespace
}  // namespace zelk
