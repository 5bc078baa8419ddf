#include "commands/instructions.hpp"

#include "commands/common.hpp"

#include "ado/git.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "text.hpp"
#include "url/url.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <memory>
#include <string_view>

namespace zelk {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStart = "<!-- zelk:start -->";
constexpr std::string_view kEnd = "<!-- zelk:end -->";
constexpr std::string_view kNotice = "\n<!-- Written by `zelk instructions`; edits inside this block are overwritten. -->\n\n";
constexpr std::string_view kPromptPrefix = "---\napplyTo: '**'\n---\n";

constexpr std::string_view kInstructions = R"zelk(## Azure DevOps: use `zelk`

For Azure DevOps work items, pull requests and pipelines, use `zelk` — never `az boards`, `az repos` or `az pipelines`, and never the browser. `zelk` takes org, project and repo from the git remote. If it isn't installed, stop and say so.

| Need | Run |
|---|---|
| The current branch: PR, work items, CI, review threads | `zelk status` |
| Catch up on a branch or PR (tickets, commits, diff) | `zelk summarize [branch\|pr]` (`--files <paths>` for the actual diff) |
| Read a work item or PR | `zelk view <id-or-link>` |
| Find work items | `zelk wi search <words> [--state … --type … --assignee me]` |
| Start work on a ticket | `git checkout -b <branch>` then `zelk link <id>` |
| File a bug / work item | `zelk bug '<title>'`, `zelk wi create '<title>' --type Task [--parent <id>]` |
| Open the PR | `zelk pr create --title '<title>' --body - <<'EOF'` … `EOF` |
| The user's own pull requests, with checks and open threads | `zelk pr list [--state active\|completed\|abandoned\|all]` |
| Answer review threads | `zelk pr reply <pr> <thread> - --resolve <<'EOF'` … `EOF` |
| Read one whole thread | `zelk pr thread <pr> <thread>` |
| Fix a comment you posted | `zelk pr amend <pr> <thread> - <<'EOF'` … `EOF` (rewrites your last comment there) |
| Change a PR's title or description | `zelk pr edit [pr] --title '<title>' --body - <<'EOF'` … `EOF` |
| Show a picture in a PR description or comment | write `![what it shows](path/to/file.png)` in the text; zelk uploads the file |
| Why CI failed | `zelk pipeline log` |

Rules:

- **Run `zelk link <id>` before `zelk pr create`**, or the PR opens with no ticket attached. `zelk link` records exactly the ids you give it.
- **Never change a work item's state or assignee** with other tools: completing the PR moves its linked work items on.
- **Pipe free text through stdin** (`-` plus a quoted heredoc, `<<'EOF'`): the shell rewrites `$x` and runs `` `cmd` `` in arguments. Single-quote short titles. Length is never a problem; don't shorten bodies.
- **Decide on `--json` before running**, not after: `zelk status --json`, or `--jq <expr>` for just the part you need. Human output is not a stable format.
- **Prefer one command that returns everything** (`status`, `summarize`, `pr view`) over several narrow ones.
- Exit codes: `1` bad input, `2` not found (a normal answer, e.g. no PR yet), `3` not signed in or no access, `4` a request failed. On `3`, show the user the error — it names the command that fixes it, usually `az login`. Never sign in for them.
)zelk";

struct Target {
  fs::path path;
  std::string_view prefix;
  // For the clone's files: the folder the file belongs in, which it may not
  // leave through a symbolic link (the clone's content decides where its links
  // point). The user's own files follow their links wherever they lead (a
  // dotfiles manager links folders and files elsewhere).
  std::optional<fs::path> place;
};

std::unexpected<Error> write_error(const fs::path& path, std::string_view why) {
  return fail(ErrorKind::external, "Could not write " + path.string() + ": " + std::string(why));
}

