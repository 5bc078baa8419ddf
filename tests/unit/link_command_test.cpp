/*
 * Tests of the link, unlink and list commands, each run through run_command with a fresh context
 * from the WiEnvTest fixture, which supplies a git repository, a fake service holding work items
 * and records of the git calls and requests made. Link and unlink keep a branch's ids as one
 * comma-joined value under the branch's zelk-workitems key in git configuration. Each test checks
 * three things together: the stored value as config() reads it, the id lists the batch endpoint
 * received, and the rendered text and JSON. Other tests fake git failures, old git versions and
 * locks held by others, and check that nothing is written in those cases. List gathers every
 * branch's key, fetches all their ids in one batch and orders the rows by last commit.
 */
#include "commands/link.hpp"
#include "commands/dispatch.hpp"
#include "wi_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace zelk {
namespace {

using testing::FakeBackend;
using testing::WiEnvTest;

// Batch endpoint of the fake organization; tests route a POST here to make the fetch of work items
// fail.
const std::string kBatch = std::string(testing::kWiOrgUrl) + "/_apis/wit/workitemsbatch";

// Key holding the links of the fixture's branch; the slash in the branch name stays as is inside
// the key.
const std::string kKey = "branch.feature/x.zelk-workitems";

class LinkCommandTest : public WiEnvTest {
 protected:
  // Every test starts on feature/x with these seven items; 8, 9, 99 and 404 have no item here,
  // which is what makes them the missing ids in the tests below.
  void SetUp() override {
    WiEnvTest::SetUp();
    checkout("feature/x");
    add_item(3, "Three", "Bug", "New");
    add_item(4, "Four");
    add_item(5, "Five", "User Story", "Closed");
    add_item(7, "Seven");
    add_item(10, "Ten");
    add_item(12, "Twelve", "Task", "Active");
    add_item(30, "Thirty");
  }
  // Each call builds a new context, so a test sees the repository as earlier calls left it.
  Result<CommandOutput> link(std::vector<std::string> ids) { return run_command(cli::Link{std::move(ids)}, context()); }
  // all stands for --all; the ids and the flag are passed together so that the refusal of both, or
  // of neither, can be tested.
  Result<CommandOutput> unlink(std::vector<std::string> ids, bool all = false) {
    return run_command(cli::Unlink{std::move(ids), all}, context());
  }
};

TEST_F(LinkCommandTest, LinksOnceAndAnswersWithTheBranchLinks) {
  // Three spellings of one id (plain, with '#', with blanks) collapse to 12, so it is stored once
  // and fetched once.
  auto out = link({"12", "#12", " 12 "});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(config(kKey), "12\n");
  EXPECT_EQ(batches(), (std::vector<std::vector<std::uint64_t>>{{12}}));
  // Key order is pinned: branch, then each item's id, title, type and state.
  EXPECT_EQ(dump_json(*out->json),
            R"({"branch":"feature/x","workItems":[{"id":12,"title":"Twelve","type":"Task","state":"Active"}]})");
  EXPECT_EQ(out->text,
            "Branch: feature/x\n"
            "┌─────┬──────┬────────┬────────┐\n"
            "│ ID  │ Type │ Title  │ State  │\n"
            "├─────┼──────┼────────┼────────┤\n"
            "│ #12 │ Task │ Twelve │ Active │\n"
            "└─────┴──────┴────────┴────────┘");
  EXPECT_FALSE(out->url);
  EXPECT_EQ(out->exit_code, 0);

  // Linking it again still checks it and writes the same value.
  const auto git_runs = runner_.calls->size();
  ASSERT_TRUE(link({"12"}));
  // A second batch shows that an id already linked is still checked with the service, not taken
  // from the store.
  EXPECT_EQ(batches().size(), 2u);
  // The exact config write appears again even though the value does not change, so link rewrites
  // the value rather than skipping the write.
  EXPECT_NE(std::ranges::find(runner_.calls->begin() + static_cast<std::ptrdiff_t>(git_runs), runner_.calls->end(),
                              std::vector<std::string>{"config", kKey, "12"}),
            runner_.calls->end());
  EXPECT_GT(runner_.calls->size(), git_runs);
}

TEST_F(LinkCommandTest, KeepsTheOrderOfLinking) {
  ASSERT_TRUE(link({"30"}));
  auto out = link({"10", "30"});
  ASSERT_TRUE(out);
  // 30 was stored first and keeps its place; 10 is appended and the repeated 30 is not added
  // twice.
  EXPECT_EQ(config(kKey), "30,10\n");
  // The stored ids are fetched too.
  EXPECT_EQ(batches().back(), (std::vector<std::uint64_t>{30, 10}));
  // The JSON items follow the stored order, not the order the ids were given in.
  const auto& items = (*out->json)["workItems"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["id"], 30);
  EXPECT_EQ(items[1]["id"], 10);
}

TEST_F(LinkCommandTest, BadIdsFailBeforeAnyWork) {
  struct Case {
    std::vector<std::string> ids;
    std::string message;
  };
  // One bad id fails the whole command, and the message lists every given id in the order given,
  // good ones included ("5 abc"). Zero, a lone '#', a link and 2^64, which overflows a 64-bit id,
  // are each refused.
  const Case cases[] = {
      {{"5", "abc"}, "Not work item ids: 5 abc"},
      {{"0"}, "Not work item ids: 0"},
      {{"#"}, "Not work item ids: #"},
      {{"https://dev.azure.com/fabrikam/P/_workitems/edit/5"},
       "Not work item ids: https://dev.azure.com/fabrikam/P/_workitems/edit/5"},
      {{"18446744073709551616", "3"}, "Not work item ids: 18446744073709551616 3"},
  };
  for (const auto& c : cases) {
    auto out = link(c.ids);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), make_error(ErrorKind::user, c.message));
    // Unlink applies the same check, with the same message.
    out = unlink(c.ids);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), make_error(ErrorKind::user, c.message));
  }
  // No git run and no request show that the ids are checked before any other work.
  EXPECT_TRUE(runner_.calls->empty());
  EXPECT_TRUE(requests().empty());
}

