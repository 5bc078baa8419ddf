/*
 * Tests the pipeline commands (list, watch, log and run resolution) against a fake backend, inside
 * a git clone whose origin points at a project and whose HEAD is on feature/x. PipelineTest builds
 * an AppContext from that clone, the git runner and the shared FakeBackend. Each test registers
 * routes on the backend, calls a command, then checks the text, the JSON, the exit code and the
 * exact URLs that were sent. The watch helper passes in a sleeper that records each wait and how
 * many requests came before it, so polling order is checked without real time passing. The pure
 * helpers timeline_records, failed_tasks, timeline_errors and log_tail are tested directly, and
 * PipelineLogTest adds builders for timelines and failed task records.
 */
#include "commands/pipeline.hpp"

#include "commands/dispatch.hpp"
#include "fake_az.hpp"
#include "fake_backend.hpp"
#include "git_env.hpp"
#include "service_records.hpp"
#include "url/url.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing::FakeBackend;
using testing::build_json;
using testing::capture_std_streams;

// The builds endpoint of the project, with the space in the project name percent-encoded as in the
// origin URL.
constexpr const char* kApi = "https://dev.azure.com/fabrikam/Fiber%20Project/_apis/build/builds";
// Web address of a run once its id is appended: kWeb + "11" is the url field the list JSON gives
// run 11.
constexpr const char* kWeb = "https://dev.azure.com/fabrikam/Fiber%20Project/_build/results?buildId=";

// The list of a branch's runs, as a route's URL.
std::string runs_of(const std::string& branch) {
  // The branch gets refs/heads/ in front and is form-encoded, so "feature/x" becomes
  // branchName=refs%2Fheads%2Ffeature%2Fx, as the sent URLs below show.
  return std::string(kApi) + "?branchName=" + url::form_urlencode("refs/heads/" + branch);
}
// One run, as a route's URL.
std::string run_url(std::uint64_t id) { return fmt::format("{}/{}", kApi, id); }

// Builds a list response whose count is the number of builds; page({}) gives count 0 and an empty
// value array, which the commands report as a branch without runs.
Json page(std::vector<Json> builds) {
  Json value = Json::array();
  for (auto& b : builds) value.push_back(std::move(b));
  return {{"count", value.size()}, {"value", value}};
}

// Fixture holding a fresh clone, a fresh fake backend and the sleeper's records for each test.
class PipelineTest : public testing::GitEnvTest {
 protected:
  void SetUp() override {
    GitEnvTest::SetUp();
    // The origin remote is where the commands find the organisation URL and the project, as
    // resolve_run's result in DetachedHead shows.
    repo_ = make_repo("clone");
    git(repo_, {"remote", "add", "origin", "https://dev.azure.com/fabrikam/Fiber%20Project/_git/web"});
    // Puts HEAD on feature/x, the branch the commands use when no --branch is given.
    git(repo_, {"checkout", "-q", "-b", "feature/x"});
  }

  // Each call copies the current backend_ pointer, so a test that replaces backend_ must do so
  // before building the context, as ResolveRunFailures does.
  AppContext context(bool color = false) {
    AppContext ctx;
    ctx.cwd = repo_;
    ctx.git = run_git;
    // Commands send every request through this fake, and its sent() list is what urls() reads.
    ctx.backend = backend_;
    ctx.read_stdin = read_stdin_refused;
    ctx.color = color;
    return ctx;
  }

  // Request URLs in the order the backend received them, query strings included.
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& s : backend_->sent()) out.push_back(s.request.url);
    return out;
  }

  // Runs watch with a sleeper that records its waits; returns the result and stderr.
  std::pair<Result<CommandOutput>, std::string> watch(const cli::pipeline::Watch& args) {
    // Starts as an unexpected "not run" error, so if pipeline_watch is never reached the test sees
    // that error in place of a result.
    Result<CommandOutput> out = fail(ErrorKind::unexpected, "not run");
    auto captured = capture_std_streams([&] {
      // Each wait is recorded together with the number of requests sent so far, which lets a test
      // check that every sleep sits between two polls.
      out = pipeline_watch(args, context(), [this](std::chrono::milliseconds wait) {
        sleeps_.push_back(wait);
        sleeps_before_request_.push_back(backend_->sent().size());
      });
    });
    return {std::move(out), captured.err};
  }

  fs::path repo_;
  // A new fake for each test, so routes and sent requests never carry over between tests.
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::vector<std::chrono::milliseconds> sleeps_;
  std::vector<std::size_t> sleeps_before_request_;
};

