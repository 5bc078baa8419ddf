#include "cli/cli.hpp"
#include "cli/tree.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <sstream>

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
  std::string help = render_help(cli_command());
  EXPECT_EQ(help.find("__complete"), std::string::npos);
  for (const char* name : {"  rpc ", "  mcp ", "  completion "}) EXPECT_NE(help.find(name), std::string::npos) << name;
  EXPECT_TRUE(help.ends_with(
      "Options:\n"
      "  -h, --help     Print help\n"
      "  -V, --version  Print version\n\n"
      "Everywhere:\n"
      "      --org <ORG>          Organization (default: the git remote's, or $ZELK_ORG)\n"
      "      --project <PROJECT>  Project (default: the git remote's, or $ZELK_PROJECT)\n"
      "      --repo <REPO>        Repository (default: the git remote's)\n"
      "      --json               Print the result as JSON\n"
      "      --jq <EXPRESSION>    Print the result as JSON, filtered through a jq expression\n"
      "      --no-color           No colors (also $NO_COLOR)\n"
      "      --no-input           Never prompt (also without a terminal, or with $ZELK_NO_INPUT)\n"))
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

}  // namespace
}  // namespace zelk::cli
