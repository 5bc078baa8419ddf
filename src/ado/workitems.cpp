/*
 * Loads Azure DevOps work items by id and by WIQL query. fetch_work_items removes duplicate ids
 * and splits them into chunks of kWorkItemChunk. On parallel threads it posts each chunk with
 * fetch_work_item_batch and reads the answer with work_items_of_batch, which charges the records'
 * memory against a budget. The pieces are merged back into the order the ids were first given.
 * query_work_items gets ids from a query and then goes the same way; wiql_clause builds quoted
 * conditions for such queries.
 */
#include "ado/operations.hpp"

#include "par.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

namespace zelk {

namespace {

// The most work items a WIQL query answers with.
constexpr std::size_t kWiqlTop = 1000;

// A text's block of its own, when it outgrows the short-string buffer.
std::size_t text_bytes(const std::string& text) { return text.capacity() > 15 ? text.capacity() + 1 + 16 : 0; }

// What a work item record takes: its slot and its texts.
std::size_t record_cost(const WorkItem& item) {
  // Counts the record's slot, the url, each present optional text, the body's section slots and
  // each section's label and text. A string of capacity 40 adds 57 bytes; one of capacity 15 or
  // less adds none.
  std::size_t cost = sizeof(WorkItem) + text_bytes(item.url) + item.body.capacity() * sizeof(TextSection);
  for (const auto* text : {&item.title, &item.type, &item.state, &item.project, &item.assigned_to, &item.area_path,
                           &item.iteration_path})
    if (*text) cost += text_bytes(**text);
  for (const TextSection& section : item.body) cost += text_bytes(section.label) + text_bytes(section.text);
  return cost;
}

}  // namespace

// The fields every batch request asks for.
const std::vector<std::string> kWorkItemFields = {
    "System.Title",         "System.WorkItemType",
    "System.State",         "System.TeamProject",
    "System.AssignedTo",    "System.AreaPath",
    "System.IterationPath", "System.Parent",
    "System.Description",   "Microsoft.VSTS.Common.AcceptanceCriteria",
    "Microsoft.VSTS.TCM.ReproSteps",
};

// "main" becomes "refs/heads/main"; a name already starting with "refs/", such as "refs/tags/v1",
// is kept as is.
std::string branch_ref(std::string_view branch) {
  if (branch.starts_with("refs/")) return std::string(branch);
  return "refs/heads/" + std::string(branch);
}

Result<JsonAnswer> fetch_work_item_batch(const Client& client, const std::vector<std::uint64_t>& ids) {
  Json body = Json::object();
  body["ids"] = ids;
  body["fields"] = kWorkItemFields;
  body["errorPolicy"] = "omit";
  return request_json_answer(client, HttpMethod::POST, "_apis/wit/workitemsbatch", {}, JsonBody{std::move(body)});
}

Result<std::vector<WorkItem>> work_items_of_batch(const JsonAnswer& answer, const std::vector<std::uint64_t>& ids,
                                                  std::string_view org_url, std::size_t budget) {
  std::vector<WorkItem> read;
  const Json& value = json_member(answer.value, "value");
  if (!value.is_array()) return read;
  // Each requested id is read at most once: null elements, repeated ids and ids not asked for are
  // skipped, and reading stops once every id has been found.
  std::unordered_set<std::uint64_t> wanted(ids.begin(), ids.end());
  read.reserve(std::min(wanted.size(), value.size()));
  // The cost starts with the answer's own cost and the reserved slots. Each record then adds only
  // its texts, since its slot is already counted; going over the budget fails with
  // answer_too_large.
  std::size_t cost = answer.cost + read.capacity() * sizeof(WorkItem);
  for (const Json& element : value) {
    if (wanted.empty()) break;
    if (element.is_null()) continue;
    // An element without a usable id is work item 0, as the record reader has it.
    if (wanted.erase(whole_number(json_member(element, "id")).value_or(0)) == 0) continue;
    read.push_back(work_item_from_json(element, org_url));
    cost += record_cost(read.back()) - sizeof(WorkItem);
    if (cost > budget) return std::unexpected(answer_too_large(answer.body_bytes, cost));
  }
  return read;
}

Result<std::vector<WorkItem>> fetch_work_items(const Client& client, const std::vector<std::uint64_t>& ids) {
  std::vector<std::uint64_t> distinct;
  distinct.reserve(ids.size());
  {
    // Keeps the first occurrence of each id, in order: [5, 3, 5] becomes [5, 3].
    std::unordered_set<std::uint64_t> seen;
    for (auto id : ids) {
      if (seen.insert(id).second) distinct.push_back(id);
    }
  }
  if (distinct.empty()) return std::vector<WorkItem>{};

  std::vector<std::vector<std::uint64_t>> chunks;
  for (std::size_t start = 0; start < distinct.size(); start += kWorkItemChunk) {
    const auto end = std::min(distinct.size(), start + kWorkItemChunk);
    chunks.emplace_back(distinct.begin() + static_cast<std::ptrdiff_t>(start),
                        distinct.begin() + static_cast<std::ptrdiff_t>(end));
  }
  // Each answer is read into records on its own thread, so that no answer's
  // JSON outlives its piece.
  auto answers = parallel_map(chunks, [&client](const std::vector<std::uint64_t>& chunk) -> Result<std::vector<WorkItem>> {
    auto answer = ZELK_TRY(fetch_work_item_batch(client, chunk));
    ReleaseOnUnwind guard(answer.value);
    return work_items_of_batch(answer, chunk, client.org_url);
  });

  std::vector<std::vector<WorkItem>> pieces;
  pieces.reserve(answers.size());
  // Checked in chunk order, so the error of the first failing chunk is returned even when later
  // chunks succeeded.
  for (auto& answer : answers) pieces.push_back(ZELK_TRY(std::move(answer)));
  // Every work item that came back, by id.
  std::unordered_map<std::uint64_t, WorkItem> pool;
  for (auto& piece : pieces) {
    // try_emplace keeps the first record for an id that shows up in more than one piece.
    for (WorkItem& item : piece) pool.try_emplace(item.id, std::move(item));
  }
  std::vector<WorkItem> items;
  items.reserve(std::min(pool.size(), distinct.size()));
  // Rebuilds the first-given order; an id with no record that came back is left out.
  for (auto id : distinct) {
    auto it = pool.find(id);
    if (it == pool.end()) continue;
    items.push_back(std::move(it->second));
    pool.erase(it);
  }
  return items;
}

Result<std::vector<WorkItem>> query_work_items(const Client& client, std::string_view wiql) {
  Json body = Json::object();
  body["query"] = wiql;
  auto answer = ZELK_TRY(request_json(client, HttpMethod::POST, "_apis/wit/wiql", {{"$top", std::to_string(kWiqlTop)}},
                                      JsonBody{std::move(body)}));
  // The query asks for at most kWiqlTop work items; an answer that holds more
  // is cut there, so that it costs at most five batch requests.
  std::vector<std::uint64_t> ids;
  std::unordered_set<std::uint64_t> seen;
  if (const Json& items = json_member(answer, "workItems"); items.is_array()) {
    for (const Json& item : items) {
      auto id = whole_number(json_member(item, "id"));
      // Ids that are missing, not whole numbers or repeated are skipped, and no more than kWiqlTop
      // are kept.
      if (!id || !seen.insert(*id).second) continue;
      ids.push_back(*id);
      if (ids.size() == kWiqlTop) break;
    }
  }
  return fetch_work_items(client, ids);
}

Result<WorkItem> get_work_item(const Client& client, std::uint64_t id) {
  auto items = ZELK_TRY(fetch_work_items(client, {id}));
  // fetch_work_items leaves out ids that did not come back, so an empty list means the item was
  // not found.
  if (items.empty()) return fail(ErrorKind::not_found, fmt::format("Work item #{} was not found.", id));
  return std::move(items.front());
}

// Gives none when there is no value. Otherwise each single quote is doubled: field "State", op
// "=", value O'Brien gives [System.State] = 'O''Brien'.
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
