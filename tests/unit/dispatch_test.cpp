#include "commands/dispatch.hpp"

#include "fake_backend.hpp"

#include <gtest/gtest.h>

namespace zelk {
namespace {

using testing::FakeBackend;

struct Dispatch {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  int git_runs = 0;
  AppContext ctx() {
    AppContext c;
    c.backend = backend;
    c.git = [this](const std::vector<std::string>&, const std::filesystem::path&, const EnvPairs&) -> Result<GitOutput> {
      ++git_runs;
      return GitOutput{"", "fatal: not a git repository", false};
    };
    c.read_stdin = read_stdin_refused;
    return c;
  }
};

TEST(DispatchTest, GroupsReachTheirSubcommandsBody) {
  Dispatch d;
  auto out = run_command(cli::PrCommand{cli::pr::Reply{.pr = "1", .thread = "x"}}, d.ctx());
  EXPECT_EQ(out.error(), make_error(ErrorKind::user, "\"x\" isn't a thread id."));
  EXPECT_EQ(d.git_runs, 0);
}

// The agent servers read standard input until it ends: the command dispatcher,
// which they call for every request, never starts one.
TEST(DispatchTest, ServersAreNotStartedByTheDispatcher) {
  Dispatch d;
  for (const cli::TopCommand& command : {cli::TopCommand{cli::Rpc{}}, cli::TopCommand{cli::Mcp{}}}) {
    auto out = run_command(command, d.ctx());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ErrorKind::unexpected);
  }
  EXPECT_EQ(d.git_runs, 0);
  EXPECT_TRUE(d.backend->sent().empty());
}

TEST(DispatchTest, ApiSettlesTheMethodFirst) {
  Dispatch d;
  auto out = run_command(cli::Api{.path = "_apis/x", .method = "head"}, d.ctx());
  EXPECT_EQ(out.error(), make_error(ErrorKind::user, "Unknown method head."));
  EXPECT_EQ(d.git_runs, 0);
  EXPECT_TRUE(d.backend->sent().empty());
}

TEST(DispatchTest, ApiAnswers) {
  struct Case {
    std::string body;
    std::string text;
    Json json;
  };
  const Case cases[] = {
      {"", "null", nullptr},
      {" \n", "null", nullptr},
      {R"({"b":1,"a":[true]})", "{\n  \"b\": 1,\n  \"a\": [\n    true\n  ]\n}", Json::parse(R"({"b":1,"a":[true]})")},
      {"line one\nline two \n\n", "line one\nline two", "line one\nline two \n\n"},
  };
  for (const auto& c : cases) {
    Dispatch d;
    const std::string url = "https://dev.azure.com/o/_apis/x";
    d.backend->route("GET", url, [&](const Request&) -> Result<Response> { return FakeBackend::reply(200, c.body); });
    auto out = run_command(cli::Api{.path = url, .method = "GET"}, d.ctx());
    ASSERT_TRUE(out) << c.body;
    EXPECT_EQ(out->text, c.text);
    EXPECT_EQ(out->json, c.json);
    EXPECT_EQ(out->exit_code, 0);
    // A full URL is sent as given: no repository lookup, no api-version.
    EXPECT_EQ(d.git_runs, 0);
    EXPECT_EQ(d.backend->sent().at(0).request.url, url);
  }
}

TEST(DispatchTest, ApiBodyRules) {
  Dispatch d;
  auto ctx = d.ctx();
  const std::string url = "https://dev.azure.com/o/_apis/x";
  d.backend->route("POST", url, Json::object());
  d.backend->route("PUT", url, Json::object());
  ASSERT_TRUE(run_command(cli::Api{.path = url, .method = "POST", .content_type = "text/plain"}, ctx));
  ASSERT_TRUE(run_command(cli::Api{.path = url, .method = "put", .body = ""}, ctx));
  auto refused = run_command(cli::Api{.path = url, .method = "POST", .body = "-"}, ctx);
  EXPECT_EQ(refused.error().message, "No body given — pass it as a param.");
  auto sent = d.backend->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].request.body, std::nullopt);
  EXPECT_EQ(sent[0].request.content_type, std::nullopt);
  EXPECT_EQ(sent[1].request.method, HttpMethod::PUT);
  EXPECT_EQ(sent[1].request.body, "");
  EXPECT_EQ(sent[1].request.content_type, "application/json");
}

TEST(DispatchTest, AuthStatusNotSignedIn) {
  Dispatch d;
  d.backend->set_auth_status(AuthStatus{.signed_in = false, .error = "Please run 'az login'."});
  auto out = run_command(cli::AuthCommand{cli::auth::Status{}}, d.ctx());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->text, "Not signed in. Please run 'az login'.\n  Run: az login — or any zelk command, which runs it for you.");
  EXPECT_EQ(dump_json(*out->json),
            R"({"signedIn":false,"account":null,"tenant":null,"expiresAt":null,"error":"Please run 'az login'.","via":"fake","org":null})");
}

}  // namespace
}  // namespace zelk
