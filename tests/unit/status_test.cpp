/*
 * Tests of status_command, which gathers the current branch's active pull request, linked work
 * items, pipeline runs and review threads and renders them as text and as JSON. StatusTest makes a
 * git repository on branch feature/x with an Azure Repos origin, scripts a FakeBackend by method
 * and URL through route, and sent() picks out the requests of one call. The requests come in two
 * waves. First the pull request search and the branch's runs. Then, once a pull request is known,
 * its merge-ref runs, threads and work items, followed by the work item batch. Wave and the
 * recorded thread ids check that order and which requests run off the calling thread.
 */
#include "commands/status.hpp"

#include "ado/records.hpp"
#include "commands/dispatch.hpp"
#include "fake_backend.hpp"
#include "git_env.hpp"
#include "service_records.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing::FakeBackend;
using testing::SentRequest;

// The project name is percent-encoded and the trailing slash lets API paths be appended directly.
constexpr const char* kProject = "https://dev.azure.com/fabrikam/Fiber%20Project/";
constexpr const char* kPrUrl = "https://dev.azure.com/fabrikam/Fiber%20Project/_git/web/pullrequest/17";
// The run's id is appended to form its results page.
constexpr const char* kWeb = "https://dev.azure.com/fabrikam/Fiber%20Project/_build/results?buildId=";
// The requests status sends, by method and URL (see FakeBackend::route).
struct Call {
  const char* method;
  std::string url;
};
const std::string kStatusRepoApi = std::string(kProject) + "_apis/git/repositories/web";
// The source ref is fully encoded, slashes included, and $top appears as %24top.
const Call kActivePr{"GET", kStatusRepoApi + "/pullrequests?searchCriteria.sourceRefName=refs%2Fheads%2Ffeature%2Fx"};
const Call kBranchRuns{"GET", std::string(kProject) + "_apis/build/builds?branchName=refs%2Fheads%2Ffeature%2Fx&%24top=20"};
const Call kMergeRuns{"GET", std::string(kProject) + "_apis/build/builds?branchName=refs%2Fpull%2F17%2Fmerge&%24top=20"};
const Call kPrItems{"GET", kStatusRepoApi + "/pullRequests/17/workitems"};
const Call kThreads{"GET", kStatusRepoApi + "/pullRequests/17/threads"};
// The work item batch is an organization-level POST, outside the project.
const Call kBatchPath{"POST", "https://dev.azure.com/fabrikam/_apis/wit/workitemsbatch"};

// A run of branch feature/x (or `branch`): completed when it has a result, the
// pipelines "CI" and "Nightly" taking turns, queued a second apart by id.
Json status_run(std::uint64_t id, std::optional<std::string> result, std::string_view branch = "refs/heads/feature/x") {
  return testing::build_json(id, result ? "completed" : "inProgress", result,
                             fmt::format("2026-12-01T10:00:{:02}.5Z", id), branch, id % 2 ? "CI" : "Nightly");
}

// Wraps the items in the count and value envelope of the service's list answers, with count taken
// from the list.
Json list_of(std::vector<Json> items) {
  Json value = Json::array();
  for (auto& item : items) value.push_back(std::move(item));
  return {{"count", value.size()}, {"value", value}};
}

// A draft pull request from feature/x, shown with the [draft] mark.
const Json kPr = testing::pr_answer(17, "Faster start", true, "feature/x");

// Thread 1 is fixed and counts as resolved. Thread 9 holds only a system comment and is left out.
// Thread 2 is open with two comments, so its text shows the last one and one earlier.
const Json kThreadList = Json::parse(R"({"count":3,"value":[
  {"id":1,"status":"fixed","comments":[{"id":1,"author":{"displayName":"Bo"},"content":"done","commentType":"text"}]},
  {"id":9,"status":"active","comments":[{"id":1,"author":{"displayName":"System"},"content":"voted","commentType":"system"}]},
  {"id":2,"status":"active","threadContext":{"filePath":"/src/app.ts","rightFileStart":{"line":12,"offset":1}},
   "comments":[{"id":1,"author":{"displayName":"Cy"},"content":"why?","commentType":"text"},
               {"id":2,"author":{"displayName":"Ada Lovelace"},"content":"because","commentType":"text"}]}]})");

