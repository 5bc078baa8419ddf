#include "cli/cli.hpp"
#include "cli/tree.hpp"
#include "run.hpp"
#include "unicode.hpp"

#include "cli_everywhere.hpp"
#include "help_page.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <utility>
#include <variant>
#include <vector>

namespace zelk::cli {
namespace {

std::size_t widest_line(const std::string& text) {
  std::size_t widest = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) widest = std::max(widest, display_width(line));
  return widest;
}

TEST(CliRootTest, VersionHelpAndErrorsThroughRun) {
  for (const char* flag : {"--version", "-V"}) {
    RunOutput out = run({flag}, {});
    EXPECT_EQ(out.stdout_text, "zelk 0.3.0\n");
    EXPECT_EQ(out.stderr_text, "");
    EXPECT_EQ(out.exit_code, 0);
  }
  RunOutput help = run({"--help"}, {});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.stdout_text.starts_with(
      "Azure DevOps from the terminal — work items, pull requests and pipelines for the repo you are in.\n\n"
      "Usage: zelk [OPTIONS] <COMMAND>\n\nCommands:\n  status "));
  EXPECT_LE(widest_line(help.stdout_text), 100u);
  EXPECT_EQ(run({"-h"}, {}).stdout_text, help.stdout_text);

  RunOutput bare = run({}, {});
  EXPECT_EQ(bare.stdout_text, "");
  EXPECT_EQ(bare.stderr_text, help.stdout_text);
  EXPECT_EQ(bare.exit_code, 1);

