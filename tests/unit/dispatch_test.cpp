/*
 * Drives run_command, the command dispatcher, with an AppContext whose backend is a FakeBackend
 * and whose git, by default, fails as if run outside a clone. Each test then checks the result or
 * error and what the backend was sent. Dispatch counts git calls, so a test can show that a
 * command was settled without any git call. The api tests also pass one typed path through
 * run_method and handle_mcp_request, each given run_command as its dispatch, to show that all
 * three entry points reach the same URL. RemovedCurrentFolder leaves the process inside a deleted
 * folder, so the tests can check how commands that need the clone fail there.
 */
#include "commands/dispatch.hpp"

#include "bridge.hpp"
#include "cli/cli.hpp"
#include "fake_backend.hpp"
#include "mcp.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace zelk {
namespace {

using testing::FakeBackend;

// Each ctx() call builds a fresh context over the one shared fake backend; git_runs counts calls
// from every context it made, because each git lambda captures this, so a Dispatch must outlive
// and stay in place for the contexts it hands out.
struct Dispatch {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  int git_runs = 0;
  AppContext ctx() {
    AppContext c;
    c.backend = backend;
    // The default git answers like git outside a repository; tests that expect git_runs to stay 0
    // prove the command never got as far as asking.
    c.git = [this](const std::vector<std::string>&, const std::filesystem::path&, const EnvPairs&) -> Result<GitOutput> {
      ++git_runs;
      return GitOutput{"", "fatal: not a git repository", false};
    };
    c.read_stdin = read_stdin_refused;
    return c;
  }
};

// "x" fails the thread check inside pr reply, so this shows the pr group reaches its subcommand's
// handler, and that the check comes before any git lookup.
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
  // Both server commands must come back as an unexpected error (exit code 5), with no git call and
  // no request; they are not run here.
  for (const cli::TopCommand& command : {cli::TopCommand{cli::Rpc{}}, cli::TopCommand{cli::Mcp{}}}) {
    auto out = run_command(command, d.ctx());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ErrorKind::unexpected);
  }
  EXPECT_EQ(d.git_runs, 0);
  EXPECT_TRUE(d.backend->sent().empty());
}

// "head" is refused as a user error before the path is resolved or anything is sent, although
// "_apis/x" alone would need the repository context.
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
  // Each case gives a response body, the expected text and the expected JSON: an empty or
  // whitespace body becomes JSON null shown as "null"; a JSON body is pretty-printed with
  // two-space indent and its key order kept (b before a); a body that isn't JSON is kept whole as
  // a JSON string, while its text drops the trailing space and blank lines.
  const Case cases[] = {
      {"", "null", nullptr},
      {" \n", "null", nullptr},
      {R"({"b":1,"a":[true]})", "{\n  \"b\": 1,\n  \"a\": [\n    true\n  ]\n}", Json::parse(R"({"b":1,"a":[true]})")},
      {"line one\nline two \n\n", "line one\nline two", "line one\nline two \n\n"},
  };
  for (const auto& c : cases) {
    Dispatch d;
    const std::string url = "https://dev.azure.com/o/_apis/x";
    // The handler captures c by reference; it is only called inside this iteration, while c is
    // alive.
    d.backend->route("GET", url, [&](const Request&) -> Result<Response> { return FakeBackend::reply(200, c.body); });
    auto out = run_command(cli::Api{.path = url, .method = "GET"}, d.ctx());
    ASSERT_TRUE(out) << c.body;
    EXPECT_EQ(out->text, c.text);
    EXPECT_EQ(out->json, c.json);
    EXPECT_EQ(out->exit_code, 0);
    // A full URL is sent as given: no repository lookup, no api-version.
    EXPECT_EQ(d.git_runs, 0);
    // at(0) rather than [0], so a request that was never sent fails the test instead of reading
    // past the end.
    EXPECT_EQ(d.backend->sent().at(0).request.url, url);
  }
}

