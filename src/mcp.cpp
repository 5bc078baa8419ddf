/*
 * Answers MCP requests (ping, initialize, tools/list, tools/call) by turning each tool call into a
 * MethodCall that run_method carries out, then wrapping its result as MCP tool content. mcp_tools
 * rebuilds the tool table on every list and every call, so listing and dispatch always read the
 * same names, schemas and adapters. Each listed schema gains cwd, org and project, and
 * handle_mcp_request copies those three from the arguments into whatever params the adapter built,
 * after the adapter has run. A failure from an adapter or from the method comes back as a tool
 * result marked isError; only an unknown tool or an unknown method gives an RpcError.
 */
#include "mcp.hpp"

#include "bridge.hpp"
#include "cli/tree.hpp"
#include "urls.hpp"

#include <array>
#include <string_view>

namespace zelk {

namespace {

// The version answered when the client names none or one not in kVersions. For example, a request
// for "2024-11-05" is answered with "2024-11-05", and one for "2099-01-01" with this default.
constexpr std::string_view kDefaultVersion = "2025-06-18";
constexpr std::array<std::string_view, 3> kVersions = {"2025-06-18", "2025-03-26", "2024-11-05"};

// Sent to the client in the initialize answer as its instructions.
constexpr const char* kServerInstructions =
    "zelk is Azure DevOps for the repo you are in: work items, pull requests, pipelines. Start with `status`. "
    "Before create_pull_request, run link_work_items for the branch. Never change a work item's state or assignee "
    "yourself. If a tool reports exitCode 3, the user needs to sign in (`az login`) — tell them; never sign in for "
    "them.";

// The argument's value, null when it is missing.
Json copied(const Json& arguments, const char* name) {
  // A missing argument becomes an explicit null, so the method's params always hold the key; the
  // method sees null rather than an absent member.
  auto it = arguments.find(name);
  return it == arguments.end() ? Json(nullptr) : *it;
}

// A review_thread argument counts when it is there, not null and not "".
bool present(const Json& arguments, const char* name) {
  // An empty string counts as absent. So "text": "" together with a thread reads the thread
  // instead of posting an empty reply.
  auto it = arguments.find(name);
  return it != arguments.end() && !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>().empty());
}

// The arguments go through unchanged as params, so the tool's property names must be the names the
// method reads.
Result<MethodCall> pass_all(const char* method, const Json& arguments) { return MethodCall{method, arguments}; }

// Chooses the method from which arguments are present. With neither thread nor text it is a user
// error. Text without thread gives pr.comment. Thread without text gives pr.resolve when a status
// is given, else pr.thread. Thread with text gives pr.amend when amend is true, else pr.reply,
// with status passed on as resolve. pr and thread are copied every time, as null when missing.
Result<MethodCall> review_thread(const Json& arguments) {
  bool thread = present(arguments, "thread");
  bool text = present(arguments, "text");
  // amend counts only as a JSON boolean true: the string "true" or the number 1 leaves it false.
  // It is ignored when thread or text is missing.
  bool amend = arguments.contains("amend") && arguments["amend"].is_boolean() && arguments["amend"].get<bool>();
  bool status = present(arguments, "status");
  if (!thread && !text) return fail(ErrorKind::user, "Pass text to start a thread, or a thread to act on.");

  Json params = Json::object();
  params["pr"] = copied(arguments, "pr");
  params["thread"] = copied(arguments, "thread");
  if (!thread) {
    params["text"] = copied(arguments, "text");
    return MethodCall{"pr.comment", std::move(params)};
  }
  if (!text) {
    if (status) {
      params["status"] = copied(arguments, "status");
      return MethodCall{"pr.resolve", std::move(params)};
    }
    // text is known to be absent here, so the copy is always null; the key is still set.
    params["text"] = copied(arguments, "text");
    return MethodCall{"pr.thread", std::move(params)};
  }
  params["text"] = copied(arguments, "text");
  if (amend) return MethodCall{"pr.amend", std::move(params)};
  // Under this name the reply can set the thread's status in the same step. It is null when no
  // status was given.
  params["resolve"] = copied(arguments, "status");
  return MethodCall{"pr.reply", std::move(params)};
}

McpTool tool(std::string name, std::string description, Json properties, std::vector<std::string> required,
             std::function<Result<MethodCall>(const Json&)> adapter) {
  return McpTool{std::move(properties), std::move(name), std::move(description), std::move(required),
                 std::move(adapter)};
}

// Builds a schema's properties in the order given. A name listed twice keeps its last schema,
// because out[name] overwrites.
Json properties(std::initializer_list<std::pair<const char*, Json>> entries) {
  Json out = Json::object();
  for (const auto& [name, schema] : entries) out[name] = schema;
  return out;
}

Json text_content(std::string text) {
  return Json{{"type", "text"}, {"text", std::move(text)}};
}

// On success, a string result is sent as its own text, unquoted, and any other value as compact
// JSON. On failure, the message goes under "error", and the members of an object `data` are added
// after it, so a data member named "error" replaces the message. For example, data {"exitCode":3}
// gives {"error":"...","exitCode":3}.
Json tool_result(const RpcResult& result) {
  Json out = Json::object();
  if (result) {
    out["content"] = Json::array({text_content(result->is_string() ? result->get<std::string>() : dump_json(*result))});
    return out;
  }
  Json body = Json::object();
  body["error"] = result.error().message;
  if (result.error().data && result.error().data->is_object())
    for (const auto& [key, value] : result.error().data->items()) body[key] = value;
  out["isError"] = true;
  out["content"] = Json::array({text_content(dump_json(body))});
  return out;
}

// Works on a copy of the tool's properties, adding the three common ones. A tool property with one
// of those names is replaced by the common schema. "required" is left out when the tool requires
// nothing.
Json tool_listing(const McpTool& tool) {
  Json props = tool.properties;
  props["cwd"] = string_schema("the git repo to act in (default: the server's working directory)");
  props["org"] = string_schema("organization, outside an Azure Repos clone");
  props["project"] = string_schema("project, outside an Azure Repos clone");
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  if (!tool.required.empty()) schema["required"] = tool.required;
  Json out = Json::object();
  out["name"] = tool.name;
  out["description"] = tool.description;
  out["inputSchema"] = std::move(schema);
  return out;
}

}  // namespace

