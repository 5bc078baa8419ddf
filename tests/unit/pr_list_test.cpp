/*
 * Exercises `pr list` against a ListService, which describes the signed-in user, the pull
 * requests, the builds per ref, the threads per pull request and the URL pieces that should fail.
 * PrListTest clears the shared backend and installs the service's routes before each run on a
 * clone. The command reads connectionData for the user id, then lists that user's pull requests in
 * the project. For each pull request it then makes three reads: the builds of the source branch,
 * the builds of refs/pull/<id>/merge, and the threads. The tests check the table, JSON and colors,
 * the note at 100 results, the worker threads that run the per-pull-request reads, the order in
 * which failures are reported, and --web. The last test calls fetch_pr_checks and fetch_pr_view
 * directly, without git.
 */
#include "commands/pr.hpp"

#include "pr_env.hpp"
#include "url/url.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace zelk {
namespace {

using testing::pr_answer;
using testing::pr_web;
namespace fs = std::filesystem;

const std::string kProjectApi = "https://dev.azure.com/fabrikam/Fiber%20Project/_apis/";
const std::string kConnection = "https://dev.azure.com/fabrikam/_apis/connectionData?api-version=7.1-preview";

// The milliseconds are there to be dropped: the JSON output shows queuedAt without fractional
// seconds.
const std::string kQueued = "2026-01-02T03:04:05.123Z";

// The service behind pr list: the signed-in user, a list of pull requests, and
// per branch its builds and per pull request its threads.
struct ListService {
  // The id must be a string; a number is refused (see Failures).
  Json user = Json{{"authenticatedUser", {{"id", "user-1"}}}};
  Json prs = Json::array();
  std::map<std::string, Json> builds;             // ref -> builds, newest first
  std::map<std::uint64_t, Json> threads;          // pr id -> threads
  std::set<std::string> failing;                  // URL pieces that answer 500

  // Routes for the signed-in user and the list, then for the checks of each pull request.
  void install(testing::FakeBackend& backend) const {
    backend.route("GET", kConnection, respond(user));
    backend.route("GET", kProjectApi + "git/pullrequests", respond(Json{{"value", prs}}));
    install_checks(backend);
  }
  // Refs are gathered in a set, so a source branch shared by many pull requests gets one route.
  // For example, 17 pull requests on "feature" give 18 build routes. A pull request with no
  // threads set answers an empty list.
  void install_checks(testing::FakeBackend& backend) const {
    std::set<std::string> refs;
    for (const auto& pr : prs) {
      const auto id = pr["pullRequestId"].get<std::uint64_t>();
      refs.insert(pr["sourceRefName"].get<std::string>());
      refs.insert(fmt::format("refs/pull/{}/merge", id));
      auto found = threads.find(id);
      backend.route("GET", fmt::format("{}/pullRequests/{}/threads", testing::kRepoApi, id),
                    respond(Json{{"value", found == threads.end() ? Json::array() : found->second}}));
    }
    for (const auto& ref : refs) {
      auto found = builds.find(ref);
      // The ref is form-encoded, so "refs/heads/feature" appears in the URL as
      // "refs%2Fheads%2Ffeature". Failing pieces must be written in that encoded form.
      backend.route("GET", kProjectApi + "build/builds?branchName=" + url::form_urlencode(ref),
                    respond(Json{{"value", found == builds.end() ? Json::array() : found->second}}));
    }
  }
  // The body, or a 500 where the request's URL holds a failing piece.
  testing::FakeBackend::Handler respond(Json body) const {
    // The handler captures copies, so it outlives the ListService and reads no shared state when
    // several threads call it. The 500 body names the matched piece as "broke: <piece>", which the
    // tests search for.
    return [failing = failing, body](const Request& r) -> Result<Response> {
      for (auto& piece : failing)
        if (r.url.find(piece) != std::string::npos)
          return Response{500, "application/json", R"({"message":"broke: )" + piece + "\"}"};
      return Response{200, "application/json", dump_json(body)};
    };
  }
};

class PrListTest : public testing::PrEnvTest {
 protected:
  void serve(const ListService& service) {
    // Clearing first makes a second serve replace the earlier routes rather than add to them.
    backend_->clear_routes();
    service.install(*backend_);
  }
  Result<CommandOutput> list(const std::string& state = "active", bool color = false) {
    auto ctx = context(clone_);
    ctx.color = color;
    return pr_command(cli::pr::List{.state = state}, ctx);
  }
  void SetUp() override {
    PrEnvTest::SetUp();
    clone_ = clone();
  }
  fs::path clone_;
};

// The status is what counts. Here "active" and "pending" count as open threads, while "fixed" and
// "closed" do not.
Json open_thread(std::uint64_t id, const std::string& status) {
  return testing::thread_answer(id, status, {testing::comment_answer(1, "text")});
}

