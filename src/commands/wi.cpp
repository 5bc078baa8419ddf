#include "commands/wi.hpp"

#include "ado/git.hpp"
#include "ado/operations.hpp"
#include "ado/repo.hpp"
#include "commands/misc.hpp"
#include "text.hpp"
#include "urls.hpp"

#include <fmt/format.h>

namespace zelk {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

std::string_view without_leading_ats(std::string_view text) {
  while (text.starts_with('@')) text.remove_prefix(1);
  return text;
}

}  // namespace

// ---- wi search ----

bool is_me(std::string_view assignee) { return ascii_lower(without_leading_ats(assignee)) == "me"; }

std::string wi_search_query(std::string_view project, const cli::wi::Search& args) {
  std::vector<std::string> conditions;
  conditions.push_back(*wiql_clause("TeamProject", "=", std::string(project)));
  for (auto clause : {wiql_clause("Title", "CONTAINS", args.query), wiql_clause("State", "=", args.state),
                      wiql_clause("WorkItemType", "=", args.kind), wiql_clause("Tags", "CONTAINS", args.tag)}) {
    if (clause) conditions.push_back(std::move(*clause));
  }
  if (args.assignee) {
    if (is_me(*args.assignee)) conditions.emplace_back("[System.AssignedTo] = @Me");
    else conditions.push_back(*wiql_clause("AssignedTo", "=", args.assignee));
  }
  std::string where;
  for (const auto& condition : conditions) {
    if (!where.empty()) where += " AND ";
    where += condition;
  }
  return fmt::format("SELECT [System.Id] FROM WorkItems WHERE {} ORDER BY [System.ChangedDate] DESC", where);
}

Result<CommandOutput> wi_search(const AppContext& ctx, const cli::wi::Search& args) {
  auto repo = resolve_repo_context(ctx, RepoHint{});
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto items = query_work_items(new_client(repo->org_url, ctx.backend), wi_search_query(repo->project, args));
  if (!items) return std::unexpected(std::move(items.error()));
  const auto rows = work_item_refs(*items);

  CommandOutput out;
  out.text = rows.empty() ? dim(ctx.color, "Nothing matched.") : work_item_table(rows);
  Json list = Json::array();
  for (const auto& row : rows) list.push_back(work_item_ref_to_json(row));
  out.json = Json::object();
  (*out.json)["items"] = std::move(list);
  return out;
}

// ---- the command bodies ----

Result<CommandOutput> view_command(const cli::ViewAny&, const AppContext&) { return not_built_yet({"view"}); }

Result<CommandOutput> wi_command(const cli::WiCommand& args, const AppContext& ctx) {
  return std::visit(Overloaded{
                        [&](const cli::wi::View&) -> Result<CommandOutput> { return not_built_yet({"wi", "view"}); },
                        [&](const cli::wi::Search& search) { return wi_search(ctx, search); },
                        [&](const cli::wi::Create&) -> Result<CommandOutput> {
                          return not_built_yet({"wi", "create"});
                        },
                    },
                    args);
}

Result<CommandOutput> bug_command(const cli::Bug&, const AppContext&) { return not_built_yet({"bug"}); }

}  // namespace zelk