bool inside(const fs::path& path, const fs::path& folder) {
  fs::path relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

// The path the file is really at once every symbolic link on the way is
// followed. A target that leads out of its place (when it has one), to a link
// to nothing, or to something other than a file is refused rather than
// written through.
Result<fs::path> resolve_target(const Target& target) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(target.path, ec);
  if (ec) return write_error(target.path, ec.message());
  if (target.place) {
    fs::path place = fs::weakly_canonical(*target.place, ec);
    if (ec) return write_error(target.path, ec.message());
    if (!inside(real, place))
      return write_error(target.path, "it leads out of " + place.string() + " through a symbolic link");
  }
  fs::file_status status = fs::symlink_status(real, ec);
  if (ec && status.type() != fs::file_type::not_found) return write_error(target.path, ec.message());
  if (status.type() == fs::file_type::symlink) return write_error(target.path, "it is a symbolic link to nothing");
  if (status.type() != fs::file_type::not_found && status.type() != fs::file_type::regular)
    return write_error(target.path, "it is not a regular file");
  return real;
}

// The largest instruction file read. Agents put these files whole into every
// prompt, so real ones stay in the kilobytes; a file far past that is not one
// to rewrite, and the limit bounds what each file costs in memory.
constexpr std::uint64_t kMaxFileBytes = 4ULL << 20;

// One target checked and its new content worked out, before anything is
// written. The file is reached from a folder held open since the check (the
// clone's top, or the root for the user's files, whose links were followed
// while checking), through folders that are never symbolic links.
struct PlannedWrite {
  std::size_t target = 0;  // the first target that is this file
  fs::path real;           // where the file is, every link followed
  std::shared_ptr<platform::Folder> anchor;
  fs::path anchor_path;
  std::vector<std::string> folders;  // from the anchor to the file's folder
  std::string name;
  std::optional<std::string> content;  // none when the file does not exist
  std::string updated;
  bool changed() const { return !content || updated != *content; }
};

// Why a target may not be written, by its owner and mode. Root may write
// another user's file, so it is told only whose file it is.
std::optional<std::string> refusal(const platform::Entry& entry) {
  if (entry.user_may_write) return std::nullopt;
  if (entry.user_owns) return "it is read-only";
  if (!entry.write_denied) return "it belongs to another user";
  return "it belongs to another user, who has not let you write it";
}

// The last folder reached on the way to the file: the file's own, or without
// `create` the one where its first missing folder is to be made.
struct ReachedFolder {
  platform::Folder folder;
  bool complete = false;  // the file's own folder
};

// The folder that holds the file: walked from the anchor, one name at a time,
// never through a symbolic link; made when missing and `create`, else the
// walk ends at the last folder there. The error names the folder that could
// not be opened.
Result<ReachedFolder> open_file_folder(const Target& target, const PlannedWrite& plan, bool create) {
  auto folder = plan.anchor->child(".", false);
  if (!folder) return write_error(target.path, folder.error().message);
  fs::path where = plan.anchor_path;
  for (const std::string& name : plan.folders) {
    where /= name;
    auto next = folder->child(name, create);
    if (!next) {
      if (next.error().missing() && !create) return ReachedFolder{std::move(*folder), false};
      const std::string& why = next.error().message;
      return write_error(target.path, why.starts_with("it ") ? where.string() + why.substr(2) : why);
    }
    folder = std::move(next);
  }
  return ReachedFolder{std::move(*folder), true};
}

Result<std::optional<std::string>> read_current(const Target& target, const platform::Folder& folder,
                                                const std::string& name) {
  platform::ReadResult file = folder.read(name, kMaxFileBytes);
  if (!file) {
    const platform::ReadFailure& failure = file.error();
    if (failure.missing()) return std::optional<std::string>();
    if (failure.too_big)
      return fail(ErrorKind::user, fmt::format("Could not update {}: it is larger than the limit of {} MiB.",
                                               target.path.string(), kMaxFileBytes >> 20));
    if (failure.not_regular()) return write_error(target.path, "it is not a regular file");
    return fail(ErrorKind::external, "Could not read " + target.path.string() + ": " + failure.error.message);
  }
  return std::optional<std::string>(std::move(*file));
}