// Build 9 is on another branch and is left out, so three rows remain; build 11 has no queue time,
// so it shows "?" in the table and null in the JSON.
TEST_F(PipelineTest, ListShowsTheBranchsNewestRuns) {
  backend_->route("GET", runs_of("feature/x"),
                  page({build_json(12, "inProgress", std::nullopt),
                        build_json(11, "completed", "failed", std::nullopt),
                        build_json(10, "completed", "succeeded", "2026-11-30T09:08:07Z"),
                        build_json(9, "completed", "succeeded", "bad", "refs/heads/other")}));
  auto out = pipeline_list({}, context());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->text,
            "┌─────┬──────────┬────────────┬──────────────────────┐\n"
            "│ Run │ Pipeline │ Result     │ Queued               │\n"
            "├─────┼──────────┼────────────┼──────────────────────┤\n"
            "│ 12  │ CI       │ inProgress │ 2026-12-01T10:00:00Z │\n"
            "│ 11  │ CI       │ failed     │ ?                    │\n"
            "│ 10  │ CI       │ succeeded  │ 2026-11-30T09:08:07Z │\n"
            "└─────┴──────────┴────────────┴──────────────────────┘");
  EXPECT_EQ(out->url, std::nullopt);
  EXPECT_EQ(out->exit_code, 0);
  const Json& json = *out->json;
  EXPECT_EQ(json["branch"], "feature/x");
  ASSERT_EQ(json["runs"].size(), 3u);
  EXPECT_EQ(dump_json(json["runs"][1]),
            fmt::format(R"({{"id":11,"name":"CI","status":"completed","result":"failed","queuedAt":null,)"
                        R"("sourceBranch":"refs/heads/feature/x","url":"{}11"}})",
                        kWeb));
  // One request only: at most 40 runs, newest queued first, with the $ of $top encoded as %24.
  EXPECT_EQ(urls(), std::vector<std::string>{std::string(kApi) +
                                             "?branchName=refs%2Fheads%2Ffeature%2Fx&%24top=40"
                                             "&queryOrder=queueTimeDescending&api-version=7.1"});

  // Same route served again for the colour pass: inProgress is yellow (33) and failed red (31),
  // and the padding stays outside the escapes so the columns keep lining up.
  backend_->route("GET", runs_of("feature/x"),
                  page({build_json(12, "inProgress", std::nullopt), build_json(11, "completed", "failed")}));
  auto coloured = pipeline_list({}, context(true));
  ASSERT_TRUE(coloured);
  EXPECT_NE(coloured->text.find("│ \x1b[33minProgress\x1b[0m │"), std::string::npos) << coloured->text;
  EXPECT_NE(coloured->text.find("│ \x1b[31mfailed\x1b[0m     │"), std::string::npos) << coloured->text;
}

TEST_F(PipelineTest, ListOfABranchWithoutRuns) {
  backend_->route("GET", runs_of("release/1"), page({}));
  // --branch takes the place of the current branch, and the sent URL carries release/1 encoded.
  auto out = pipeline_list({.branch = "release/1"}, context());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "No runs for \"release/1\".");
  EXPECT_EQ(dump_json(*out->json), R"({"branch":"release/1","runs":[]})");
  EXPECT_NE(urls().at(0).find("branchName=refs%2Fheads%2Frelease%2F1&"), std::string::npos);

  backend_->route("GET", runs_of("feature/x"), page({}));
  // With colour on, the no-runs message is dimmed (2) as a whole.
  EXPECT_EQ(pipeline_list({}, context(true))->text, "\x1b[2mNo runs for \"feature/x\".\x1b[0m");
}

TEST_F(PipelineTest, DetachedHead) {
  // On a detached HEAD both calls fail with user errors before any request is sent.
  git(repo_, {"checkout", "-q", "--detach"});
  auto list = pipeline_list({}, context());
  EXPECT_EQ(list.error(), make_error(ErrorKind::user, "Not on a branch — pass --branch."));
  auto run = resolve_run(context(), std::nullopt, std::nullopt);
  EXPECT_EQ(run.error(), make_error(ErrorKind::user, "No run id, and not on a branch.", {"Pass a run id or --branch."}));
  EXPECT_TRUE(backend_->sent().empty());

  // Given a branch, resolve_run takes the newest run of main and returns it together with the
  // project and organisation URL read from origin.
  backend_->route("GET", runs_of("main"),
                  page({build_json(5, "completed", "succeeded", std::nullopt, "refs/heads/main")}));
  auto by_branch = resolve_run(context(), std::nullopt, "main");
  ASSERT_TRUE(by_branch);
  EXPECT_EQ(by_branch->run.id, 5u);
  EXPECT_EQ(by_branch->context.project, "Fiber Project");
  EXPECT_EQ(by_branch->client.org_url, "https://dev.azure.com/fabrikam");
}

