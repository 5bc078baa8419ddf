/*
 * Implements the link, unlink and list commands over the branch link store that link.hpp
 * describes, in git configuration. link reads the stored ids, merges in the new ones, fetches the
 * work items to check the new ones exist, then writes under change_branch_links, merging again
 * with what is stored at that moment. unlink splits the stored ids into removed and kept inside
 * the same locked change, and refuses when a value outside the repository's own configuration
 * would keep a link. list joins every branch's entry with its head commit date and shows the rows
 * newest first.
 */
#include "commands/link.hpp"

#include "ado/client.hpp"
#include "ado/git.hpp"
#include "ado/operations.hpp"
#include "ado/repo.hpp"
#include "commands/common.hpp"
#include "text.hpp"
#include "urls.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace zelk {

namespace {

// Linear search; it keeps first-seen order when building id lists without duplicates.
bool contains(const WorkItemIds& ids, std::uint64_t id) { return std::ranges::find(ids, id) != ids.end(); }

// The repository context and the current branch, which link and unlink both need.
struct BranchContext {
  RepoContext repo;
  std::string branch;
};

// The branch is copied into its own local before repo is moved into the result. With no branch
// reported, the error is wrapped by needs_clone_error.
Result<BranchContext> current_branch(const AppContext& ctx) {
  auto repo = ZELK_TRY(resolve_repo_context(ctx, RepoHint{}));
  if (!repo.branch) return std::unexpected(needs_clone_error(repo, not_on_a_branch_error()));
  std::string branch = *repo.branch;
  return BranchContext{std::move(repo), std::move(branch)};
}

CommandOutput branch_links_output(const BranchLinks& links, const AppContext& ctx) {
  CommandOutput out;
  out.text = print_branch_links(links, ctx.color);
  out.json = branch_links_to_json(links);
  return out;
}

// One row of `list`.
struct ListedBranch {
  std::string branch;
  std::optional<std::string> last_commit;
  std::vector<WorkItemRef> work_items;
};

Json listed_branch_to_json(const ListedBranch& row) {
  Json items = Json::array();
  for (const auto& ref : row.work_items) items.push_back(work_item_ref_to_json(ref));
  Json out = Json::object();
  out["branch"] = row.branch;
  out["lastCommit"] = row.last_commit ? Json(*row.last_commit) : Json(nullptr);
  out["workItems"] = std::move(items);
  return out;
}

// Rows with a date first, greater date text first (byte order; a longer text
// beats its own beginning); ties and undated rows keep their order.
void sort_branches_recent_first(std::vector<ListedBranch>& rows) {
  // Dated rows compare by their date text, greater first. A dated row goes before an undated one.
  // Two undated rows compare false both ways, so stable_sort keeps their order.
  std::ranges::stable_sort(rows, [](const ListedBranch& a, const ListedBranch& b) {
    if (a.last_commit && b.last_commit) return *a.last_commit > *b.last_commit;
    return a.last_commit.has_value() && !b.last_commit.has_value();
  });
}

}  // namespace

// Every text is read before failing, and the message lists all texts, not only the bad ones.
// Repeats keep their first place: {"5","3","5"} gives {5,3}.
Result<WorkItemIds> parse_work_item_ids(const std::vector<std::string>& texts) {
  WorkItemIds ids;
  bool bad = false;
  for (const auto& text : texts) {
    auto id = parse_id(text);
    if (!id) bad = true;
    else if (!contains(ids, *id)) ids.push_back(*id);
  }
  if (bad) return fail(ErrorKind::user, fmt::format("Not work item ids: {}", fmt::join(texts, " ")));
  return ids;
}

std::string join_ids(const WorkItemIds& ids) {
  std::string out;
  for (auto id : ids) {
    if (!out.empty()) out += ", ";
    out += fmt::format("#{}", id);
  }
  return out;
}

Json branch_links_to_json(const BranchLinks& links) {
  Json items = Json::array();
  for (const auto& ref : links.work_items) items.push_back(work_item_ref_to_json(ref));
  Json out = Json::object();
  out["branch"] = links.branch;
  out["workItems"] = std::move(items);
  // Link passes an empty removed list, so its JSON has no "removed" key.
  if (!links.removed.empty()) out["removed"] = links.removed;
  return out;
}

