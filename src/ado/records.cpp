/*
 * Turns the service's JSON into the program's records and writes those records back out as the
 * program's own JSON. Readers lean on a few small helpers: whole_number for ids and counts,
 * display_value for work item fields, and whole_seconds for timestamps. A missing or mistyped
 * member always falls back to a default instead of failing. Writers set keys one by one. Overloads
 * taking "Json& out" add keys to an object the caller is building, while those returning Json
 * start a fresh object. Links are built from org_url with names passed through
 * encode_link_segment.
 */
#include "ado/records.hpp"

#include "ado/client.hpp"

#include <fmt/format.h>

namespace zelk {

namespace {

// A branch ref without a leading "refs/heads/"; any other ref stays whole.
std::string short_branch(std::string ref) {
  constexpr std::string_view prefix = "refs/heads/";
  // "refs/heads/feature/x" becomes "feature/x"; "refs/tags/v1" stays as it is.
  if (ref.starts_with(prefix)) ref.erase(0, prefix.size());
  return ref;
}

std::optional<CommentPosition> position_from_context(const Json& context) {
  // The line on the right side is preferred and the left side's line is the fallback. A missing
  // filePath gives "", but without any line there is no position.
  auto line = whole_number(json_member(json_member(context, "rightFileStart"), "line"));
  if (!line) line = whole_number(json_member(json_member(context, "leftFileStart"), "line"));
  if (!line) return std::nullopt;
  return CommentPosition{text_member_or(context, "filePath", ""), *line};
}

ThreadComment comment_from_json(const Json& comment) {
  ThreadComment out;
  // Id 0 stands for a missing or negative id.
  out.id = whole_number(json_member(comment, "id")).value_or(0);
  const Json& author = json_member(comment, "author");
  out.author = text_member(author, "displayName");
  out.author_id = text_member(author, "id");
  // publishedDate is trimmed to whole seconds; an absent one leaves published_at empty.
  if (auto published = text_member(comment, "publishedDate")) out.published_at = whole_seconds(*published);
  out.text = text_member_or(comment, "content", "");
  out.kind = text_member_or(comment, "commentType", "text");
  return out;
}

}  // namespace

// ---- small readers ----

std::optional<std::uint64_t> whole_number(const Json& value) {
  // Unsigned is tested first. A signed value counts only when non-negative, while floating numbers
  // such as 3.0 and strings fall through to none.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> display_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    // A discarded value is treated like null.
    case Json::value_t::discarded:
      return std::nullopt;
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (text.empty()) return std::nullopt;
      return text;
    }
    case Json::value_t::object: {
      auto name = text_member(value, "displayName");
      if (!name || name->empty()) return std::nullopt;
      return name;
    }
    default:
      // Booleans, numbers and arrays become their JSON text, so true gives "true" and 5 gives "5".
      return dump_json(value);
  }
}

std::string whole_seconds(std::string_view timestamp) {
  const auto dot = timestamp.find('.');
  // Text without a "." or without a final "Z" is returned as given. Otherwise the cut is at the
  // first ".", so "…:05.1234567Z" becomes "…:05Z".
  if (dot == std::string_view::npos || !timestamp.ends_with('Z')) return std::string(timestamp);
  std::string out(timestamp.substr(0, dot));
  out += 'Z';
  return out;
}

// ---- readers ----

std::vector<TextSection> description_sections(const Json& fields) {
  static constexpr std::pair<const char*, const char*> kSections[] = {
      {"System.Description", "Description"},
      {"Microsoft.VSTS.Common.AcceptanceCriteria", "Acceptance Criteria"},
      {"Microsoft.VSTS.TCM.ReproSteps", "Repro Steps"},
  };
  std::vector<TextSection> sections;
  if (!fields.is_object()) return sections;
  // Sections keep the fixed order of kSections; a field whose text conversion comes out empty is
  // dropped.
  for (const auto& [field, label] : kSections) {
    auto html = display_value(json_member(fields, field));
    if (!html) continue;
    std::string text = html_to_text(*html);
    if (!text.empty()) sections.push_back(TextSection{label, std::move(text)});
  }
  return sections;
}