TEST_F(PipelineTest, ResolveRunFailures) {
  struct Case {
    std::optional<std::string> run;
    std::optional<std::string> branch;
    std::string url;  // the one request sent, if any
    std::optional<Response> answer;
    Error want;
  };
  // Bad ids are rejected before any request, even when a branch is given: "x12", " 0 " (spaces are
  // not trimmed) and a bare "#". "#77" is accepted and its 404 becomes not_found. An empty page
  // for a branch is not_found. A 500 keeps the service's message and the path without its query.
  const Case cases[] = {
      {"x12", std::nullopt, "", std::nullopt, make_error(ErrorKind::user, "\"x12\" isn't a run id.")},
      {" 0 ", "main", "", std::nullopt, make_error(ErrorKind::user, "\" 0 \" isn't a run id.")},
      {"#", std::nullopt, "", std::nullopt, make_error(ErrorKind::user, "\"#\" isn't a run id.")},
      {"#77", std::nullopt, run_url(77), FakeBackend::reply(404, R"({"message":"gone"})"),
       make_error(ErrorKind::not_found, "Pipeline run #77 was not found.")},
      {std::nullopt, "hotfix", runs_of("hotfix"), FakeBackend::reply_json(page({})),
       make_error(ErrorKind::not_found, "No pipeline runs for branch \"hotfix\".")},
      {std::nullopt, std::nullopt, runs_of("feature/x"), FakeBackend::reply(500, R"({"message":"down"})"),
       make_error(ErrorKind::external,
                  "Azure DevOps returned 500 for GET /fabrikam/Fiber%20Project/_apis/build/builds: down")},
  };
  for (const auto& c : cases) {
    // A fresh fake for each case, so sent() counts only this case's requests: one when a reply is
    // routed, none otherwise.
    backend_ = std::make_shared<FakeBackend>();
    if (c.answer) backend_->route_in_turn("GET", c.url, {*c.answer});
    auto got = resolve_run(context(), c.run, c.branch);
    ASSERT_FALSE(got) << c.want.message;
    EXPECT_EQ(got.error(), c.want);
    EXPECT_EQ(backend_->sent().size(), c.answer ? 1u : 0u) << c.want.message;
  }
}

TEST_F(PipelineTest, WatchOfAFinishedRunByIdDoesNotSleep) {
  // The run is on branch "other", and the id wins over --branch: the only request is the run
  // itself, no branch lookup.
  backend_->route("GET", run_url(42), build_json(42, "completed", "succeeded", std::nullopt, "refs/heads/other"));
  auto [out, err] = watch({.run = "#42", .branch = "other"});
  ASSERT_TRUE(out) << out.error().message;
  // stderr gets a header with the run's name and web URL, then one indented line for the state.
  EXPECT_EQ(err, fmt::format("Watching #42 CI — {}42\n  succeeded\n", kWeb));
  EXPECT_EQ(out->text, "Finished: succeeded");
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(*out->json, pipeline_run_to_json(run_from_json(build_json(42, "completed", "succeeded", std::nullopt,
                                                                      "refs/heads/other"),
                                                           "https://dev.azure.com/fabrikam", "Fiber Project")));
  EXPECT_EQ(urls(), std::vector<std::string>{std::string(kApi) + "/42?api-version=7.1"});
  EXPECT_TRUE(sleeps_.empty());

  // Colour pass: "Finished:" is bold and succeeded is green; this sleeper ignores its waits.
  backend_->route("GET", run_url(42), build_json(42, "completed", "succeeded"));
  Result<CommandOutput> coloured = fail(ErrorKind::unexpected, "not run");
  capture_std_streams([&] { coloured = pipeline_watch({.run = "42"}, context(true), [](auto) {}); });
  EXPECT_EQ(coloured->text, "\x1b[1mFinished:\x1b[0m \x1b[32msucceeded\x1b[0m");
}

TEST_F(PipelineTest, WatchPollsEveryFiveSecondsAndPrintsEachNewState) {
  // The run is found through the branch first, then polled four times; the repeated inProgress is
  // printed only once, so stderr shows three states.
  backend_->route("GET", runs_of("feature/x"), page({build_json(7, "notStarted", std::nullopt)}));
  backend_->route_in_turn("GET", run_url(7),
                          {FakeBackend::reply_json(build_json(7, "notStarted", std::nullopt)),
                           FakeBackend::reply_json(build_json(7, "inProgress", std::nullopt)),
                           FakeBackend::reply_json(build_json(7, "inProgress", std::nullopt)),
                           FakeBackend::reply_json(build_json(7, "completed", "failed"))});
  auto [out, err] = watch({});
  ASSERT_FALSE(out);
  // A failed result ends the watch with an external error, not with an output and a non-zero exit
  // code.
  EXPECT_EQ(out.error(), make_error(ErrorKind::external, "Run #7 finished: failed."));
  EXPECT_EQ(err, fmt::format("Watching #7 CI — {}7\n  notStarted\n  inProgress\n  failed\n", kWeb));
  // Each poll follows one five-second sleep.
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(5000)));
  // The first sleep comes right after the branch lookup, so even the first poll of run 7 waits
  // five seconds; five requests in all.
  EXPECT_EQ(sleeps_before_request_, (std::vector<std::size_t>{1, 2, 3, 4}));
  const auto sent = urls();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_TRUE(sent[0].starts_with(runs_of("feature/x") + "&")) << sent[0];
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i], std::string(kApi) + "/7?api-version=7.1");
}