TEST_F(LinkCommandTest, MissingWorkItemsLeaveTheStoreAlone) {
  // The store starts with 7 and with 404, which has no item.
  git(repo_, {"config", kKey, "7,404"});
  auto out = link({"7", "9", "8", "5"});
  ASSERT_FALSE(out);
  // Only the missing ids are named, in the order given: 7 and 5 exist, 9 and 8 do not.
  EXPECT_EQ(out.error(), make_error(ErrorKind::not_found, "Not found: #9, #8"));
  EXPECT_EQ(config(kKey), "7,404\n");

  // A stored id that no longer exists does not stop a link, and shows as "?".
  out = link({"5"});
  ASSERT_TRUE(out) << out.error().message;
  // 5 is appended after the stale 404, which is kept.
  EXPECT_EQ(config(kKey), "7,404,5\n");
  // The stale id is index 1 of the items, and its title, type and state are null.
  EXPECT_EQ(dump_json((*out->json)["workItems"][1]), R"({"id":404,"title":null,"type":null,"state":null})");
  EXPECT_NE(out->text.find("│ #404 │ ?          │ ?     │ ?      │"), std::string::npos) << out->text;
}

TEST_F(LinkCommandTest, FailuresOfTheServicePassUnchanged) {
  // The first POST to the batch endpoint answers with this error.
  backend_->route_in_turn("POST", kBatch, {std::unexpected(make_error(ErrorKind::prereq, "az is missing."))});
  auto out = link({"5"});
  // The error comes back with the same kind and message; the key stays unset because the check
  // fails before any write.
  EXPECT_EQ(out.error(), make_error(ErrorKind::prereq, "az is missing."));
  EXPECT_EQ(config(kKey), "<unset>");
}

