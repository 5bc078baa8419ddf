// Records as the service sends them, one builder each, for the tests to script
// answers with. Each takes what tests vary and fills the rest with fixed values.
#pragma once

#include "json.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::testing {

// A work item: the type, state, title and project fields, and any other
// fields (which may also replace those).
inline Json work_item_json(std::uint64_t id, const std::string& title, const std::string& type = "Task",
                           const std::string& state = "Active", const Json& other_fields = Json::object()) {
  Json fields = {{"System.Title", title},
                 {"System.WorkItemType", type},
                 {"System.State", state},
                 {"System.TeamProject", "Fabrikam Web"}};
  fields.update(other_fields);
  return Json{{"id", id}, {"rev", 1}, {"fields", fields}};
}

// A pipeline run (with members nobody reads); no result or queue time leaves the member out.
inline Json build_json(std::uint64_t id, std::string_view status, std::optional<std::string> result,
                       std::optional<std::string> queued = "2026-12-01T10:00:00.1234567Z",
                       std::string_view branch = "refs/heads/feature/x", std::string_view pipeline = "CI") {
  Json build = {{"id", id},
                {"buildNumber", fmt::format("20261201.{}", id)},
                {"status", status},
                {"definition", {{"id", 3}, {"name", pipeline}}},
                {"sourceBranch", branch},
                {"repository", {{"id", "r-1"}, {"name", "web"}, {"type", "TfsGit"}}}};
  if (result) build["result"] = *result;
  if (queued) build["queueTime"] = *queued;
  return build;
}

// A pull request.
inline Json pr_answer(std::uint64_t id, const std::string& title = "Add the thing", bool draft = false,
                      const std::string& source = "feature", const std::string& project = "Fiber Project",
                      const std::string& repo = "web") {
  return Json{{"repository", {{"name", repo}, {"project", {{"name", project}}}}},
              {"pullRequestId", id},
              {"status", "active"},
              {"createdBy", {{"displayName", "Ada Lovelace"}}},
              {"title", title},
              {"description", "Why it matters"},
              {"sourceRefName", "refs/heads/" + source},
              {"targetRefName", "refs/heads/main"},
              {"isDraft", draft}};
}

// A review thread.
inline Json thread_answer(std::uint64_t id, const std::string& status, std::vector<Json> comments,
                          Json context = nullptr) {
  return Json{{"id", id}, {"status", status}, {"threadContext", context}, {"comments", comments}, {"isDeleted", false}};
}

// A comment of a review thread.
inline Json comment_answer(std::uint64_t id, const std::string& text, const std::string& author = "Grace",
                           const std::string& author_id = "user-grace") {
  return Json{{"id", id},
              {"author", {{"displayName", author}, {"id", author_id}}},
              {"content", text},
              {"publishedDate", "2026-01-02T03:04:05Z"},
              {"commentType", "text"}};
}

}  // namespace zelk::testing
