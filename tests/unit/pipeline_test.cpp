#include "commands/pipeline.hpp"

#include "commands/misc.hpp"
#include "fake_az.hpp"
#include "fake_backend.hpp"
#include "git_env.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing::FakeBackend;
using testing::capture_std_streams;

constexpr const char* kApi = "https://dev.azure.com/fabrikam/Fiber%20Project/_apis/build/builds";
constexpr const char* kWeb = "https://dev.azure.com/fabrikam/Fiber%20Project/_build/results?buildId=";

// A build as the service sends it (with members nobody reads).
Json build_json(std::uint64_t id, std::string_view status, std::optional<std::string> result,
                std::optional<std::string> queued = "2026-12-01T10:00:00.1234567Z",
                std::string_view branch = "refs/heads/feature/x") {
  Json build = {{"id", id},
                {"buildNumber", fmt::format("20261201.{}", id)},
                {"status", status},
                {"definition", {{"id", 3}, {"name", "CI"}}},
                {"sourceBranch", branch},
                {"repository", {{"id", "r-1"}, {"name", "web"}, {"type", "TfsGit"}}}};
  if (result) build["result"] = *result;
  if (queued) build["queueTime"] = *queued;
  return build;
}

Json page(std::vector<Json> builds) {
  Json value = Json::array();
  for (auto& b : builds) value.push_back(std::move(b));
  return {{"count", value.size()}, {"value", value}};
}

class PipelineTest : public testing::GitEnvTest {
 protected:
  void SetUp() override {
    GitEnvTest::SetUp();
    repo_ = make_repo("clone");
    git(repo_, {"remote", "add", "origin", "https://dev.azure.com/fabrikam/Fiber%20Project/_git/web"});
    git(repo_, {"checkout", "-q", "-b", "feature/x"});
  }

  AppContext context(bool color = false) {
    AppContext ctx;
    ctx.cwd = repo_;
    ctx.git = run_git;
    ctx.backend = backend_;
    ctx.read_stdin = read_stdin_refused;
    ctx.color = color;
    return ctx;
  }

  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& s : backend_->sent()) out.push_back(s.request.url);
    return out;
  }

  // Runs watch with a sleeper that records its waits; returns the result and stderr.
  std::pair<Result<CommandOutput>, std::string> watch(const cli::pipeline::Watch& args) {
    Result<CommandOutput> out = fail(ErrorKind::unexpected, "not run");
    auto captured = capture_std_streams([&] {
      out = pipeline_watch(args, context(), [this](std::chrono::milliseconds wait) {
        sleeps_.push_back(wait);
        sleeps_before_request_.push_back(backend_->sent().size());
      });
    });
    return {std::move(out), captured.err};
  }

  fs::path repo_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::vector<std::chrono::milliseconds> sleeps_;
  std::vector<std::size_t> sleeps_before_request_;
};

