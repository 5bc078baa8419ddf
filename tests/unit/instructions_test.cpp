#include "commands/instructions.hpp"

#include "commands/dispatch.hpp"
#include "git_env.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk {
namespace {

using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

const std::string kPrefix = "---\napplyTo: '**'\n---\n";

TEST(InstructionsTest, BlockIsMarkedAndTrimmed) {
  const std::string block = instructions_block();
  EXPECT_TRUE(block.starts_with(
      "<!-- zelk:start -->\n<!-- Written by `zelk instructions`; edits inside this block are overwritten. -->\n\n"
      "## Azure DevOps: use `zelk`\n\nFor Azure DevOps work items,"));
  EXPECT_TRUE(block.ends_with("usually `az login`. Never sign in for them.\n<!-- zelk:end -->\n"));
  // The text between the notice and the end marker is the 2,560 bytes less their final line feed.
  EXPECT_EQ(block.size(), std::string("<!-- zelk:start -->").size() + 84 + 2559 + 1 +
                              std::string("<!-- zelk:end -->").size() + 1);
}

TEST(InstructionsTest, NewContentKeepsEverythingOutsideTheBlock) {
  const std::string block = instructions_block();
  std::string crlf_block;
  for (char c : block) crlf_block += c == '\n' ? std::string("\r\n") : std::string(1, c);
  struct Case {
    std::optional<std::string> existing;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, kPrefix + block},
      {"", block},
      {"\n\n\n", block},
      {"my rules\n\n\n", "my rules\n\n" + block},
      {"my rules", "my rules\n\n" + block},
      // A file with CRLF line ends gets the block with CRLF line ends.
      {"dos\r\n", "dos\r\n\r\n" + crlf_block},
      {"dos\r\nlast", "dos\r\nlast\r\n\r\n" + crlf_block},
      {"top\r\n<!-- zelk:start -->\r\nold\r\n<!-- zelk:end -->\r\nnext\r\n", "top\r\n" + crlf_block + "next\r\n"},
      {"top\r\n" + block + "next\r\n", "top\r\n" + crlf_block + "next\r\n"},
      // An end marker before the first start marker: a second block at the end.
      {"a <!-- zelk:end --> b <!-- zelk:start --> c\n",
       "a <!-- zelk:end --> b <!-- zelk:start --> c\n\n" + block},
      // The old block and one line feed after it are replaced in place.
      {"top\n<!-- zelk:start -->\nold\n<!-- zelk:end -->\nnext line\n", "top\n" + block + "next line\n"},
      {"top\n<!-- zelk:start -->old<!-- zelk:end -->\n\nafter", "top\n" + block + "\nafter"},
      {"<!-- zelk:start -->old<!-- zelk:end -->", block},
      // Stray markers around a block: the text next to them stays, and
      // a second run finds the block added by the first.
      {"a <!-- zelk:end --> b\n<!-- zelk:start -->old<!-- zelk:end -->\n",
       "a <!-- zelk:end --> b\n" + block},
      {"<!-- zelk:start --> c\n<!-- zelk:start -->old<!-- zelk:end -->", "<!-- zelk:start --> c\n" + block},
      {"<!-- zelk:start --> c\n", "<!-- zelk:start --> c\n\n" + block},
      // Only the first block is replaced.
      {"<!-- zelk:start -->1<!-- zelk:end -->\n<!-- zelk:start -->2<!-- zelk:end -->\n",
       block + "<!-- zelk:start -->2<!-- zelk:end -->\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(instructions_content(c.existing, kPrefix), c.expected) << c.existing.value_or("(missing)");
    // A second run changes nothing.
    EXPECT_EQ(instructions_content(c.expected, kPrefix), c.expected);
  }
}

// Many stray end markers before the block: the content is worked out in one
// pass (searching back from every end marker would take minutes here).
TEST(InstructionsTest, ManyStrayEndMarkers) {
  const std::string block = instructions_block();
  std::string strays;
  for (int i = 0; i < 250'000; ++i) strays += "<!-- zelk:end -->";
  EXPECT_EQ(instructions_content(strays + "\n<!-- zelk:start -->old<!-- zelk:end -->\n", ""), strays + "\n" + block);
  EXPECT_EQ(instructions_content(strays, ""), strays + "\n\n" + block);
}

class InstructionsCommandTest : public testing::GitEnvTest {
 protected:
  AppContext context(const fs::path& cwd) {
    AppContext ctx;
    ctx.cwd = cwd;
    ctx.git = run_git;
    ctx.env = env;
    return ctx;
  }
  Result<CommandOutput> run(bool in_repo, const fs::path& cwd, bool color = false) {
    AppContext ctx = context(cwd);
    ctx.color = color;
    return run_command(cli::Instructions{.in_repo = in_repo}, ctx);
  }
  static std::vector<std::pair<std::string, bool>> files(const CommandOutput& out) {
    std::vector<std::pair<std::string, bool>> result;
    for (const Json& f : out.json->at("files")) result.emplace_back(f.at("file"), f.at("changed"));
    return result;
  }

  EnvMap env;
};

TEST_F(InstructionsCommandTest, UserFilesWrittenThenUnchanged) {
  env = {{"HOME", home_.string()}};
  const fs::path config = home_ / ".config";
  const fs::path windsurf = home_ / ".codeium" / "windsurf" / "memories" / "global_rules.md";
  const fs::path code = config / "Code" / "User" / "prompts" / "zelk.instructions.md";

  // No editor folder at all: Code's prompt file is written anyway.
  auto out = run(false, home_);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(files(*out), (std::vector<std::pair<std::string, bool>>{{windsurf.string(), true}, {code.string(), true}}));
  EXPECT_EQ(out->text, "✓ wrote " + windsurf.string() + "\n✓ wrote " + code.string() + "\nRe-run after upgrading zelk.");
  EXPECT_EQ(read_file(windsurf), instructions_block());
  EXPECT_EQ(read_file(code), kPrefix + instructions_block());

  // Code and VSCodium installed: both prompt files, in that order; a second run writes nothing.
  fs::create_directories(config / "VSCodium" / "User");
  const fs::path codium = config / "VSCodium" / "User" / "prompts" / "zelk.instructions.md";
  out = run(false, home_, true);
  ASSERT_TRUE(out);
  EXPECT_EQ(files(*out), (std::vector<std::pair<std::string, bool>>{
                             {windsurf.string(), false}, {code.string(), false}, {codium.string(), true}}));
  EXPECT_EQ(out->text, "\x1b[2m= unchanged\x1b[0m " + windsurf.string() + "\n\x1b[2m= unchanged\x1b[0m " +
                           code.string() + "\n\x1b[32m✓ wrote\x1b[0m " + codium.string() +
                           "\n\x1b[2mRe-run after upgrading zelk.\x1b[0m");
  out = run(false, home_);
  ASSERT_TRUE(out);
  for (const auto& [file, changed] : files(*out)) EXPECT_FALSE(changed) << file;
}

TEST_F(InstructionsCommandTest, UserFoldersFromTheEnvironment) {
  const fs::path xdg = make_dir("xdg");
  fs::create_directories(xdg / "Code - Insiders" / "User");
  env = {{"HOME", home_.string()}, {"XDG_CONFIG_HOME", xdg.string()}};
  auto out = run(false, home_);
  ASSERT_TRUE(out);
  EXPECT_EQ(files(*out)[1].first, (xdg / "Code - Insiders" / "User" / "prompts" / "zelk.instructions.md").string());

  // A relative XDG_CONFIG_HOME is not used.
  env = {{"HOME", home_.string()}, {"XDG_CONFIG_HOME", "relative"}};
  out = run(false, home_);
  ASSERT_TRUE(out);
  EXPECT_EQ(files(*out)[1].first, (home_ / ".config" / "Code" / "User" / "prompts" / "zelk.instructions.md").string());

  for (EnvMap without : {EnvMap{}, EnvMap{{"HOME", ""}}, EnvMap{{"HOME", "home"}}}) {
    env = without;
    out = run(false, home_);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), make_error(ErrorKind::prereq, "Could not tell where your home directory is."));
  }
}

