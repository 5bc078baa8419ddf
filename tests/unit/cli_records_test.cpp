/*
 * Checks that parse_cli turns command-line words into the Cli records the dispatcher receives, and
 * that it refuses bad lines with a fixed report shape. words_of turns a one-line string into the
 * word vector parse_cli reads, and with wraps an expected command in an otherwise default Cli.
 * Later tests go below parse_cli. They feed the readers (commands_from_matches,
 * create_args_from_matches, cli_from_matches) Matches that were altered or built by hand. This
 * shows the readers report missing or unknown pieces themselves and move the values they read out
 * of the Matches.
 */
#include "cli/cli.hpp"
#include "cli/tree.hpp"

#include "help_page.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace zelk::cli {
namespace {

// The vector starts with "zelk" in the program-name slot. The rest is split on whitespace, so no
// case can hold a word with a space in it, and the token '' stands for an empty word: "wi ''"
// gives {"zelk", "wi", ""}.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words{"zelk"};
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word == "''" ? "" : word);
  return words;
}

// Every global stays at its default, so an expected record states only what the command sets, and
// any stray global set by the parser makes the comparison fail.
Cli with(TopCommand command) {
  Cli cli;
  cli.command = std::move(command);
  return cli;
}

// The whole Cli is compared with operator==, so globals and every command field must match, not
// just the command kind.
struct RecordCase {
  std::string line;
  Cli expected;
};

