/*
 * Performs the pull-request calls against the service: finding a branch's active pull request,
 * creating and updating one, reading its work items, and listing, posting, replying to, setting
 * status on and amending review threads, plus uploading attachments. Each call builds its path
 * with repo_path or pr_api_path, which percent-encode the project and repository names. It sends
 * the request through request_json, and errors propagate through ZELK_TRY. Answers describing a
 * pull request go through pr_from_answer, which rejects those lacking an id, project or
 * repository. Thread answers are read with thread_from_json.
 */
#include "ado/operations.hpp"

#include <fmt/format.h>

#include <charconv>

namespace zelk {

namespace {

// Either name failing to encode ends the call with that error through ZELK_TRY.
Result<std::string> repo_path(std::string_view project, std::string_view repo) {
  auto project_segment = ZELK_TRY(encode_path_segment("project", project));
  auto repo_segment = ZELK_TRY(encode_path_segment("repository", repo));
  return fmt::format("{}/_apis/git/repositories/{}", project_segment, repo_segment);
}

// A JSON string holding a decimal unsigned 64-bit number: digits only, one
// leading "+" allowed, nothing else, no overflow.
std::optional<std::uint64_t> decimal_id(const Json& value) {
  // Work item ids may come as strings; only a string is considered here, numbers are handled by
  // whole_number.
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    // The explicit digit check rejects signs, spaces and trailing text before from_chars sees
    // them.
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // from_chars reports overflow, so "18446744073709551616" gives none while "+42" gives 42.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// A live thread: not deleted, and with a comment that a person wrote and that says something.
bool is_live_thread(const Json& thread) {
  // Only a boolean true marks deletion; a missing or non-boolean isDeleted keeps the thread in
  // play.
  if (const Json& deleted = json_member(thread, "isDeleted"); deleted.is_boolean() && deleted.get<bool>()) return false;
  const Json& comments = json_member(thread, "comments");
  if (!comments.is_array()) return false;
  for (const Json& comment : comments) {
    const Json& type = json_member(comment, "commentType");
    // System comments never make a thread live; a comment without a commentType counts as written
    // by a person.
    if (type.is_string() && type.get_ref<const std::string&>() == "system") continue;
    const Json& content = json_member(comment, "content");
    // Content that is only white space does not count, so a thread of blank replies is dropped.
    if (content.is_string() && !trim_white_space(content.get_ref<const std::string&>()).empty()) return true;
  }
  return false;
}

}  // namespace

Result<PullRequest> pr_from_answer(const Json& answer, std::string_view org_url, std::string_view project,
                                   std::string_view repo) {
  PullRequest pr = pr_from_json(answer, org_url, project, repo);
  std::vector<std::string> lacking;
  // pr_from_json leaves id 0 when pullRequestId is missing or not a non-negative integer.
  if (pr.id == 0) lacking.emplace_back("its id");
  // pr_from_json falls back to the caller's project and repo, so these are empty only when both
  // answer and caller lack them.
  if (pr.project.empty()) lacking.emplace_back("its project name");
  if (pr.repo.empty()) lacking.emplace_back("its repository name");
  if (lacking.empty()) {
    // A path would take such a name for a step within or out of the address.
    for (auto [what, name] : {std::pair<std::string_view, std::string_view>{"project", pr.project}, {"repository", pr.repo}}) {
      if (name == "." || name == "..")
        return fail(ErrorKind::external,
                    fmt::format("Azure DevOps answered with a pull request whose {} is named \"{}\".", what, name));
    }
    return pr;
  }
  std::string list = lacking.front();
  // Joins with commas and a final "and": three gaps read "its id, its project name and its
  // repository name", two read "its id and its repository name".
  for (std::size_t i = 1; i < lacking.size(); ++i) list += (i + 1 == lacking.size() ? " and " : ", ") + lacking[i];
  return fail(ErrorKind::external, fmt::format("Azure DevOps answered with a pull request that lacks {}.", list));
}

Result<std::string> pr_api_path(const PullRequest& pr, std::string_view tail) {
  // tail is appended unencoded, so callers pass fixed words and numbers only.
  return fmt::format("{}/pullRequests/{}/{}", ZELK_TRY(repo_path(pr.project, pr.repo)), pr.id, tail);
}

Result<std::optional<std::string>> default_branch(const Client& client, std::string_view project,
                                                  std::string_view repo) {
  auto path = ZELK_TRY(repo_path(project, repo));
  auto answer = ZELK_TRY(request_json(client, HttpMethod::GET, path));
  auto name = text_member(answer, "defaultBranch");
  // Removes the 11 characters of "refs/heads/"; other refs come back whole, and a missing member
  // gives none rather than an error.
  if (name && name->starts_with("refs/heads/")) name->erase(0, 11);
  return name;
}

Result<std::optional<PullRequest>> active_pr_for_branch(const Client& client, std::string_view project,
                                                        std::string_view repo, std::string_view branch) {
  auto path = ZELK_TRY(repo_path(project, repo)) + "/pullrequests";
  auto answer = ZELK_TRY(request_json(client, HttpMethod::GET, path,
                                      {{"searchCriteria.sourceRefName", branch_ref(branch)},
                                       {"searchCriteria.status", "active"}}));
  const Json& value = json_member(answer, "value");
  // No list or an empty one means no pull request; when several are active, only the first is
  // read.
  if (!value.is_array() || value.empty()) return std::optional<PullRequest>();
  return std::optional<PullRequest>(ZELK_TRY(pr_from_answer(value.front(), client.org_url, project, repo)));
}

Result<PullRequest> create_pr(const Client& client, const NewPullRequest& request) {
  Json body = Json::object();
  body["sourceRefName"] = branch_ref(request.source);
  body["targetRefName"] = branch_ref(request.target);
  body["title"] = request.title;
  body["isDraft"] = request.draft;
  Json refs = Json::array();
  for (auto id : request.work_items) {
    Json ref = Json::object();
    // Work item ids are sent as decimal strings.
    ref["id"] = std::to_string(id);
    refs.push_back(std::move(ref));
  }
  body["workItemRefs"] = std::move(refs);
  body["completionOptions"] = Json::object({{"transitionWorkItems", true}});
  // The description key is sent only when one was given.
  if (request.description) body["description"] = *request.description;
  auto path = ZELK_TRY(repo_path(request.project, request.repo)) + "/pullrequests";
  auto answer = ZELK_TRY(request_json(client, HttpMethod::POST, path, {}, JsonBody{std::move(body)}));
  return pr_from_answer(answer, client.org_url, request.project, request.repo);
}

Result<PullRequest> update_pr(const Client& client, const PullRequest& pr, const std::optional<std::string>& title,
                              const std::optional<std::string>& description) {
  Json body = Json::object();
  // Only the given fields go into the PATCH body; with neither, an empty object is sent.
  if (title) body["title"] = *title;
  if (description) body["description"] = *description;
  auto repo = ZELK_TRY(repo_path(pr.project, pr.repo));
  auto answer = ZELK_TRY(request_json(client, HttpMethod::PATCH, fmt::format("{}/pullrequests/{}", repo, pr.id), {},
                                      JsonBody{std::move(body)}));
  return pr_from_answer(answer, client.org_url, pr.project, pr.repo);
}

Result<std::vector<WorkItem>> pr_work_items(const Client& client, const PullRequest& pr) {
  auto path = ZELK_TRY(pr_api_path(pr, "workitems"));
  auto answer = ZELK_TRY(request_json(client, HttpMethod::GET, path));
  std::vector<std::uint64_t> ids;
  // Ids may arrive as numbers or decimal strings; an element with neither is skipped without
  // error.
  if (const Json& value = json_member(answer, "value"); value.is_array()) {
    for (const Json& element : value) {
      const Json& id = json_member(element, "id");
      if (auto number = whole_number(id)) {
        ids.push_back(*number);
      } else if (auto text = decimal_id(id)) {
        ids.push_back(*text);
      }
    }
  }
  return fetch_work_items(client, ids);
}

Result<std::vector<ReviewThread>> list_threads(const Client& client, const PullRequest& pr) {
  auto path = ZELK_TRY(pr_api_path(pr, "threads"));
  auto answer = ZELK_TRY(request_json(client, HttpMethod::GET, path));
  std::vector<ReviewThread> threads;
  if (const Json& value = json_member(answer, "value"); value.is_array()) {
    for (const Json& thread : value) {
      // Deleted threads and those holding only system or blank comments are left out.
      if (is_live_thread(thread)) threads.push_back(thread_from_json(thread));
    }
  }
  return threads;
}

Result<ReviewThread> get_thread(const Client& client, const PullRequest& pr, std::uint64_t thread_id) {
  auto path = ZELK_TRY(pr_api_path(pr, fmt::format("threads/{}", thread_id)));
  auto answer = request_json(client, HttpMethod::GET, path);
  // A not_found error, or any error whose message says "does not exist", becomes one naming the
  // thread and PR; other errors pass through unchanged below.
  if (!answer && (answer.error().kind == ErrorKind::not_found ||
                  answer.error().message.find("does not exist") != std::string::npos))
    return fail(ErrorKind::not_found, fmt::format("Thread #{} was not found on PR #{}.", thread_id, pr.id));
  return thread_from_json(ZELK_TRY(std::move(answer)));
}

Result<ReviewThread> post_thread(const Client& client, const PullRequest& pr, std::string_view text) {
  Json comment = Json::object();
  // The opening comment is sent with parentCommentId 0 inside a new thread whose status is active.
  comment["parentCommentId"] = 0;
  comment["content"] = text;
  comment["commentType"] = "text";
  Json body = Json::object();
  body["comments"] = Json::array({std::move(comment)});
  body["status"] = "active";
  auto path = ZELK_TRY(pr_api_path(pr, "threads"));
  auto answer = ZELK_TRY(request_json(client, HttpMethod::POST, path, {}, JsonBody{std::move(body)}));
  return thread_from_json(answer);
}

Status set_thread_status(const Client& client, const PullRequest& pr, std::uint64_t thread_id,
                         std::string_view status) {
  Json body = Json::object();
  body["status"] = status;
  auto path = ZELK_TRY(pr_api_path(pr, fmt::format("threads/{}", thread_id)));
  ZELK_TRY(request_json(client, HttpMethod::PATCH, path, {}, JsonBody{std::move(body)}));
  return {};
}

Status reply_to_thread(const Client& client, const PullRequest& pr, std::uint64_t thread_id,
                       std::string_view text) {
  auto thread = ZELK_TRY(get_thread(client, pr, thread_id));
  // The reply hangs under the last comment in the thread's list, or under comment 1 when the list
  // is empty.
  const std::uint64_t parent = thread.comments.empty() ? 1 : thread.comments.back().id;
  Json body = Json::object();
  body["content"] = text;
  body["commentType"] = "text";
  body["parentCommentId"] = parent;
  auto path = ZELK_TRY(pr_api_path(pr, fmt::format("threads/{}/comments", thread_id)));
  ZELK_TRY(request_json(client, HttpMethod::POST, path, {},
                        JsonBody{std::move(body)}));
  return {};
}

Result<std::uint64_t> amend_comment(const Client& client, const PullRequest& pr, std::uint64_t thread_id,
                                    std::string_view text) {
  // The signed-in user's identity is fetched first, with its own api-version, to recognise that
  // user's comments.
  auto connection =
      ZELK_TRY(request_json(client, HttpMethod::GET, "_apis/connectionData", {{"api-version", "7.1-preview"}}));
  const Json& user_id = json_member(json_member(connection, "authenticatedUser"), "id");
  auto thread = ZELK_TRY(get_thread(client, pr, thread_id));

  const ThreadComment* mine = nullptr;
  if (user_id.is_string()) {
    const auto& id = user_id.get_ref<const std::string&>();
    // Searching from the end picks the user's newest comment. Comments without an author id are
    // skipped, and a non-string user id matches nothing.
    for (auto it = thread.comments.rbegin(); it != thread.comments.rend(); ++it) {
      if (it->author_id && *it->author_id == id) {
        mine = &*it;
        break;
      }
    }
  }
  if (mine == nullptr) {
    return fail(ErrorKind::not_found,
                fmt::format("You have no comment in thread #{} on PR #{}.", thread_id, pr.id));
  }
  Json body = Json::object();
  body["content"] = text;
  auto path = ZELK_TRY(pr_api_path(pr, fmt::format("threads/{}/comments/{}", thread_id, mine->id)));
  ZELK_TRY(request_json(client, HttpMethod::PATCH, path, {}, JsonBody{std::move(body)}));
  // Returns the id of the edited comment.
  return mine->id;
}

Result<std::optional<std::string>> upload_pr_attachment(const Client& client, const PullRequest& pr,
                                                        const std::string& name, std::string& bytes) {
  const QueryPairs version = {{"api-version", "7.1-preview.1"}};
  auto file = ZELK_TRY(encode_path_segment("attachment", name));
  auto path = ZELK_TRY(pr_api_path(pr, "attachments/" + file));
  auto url = ZELK_TRY(build_url(client, path, version));
  Request request;
  request.method = HttpMethod::POST;
  request.url = std::move(url);
  // bytes is moved into the request and moved back after sending, so the caller keeps its buffer
  // whatever the outcome.
  request.body = std::move(bytes);
  request.content_type = "application/octet-stream";

  auto sent = send_checked(*client.backend, request);
  bytes = std::move(*request.body);
  // An "already exists" failure is answered from the attachment list by matching displayName. No
  // match gives an empty result, not an error.
  if (!sent && sent.error().message.find("already exists") != std::string::npos) {
    auto listed_path = ZELK_TRY(pr_api_path(pr, "attachments"));
    auto listed = ZELK_TRY(request_json(client, HttpMethod::GET, listed_path, version));
    if (const Json& value = json_member(listed, "value"); value.is_array()) {
      for (const Json& entry : value) {
        const Json& display_name = json_member(entry, "displayName");
        if (display_name.is_string() && display_name.get_ref<const std::string&>() == name)
          return text_member(entry, "url");
      }
    }
    return std::optional<std::string>{};
  }
  // Any other send failure propagates here.
  auto answer = ZELK_TRY(std::move(sent));
  // An unparsable body or one without a string "url" yields an empty optional.
  return text_member(parse_json(answer.body).value_or(Json(nullptr)), "url");
}

}  // namespace zelk