WorkItem work_item_from_json(const Json& item, std::string_view org_url) {
  WorkItem out;
  out.id = whole_number(json_member(item, "id")).value_or(0);
  const Json& fields = json_member(item, "fields");
  out.title = display_value(json_member(fields, "System.Title"));
  out.type = display_value(json_member(fields, "System.WorkItemType"));
  out.state = display_value(json_member(fields, "System.State"));
  out.project = display_value(json_member(fields, "System.TeamProject"));
  out.assigned_to = display_value(json_member(fields, "System.AssignedTo"));
  out.area_path = display_value(json_member(fields, "System.AreaPath"));
  out.iteration_path = display_value(json_member(fields, "System.IterationPath"));
  out.parent_id = whole_number(json_member(fields, "System.Parent"));
  out.body = description_sections(fields);
  // The project segment is encoded for a link and is empty when the item has no project.
  out.url = fmt::format("{}/{}/_workitems/edit/{}", org_url, encode_link_segment(out.project.value_or("")),
                        out.id);
  return out;
}

PullRequest pr_from_json(const Json& pr, std::string_view org_url, std::string_view project,
                         std::string_view repo) {
  PullRequest out;
  // Each text member falls back to "", or to "unknown" for status and author.
  out.id = whole_number(json_member(pr, "pullRequestId")).value_or(0);
  out.title = text_member_or(pr, "title", "");
  out.status = text_member_or(pr, "status", "unknown");
  // isDraft is read only when boolean; otherwise is_draft keeps its false default.
  if (const Json& draft = json_member(pr, "isDraft"); draft.is_boolean()) out.is_draft = draft.get<bool>();
  out.author = text_member_or(json_member(pr, "createdBy"), "displayName", "unknown");
  out.description = text_member_or(pr, "description", "");
  out.source_branch = short_branch(text_member_or(pr, "sourceRefName", ""));
  out.target_branch = short_branch(text_member_or(pr, "targetRefName", ""));
  const Json& repository = json_member(pr, "repository");
  // The answer's repository names win over the caller's. The caller's names fill in when the
  // answer omits them, which pr_from_answer depends on.
  out.project = text_member_or(json_member(repository, "project"), "name", project);
  out.repo = text_member_or(repository, "name", repo);
  out.url = fmt::format("{}/{}/_git/{}/pullrequest/{}", org_url, encode_link_segment(out.project),
                        encode_link_segment(out.repo), out.id);
  return out;
}

PipelineRun run_from_json(const Json& build, std::string_view org_url, std::string_view project) {
  PipelineRun out;
  out.id = whole_number(json_member(build, "id")).value_or(0);
  // The name falls back from the definition name to "#" plus buildNumber, then "#" plus the id, so
  // id 57 with neither gives "#57".
  if (auto name = text_member(json_member(build, "definition"), "name")) {
    out.name = std::move(*name);
  } else if (auto number = text_member(build, "buildNumber")) {
    out.name = "#" + *number;
  } else {
    out.name = fmt::format("#{}", out.id);
  }
  out.status = text_member_or(build, "status", "unknown");
  out.result = text_member(build, "result");
  if (auto queued = text_member(build, "queueTime")) out.queued_at = whole_seconds(*queued);
  out.source_branch = text_member(build, "sourceBranch");
  out.url = fmt::format("{}/{}/_build/results?buildId={}", org_url, encode_link_segment(project), out.id);
  return out;
}

ReviewThread thread_from_json(const Json& thread) {
  ReviewThread out;
  out.id = whole_number(json_member(thread, "id")).value_or(0);
  out.status = text_member_or(thread, "status", "unknown");
  // Only "active" and "pending" count as unresolved; any other status, "unknown" included, does
  // not.
  out.unresolved = out.status == "active" || out.status == "pending";
  out.location = position_from_context(json_member(thread, "threadContext"));
  if (const Json& comments = json_member(thread, "comments"); comments.is_array()) {
    out.comments.reserve(comments.size());
    // Comments keep the answer's order, which reply_to_thread and amend_comment rely on when they
    // look at the last or latest comment.
    for (const Json& comment : comments) out.comments.push_back(comment_from_json(comment));
  }
  return out;
}

// ---- writers ----

