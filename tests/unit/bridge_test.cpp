/*
 * Tests the bridge that exposes CLI commands as named JSON methods. Method names and their
 * argument and option lists are derived from the cli_command tree. A call's params are turned back
 * into a command line, parsed by the CLI parser, and the parsed command is handed to a dispatcher.
 * Recorder replaces that dispatcher with one that stores the command and AppContext and returns a
 * scripted answer, so a test can check both what reached the command and what run_method returned.
 * Command errors become RpcError code -32000, with kind, exit code and hints in data, and unknown
 * methods give -32601.
 */
#include "bridge.hpp"

#include "cli/tree.hpp"
#include "commands/dispatch.hpp"
#include "fake_backend.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace zelk {
namespace {

using testing::FakeBackend;

// Dereferences without a check, so every text passed here must be valid JSON.
Json parse(std::string_view text) { return *parse_json(text); }

// The leaf of a method, in a tree that lives as long as the finder.
struct Leaves {
  // Declared before all, so it is built first and already exists when the constructor fills all
  // from it.
  cli::Command tree = cli::cli_command();
  std::vector<MethodLeaf> all;
  Leaves() { command_paths(tree, {}, all); }
  // Joins each leaf's path with dots ('pr', 'reply' gives 'pr.reply') and returns the first match.
  // A name with no leaf throws, which fails the test.
  const MethodLeaf& find(const std::string& name) const {
    for (const auto& leaf : all) {
      std::string joined;
      for (const auto& part : leaf.path) joined += (joined.empty() ? "" : ".") + part;
      if (joined == name) return leaf;
    }
    throw std::runtime_error("no method " + name);
  }
};

// A server whose dispatcher records what it was given and answers from a script.
struct Recorder {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::optional<cli::TopCommand> command;
  std::optional<AppContext> ctx;
  // The default answer has text, no URL, a JSON value and exit code 3, and the tests expect
  // run_method to return only the JSON part.
  Result<CommandOutput> answer = CommandOutput{"text", std::nullopt, Json{{"ok", true}}, 3};
  ServerContext server;

  Recorder() {
    server.env = {{"ZELK_ORG", "from-env"}};
    server.backend = backend;
    // The lambda captures this, so a copied Recorder's server would still write into the original.
    server.dispatch = [this](const cli::TopCommand& c, const AppContext& a) -> Result<CommandOutput> {
      command = c;
      ctx = a;
      return answer;
    };
  }
  // Params default to an empty object, which methods with no required arguments accept.
  RpcResult call(const std::string& method, std::string_view params = "{}") {
    return run_method(server, method, parse(params));
  }
};

// Methods are expected in tree order, with path words joined by dots and names in camelCase. A
// list argument ends in '…'. Globals, help and --web never appear among the options, and groups
// and hidden commands never appear as methods.
TEST(BridgeTest, MethodListComesFromTheTree) {
  // name, args, options
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"status", "[]", "[]"},
      {"link", R"(["ids…"])", "[]"},
      {"unlink", R"(["ids…"])", R"(["all"])"},
      {"list", "[]", "[]"},
      {"summarize", R"(["target"])", R"(["base","full","files"])"},
      {"view", R"(["idOrUrl"])", R"(["full"])"},
      {"wi.view", R"(["idOrUrl"])", R"(["full"])"},
      {"wi.search", R"(["query"])", R"(["state","type","assignee","tag"])"},
      {"wi.create", R"(["title"])",
       R"(["type","body","parent","assignee","at","link","team","area","iteration","like"])"},
      {"bug", R"(["title"])", R"(["body","parent","assignee","at","link","team","area","iteration","like"])"},
      {"pr.create", "[]", R"(["title","body","target","draft","workItems"])"},
      {"pr.list", "[]", R"(["state"])"},
      {"pr.view", R"(["idOrUrl"])", R"(["full"])"},
      {"pr.edit", R"(["idOrUrl"])", R"(["title","body"])"},
      {"pr.comment", R"(["pr","text"])", "[]"},
      {"pr.thread", R"(["pr","thread"])", "[]"},
      {"pr.reply", R"(["pr","thread","text"])", R"(["resolve"])"},
      {"pr.amend", R"(["pr","thread","text"])", "[]"},
      {"pr.resolve", R"(["pr","thread","status"])", "[]"},
      {"pipeline.list", "[]", R"(["branch"])"},
      {"pipeline.log", R"(["run"])", R"(["branch","task","all","full"])"},
      {"pipeline.watch", R"(["run"])", R"(["branch"])"},
      {"api", R"(["path"])", R"(["method","body","contentType"])"},
      {"auth.status", "[]", "[]"},
      {"daemon.start", "[]", "[]"},
      {"daemon.stop", "[]", "[]"},
      {"daemon.status", "[]", "[]"},
      {"instructions", "[]", R"(["inRepo"])"},
  };
  Recorder r;
  // rpc.methods ignores its params.
  auto list = r.call("rpc.methods", R"({"anything": 1})");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [name, args, options] = expected[i];
    const Json& info = (*list)[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(info["name"], name);
    EXPECT_EQ(info["args"], parse(args));
    EXPECT_EQ(info["options"], parse(options));
    ASSERT_TRUE(info["description"].is_string());
    EXPECT_FALSE(info["description"].get<std::string>().empty());
    std::vector<std::string> keys;
    for (const auto& [key, value] : info.items()) keys.push_back(key);
    // The expected keys are not alphabetical, so this checks that method_info emits them in
    // exactly this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "args", "options"}));
  }
  EXPECT_EQ((*list)[0]["description"], "The branch you're on: its PR, work items, latest pipeline runs and review threads");
  EXPECT_FALSE(r.command) << "rpc.methods runs no command";
}