  RunOutput typo = run({"statsu"}, {});
  EXPECT_EQ(typo.stdout_text, "");
  EXPECT_EQ(typo.stderr_text,
            "error: unrecognized subcommand 'statsu'\n\n"
            "  tip: a similar subcommand exists: 'status'\n\n"
            "Usage: zelk [OPTIONS] <COMMAND>\n\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(typo.exit_code, 1);

  RunOutput option = run({"--jsno", "status"}, {});
  EXPECT_TRUE(option.stderr_text.starts_with(
      "error: unexpected argument '--jsno' found\n\n  tip: a similar argument exists: '--json'\n\n"));
  EXPECT_EQ(option.exit_code, 1);
}

TEST(CliRootTest, RootHelpListsVisibleCommandsAndEverywhere) {
  std::string help = testing::help_page(cli_command());
  EXPECT_EQ(help.find("__complete"), std::string::npos);
  for (const char* name : {"  rpc ", "  mcp ", "  completion "}) EXPECT_NE(help.find(name), std::string::npos) << name;
  EXPECT_TRUE(help.ends_with(
      "Options:\n"
      "  -h, --help     Print help\n"
      "  -V, --version  Print version\n\n" +
      testing::kEverywhere))
      << help;
}

TEST(CliRootTest, ReadingErrorsRenderAgainstTheRoot) {
  Matches m;  // no flags at all: a parse result that does not match the tree
  auto cli = cli_from_matches(m);
  ASSERT_FALSE(cli.has_value());
  EXPECT_EQ(cli.error().kind, ParseErrorKind::missing_required_argument);
  EXPECT_EQ(cli.error().text,
            "error: the following required argument was not provided: json\n\n"
            "Usage: zelk [OPTIONS] <COMMAND>\n\n"
            "For more information, try '--help'.\n");
}

// Every command path of the tree, depth first, with its command.
void collect(const Command& command, std::vector<std::string> path,
             std::vector<std::pair<std::vector<std::string>, const Command*>>& out) {
  out.emplace_back(path, &command);
  for (const auto& sub : command.subcommands()) {
    auto below = path;
    below.push_back(sub.name());
    collect(sub, below, out);
  }
}

// Whether a record alternative is a group's variant.
template <typename T>
constexpr bool kIsVariant = false;
template <typename... Alternatives>
constexpr bool kIsVariant<std::variant<Alternatives...>> = true;

// The commands a record alternative holds: a group's variant one per alternative.
template <typename T>
constexpr std::size_t kCommandsIn = 1;
template <typename... Alternatives>
constexpr std::size_t kCommandsIn<std::variant<Alternatives...>> = sizeof...(Alternatives);

// The tree's names at a parsed command's place in the records: the index of
// its top-level alternative names the root's subcommand at that place, and a
// group's alternative the group's.
std::vector<std::string> tree_path(const Command& tree, const TopCommand& command) {
  const Command& top = tree.subcommands().at(command.index());
  std::vector<std::string> path{top.name()};
  std::visit(
      [&](const auto& alternative) {
        if constexpr (kIsVariant<std::decay_t<decltype(alternative)>>)
          path.push_back(top.subcommands().at(alternative.index()).name());
      },
      command);
  return path;
}

// Every command of the tree, given its required arguments, reads as the
// record at its own place in the tree: the records' alternatives and the
// tree's commands are the same, in the same order.
TEST(CliRootTest, EachCommandReadsAsTheRecordAtItsPlaceInTheTree) {
  const Command tree = cli_command();
  std::vector<std::pair<std::vector<std::string>, const Command*>> all;
  collect(tree, {}, all);
  const std::size_t records = []<std::size_t... I>(std::index_sequence<I...>) {
    return (kCommandsIn<std::variant_alternative_t<I, TopCommand>> + ...);
  }(std::make_index_sequence<std::variant_size_v<TopCommand>>{});
  std::size_t commands = 0;
  for (const auto& [path, command] : all) {
    if (path.empty() || !command->subcommands().empty()) continue;
    ++commands;
    std::vector<std::string> words{"zelk"};
    words.insert(words.end(), path.begin(), path.end());
    for (const Arg& arg : command->args())
      if (arg.is_positional() && arg.is_required()) words.push_back("1");
    auto parsed = parse_cli(words);
    if (!parsed) {
      ADD_FAILURE() << parsed.error().text;
      continue;
    }
    EXPECT_EQ(tree_path(tree, parsed->command), path);
  }
  EXPECT_EQ(commands, records);
}

TEST(CliRootTest, EveryHelpFitsAndEndsWithTheGlobalOptions) {
  Command root = cli_command();
  std::vector<std::pair<std::vector<std::string>, const Command*>> all;
  collect(root, {}, all);
  EXPECT_EQ(all.size(), 1u + 18u + 3u + 9u + 3u + 1u + 4u);
  const std::string everywhere = "\n" + testing::kEverywhere;
  for (const auto& [path, command] : all) {
    const std::string help = testing::help_page(root, path);
    std::string usage = "Usage: zelk";
    for (const auto& name : path) usage += " " + name;
    EXPECT_LE(widest_line(help), 100u) << help;
    EXPECT_TRUE(help.ends_with(everywhere)) << help;
    // The page is the command's own: its about and its usage line.
    EXPECT_TRUE(help.starts_with(command->about() + "\n\n" + usage + " ") ||
                help.starts_with(command->about() + "\n\n" + usage + "\n"))
        << help;
    // Every declared option has a long name, and only the root's seven are global.
    for (const Arg& arg : command->args()) {
      if (!arg.is_positional()) {
        EXPECT_FALSE(arg.long_name().empty()) << arg.id();
      }
      EXPECT_EQ(arg.is_global(), path.empty()) << arg.id();
    }
  }
}

std::string camel(std::string_view name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '-' || c == '_') {
      upper = true;
    } else {
      out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      upper = false;
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// The walk gives the agent servers their method list: every leaf command's
// path, positional ids (noting lists) and the long names of its own options.
TEST(CliRootTest, WalkGivesTheAgentMethodTable) {
  Command root = cli_command();
  std::vector<std::pair<std::vector<std::string>, const Command*>> all;
  collect(root, {}, all);
  std::vector<std::string> rows;
  for (const auto& [path, command] : all) {
    if (path.empty() || !command->subcommands().empty()) continue;
    std::string name;
    for (const auto& part : path) name += (name.empty() ? "" : ".") + part;
    if (name == "daemon.run" || name == "completion" || name == "__complete" || name == "rpc" || name == "mcp") continue;
    std::vector<std::string> args, options;
    for (const Arg& arg : command->args()) {
      if (arg.is_positional()) {
        args.push_back(camel(arg.id()) + (arg.takes_multiple_values() ? "…" : ""));
      } else if (!arg.is_global() && arg.long_name() != "web") {
        options.push_back(camel(arg.long_name()));
      }
    }
    rows.push_back(name + " | " + joined(args) + " | " + joined(options));
  }
  const std::vector<std::string> expected = {
      "status |  | ",
      "link | ids… | ",
      "unlink | ids… | all",
      "list |  | ",
      "summarize | target | base, full, files",
      "view | idOrUrl | full",
      "wi.view | idOrUrl | full",
      "wi.search | query | state, type, assignee, tag",
      "wi.create | title | type, body, parent, assignee, at, link, team, area, iteration, like",
      "bug | title | body, parent, assignee, at, link, team, area, iteration, like",
      "pr.create |  | title, body, target, draft, workItems",
      "pr.list |  | state",
      "pr.view | idOrUrl | full",
      "pr.edit | idOrUrl | title, body",
      "pr.comment | pr, text | ",
      "pr.thread | pr, thread | ",
      "pr.reply | pr, thread, text | resolve",
      "pr.amend | pr, thread, text | ",
      "pr.resolve | pr, thread, status | ",
      "pipeline.list |  | branch",
      "pipeline.log | run | branch, task, all, full",
      "pipeline.watch | run | branch",
      "api | path | method, body, contentType",
      "auth.status |  | ",
      "daemon.start |  | ",
      "daemon.stop |  | ",
      "daemon.status |  | ",
      "instructions |  | inRepo",
  };
  EXPECT_EQ(rows, expected);

  // What completion reads: hidden commands, takes-value and possible values.
  EXPECT_TRUE(root.find_subcommand("__complete")->is_hidden());
  const Arg* state = root.find_subcommand("pr")->find_subcommand("list")->find_arg("state");
  EXPECT_TRUE(state->takes_value());
  EXPECT_EQ(state->possible_values(), (std::vector<std::string>{"active", "completed", "abandoned", "all"}));
  EXPECT_FALSE(root.find_arg("json")->takes_value());
  EXPECT_EQ(root.find_subcommand("api")->find_arg("method")->short_name(), 'X');
  // The parser's own help and version flags are not part of the declared tree.
  EXPECT_EQ(root.find_arg("help"), nullptr);
  EXPECT_EQ(root.find_arg("version"), nullptr);
}

}  // namespace
}  // namespace zelk::cli