TEST_F(PipelineTest, WatchFailsForEveryCompletionButSucceeded) {
  struct Case {
    std::optional<std::string> result;
    std::string message;
  };
  // Only a result of exactly "succeeded" counts as success. A missing result is reported as
  // "completed", "Succeeded" with a capital fails, and a result holding a line feed is kept as is
  // in the message while stderr shows it through safe_line.
  const Case cases[] = {
      {std::nullopt, "Run #3 finished: completed."},
      {"partiallySucceeded", "Run #3 finished: partiallySucceeded."},
      {"Succeeded", "Run #3 finished: Succeeded."},
      {"canceled", "Run #3 finished: canceled."},
      // The service's value is kept; the error's rendering keeps it on one line.
      {"failed\nError: fake", "Run #3 finished: failed\nError: fake."},
  };
  for (const auto& c : cases) {
    // Each case queues one reply on the same route before watching again.
    backend_->route_in_turn("GET", run_url(3), {FakeBackend::reply_json(build_json(3, "completed", c.result))});
    auto [out, err] = watch({.run = "3"});
    ASSERT_FALSE(out) << c.message;
    EXPECT_EQ(out.error(), make_error(ErrorKind::external, c.message));
    EXPECT_EQ(err, fmt::format("Watching #3 CI — {}3\n  {}\n", kWeb, safe_line(c.result.value_or("completed"))));
  }
  // A status that only looks like "completed" keeps the watch going.
  backend_->route_in_turn("GET", run_url(3),
                          {FakeBackend::reply_json(build_json(3, "Completed", "succeeded")),
                           FakeBackend::reply(503, R"({"message":"busy"})")});
  auto [out, err] = watch({.run = "3"});
  EXPECT_EQ(out.error().kind, ErrorKind::external);
  EXPECT_EQ(out.error().message, "Azure DevOps returned 503 for GET /fabrikam/Fiber%20Project/_apis/build/builds/3: busy");
  EXPECT_EQ(sleeps_.size(), 1u);
  // Only the first poll's state is printed, because the failing poll gives no state.
  EXPECT_EQ(err, fmt::format("Watching #3 CI — {}3\n  succeeded\n", kWeb));
}

TEST_F(PipelineTest, DispatcherReachesListAndWatch) {
  backend_->route("GET", runs_of("b"), page({}));
  // run_command dispatches the list subcommand with its branch to pipeline_list.
  auto out = run_command(cli::PipelineCommand{cli::pipeline::List{.branch = "b"}}, context());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "No runs for \"b\".");
  backend_->route("GET", run_url(1), build_json(1, "completed", "succeeded"));
  auto captured = capture_std_streams([&] {
    // No sleeper is passed here; run 1 is already completed, so the watch returns before any wait.
    out = run_command(cli::PipelineCommand{cli::pipeline::Watch{.run = "1"}}, context());
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "Finished: succeeded");
}


// ---- pipeline log ----

TEST(PipelineLogPartsTest, TimelineRecordsAndFailedTaskOrder) {
  // Every case below is aimed at one rule: issue type and case, start time order, missing or
  // negative log ids, a nameless record, an entry that is not an object, and a succeeded task with
  // errors.
  const Json timeline = Json::parse(R"({"id":"t","records":[
    {"name":"Build","result":"failed","startTime":"2026-12-01T10:00:05Z","log":{"id":4},"type":"Task",
     "issues":[{"type":"error","message":"boom"},{"type":"warning","message":"meh"},{"type":"error"},
               {"type":"Error","message":"case"},{"type":"error","message":"boom"}]},
    {"name":"Stage","result":"failed","startTime":"2026-12-01T10:00:00Z","type":"Stage",
     "issues":[{"type":"error","message":"boom"},{"type":"error","message":"other"},{"type":"error","message":"boom"}]},
    {"name":"Early","result":"failed","startTime":"2026-12-01T10:00:01Z","log":{"id":2}},
    {"name":"Unstarted","result":"failed","log":{"id":9}},
    {"name":"Twin","result":"failed","startTime":"2026-12-01T10:00:01Z","log":{"id":3}},
    {"name":"Prefix","result":"failed","startTime":"2026-12-01T10:00:0","log":{"id":5}},
    {"name":"Upper","result":"Failed","log":{"id":6}},
    {"name":"Negative log","result":"failed","log":{"id":-1}},
    {"result":"failed","log":{"id":7}},
    "not a record",
    {"name":"Fine","result":"succeeded","log":{"id":8},"issues":[{"type":"error","message":"other"}]}]})");
  const auto records = timeline_records(timeline);
  // Eleven entries give eleven records; the string entry becomes an empty record, so positions
  // match the timeline.
  ASSERT_EQ(records.size(), 11u);
  // Only issues of type exactly "error" that carry a message are kept, repeats included:
  // "warning", "Error" and the message-less issue are dropped.
  EXPECT_EQ(records[0], (TimelineRecord{"Build", "failed", "2026-12-01T10:00:05Z", 4, {"boom", "boom"}}));
  EXPECT_EQ(records[1].log_id, std::nullopt);
  // A negative log id counts as no log.
  EXPECT_EQ(records[7].log_id, std::nullopt);
  EXPECT_EQ(records[9], TimelineRecord{});

  std::vector<std::string> names;
  for (const auto& r : failed_tasks(records)) names.push_back(r.name);
  // A failed task needs result exactly "failed" and a log id, which leaves out Stage, Upper,
  // Negative log, the non-object entry and Fine. Tasks with no start time come first; the rest
  // sort by their startTime text, so the cut-off "…10:00:0" comes before "…10:00:01Z", and equal
  // times (Early, Twin) keep timeline order.
  EXPECT_EQ(names, (std::vector<std::string>{"Unstarted", "", "Prefix", "Early", "Twin", "Build"}));

  // Only neighbours are compared.
  EXPECT_EQ(timeline_errors(records), (std::vector<std::string>{"boom", "other", "boom", "other"}));
  // Records that are not an array, or a null timeline, give no records.
  EXPECT_TRUE(timeline_records(Json::parse(R"({"records":{}})")).empty());
  EXPECT_TRUE(timeline_records(Json(nullptr)).empty());
}