// A typed path resolves as an address does: from the command line, the rpc
// method and the MCP tool, a segment of dots, written or percent-encoded, is
// a step, and reaches what the full URL names.
TEST(DispatchTest, ApiTypedPathsResolveAlike) {
  // Relative paths resolve under the organization: "/_apis/../projects" steps back out of _apis to
  // fabrikam/projects, and api-version=7.1 is added. "_apis/%2E%2E/%2E%2E/projects" takes two
  // steps up yet still lands there, so the steps stop at the organization. The project "P" never
  // appears in the result. A full URL is sent as written, its encoded dots untouched.
  const std::string projects = "https://dev.azure.com/fabrikam/projects?api-version=7.1";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/_apis/%2E%2E/projects", projects},
      {"/_apis/%2e%2e/projects", projects},
      {"/_apis/../projects", projects},
      {"_apis/%2E%2E/%2E%2E/projects", projects},
      {"https://dev.azure.com/fabrikam/_apis/%2E%2E/projects", "https://dev.azure.com/fabrikam/_apis/%2E%2E/projects"},
  };
  for (const auto& [path, url] : cases) {
    Dispatch d;
    d.backend->route("GET", url, Json::object());
    auto ctx = d.ctx();
    ctx.org = "fabrikam";
    ctx.project = "P";
    ASSERT_TRUE(run_command(cli::Api{.path = path, .method = "GET"}, ctx)) << path;

    // A ServerContext over the same backend, with run_command as its dispatch, so the rpc method
    // and the MCP tool reach the same code as the command line.
    ServerContext server;
    server.backend = d.backend;
    server.dispatch = run_command;
    // Here org, project and cwd arrive as params instead of through the AppContext.
    Json params = {{"path", path}, {"org", "fabrikam"}, {"project", "P"}, {"cwd", "/"}};
    auto rpc = run_method(server, "api", params);
    ASSERT_TRUE(rpc) << path << ": " << rpc.error().message;
    Json call = {{"name", "azure_devops_api"}, {"arguments", params}};
    auto mcp = handle_mcp_request(server, "tools/call", call, false);
    ASSERT_TRUE(mcp) << path;
    // An MCP tool failure comes back as a successful result with isError set, so both layers are
    // checked.
    EXPECT_FALSE(mcp->value("isError", false)) << path << ": " << dump_json(*mcp);

    // One request per entry point: command line, rpc and MCP, and each must carry exactly the
    // expected URL.
    ASSERT_EQ(d.backend->sent().size(), 3u) << path;
    for (const auto& sent : d.backend->sent()) EXPECT_EQ(sent.request.url, url) << path;
  }
}

// A project named "." or ".." would be a step out of the address it is
// written into: refused by name, before anything is sent.
TEST(DispatchTest, ProjectsOfDotsAreRefusedByName) {
  // Three commands that write the project into a request address.
  const std::vector<cli::TopCommand> commands = {
      cli::Api{.path = "_apis/x", .method = "GET"},
      cli::PipelineCommand{cli::pipeline::List{.branch = "main"}},
      cli::PrCommand{cli::pr::List{.state = "active"}},
  };
  for (const std::string project : {".", ".."}) {
    for (const auto& command : commands) {
      Dispatch d;
      auto ctx = d.ctx();
      ctx.org = "fabrikam";
      ctx.project = project;
      auto out = run_command(command, ctx);
      ASSERT_FALSE(out) << project;
      // For either dot form under each command, the same user error quotes the project, and
      // nothing reaches the backend.
      EXPECT_EQ(out.error(),
                make_error(ErrorKind::user, "The project \"" + project + "\" can't be written into an address."));
      EXPECT_TRUE(d.backend->sent().empty()) << project;
    }
  }
}

TEST(DispatchTest, ApiBodyRules) {
  Dispatch d;
  auto ctx = d.ctx();
  const std::string url = "https://dev.azure.com/o/_apis/x";
  d.backend->route("POST", url, Json::object());
  d.backend->route("PUT", url, Json::object());
  // POST with only a content type and no body goes out with neither a body nor a content type
  // (sent[0]).
  ASSERT_TRUE(run_command(cli::Api{.path = url, .method = "POST", .content_type = "text/plain"}, ctx));
  // Lower-case "put" is accepted; an empty body is still a body, sent as "" and labelled
  // application/json (sent[1]).
  ASSERT_TRUE(run_command(cli::Api{.path = url, .method = "put", .body = ""}, ctx));
  // A body of "-" asks for standard input; with this context it fails before sending, which is why
  // exactly two requests are recorded.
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
  // Not being signed in is a successful result, not an error, but it carries exit code 3, the same
  // code as ErrorKind::not_signed_in.
  auto out = run_command(cli::AuthCommand{cli::auth::Status{}}, d.ctx());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->text, "Not signed in. Please run 'az login'.\n  Run: az login — or any zelk command, which runs it for you.");
  // The JSON keys come in a fixed order; fields with no value are written as null, and "via" names
  // the fake backend.
  EXPECT_EQ(dump_json(*out->json),
            R"({"signedIn":false,"account":null,"tenant":null,"expiresAt":null,"error":"Please run 'az login'.","via":"fake","org":null})");
}