TEST_F(LinkCommandTest, UnlinkSomeAndAll) {
  git(repo_, {"config", kKey, "3,4,5"});
  // 99 is not linked and is ignored, since 4 is; only #4 is reported removed.
  auto out = unlink({"4", "99"});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(config(kKey), "3,5\n");
  // After the write, the ids that remain are fetched in stored order.
  EXPECT_EQ(batches().back(), (std::vector<std::uint64_t>{3, 5}));
  EXPECT_EQ(out->text,
            "Removed: #4\n"
            "Branch: feature/x\n"
            "┌────┬────────────┬───────┬────────┐\n"
            "│ ID │ Type       │ Title │ State  │\n"
            "├────┼────────────┼───────┼────────┤\n"
            "│ #3 │ Bug        │ Three │ New    │\n"
            "│ #5 │ User Story │ Five  │ Closed │\n"
            "└────┴────────────┴───────┴────────┘");
  EXPECT_EQ(dump_json((*out->json)["removed"]), "[4]");

  // Number of requests before unlink --all; compared below to show no fetch was made.
  const auto sent = requests().size();
  out = unlink({}, true);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(config(kKey), "<unset>");
  EXPECT_EQ(requests().size(), sent);  // nothing left to fetch
  EXPECT_EQ(out->text, "Removed: #3, #5\nBranch: feature/x\nNo work items linked.");
  // removed comes after workItems in the JSON.
  EXPECT_EQ(dump_json(*out->json), R"({"branch":"feature/x","workItems":[],"removed":[3,5]})");
}

TEST_F(LinkCommandTest, UnlinkFailures) {
  // Ids together with --all, and neither of them, give the same user error before git runs.
  for (bool all : {false, true}) {
    auto out = unlink(all ? std::vector<std::string>{"3"} : std::vector<std::string>{}, all);
    EXPECT_EQ(out.error(), make_error(ErrorKind::user, "Pass the ids to unlink, or --all."));
  }
  EXPECT_TRUE(runner_.calls->empty());

  // With nothing stored, both forms report not_found, and the hint says nothing is linked.
  auto out = unlink({"8"});
  EXPECT_EQ(out.error(), make_error(ErrorKind::not_found, "None of those are linked to \"feature/x\".", {"Linked: nothing"}));
  out = unlink({}, true);
  EXPECT_EQ(out.error(), make_error(ErrorKind::not_found, "None of those are linked to \"feature/x\".", {"Linked: nothing"}));

  git(repo_, {"config", kKey, "3,4"});
  out = unlink({"8"});
  // With links stored, the hint lists them; the store is not touched and no request is sent.
  EXPECT_EQ(out.error(), make_error(ErrorKind::not_found, "None of those are linked to \"feature/x\".", {"Linked: #3, #4"}));
  EXPECT_EQ(config(kKey), "3,4\n");
  EXPECT_TRUE(requests().empty());
}

TEST_F(LinkCommandTest, UnlinkWritesBeforeTheFetch) {
  git(repo_, {"config", kKey, "3,4"});
  // The fetch that follows the write fails.
  backend_->route_in_turn("POST", kBatch,
                          {std::unexpected(make_error(ErrorKind::external, "Could not reach Azure DevOps: down"))});
  auto out = unlink({"3"});
  EXPECT_EQ(out.error().message, "Could not reach Azure DevOps: down");
  // The removal of 3 is already written, so the failure of the service does not undo it.
  EXPECT_EQ(config(kKey), "4\n");
}

TEST_F(LinkCommandTest, NeedsABranch) {
  // Detaching HEAD leaves no branch to link to; both commands refuse before any request.
  git(repo_, {"checkout", "-q", "--detach"});
  auto out = link({"3"});
  EXPECT_EQ(out.error(), make_error(ErrorKind::user, "Not on a branch (detached HEAD?)."));
  out = unlink({"3"});
  EXPECT_EQ(out.error(), make_error(ErrorKind::user, "Not on a branch (detached HEAD?)."));
  EXPECT_TRUE(requests().empty());
}

TEST_F(LinkCommandTest, ColourWrapsHeadingsAndNotes) {
  git(repo_, {"config", kKey, "3"});
  auto ctx = context();
  // With colour on, headings are wrapped in bold and the note in dim, each followed by a reset.
  ctx.color = true;
  auto out = run_command(cli::Unlink{{}, true}, ctx);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "\x1b[1mRemoved:\x1b[0m #3\n\x1b[1mBranch:\x1b[0m feature/x\n\x1b[2mNo work items linked.\x1b[0m");
}

