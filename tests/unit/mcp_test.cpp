/*
 * Tests of the MCP request handler. McpServer wraps a ServerContext whose dispatch records the
 * command and context it receives and returns a preset answer, so tests can see exactly what a
 * tool call turned into. Its call method sends a JSON-RPC method with parsed params through
 * handle_mcp_request, and tool() unwraps the result of a tools/call and checks its shape. adapt
 * runs one tool's adapter directly, to check how arguments become a method and params. The cases
 * cover ping and version negotiation, unknown methods and tools, the tool list and its schemas,
 * the adapters, and tool calls through the bridge, both their results and their errors.
 */
#include "mcp.hpp"

#include "bridge.hpp"
#include "fake_backend.hpp"

#include <gtest/gtest.h>

namespace zelk {
namespace {

// The result is dereferenced without a check, so callers pass only literals that are valid JSON.
Json parse(std::string_view text) { return *parse_json(text); }

struct McpServer {
  // Filled on each dispatch; empty shows that a request never reached a command.
  std::optional<cli::TopCommand> command;
  std::optional<AppContext> ctx;
  // Default answer whose JSON, {"n":1}, a tool returns as its text.
  Result<CommandOutput> answer = CommandOutput{"", std::nullopt, Json{{"n", 1}}, 0};
  ServerContext server;

  McpServer() {
    server.backend = std::make_shared<testing::FakeBackend>();
    // The lambda captures this, so an McpServer must stay where it was built; a copy would still
    // record into the original.
    server.dispatch = [this](const cli::TopCommand& c, const AppContext& a) -> Result<CommandOutput> {
      command = c;
      ctx = a;
      return answer;
    };
  }
  // notification is passed through to the handler, which gives a null result for
  // notifications/initialized.
  RpcResult call(const std::string& method, std::string_view params = "{}", bool notification = false) {
    return handle_mcp_request(server, method, parse(params), notification);
  }
  // The text of a tool result, and whether it is an error.
  std::pair<std::string, bool> tool(std::string_view params) {
    auto out = call("tools/call", params);
    EXPECT_TRUE(out) << params;
    if (!out) return {"", false};
    std::vector<std::string> keys;
    for (const auto& [key, value] : out->items()) keys.push_back(key);
    bool error = out->value("isError", false);
    // A tool result is only content, or isError followed by content, in that order.
    EXPECT_EQ(keys, (error ? std::vector<std::string>{"isError", "content"} : std::vector<std::string>{"content"}));
    const Json& content = (*out)["content"];
    // Exactly one text item is expected.
    EXPECT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0]["type"], "text");
    return {content[0]["text"].get<std::string>(), error};
  }
};

// Looks up the tool by name and runs its adapter. An unknown tool or a refused adapter records a
// test failure and yields an empty MethodCall, so the loop over cases goes on.
MethodCall adapt(const std::string& tool, std::string_view arguments) {
  for (const auto& t : mcp_tools())
    if (t.name == tool) {
      auto call = t.adapter(parse(arguments));
      EXPECT_TRUE(call) << tool << " " << arguments;
      return call ? *call : MethodCall{};
    }
  ADD_FAILURE() << "no tool " << tool;
  return {};
}