class StatusTest : public testing::GitEnvTest {
 protected:
  // The origin URL is what ties the clone to the fabrikam organization, the Fiber Project project
  // and the web repository.
  void SetUp() override {
    GitEnvTest::SetUp();
    repo_ = make_repo("clone");
    git(repo_, {"remote", "add", "origin", "https://dev.azure.com/fabrikam/Fiber%20Project/_git/web"});
    git(repo_, {"checkout", "-q", "-b", "feature/x"});
  }

  // Answers the call with the body; `arrive`, when given, runs first.
  void route(const Call& call, const Json& body, std::uint16_t status = 200,
             std::function<void()> arrive = {}) {
    backend_->route(call.method, call.url, [answer = Response{status, "application/json", dump_json(body)},
                                            arrive](const Request&) -> Result<Response> {
      if (arrive) arrive();
      return answer;
    });
  }

  // Reads backend_ at the call, so a test that replaces backend_ gets the new one in its next
  // context.
  AppContext context(bool color = false) {
    AppContext ctx;
    ctx.cwd = repo_;
    ctx.git = run_git;
    ctx.backend = backend_;
    ctx.read_stdin = read_stdin_refused;
    ctx.color = color;
    return ctx;
  }

  // The requests sent for the call.
  std::vector<SentRequest> sent(const Call& call) const {
    std::vector<SentRequest> out;
    for (auto& s : backend_->sent()) {
      if (FakeBackend::matches(s.request, call.method, call.url)) out.push_back(s);
    }
    return out;
  }

  // `arrive(call)` runs as each request comes in, before its answer.
  void with_pull_request(std::function<void(const Call&)> arrive = {}) {
    auto on = [&](const Call& call) -> std::function<void()> {
      if (!arrive) return {};
      return [arrive, &call] { arrive(call); };
    };
    // The list also holds a bare entry with id 18; the expected output and JSON show only #17.
    route(kActivePr, list_of({kPr, Json{{"pullRequestId", 18}}}), 200, on(kActivePr));
    // The merge runs 30 and 29 and the branch runs 31, 30 and 28 give 30, 29, 31: merge runs
    // first, 30 only once, and the cap of three drops 28.
    route(kMergeRuns, list_of({status_run(30, "succeeded", "refs/pull/17/merge"),
                               status_run(29, "failed", "refs/pull/17/merge")}), 200, on(kMergeRuns));
    route(kBranchRuns, list_of({status_run(31, std::nullopt), status_run(30, "succeeded"), status_run(28, "canceled")}),
          200, on(kBranchRuns));
    // One id is a string and one a number; the batch is asked for [6,5] and the table follows that
    // order, not the batch answer's 5, 6.
    route(kPrItems, Json::parse(R"({"count":2,"value":[{"id":"6","url":"x"},{"id":5,"url":"y"}]})"), 200, on(kPrItems));
    route(kThreads, kThreadList, 200, on(kThreads));
    route(kBatchPath, list_of({testing::work_item_json(5, "Start fast", "User Story", "Active"), testing::work_item_json(6, "Cache", "Task", "New")}),
          200, on(kBatchPath));
  }

  fs::path repo_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
};