// Command lines and the records they reach the dispatcher as.
TEST(CliRecordsTest, CommandLinesReadAsRecords) {
  // Two lines share this record; each gives --org twice at different depths, and only "b" may
  // survive.
  Cli org_b = with(WiCommand(wi::View{.id_or_url = "12"}));
  org_b.org = "b";
  Cli flags = with(WiCommand(wi::View{.id_or_url = "12"}));
  flags.no_color = flags.json = true;
  Cli everything = with(Rpc{});
  everything.org = "o";
  everything.project = "p";
  everything.repo = "r";
  everything.jq = ".x";
  everything.no_input = true;
  // "--jq=" gives an empty value that still replaces the earlier ".a": being the deepest
  // occurrence counts, not being non-empty.
  Cli jq_deep = with(Status{});
  jq_deep.jq = "";

  // Defaults appear in the records: wi create gets kind "Task", pr list gets state "active", api
  // gets method "GET", and a bare --resolve or pr resolve gets "resolved". Repeated list options
  // accumulate, as with --files a b --files c giving {"a", "b", "c"}. A positional after an
  // option's values goes to the option, so "summarize --files a main" puts main in files rather
  // than target. After "--", "-x" is text.
  const RecordCase cases[] = {
      {"status", with(Status{})},
      {"status -w", with(Status{.web = true})},
      {"link 1 2 3", with(Link{.ids = {"1", "2", "3"}})},
      {"unlink --all", with(Unlink{.ids = {}, .all = true})},
      {"unlink", with(Unlink{})},
      {"unlink 4 --all 5", with(Unlink{.ids = {"4", "5"}, .all = true})},
      {"list", with(List{})},
      {"summarize", with(Summarize{})},
      {"summarize --files a b --files c", with(Summarize{.files = {"a", "b", "c"}})},
      {"summarize --files a main", with(Summarize{.files = {"a", "main"}})},
      {"summarize main --files a", with(Summarize{.target = "main", .files = {"a"}})},
      {"summarize 42 --base dev --full", with(Summarize{.target = "42", .base = "dev", .full = true})},
      {"view -w 12", with(ViewAny{.id_or_url = "12", .web = true})},
      {"view 12 --web --full", with(ViewAny{.id_or_url = "12", .full = true, .web = true})},
      {"wi view #7", with(WiCommand(wi::View{.id_or_url = "#7"}))},
      {"wi search --type Bug fix --tag ui", with(WiCommand(wi::Search{.query = "fix", .kind = "Bug", .tag = "ui"}))},
      {"wi search --state Active --assignee me",
       with(WiCommand(wi::Search{.state = "Active", .assignee = "me"}))},
      {"wi create Fix", with(WiCommand(wi::Create{.kind = "Task", .args = {.title = "Fix"}}))},
      {"wi create --type Bug -w", with(WiCommand(wi::Create{.kind = "Bug", .args = {.web = true}}))},
      {"wi create Fix --like 5", with(WiCommand(wi::Create{.kind = "Task", .args = {.title = "Fix", .place = {.like = "5"}}}))},
      {"wi create - --body - --parent 3 --assignee me --at src/a.cpp:4 --link --team T --area A --iteration I",
       with(WiCommand(wi::Create{.kind = "Task",
                                 .args = {.title = "-",
                                          .body = "-",
                                          .parent = "3",
                                          .assignee = "me",
                                          .at = "src/a.cpp:4",
                                          .link = true,
                                          .place = {.team = "T", .area = "A", .iteration = "I"}}}))},
      {"bug Fix", with(Bug{.args = {.title = "Fix"}})},
      {"bug --web", with(Bug{.args = {.web = true}})},
      {"pr create --work-items 7 8 --work-items 9 --draft",
       with(PrCommand(pr::Create{.draft = true, .work_items = {"7", "8", "9"}}))},
      {"pr create --work-items 5 --work-items=6 --title=T --body - --target main",
       with(PrCommand(pr::Create{.title = "T", .body = "-", .target = "main", .work_items = {"5", "6"}}))},
      {"pr list", with(PrCommand(pr::List{.state = "active"}))},
      {"pr list --state all -w", with(PrCommand(pr::List{.state = "all", .web = true}))},
      {"pr view", with(PrCommand(pr::View{}))},
      {"pr view 5 --full", with(PrCommand(pr::View{.id_or_url = "5", .full = true}))},
      {"pr edit --title -", with(PrCommand(pr::Edit{.title = "-"}))},
      {"pr comment abc", with(PrCommand(pr::Comment{.pr = "abc"}))},
      {"pr comment 5 Nice", with(PrCommand(pr::Comment{.pr = "5", .text = "Nice"}))},
      {"pr thread 12 34", with(PrCommand(pr::ThreadArgs{.pr = "12", .thread = "34"}))},
      {"pr reply 12 34", with(PrCommand(pr::Reply{.pr = "12", .thread = "34"}))},
      {"pr reply 12 34 Thanks --resolve",
       with(PrCommand(pr::Reply{.pr = "12", .thread = "34", .text = "Thanks", .resolve = "resolved"}))},
      {"pr reply 12 34 --resolve wontfix", with(PrCommand(pr::Reply{.pr = "12", .thread = "34", .resolve = "wontfix"}))},
      {"pr reply 12 34 --resolve=closed Done",
       with(PrCommand(pr::Reply{.pr = "12", .thread = "34", .text = "Done", .resolve = "closed"}))},
      {"pr reply --resolve -- 12 34 -x",
       with(PrCommand(pr::Reply{.pr = "12", .thread = "34", .text = "-x", .resolve = "resolved"}))},
      {"pr amend 12 34 -", with(PrCommand(pr::Amend{.pr = "12", .thread = "34", .text = "-"}))},
      {"pr resolve 12 34", with(PrCommand(pr::Resolve{.pr = "12", .thread = "34", .status = "resolved"}))},
      {"pr resolve 12 34 bogus", with(PrCommand(pr::Resolve{.pr = "12", .thread = "34", .status = "bogus"}))},
      {"pipeline list --branch dev", with(PipelineCommand(pipeline::List{.branch = "dev"}))},
      {"pipeline log 9 --task Build --all --full",
       with(PipelineCommand(pipeline::Log{.run = "9", .task = "Build", .all = true, .full = true}))},
      {"pipeline watch --branch dev", with(PipelineCommand(pipeline::Watch{.branch = "dev"}))},
      {"api /_apis/projects", with(Api{.path = "/_apis/projects", .method = "GET"})},
      {"api /x -X post", with(Api{.path = "/x", .method = "post"})},
      {"api /x --content-type text/plain -f -",
       with(Api{.path = "/x", .method = "GET", .body = "-", .content_type = "text/plain"})},
      {"api -Xput -f@body.json /x", with(Api{.path = "/x", .method = "put", .body = "@body.json"})},
      {"auth status", with(AuthCommand(auth::Status{}))},
      {"daemon run", with(DaemonCommand(daemon::Run{}))},
      {"daemon start", with(DaemonCommand(daemon::Start{}))},
      {"daemon stop", with(DaemonCommand(daemon::Stop{}))},
      {"daemon status", with(DaemonCommand(daemon::Status{}))},
      {"instructions --in-repo", with(Instructions{.in_repo = true})},
      {"rpc", with(Rpc{})},
      {"mcp", with(Mcp{})},
      {"completion fish", with(Completion{.shell = "fish"})},
      {"__complete -- wi v", with(Complete{.words = {"wi", "v"}})},
      {"__complete --new-word -- pr", with(Complete{.words = {"pr"}, .new_word = true})},
      {"__complete -- --org myorg wi ''", with(Complete{.words = {"--org", "myorg", "wi", ""}})},
      {"__complete", with(Complete{})},
      // Global options before, between and after the command words; the deepest wins.
      {"--org a wi view 12 --org b", org_b},
      {"--org a wi --org=b view 12", org_b},
      {"wi view 12 --no-color --json", flags},
      {"--json wi view 12 --no-color", flags},
      {"--org o --project p rpc --repo r --jq .x --no-input", everything},
      {"--jq .a status --jq=", jq_deep},
  };
  // Each line is parsed on its own; one failure does not stop the others.
  for (const auto& c : cases) {
    auto parsed = parse_cli(words_of(c.line));
    // On failure the parser's report is shown, and comparison is skipped because the result holds
    // no Cli to dereference.
    if (!parsed) {
      ADD_FAILURE() << c.line << "\n" << parsed.error().text;
      continue;
    }
    EXPECT_EQ(*parsed, c.expected) << c.line;
  }
}

