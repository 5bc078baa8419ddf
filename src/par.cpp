/*
 * Fetches the work items for a list of ids, in batches run side by side, and returns them in the
 * order each id was first asked for. The ids are deduplicated and cut into chunks of
 * WORK_ITEM_CHUNK, fetch_work_item_batch runs once per chunk under parallel_map, and the answers
 * are merged by id.
 */
#include "par.hpp"

#include "ado/operations.hpp"

#include <unordered_map>
#include <unordered_set>

namespace zelk {

Result<std::vector<WorkItem>> fetch_work_items(const Client& client, const std::vector<std::uint64_t>& ids) {
  std::vector<std::uint64_t> distinct;
  distinct.reserve(ids.size());
  {
    std::unordered_set<std::uint64_t> seen;
    for (auto id : ids) {
      // insert returns false for an id seen before, so each id keeps the place where it first
      // appears: ids 5, 3, 5 give 5, 3.
      if (seen.insert(id).second) distinct.push_back(id);
    }
  }
  // No ids means no request at all.
  if (distinct.empty()) return std::vector<WorkItem>{};

  std::vector<std::vector<std::uint64_t>> chunks;
  // Every chunk but possibly the last is full; the last holds the remainder.
  for (std::size_t start = 0; start < distinct.size(); start += WORK_ITEM_CHUNK) {
    const auto end = std::min(distinct.size(), start + WORK_ITEM_CHUNK);
    chunks.emplace_back(distinct.begin() + static_cast<std::ptrdiff_t>(start),
                        distinct.begin() + static_cast<std::ptrdiff_t>(end));
  }
  auto answers = parallel_map(chunks, [&client](const std::vector<std::uint64_t>& chunk) {
    return fetch_work_item_batch(client, chunk);
  });

  for (auto& answer : answers) {
    // Every chunk has run by now; the first failed one in chunk order decides the error.
    if (!answer) return std::unexpected(std::move(answer.error()));
  }
  // Every work item that came back, by id; the first of a repeated id wins.
  std::unordered_map<std::uint64_t, WorkItem> pool;
  for (const auto& answer : answers) {
    const Json& value = json_member(*answer, "value");
    if (!value.is_array()) continue;
    for (const Json& element : value) {
      if (element.is_null()) continue;
      WorkItem item = work_item_from_json(element, client.org_url);
      pool.try_emplace(item.id, std::move(item));
    }
  }
  std::vector<WorkItem> items;
  items.reserve(std::min(pool.size(), distinct.size()));
  for (auto id : distinct) {
    auto it = pool.find(id);
    // An id the service did not return is left out of the list.
    if (it == pool.end()) continue;
    items.push_back(std::move(it->second));
    pool.erase(it);
  }
  return items;
}

}  // namespace zelk