std::string print_branch_links(const BranchLinks& links, bool color) {
  std::vector<std::string> lines;
  if (!links.removed.empty()) lines.push_back(styled(color, "1", "Removed:") + " " + join_ids(links.removed));
  lines.push_back(styled(color, "1", "Branch:") + " " + safe_line(links.branch));
  if (links.work_items.empty()) lines.push_back(dim(color, "No work items linked."));
  else lines.push_back(work_item_table(links.work_items));
  return join_lines(lines);
}

Result<BranchLinks> link_command(const AppContext& ctx, const std::vector<std::string>& texts) {
  auto ids = ZELK_TRY(parse_work_item_ids(texts));
  auto here = ZELK_TRY(current_branch(ctx));
  // Checked once before the network, and again under the lock when written.
  auto stored = ZELK_TRY(read_stored_links(ctx, here.branch, false));

  // The base order is kept and requested ids are appended only if absent: base {12,7} with ids
  // {7,300} gives {12,7,300}.
  auto merge = [&](const WorkItemIds& base) {
    WorkItemIds merged = base;
    for (auto id : ids) {
      if (!contains(merged, id)) merged.push_back(id);
    }
    return merged;
  };
  WorkItemIds merged = merge(stored.ids);
  // The size limit is checked before any fetch, so an entry too long to store costs no network
  // call.
  ZELK_TRY(links_fit(here.branch, merged));
  const Client client = new_client(here.repo.org_url, ctx.backend);
  // All merged ids are fetched, not only the new ones, because the output table needs every title.
  auto fetched = ZELK_TRY(fetch_work_items(client, merged));

  // Only the ids the user named must exist; an already stored id that was not fetched (deleted, no
  // access) does not fail the link.
  WorkItemIds missing;
  for (auto id : ids) {
    if (std::ranges::find(fetched, id, &WorkItem::id) == fetched.end()) missing.push_back(id);
  }
  if (!missing.empty()) return fail(ErrorKind::not_found, "Not found: " + join_ids(missing));

  // What another change stored meanwhile is kept.
  ZELK_TRY(change_branch_links(ctx, here.branch, false, [&](const StoredLinks& now) -> Result<WorkItemIds> {
    // Merging with the ids read under the lock keeps ids another change stored after the first
    // read.
    merged = merge(now.ids);
    return merged;
  }));
  // Ids that appeared between the first read and the locked one were never fetched; they are
  // fetched now so the table shows their titles.
  WorkItemIds unseen;
  for (auto id : merged) {
    if (!contains(stored.ids, id) && !contains(ids, id)) unseen.push_back(id);
  }
  if (!unseen.empty()) {
    auto more = ZELK_TRY(fetch_work_items(client, unseen));
    fetched.insert(fetched.end(), more.begin(), more.end());
  }
  return BranchLinks{here.branch, collect_linked_items(merged, fetched), {}};
}

Result<CommandOutput> link_command(const cli::Link& args, const AppContext& ctx) {
  auto links = ZELK_TRY(link_command(ctx, args.ids));
  return branch_links_output(links, ctx);
}