// Each thread links its own id at once; the store's lock keeps every one.
TEST_F(LinkCommandTest, LinkConcurrencyKeepsEveryId) {
  // Eight more items, one for each thread.
  for (std::uint64_t id = 101; id <= 108; ++id) add_item(id, fmt::format("Item {}", id));
  auto ctx = context();
  ctx.git = run_git;  // the recording runner is not made for threads
  std::vector<std::thread> threads;
  // One slot per thread, so each thread writes only its own entry.
  std::vector<std::string> failures(8);
  for (int i = 0; i < 8; ++i) {
    // Threads share ctx only by reading it; i is copied so each thread links a different id.
    threads.emplace_back([&, i] {
      auto out = run_command(cli::Link{{std::to_string(101 + i)}}, ctx);
      if (!out) failures[i] = out.error().message;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  // Threads finish in any order, so the stored ids are sorted before they are compared.
  auto stored = parse_id_list(config(kKey));
  std::ranges::sort(stored);
  EXPECT_EQ(stored, (WorkItemIds{101, 102, 103, 104, 105, 106, 107, 108})) << config(kKey);
}

// Another git holding the configuration file's lock for a moment is waited for.
TEST_F(LinkCommandTest, WaitsForGitsOwnConfigLock) {
  // git's own lock file for the configuration; while it exists, git refuses to write the
  // configuration.
  const auto lock = repo_ / ".git" / "config.lock";
  testing::write_file(lock, "");
  // The lock is removed after 300 ms, so link has to retry its write until then.
  std::thread release([lock] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::filesystem::remove(lock);
  });
  auto out = link({"3"});
  // Joined before the assertions, so the thread never outlives the test.
  release.join();
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(config(kKey), "3\n");
}

// Values that parse_id_list would read only in part are never rewritten by
// link or unlink of ids; unlink --all still removes the whole entry.
TEST_F(LinkCommandTest, ValuesNotReadWholeAreLeftAlone) {
  // Blank-separated ids, ", " with '#', and a zero: each is a value that is read only in part.
  for (const std::string value : {"12 7;#30", "12, 7, #30", "3,0"}) {
    git(repo_, {"config", kKey, value});
    const Error refused = make_error(
        ErrorKind::user,
        fmt::format("The links of \"feature/x\" can't be read whole, so zelk leaves them alone: git config {} is \"{}\".",
                    kKey, value),
        {"Mend it to ids joined by \",\" (such as 12,7,30), or remove it with `zelk unlink --all`."});
    auto out = link({"5"});
    ASSERT_FALSE(out) << value;
    EXPECT_EQ(out.error(), refused);
    out = unlink({"12"});
    ASSERT_FALSE(out) << value;
    EXPECT_EQ(out.error(), refused);
    // The odd value is left exactly as it was, and no request is sent.
    EXPECT_EQ(config(kKey), value + "\n");
    EXPECT_TRUE(requests().empty());

    // --all still clears the key, which also empties it for the next value of the loop.
    out = unlink({}, true);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(config(kKey), "<unset>");
  }
  // Blanks, empty pieces, "+" and repeats lose nothing.
  git(repo_, {"config", kKey, " 3 ,, +4,3,"});
  ASSERT_TRUE(link({"5"}));
  // The value is rewritten in normal form: blanks and empty pieces dropped, +4 read as 4, the
  // repeated 3 kept once, and 5 appended.
  EXPECT_EQ(config(kKey), "3,4,5\n");
}

TEST_F(LinkCommandTest, UnlinkRemovesEveryLocalValue) {
  git(repo_, {"config", kKey, "3,4"});
  // The key now has two local values: "3,4" and "8".
  git(repo_, {"config", "--add", kKey, "8"});
  auto out = unlink({"8"});
  ASSERT_TRUE(out) << out.error().message;
  // Removing 8 leaves one value holding the rest.
  EXPECT_EQ(git(repo_, {"config", "--get-all", kKey}), "3,4\n");
  EXPECT_EQ(dump_json((*out->json)["removed"]), "[8]");

  git(repo_, {"config", "--add", kKey, "5"});
  // Linking with two local values joins them in order, appends 7 and writes a single value.
  ASSERT_TRUE(link({"7"}));
  EXPECT_EQ(git(repo_, {"config", "--get-all", kKey}), "3,4,5,7\n");

  git(repo_, {"config", "--add", kKey, "10"});
  out = unlink({}, true);
  ASSERT_TRUE(out) << out.error().message;
  // --all reports the ids of every value, in order.
  EXPECT_EQ(dump_json((*out->json)["removed"]), "[3,4,5,7,10]");
  EXPECT_EQ(config(kKey), "<unset>");
}

// A link kept outside the repository's configuration is not reported removed.
TEST_F(LinkCommandTest, UnlinkSaysWhereALinkItCannotRemoveLives) {
  // 8 is linked in the global file and 3 in the repository's file.
  git(repo_, {"config", "--global", kKey, "8"});
  git(repo_, {"config", kKey, "3"});
  const auto global_file = (home_ / ".gitconfig").string();
  const Error refused = make_error(
      ErrorKind::user,
      fmt::format("Could not unlink #8 from \"feature/x\": the link is kept in {} (global configuration), which zelk "
                  "doesn't change.",
                  global_file),
      {fmt::format("Remove it there: git config --file '{}' --unset-all '{}'", global_file, kKey)});
  // Removing 8 by id and by --all both refuse with the file's path and a command to run there;
  // --all removes nothing from either scope, not even the local 3.
  for (bool all : {false, true}) {
    auto out = all ? unlink({}, true) : unlink({"8"});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), refused);
    EXPECT_EQ(git(repo_, {"config", "--local", "--get-all", kKey}), "3\n");
    EXPECT_EQ(git(repo_, {"config", "--global", "--get-all", kKey}), "8\n");
  }
  // What lives here is removed; the global link stays and is still shown.
  auto out = unlink({"3"});
  ASSERT_TRUE(out) << out.error().message;
  // Only 3 is removed; the global 8 is not reported as removed.
  EXPECT_EQ(dump_json((*out->json)["removed"]), "[3]");

  // A link in a file that the repository's configuration includes cannot be
  // removed by writing that configuration; the check after the write says so.
  git(repo_, {"config", "--global", "--unset-all", kKey});
  const auto included = root_.path() / "links.inc";
  // The included file links 4 to feature/x, so the local configuration reads that link through
  // include.path.
  testing::write_file(included, "[branch \"feature/x\"]\n\tzelk-workitems = 4\n");
  git(repo_, {"config", "include.path", included.string()});
  // The value is removed from the repository's file, but a read afterwards still finds 4 in the
  // included file, so unlink fails.
  out = unlink({"4"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message,
            fmt::format("Could not change the links of \"feature/x\": git config {} is still set in {} (local "
                        "configuration).",
                        kKey, included.string()));
}

// A read of the links that fails is not "nothing linked": link and unlink
// stop and write nothing, whether the read before the check of the ids fails
// or the one under the lock.
TEST_F(LinkCommandTest, AFailedReadWritesNothing) {
  add_item(9, "Nine");
  git(repo_, {"config", kKey, "1,5"});
  // Prefix of the error: the exact git command that reads the links.
  const std::string one = "git config -z --show-scope --show-origin --get-all " + kKey + " failed:\n";
  // Counter file holding how many times the links were read.
  const auto reads = root_.path() / "reads";
  // Each failure and the detail it should produce: git's stderr for a failing exit, and "ended by
  // signal 9" for a killed process.
  const std::pair<std::string, std::string> failures[] = {
      {"echo 'fatal: bad config line 3 in file .git/config' >&2; exit 128",
       "fatal: bad config line 3 in file .git/config"},
      {"kill -9 $$", "ended by signal 9"},
  };
  for (const auto& [script, detail] : failures) {
    // Fails from the given read of the links on; link reads them first to
    // check the ids, then again under the lock.
    for (int from : {1, 2}) {
      // The fake git counts every call that has --show-scope in the counter file, and runs the
      // failing script from read number `from` on; the {{ }} produce literal braces after
      // formatting.
      fake_git(fmt::format("case \"$*\" in *--show-scope*)\n"
                           "  n=$(($(cat '{0}' 2>/dev/null || echo 0) + 1)); echo $n > '{0}'\n"
                           "  [ $n -ge {1} ] && {{ {2}; }};;\n"
                           "esac",
                           reads.string(), from, script));
      // Resets the count, so each command starts again from its first read.
      std::filesystem::remove(reads);
      auto out = link({"9"});
      ASSERT_FALSE(out) << from << script;
      EXPECT_EQ(out.error(), make_error(ErrorKind::external, one + detail)) << from;
      // Whichever read fails, the stored value stays as it was.
      EXPECT_EQ(config(kKey), "1,5\n");
      if (from == 2) continue;  // unlink reads first under the lock
      std::filesystem::remove(reads);
      out = unlink({"1"});
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), make_error(ErrorKind::external, one + detail));
      EXPECT_EQ(config(kKey), "1,5\n");
    }
  }
}

