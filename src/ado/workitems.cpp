#include "ado/operations.hpp"

#include <fmt/format.h>

namespace zelk {

const std::vector<std::string> WORK_ITEM_FIELDS = {
    "System.Title",         "System.WorkItemType",
    "System.State",         "System.TeamProject",
    "System.AssignedTo",    "System.AreaPath",
    "System.IterationPath", "System.Parent",
    "System.Description",   "Microsoft.VSTS.Common.AcceptanceCriteria",
    "Microsoft.VSTS.TCM.ReproSteps",
};

std::string branch_ref(std::string_view branch) {
  if (branch.starts_with("refs/")) return std::string(branch);
  return "refs/heads/" + std::string(branch);
}

Result<Json> fetch_work_item_batch(const Client& client, const std::vector<std::uint64_t>& ids) {
  Json body = Json::object();
  body["ids"] = ids;
  body["fields"] = WORK_ITEM_FIELDS;
  body["errorPolicy"] = "omit";
  return request_json(client, HttpMethod::POST, "_apis/wit/workitemsbatch", {}, JsonBody{std::move(body)});
}

Result<std::vector<WorkItem>> query_work_items(const Client& client, std::string_view wiql) {
  Json body = Json::object();
  body["query"] = wiql;
  auto answer =
      request_json(client, HttpMethod::POST, "_apis/wit/wiql", {{"$top", "1000"}}, JsonBody{std::move(body)});
  if (!answer) return std::unexpected(std::move(answer.error()));
  std::vector<std::uint64_t> ids;
  if (const Json& items = json_member(*answer, "workItems"); items.is_array()) {
    for (const Json& item : items) {
      if (auto id = whole_number(json_member(item, "id"))) ids.push_back(*id);
    }
  }
  return fetch_work_items(client, ids);
}

Result<WorkItem> get_work_item(const Client& client, std::uint64_t id) {
  auto items = fetch_work_items(client, {id});
  if (!items) return std::unexpected(std::move(items.error()));
  if (items->empty()) return fail(ErrorKind::not_found, fmt::format("Work item #{} was not found.", id));
  return std::move(items->front());
}

std::optional<std::string> wiql_clause(std::string_view field, std::string_view op,
                                       const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string quoted;
  quoted.reserve(value->size() + 2);
  quoted += '\'';
  for (char c : *value) {
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  quoted += '\'';
  return fmt::format("[System.{}] {} {}", field, op, quoted);
}

}  // namespace zelk