// A command with no about text gets an empty description, and a snake_case list positional is
// named 'someThing…'.
TEST(BridgeTest, MissingAboutIsTheEmptyString) {
  cli::Command root("zelk");
  root.subcommand(cli::Command("bare").arg(cli::Arg::positional("some_thing").list()));
  std::vector<MethodLeaf> leaves;
  command_paths(root, {}, leaves);
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(method_info(leaves[0]), parse(R"({"name":"bare","description":"","args":["someThing…"],"options":[]})"));
}

// '_' and '-' are dropped and the following letter is upper-cased. A run of separators counts
// once, and a trailing one vanishes. Non-ASCII letters are upper-cased as well, with 'ß' becoming
// 'SS'.
TEST(BridgeTest, CamelCaseAndArgumentWords) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"id_or_url", "idOrUrl"},
           {"work-items", "workItems"},
           {"content-type", "contentType"},
           {"in-repo", "inRepo"},
           {"ids", "ids"},
           {"a__b", "aB"},
           {"trailing_", "trailing"},
           {"x_é", "xÉ"},
           {"stra_ße", "straSSe"},
       })
    EXPECT_EQ(to_camel_case(in), out) << in;

  // Nested arrays are flattened into words. Scalars and null are written as JSON text, with
  // strings unquoted. An object stays one compact JSON word, and an empty array gives no words.
  for (auto [in, out] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {R"("text")", {"text"}},
           {R"(5)", {"5"}},
           {R"(true)", {"true"}},
           {R"(null)", {"null"}},
           {R"({"a": [1, "b"]})", {R"({"a":[1,"b"]})"}},
           {R"([1, ["two", [3.5]], []])", {"1", "two", "3.5"}},
           {R"([])", {}},
       })
    EXPECT_EQ(json_to_argv(parse(in)), out) << in;
}

// The expected words show the layout: program name and command path, then options in the order the
// method list gives them as --name=value, then '--' and the positionals. List options repeat, true
// becomes a bare flag and false is dropped, and a non-boolean value for a flag is passed on for
// the parser to judge. After '--', words such as '--help' or '-x' stay values.
TEST(BridgeTest, ArgumentListsFromParams) {
  using Words = std::vector<std::string>;
  // A missing positional ends the positionals there: 'text' is dropped when 'thread' is absent, so
  // no value shifts into another's place. An empty array passes nothing but does not count as
  // missing.
  const std::vector<std::tuple<std::string, std::string, Words>> cases = {
      {"wi.search", R"({"query":"Q","state":"S","tag":["T1","T2"]})",
       {"zelk", "wi", "search", "--state=S", "--tag=T1", "--tag=T2", "--", "Q"}},
      {"link", R"({"ids":[101,"102"]})", {"zelk", "link", "--", "101", "102"}},
      {"pr.reply", R"({"pr":"P","thread":7,"text":"X","resolve":true})",
       {"zelk", "pr", "reply", "--resolve", "--", "P", "7", "X"}},
      {"pr.reply", R"({"pr":"P","text":"X"})", {"zelk", "pr", "reply", "--", "P"}},
      {"unlink", R"({"all":true})", {"zelk", "unlink", "--all", "--"}},
      {"unlink", R"({"all":false,"ids":[]})", {"zelk", "unlink", "--"}},
      // An empty array passes nothing but does not stop the positionals.
      {"pr.reply", R"({"pr":[],"thread":"3","text":"t"})", {"zelk", "pr", "reply", "--", "3", "t"}},
      // Globals, --web and unknown params never reach the command line.
      {"view", R"({"idOrUrl":"42","web":true,"json":true,"jq":".","org":"o","noInput":true,"help":true})",
       {"zelk", "view", "--", "42"}},
      {"view", R"({"idOrUrl":42,"full":"yes"})", {"zelk", "view", "--full=yes", "--", "42"}},
      {"view", R"({"idOrUrl":"--help"})", {"zelk", "view", "--", "--help"}},
      {"api", R"({"path":"-x","method":"POST","contentType":"text/plain","body":{"a":1}})",
       {"zelk", "api", "--method=POST", "--body={\"a\":1}", "--content-type=text/plain", "--", "-x"}},
      {"pr.create", R"({"workItems":[1,2],"draft":true})",
       {"zelk", "pr", "create", "--draft", "--work-items=1", "--work-items=2", "--"}},
      {"instructions", R"({"inRepo":true})", {"zelk", "instructions", "--in-repo", "--"}},
  };
  Leaves leaves;
  for (const auto& [method, params, words] : cases)
    EXPECT_EQ(method_argv(leaves.find(method), parse(params)), words) << method << " " << params;
}