TEST_F(PrListTest, TableChecksAndJson) {
  ListService service;
  service.prs = Json::array({pr_answer(1, "Merge run wins"), pr_answer(2, "Source only", false, "two"),
                             pr_answer(3, "Nothing ran", true, "three")});
  // A merge-branch build takes precedence over the source branch's build: pull request 1 shows
  // "failed", although its source build succeeded.
  service.builds["refs/pull/1/merge"] =
      Json::array({testing::build_json(11, "completed", "failed", kQueued, "refs/pull/1/merge")});
  service.builds["refs/heads/feature"] =
      Json::array({testing::build_json(12, "completed", "succeeded", kQueued, "refs/heads/feature")});
  service.builds["refs/heads/two"] =
      Json::array({testing::build_json(21, "inProgress", std::nullopt, kQueued, "refs/heads/two")});
  service.threads[1] = Json::array({open_thread(1, "active"), open_thread(2, "pending"), open_thread(3, "fixed")});
  service.threads[3] = Json::array({open_thread(1, "closed")});
  serve(service);

  auto out = list();
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->text,
            "┌────┬────────────────┬──────┬─────────────────┬────────┬────────────┬──────────────┐\n"
            "│ ID │ Title          │ Repo │ Branch          │ State  │ Check      │ Open threads │\n"
            "├────┼────────────────┼──────┼─────────────────┼────────┼────────────┼──────────────┤\n"
            "│ #1 │ Merge run wins │ web  │ feature -> main │ active │ failed     │ 2            │\n"
            "│ #2 │ Source only    │ web  │ two -> main     │ active │ inProgress │ 0            │\n"
            "│ #3 │ Nothing ran    │ web  │ three -> main   │ draft  │ none       │ 0            │\n"
            "└────┴────────────────┴──────┴─────────────────┴────────┴────────────┴──────────────┘");
  const Json& items = *out->json;
  ASSERT_EQ(items.size(), 3u);
  Json first = pr_to_json(pr_from_json(pr_answer(1, "Merge run wins"), testing::kOrgUrl, "", ""));
  first["check"] = Json{{"id", 11},
                        {"name", "CI"},
                        {"status", "completed"},
                        {"result", "failed"},
                        {"queuedAt", "2026-01-02T03:04:05Z"},
                        {"sourceBranch", "refs/pull/1/merge"},
                        {"url", "https://dev.azure.com/fabrikam/Fiber%20Project/_build/results?buildId=11"}};
  first["openThreads"] = 2;
  EXPECT_EQ(items[0], first);
  // No build gives a null check. An unfinished build gives a null result.
  EXPECT_EQ(items[2]["check"], Json(nullptr));
  EXPECT_EQ(items[1]["check"]["result"], Json(nullptr));

  auto requests = sent();
  EXPECT_EQ(requests.at(0).url, kConnection);
  // creatorId comes from connectionData, and "$top" is sent encoded as "%24top".
  EXPECT_EQ(requests.at(1).url, kProjectApi +
                                    "git/pullrequests?searchCriteria.creatorId=user-1&searchCriteria.status=active"
                                    "&%24top=100&api-version=7.1");
  // Two reads up front, then three per pull request.
  EXPECT_EQ(requests.size(), 2u + 3 * 3);

  auto colored = list("active", true);
  EXPECT_NE(colored->text.find("\x1b[31mfailed\x1b[0m"), std::string::npos);
  EXPECT_NE(colored->text.find("\x1b[33minProgress\x1b[0m"), std::string::npos);
  EXPECT_NE(colored->text.find("\x1b[2mnone\x1b[0m"), std::string::npos);
  EXPECT_NE(colored->text.find("\x1b[2mdraft\x1b[0m"), std::string::npos);
  // Threads are yellow when there are some and dim when there are none.
  EXPECT_NE(colored->text.find("\x1b[33m2\x1b[0m"), std::string::npos);
  EXPECT_NE(colored->text.find("\x1b[2m0\x1b[0m"), std::string::npos);
}

TEST_F(PrListTest, NoPullRequests) {
  serve(ListService{});
  // "all" leaves the state word out of the message. With color on, the whole message is dim.
  EXPECT_EQ(list("all")->text, "You have no pull requests in Fiber Project.");
  EXPECT_EQ(list("completed")->text, "You have no completed pull requests in Fiber Project.");
  EXPECT_EQ(list("abandoned", true)->text, "\x1b[2mYou have no abandoned pull requests in Fiber Project.\x1b[0m");
  EXPECT_EQ(list()->json, Json::array());
  // Index 1 is the first run's list request, sent with status=all.
  EXPECT_NE(sent().at(1).url.find("searchCriteria.status=all&"), std::string::npos);
}