// first_line holds only the start of the report; subcommand lists are cut mid-way so the cases do
// not depend on the rest of them.
struct ErrorCase {
  std::string line;
  std::string first_line;  // the start of the report
};

TEST(CliRecordsTest, CommandLinesRefused) {
  const ErrorCase cases[] = {
      {"bug --type Task", "error: unexpected argument '--type' found"},
      {"link", "error: the following required arguments were not provided:\n  <IDS>..."},
      {"view", "error: the following required arguments were not provided:\n  <ID_OR_URL>"},
      {"wi view", "error: the following required arguments were not provided:\n  <ID_OR_URL>"},
      {"api", "error: the following required arguments were not provided:\n  <PATH>"},
      {"completion", "error: the following required arguments were not provided:\n  <SHELL>"},
      {"pr thread 12", "error: the following required arguments were not provided:\n  <THREAD>"},
      {"pr comment", "error: the following required arguments were not provided:\n  <PR>"},
      {"pr list --state merged",
       "error: invalid value 'merged' for '--state <STATE>'\n  [possible values: active, completed, abandoned, all]"},
      {"pr list --state Active", "error: invalid value 'Active' for '--state <STATE>'"},
      {"pr create --title A --title B", "error: the argument '--title <TITLE>' cannot be used multiple times"},
      {"pr create --draft --draft", "error: the argument '--draft' cannot be used multiple times"},
      {"pr view --full=yes", "error: unexpected value 'yes' for '--full' found; no more were expected"},
      {"wi create Fix --like 5 --area Web", "error: the argument '--like <ID>' cannot be used with '--area <PATH>'"},
      {"bug --team T --like 5", "error: the argument '--team <TEAM>' cannot be used with '--like <ID>'"},
      {"wi --full view 12", "error: unexpected argument '--full' found"},
      {"--org a --org b status", "error: the argument '--org <ORG>' cannot be used multiple times"},
      {"daemon restart", "error: unrecognized subcommand 'restart'"},
      {"help", "error: unrecognized subcommand 'help'"},
      {"wi --version", "error: unexpected argument '--version' found"},
      {"--json", "error: 'zelk' requires a subcommand but one was not provided\n  [subcommands: status, link, "},
      {"pr --json", "error: 'zelk pr' requires a subcommand but one was not provided\n  [subcommands: create, list, "},
      {"view 1 2", "error: unexpected argument '2' found"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_cli(words_of(c.line));
    if (parsed) {
      ADD_FAILURE() << c.line << " was accepted";
      continue;
    }
    // Help and version pages also come back as errors, so this flag must be false to show the line
    // was refused rather than answered with a page.
    EXPECT_FALSE(parsed.error().help_or_version) << c.line;
    EXPECT_TRUE(parsed.error().text.starts_with(c.first_line)) << c.line << "\n" << parsed.error().text;
    // Every refusal ends with the same hint line after a blank line, whatever the first line says.
    EXPECT_TRUE(parsed.error().text.ends_with("\n\nFor more information, try '--help'.\n")) << c.line;
  }
}

// A group named with no subcommand yields its full help page as an error with help_or_version
// false; asking with --help yields the same text with the flag true, so only the flag tells the
// two apart.
TEST(CliRecordsTest, GroupsAloneShowTheirHelpAsAnError) {
  Command root = cli_command();
  for (std::string group : {"wi", "pr", "pipeline", "auth", "daemon"}) {
    // The words are given directly rather than through words_of, with the program name first as
    // words_of would put it.
    auto alone = parse_cli({"zelk", group});
    ASSERT_FALSE(alone.has_value());
    EXPECT_FALSE(alone.error().help_or_version);
    EXPECT_EQ(alone.error().text, testing::help_page(root, {group}));
    auto asked = parse_cli({"zelk", group, "--help"});
    ASSERT_FALSE(asked.has_value());
    EXPECT_TRUE(asked.error().help_or_version);
    EXPECT_EQ(asked.error().text, alone.error().text);
  }
}

// This runs the generic parse against the declared tree without reading records. A failed parse is
// logged as a test failure and gives empty Matches, so the caller still has an object to work on.
Matches parsed(const std::string& line) {
  auto result = parse(cli_command(), words_of(line));
  EXPECT_TRUE(result.has_value()) << line;
  return result ? std::move(*result) : Matches{};
}

// Parse results that do not match the records: the readers' own errors.
TEST(CliRecordsTest, ReadingErrors) {
  // Taking the subcommand out of a parsed "status" leaves the globals but no command, which the
  // reader reports as missing_subcommand.
  Matches no_sub = parsed("status");
  no_sub.take_subcommand();
  auto missing_sub = commands_from_matches(no_sub);
  ASSERT_FALSE(missing_sub.has_value());
  EXPECT_EQ(missing_sub.error().kind, ParseErrorKind::missing_subcommand);
  EXPECT_EQ(missing_sub.error().message, "a subcommand is required but one was not provided");

  // This Matches has only a subcommand the tree does not declare. The reader renders a full report
  // with the root usage line, as a parse error would.
  Matches unknown;
  unknown.set_subcommand("frobnicate", Matches{});
  auto unknown_sub = commands_from_matches(unknown);
  ASSERT_FALSE(unknown_sub.has_value());
  EXPECT_EQ(unknown_sub.error().kind, ParseErrorKind::invalid_subcommand);
  EXPECT_EQ(unknown_sub.error().text,
            "error: the subcommand 'frobnicate' wasn't recognized\n\n"
            "Usage: zelk [OPTIONS] <COMMAND>\n\n"
            "For more information, try '--help'.\n");

  // A pr thread result without its thread: the error names the id and no record comes back.
  Matches thread;
  // The "pr thread" result is built by hand with only its pr id, and the reader must refuse it
  // rather than return a record with an empty thread.
  Matches args;
  args.set_texts("pr", {"12"});
  thread.set_subcommand("thread", std::move(args));
  Matches top;
  top.set_subcommand("pr", std::move(thread));
  auto no_thread = commands_from_matches(top);
  ASSERT_FALSE(no_thread.has_value());
  EXPECT_EQ(no_thread.error().kind, ParseErrorKind::missing_required_argument);
  EXPECT_EQ(no_thread.error().message, "the following required argument was not provided: thread");

  // A flag that is missing from the result is a reading error too.
  Matches create_args = parsed("bug Fix");
  auto bug = create_args.take_subcommand();
  ASSERT_TRUE(bug.has_value());
  bug->second.remove("link");
  auto no_link = create_args_from_matches(bug->second);
  ASSERT_FALSE(no_link.has_value());
  EXPECT_EQ(no_link.error().message, "the following required argument was not provided: link");
}

// Reading moves values out: after one successful read, org, json and the subcommand are gone from
// m.
TEST(CliRecordsTest, ReadingTakesValuesOut) {
  Matches m = parsed("--org a pr reply 1 2 x");
  auto cli = cli_from_matches(m);
  ASSERT_TRUE(cli.has_value());
  EXPECT_FALSE(m.contains("org"));
  // json was never on the line, yet it is gone too: the read takes absent flags out as well as
  // given ones.
  EXPECT_FALSE(m.contains("json"));
  EXPECT_FALSE(m.take_subcommand().has_value());
  // Read a second time, the result holds nothing.
  EXPECT_FALSE(cli_from_matches(m).has_value());
}

}  // namespace
}  // namespace zelk::cli