// A git older than the oldest that zelk supports is refused before anything
// is written, the lock file included; so is one that lacks only what the lock needs.
TEST_F(LinkCommandTest, AGitTooOldIsRefusedBeforeAnyWrite) {
  add_item(9, "Nine");
  git(repo_, {"config", kKey, "1"});
  // The lock file link and unlink would create; if it is absent, the refusal came before the lock
  // was taken.
  const auto lock = repo_ / ".git" / "zelk-links.lock";
  // The first version is also made to reject --show-scope; the second accepts it, and only its
  // version report is too old.
  for (const std::string version : {"2.25.1", "2.30.2"}) {
    const std::string refuses = version == "2.25.1"
                                    ? "  *--show-scope*) echo \"error: unknown option \\`show-scope'\" >&2; exit 129;;\n"
                                    : "";
    // The fake answers only `git version`, with the given version.
    fake_git("case \"$*\" in\n" + refuses + "  version) echo 'git version " + version + "'; exit 0;;\nesac");
    const Error old = make_error(ErrorKind::prereq, "zelk needs git 2.31 or later; this git is " + version + ".",
                                 {"Install a newer git, or put one first on PATH."});
    EXPECT_EQ(link({"9"}).error(), old);
    EXPECT_EQ(unlink({"1"}).error(), old);
    EXPECT_EQ(config(kKey), "1\n");
    // Neither command left a lock file behind.
    EXPECT_FALSE(std::filesystem::exists(lock)) << version;
  }
}