// '-crash' reaches the query field because it follows '--', and the 'type' param lands in the
// field named kind.
TEST(BridgeTest, ParsedCommandReachesTheDispatcher) {
  Recorder r;
  auto out = r.call("wi.search", R"({"query":"-crash","state":"Active","type":"Bug","tag":["b"]})");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, parse(R"({"ok":true})")) << "the JSON only; text and exit code are dropped";
  ASSERT_TRUE(r.command);
  auto* wi = std::get_if<cli::WiCommand>(&*r.command);
  ASSERT_TRUE(wi);
  auto* search = std::get_if<cli::wi::Search>(wi);
  ASSERT_TRUE(search);
  EXPECT_EQ(search->query, "-crash");
  EXPECT_EQ(search->state, "Active");
  EXPECT_EQ(search->kind, "Bug");
  EXPECT_EQ(search->tag, "b");

  // 'resolve': true becomes the bare --resolve, which takes the default status 'resolved'.
  ASSERT_TRUE(r.call("pr.reply", R"({"pr":"5","thread":"9","text":"done","resolve":true})"));
  auto* reply = std::get_if<cli::pr::Reply>(&std::get<cli::PrCommand>(*r.command));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (cli::pr::Reply{"5", "9", "done", "resolved"}));

  ASSERT_TRUE(r.call("pr.resolve", R"({"pr":"5","thread":"9","status":"wontfix"})"));
  EXPECT_EQ(std::get<cli::pr::Resolve>(std::get<cli::PrCommand>(*r.command)), (cli::pr::Resolve{"5", "9", "wontfix"}));

  // An answer with no JSON value becomes a null result, even when it has text and a URL.
  r.answer = CommandOutput{"only text", "https://example.com", std::nullopt, 0};
  auto none = r.call("list");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
}

// cwd, org, project and repo are taken from params, and the empty string counts as a value. The
// env and backend come from the server, colour is off, and git and open_url are always set.
TEST(BridgeTest, RequestContextComesFromParamsOnly) {
  Recorder r;
  ASSERT_TRUE(r.call("status", R"({"cwd":"/some/where","org":"o","project":"","repo":"r"})"));
  const AppContext& ctx = *r.ctx;
  EXPECT_EQ(ctx.cwd, "/some/where");
  EXPECT_EQ(ctx.org, "o");
  EXPECT_EQ(ctx.project, "") << "an empty string is a value";
  EXPECT_EQ(ctx.repo, "r");
  EXPECT_EQ(ctx.env, r.server.env);
  EXPECT_EQ(ctx.backend.get(), r.backend.get());
  EXPECT_FALSE(ctx.color);
  ASSERT_TRUE(ctx.git && ctx.open_url);

  // pick fails at once because a request has no terminal. The question becomes the message, and
  // the hints are the caller's hint, the choices, and why no prompt was shown.
  auto asked = ctx.pick("Which team?", {"A", "B"}, "Pass --team.");
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().message, "Which team?");
  EXPECT_EQ(asked.error().hints,
            (std::vector<std::string>{"Pass --team.", "Available: A, B", "(No terminal, so zelk cannot ask.)"}));
  auto read = ctx.read_stdin("body");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), make_error(ErrorKind::user, "No body given — pass it as a param."));

  // Params of the wrong JSON type are ignored rather than rejected. org 5, a null project and an
  // array cwd all fall back, cwd to the process's current directory, and ZELK_ORG in the server
  // env does not fill org.
  ASSERT_TRUE(r.call("status", R"({"org":5,"project":null,"cwd":["x"]})"));
  EXPECT_EQ(r.ctx->org, std::nullopt);
  EXPECT_EQ(r.ctx->project, std::nullopt);
  EXPECT_EQ(r.ctx->repo, std::nullopt);
  EXPECT_EQ(r.ctx->cwd, std::filesystem::current_path());
}

