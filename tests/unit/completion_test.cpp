/*
 * Tests completion_candidates, which walks the declared command tree over the words typed so far
 * and returns the subcommand names, option names or option values that start with the last word.
 * Then it checks the two commands built on it: __complete, which prints candidates as lines and as
 * a JSON array, and completion, which emits a shell script that calls back into __complete.
 * Expected lists follow the tree's declaration order, so order is checked along with content.
 */
#include "commands/completion.hpp"

#include "cli/tree.hpp"
#include "commands/dispatch.hpp"

#include <gtest/gtest.h>

namespace zelk {
namespace {

using Words = std::vector<std::string>;

// These are the root's subcommands in declaration order, without the hidden __complete.
const Words kTop = {"status", "link", "unlink",   "list",      "summarize",    "view",
                    "wi",     "bug",  "pr",       "pipeline",  "api",          "auth",
                    "daemon", "instructions", "rpc", "mcp", "completion"};
const Words kPr = {"create", "list", "view", "edit", "comment", "thread", "reply", "amend", "resolve"};
// These are the root's global options, offered at every depth after a command's own options.
const Words kGlobals = {"--org", "--project", "--repo", "--json", "--jq", "--no-color", "--no-input"};

// The parser's --help comes first among option candidates, ahead of everything declared.
Words with_help(Words options) {
  options.insert(options.begin(), "--help");
  return options;
}

TEST(CompletionTest, CandidatesFromTheTree) {
  // words are the words after the program name. new_word true means the cursor is past the last
  // word, so {"pr"} with new_word gives the same as {"pr", ""}.
  struct Case {
    Words words;
    bool new_word;
    Words expected;
  };
  // wi view offers its own options first, then the globals.
  Words wi_view_options = {"--help", "--full", "--web"};
  wi_view_options.insert(wi_view_options.end(), kGlobals.begin(), kGlobals.end());
  // --json takes no value and is stepped over. With --org and its value before the command,
  // nothing is offered.
  const Case cases[] = {
      {{""}, false, kTop},
      {{}, false, kTop},
      {{}, true, kTop},
      {{"w"}, false, {"wi"}},
      {{"pr", ""}, false, kPr},
      {{"pr"}, true, kPr},
      {{"pr", "re"}, false, {"reply", "resolve"}},
      {{"nosuch", ""}, false, {}},
      {{"--org", "myorg", "wi", ""}, false, {}},
      {{"--json", "wi", ""}, false, {"view", "search", "create"}},
      {{"wi", "view", "--f"}, false, {"--full"}},
      {{"wi", "view", "-"}, false, wi_view_options},
      {{"-"}, false, with_help(kGlobals)},
      {{"--no"}, false, {"--no-color", "--no-input"}},
      {{"__complete", ""}, false, {}},
      {{"status", ""}, false, {}},
      // Option values: only options with a declared list of values.
      {{"pr", "list", "--state", ""}, false, {"active", "completed", "abandoned", "all"}},
      {{"pr", "list", "--state", "a"}, false, {"active", "abandoned", "all"}},
      {{"pr", "list", "--state"}, true, {"active", "completed", "abandoned", "all"}},
      {{"pr", "list", "--web", ""}, false, {}},
      {{"pr", "list", "--state", "-"}, false, {}},
      // The walk stays where it missed: a later command name is not followed.
      {{"wi", "nosuch", "view", ""}, false, {}},
      {{"wi", "nosuch", "view", "--f"}, false, {}},
      {{"pr", "nosuch", "--"}, false, with_help(kGlobals)},
      // Matching is byte for byte with case.
      {{"PR"}, false, {}},
  };
  // The tree is built once and shared by every case.
  const cli::Command root = cli::cli_command();
  for (const Case& c : cases) {
    std::string label;
    // Each word is wrapped in brackets so empty words show as [] in a failure message.
    for (const auto& w : c.words) label += "[" + w + "]";
    EXPECT_EQ(completion_candidates(root, c.words, c.new_word), c.expected) << label << " new_word=" << c.new_word;
  }
}

TEST(CompletionTest, CompleteCommandTextAndJson) {
  // Text joins candidates with newlines and no trailing one. JSON is an array, no URL is set and
  // the exit code is 0.
  auto out = run_command(cli::Complete{.words = {"pr", "re"}}, AppContext{});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "reply\nresolve");
  EXPECT_EQ(out->json, Json::parse(R"(["reply","resolve"])"));
  EXPECT_FALSE(out->url);
  EXPECT_EQ(out->exit_code, 0);

  // With no candidates the text is empty and the JSON is an empty array, not null.
  out = run_command(cli::Complete{.words = {"nosuch", ""}}, AppContext{});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "");
  EXPECT_EQ(out->json, Json::array());
}

TEST(CompletionTest, ScriptsAndUnknownShells) {
  // For each supported shell, the JSON string is the script with a final newline. The text is the
  // same script without it, and each script calls back into __complete.
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    auto out = run_command(cli::Completion{.shell = shell}, AppContext{});
    ASSERT_TRUE(out) << shell;
    ASSERT_TRUE(out->json && out->json->is_string());
    const std::string script = out->json->get<std::string>();
    EXPECT_TRUE(script.ends_with("\n")) << shell;
    EXPECT_EQ(out->text + "\n", script) << shell;
    EXPECT_NE(script.find("__complete"), std::string::npos);
  }
  auto bash = run_command(cli::Completion{.shell = "bash"}, AppContext{});
  // The bash function passes the words from index 1 through the cursor word to __complete after
  // "--".
  EXPECT_EQ(bash->text,
            "_zelk() { COMPREPLY=($(zelk __complete -- \"${COMP_WORDS[@]:1:COMP_CWORD}\")); }\n"
            "complete -F _zelk zelk");

  // Shell names match exactly: "Bash", "pwsh" and an empty name are each refused as a user error
  // that names the shell and lists the supported ones.
  for (const char* shell : {"Bash", "pwsh", ""}) {
    auto out = run_command(cli::Completion{.shell = shell}, AppContext{});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), make_error(ErrorKind::user, std::string("No completion for \"") + shell + "\".",
                                      {"Supported: bash, zsh, fish, powershell"}));
  }
}

}  // namespace
}  // namespace zelk