TEST_F(StatusTest, BranchWithAPullRequest) {
  // The branch's own link to 99 is ignored, since a pull request exists.
  git(repo_, {"config", "branch.feature/x.zelk-workitems", "99"});
  with_pull_request();
  auto out = status_command({}, context());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->text,
            "Branch: feature/x\n"
            "\n"
            "Pull Request\n"
            "  #17 Faster start [draft]\n"
            "  active · Ada Lovelace · into main\n"
            "  https://dev.azure.com/fabrikam/Fiber%20Project/_git/web/pullrequest/17\n"
            "\n"
            "Work Items\n"
            "┌────┬────────────┬────────────┬────────┐\n"
            "│ ID │ Type       │ Title      │ State  │\n"
            "├────┼────────────┼────────────┼────────┤\n"
            "│ #6 │ Task       │ Cache      │ New    │\n"
            "│ #5 │ User Story │ Start fast │ Active │\n"
            "└────┴────────────┴────────────┴────────┘\n"
            "\n"
            "Pipeline Runs\n"
            "┌──────────┬────────────┬──────────────────────┬──────────────────────────────────────────────────────────────────────────┐\n"
            "│ Pipeline │ Result     │ Queued               │ URL                                                                      │\n"
            "├──────────┼────────────┼──────────────────────┼──────────────────────────────────────────────────────────────────────────┤\n"
            "│ Nightly  │ succeeded  │ 2026-12-01T10:00:30Z │ https://dev.azure.com/fabrikam/Fiber%20Project/_build/results?buildId=30 │\n"
            "│ CI       │ failed     │ 2026-12-01T10:00:29Z │ https://dev.azure.com/fabrikam/Fiber%20Project/_build/results?buildId=29 │\n"
            "│ CI       │ inProgress │ 2026-12-01T10:00:31Z │ https://dev.azure.com/fabrikam/Fiber%20Project/_build/results?buildId=31 │\n"
            "└──────────┴────────────┴──────────────────────┴──────────────────────────────────────────────────────────────────────────┘\n"
            "\n"
            "Threads (1 open, 1 resolved)\n"
            "\n"
            "#2  open  /src/app.ts:12  Ada Lovelace\n"
            "  because\n"
            "  … 1 earlier — zelk pr thread 17 2\n"
            "\n"
            "#1  resolved  (general)  Bo\n"
            "  done");
  EXPECT_EQ(out->url, std::nullopt);
  EXPECT_EQ(out->exit_code, 0);

  const Json& json = *out->json;
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // The JSON keys keep a fixed order, with the pull request ahead of work items, runs and threads.
  EXPECT_EQ(keys, (std::vector<std::string>{"branch", "pr", "workItems", "runs", "threads"}));
  EXPECT_EQ(json["pr"], pr_to_json(pr_from_json(kPr, "https://dev.azure.com/fabrikam", "Fiber Project", "web")));
  EXPECT_EQ(dump_json(json["workItems"]),
            R"([{"id":6,"title":"Cache","type":"Task","state":"New"},)"
            R"({"id":5,"title":"Start fast","type":"User Story","state":"Active"}])");
  std::vector<std::uint64_t> run_ids;
  for (const auto& run : json["runs"]) run_ids.push_back(run["id"]);
  EXPECT_EQ(run_ids, (std::vector<std::uint64_t>{30, 29, 31}));
  EXPECT_EQ(json["runs"][2], pipeline_run_to_json(run_from_json(status_run(31, std::nullopt),
                                                                "https://dev.azure.com/fabrikam", "Fiber Project")));
  EXPECT_EQ(dump_json(json["threads"][0]),
            R"({"id":2,"status":"active","unresolved":true,"location":{"file":"/src/app.ts","line":12},)"
            R"("commentCount":2,"lastAuthor":"Ada Lovelace","lastComment":"because"})");
  // The open thread comes before the resolved one, and the system-only thread is not there.
  EXPECT_EQ(json["threads"].size(), 2u);

  // One request each: pull request search, branch runs, merge runs, pull request work items,
  // threads and the batch.
  ASSERT_EQ(backend_->sent().size(), 6u);
  // The branch's own links play no part once there is a pull request.
  EXPECT_EQ(Json::parse(*sent(kBatchPath).at(0).request.body)["ids"], Json::parse("[6,5]"));
  EXPECT_EQ(sent(kActivePr).at(0).request.url,
            std::string(kProject) + "_apis/git/repositories/web/pullrequests"
                                    "?searchCriteria.sourceRefName=refs%2Fheads%2Ffeature%2Fx"
                                    "&searchCriteria.status=active&api-version=7.1");
  EXPECT_EQ(sent(kMergeRuns).at(0).request.url,
            std::string(kProject) + "_apis/build/builds?branchName=refs%2Fpull%2F17%2Fmerge&%24top=20"
                                    "&queryOrder=queueTimeDescending&api-version=7.1");
}

using StatusConcurrencyTest = StatusTest;