TEST(PipelineLogPartsTest, LogTail) {
  // Lines from..to joined by line feeds, with no line feed after the last one.
  auto numbered = [](int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) text += fmt::format("{}{}", i == from ? "" : "\n", i);
    return text;
  };
  struct Case {
    std::string log;
    std::string text;
    std::size_t total;
    bool cut;
  };
  // An empty log counts as one line and "\n" as two, because a final line feed opens an empty last
  // line. 201 lines keep the last 200 (2..201). 250 lines plus a line feed make 251, so the tail
  // is 52..250 plus the empty line. "\r\n" still splits, so "a" is the line that is cut.
  const Case cases[] = {
      {"", "", 1, false},
      {"\n", "\n", 2, false},
      {numbered(1, 200), numbered(1, 200), 200, false},
      {numbered(1, 201), numbered(2, 201), 201, true},
      {numbered(1, 250) + "\n", numbered(52, 250) + "\n", 251, true},
      {"a\r\n" + numbered(1, 200), numbered(1, 200), 201, true},
  };
  for (const auto& c : cases) {
    auto tail = log_tail(c.log, 200);
    EXPECT_EQ(tail.text, c.text) << c.total;
    EXPECT_EQ(tail.total_lines, c.total);
    EXPECT_EQ(tail.cut, c.cut) << c.total;
  }
}

class PipelineLogTest : public PipelineTest {
 protected:
  // Routes for the run, its timeline and its logs ("!" for a log the store fails to give).
  void serve(Json run, Json timeline, std::map<int, std::string> logs, std::uint16_t timeline_status = 200) {
    const std::string base = std::string(kApi) + "/7";
    // Routes are cleared first, so a test can serve the run again with other data; timeline_status
    // lets a test make the timeline fetch fail.
    backend_->clear_routes();
    backend_->route("GET", base, run);
    backend_->route("GET", base + "/timeline", timeline, timeline_status);
    for (const auto& [id, text] : logs) {
      if (text == "!") {
        // A "!" log answers 500 with a message, the shape the error text below is built from.
        backend_->route("GET", fmt::format("{}/logs/{}", base, id), Json{{"message", "log store down"}}, 500);
        continue;
      }
      // Any other log is answered as plain text through a handler, as a log fetch asks for text.
      backend_->route("GET", fmt::format("{}/logs/{}", base, id), [text](const Request&) -> Result<Response> {
        return Response{200, "text/plain", text};
      });
    }
  }

  // A failed, completed Task record whose id is derived from the log id ("rec-4" for log 4), with
  // each error as an issue of type error.
  static Json task(std::string_view name, int log, std::string_view start, std::vector<std::string> errors = {}) {
    Json issues = Json::array();
    for (const auto& e : errors) issues.push_back({{"type", "error"}, {"category", "General"}, {"message", e}});
    return {{"id", fmt::format("rec-{}", log)}, {"type", "Task"},        {"name", name},
            {"startTime", start},              {"result", "failed"},     {"state", "completed"},
            {"log", {{"id", log}, {"type", "Container"}}}, {"issues", issues}};
  }

  static Json timeline(std::vector<Json> records) {
    Json list = Json::array();
    for (auto& r : records) list.push_back(std::move(r));
    return {{"records", list}, {"lastChangedBy", "x"}};
  }

  Result<CommandOutput> log(cli::pipeline::Log args, bool color = false) {
    // Run "7" unless the test gives one, since serve routes only run 7.
    args.run = args.run.value_or("7");
    return pipeline_log(args, context(color));
  }

  CommandOutput log_of_run(bool color) {
    auto out = log({}, color);
    // A failed call is recorded as a test failure, and an empty output is returned so the caller's
    // checks still run.
    EXPECT_TRUE(out) << out.error().message;
    return out ? std::move(*out) : CommandOutput{};
  }

  const Json run_ = build_json(7, "completed", "failed");
  const std::string url_ = std::string(kWeb) + "7";
};