Result<CommandOutput> unlink_command(const cli::Unlink& args, const AppContext& ctx) {
  // This is true when both --all and ids are given, or neither is.
  if (args.all == !args.ids.empty()) return fail(ErrorKind::user, "Pass the ids to unlink, or --all.");
  auto ids = ZELK_TRY(parse_work_item_ids(args.ids));
  auto here = ZELK_TRY(current_branch(ctx));

  WorkItemIds removed;
  WorkItemIds kept;
  // --all removes the whole entry, also a value that cannot be read whole.
  ZELK_TRY(change_branch_links(ctx, here.branch, args.all, [&](const StoredLinks& stored) -> Result<WorkItemIds> {
    // Both lists are cleared at the start, so each call of the decision builds them from the
    // stored ids it is given.
    removed.clear();
    kept.clear();
    for (auto id : stored.ids) {
      if (args.all || contains(ids, id)) removed.push_back(id);
      else kept.push_back(id);
    }
    // A value with any non-blank text counts. This lets --all remove an entry whose values hold no
    // readable id.
    const bool anything_stored = std::ranges::any_of(
        stored.values, [](const StoredLinkValue& v) { return !trim_white_space(v.value).empty(); });
    // Nothing to remove fails as not_found, except for --all when some value has text.
    if (removed.empty() && !(args.all && anything_stored)) {
      return fail(ErrorKind::not_found, fmt::format("None of those are linked to \"{}\".", here.branch),
                  {"Linked: " + (stored.ids.empty() ? std::string("nothing") : join_ids(stored.ids))});
    }
    // Only the repository's own configuration is written; a link kept anywhere
    // else would stay, so nothing is changed and the user is told where it is.
    for (const auto& value : stored.values) {
      if (value.scope == "local") continue;
      // Collects the ids being removed that this value holds. With --all, any text in a non-local
      // value also fails. The message names those ids, else all removed ids, else "its links".
      WorkItemIds there;
      for (auto id : parse_id_list(value.value)) {
        if (contains(removed, id)) there.push_back(id);
      }
      if (!there.empty() || (args.all && !trim_white_space(value.value).empty()))
        return fail(ErrorKind::user,
                    fmt::format("Could not unlink {} from \"{}\": the link is kept in {}, which zelk doesn't change.",
                                !there.empty() ? join_ids(there) : !removed.empty() ? join_ids(removed) : "its links",
                                here.branch,
                                describe_origin(value)),
                    {removal_hint(value, here.branch)});
    }
    // kept becomes the stored ids; an empty list removes the repository's own value.
    return kept;
  }));

  const Client client = new_client(here.repo.org_url, ctx.backend);
  // Only the kept ids are fetched, after the write succeeded.
  auto fetched = ZELK_TRY(fetch_work_items(client, kept));
  BranchLinks links{here.branch, collect_linked_items(kept, fetched), std::move(removed)};
  return branch_links_output(links, ctx);
}

Result<CommandOutput> list_command(const cli::List&, const AppContext& ctx) {
  auto entries = ZELK_TRY(read_all_branch_links(ctx));
  // Each line is the short branch name, a tab, and the strict ISO committer date. A branch with
  // links but no local head gets no date and sorts last.
  auto heads = ZELK_TRY(git_stdout(ctx, {"for-each-ref", "--format=%(refname:short)%09%(committerdate:iso-strict)", "refs/heads/"}));
  auto repo = ZELK_TRY(resolve_repo_context(ctx, RepoHint{}));

  // The union of every entry's ids, fetched in one call.
  WorkItemIds all_ids;
  for (const auto& entry : entries) {
    for (auto id : entry.ids) {
      if (!contains(all_ids, id)) all_ids.push_back(id);
    }
  }
  const Client client = new_client(repo.org_url, ctx.backend);
  auto fetched = ZELK_TRY(fetch_work_items(client, all_ids));

  const auto dates = split_tab_lines(heads.value_or(""));
  std::vector<ListedBranch> rows;
  rows.reserve(entries.size());
  for (const auto& entry : entries) {
    ListedBranch row{entry.branch, std::nullopt, collect_linked_items(entry.ids, fetched)};
    auto head = std::ranges::find(dates, entry.branch, &std::pair<std::string, std::string>::first);
    if (head != dates.end()) row.last_commit = head->second;
    rows.push_back(std::move(row));
  }
  sort_branches_recent_first(rows);

  CommandOutput out;
  Json branches = Json::array();
  for (const auto& row : rows) branches.push_back(listed_branch_to_json(row));
  // The JSON has a "branches" array even when it is empty.
  out.json = Json::object();
  (*out.json)["branches"] = std::move(branches);
  if (rows.empty()) {
    out.text = dim(ctx.color, "No branches are linked to work items — see `zelk link`.");
    return out;
  }
  std::vector<std::vector<std::string>> cells;
  for (const auto& row : rows) {
    // front() relies on every entry having at least one id, as branch_links produces them, and on
    // collect_linked_items giving one row per id.
    const WorkItemRef& first = row.work_items.front();
    const std::size_t more = row.work_items.size() - 1;
    // A title that was not fetched shows "?". The last column counts further items, for example
    // "+2" for three linked items.
    cells.push_back({safe_line(row.branch), fmt::format("#{}", first.id), safe_line(first.title.value_or("?")),
                     more > 0 ? fmt::format("+{}", more) : std::string()});
  }
  out.text = render_table({"Branch", "Work item", "Title", ""}, cells);
  return out;
}

}  // namespace zelk