// `real` is where resolve_target found the file to be.
Result<PlannedWrite> plan_target(const Target& target, std::size_t index, const fs::path& real) {
  PlannedWrite plan;
  plan.target = index;
  plan.real = real;
  std::error_code ec;
  plan.anchor_path = target.place ? fs::weakly_canonical(*target.place, ec) : real.root_path();
  if (ec) return write_error(target.path, ec.message());
  for (const fs::path& part : real.lexically_relative(plan.anchor_path)) plan.folders.push_back(part.string());
  if (plan.folders.empty()) return write_error(target.path, "it is not a regular file");
  plan.name = plan.folders.back();
  plan.folders.pop_back();
  auto anchor = platform::Folder::open(plan.anchor_path);
  if (!anchor) return write_error(target.path, anchor.error().message);
  plan.anchor = std::make_shared<platform::Folder>(std::move(*anchor));

  auto reached = ZELK_TRY(open_file_folder(target, plan, false));
  if (reached.complete) {
    // A name that cannot be looked at is reported by the read that follows.
    const auto entry = reached.folder.entry(plan.name);
    if (entry && entry->kind == platform::Entry::Kind::file) {
      if (auto why = refusal(*entry)) return write_error(target.path, *why);
    }
  }
  // The new copy is made in the file's folder, or the missing folders in the
  // last one there: one the user may not write in is refused here too.
  if (auto writable = reached.folder.may_write(); !writable) return write_error(target.path, writable.error().message);
  if (reached.complete) plan.content = ZELK_TRY(read_current(target, reached.folder, plan.name));
  // Rewriting a file that is not UTF-8 (UTF-16, say) would garble it.
  if (plan.content && url::utf8_lossy(*plan.content) != *plan.content)
    return fail(ErrorKind::user, "Could not update " + target.path.string() + ": it is not UTF-8 text.",
                {"Save it as UTF-8 and run this again."});
  plan.updated = instructions_content(plan.content, target.prefix);
  return plan;
}

// Writes the planned content inside the folder checked before, and only when
// the file still holds what was read then: a change saved meanwhile (by an
// editor, a checkout) is never overwritten. The new copy is written and
// flushed first, and the file compared just before the copy takes its place,
// so a change saved during the write is seen too; the copy is then dropped.
Status write_planned(const Target& target, const PlannedWrite& plan) {
  auto reached = ZELK_TRY(open_file_folder(target, plan, true));
  const platform::Folder& folder = reached.folder;
  auto staged = folder.stage(plan.name, plan.updated);
  if (!staged) return write_error(target.path, staged.error().message);
  auto now = ZELK_TRY(read_current(target, folder, plan.name));
  if (now != plan.content)
    return fail(ErrorKind::external, "Could not write " + target.path.string() + ": it changed after zelk read it",
                {"Run this again to update it."});
  if (auto placed = staged->commit(); !placed) return write_error(target.path, placed.error().message);
  return {};
}

Result<std::vector<Target>> repo_targets(const AppContext& ctx) {
  auto top = ZELK_TRY(git_stdout(ctx, {"rev-parse", "--show-toplevel"}));
  if (!top) return fail(ErrorKind::user, "--in-repo needs to run inside a git repo.");
  fs::path root(*top);
  return std::vector<Target>{{root / "AGENTS.md", "", root},
                             {root / ".github" / "copilot-instructions.md", "", root}};
}

Result<std::vector<Target>> user_targets(const AppContext& ctx) {
  auto home = platform::user_home(ctx.env);
  if (!home) return fail(ErrorKind::prereq, "Could not tell where your home directory is.");
  fs::path appdata = platform::user_config_dir(ctx.env, *home);
  std::vector<Target> targets{{*home / ".codeium" / "windsurf" / "memories" / "global_rules.md", "", std::nullopt}};
  for (const fs::path& dir : editor_user_dirs(appdata))
    targets.push_back({dir / "prompts" / "zelk.instructions.md", kPromptPrefix, std::nullopt});
  return targets;
}

}  // namespace

std::string instructions_block() {
  std::string_view text = kInstructions;
  std::string_view trimmed = trim_white_space(text);
  std::string block;
  block.reserve(kStart.size() + kNotice.size() + trimmed.size() + kEnd.size() + 2);
  block.append(kStart).append(kNotice).append(trimmed).append("\n").append(kEnd).append("\n");
  return block;
}