TEST_F(PipelineTest, ListShowsTheBranchsNewestRuns) {
  backend_->answer_json(page({build_json(12, "inProgress", std::nullopt),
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
  EXPECT_EQ(urls(), std::vector<std::string>{std::string(kApi) +
                                             "?branchName=refs%2Fheads%2Ffeature%2Fx&%24top=40"
                                             "&queryOrder=queueTimeDescending&api-version=7.1"});

  backend_->answer_json(page({build_json(12, "inProgress", std::nullopt), build_json(11, "completed", "failed")}));
  auto coloured = pipeline_list({}, context(true));
  ASSERT_TRUE(coloured);
  EXPECT_NE(coloured->text.find("│ \x1b[33minProgress\x1b[0m │"), std::string::npos) << coloured->text;
  EXPECT_NE(coloured->text.find("│ \x1b[31mfailed\x1b[0m     │"), std::string::npos) << coloured->text;
}

TEST_F(PipelineTest, ListOfABranchWithoutRuns) {
  backend_->answer_json(page({}));
  auto out = pipeline_list({.branch = "release/1"}, context());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "No runs for \"release/1\".");
  EXPECT_EQ(dump_json(*out->json), R"({"branch":"release/1","runs":[]})");
  EXPECT_NE(urls().at(0).find("branchName=refs%2Fheads%2Frelease%2F1&"), std::string::npos);

  backend_->answer_json(page({}));
  EXPECT_EQ(pipeline_list({}, context(true))->text, "\x1b[2mNo runs for \"feature/x\".\x1b[0m");
}

TEST_F(PipelineTest, DetachedHead) {
  git(repo_, {"checkout", "-q", "--detach"});
  auto list = pipeline_list({}, context());
  EXPECT_EQ(list.error(), make_error(ErrorKind::user, "Not on a branch — pass --branch."));
  auto run = resolve_run(context(), std::nullopt, std::nullopt);
  EXPECT_EQ(run.error(), make_error(ErrorKind::user, "No run id, and not on a branch.", {"Pass a run id or --branch."}));
  EXPECT_TRUE(backend_->sent().empty());

  backend_->answer_json(page({build_json(5, "completed", "succeeded", std::nullopt, "refs/heads/main")}));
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
    std::optional<Response> answer;
    Error want;
  };
  const Case cases[] = {
      {"x12", std::nullopt, std::nullopt, make_error(ErrorKind::user, "\"x12\" isn't a run id.")},
      {" 0 ", "main", std::nullopt, make_error(ErrorKind::user, "\" 0 \" isn't a run id.")},
      {"#", std::nullopt, std::nullopt, make_error(ErrorKind::user, "\"#\" isn't a run id.")},
      {"#77", std::nullopt, Response{404, "application/json", R"({"message":"gone"})"},
       make_error(ErrorKind::not_found, "Pipeline run #77 was not found.")},
      {std::nullopt, "hotfix", Response{200, "application/json", dump_json(page({}))},
       make_error(ErrorKind::not_found, "No pipeline runs for branch \"hotfix\".")},
      {std::nullopt, std::nullopt, Response{500, "application/json", R"({"message":"down"})"},
       make_error(ErrorKind::external,
                  "Azure DevOps returned 500 for GET /fabrikam/Fiber%20Project/_apis/build/builds: down")},
  };
  for (const auto& c : cases) {
    backend_ = std::make_shared<FakeBackend>();
    if (c.answer) backend_->answer(c.answer->status, c.answer->body);
    auto got = resolve_run(context(), c.run, c.branch);
    ASSERT_FALSE(got) << c.want.message;
    EXPECT_EQ(got.error(), c.want);
    EXPECT_EQ(backend_->sent().size(), c.answer ? 1u : 0u) << c.want.message;
  }
}

TEST_F(PipelineTest, WatchOfAFinishedRunByIdDoesNotSleep) {
  backend_->answer_json(build_json(42, "completed", "succeeded", std::nullopt, "refs/heads/other"));
  auto [out, err] = watch({.run = "#42", .branch = "other"});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(err, fmt::format("Watching #42 CI — {}42\n  succeeded\n", kWeb));
  EXPECT_EQ(out->text, "Finished: succeeded");
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(*out->json, pipeline_run_to_json(run_from_json(build_json(42, "completed", "succeeded", std::nullopt,
                                                                      "refs/heads/other"),
                                                           "https://dev.azure.com/fabrikam", "Fiber Project")));
  EXPECT_EQ(urls(), std::vector<std::string>{std::string(kApi) + "/42?api-version=7.1"});
  EXPECT_TRUE(sleeps_.empty());

  backend_->answer_json(build_json(42, "completed", "succeeded"));
  Result<CommandOutput> coloured = fail(ErrorKind::unexpected, "not run");
  capture_std_streams([&] { coloured = pipeline_watch({.run = "42"}, context(true), [](auto) {}); });
  EXPECT_EQ(coloured->text, "\x1b[1mFinished:\x1b[0m \x1b[32msucceeded\x1b[0m");
}

TEST_F(PipelineTest, WatchPollsEveryFiveSecondsAndPrintsEachNewState) {
  backend_->answer_json(page({build_json(7, "notStarted", std::nullopt)}));
  backend_->answer_json(build_json(7, "notStarted", std::nullopt));
  backend_->answer_json(build_json(7, "inProgress", std::nullopt));
  backend_->answer_json(build_json(7, "inProgress", std::nullopt));
  backend_->answer_json(build_json(7, "completed", "failed"));
  auto [out, err] = watch({});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), make_error(ErrorKind::external, "Run #7 finished: failed."));
  EXPECT_EQ(err, fmt::format("Watching #7 CI — {}7\n  notStarted\n  inProgress\n  failed\n", kWeb));
  // Each poll follows one five-second sleep.
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(5000)));
  EXPECT_EQ(sleeps_before_request_, (std::vector<std::size_t>{1, 2, 3, 4}));
  const auto sent = urls();
  ASSERT_EQ(sent.size(), 5u);
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i], std::string(kApi) + "/7?api-version=7.1");
}

TEST_F(PipelineTest, WatchFailsForEveryCompletionButSucceeded) {
  struct Case {
    std::optional<std::string> result;
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt, "Run #3 finished: completed."},
      {"partiallySucceeded", "Run #3 finished: partiallySucceeded."},
      {"Succeeded", "Run #3 finished: Succeeded."},
      {"canceled", "Run #3 finished: canceled."},
  };
  for (const auto& c : cases) {
    backend_->answer_json(build_json(3, "completed", c.result));
    auto [out, err] = watch({.run = "3"});
    ASSERT_FALSE(out) << c.message;
    EXPECT_EQ(out.error(), make_error(ErrorKind::external, c.message));
    EXPECT_EQ(err, fmt::format("Watching #3 CI — {}3\n  {}\n", kWeb, c.result.value_or("completed")));
  }
  // A status that only looks like "completed" keeps the watch going.
  backend_->answer_json(build_json(3, "Completed", "succeeded"));
  backend_->answer(503, R"({"message":"busy"})");
  auto [out, err] = watch({.run = "3"});
  EXPECT_EQ(out.error().kind, ErrorKind::external);
  EXPECT_EQ(out.error().message, "Azure DevOps returned 503 for GET /fabrikam/Fiber%20Project/_apis/build/builds/3: busy");
  EXPECT_EQ(sleeps_.size(), 1u);
  EXPECT_EQ(err, fmt::format("Watching #3 CI — {}3\n  succeeded\n", kWeb));
}

TEST_F(PipelineTest, DispatcherReachesListAndWatch) {
  backend_->answer_json(page({}));
  auto out = run_command(cli::PipelineCommand{cli::pipeline::List{.branch = "b"}}, context());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "No runs for \"b\".");
  backend_->answer_json(build_json(1, "completed", "succeeded"));
  auto captured = capture_std_streams([&] {
    out = run_command(cli::PipelineCommand{cli::pipeline::Watch{.run = "1"}}, context());
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "Finished: succeeded");
}

}  // namespace
}  // namespace zelk