void work_item_to_json(const WorkItem& item, Json& out) {
  out["id"] = item.id;
  out["title"] = text_or_null(item.title);
  out["type"] = text_or_null(item.type);
  out["state"] = text_or_null(item.state);
  out["project"] = text_or_null(item.project);
  out["assignedTo"] = text_or_null(item.assigned_to);
  out["areaPath"] = text_or_null(item.area_path);
  out["iterationPath"] = text_or_null(item.iteration_path);
  // parentId is written as null when the item has no parent.
  out["parentId"] = item.parent_id ? Json(*item.parent_id) : Json(nullptr);
  // The body array is added under "body" by the overload below.
  text_section_to_json(out, item.body);
  out["url"] = item.url;
}

Json work_item_to_json(const WorkItem& item) {
  Json out = Json::object();
  work_item_to_json(item, out);
  return out;
}

void text_section_to_json(Json& out, const std::vector<TextSection>& sections) {
  Json body = Json::array();
  for (const auto& section : sections) body.push_back(text_section_to_json(section));
  out["body"] = std::move(body);
}

Json text_section_to_json(const TextSection& section) {
  Json out = Json::object();
  out["label"] = section.label;
  out["text"] = section.text;
  return out;
}

std::vector<WorkItemRef> work_item_refs(const std::vector<WorkItem>& items) {
  std::vector<WorkItemRef> refs;
  refs.reserve(items.size());
  // One ref per item in input order, copying only id, title, type and state.
  for (const auto& item : items) refs.push_back(WorkItemRef{item.id, item.title, item.type, item.state});
  return refs;
}

Json work_item_ref_to_json(const WorkItemRef& ref) {
  Json out = Json::object();
  out["id"] = ref.id;
  out["title"] = text_or_null(ref.title);
  out["type"] = text_or_null(ref.type);
  out["state"] = text_or_null(ref.state);
  return out;
}

void pr_to_json(const PullRequest& pr, Json& out) {
  out["id"] = pr.id;
  out["title"] = pr.title;
  out["status"] = pr.status;
  out["isDraft"] = pr.is_draft;
  out["author"] = pr.author;
  out["description"] = pr.description;
  out["sourceBranch"] = pr.source_branch;
  out["targetBranch"] = pr.target_branch;
  out["project"] = pr.project;
  out["repo"] = pr.repo;
  out["url"] = pr.url;
}

Json pr_to_json(const PullRequest& pr) {
  Json out = Json::object();
  pr_to_json(pr, out);
  return out;
}

Json pipeline_run_to_json(const PipelineRun& run) {
  Json out = Json::object();
  out["id"] = run.id;
  out["name"] = run.name;
  out["status"] = run.status;
  out["result"] = text_or_null(run.result);
  out["queuedAt"] = text_or_null(run.queued_at);
  out["sourceBranch"] = text_or_null(run.source_branch);
  out["url"] = run.url;
  return out;
}

Json comment_position_to_json(const CommentPosition& position) {
  Json out = Json::object();
  out["file"] = position.file;
  out["line"] = position.line;
  return out;
}

void comment_position_to_json(const std::optional<CommentPosition>& position, Json& out) {
  // Always sets "location", as null when there is no position.
  out["location"] = position ? comment_position_to_json(*position) : Json(nullptr);
}

Json thread_comment_to_json(const ThreadComment& comment) {
  Json out = Json::object();
  out["id"] = comment.id;
  // author_id is deliberately not written; only the display name goes out.
  out["author"] = text_or_null(comment.author);
  out["publishedAt"] = text_or_null(comment.published_at);
  out["text"] = comment.text;
  out["kind"] = comment.kind;
  return out;
}

Json thread_summary_to_json(const ThreadSummary& summary) {
  Json out = Json::object();
  out["id"] = summary.id;
  out["status"] = summary.status;
  out["unresolved"] = summary.unresolved;
  // The location key is placed between "unresolved" and "commentCount", keeping the fixed key
  // order.
  comment_position_to_json(summary.location, out);
  out["commentCount"] = summary.comment_count;
  out["lastAuthor"] = text_or_null(summary.last_author);
  out["lastComment"] = text_or_null(summary.last_comment);
  return out;
}

void thread_summaries_to_json(const std::vector<ThreadSummary>& summaries, Json& out) {
  Json threads = Json::array();
  for (const auto& summary : summaries) threads.push_back(thread_summary_to_json(summary));
  out["threads"] = std::move(threads);
}

}  // namespace zelk
