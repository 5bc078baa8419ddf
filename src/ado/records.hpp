// The program's Azure DevOps records: read from the service's JSON as soon as
// it arrives (readers never fail: a missing or odd member takes its default)
// and written as the program's own JSON (keys in a fixed order, every key
// written, null for an absent value).
#pragma once

#include "json.hpp"
#include "text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// One labelled plain-text section of a work item's body.
struct TextSection {
  std::string label;
  std::string text;

  bool operator==(const TextSection&) const = default;
};

struct WorkItem {
  std::uint64_t id = 0;
  std::optional<std::string> title;
  std::optional<std::string> type;
  std::optional<std::string> state;
  std::optional<std::string> project;
  std::optional<std::string> assigned_to;
  std::optional<std::string> area_path;
  std::optional<std::string> iteration_path;
  std::optional<std::uint64_t> parent_id;
  std::vector<TextSection> body;
  std::string url;

  bool operator==(const WorkItem&) const = default;
};

// A short reference to a work item (parents, children, linked items).
struct WorkItemRef {
  std::uint64_t id = 0;
  std::optional<std::string> title;
  std::optional<std::string> type;
  std::optional<std::string> state;

  bool operator==(const WorkItemRef&) const = default;
};

struct WorkItemView {
  WorkItem item;
  std::optional<WorkItemRef> parent;
  std::vector<WorkItemRef> children;
};

struct PullRequest {
  std::uint64_t id = 0;
  std::string title;
  std::string status = "unknown";
  bool is_draft = false;
  std::string author = "unknown";
  std::string description;
  std::string source_branch;
  std::string target_branch;
  std::string project;
  std::string repo;
  std::string url;

  bool operator==(const PullRequest&) const = default;
};

struct PipelineRun {
  std::uint64_t id = 0;
  std::string name;
  std::string status = "unknown";
  std::optional<std::string> result;
  std::optional<std::string> queued_at;
  std::optional<std::string> source_branch;
  std::string url;

  bool operator==(const PipelineRun&) const = default;
};

// Where a review thread is anchored in a pull request's changes.
struct CommentPosition {
  std::string file;
  std::uint64_t line = 0;

  bool operator==(const CommentPosition&) const = default;
};

struct ThreadComment {
  std::uint64_t id = 0;
  std::optional<std::string> author;
  std::optional<std::string> author_id;  // compared when amending; never written out
  std::optional<std::string> published_at;
  std::string text;
  std::string kind = "text";

  bool operator==(const ThreadComment&) const = default;
};

struct ReviewThread {
  std::uint64_t id = 0;
  std::string status = "unknown";
  bool unresolved = false;
  std::optional<CommentPosition> location;
  std::vector<ThreadComment> comments;

  bool operator==(const ReviewThread&) const = default;
};

// One row per review thread, as lists show it.
struct ThreadSummary {
  std::uint64_t id = 0;
  std::string status;
  bool unresolved = false;
  std::optional<CommentPosition> location;
  std::uint64_t comment_count = 0;
  std::optional<std::string> last_author;
  std::optional<std::string> last_comment;

  bool operator==(const ThreadSummary&) const = default;
};

struct PrView {
  PullRequest pr;
  std::vector<WorkItemRef> work_items;
  std::vector<ThreadSummary> threads;
};

// ---- small readers ----

// A JSON number from 0 to 2^64-1 written without fraction or exponent; none
// for anything else (a string of digits included).
std::optional<std::uint64_t> whole_number(const Json& value);
// A JSON value as display text: a non-empty string, an object's non-empty
// "displayName", or the compact JSON of a boolean, number or array; none for
// null, "" and objects without a display name.
std::optional<std::string> display_value(const Json& value);
// A timestamp cut to whole seconds: with a "." and a final "Z", the text before
// the first "." plus "Z"; any other text unchanged.
std::string whole_seconds(std::string_view timestamp);

// ---- readers (never fail) ----

WorkItem work_item_from_json(const Json& item, std::string_view org_url);
// The sections "Description", "Acceptance Criteria" and "Repro Steps", in this
// order, from a work item's "fields" object; a field that is absent, null,
// empty or empty as text gives no section.
std::vector<TextSection> description_sections(const Json& fields);
PullRequest pr_from_json(const Json& pr, std::string_view org_url, std::string_view project,
                         std::string_view repo);
PipelineRun run_from_json(const Json& build, std::string_view org_url, std::string_view project);
ReviewThread thread_from_json(const Json& thread);

// ---- writers ----

// Appends "id" ... "url" of the work item to `out` (an object being built).
void work_item_to_json(const WorkItem& item, Json& out);
Json work_item_to_json(const WorkItem& item);
// Appends the key "body": an array of {"label", "text"}.
void text_section_to_json(Json& out, const std::vector<TextSection>& sections);
Json text_section_to_json(const TextSection& section);
Json work_item_ref_to_json(const WorkItemRef& ref);
// One short row per work item, in the same order.
std::vector<WorkItemRef> work_item_refs(const std::vector<WorkItem>& items);

// Appends "id" ... "url" of the pull request to `out`.
void pr_to_json(const PullRequest& pr, Json& out);
// The same keys as an object of their own.
Json pr_to_json(const PullRequest& pr);

Json pipeline_run_to_json(const PipelineRun& run);

Json comment_position_to_json(const CommentPosition& position);
// Appends the key "location": null or {"file", "line"}.
void comment_position_to_json(const std::optional<CommentPosition>& position, Json& out);
Json thread_comment_to_json(const ThreadComment& comment);
Json thread_summary_to_json(const ThreadSummary& summary);
// Appends the key "threads": an array of summaries in list order.
void thread_summaries_to_json(const std::vector<ThreadSummary>& summaries, Json& out);

}  // namespace zelk