// Holds each request of a wave until the whole wave has arrived (or a generous
// time-out has passed, so a fault shows as a failure, not a hang).
class Wave {
 public:
  explicit Wave(std::size_t size) : size_(size) {}
  void arrive() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    // wait_for with a predicate returns false only when the time-out passed before the wave was
    // complete.
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= size_; })) timed_out_ = true;
  }
  bool met() {
    std::lock_guard lock(mutex_);
    // Requires the exact count, so a request arriving twice also fails the check.
    return arrived_ == size_ && !timed_out_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t size_;
  std::size_t arrived_ = 0;
  bool timed_out_ = false;
};

// The batch request belongs to neither wave; it follows the work items on the calling thread.
TEST_F(StatusConcurrencyTest, TwoWavesOfRequests) {
  Wave first(2), second(3);
  with_pull_request([&](const Call& call) {
    if (&call == &kActivePr || &call == &kBranchRuns) first.arrive();
    if (&call == &kMergeRuns || &call == &kThreads || &call == &kPrItems) second.arrive();
  });
  ASSERT_TRUE(status_command({}, context()));
  EXPECT_TRUE(first.met());
  EXPECT_TRUE(second.met());
  ASSERT_EQ(backend_->sent().size(), 6u);
  // First the pull request (here) and the branch's runs (elsewhere); then the
  // pull request's work items (here), its merge-ref runs and threads (each elsewhere).
  const auto me = std::this_thread::get_id();
  EXPECT_EQ(sent(kActivePr).at(0).thread, me);
  EXPECT_NE(sent(kBranchRuns).at(0).thread, me);
  EXPECT_EQ(sent(kPrItems).at(0).thread, me);
  EXPECT_EQ(sent(kBatchPath).at(0).thread, me);
  // Three distinct ids mean the merge runs and the threads were each fetched on a thread of their
  // own.
  const std::set<std::thread::id> threads{me, sent(kMergeRuns).at(0).thread, sent(kThreads).at(0).thread};
  EXPECT_EQ(threads.size(), 3u);
}

// Headings are bold, secondary lines and URLs dim, and results coloured green, red or yellow. The
// same output without the flag holds no escape at all.
TEST_F(StatusTest, ColoursOnlyWithTheFlag) {
  with_pull_request();
  auto out = status_command({}, context(true));
  ASSERT_TRUE(out);
  const std::string& text = out->text;
  for (const std::string& piece : std::vector<std::string>{
           "\x1b[1mBranch: feature/x\x1b[0m\n\n\x1b[1mPull Request\x1b[0m\n",
        "  #17 Faster start\x1b[2m [draft]\x1b[0m\n\x1b[2m  active · Ada Lovelace · into main\x1b[0m\n",
        std::string("\x1b[2m  ") + kPrUrl + "\x1b[0m\n\n\x1b[1mWork Items\x1b[0m\n", "\n\n\x1b[1mPipeline Runs\x1b[0m\n",
        "│ \x1b[32msucceeded\x1b[0m  │", "│ \x1b[31mfailed\x1b[0m     │", "│ \x1b[33minProgress\x1b[0m │",
        std::string("│ \x1b[2m") + kWeb + "31\x1b[0m │", "\n\n\x1b[1mThreads\x1b[0m"}) {
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
  }
  auto plain = status_command({}, context());
  EXPECT_EQ(plain->text.find('\x1b'), std::string::npos);
}

