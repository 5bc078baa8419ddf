// Work item commands: view, wi view, wi search, wi create and bug, and where a
// new work item goes (area and iteration).
#pragma once

#include "ado/client.hpp"
#include "ado/records.hpp"
#include "app.hpp"
#include "cli/commands.hpp"
#include "error.hpp"
#include "json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk {

// ---- the command bodies ----

Result<CommandOutput> view_command(const cli::ViewAny& args, const AppContext& ctx);
Result<CommandOutput> wi_command(const cli::WiCommand& args, const AppContext& ctx);
Result<CommandOutput> bug_command(const cli::Bug& args, const AppContext& ctx);

// ---- wi search ----

// "me" with any leading "@" removed, in any letter case: the signed-in user.
bool is_me(std::string_view assignee);
// The WIQL text of a search in `project`: conditions for project, title, state,
// type, tag and assignee (in that order, absent options left out), newest change first.
std::string wi_search_query(std::string_view project, const cli::wi::Search& args);
// Runs the search in the current project; text: the work item table or "Nothing
// matched."; JSON: {"items": [WorkItemRef...]}.
Result<CommandOutput> wi_search(const AppContext& ctx, const cli::wi::Search& args);

// ---- placement of a new work item ----

struct Place {
  std::string area;
  std::string iteration;
  std::optional<std::string> team;    // the team whose settings were looked up
  std::vector<std::string> warnings;  // the missing-sprint note
};

// The area and iteration of a new work item: copied from --like, given by --area
// and --iteration, or the team's default area and current sprint. The team is
// --team, else git config "zelk.team", else the project's only team, else the
// picker's choice (then remembered in "zelk.team").
Result<Place> resolve_place(const AppContext& ctx, const Client& client, const std::string& project,
                            const cli::PlaceArgs& place);
// The team's current sprint path; none without a sprint, and none at once
// (no request) when --iteration is given.
Result<std::optional<std::string>> current_iteration(const Client& client, const std::string& project,
                                                     const std::string& team, const cli::PlaceArgs& place);
// Adds the missing-sprint warning and returns the project's root iteration (the project name).
std::string warn_no_current_sprint(std::vector<std::string>& warnings, const std::string& team,
                                   const std::string& project);
// The error with "Pass --area <path>." added as its last hint.
Error hint_pass_area(Error error);

// ---- wi create and bug ----

struct CreatedWorkItem {
  WorkItem work_item;
  std::optional<std::string> team;
  std::vector<std::string> warnings;
  std::optional<std::string> linked;  // the branch linked with --link
};

using FieldValues = std::vector<std::pair<std::string, std::optional<std::string>>>;
// One {"op": "add", "path": "/fields/<name>", "value": text} per present value, in order.
Json work_item_patch_ops(const FieldValues& fields);
// The "Found in: <a href=...>" HTML for FILE[:LINE] at the current commit.
Result<std::string> found_in_link(const AppContext& ctx, const std::string& at);
// Files the work item (one JSON-patch POST), then links it with --link.
Result<CreatedWorkItem> wi_create(const AppContext& ctx, const std::string& type, const cli::CreateArgs& args);
// wi_create with its text, JSON (the work item's keys, "team", "warnings", "linked") and --web URL.
Result<CommandOutput> wi_create_command(const AppContext& ctx, const std::string& type,
                                        const cli::CreateArgs& args);

// ---- view and wi view ----

// The work items whose parent is `id`, in the query's order.
Result<std::vector<WorkItem>> child_ids(const Client& client, std::uint64_t id);
// The work item named by an id ("42", "#42") or a work item link, with its parent and children.
Result<WorkItemView> fetch_work_item_view(const AppContext& ctx, const std::string& text);
std::string print_work_item_view(const WorkItemView& view, bool color, bool full);
// The JSON of the same view: the work item's keys, then "parent" and "children".
Json work_item_view_to_json(const WorkItemView& view);
// The work item and the pull request halves of `view`; JSON starts with "kind".
Result<CommandOutput> view_work_item(const AppContext& ctx, const std::string& text, bool full, bool web);
Result<CommandOutput> view_pull_request(const AppContext& ctx, const std::string& text, bool full, bool web);

}  // namespace zelk