TEST_F(PrListTest, LimitNoteAtExactlyOneHundred) {
  for (std::size_t count : {99u, 100u}) {
    ListService service;
    for (std::size_t i = 1; i <= count; ++i) service.prs.push_back(pr_answer(i));
    serve(service);
    auto out = list();
    ASSERT_TRUE(out) << out.error().message;
    // Exactly 100 equals the $top limit, so the note appears. At 99 it does not.
    EXPECT_EQ(out->text.ends_with("┘\nThe newest 100; there may be more."), count == 100) << count;
    EXPECT_EQ(out->json->size(), count);
  }
}

TEST_F(PrListTest, GroupsOfEight) {
  ListService service;
  for (std::size_t i = 1; i <= 9; ++i) service.prs.push_back(pr_answer(i));
  serve(service);
  ASSERT_TRUE(list());
  // The merge-branch read runs on the thread that handles its pull request:
  // eight threads of their own, then the ninth on the caller's.
  std::set<std::thread::id> threads;
  for (auto& s : backend_->sent()) {
    // Only merge-branch reads are checked: one per pull request, each on a known thread.
    if (s.request.url.find("refs%2Fpull%2F") == std::string::npos) continue;
    const bool ninth = s.request.url.find("refs%2Fpull%2F9%2F") != std::string::npos;
    EXPECT_EQ(s.thread == std::this_thread::get_id(), ninth) << s.request.url;
    threads.insert(s.thread);
  }
  EXPECT_EQ(threads.size(), 9u);
}

TEST_F(PrListTest, Failures) {
  route("GET", kConnection, Json{{"authenticatedUser", {{"id", 5}}}});
  // A non-string user id stops the run after connectionData alone.
  EXPECT_EQ(list().error(), make_error(ErrorKind::external, "Azure DevOps didn't say who is signed in."));
  EXPECT_EQ(sent().size(), 1u);

  ListService service;
  service.prs = Json::array({pr_answer(1), pr_answer(2)});
  service.failing = {"/pullRequests/2/threads", "refs%2Fheads%2Ffeature"};
  serve(service);
  // No partial table: the first failure in list order, and within a pull
  // request the source branch's read before the threads'.
  auto out = list();
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message.find("broke: refs%2Fheads%2Ffeature"), std::string::npos) << out.error().message;

  service.failing = {"/pullRequests/1/threads", "refs%2Fpull%2F1%2Fmerge"};
  serve(service);
  // Within pull request 1, the merge-branch failure is reported ahead of the threads failure.
  EXPECT_NE(list().error().message.find("broke: refs%2Fpull%2F1%2Fmerge"), std::string::npos);
}

TEST_F(PrListTest, WebOpensThePullRequestPageWithoutRequests) {
  // --web returns the organization's pull requests page and sends nothing.
  auto out = pr_command(cli::pr::List{.state = "active", .web = true}, context(clone_));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->url, "https://dev.azure.com/fabrikam/_pulls");
  EXPECT_EQ(out->text, "");
  EXPECT_EQ(out->json, std::nullopt);
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

// The parallel reads without git, so that the thread sanitizer sees only them.
TEST(PrReadsConcurrencyTest, ChecksAndView) {
  auto backend = std::make_shared<testing::FakeBackend>();
  ListService service;
  service.builds["refs/heads/feature"] =
      Json::array({testing::build_json(12, "completed", "succeeded", kQueued, "refs/heads/feature")});
  service.threads[3] = Json::array({open_thread(1, "active")});
  // 17 pull requests make two groups of eight handled on worker threads, plus one more on the
  // caller's thread.
  for (std::uint64_t i = 1; i <= 17; ++i) service.prs.push_back(pr_answer(i));
  service.install_checks(*backend);
  // fetch_pr_view reads work items as well as threads, so pull request 3 needs this route.
  backend->route("GET", testing::kRepoApi + "/pullRequests/3/workitems", Json{{"value", Json::array()}});
  Client client = new_client(testing::kOrgUrl, backend);
  std::vector<PullRequest> prs;
  for (const auto& pr : service.prs) prs.push_back(pr_from_json(pr, testing::kOrgUrl, "", ""));
  auto checks = fetch_pr_checks(client, prs);
  ASSERT_TRUE(checks) << checks.error().message;
  ASSERT_EQ(checks->size(), 17u);
  EXPECT_EQ((*checks)[2].open_threads, 1u);
  // Every pull request's source is "feature", so the last one gets build 12.
  EXPECT_EQ((*checks)[16].run->id, 12u);
  // Counted before fetch_pr_view adds its own reads.
  EXPECT_EQ(backend->sent().size(), 17u * 3);

  auto view = fetch_pr_view(prs[2], client);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->threads.size(), 1u);
}

}  // namespace
}  // namespace zelk