// The batch answers only 300 and 12, so 7 shows question marks in the table and nulls in the JSON.
// Rows keep the linked order 12, 7, 300, and the cap of three drops run 27.
TEST_F(StatusTest, BranchWithoutAPullRequest) {
  git(repo_, {"config", "branch.feature/x.zelk-workitems", "12,7,300"});
  route(kActivePr, list_of({}));
  route(kBranchRuns, list_of({status_run(31, std::nullopt), status_run(30, "succeeded"), status_run(28, "canceled"),
                              status_run(27, "succeeded")}));
  route(kBatchPath, list_of({testing::work_item_json(300, "Later", "Bug", "New"), testing::work_item_json(12, "Login", "Task", "Done")}));
  auto out = status_command({}, context());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->text.substr(0, out->text.find("Pipeline Runs")),
            "Branch: feature/x\n"
            "\n"
            "No active pull request.\n"
            "\n"
            "Work Items\n"
            "┌──────┬──────┬───────┬───────┐\n"
            "│ ID   │ Type │ Title │ State │\n"
            "├──────┼──────┼───────┼───────┤\n"
            "│ #12  │ Task │ Login │ Done  │\n"
            "│ #7   │ ?    │ ?     │ ?     │\n"
            "│ #300 │ Bug  │ Later │ New   │\n"
            "└──────┴──────┴───────┴───────┘\n"
            "\n");
  EXPECT_TRUE(out->text.ends_with(fmt::format("│ Nightly  │ canceled   │ 2026-12-01T10:00:28Z │ {}28 │\n"
                                              "└──────────┴────────────┴──────────────────────┴──────────────────────────────────────────────────────────────────────────┘",
                                              kWeb)))
      << out->text;
  const Json& json = *out->json;
  EXPECT_EQ(json["pr"], nullptr);
  EXPECT_EQ(dump_json(json["threads"]), "[]");
  EXPECT_EQ(dump_json(json["workItems"][1]), R"({"id":7,"title":null,"type":null,"state":null})");
  EXPECT_EQ(json["runs"].size(), 3u);
  EXPECT_EQ(Json::parse(*sent(kBatchPath).at(0).request.body)["ids"], Json::parse("[12,7,300]"));
  // Without a pull request neither merge-ref runs nor threads are requested.
  EXPECT_TRUE(sent(kMergeRuns).empty());
  EXPECT_TRUE(sent(kThreads).empty());

  // Nothing linked and nothing run: no work item request at all.
  git(repo_, {"config", "--unset", "branch.feature/x.zelk-workitems"});
  backend_->clear_routes();
  route(kActivePr, list_of({}));
  route(kBranchRuns, list_of({}));
  auto empty = status_command({}, context());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text,
            "Branch: feature/x\n\nNo active pull request.\n\nWork Items\n  (none — see `zelk link`)\n\n"
            "Pipeline Runs\n  (none)");
  EXPECT_EQ(dump_json(*empty->json), R"({"branch":"feature/x","pr":null,"workItems":[],"runs":[],"threads":[]})");
  // sent() keeps the earlier history, so one batch request means the second status sent none.
  EXPECT_EQ(sent(kBatchPath).size(), 1u);
}

TEST_F(StatusTest, PullRequestWithoutThreadsStillShowsTheHeading) {
  route(kActivePr, list_of({kPr}));
  route(kMergeRuns, list_of({status_run(30, "succeeded", "refs/pull/17/merge"), status_run(29, "failed", "refs/pull/17/merge"),
                             status_run(27, "failed", "refs/pull/17/merge")}));
  route(kBranchRuns, list_of({status_run(31, std::nullopt)}));
  route(kPrItems, list_of({}));
  route(kThreads, list_of({}));
  auto out = status_command({}, context());
  ASSERT_TRUE(out) << out.error().message;
  // The heading appears with zero counts even when there are no threads.
  EXPECT_TRUE(out->text.ends_with("┘\n\nThreads (0 open, 0 resolved)")) << out->text;
  EXPECT_NE(out->text.find("Work Items\n  (none — see `zelk link`)\n"), std::string::npos);
  // Three merge-ref runs leave no room for the branch's.
  std::vector<std::uint64_t> run_ids;
  for (const auto& run : (*out->json)["runs"]) run_ids.push_back(run["id"]);
  EXPECT_EQ(run_ids, (std::vector<std::uint64_t>{30, 29, 27}));
  // The pull request links no work items, so no batch request is sent.
  EXPECT_TRUE(sent(kBatchPath).empty());
}

TEST_F(StatusTest, Web) {
  with_pull_request();
  // --web only adds the pull request URL; text and JSON equal those of a plain status.
  auto out = status_command({.web = true}, context());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->url, kPrUrl);
  EXPECT_EQ(out->text, status_command({}, context())->text);
  EXPECT_EQ(out->json, status_command({}, context())->json);

  backend_->clear_routes();
  route(kActivePr, list_of({}));
  route(kBranchRuns, list_of({}));
  const auto before = backend_->sent().size();
  // Goes through run_command, which turns the missing pull request into a not_found error after
  // the first wave's two requests.
  auto none = run_command(cli::Status{.web = true}, context());
  EXPECT_EQ(none.error(), make_error(ErrorKind::not_found, "No active pull request for branch \"feature/x\"."));
  EXPECT_EQ(backend_->sent().size(), before + 2);
}