TEST_F(PipelineLogTest, FirstFailedTaskWithErrorsAndTheOthersNamed) {
  std::string long_log;
  for (int i = 1; i <= 230; ++i) long_log += fmt::format("line {}\n", i);
  // The Job record has no log, so it adds only its error; the two Compile tasks share a name.
  serve(run_,
        timeline({task("Test", 5, "2026-12-01T10:02:00Z", {"2 tests failed"}),
                  task("Compile", 4, "2026-12-01T10:01:00Z", {"CS1002: ; expected", "CS1002: ; expected"}),
                  {{"name", "Job"}, {"result", "failed"}, {"issues", {{{"type", "error"}, {"message", "Job failed"}}}}},
                  task("Compile", 6, "2026-12-01T10:03:00Z")}),
        {{4, long_log}});
  auto out = log({});
  ASSERT_TRUE(out) << out.error().message;
  std::string tail;
  for (int i = 32; i <= 230; ++i) tail += fmt::format("line {}\n", i);
  EXPECT_EQ(out->text, "Errors\n"
                       "  2 tests failed\n"
                       "  CS1002: ; expected\n"
                       "  Job failed\n"
                       "\n"
                       "Compile\n" +
                           tail +
                           "\n"
                           "… last 200 of 231 lines — --full for all\n"
                           "\n"
                           "1 more failed: Test (--all, or --task <name>)\n" +
                           url_);
  const Json& json = *out->json;
  EXPECT_EQ(json["run"], pipeline_run_to_json(run_from_json(run_, "https://dev.azure.com/fabrikam", "Fiber Project")));
  EXPECT_EQ(dump_json(json["errors"]), R"(["2 tests failed","CS1002: ; expected","Job failed"])");
  // Failed tasks are listed in start order, namesakes included, while logs holds only the shown
  // task with its full, uncut text.
  EXPECT_EQ(dump_json(json["failedTasks"]), R"(["Compile","Test","Compile"])");
  EXPECT_EQ(json["logs"], Json::parse(dump_json(Json::array({{{"task", "Compile"}, {"text", long_log}}}))));
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"run", "errors", "failedTasks", "logs"}));

  const auto sent = backend_->sent();
  // Three requests: the run, the timeline and one log; only the log is asked for as text, with no
  // body.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].request.url, std::string(kApi) + "/7/timeline?api-version=7.1");
  EXPECT_FALSE(sent[1].request.text);
  EXPECT_EQ(sent[2].request.url, std::string(kApi) + "/7/logs/4?api-version=7.1");
  EXPECT_TRUE(sent[2].request.text);
  EXPECT_EQ(sent[2].request.body, std::nullopt);

  auto full = log({.full = true});
  ASSERT_TRUE(full);
  // --full shows the whole log in place of the tail and the cut notice.
  EXPECT_NE(full->text.find("Compile\n" + long_log + "\n\n1 more failed"), std::string::npos);

  auto coloured = log({}, true);
  ASSERT_TRUE(coloured);
  // With colour on, headings are bold, errors red, the cut notice and URL dim, and the "more
  // failed" line yellow.
  EXPECT_TRUE(coloured->text.starts_with("\x1b[1mErrors\x1b[0m\n\x1b[31m  2 tests failed\x1b[0m\n"
                                         "\x1b[31m  CS1002: ; expected\x1b[0m\n"))
      << coloured->text;
  EXPECT_NE(coloured->text.find("\n\x1b[1mCompile\x1b[0m\n"), std::string::npos);
  EXPECT_NE(coloured->text.find("\n\x1b[2m… last 200 of 231 lines — --full for all\x1b[0m\n"), std::string::npos);
  EXPECT_NE(coloured->text.find("\n\x1b[33m1 more failed: Test (--all, or --task <name>)\x1b[0m\n"), std::string::npos);
  EXPECT_TRUE(coloured->text.ends_with("\n\x1b[2m" + url_ + "\x1b[0m"));
}

TEST_F(PipelineLogTest, LogsKeepOnlyTheirColoursAndOnlyWithColourOn) {
  const std::string log = "\x1b[32mok\x1b[0m\r\n\x1b]52;c;cHduZWQ=\a\u009b2J\x1b[2J";
  // The log mixes colour codes with a clipboard OSC, a C1 CSI and a screen clear; the task name
  // and error carry escapes of their own.
  serve(run_, timeline({task("Build\x1b]0;pwned\a", 4, "2026-12-01T10:01:00Z", {"boom\x1b[2J\u202e"})}), {{4, log}});
  auto plain = log_of_run(false);
  EXPECT_EQ(plain.text, "Errors\n  boom\\u001b[2J\\u202e\n\nBuild\\u001b]0;pwned\\u0007\n"
                        "ok\r\n\\u001b]52;c;cHduZWQ=\\u0007\\u009b2J\\u001b[2J\n\n" + url_);
  // The JSON keeps the log and the error exactly as served.
  EXPECT_EQ((*plain.json)["logs"][0]["text"], log);
  EXPECT_EQ((*plain.json)["errors"][0], "boom\x1b[2J\u202e");

  auto coloured = log_of_run(true);
  // With colour on only the log's SGR codes are kept, the other controls are still escaped, and a
  // reset follows the log so its colours end with it.
  EXPECT_NE(coloured.text.find("\x1b[1mBuild\\u001b]0;pwned\\u0007\x1b[0m\n"
                               "\x1b[32mok\x1b[0m\r\n\\u001b]52;c;cHduZWQ=\\u0007\\u009b2J\\u001b[2J\x1b[0m\n"),
            std::string::npos)
      << coloured.text;

  // A log that ends with its text hidden does not hide the lines after it.
  serve(run_, timeline({task("Build", 4, "1"), task("Test", 5, "2")}), {{4, "secret\x1b[8m"}});
  // The hidden text (8m) is followed by a reset before the next line, so the yellow line after it
  // shows.
  EXPECT_NE(log_of_run(true).text.find("secret\x1b[8m\x1b[0m\n\n\x1b[33m1 more failed: Test"), std::string::npos);
}