// The process's current folder, removed while the process is inside it; the
// folder the test started in is the current one again afterwards.
class RemovedCurrentFolder {
 public:
  RemovedCurrentFolder() {
    // The process id in the name keeps test processes running in parallel from sharing a folder.
    const std::filesystem::path gone =
        std::filesystem::temp_directory_path() / ("zelk-gone-" + std::to_string(::getpid()));
    std::filesystem::create_directories(gone);
    std::filesystem::current_path(gone);
    // POSIX lets a process remove its current folder: the process stays inside a folder that no
    // longer exists, which is what git then reports.
    std::filesystem::remove(gone);
  }
  // Restores the starting folder, so later tests and the temporary-folder lookup work again.
  ~RemovedCurrentFolder() { std::filesystem::current_path(before_); }
  // Copies are deleted, so the starting folder is restored exactly once.
  RemovedCurrentFolder(const RemovedCurrentFolder&) = delete;
  RemovedCurrentFolder& operator=(const RemovedCurrentFolder&) = delete;

 private:
  // Member initializers run before the constructor body, so this records the folder before the
  // body changes it.
  std::filesystem::path before_ = std::filesystem::current_path();
};

// Run from a folder since removed, git can look at no clone. A command that
// needs what only the clone tells (its branch, repository, links or top
// folder) says that the folder is gone, even with organization and project
// given, and sends nothing.
TEST(DispatchTest, CommandsThatNeedTheCloneNameARemovedFolder) {
  const std::string pass_repo = "Run it inside a repo cloned from Azure Repos, or pass --repo.";
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> more_hints;
  };
  // Each case holds the words after "zelk" and the hints expected after "Change to a folder that
  // exists.": plain "status" also adds the --repo hint, and "pipeline watch" with no run id adds
  // its own.
  const Case cases[] = {
      {{"list"}, {}},
      {{"link", "5"}, {}},
      {{"unlink", "5"}, {}},
      {{"status", "--repo", "web"}, {}},
      {{"status"}, {pass_repo}},
      {{"pr", "create", "--repo", "web"}, {}},
      {{"pr", "view", "--repo", "web"}, {}},
      {{"summarize"}, {}},
      {{"pipeline", "list"}, {}},
      {{"pipeline", "watch"}, {"Pass a run id or --branch."}},
      {{"wi", "create", "Title", "--at", "a.py"}, {"Run it inside a repo cloned from Azure Repos, or pass --repo."}},
      {{"instructions", "--in-repo"}, {}},
  };
  // One guard for the whole loop; every case runs inside the removed folder.
  RemovedCurrentFolder here;
  for (const auto& c : cases) {
    std::vector<std::string> words{"zelk"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto parsed = cli::parse_cli(words);
    ASSERT_TRUE(parsed) << words[1];
    Dispatch d;
    AppContext ctx = d.ctx();
    ctx.org = "acme";
    ctx.project = "Fabrikam";
    // Cases with --repo web still need the clone for their branch, links or top folder, so they
    // must fail the same way.
    ctx.repo = parsed->repo;
    // What git says where its current folder is gone.
    ctx.git = [](const std::vector<std::string>&, const std::filesystem::path&, const EnvPairs&) -> Result<GitOutput> {
      // Git's exit status 128 and its message for a missing working directory.
      return GitOutput{"", "fatal: Unable to read current working directory: No such file or directory\n", false, 128};
    };
    std::vector<std::string> hints{"Change to a folder that exists."};
    hints.insert(hints.end(), c.more_hints.begin(), c.more_hints.end());
    auto out = run_command(parsed->command, ctx);
    ASSERT_FALSE(out) << words[1];
    // The message and the hints are compared as one pair, so a failure shows both.
    EXPECT_EQ(std::pair(out.error().message, out.error().hints),
              std::pair(std::string("The current folder no longer exists."), hints))
        << words[1];
    EXPECT_EQ(out.error().kind, ErrorKind::user) << words[1];
    EXPECT_TRUE(d.backend->sent().empty()) << words[1];
  }
}

}  // namespace
}  // namespace zelk
