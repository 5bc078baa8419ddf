// The branch link store: work item ids per branch in git configuration.
#include "ado/git.hpp"
#include "commands/link.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "text.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <mutex>
#include <thread>

namespace zelk {

namespace {

constexpr std::string_view kKeyPrefix = "branch.";
constexpr std::string_view kKeySuffix = ".zelk-workitems";

std::string joined_decimal(const WorkItemIds& ids) {
  std::string out;
  for (auto id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

// Serialises changes within this process; the file lock does it across processes.
std::mutex change_mutex;

// How long a change waits for another zelk's change of the same repository, and
// for git's own lock on its configuration file (held by some other git).
constexpr auto kLockPatience = std::chrono::seconds(10);
constexpr auto kGitLockPatience = std::chrono::seconds(2);

// Runs `git config ...` that writes, trying again while another git holds the
// configuration file's lock.
Result<GitOutput> run_config_write(const AppContext& ctx, const std::vector<std::string>& args) {
  const auto deadline = std::chrono::steady_clock::now() + kGitLockPatience;
  while (true) {
    auto out = run_git_in(ctx, args);
    if (!out || out->success || out->stderr_text.find("could not lock config file") == std::string::npos ||
        std::chrono::steady_clock::now() >= deadline)
      return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Status checked(Result<GitOutput> out, const std::vector<std::string>& args) {
  const GitOutput git = ZELK_TRY(std::move(out));
  if (!git.success)
    return fail(ErrorKind::external,
                fmt::format("git {} failed:\n{}", fmt::join(args, " "), trim_white_space(git.stderr_text)));
  return {};
}

// The ids of every value together, in git's order, each once.
WorkItemIds ids_of(const std::vector<StoredLinkValue>& values) {
  WorkItemIds ids;
  for (const auto& value : values) {
    for (auto id : parse_id_list(value.value)) {
      if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
    }
  }
  return ids;
}

// Every value that `git config -z --show-scope --show-origin QUERY...` finds,
// with its key when the query prints keys (--get-regexp); none when git finds
// nothing. Any other failure of git is an Error: taking it for "no links"
// would let a change drop them.
Result<std::vector<std::pair<std::string, StoredLinkValue>>> read_link_config(const AppContext& ctx,
                                                                              std::vector<std::string> query) {
  std::vector<std::string> args = {"config", "-z", "--show-scope", "--show-origin"};
  const bool keys = query.front() == "--get-regexp";
  args.insert(args.end(), std::make_move_iterator(query.begin()), std::make_move_iterator(query.end()));
  auto out = ZELK_TRY(read_git_config(ctx, args));
  std::vector<std::pair<std::string, StoredLinkValue>> found;
  if (!out) return found;
  // NUL-terminated triples: scope, origin, then the value, or with keys the
  // key, a line break and the value (the key alone when it has no value).
  std::vector<std::string_view> fields;
  std::string_view rest = *out;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  for (std::size_t i = 0; i + 2 < fields.size(); i += 3) {
    std::string_view key;
    std::string_view value = fields[i + 2];
    if (keys) {
      const auto line_break = value.find('\n');
      key = value.substr(0, line_break);
      value = line_break == std::string_view::npos ? std::string_view() : value.substr(line_break + 1);
    }
    found.emplace_back(std::string(key),
                       StoredLinkValue{std::string(fields[i]), std::string(fields[i + 1]), std::string(value)});
  }
  return found;
}

std::size_t local_count(const std::vector<StoredLinkValue>& values) {
  return static_cast<std::size_t>(std::ranges::count(values, std::string("local"), &StoredLinkValue::scope));
}

// Writes `ids` as the one value of the repository's own configuration. The
// plain forms serve the usual case of at most one value there; several values
// need --replace-all / --unset-all.
Status store_locally(const AppContext& ctx, const std::string& branch, const WorkItemIds& ids,
                     std::size_t values_here) {
  const std::string key = branch_links_key(branch);
  std::vector<std::string> args;
  if (ids.empty()) {
    if (values_here == 0) return {};
    // A failed unset (the value sits in an included file) is left to the
    // check that follows every write.
    args = {"config", values_here > 1 ? "--unset-all" : "--unset", key};
    ZELK_TRY(run_config_write(ctx, args));
    return {};
  }
  if (auto fits = links_fit(branch, ids); !fits) return fits;
  if (values_here > 1) {
    args = {"config", "--replace-all", key, joined_decimal(ids)};
  } else {
    args = {"config", key, joined_decimal(ids)};
  }
  return checked(run_config_write(ctx, args), args);
}

// Who keeps the links' lock. A git that a killed zelk started keeps it too,
// until that git ends.
std::string lock_holders_hint(const std::vector<platform::LockHolder>& holders) {
  if (holders.empty()) return "Another zelk may be changing the branch links; try again.";
  std::vector<std::string> named;
  for (const auto& holder : holders) named.push_back(fmt::format("{} ({})", holder.pid, safe_line(holder.name)));
  return fmt::format("{} {} {} it, maybe a git started by an earlier zelk; try again once {} ended.",
                     holders.size() == 1 ? "Process" : "Processes", fmt::join(named, ", "),
                     holders.size() == 1 ? "holds" : "hold", holders.size() == 1 ? "it has" : "they have");
}

std::string not_whole_error_text(const std::string& branch, const std::string& key, const std::string& value) {
  return fmt::format("The links of \"{}\" can't be read whole, so zelk leaves them alone: git config {} is \"{}\".",
                     branch, key, value);
}

}  // namespace

Status links_fit(std::string_view branch, const WorkItemIds& ids) {
  const std::size_t bytes = joined_decimal(ids).size();
  const std::size_t limit = platform::max_argument_bytes();
  if (bytes <= limit) return {};
  return fail(ErrorKind::user,
              fmt::format("\"{}\" has as many links as zelk can store: {} ids take {} bytes, over the {} bytes that "
                          "one git argument may hold.",
                          branch, ids.size(), bytes, limit),
              {"Unlink some with `zelk unlink <id>...` first."});
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string branch_links_key(std::string_view branch) {
  return fmt::format("{}{}{}", kKeyPrefix, branch, kKeySuffix);
}

WorkItemIds parse_id_list(std::string_view text) {
  WorkItemIds ids;
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    const auto piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (auto id = parse_unsigned(trim_white_space(piece)); id && *id != 0) {
      if (std::ranges::find(ids, *id) == ids.end()) ids.push_back(*id);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return ids;
}

Result<WorkItemIds> read_branch_links(const AppContext& ctx, const std::string& branch) {
  auto values = ZELK_TRY(read_branch_link_values(ctx, branch));
  return ids_of(values);
}

bool reads_whole(std::string_view value) {
  std::size_t start = 0;
  while (true) {
    const auto comma = value.find(',', start);
    const auto piece =
        trim_white_space(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) {
      auto id = parse_unsigned(piece);
      if (!id || *id == 0) return false;
    }
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

Result<std::vector<StoredLinkValue>> read_branch_link_values(const AppContext& ctx, const std::string& branch) {
  auto found = ZELK_TRY(read_link_config(ctx, {"--get-all", branch_links_key(branch)}));
  std::vector<StoredLinkValue> values;
  values.reserve(found.size());
  for (auto& [key, value] : found) values.push_back(std::move(value));
  return values;
}

Result<StoredLinks> read_stored_links(const AppContext& ctx, const std::string& branch, bool whole_entry) {
  auto values = ZELK_TRY(read_branch_link_values(ctx, branch));
  for (const auto& value : values) {
    if (!whole_entry && !reads_whole(value.value))
      return fail(ErrorKind::user, not_whole_error_text(branch, branch_links_key(branch), value.value),
                  {"Mend it to ids joined by \",\" (such as 12,7,30), or remove it with `zelk unlink --all`."});
  }
  StoredLinks stored{std::move(values), {}};
  stored.ids = ids_of(stored.values);
  return stored;
}

std::string describe_origin(const StoredLinkValue& value) {
  if (value.origin.starts_with("file:")) return fmt::format("{} ({} configuration)", value.origin.substr(5), value.scope);
  if (value.origin.starts_with("command line:")) return "git's command line (-c or GIT_CONFIG_PARAMETERS)";
  return fmt::format("{} ({} configuration)", value.origin, value.scope);
}

std::string removal_hint(const StoredLinkValue& value, const std::string& branch) {
  if (value.origin.starts_with("file:"))
    return fmt::format("Remove it there: git config --file '{}' --unset-all '{}'", value.origin.substr(5),
                       branch_links_key(branch));
  return fmt::format("Remove {} from there.", branch_links_key(branch));
}

Result<StoredLinks> change_branch_links(const AppContext& ctx, const std::string& branch, bool whole_entry,
                                        const LinkDecision& decide) {
  std::lock_guard guard(change_mutex);
  // An older git reads the links in part or names no lock folder: refused
  // before anything is written.
  ZELK_TRY(check_git_version(ctx));
  std::optional<platform::FileLock> file_lock;
  auto git_dir = ZELK_TRY(git_stdout(ctx, {"rev-parse", "--path-format=absolute", "--git-common-dir"}));
  if (git_dir) {
    const auto path = std::filesystem::path(*git_dir) / "zelk-links.lock";
    auto taken = platform::FileLock::take(path, kLockPatience);
    if (!taken) {
      std::vector<std::string> hints;
      if (platform::lock_busy(taken.error())) hints.push_back(lock_holders_hint(platform::lock_holders(path)));
      return fail(ErrorKind::external, fmt::format("Could not lock {}: {}", path.string(), taken.error().message),
                  std::move(hints));
    }
    file_lock.emplace(std::move(*taken));
    // A git that writes may outlive this process (killed meanwhile): while it
    // runs, it holds the lock too, so no later change reads what it is about
    // to overwrite.
    file_lock->share_with_children();
  }

  auto stored = ZELK_TRY(read_stored_links(ctx, branch, whole_entry));
  auto ids = ZELK_TRY(decide(stored));
  const std::string key = branch_links_key(branch);
  ZELK_TRY(store_locally(ctx, branch, ids, local_count(stored.values)));

  // Every command reads the links as read_branch_links does, so the change is
  // done only when that reader sees the new ids: a write that did not land, or
  // a value it could not reach (in an included file, say), must not let the
  // change pass for done.
  auto after = ZELK_TRY(read_branch_link_values(ctx, branch));
  WorkItemIds unseen;
  const WorkItemIds seen = ids_of(after);
  for (auto id : ids) {
    if (std::ranges::find(seen, id) == seen.end()) unseen.push_back(id);
  }
  if (!unseen.empty()) {
    std::vector<std::string> hints;
    for (const auto& value : after)
      hints.push_back(fmt::format("git reads \"{}\" from {}.", value.value, describe_origin(value)));
    if (hints.empty()) hints.push_back(fmt::format("git reads no value of {} at all.", key));
    return fail(ErrorKind::external,
                fmt::format("Could not link {} to \"{}\": after writing, git config {} does not hold {}.",
                            join_ids(unseen), branch, key, unseen.size() == 1 ? "it" : "them"),
                std::move(hints));
  }
  for (const auto& value : after) {
    const auto left = parse_id_list(value.value);
    const bool stray = std::ranges::any_of(left, [&](auto id) { return std::ranges::find(ids, id) == ids.end(); }) ||
                       (ids.empty() && !trim_white_space(value.value).empty());
    if (stray)
      return fail(ErrorKind::external,
                  fmt::format("Could not change the links of \"{}\": git config {} is still set in {}.", branch, key,
                              describe_origin(value)),
                  {removal_hint(value, branch)});
  }
  return stored;
}

Status write_branch_links(const AppContext& ctx, const std::string& branch, const WorkItemIds& ids) {
  const std::string key = branch_links_key(branch);
  if (ids.empty()) {
    // Unsetting a key that is not there fails in git; that is no failure here.
    ZELK_TRY(git_stdout(ctx, {"config", "--unset", key}));
    return {};
  }
  const std::vector<std::string> args = {"config", key, joined_decimal(ids)};
  return checked(run_config_write(ctx, args), args);
}

std::vector<BranchLinkEntry> branch_links(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<BranchLinkEntry> entries;
  for (const auto& [key, value] : pairs) {
    if (key.size() < kKeyPrefix.size() + kKeySuffix.size() || !key.starts_with(kKeyPrefix) ||
        !key.ends_with(kKeySuffix))
      continue;
    auto ids = parse_id_list(value);
    if (ids.empty()) continue;
    std::string branch = key.substr(kKeyPrefix.size(), key.size() - kKeyPrefix.size() - kKeySuffix.size());
    // A branch with values in several places has the ids of them all, as
    // read_branch_links reads them.
    auto entry = std::ranges::find(entries, branch, &BranchLinkEntry::branch);
    if (entry == entries.end()) {
      entries.push_back(BranchLinkEntry{std::move(branch), std::move(ids)});
      continue;
    }
    for (auto id : ids) {
      if (std::ranges::find(entry->ids, id) == entry->ids.end()) entry->ids.push_back(id);
    }
  }
  return entries;
}

Result<std::vector<BranchLinkEntry>> read_all_branch_links(const AppContext& ctx) {
  auto found = ZELK_TRY(read_link_config(ctx, {"--get-regexp", "^branch\\..*\\.zelk-workitems$"}));
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(found.size());
  for (auto& [key, value] : found) pairs.emplace_back(std::move(key), std::move(value.value));
  return branch_links(pairs);
}

std::vector<WorkItemRef> collect_linked_items(const WorkItemIds& ids, const std::vector<WorkItem>& items) {
  std::vector<WorkItemRef> rows;
  rows.reserve(ids.size());
  for (auto id : ids) {
    auto found = std::ranges::find(items, id, &WorkItem::id);
    WorkItemRef row;
    row.id = id;
    if (found != items.end()) {
      row.title = found->title;
      row.type = found->type;
      row.state = found->state;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace zelk