// Ids may be strings or numbers, so both a bare number and a link pass the schema.
Json id_schema(const std::string& description) {
  return Json{{"type", Json::array({"string", "number"})}, {"description", description}};
}

Json id_list_schema(const std::string& description) {
  return Json{{"type", "array"}, {"items", Json{{"type", Json::array({"string", "number"})}}}, {"description", description}};
}

Json bool_schema(const std::string& description) { return Json{{"type", "boolean"}, {"description", description}}; }

Json string_schema(const std::string& description) { return Json{{"type", "string"}, {"description", description}}; }

// The order of pushes here is the order tools/list shows. Every tool name below differs from the
// others, so a lookup by name finds at most one.
std::vector<McpTool> mcp_tools() {
  std::vector<McpTool> tools;
  tools.push_back(tool("status",
                       "Start here. The checked-out branch: its pull request, linked work items, latest pipeline "
                       "runs, and review threads (open first, with each thread's last comment).",
                       Json::object(), {},
                       [](const Json&) -> Result<MethodCall> { return MethodCall{"status", Json::object()}; }));
  // The tool's `id` is passed to the method as idOrUrl.
  tools.push_back(tool(
      "view",
      "A work item (with parent, children and its full description / acceptance criteria / repro steps) or a pull "
      "request (with work items and review threads), by id or link. A bare id is tried as a work item first.",
      properties({{"id", id_schema("work item or PR id, or a link to either")}}), {"id"},
      [](const Json& arguments) -> Result<MethodCall> {
        Json params = Json::object();
        params["idOrUrl"] = copied(arguments, "id");
        return MethodCall{"view", std::move(params)};
      }));
  tools.push_back(tool(
      "summarize",
      "Catch up on a branch or PR: its work items' content, commits, and diff stat since it diverged from its base. "
      "Pass `files` to get the actual diff for those paths.",
      properties({{"target", string_schema("branch name, PR id or PR link (default: the checked-out branch)")},
                  {"base", string_schema("compare against this branch (default: the PR target, else the repo "
                                         "default branch)")},
                  {"files", Json{{"type", "array"},
                                 {"items", Json{{"type", "string"}}},
                                 {"description", "paths to include the full diff for"}}},
                  {"full", bool_schema("full commit messages and the whole diff")}}),
      {}, [](const Json& arguments) { return pass_all("summarize", arguments); }));
  tools.push_back(tool("search_work_items",
                       "Work items in the project, newest change first. Use assignee \"me\" for the signed-in "
                       "user's.",
                       properties({{"query", string_schema("words in the title")},
                                   {"state", string_schema("state")},
                                   {"type", string_schema("work item type")},
                                   {"assignee", string_schema("assignee, or \"me\"")},
                                   {"tag", string_schema("tag")}}),
                       {}, [](const Json& arguments) { return pass_all("wi.search", arguments); }));
  tools.push_back(tool(
      "create_work_item",
      "File a work item, in the team's default area and current sprint. If the project has several teams and none "
      "is remembered for the repo, the error lists them — pass `team`.",
      properties({{"title", string_schema("title")},
                  {"type", string_schema("work item type (default: Task; e.g. Bug, User Story)")},
                  {"body", string_schema("description: what and why, repro steps for a bug")},
                  {"parent", id_schema("parent work item id")},
                  {"assignee", string_schema("assignee, or \"me\"")},
                  {"at", string_schema("file:line to link as \"Found in\" at the current commit")},
                  {"link", bool_schema("also link it to the checked-out branch")},
                  {"team", string_schema("team to take area and sprint from")},
                  {"area", string_schema("area path")},
                  {"iteration", string_schema("iteration path")}}),
      {"title"}, [](const Json& arguments) { return pass_all("wi.create", arguments); }));
  // Passes all the arguments, ids included. Only a boolean true `remove` selects unlink, so a
  // string "true" still links.
  tools.push_back(tool(
      "link_work_items",
      "Record which work items the checked-out branch is for — do this before create_pull_request, or the PR opens "
      "with no work item attached. Create and switch branches with git yourself; this never does. `remove: true` "
      "unlinks instead.",
      properties({{"ids", id_list_schema("work item ids")}, {"remove", bool_schema("unlink these instead")}}),
      {"ids"}, [](const Json& arguments) -> Result<MethodCall> {
        auto remove = arguments.find("remove");
        bool unlink = remove != arguments.end() && remove->is_boolean() && remove->get<bool>();
        return MethodCall{unlink ? "unlink" : "link", arguments};
      }));
  tools.push_back(tool(
      "create_pull_request",
      "Open a PR from the checked-out branch (push it first). Links the branch's work items; targets the repo's "
      "default branch. Completing the PR moves those work items on — don't change their state yourself.",
      properties({{"title", string_schema("title (default: the last commit's subject)")},
                  {"body", string_schema("description, markdown; any length. A markdown image of a local file, "
                                         "![alt](shot.png), is uploaded and shown")},
                  {"target", string_schema("branch to merge into")},
                  {"draft", bool_schema("open as a draft")},
                  {"workItems", id_list_schema("work item ids, instead of the linked ones")}}),
      {}, [](const Json& arguments) { return pass_all("pr.create", arguments); }));
  // title and body are always sent, as null when missing, together with the PR under idOrUrl.
  tools.push_back(tool(
      "update_pull_request",
      "Change a PR's title, its description, or both. The description is replaced whole, so send all of it.",
      properties({{"pr", id_schema("PR id or link (default: the checked-out branch's active PR)")},
                  {"title", string_schema("new title")},
                  {"body", string_schema("new description, markdown. A markdown image of a local file, "
                                         "![alt](shot.png), is uploaded and shown")}}),
      {}, [](const Json& arguments) -> Result<MethodCall> {
        Json params = Json::object();
        params["idOrUrl"] = copied(arguments, "pr");
        params["title"] = copied(arguments, "title");
        params["body"] = copied(arguments, "body");
        return MethodCall{"pr.edit", std::move(params)};
      }));
  tools.push_back(tool(
      "review_thread",
      "Act on PR review threads. thread + nothing else: read every comment in it. thread + text: reply (add status "
      "\"resolved\" to resolve it in the same step), or with amend, rewrite your last comment there instead. thread "
      "+ status: just set the status. text without thread: start a new thread. A markdown image of a local file in "
      "text, ![alt](shot.png), is uploaded and shown.",
      properties({{"pr", id_schema("PR id or link")},
                  {"thread", id_schema("thread id, as listed by status or view")},
                  {"text", string_schema("comment text, markdown")},
                  {"amend", bool_schema("rewrite your last comment in the thread with text, instead of replying")},
                  {"status", Json{{"type", "string"},
                                  {"enum", Json::array({"resolved", "active", "wontfix", "closed", "pending"})},
                                  {"description", "set the thread to this"}}}}),
      {"pr"}, review_thread));
  tools.push_back(tool("pipeline_log",
                       "Why a pipeline run failed: the log of its first failed task (or all of them). Default: the "
                       "checked-out branch's latest run.",
                       properties({{"run", id_schema("run id")},
                                   {"branch", string_schema("latest run of this branch instead")},
                                   {"task", string_schema("this failed task")},
                                   {"all", bool_schema("every failed task")}}),
                       {}, [](const Json& arguments) { return pass_all("pipeline.log", arguments); }));
  tools.push_back(tool(
      "azure_devops_api",
      "Any Azure DevOps REST call, signed in, for what the other tools don't cover. A path starting with \"/\" is "
      "org-relative (/_apis/projects); otherwise project-relative (_apis/git/repositories). api-version 7.1 is "
      "added.",
      properties({{"path", string_schema("REST path, or a full https://" + std::string(kServiceHost) + " URL")},
                  {"method", string_schema("GET (default), POST, PATCH, PUT, DELETE")},
                  {"body", string_schema("request body (JSON text)")},
                  {"contentType", string_schema("default application/json")}}),
      {"path"}, [](const Json& arguments) { return pass_all("api", arguments); }));
  return tools;
}

