/*
 * Runs the work item commands and the generic view. Search turns its options into a WIQL query and
 * renders the matching rows. Viewing resolves an id or link to the repo context, fetches the item,
 * then gets its parent and children on two threads. view_command tries a bare id as a work item
 * first and as a pull request only when that is not found. wi_command dispatches the subcommand
 * variant, and create goes to wi_create_command. Every path resolves the repo context first, then
 * builds a Client from its org_url and ctx.backend.
 */
#include "commands/wi.hpp"

#include "ado/git.hpp"
#include "ado/operations.hpp"
#include "ado/repo.hpp"
#include "commands/pr.hpp"
#include "commands/common.hpp"
#include "overloaded.hpp"
#include "par.hpp"
#include "text.hpp"
#include "urls.hpp"

#include <fmt/format.h>

namespace zelk {

namespace {

// {"kind": kind} followed by every key of `object`.
Json with_kind(const char* kind, const Json& object) {
  Json out = Json::object();
  out["kind"] = kind;
  // Keys are copied after "kind" is set, so a "kind" key already in `object` replaces the one set
  // above.
  for (const auto& [key, value] : object.items()) out[key] = value;
  return out;
}

// Used by both wi view and the generic view; view_work_item later wraps the JSON built here with
// "kind". The URL is set only with --web.
CommandOutput work_item_view_output(const WorkItemView& view, const AppContext& ctx, bool full, bool web) {
  CommandOutput out;
  out.text = print_work_item_view(view, ctx.color, full);
  out.json = work_item_view_to_json(view);
  if (web) out.url = view.item.url;
  return out;
}

std::string_view without_leading_ats(std::string_view text) {
  while (text.starts_with('@')) text.remove_prefix(1);
  return text;
}

}  // namespace

// ---- wi search ----

bool is_me(std::string_view assignee) { return ascii_lower(without_leading_ats(assignee)) == "me"; }

std::string wi_search_query(std::string_view project, const cli::wi::Search& args) {
  std::vector<std::string> conditions;
  // The project condition is always first, so `conditions`, and with it the WHERE text, is never
  // empty.
  conditions.push_back(*wiql_clause("TeamProject", "=", std::string(project)));
  for (auto clause : {wiql_clause("Title", "CONTAINS", args.query), wiql_clause("State", "=", args.state),
                      wiql_clause("WorkItemType", "=", args.kind), wiql_clause("Tags", "CONTAINS", args.tag)}) {
    // A clause that wiql_clause gives none for, such as one for an absent option, is left out.
    if (clause) conditions.push_back(std::move(*clause));
  }
  if (args.assignee) {
    // The @Me macro is written as is rather than quoted as a name; for example "@@ME" loses its
    // "@"s, lowers to "me" and takes this branch.
    if (is_me(*args.assignee)) conditions.emplace_back("[System.AssignedTo] = @Me");
    else conditions.push_back(*wiql_clause("AssignedTo", "=", args.assignee));
  }
  std::string where;
  for (const auto& condition : conditions) {
    // Conditions are joined with AND; project plus --state gives "<project clause> AND <state
    // clause>".
    if (!where.empty()) where += " AND ";
    where += condition;
  }
  // Only ids are selected and the newest change comes first.
  return fmt::format("SELECT [System.Id] FROM WorkItems WHERE {} ORDER BY [System.ChangedDate] DESC", where);
}

Result<CommandOutput> wi_search(const AppContext& ctx, const cli::wi::Search& args) {
  auto repo = ZELK_TRY(resolve_repo_context(ctx, RepoHint{}));
  auto items = ZELK_TRY(query_work_items(new_client(repo.org_url, ctx.backend), wi_search_query(repo.project, args)));
  // Rows are built from the queried items, in the query's order.
  const auto rows = work_item_refs(items);

  CommandOutput out;
  out.text = rows.empty() ? dim(ctx.color, "Nothing matched.") : work_item_table(rows);
  Json list = Json::array();
  for (const auto& row : rows) list.push_back(work_item_ref_to_json(row));
  // The JSON always has "items", even when it is an empty array.
  out.json = Json::object();
  (*out.json)["items"] = std::move(list);
  return out;
}

// ---- view and wi view ----

Result<std::vector<WorkItem>> child_ids(const Client& client, std::uint64_t id) {
  // Selects by the parent field and returns the work items themselves, not bare ids.
  return query_work_items(client, fmt::format("SELECT [System.Id] FROM WorkItems WHERE [System.Parent] = {}", id));
}

Result<WorkItemView> fetch_work_item_view(const AppContext& ctx, const std::string& text) {
  RepoHint hint;
  // 0 is only a starting value: each branch below either sets `id` or returns.
  std::uint64_t id = 0;
  // A link also carries its org and project into the hint for resolve_repo_context; a plain id
  // leaves the hint empty.
  if (auto link = parse_work_item_link(text)) {
    hint.org = std::move(link->org);
    hint.project = std::move(link->project);
    id = link->id;
  } else if (auto plain = parse_id(text)) {
    id = *plain;
  } else {
    return fail(ErrorKind::user, fmt::format("\"{}\" isn't a work item id or link.", text));
  }
  auto repo = ZELK_TRY(resolve_repo_context(ctx, hint));
  const Client client = new_client(repo.org_url, ctx.backend);
  // The item is fetched before the join because the parent task reads its parent_id.
  auto item = ZELK_TRY(get_work_item(client, id));

  // The children on a scoped thread, the parent on this one.
  auto [children, parent] = join([&] { return child_ids(client, id); },
                                 [&]() -> Result<std::vector<WorkItem>> {
                                   // With no parent, no request is made and the list is empty.
                                   if (!item.parent_id) return std::vector<WorkItem>{};
                                   return fetch_work_items(client, {*item.parent_id});
                                 });
  // The parent's result is checked first, so when both tasks fail its error is the one returned.
  auto parents = ZELK_TRY(std::move(parent));
  auto found_children = ZELK_TRY(std::move(children));

  WorkItemView view;
  view.item = std::move(item);
  // Only the first ref is used as the parent.
  if (!parents.empty()) view.parent = work_item_refs(parents).front();
  view.children = work_item_refs(found_children);
  return view;
}

std::string print_work_item_view(const WorkItemView& view, bool color, bool full) {
  const WorkItem& item = view.item;
  std::vector<std::string> lines;
  lines.push_back(fmt::format("{} {}", styled(color, "1", fmt::format("#{}", item.id)),
                              safe_line(item.title.value_or("?"))));
  // A line such as "Bug · Active · unassigned", with "?" for a missing type or state.
  lines.push_back(dim(color, safe_line(fmt::format("{} · {} · {}", item.type.value_or("?"), item.state.value_or("?"),
                                                   item.assigned_to ? "assigned to " + *item.assigned_to
                                                                    : "unassigned"))));
  lines.emplace_back();
  lines.push_back("Area:      " + safe_line(item.area_path.value_or("?")));
  lines.push_back("Iteration: " + safe_line(item.iteration_path.value_or("?")));
  if (view.parent) {
    lines.push_back(fmt::format("Parent:    #{} {} {}", view.parent->id,
                                dim(color, safe_line(fmt::format("[{}]", view.parent->type.value_or("?")))),
                                safe_line(view.parent->title.value_or("?"))));
  }
  lines.emplace_back();
  lines.push_back(dim(color, safe_line(item.url)));
  for (const auto& section : item.body) {
    lines.emplace_back();
    lines.push_back(styled(color, "1", section.label));
    if (full) {
      lines.push_back(safe_text(section.text));
      continue;
    }
    // Each section is cut at 800 characters unless --full is given, with a note when text was
    // dropped.
    auto cut = truncate_chars(section.text, 800);
    lines.push_back(safe_text(cut.text));
    if (cut.truncated) lines.push_back(dim(color, "  … truncated — --full for the rest"));
  }
  if (!view.children.empty()) {
    lines.emplace_back();
    lines.push_back(styled(color, "1", fmt::format("Children ({})", view.children.size())));
    lines.push_back(work_item_table(view.children));
  }
  return join_lines(lines);
}

Json work_item_view_to_json(const WorkItemView& view) {
  Json out = Json::object();
  // work_item_to_json fills `out` in place; "parent" is always present, null when there is none.
  work_item_to_json(view.item, out);
  out["parent"] = view.parent ? work_item_ref_to_json(*view.parent) : Json(nullptr);
  Json children = Json::array();
  for (const auto& child : view.children) children.push_back(work_item_ref_to_json(child));
  out["children"] = std::move(children);
  return out;
}

Result<CommandOutput> view_work_item(const AppContext& ctx, const std::string& text, bool full, bool web) {
  auto view = ZELK_TRY(fetch_work_item_view(ctx, text));
  CommandOutput out = work_item_view_output(view, ctx, full, web);
  // work_item_view_output always sets json, so the dereference holds.
  out.json = with_kind("work-item", *out.json);
  return out;
}

Result<CommandOutput> view_pull_request(const AppContext& ctx, const std::string& text, bool full, bool web) {
  auto resolved = ZELK_TRY(resolve_pr(ctx, text));
  auto view = ZELK_TRY(fetch_pr_view(resolved.pr, resolved.client));
  CommandOutput out;
  out.text = print_pr_view(view, ctx.color, full);
  out.json = with_kind("pull-request", pr_view_to_json(view));
  if (web) out.url = view.pr.url;
  return out;
}

// ---- the command bodies ----

Result<CommandOutput> view_command(const cli::ViewAny& args, const AppContext& ctx) {
  const std::string& text = args.id_or_url;
  // A link is routed by its form: one that parses as a work item link is viewed as a work item,
  // and every other link as a pull request.
  if (looks_like_link(text)) {
    if (parse_work_item_link(text)) return view_work_item(ctx, text, args.full, args.web);
    return view_pull_request(ctx, text, args.full, args.web);
  }
  // A bare id is tried as a work item first; any error other than not_found is returned as it is,
  // without trying a pull request.
  auto item = view_work_item(ctx, text, args.full, args.web);
  if (item || item.error().kind != ErrorKind::not_found) return item;
  auto pr = view_pull_request(ctx, text, args.full, args.web);
  if (pr || pr.error().kind != ErrorKind::not_found) return pr;
  // Reached only when both lookups report not_found.
  return fail(ErrorKind::not_found, fmt::format("{} is neither a work item nor a pull request.", text));
}

Result<CommandOutput> wi_command(const cli::WiCommand& args, const AppContext& ctx) {
  // Each subcommand alternative maps to its own body; create passes its kind as the work item
  // type.
  return std::visit(Overloaded{
                        [&](const cli::wi::View& view) -> Result<CommandOutput> {
                          auto found = ZELK_TRY(fetch_work_item_view(ctx, view.id_or_url));
                          return work_item_view_output(found, ctx, view.full, view.web);
                        },
                        [&](const cli::wi::Search& search) { return wi_search(ctx, search); },
                        [&](const cli::wi::Create& create) { return wi_create_command(ctx, create.kind, create.args); },
                    },
                    args);
}

Result<CommandOutput> bug_command(const cli::Bug& args, const AppContext& ctx) {
  // The type "Bug" makes description_field pick the repro-steps field for the body.
  return wi_create_command(ctx, "Bug", args.args);
}

}  // namespace zelk