TEST_F(InstructionsCommandTest, InRepoWritesAtTheTopAndKeepsTheRest) {
  const fs::path repo = make_repo("repo");
  fs::create_directories(repo / "src" / "deep");
  write_file(repo / "AGENTS.md", "# Team notes\n\n<!-- zelk:start -->\nstale\n<!-- zelk:end -->\nKeep this.\n");
  ::chmod((repo / "AGENTS.md").c_str(), 0640);

  auto out = run(true, repo / "src" / "deep");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(files(*out), (std::vector<std::pair<std::string, bool>>{
                             {(repo / "AGENTS.md").string(), true},
                             {(repo / ".github" / "copilot-instructions.md").string(), true}}));
  EXPECT_EQ(read_file(repo / "AGENTS.md"), "# Team notes\n\n" + instructions_block() + "Keep this.\n");
  EXPECT_EQ(read_file(repo / ".github" / "copilot-instructions.md"), instructions_block());
  struct stat st {};
  ASSERT_EQ(::stat((repo / "AGENTS.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // No temporary file left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(repo / ".github"), fs::directory_iterator()), 1);

  out = run(true, make_dir("elsewhere"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), make_error(ErrorKind::user, "--in-repo needs to run inside a git repo."));
}

TEST_F(InstructionsCommandTest, SymbolicLinks) {
  const fs::path repo = make_repo("repo");
  const fs::path outside = root_.path() / "outside.md";
  write_file(outside, "not the repo's\n");

  // A link that leads out of the repository is refused; nothing is written through it.
  fs::create_symlink(outside, repo / "AGENTS.md");
  auto out = run(true, repo);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::external);
  EXPECT_TRUE(out.error().message.starts_with("Could not write " + (repo / "AGENTS.md").string() + ": it leads out of"))
      << out.error().message;
  EXPECT_EQ(read_file(outside), "not the repo's\n");
  EXPECT_TRUE(fs::is_symlink(repo / "AGENTS.md"));

  // So is a linked folder on the way.
  fs::remove(repo / "AGENTS.md");
  write_file(repo / "AGENTS.md", "");
  fs::create_directory_symlink(root_.path(), repo / ".github");
  out = run(true, repo);
  ASSERT_FALSE(out);
  EXPECT_FALSE(fs::exists(root_.path() / "copilot-instructions.md"));
  EXPECT_EQ(read_file(repo / "AGENTS.md"), "") << "a refusal leaves the earlier target as it was";

  // A link that stays inside is followed: the real file changes, the link stays a link.
  fs::remove(repo / ".github");
  fs::remove(repo / "AGENTS.md");
  fs::create_directories(repo / "docs");
  write_file(repo / "docs" / "agents.md", "mine\n");
  fs::create_symlink("docs/agents.md", repo / "AGENTS.md");
  out = run(true, repo);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(fs::is_symlink(repo / "AGENTS.md"));
  EXPECT_EQ(read_file(repo / "docs" / "agents.md"), "mine\n\n" + instructions_block());

  // A link to nothing is not replaced.
  fs::remove(repo / "AGENTS.md");
  fs::create_symlink("docs/missing.md", repo / "AGENTS.md");
  out = run(true, repo);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "Could not write " + (repo / "AGENTS.md").string() + ": it is a symbolic link to nothing");
  EXPECT_FALSE(fs::exists(repo / "docs" / "missing.md"));
}

// Two targets that are one file (a common set-up links the second to the
// first): the file is read and written once, and both report it.
TEST_F(InstructionsCommandTest, TargetsThatAreOneFile) {
  const fs::path repo = make_repo("repo");
  write_file(repo / "AGENTS.md", "mine\n");
  fs::create_directories(repo / ".github");
  fs::create_symlink("../AGENTS.md", repo / ".github" / "copilot-instructions.md");
  const std::string agents = (repo / "AGENTS.md").string();
  const std::string copilot = (repo / ".github" / "copilot-instructions.md").string();

  for (bool changed : {true, false}) {
    auto out = run(true, repo);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(files(*out), (std::vector<std::pair<std::string, bool>>{{agents, changed}, {copilot, changed}}));
    EXPECT_EQ(read_file(repo / "AGENTS.md"), "mine\n\n" + instructions_block());
    EXPECT_TRUE(fs::is_symlink(repo / ".github" / "copilot-instructions.md"));
  }
}

// The user's own files follow symbolic links wherever they lead (dotfiles
// managers link folders and files elsewhere).
TEST_F(InstructionsCommandTest, UserFilesFollowSymbolicLinks) {
  env = {{"HOME", home_.string()}};
  const fs::path dotfiles = make_dir("dotfiles");
  fs::create_directories(dotfiles / "code-user");
  fs::create_directories(home_ / ".config" / "Code");
  fs::create_directory_symlink(dotfiles / "code-user", home_ / ".config" / "Code" / "User");
  write_file(dotfiles / "rules.md", "my rules\n");
  fs::create_directories(home_ / ".codeium" / "windsurf" / "memories");
  fs::create_symlink(dotfiles / "rules.md", home_ / ".codeium" / "windsurf" / "memories" / "global_rules.md");

  auto out = run(false, home_);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(read_file(dotfiles / "rules.md"), "my rules\n\n" + instructions_block());
  EXPECT_TRUE(fs::is_symlink(home_ / ".codeium" / "windsurf" / "memories" / "global_rules.md"));
  EXPECT_EQ(read_file(dotfiles / "code-user" / "prompts" / "zelk.instructions.md"), kPrefix + instructions_block());
  EXPECT_EQ(files(*out)[1].first, (home_ / ".config" / "Code" / "User" / "prompts" / "zelk.instructions.md").string());

  // A target that is refused stops the command before any file is written.
  write_file(dotfiles / "rules.md", "my rules\n");
  fs::create_directories(home_ / ".config" / "VSCodium" / "User" / "prompts" / "zelk.instructions.md");
  out = run(false, home_);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "Could not write " +
                                     (home_ / ".config" / "VSCodium" / "User" / "prompts" / "zelk.instructions.md").string() +
                                     ": it is not a regular file");
  EXPECT_EQ(read_file(dotfiles / "rules.md"), "my rules\n");
}