TEST_F(LinkCommandTest, JoinIds) {
  // Ids are joined with '#' and ", "; an empty list gives an empty string.
  EXPECT_EQ(join_ids({3, 14}), "#3, #14");
  EXPECT_EQ(join_ids({}), "");
  EXPECT_EQ(parse_work_item_ids({}).value(), WorkItemIds{});
  // A repeated id is kept once, at its first place: 9, 3.
  EXPECT_EQ(parse_work_item_ids({"9", "#3", "9"}).value(), (WorkItemIds{9, 3}));
}

// ---- list ----

class ListCommandTest : public WiEnvTest {
 protected:
  // -B resets the branch to main, and the empty commit gets fixed author and committer dates, so
  // the branch's last commit date is set by the test.
  void commit_on(const std::string& branch, const std::string& date) {
    git(repo_, {"checkout", "-q", "-B", branch, "main"});
    auto out = run_git({"commit", "-q", "--allow-empty", "-m", branch}, repo_,
                       {{"GIT_COMMITTER_DATE", date}, {"GIT_AUTHOR_DATE", date}});
    ASSERT_TRUE(out && out->success);
  }
  // List takes no arguments, only the context.
  Result<CommandOutput> list() { return run_command(cli::List{}, context()); }
};

TEST_F(ListCommandTest, NewestBranchFirstByDateText) {
  commit_on("feature", "2024-05-01T09:30:00+00:00");
  // feature-2's date text sorts after feature's, though its offset puts it earlier in real time;
  // feature-2 comes first, so rows are ordered by the text.
  commit_on("feature-2", "2024-05-01T10:00:00+02:00");
  commit_on("same-a", "2024-04-01T10:00:00+00:00");
  commit_on("same-b", "2024-04-01T10:00:00+00:00");
  git(repo_, {"checkout", "-q", "main"});
  add_item(1, "One");
  add_item(2, "Two");
  add_item(3, "Three");
  // Configuration order: gone (deleted locally), same-b, feature, same-a, feature-2.
  git(repo_, {"config", "branch.gone.zelk-workitems", "2"});
  git(repo_, {"config", "branch.same-b.zelk-workitems", "3"});
  git(repo_, {"config", "branch.feature.zelk-workitems", "1,2,3"});
  git(repo_, {"config", "branch.same-a.zelk-workitems", "404,1"});
  git(repo_, {"config", "branch.feature-2.zelk-workitems", "2"});

  auto out = list();
  ASSERT_TRUE(out) << out.error().message;
  // One batch for every distinct id of every branch.
  EXPECT_EQ(batches(), (std::vector<std::vector<std::uint64_t>>{{2, 3, 1, 404}}));
  // Each row shows a branch's first item and +N for the rest: feature has 1,2,3, so it shows #1
  // and +2. same-b precedes same-a because their dates are equal and same-b comes first in
  // configuration. gone has no commit and is last.
  EXPECT_EQ(out->text,
            "┌───────────┬───────────┬───────┬────┐\n"
            "│ Branch    │ Work item │ Title │    │\n"
            "├───────────┼───────────┼───────┼────┤\n"
            "│ feature-2 │ #2        │ Two   │    │\n"
            "│ feature   │ #1        │ One   │ +2 │\n"
            "│ same-b    │ #3        │ Three │    │\n"
            "│ same-a    │ #404      │ ?     │ +1 │\n"
            "│ gone      │ #2        │ Two   │    │\n"
            "└───────────┴───────────┴───────┴────┘");
  const Json& branches = (*out->json)["branches"];
  ASSERT_EQ(branches.size(), 5u);
  EXPECT_EQ(dump_json(branches[0]),
            R"({"branch":"feature-2","lastCommit":"2024-05-01T10:00:00+02:00",)"
            R"("workItems":[{"id":2,"title":"Two","type":"Task","state":"Active"}]})");
  EXPECT_EQ(branches[1]["lastCommit"], "2024-05-01T09:30:00+00:00");
  EXPECT_EQ(branches[3]["workItems"][0], Json::parse(R"({"id":404,"title":null,"type":null,"state":null})"));
  EXPECT_EQ(branches[4]["branch"], "gone");
  // A deleted branch still gets a row, with a null lastCommit.
  EXPECT_TRUE(branches[4]["lastCommit"].is_null());
}