TEST_F(StatusTest, WhereStatusCannotWork) {
  auto outside = make_dir("outside");
  AppContext ctx = context();
  ctx.cwd = outside;
  ctx.org = "fabrikam";
  ctx.project = "Fiber Project";
  // Outside any repository, with no repo given, status stops before sending anything.
  EXPECT_EQ(status_command({}, ctx).error(),
            make_error(ErrorKind::user, "`zelk status` needs a repo.",
                       {"Run it inside a repo cloned from Azure Repos, or pass --repo."}));
  ctx.repo = "web";
  // With a repo named but the directory not in git, there is no branch to report.
  EXPECT_EQ(status_command({}, ctx).error(), make_error(ErrorKind::user, "Not on a branch (detached HEAD?)."));

  git(repo_, {"checkout", "-q", "--detach"});
  EXPECT_EQ(status_command({}, context()).error(), make_error(ErrorKind::user, "Not on a branch (detached HEAD?)."));

  // A clone of another project names no repository for the chosen one.
  git(repo_, {"checkout", "-q", "feature/x"});
  AppContext other = context();
  other.project = "Other";
  EXPECT_EQ(status_command({}, other).error().message, "`zelk status` needs a repo.");
  EXPECT_TRUE(backend_->sent().empty());

  // A branch without commits yet is named, not taken for a detached HEAD.
  git(repo_, {"checkout", "-q", "--orphan", "fresh"});
  // An orphan branch still has its name, so both first-wave requests go out for it.
  route({"GET", kStatusRepoApi + "/pullrequests?searchCriteria.sourceRefName=refs%2Fheads%2Ffresh"}, list_of({}));
  route({"GET", std::string(kProject) + "_apis/build/builds?branchName=refs%2Fheads%2Ffresh"}, list_of({}));
  auto fresh = status_command({}, context());
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_TRUE(fresh->text.starts_with("Branch: fresh\n")) << fresh->text;
}

TEST_F(StatusTest, WhichFailureIsReported) {
  const Json pr_list = list_of({kPr});
  const Json runs = list_of({status_run(1, "succeeded")});
  struct Case {
    std::vector<std::pair<Call, Json>> ok;
    std::vector<Call> failing;
    std::string want;  // the failing request's path tail
  };
  // The reported failure is the first in the order pull request search, runs, work items, threads.
  // When the second wave fails entirely, the merge-ref runs ("builds") are reported.
  const Case cases[] = {
      {{}, {kActivePr, kBranchRuns}, "pullrequests"},
      {{{kActivePr, list_of({})}}, {kBranchRuns}, "builds"},
      {{{kActivePr, pr_list}, {kBranchRuns, runs}}, {kMergeRuns, kPrItems, kThreads}, "builds"},
      {{{kActivePr, pr_list}, {kBranchRuns, runs}, {kMergeRuns, runs}}, {kPrItems, kThreads}, "17/workitems"},
      {{{kActivePr, pr_list}, {kBranchRuns, runs}, {kMergeRuns, runs}, {kPrItems, list_of({})}}, {kThreads},
       "17/threads"},
  };
  for (const auto& c : cases) {
    // Each case gets a new backend, so neither routes nor sent requests carry over.
    backend_ = std::make_shared<FakeBackend>();
    // Each failing route answers 500 with the message "down", which ends the reported error after
    // the request's path tail.
    for (const auto& piece : c.failing) route(piece, Json{{"message", "down"}}, 500);
    for (const auto& [piece, body] : c.ok) route(piece, body);
    auto out = status_command({}, context());
    ASSERT_FALSE(out) << c.want;
    EXPECT_EQ(out.error().kind, ErrorKind::external);
    EXPECT_TRUE(out.error().message.ends_with(c.want + ": down")) << out.error().message;
    // Every request of a failing wave still went out.
    for (const auto& call : c.failing) EXPECT_EQ(sent(call).size(), 1u) << call.url;
  }
}

}  // namespace
}  // namespace zelk