// An error message is shown on one line, its line feeds as "\n", so that it
// cannot forge a line of its own. A carriage return at the very end of a log
// stays: zelk's own line feed follows it, so it cannot rewrite the line.
TEST_F(PipelineLogTest, ErrorsStayOnOneLineAndALogsLastCarriageReturnStays) {
  // The error's line feed and carriage return are written as \n and \r. Inside the log a lone \r
  // is escaped, the \r of \r\n is kept, and the final \r stays in front of the added line feed, in
  // the cut view and in --full alike.
  serve(run_, timeline({task("Build", 4, "1", {"boom\nError: forged\r"})}), {{4, "a\rb\r\n50%\r"}});
  EXPECT_EQ(log_of_run(false).text, "Errors\n  boom\\nError: forged\\r\n\nBuild\na\\rb\r\n50%\r\n\n" + url_);
  EXPECT_NE(log_of_run(true).text.find("\x1b[31m  boom\\nError: forged\\r\x1b[0m\n\n\x1b[1mBuild\x1b[0m\n"
                                       "a\\rb\r\n50%\r\n\n"),
            std::string::npos);
  auto full = log({.full = true});
  ASSERT_TRUE(full);
  EXPECT_NE(full->text.find("\nBuild\na\\rb\r\n50%\r\n\n"), std::string::npos) << full->text;
}

// Where only the JSON is printed the text is not made: a log's text takes
// several times the log.
TEST_F(PipelineLogTest, OnlyTheJsonIsMadeWhereOnlyItIsPrinted) {
  // The log holds raw control bytes; with json_only they reach the JSON unchanged while the text
  // stays empty.
  serve(run_, timeline({task("Build", 4, "1", {"boom"})}), {{4, "\x01\x02 log"}});
  AppContext ctx = context();
  ctx.json_only = true;
  auto out = pipeline_log(cli::pipeline::Log{.run = "7"}, ctx);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->text, "");
  EXPECT_EQ((*out->json)["logs"], Json::array({{{"task", "Build"}, {"text", "\x01\x02 log"}}}));
  EXPECT_EQ((*out->json)["errors"], Json::array({"boom"}));
}

using PipelineLogConcurrencyTest = PipelineLogTest;

TEST_F(PipelineLogConcurrencyTest, AllAndTaskFetchEveryChosenLogAtOnce) {
  // Three selections over the same timeline: --all shows every failed task in start order; --task
  // Compile with --all matches both spellings, ignoring case, and counts Test as one more; --task
  // test alone shows Test and names the other two.
  for (const auto& [args, text, shown] :
       std::vector<std::tuple<cli::pipeline::Log, std::string, std::vector<std::string>>>{
           {{.all = true}, "compile\nfour\n\nTest\nfive\n\nCOMPILE\nsix\n\n" + url_, {"compile", "Test", "COMPILE"}},
           {{.task = "Compile", .all = true}, "compile\nfour\n\nCOMPILE\nsix\n\n1 more failed: Test (--all, or --task <name>)\n" + url_,
            {"compile", "COMPILE"}},
           {{.task = "test"}, "Test\nfive\n\n2 more failed: compile, COMPILE (--all, or --task <name>)\n" + url_, {"Test"}},
       }) {
    backend_ = std::make_shared<FakeBackend>();
    // Only the chosen tasks' logs are there to fetch.
    const std::map<std::string, std::pair<int, std::string>> logs_of = {
        {"compile", {4, "four"}}, {"Test", {5, "five"}}, {"COMPILE", {6, "six"}}};
    std::map<int, std::string> logs;
    // Only the chosen tasks' logs are routed, so each request after the run and timeline is one
    // chosen log.
    for (const auto& name : shown) logs.insert(logs_of.at(name));
    serve(run_,
          timeline({task("Test", 5, "2026-12-01T10:02:00Z"), task("compile", 4, "2026-12-01T10:01:00Z"),
                    task("COMPILE", 6, "2026-12-01T10:03:00Z")}),
          logs);
    auto out = log(args);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->text, text);
    std::vector<std::string> tasks;
    for (const auto& entry : (*out->json)["logs"]) tasks.push_back(entry["task"]);
    EXPECT_EQ(tasks, shown);
    const auto sent = backend_->sent();
    // The run, the timeline, then one request for each shown log.
    ASSERT_EQ(sent.size(), 2 + shown.size());
    // Several logs are fetched on one thread each, none of them the test's own; a single log is
    // fetched on the calling thread.
    if (shown.size() > 1) {
      // One thread per log, none of them the command's own.
      std::set<std::thread::id> threads;
      for (std::size_t i = 2; i < sent.size(); ++i) threads.insert(sent[i].thread);
      EXPECT_EQ(threads.size(), shown.size());
      EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
    } else {
      EXPECT_EQ(sent[2].thread, std::this_thread::get_id());
    }
  }
}