// Dispatches on the JSON-RPC method name. A known method is answered even when sent as a
// notification; only an unknown one is told apart by is_notification.
RpcResult handle_mcp_request(const ServerContext& server, const std::string& method, const Json& params,
                             bool is_notification) {
  if (method == "ping") return Json::object();
  if (method == "initialize") {
    // Starts from the default and takes the client's protocolVersion only when it is a string
    // equal to one of kVersions.
    std::string version(kDefaultVersion);
    if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string())
      for (auto known : kVersions)
        if (it->get_ref<const std::string&>() == known) version = known;
    Json out = Json::object();
    out["protocolVersion"] = version;
    out["capabilities"] = Json{{"tools", Json::object()}};
    out["serverInfo"] = Json{{"name", "zelk"}, {"version", cli::kVersion}};
    out["instructions"] = kServerInstructions;
    return out;
  }
  if (method == "tools/list") {
    Json list = Json::array();
    for (const auto& tool : mcp_tools()) list.push_back(tool_listing(tool));
    return Json{{"tools", std::move(list)}};
  }
  if (method == "tools/call") {
    // A missing or non-string name becomes "", which matches no tool and gives the -32602 error
    // naming an empty tool.
    std::string name = text_member_or(params, "name", "");
    auto tools = mcp_tools();
    const McpTool* found = nullptr;
    // `found` points into `tools`, which lives until this branch returns, so the pointer stays
    // valid while it is used.
    for (const auto& tool : tools)
      if (tool.name == name) found = &tool;
    if (!found) return std::unexpected(RpcError{-32602, "Unknown tool \"" + name + "\".", std::nullopt});

    Json arguments = Json::object();
    // Arguments that are missing, or are not an object, are treated as an empty object. Every
    // adapter can therefore call find and contains on an object.
    if (auto it = params.find("arguments"); it != params.end() && it->is_object()) arguments = *it;
    auto call = found->adapter(arguments);
    // An adapter's refusal, such as review_thread's user error, passes through rpc_error. It
    // reaches the client as an isError tool result, not as a JSON-RPC error.
    if (!call) return tool_result(std::unexpected(rpc_error(call.error())));
    // Copied after the adapter has run, so these three reach the method even through adapters that
    // build fresh params. They replace any same-named key the adapter set, and a null given by the
    // client is copied too.
    for (const char* common : {"cwd", "org", "project"})
      if (auto it = arguments.find(common); it != arguments.end()) call->params[common] = *it;
    return tool_result(run_method(server, call->method, call->params, false));
  }
  // For an unknown method, a notification gets a null result instead of the -32601 error that a
  // request gets.
  if (is_notification) return Json(nullptr);
  return std::unexpected(RpcError{-32601, "Method not found: " + method, std::nullopt});
}

}  // namespace zelk
