// The branch link store: work item ids per branch in git configuration.
#include "ado/git.hpp"
#include "commands/link.hpp"
#include "text.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace zelk {

namespace {

constexpr std::string_view KEY_PREFIX = "branch.";
constexpr std::string_view KEY_SUFFIX = ".zelk-workitems";

std::string joined_decimal(const WorkItemIds& ids) {
  std::string out;
  for (auto id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

}  // namespace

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
  return fmt::format("{}{}{}", KEY_PREFIX, branch, KEY_SUFFIX);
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
  auto value = git_stdout(ctx, {"config", "--get", branch_links_key(branch)});
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return WorkItemIds{};
  return parse_id_list(**value);
}

Status write_branch_links(const AppContext& ctx, const std::string& branch, const WorkItemIds& ids) {
  const std::string key = branch_links_key(branch);
  if (ids.empty()) {
    // Unsetting a key that is not there fails in git; that is no failure here.
    auto unset = git_stdout(ctx, {"config", "--unset", key});
    if (!unset) return std::unexpected(std::move(unset.error()));
    return {};
  }
  auto set = run_git_checked(ctx, {"config", key, joined_decimal(ids)});
  if (!set) return std::unexpected(std::move(set.error()));
  return {};
}

std::vector<std::pair<std::string, std::string>> config_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const auto blank = line.find(' ');
    if (blank != std::string_view::npos) pairs.emplace_back(line.substr(0, blank), line.substr(blank + 1));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pairs;
}

std::vector<BranchLinkEntry> branch_links(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<BranchLinkEntry> entries;
  for (const auto& [key, value] : pairs) {
    if (key.size() < KEY_PREFIX.size() + KEY_SUFFIX.size() || !key.starts_with(KEY_PREFIX) ||
        !key.ends_with(KEY_SUFFIX))
      continue;
    auto ids = parse_id_list(value);
    if (ids.empty()) continue;
    entries.push_back(BranchLinkEntry{
        key.substr(KEY_PREFIX.size(), key.size() - KEY_PREFIX.size() - KEY_SUFFIX.size()), std::move(ids)});
  }
  return entries;
}

Result<std::vector<BranchLinkEntry>> read_all_branch_links(const AppContext& ctx) {
  auto out = git_stdout(ctx, {"config", "--get-regexp", "^branch\\..*\\.zelk-workitems$"});
  if (!out) return std::unexpected(std::move(out.error()));
  if (!*out) return std::vector<BranchLinkEntry>{};
  return branch_links(config_pairs(**out));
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