// A file keeps its mode (and, where the user may set it, its owner); a file
// the user may not write, by its owner and mode, is refused before anything
// is written, also when the system would let the user replace it (as root,
// or through the folder's permissions).
TEST_F(InstructionsCommandTest, ModesAndOwners) {
  const fs::path repo = make_repo("repo");
  const fs::path agents = repo / "AGENTS.md";
  const fs::path copilot = repo / ".github" / "copilot-instructions.md";
  fs::create_directories(repo / ".github");
  struct Case {
    mode_t mode;
    uid_t owner;
    std::string refusal;  // empty: written
  };
  const uid_t me = ::getuid();
  const uid_t nobody = 65534;
  std::vector<Case> cases = {
      {0640, me, ""},
      {0755, me, ""},
      {0604, me, ""},
      {0444, me, "it is read-only"},
  };
  if (me == 0) {
    // Root may write any file; the refusal says only what holds for it.
    cases.push_back({0644, nobody, "it belongs to another user"});
    cases.push_back({0666, nobody, ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("mode {:o}, owner {}", c.mode, c.owner));
    write_file(agents, "mine\n");
    write_file(copilot, "");
    ASSERT_EQ(::chown(agents.c_str(), c.owner, ::getgid()), 0);
    ASSERT_EQ(::chmod(agents.c_str(), c.mode), 0);
    auto out = run(true, repo);
    struct stat st {};
    ASSERT_EQ(::stat(agents.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, c.owner);
    if (c.refusal.empty()) {
      ASSERT_TRUE(out) << out.error().message;
      EXPECT_EQ(read_file(agents), "mine\n\n" + instructions_block());
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), make_error(ErrorKind::external, "Could not write " + agents.string() + ": " + c.refusal));
      EXPECT_EQ(read_file(agents), "mine\n");
      EXPECT_EQ(read_file(copilot), "") << "nothing is written when a target is refused";
    }
  }
}