std::string instructions_content(const std::optional<std::string>& existing, std::string_view prefix) {
  const std::string block = instructions_block();
  if (!existing) return std::string(prefix) + block;
  const std::string& content = *existing;
  // The block takes the line ends the file already uses: CRLF when its first
  // line ends so. A file with no line feed yet that ends in a carriage return
  // counts as CRLF: the line end added after it would make its first line so.
  const std::size_t first_break = content.find('\n');
  const bool crlf = first_break == std::string::npos ? !content.empty() && content.back() == '\r'
                                                     : first_break > 0 && content[first_break - 1] == '\r';
  const std::string eol = crlf ? "\r\n" : "\n";
  std::string ours;
  if (crlf) {
    for (char c : block) {
      if (c == '\n') ours += "\r\n";
      else ours += c;
    }
  } else {
    ours = block;
  }
  // The block is the first end marker that has a start marker before it (the
  // first end marker after the first start marker), from the nearest such
  // start marker. A stray start marker before the block thus keeps the text
  // after it, and a stray end marker before the block does not make every run
  // add one more block.
  if (std::size_t first = content.find(kStart); first != std::string::npos) {
    if (std::size_t end = content.find(kEnd, first + kStart.size()); end != std::string::npos) {
      std::size_t start = content.rfind(kStart, end);
      std::size_t after = end + kEnd.size();
      // One line end after the old block goes with it.
      if (content.compare(after, 2, "\r\n") == 0) after += 2;
      else if (after < content.size() && content[after] == '\n') ++after;
      return content.substr(0, start) + ours + content.substr(after);
    }
  }
  // Added at the end after one blank line, the file's own trailing line ends dropped.
  std::size_t kept = content.size();
  while (kept > 0 && content[kept - 1] == '\n') {
    --kept;
    if (crlf && kept > 0 && content[kept - 1] == '\r') --kept;
  }
  if (kept == 0) return ours;
  return content.substr(0, kept) + eol + eol + ours;
}

std::vector<fs::path> editor_user_dirs(const fs::path& appdata) {
  std::vector<fs::path> dirs;
  for (const char* name : {"Code", "Code - Insiders", "VSCodium"}) {
    fs::path dir = appdata / name / "User";
    std::error_code ec;
    if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found && !ec) dirs.push_back(dir);
  }
  if (dirs.empty()) dirs.push_back(appdata / "Code" / "User");
  return dirs;
}

Result<CommandOutput> instructions_command(const cli::Instructions& args, const AppContext& ctx) {
  auto targets = ZELK_TRY(args.in_repo ? repo_targets(ctx) : user_targets(ctx));

  // Every target is checked before any is written, so a refusal changes
  // nothing. Targets that are one file (one a link to the other) share one
  // plan: the file is read and written once.
  std::vector<PlannedWrite> plans;
  std::vector<std::size_t> plan_of;  // by target
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto real = ZELK_TRY(resolve_target(targets[i]));
    auto same = std::ranges::find(plans, real, &PlannedWrite::real);
    if (same == plans.end()) same = plans.insert(plans.end(), ZELK_TRY(plan_target(targets[i], i, real)));
    plan_of.push_back(static_cast<std::size_t>(same - plans.begin()));
  }
  for (std::size_t p = 0; p < plans.size(); ++p) {
    if (!plans[p].changed()) continue;
    if (auto written = write_planned(targets[plans[p].target], plans[p]); !written) {
      // Say which files this run changed and which it did not get to.
      Error error = std::move(written.error());
      std::vector<std::string> done, not_done;
      for (std::size_t j = 0; j < targets.size(); ++j) {
        if (!plans[plan_of[j]].changed()) continue;
        (plan_of[j] < p ? done : not_done).push_back(targets[j].path.string());
      }
      std::vector<std::string> hints;
      if (!done.empty()) hints.push_back(fmt::format("Written: {}", fmt::join(done, ", ")));
      hints.push_back(fmt::format("Not written: {}", fmt::join(not_done, ", ")));
      hints.insert(hints.end(), error.hints.begin(), error.hints.end());
      error.hints = std::move(hints);
      return std::unexpected(std::move(error));
    }
  }
  std::vector<std::string> lines;
  Json files = Json::array();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const Target& target = targets[i];
    const bool changed = plans[plan_of[i]].changed();
    lines.push_back((changed ? green(ctx.color, "✓ wrote") : dim(ctx.color, "= unchanged")) + " " +
                    safe_line(target.path.string()));
    files.push_back(Json{{"file", target.path.string()}, {"changed", changed}});
  }
  lines.push_back(dim(ctx.color, "Re-run after upgrading zelk."));

  CommandOutput out;
  out.text = join_lines(lines);
  out.json = Json{{"files", std::move(files)}};
  return out;
}

}  // namespace zelk
