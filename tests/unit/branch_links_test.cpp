/*
 * Tests how work-item links for each branch are parsed and stored in git config keys of the form
 * branch.<name>.zelk-workitems. The first cases check the pure helpers: parse_id_list turns a
 * comma list into ids, branch_links groups config key/value pairs by branch, and
 * collect_linked_items pairs ids with fetched work items. The GitEnvTest cases run the read and
 * write functions in a directory made by make_repo or make_dir, with every git call recorded by a
 * RecordingRunner. Some cases install a scripted git with fake_git to check how each kind of git
 * failure becomes an Error.
 */
#include "commands/link.hpp"
#include "git_env.hpp"

#include <gtest/gtest.h>

namespace zelk {
namespace {

using testing::GitEnvTest;
using testing::RecordingRunner;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(BranchLinkStoreTest, ParseIdList) {
  struct Case {
    std::string text;
    WorkItemIds ids;
  };
  // Read from the cases: surrounding whitespace is trimmed, including tabs, CR/LF, U+00A0 and
  // U+3000. One leading '+' is accepted ('+9' gives 9), but '++5', '-3', '#4' and an inner space
  // are not. Leading zeros are fine ('007' gives 7), but any value equal to zero is dropped.
  // 2^64−1 is the largest id kept, and one more is dropped whole. Empty entries are skipped, and a
  // repeated id stays at its first place ('5,3,5' gives 5, 3).
  const Case cases[] = {
      {" 7 ,0,abc,+9,#4,7", {7, 9}},
      {"5,3,5", {5, 3}},
      {"12,7,300", {12, 7, 300}},
      {"3,", {3}},
      {"3,,4", {3, 4}},
      {",", {}},
      {"", {}},
      {"+,-,-3,1 2,00,007", {7}},
      {"18446744073709551615", {18446744073709551615ULL}},
      {"18446744073709551616", {}},
      {"99999999999999999999,2", {2}},
      {"\t8\r\n,\u00a09\u3000", {8, 9}},
      {"++5,+0", {}},
  };
  // Streaming the text into the failure message shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(parse_id_list(c.text), c.ids) << c.text;
}

// Only keys of exactly branch.<name>.zelk-workitems count. 'Branch.up' and a key with a suffix are
// skipped, 'branch.zelk-workitems' has no name part, and 'branch..zelk-workitems' gives the empty
// name. A branch whose values yield no ids ('gone') gets no entry, and a repeated key merges into
// the entry made at its first appearance.
TEST(BranchLinkStoreTest, BranchLinks) {
  const Pairs pairs = {
      {"branch.feature/x.zelk-workitems", "3,4"},
      {"branch.main.zelk-workitems", "7 , 8"},
      {"branch.y.zelk-workitems.more", "5"},
      {"branch.zelk-workitems", "1"},
      {"branch..zelk-workitems", "2"},
      {"branch.gone.zelk-workitems", "18446744073709551616"},
      {"Branch.up.zelk-workitems", "6"},
      {"branch.feature/x.zelk-workitems", "9"},
  };
  // One entry per branch: the ids of all its values, in order, each once.
  EXPECT_EQ(branch_links(pairs), (std::vector<BranchLinkEntry>{
                                     {"feature/x", {3, 4, 9}},
                                     {"main", {7, 8}},
                                     {"", {2}},
                                 }));
}

// An id with no fetched item still gives a row with title, type and state empty. Rows follow the
// order of the ids, not of the items, and an item whose id is not asked for (4) is left out.
TEST(BranchLinkStoreTest, CollectLinkedItems) {
  WorkItem nine;
  nine.id = 9;
  nine.title = "Nine";
  nine.type = "Bug";
  nine.state = "Active";
  WorkItem other;
  other.id = 4;
  other.title = "Four";
  auto rows = collect_linked_items({5, 9}, {other, nine});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (WorkItemRef{5, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(rows[1], (WorkItemRef{9, "Nine", "Bug", "Active"}));
  EXPECT_TRUE(collect_linked_items({}, {nine}).empty());
}

// Points an AppContext at a directory and routes its git calls through the recorder, so tests can
// compare the exact argument lists git received.
class BranchLinkGitTest : public GitEnvTest {
 protected:
  AppContext context(const std::filesystem::path& dir) {
    AppContext ctx;
    ctx.cwd = dir;
    ctx.git = recorder.runner();
    return ctx;
  }
  // Shared by every context this fixture builds, so its calls list keeps growing through a whole
  // test.
  RecordingRunner recorder;
};

TEST_F(BranchLinkGitTest, WriteReadAndRemove) {
  auto repo = make_repo("r");
  auto ctx = context(repo);

  // A branch with no key reads as an empty list, not as an error.
  auto empty = read_branch_links(ctx, "feature/x");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(write_branch_links(ctx, "feature/x", {12, 7}));
  // Ids are written comma-joined, in the order given and unsorted, as one local value.
  EXPECT_EQ(git(repo, {"config", "--local", "--get", "branch.feature/x.zelk-workitems"}), "12,7\n");
  EXPECT_EQ(read_branch_links(ctx, "feature/x").value(), (WorkItemIds{12, 7}));

  // The branch name keeps its case: 'Main' is stored and listed as given.
  ASSERT_TRUE(write_branch_links(ctx, "Main", {3}));
  auto all = read_all_branch_links(ctx);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<BranchLinkEntry>{{"feature/x", {12, 7}}, {"Main", {3}}}));

  // An empty list removes the key instead of writing an empty value.
  ASSERT_TRUE(write_branch_links(ctx, "feature/x", {}));
  EXPECT_TRUE(read_branch_links(ctx, "feature/x").value().empty());
  // Removing again, and removing a key that never existed, is no failure.
  ASSERT_TRUE(write_branch_links(ctx, "feature/x", {}));
  ASSERT_TRUE(write_branch_links(ctx, "never", {}));
  EXPECT_EQ(read_all_branch_links(ctx).value(), (std::vector<BranchLinkEntry>{{"Main", {3}}}));

  // In the last three calls, each removal uses --unset even when the key is already gone.
  // read_all_branch_links then asks for every matching key, with NUL-separated output that also
  // names each value's scope and origin.
  const std::vector<std::vector<std::string>> expected_tail = {
      {"config", "--unset", "branch.feature/x.zelk-workitems"},
      {"config", "--unset", "branch.never.zelk-workitems"},
      {"config", "-z", "--show-scope", "--show-origin", "--get-regexp", "^branch\\..*\\.zelk-workitems$"},
  };
  // Checked first so that the iterator arithmetic below never steps before begin().
  ASSERT_GE(recorder.calls->size(), 3u);
  EXPECT_EQ(std::vector(recorder.calls->end() - 3, recorder.calls->end()), expected_tail);
}

TEST_F(BranchLinkGitTest, ReadsEveryScopeAndToleratesBadValues) {
  auto repo = make_repo("r");
  // Values at global and local scope are both read, and a bad value loses only its bad parts.
  // 'abc' yields no ids, so 'bad' gets no entry, while 'hand' merges 4 from the global '4,x,4'
  // with 5 from the local value.
  git(repo, {"config", "--global", "branch.hand.zelk-workitems", "4,x,4"});
  git(repo, {"config", "branch.bad.zelk-workitems", "abc"});
  git(repo, {"config", "branch.hand.zelk-workitems", "5"});
  auto ctx = context(repo);
  EXPECT_EQ(read_branch_links(ctx, "bad").value(), WorkItemIds{});
  EXPECT_EQ(read_all_branch_links(ctx).value(), (std::vector<BranchLinkEntry>{{"hand", {4, 5}}}));
  // One branch's links are those of every value, in git's order.
  EXPECT_EQ(read_branch_links(ctx, "hand").value(), (WorkItemIds{4, 5}));
}

// Outside a repository both reads give empty lists. A write that sets ids fails as an external
// error that starts with git's command line, and a write of no ids still succeeds.
TEST_F(BranchLinkGitTest, OutsideARepository) {
  auto dir = make_dir("plain");
  auto ctx = context(dir);
  EXPECT_TRUE(read_branch_links(ctx, "main").value().empty());
  EXPECT_TRUE(read_all_branch_links(ctx).value().empty());
  auto written = write_branch_links(ctx, "main", {1});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ErrorKind::external);
  EXPECT_TRUE(written.error().message.starts_with("git config branch.main.zelk-workitems 1 failed:\n"))
      << written.error().message;
  EXPECT_TRUE(write_branch_links(ctx, "main", {}));
}

// Only git's own answer for a key that is not set (exit 1, no output) reads
// as no links; a git that fails otherwise, or is killed, is an error.
TEST_F(BranchLinkGitTest, OnlyAMissingKeyReadsAsNoLinks) {
  auto repo = make_repo("r");
  git(repo, {"config", "branch.b.zelk-workitems", "1,5"});
  auto ctx = context(repo);
  EXPECT_EQ(read_branch_links(ctx, "other").value(), WorkItemIds{});
  // Each expected message starts with the failing git command line as the reader ran it, then a
  // newline and the detail.
  const std::string one = "git config -z --show-scope --show-origin --get-all branch.b.zelk-workitems failed:\n";
  const std::string all =
      "git config -z --show-scope --show-origin --get-regexp ^branch\\..*\\.zelk-workitems$ failed:\n";
  // Each script is paired with the detail expected in the message: git's stderr when it printed
  // any, 'ended by signal 9' for a killed git, and 'exit code 1' when exit 1 comes with output.
  // Exit 1 with output is not git's answer for a missing key.
  const std::pair<std::string, std::string> cases[] = {
      {"echo 'fatal: bad config line 3 in file .git/config' >&2; exit 128",
       "fatal: bad config line 3 in file .git/config"},
      {"kill -9 $$", "ended by signal 9"},
      {"echo 'error: could not lock config file' >&2; exit 1", "error: could not lock config file"},
      {"printf 'local\\0file:.git/config\\0'; exit 1", "exit code 1"},
  };
  for (const auto& [script, detail] : cases) {
    // The script runs only for calls that pass --show-scope, which both readers use. Any other
    // call matches no pattern and prints nothing.
    fake_git("case \"$*\" in *--show-scope*) " + script + ";; esac");
    EXPECT_EQ(read_branch_links(ctx, "b").error(), make_error(ErrorKind::external, one + detail));
    EXPECT_EQ(read_all_branch_links(ctx).error(), make_error(ErrorKind::external, all + detail));
  }
}

// A git too old for the options the links are read with is named, with the
// oldest git zelk supports.
TEST_F(BranchLinkGitTest, AGitTooOldIsAPrerequisiteError) {
  auto repo = make_repo("r");
  auto ctx = context(repo);
  // Exit 129 with git's unknown-option message for --show-scope is expected to become the prereq
  // error below, which names the version that the fake answers to 'git version'.
  fake_git(
      "case \"$*\" in\n"
      "  *--show-scope*) echo \"error: unknown option \\`show-scope'\" >&2; echo 'usage: git config [<options>]' >&2; exit 129;;\n"
      "  version) echo 'git version 2.25.1'; exit 0;;\n"
      "esac");
  const Error old = make_error(ErrorKind::prereq, "zelk needs git 2.31 or later; this git is 2.25.1.",
                               {"Install a newer git, or put one first on PATH."});
  EXPECT_EQ(read_branch_links(ctx, "b").error(), old);
  EXPECT_EQ(read_all_branch_links(ctx).error(), old);
}

TEST_F(BranchLinkGitTest, GitThatCannotRunIsAnError) {
  AppContext ctx;
  // This runner fails before any git runs. Its error comes back unchanged from every read and
  // write, including the removal of no ids, which succeeds when git does run outside a repository.
  ctx.git = [](const std::vector<std::string>&, const std::filesystem::path&, const EnvPairs&) -> Result<GitOutput> {
    return std::unexpected(make_error(ErrorKind::prereq, "git is not installed or not on PATH."));
  };
  const Error missing = make_error(ErrorKind::prereq, "git is not installed or not on PATH.");
  EXPECT_EQ(read_branch_links(ctx, "b").error(), missing);
  EXPECT_EQ(read_all_branch_links(ctx).error(), missing);
  EXPECT_EQ(write_branch_links(ctx, "b", {}).error(), missing);
  EXPECT_EQ(write_branch_links(ctx, "b", {1}).error(), missing);
}

}  // namespace
}  // namespace zelk