TEST_F(InstructionsCommandTest, FilesThatCannotBeUpdatedAreLeftAlone) {
  const fs::path repo = make_repo("repo");
  // UTF-16 text is not rewritten as if it were missing.
  const std::string utf16("\xff\xfe#\0 \0n\0o\0t\0e\0s\0\n\0", 18);
  write_file(repo / "AGENTS.md", utf16);
  auto out = run(true, repo);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), make_error(ErrorKind::user,
                                    "Could not update " + (repo / "AGENTS.md").string() + ": it is not UTF-8 text.",
                                    {"Save it as UTF-8 and run this again."}));
  EXPECT_EQ(read_file(repo / "AGENTS.md"), utf16);

  // Not a regular file (a folder, a pipe that would block a read).
  fs::remove(repo / "AGENTS.md");
  ASSERT_EQ(::mkfifo((repo / "AGENTS.md").c_str(), 0600), 0);
  out = run(true, repo);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "Could not write " + (repo / "AGENTS.md").string() + ": it is not a regular file");

  // A file where a folder on the way should be: the error names the file, and
  // as it is found while checking, nothing is written.
  fs::remove(repo / "AGENTS.md");
  write_file(repo / ".github", "a file where the folder should be");
  out = run(true, repo);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::external);
  EXPECT_TRUE(out.error().message.starts_with("Could not write " +
                                              (repo / ".github" / "copilot-instructions.md").string() + ": "))
      << out.error().message;
  EXPECT_FALSE(fs::exists(repo / "AGENTS.md"));
}

}  // namespace
}  // namespace zelk
