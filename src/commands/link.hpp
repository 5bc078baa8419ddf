// link, unlink and list: the work items linked to branches, kept in git configuration.
//
// The branch link store: git config "branch.<branch>.zelk-workitems" holds a
// branch's work item ids in decimal, joined by "," ("12,7,300"), earliest linked
// first. It is written to the repository's own configuration and read from
// every scope git reads. The store keeps nothing in the process: every read runs
// git again and every write goes straight to git. Changes (link, unlink) run
// under a lock shared by every zelk process working on the same repository.
#pragma once

#include "ado/records.hpp"
#include "app.hpp"
#include "cli/commands.hpp"
#include "error.hpp"
#include "json.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk {

// ---- the branch link store ----

using WorkItemIds = std::vector<std::uint64_t>;

// "branch.<branch>.zelk-workitems", the branch name inserted unchanged.
std::string branch_links_key(std::string_view branch);

// The ids stored for one branch (the short name, as resolve_repo_context reports
// it): those of every value of its key in every scope git reads, in git's
// order, each once. Every command that uses a branch's links reads them here.
// The empty list when there is no entry or the values are empty. A git that
// fails in any other way than by finding no value is an Error (see
// read_git_config), so that a failed read never passes for "no links".
Result<WorkItemIds> read_branch_links(const AppContext& ctx, const std::string& branch);

// Stores the ids as the branch's entry ("git config KEY 12,7"); an empty list
// removes the entry ("git config --unset KEY", a missing key being no failure).
// A failing git config is the "external" error of run_git_checked.
Status write_branch_links(const AppContext& ctx, const std::string& branch, const WorkItemIds& ids);

// "+"? followed by decimal digits, within the range of a 64-bit unsigned number; none otherwise.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// The ids of a stored value: pieces split at ",", trimmed, read as "+"? digits;
// malformed, 0 and out-of-range pieces skipped silently; repeats keep their first place.
WorkItemIds parse_id_list(std::string_view text);

// One value of a branch's key as git reads it: its scope ("local", "global",
// "system", "worktree", "command"), where it comes from ("file:PATH",
// "command line:") and the text.
struct StoredLinkValue {
  std::string scope;
  std::string origin;
  std::string value;
  bool operator==(const StoredLinkValue&) const = default;
};

// Every value of the branch's key in every scope git reads, in git's order;
// none when the key is not set. A git that fails otherwise is an Error.
Result<std::vector<StoredLinkValue>> read_branch_link_values(const AppContext& ctx, const std::string& branch);

// True when parse_id_list skips nothing of `value` but empty pieces and repeats:
// every piece between commas, trimmed, is empty or an id.
bool reads_whole(std::string_view value);

// A branch's links as a change sees them: every stored value, and the ids of
// all of them together, in order, repeats dropped.
struct StoredLinks {
  std::vector<StoredLinkValue> values;
  WorkItemIds ids;
};

// Every value of the branch's key and their ids; a value that cannot be read
// whole is a "user" error naming the key and the value, unless `whole_entry`.
Result<StoredLinks> read_stored_links(const AppContext& ctx, const std::string& branch, bool whole_entry);

// Where a stored value lives, for messages: "/home/u/.gitconfig (global configuration)".
std::string describe_origin(const StoredLinkValue& value);
// The command that removes the branch's key where that value lives.
std::string removal_hint(const StoredLinkValue& value, const std::string& branch);

// Whether the ids fit in one value that git can be given to store: a "user"
// error naming the limit when they do not.
Status links_fit(std::string_view branch, const WorkItemIds& ids);

// Picks a branch's new ids from what is stored, or fails and leaves it unchanged.
using LinkDecision = std::function<Result<WorkItemIds>(const StoredLinks&)>;

// Refuses a git older than zelk supports (check_git_version) before anything
// else. Changes one branch's links atomically against every other change made
// through it, in this process and in other processes (a mutex, and a file lock
// in the repository's git folder): reads every value again, refuses a value it
// cannot read whole ("user" error naming the key and the value) unless
// `whole_entry` (the whole entry goes, so nothing in it is lost), asks `decide`
// for the new ids and stores them as the one value of the repository's own
// configuration; an empty list removes every value there. git's own lock on its
// configuration file is waited for briefly. The file lock lasts as long as any
// git started under it; when it stays taken, the error names the processes
// that hold it. Afterwards the ids are read again as read_branch_links
// reads them: an id that is missing, or one taken off that is still there,
// fails the change with an "external" error saying where git reads the values.
// Returns what was stored before.
Result<StoredLinks> change_branch_links(const AppContext& ctx, const std::string& branch, bool whole_entry,
                                        const LinkDecision& decide);

// One branch's entry as the list of all links shows it; ids never empty.
struct BranchLinkEntry {
  std::string branch;
  WorkItemIds ids;
  bool operator==(const BranchLinkEntry&) const = default;
};

// The branch link entries among config pairs, one per branch, in the order of
// each branch's first value with a good id: the ids of all its values, in
// order, each once (as read_branch_links reads them). Values that hold no
// good id add nothing.
std::vector<BranchLinkEntry> branch_links(const std::vector<std::pair<std::string, std::string>>& pairs);

// Every branch's links, in git's output order ("git config --get-regexp"), read
// as read_branch_links reads one branch's: none when git finds no entry (also
// outside a repository); a git that fails otherwise is an Error.
Result<std::vector<BranchLinkEntry>> read_all_branch_links(const AppContext& ctx);

// One row per id, in id order: the fetched work item's title, type and state,
// or none of them when it was not fetched (deleted, no access).
std::vector<WorkItemRef> collect_linked_items(const WorkItemIds& ids, const std::vector<WorkItem>& items);

// ---- link and unlink ----

// The current branch's links after link or unlink.
struct BranchLinks {
  std::string branch;
  std::vector<WorkItemRef> work_items;  // in stored order
  WorkItemIds removed;                  // what unlink took off; empty for link
};

// {"branch", "workItems", "removed" (only when something was removed)}.
Json branch_links_to_json(const BranchLinks& links);
// "Removed: #4" (when something was removed), "Branch: NAME", then the work
// item table or "No work items linked.".
std::string print_branch_links(const BranchLinks& links, bool color);

// Every text read with parse_id, repeats dropped; one bad text fails the whole
// list with "user" "Not work item ids: {all texts joined by blanks}".
Result<WorkItemIds> parse_work_item_ids(const std::vector<std::string>& texts);
// "#3, #14"; the empty text for no ids.
std::string join_ids(const WorkItemIds& ids);

// Links the work items to the current branch after checking that each new one
// exists; also used by `wi create --link` with the new id as the only text.
Result<BranchLinks> link_command(const AppContext& ctx, const std::vector<std::string>& texts);

// ---- the command bodies ----

Result<CommandOutput> link_command(const cli::Link& args, const AppContext& ctx);
Result<CommandOutput> unlink_command(const cli::Unlink& args, const AppContext& ctx);
Result<CommandOutput> list_command(const cli::List& args, const AppContext& ctx);

}  // namespace zelk