// Each kind maps to its name and to the exit code the command line uses, with prereq and
// not_signed_in sharing 3.
TEST(BridgeTest, ErrorMapping) {
  const std::vector<std::tuple<ErrorKind, std::string, int>> kinds = {
      {ErrorKind::user, "user", 1},          {ErrorKind::not_found, "not_found", 2},
      {ErrorKind::prereq, "prereq", 3},      {ErrorKind::not_signed_in, "not_signed_in", 3},
      {ErrorKind::external, "external", 4},  {ErrorKind::unexpected, "unexpected", 5},
  };
  Recorder r;
  for (const auto& [kind, name, code] : kinds) {
    // The fourth field, the tenant, is set only to show that rpc_error leaves it out of data.
    Error error{kind, "It broke.", {"Try this.", "Or that."}, "tenant-1"};
    r.answer = std::unexpected(error);
    auto out = r.call("list");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), rpc_error(error));
    EXPECT_EQ(out.error().code, -32000);
    EXPECT_EQ(out.error().message, "It broke.");
    EXPECT_EQ(dump_json(*out.error().data),
              R"({"kind":")" + name + R"(","exitCode":)" + std::to_string(code) + R"(,"hints":["Try this.","Or that."]})")
        << "the tenant is not carried";
  }
  EXPECT_EQ(*rpc_error(make_error(ErrorKind::user, "x")).data, parse(R"({"kind":"user","exitCode":1,"hints":[]})"));

  // Group words, wrong case, hidden or internal commands, the empty string and a trailing dot are
  // all unknown methods.
  for (std::string method : {"pr", "Status", "daemon.run", "completion", "__complete", "rpc", "mcp", "", "wi.", "nope"}) {
    auto out = r.call(method);
    ASSERT_FALSE(out) << method;
    EXPECT_EQ(out.error(), (RpcError{-32601, "Unknown method \"" + method + "\".", std::nullopt}));
  }

  // Reset so that the check after the loop shows none of these calls reached the dispatcher.
  r.command.reset();
  // Each params set passes the bridge but fails in the parser: a null or absent required
  // positional, a value for a flag, an invalid state, a missing thread, and like together with
  // team. The report becomes a user error whose message keeps 'error: ' and the usage line, with
  // no colour escapes or trailing whitespace.
  for (auto [method, params] : std::vector<std::pair<std::string, std::string>>{
           {"view", R"({"idOrUrl":null})"},
           {"view", "{}"},
           {"view", R"({"idOrUrl":"1","full":"yes"})"},
           {"pr.list", R"({"state":"open"})"},
           {"pr.reply", R"({"pr":"P","text":"X"})"},
           {"wi.create", R"({"title":"t","like":"1","team":"x"})"},
       }) {
    auto out = r.call(method, params);
    ASSERT_FALSE(out) << method << params;
    EXPECT_EQ(out.error().code, -32000);
    EXPECT_EQ(*out.error().data, parse(R"({"kind":"user","exitCode":1,"hints":[]})"));
    const std::string& message = out.error().message;
    EXPECT_TRUE(message.starts_with("error: ")) << message;
    EXPECT_NE(message.find("Usage: zelk "), std::string::npos) << message;
    EXPECT_EQ(message.find('\x1b'), std::string::npos) << message;
    EXPECT_FALSE(message.ends_with("\n") || message.ends_with(" ")) << message;
  }
  EXPECT_FALSE(r.command) << "nothing runs after a parser error";
  // The message names the missing argument as the usage shows it, here <THREAD>.
  EXPECT_NE(r.call("pr.reply", R"({"pr":"P","text":"X"})").error().message.find("<THREAD>"), std::string::npos);
}

TEST(BridgeTest, AuthStatusAnswersWithItsJsonWhenNotSignedIn) {
  auto backend = std::make_shared<FakeBackend>();
  // The fake backend reports no sign-in; the command line would exit with 3.
  ServerContext server{.env = {}, .backend = backend, .dispatch = run_command};
  auto out = run_method(server, "auth.status", parse(R"({"cwd":"/"})"));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ((*out)["signedIn"], false);
}

}  // namespace
}  // namespace zelk