// A branch whose ids live in two configuration files is one row, with the
// ids of both in git's order.
TEST_F(ListCommandTest, OneRowPerBranch) {
  add_item(1, "One");
  add_item(2, "Two");
  add_item(3, "Three");
  // The global file links 1,2 and the local file 2,3; git reads the global first.
  git(repo_, {"config", "--global", "branch.main.zelk-workitems", "1,2"});
  git(repo_, {"config", "branch.main.zelk-workitems", "2,3"});
  auto out = list();
  ASSERT_TRUE(out) << out.error().message;
  const Json& branches = (*out->json)["branches"];
  ASSERT_EQ(branches.size(), 1u) << dump_json(branches);
  EXPECT_EQ(branches[0]["branch"], "main");
  std::vector<std::uint64_t> ids;
  for (const auto& item : branches[0]["workItems"]) ids.push_back(item["id"].get<std::uint64_t>());
  // The two values merge into 1,2,3, with the repeated 2 kept once.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_NE(out->text.find("│ main   │ #1        │ One   │ +2 │"), std::string::npos) << out->text;
}

TEST_F(ListCommandTest, NothingLinked) {
  auto out = list();
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->text, "No branches are linked to work items — see `zelk link`.");
  EXPECT_EQ(dump_json(*out->json), R"({"branches":[]})");
  // With nothing linked, no request is made.
  EXPECT_TRUE(requests().empty());
  auto ctx = context();
  ctx.color = true;
  // In colour, the note is dim.
  EXPECT_EQ(run_command(cli::List{}, ctx)->text, "\x1b[2mNo branches are linked to work items — see `zelk link`.\x1b[0m");
}

TEST_F(ListCommandTest, OutsideARepositoryTheContextFails) {
  auto ctx = context();
  // A plain directory, not a repository, so no organization or project can be found.
  ctx.cwd = make_dir("plain");
  auto out = run_command(cli::List{}, ctx);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "Could not tell which Azure DevOps organization and project this is about.");
}

TEST_F(ListCommandTest, FetchFailurePasses) {
  git(repo_, {"config", "branch.main.zelk-workitems", "1"});
  // A 500 from the batch endpoint becomes an external error.
  backend_->route_in_turn("POST", kBatch, {FakeBackend::reply(500, R"({"message":"boom"})")});
  auto out = list();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::external);
}

}  // namespace
}  // namespace zelk
