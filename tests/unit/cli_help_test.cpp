/*
 * Pins the exact help pages that help_page renders for a few commands of the real cli_command
 * tree. Each page ends with the shared global-options block kEverywhere. Comparing whole strings
 * checks column alignment, the wrapping of long help lines, the default and possible-value notes,
 * and optional values shown as [<STATUS>].
 */
#include "cli/parser.hpp"
#include "cli/tree.hpp"

#include "cli_everywhere.hpp"
#include "help_page.hpp"

#include <gtest/gtest.h>

namespace zelk::cli {
namespace {

using testing::help_page;
using testing::kEverywhere;

// The state help is too long for one line, so 'all]' wraps onto a second line aligned under the
// help column.
TEST(CliHelpTest, PrList) {
  EXPECT_EQ(help_page(cli_command(), {"pr", "list"}),
      "The pull requests you opened in this project, each with its check and open threads\n"
      "\n"
      "Usage: zelk pr list [OPTIONS]\n"
      "\n"
      "Options:\n"
      "      --state <STATE>  Which ones [default: active] [possible values: active, completed, abandoned,\n"
      "                       all]\n"
      "  -w, --web            Open your pull requests in the browser (every project's)\n"
      "  -h, --help           Print help\n"
      "\n" +
          kEverywhere);
}

// An optional positional shows in square brackets, and an option whose value may be left out shows
// as [<STATUS>].
TEST(CliHelpTest, PrReply) {
  EXPECT_EQ(help_page(cli_command(), {"pr", "reply"}),
      "Reply in a review thread\n"
      "\n"
      "Usage: zelk pr reply [OPTIONS] <PR> <THREAD> [TEXT]\n"
      "\n"
      "Arguments:\n"
      "  <PR>      PR id or link\n"
      "  <THREAD>  Thread id\n"
      "  [TEXT]    The reply ('-' or nothing reads stdin)\n"
      "\n"
      "Options:\n"
      "      --resolve [<STATUS>]  Also set the thread's status (default: resolved)\n"
      "  -h, --help                Print help\n"
      "\n" +
          kEverywhere);
}

// The widest entry, --iteration <PATH>, sets the help column for every option on the page, and the
// team help wraps under it.
TEST(CliHelpTest, WiCreate) {
  EXPECT_EQ(help_page(cli_command(), {"wi", "create"}),
      "File a work item\n"
      "\n"
      "Usage: zelk wi create [OPTIONS] [TITLE]\n"
      "\n"
      "Arguments:\n"
      "  [TITLE]  The title ('-' or nothing reads stdin)\n"
      "\n"
      "Options:\n"
      "      --type <TYPE>       Work item type [default: Task]\n"
      "      --body <TEXT>       Description ('-' reads stdin)\n"
      "      --parent <ID>       Make it a child of this work item\n"
      "      --assignee <USER>   Assign it (\"me\" for yourself)\n"
      "      --at <FILE:LINE>    Add a \"Found in:\" link to this line at HEAD\n"
      "      --link              Also link it to the current branch\n"
      "  -w, --web               Open the new work item in the browser\n"
      "      --team <TEAM>       The team whose area and current sprint it goes in (default: remembered for\n"
      "                          this repo)\n"
      "      --area <PATH>       Area path, instead of the team's\n"
      "      --iteration <PATH>  Iteration path, instead of the team's current sprint\n"
      "      --like <ID>         Copy area and iteration from this work item instead\n"
      "  -h, --help              Print help\n"
      "\n" +
          kEverywhere);
}

}  // namespace
}  // namespace zelk::cli