TEST(McpTest, PingAndInitialize) {
  McpServer s;
  // ping answers with an empty object.
  EXPECT_EQ(*s.call("ping"), Json::object());
  // Known versions are echoed back; an unknown one, a number, or none at all falls back to the
  // newest version the server knows.
  for (auto [params, version] : std::vector<std::pair<std::string, std::string>>{
           {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
           {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
           {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
           {R"({"protocolVersion":"2099-01-01"})", "2025-06-18"},
           {R"({"protocolVersion":20250326})", "2025-06-18"},
           {"{}", "2025-06-18"},
       }) {
    auto out = s.call("initialize", params);
    ASSERT_TRUE(out);
    // The whole reply is pinned except instructions, which are spliced in from the reply itself.
    EXPECT_EQ(dump_json(*out), R"({"protocolVersion":")" + version +
                                   R"(","capabilities":{"tools":{}},"serverInfo":{"name":"zelk","version":"0.3.0"},)"
                                   R"("instructions":)" + dump_json((*out)["instructions"]) + "}");
  }
  std::string instructions = (*s.call("initialize"))["instructions"];
  // Instructions are pinned by length and opening.
  EXPECT_EQ(instructions.size(), 331u);
  EXPECT_TRUE(instructions.starts_with("zelk is Azure DevOps for the repo you are in"));
}

TEST(McpTest, UnknownMethods) {
  McpServer s;
  // Unknown methods get -32601; method names match case-sensitively, so "Ping" is unknown.
  EXPECT_EQ(s.call("tools/lis").error(), (RpcError{-32601, "Method not found: tools/lis", std::nullopt}));
  EXPECT_EQ(s.call("Ping").error().code, -32601);
  // A notification yields a null result, not an error.
  EXPECT_EQ(*s.call("notifications/initialized", "{}", true), Json(nullptr));
  // An unknown tool is -32602, and a name that is not a string reads as empty.
  EXPECT_EQ(s.call("tools/call", R"({"name":"nope","arguments":{}})").error(),
            (RpcError{-32602, "Unknown tool \"nope\".", std::nullopt}));
  EXPECT_EQ(s.call("tools/call", R"({"name":5})").error().message, "Unknown tool \"\".");
  // None of these calls reached dispatch.
  EXPECT_FALSE(s.command);
}

TEST(McpTest, ToolList) {
  McpServer s;
  // The cursor is ignored; all tools come in one page.
  auto out = s.call("tools/list", R"({"cursor":"x"})");
  ASSERT_TRUE(out);
  const Json& tools = (*out)["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"status", "view", "summarize", "search_work_items", "create_work_item",
                                             "link_work_items", "create_pull_request", "update_pull_request",
                                             "review_thread", "pipeline_log", "azure_devops_api"}));
  const std::map<std::string, std::string> required = {{"view", R"(["id"])"},
                                                       {"create_work_item", R"(["title"])"},
                                                       {"link_work_items", R"(["ids"])"},
                                                       {"review_thread", R"(["pr"])"},
                                                       {"azure_devops_api", R"(["path"])"}};
  for (const auto& t : tools) {
    std::string name = t["name"];
    SCOPED_TRACE(name);
    const Json& schema = t["inputSchema"];
    EXPECT_EQ(schema["type"], "object");
    // type is the schema's first key.
    EXPECT_EQ(schema.begin().key(), "type");
    std::vector<std::string> props;
    for (const auto& [key, value] : schema["properties"].items()) props.push_back(key);
    ASSERT_GE(props.size(), 3u);
    // Every tool ends its properties with the shared cwd, org and project.
    EXPECT_EQ(std::vector<std::string>(props.end() - 3, props.end()),
              (std::vector<std::string>{"cwd", "org", "project"}));
    // Only the listed tools have required; the others have no required key at all.
    if (required.contains(name)) EXPECT_EQ(schema["required"], parse(required.at(name)));
    else EXPECT_FALSE(schema.contains("required"));
  }
  // status has only the three shared properties.
  EXPECT_EQ(tools[0]["inputSchema"]["properties"].size(), 3u);
  EXPECT_EQ(dump_json(tools[1]),
            R"J({"name":"view","description":"A work item (with parent, children and its full description / acceptance )J"
            R"J(criteria / repro steps) or a pull request (with work items and review threads), by id or link. A bare )J"
            R"J(id is tried as a work item first.","inputSchema":{"type":"object","properties":{"id":{"type":)J"
            R"J(["string","number"],"description":"work item or PR id, or a link to either"},"cwd":{"type":"string",)J"
            R"J("description":"the git repo to act in (default: the server's working directory)"},"org":{"type":)J"
            R"J("string","description":"organization, outside an Azure Repos clone"},"project":{"type":"string",)J"
            R"J("description":"project, outside an Azure Repos clone"}},"required":["id"]}})J");
  EXPECT_EQ(dump_json(tools[8]["inputSchema"]["properties"]["status"]),
            R"({"type":"string","enum":["resolved","active","wontfix","closed","pending"],)"
            R"("description":"set the thread to this"})");
  EXPECT_EQ(dump_json(tools[5]["inputSchema"]["properties"]["ids"]),
            R"({"type":"array","items":{"type":["string","number"]},"description":"work item ids"})");
  EXPECT_EQ(tools[10]["inputSchema"]["properties"]["path"]["description"],
            "REST path, or a full https://dev.azure.com URL");
}

TEST(McpTest, Adapters) {
  struct Case {
    std::string tool, arguments, method, params;
  };
  // The adapter keeps, renames or drops arguments per tool. status drops everything; view renames
  // id to idOrUrl, null when it is absent. link_work_items unlinks only when remove is boolean
  // true (the string "true" links) and passes its arguments on as given. review_thread picks its
  // method from what is present: no text gives pr.thread, status alone gives pr.resolve, amend
  // true gives pr.amend, text with status gives pr.reply, and an empty-string thread gives
  // pr.comment.
  const std::vector<Case> cases = {
      {"status", R"({"full":true,"cwd":"/x"})", "status", "{}"},
      {"view", R"({"id":123,"full":true})", "view", R"({"idOrUrl":123})"},
      {"view", "{}", "view", R"({"idOrUrl":null})"},
      {"summarize", R"({"target":"b","files":["a"],"extra":1})", "summarize", R"({"target":"b","files":["a"],"extra":1})"},
      {"link_work_items", R"({"ids":[1],"remove":true})", "unlink", R"({"ids":[1],"remove":true})"},
      {"link_work_items", R"({"ids":[1],"remove":false})", "link", R"({"ids":[1],"remove":false})"},
      {"link_work_items", R"({"ids":[1]})", "link", R"({"ids":[1]})"},
      {"link_work_items", R"({"ids":[1],"remove":"true"})", "link", R"({"ids":[1],"remove":"true"})"},
      {"update_pull_request", R"({"title":"T","draft":true})", "pr.edit", R"({"idOrUrl":null,"title":"T","body":null})"},
      {"review_thread", R"({"pr":1,"thread":2})", "pr.thread", R"({"pr":1,"thread":2,"text":null})"},
      {"review_thread", R"({"pr":1,"thread":2,"status":"wontfix"})", "pr.resolve",
       R"({"pr":1,"thread":2,"status":"wontfix"})"},
      {"review_thread", R"({"pr":1,"thread":2,"text":"t","amend":true,"status":"resolved"})", "pr.amend",
       R"({"pr":1,"thread":2,"text":"t"})"},
      {"review_thread", R"({"pr":1,"thread":2,"text":"t","status":"resolved"})", "pr.reply",
       R"({"pr":1,"thread":2,"text":"t","resolve":"resolved"})"},
      {"review_thread", R"({"pr":1,"thread":2,"text":"t","amend":"yes"})", "pr.reply",
       R"({"pr":1,"thread":2,"text":"t","resolve":null})"},
      {"review_thread", R"({"pr":1,"thread":"","text":"t"})", "pr.comment", R"({"pr":1,"thread":"","text":"t"})"},
      {"review_thread", R"({"pr":1,"thread":0,"text":""})", "pr.thread", R"({"pr":1,"thread":0,"text":""})"},
      {"pipeline_log", R"({"run":9,"full":true})", "pipeline.log", R"({"run":9,"full":true})"},
      {"azure_devops_api", R"({"path":"_apis/x"})", "api", R"({"path":"_apis/x"})"},
  };
  for (const auto& c : cases) {
    auto call = adapt(c.tool, c.arguments);
    EXPECT_EQ(call.method, c.method) << c.tool << " " << c.arguments;
    EXPECT_EQ(dump_json(call.params), dump_json(parse(c.params))) << c.tool << " " << c.arguments;
  }
  // With neither text nor a thread, even when status is given, review_thread refuses with a user
  // error.
  for (std::string arguments : {R"({"pr":1})", R"({"pr":1,"thread":null,"text":"","status":"resolved"})"}) {
    for (const auto& t : mcp_tools()) {
      if (t.name != "review_thread") continue;
      EXPECT_EQ(t.adapter(parse(arguments)).error(),
                  make_error(ErrorKind::user, "Pass text to start a thread, or a thread to act on."));
    }
  }
}

TEST(McpTest, ToolCallsRunThroughTheBridge) {
  McpServer s;
  // cwd and org strings go into the context; project, a number here, becomes no project.
  auto [text, error] = s.tool(R"({"name":"status","arguments":{"cwd":"/repo","org":"o","project":7,"full":1}})");
  EXPECT_EQ(text, R"({"n":1})");
  EXPECT_FALSE(error);
  ASSERT_TRUE(s.ctx);
  EXPECT_EQ(s.ctx->cwd, "/repo");
  EXPECT_EQ(s.ctx->org, "o");
  EXPECT_EQ(s.ctx->project, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<cli::Status>(*s.command));

  // A JSON string answer is returned as its raw text, not quoted; an answer with no JSON gives
  // "null".
  s.answer = CommandOutput{"", std::nullopt, Json("plain \"words\""), 0};
  EXPECT_EQ(s.tool(R"({"name":"view","arguments":{"id":"5"}})"), std::make_pair(std::string("plain \"words\""), false));
  EXPECT_EQ(std::get<cli::ViewAny>(*s.command).id_or_url, "5");
  s.answer = CommandOutput{};
  EXPECT_EQ(s.tool(R"({"name":"view","arguments":{"id":5}})").first, "null");

  // An error becomes an error body with the message, kind, exit code (3 for not_signed_in) and
  // hints, and isError is set.
  s.answer = std::unexpected(Error{ErrorKind::not_signed_in, "Not signed in.", {"Run az login."}, "t"});
  EXPECT_EQ(s.tool(R"({"name":"pipeline_log","arguments":{}})"),
            std::make_pair(std::string(R"({"error":"Not signed in.","kind":"not_signed_in","exitCode":3,)"
                                       R"("hints":["Run az login."]})"),
                           true));

  s.command.reset();
  // view without arguments fails while parsing the command line; the message starts with "error:
  // ", exit code 1, and nothing is dispatched.
  auto [missing, failed] = s.tool(R"({"name":"view"})");
  EXPECT_TRUE(failed);
  auto body = parse(missing);
  EXPECT_TRUE(body["error"].get<std::string>().starts_with("error: ")) << missing;
  EXPECT_EQ(body["kind"], "user");
  EXPECT_EQ(body["exitCode"], 1);
  EXPECT_FALSE(s.command);

  // A refusal from the adapter comes back as a tool error with empty hints.
  EXPECT_EQ(s.tool(R"({"name":"review_thread","arguments":{"pr":3}})"),
            std::make_pair(std::string(R"({"error":"Pass text to start a thread, or a thread to act on.",)"
                                       R"("kind":"user","exitCode":1,"hints":[]})"),
                           true));

  s.answer = CommandOutput{};
  s.tool(R"({"name":"review_thread","arguments":{"pr":3,"thread":4,"text":"ok","status":"resolved"}})");
  // The reply carries pr and thread as strings, with the status as its resolve value.
  EXPECT_EQ(std::get<cli::pr::Reply>(std::get<cli::PrCommand>(*s.command)),
            (cli::pr::Reply{"3", "4", "ok", "resolved"}));
}

}  // namespace
}  // namespace zelk