TEST_F(PipelineLogTest, FailuresAndQuietRuns) {
  // No failed task by that name.
  serve(run_, timeline({task("Test", 5, "b"), task("Build", 4, "a")}), {});
  // An unknown task is not_found, and its hint names the failed tasks in start order (Build
  // started at "a", Test at "b").
  EXPECT_EQ(log({.task = "Deploy"}).error(),
            make_error(ErrorKind::not_found, "No failed task \"Deploy\" in run #7.", {"Failed: Build, Test"}));
  serve(run_, timeline({}), {});
  // With no failed task the hint says "none", and --all changes nothing.
  EXPECT_EQ(log({.task = "Deploy", .all = true}).error(),
            make_error(ErrorKind::not_found, "No failed task \"Deploy\" in run #7.", {"Failed: none"}));
  // The task name stays as given in the message, line feed included.
  EXPECT_EQ(log({.task = "De\nError: x"}).error().message, "No failed task \"De\nError: x\" in run #7.");

  // The first failing log fetch in selection order wins, after all have run.
  backend_ = std::make_shared<FakeBackend>();
  // Logs 2 and 3 both fail: the error is log 2's, and five requests show that all three logs were
  // fetched first.
  serve(run_, timeline({task("A", 1, "1"), task("B", 2, "2"), task("C", 3, "3")}), {{1, "ok"}, {2, "!"}, {3, "!"}});
  auto failed = log({.all = true});
  EXPECT_EQ(failed.error().message,
            "Azure DevOps returned 500 for GET /fabrikam/Fiber%20Project/_apis/build/builds/7/logs/2: log store down");
  EXPECT_EQ(backend_->sent().size(), 5u);

  // A run that is not there any more.
  serve(run_, Json{{"message", "Build 7 gone"}}, {}, 404);
  EXPECT_EQ(log({}).error(), make_error(ErrorKind::not_found, "Pipeline run #7 was not found."));
  serve(run_, Json{{"message", "nope"}}, {}, 401);
  EXPECT_EQ(log({}).error().kind, ErrorKind::prereq);

  // Nothing failed.
  const Json good = build_json(7, "completed", "succeeded");
  // The only failed record has no log, so nothing counts as failed; the message shows the run's
  // result and both JSON lists are empty.
  serve(good, Json{{"records", {{{"name", "Flaky"}, {"result", "failed"}}}}}, {});
  auto quiet = log({});
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->text, "Nothing failed in run #7 (succeeded).\n" + url_);
  EXPECT_EQ(dump_json((*quiet->json)["logs"]), "[]");
  EXPECT_EQ(dump_json((*quiet->json)["failedTasks"]), "[]");
  EXPECT_EQ(log({}, true)->text, "\x1b[2mNothing failed in run #7 (succeeded).\x1b[0m\n\x1b[2m" + url_ + "\x1b[0m");
  // A run without a result shows its status in the message.
  serve(build_json(7, "inProgress", std::nullopt), timeline({}), {});
  EXPECT_EQ(log({})->text, "Nothing failed in run #7 (inProgress).\n" + url_);

  // Errors without a failed task: no "Nothing failed" line.
  serve(run_, Json{{"records", {{{"name", "Job"}, {"issues", {{{"type", "error"}, {"message", "quota"}}}}}}}}, {});
  EXPECT_EQ(log({})->text, "Errors\n  quota\n\n" + url_);
}

TEST_F(PipelineLogTest, ATaskWithoutStartTimeComesFirstAndNamesakesAreNotCounted) {
  // The record without a start time sorts first and is shown. The earlier Build shares its name,
  // so no "more failed" line follows. The log's own final line feed adds an empty line before the
  // usual separators, hence three line feeds.
  serve(run_, timeline({task("Build", 2, "2026-12-01T10:00:00Z"), {{"name", "Build"}, {"result", "failed"},
                                                                     {"log", {{"id", 3}}}}}),
        {{3, "unstarted\n"}});
  auto out = log({});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "Build\nunstarted\n\n\n" + url_);
  EXPECT_EQ(backend_->sent().back().request.url, std::string(kApi) + "/7/logs/3?api-version=7.1");
}

}  // namespace
}  // namespace zelk
