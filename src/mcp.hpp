// The MCP server on standard input and output: eleven tools over the command
// bridge, carried by the JSON-RPC line server.
#pragma once

#include "app.hpp"
#include "cli/commands.hpp"
#include "error.hpp"
#include "json.hpp"
#include "rpc.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zelk {

// A bridge method and its params.
struct MethodCall {
  std::string method;
  Json params;
};

struct McpTool {
  Json properties;  // ordered: property name → schema object
  std::string name;
  std::string description;
  std::vector<std::string> required;
  std::function<Result<MethodCall>(const Json& arguments)> adapter;
};

// Schema objects of tool properties.
Json id_schema(const std::string& description);
Json id_list_schema(const std::string& description);
Json bool_schema(const std::string& description);
Json string_schema(const std::string& description);

// The eleven tools in their order, built afresh on each call.
std::vector<McpTool> mcp_tools();

// The `mcp` handler: ping, initialize, tools/list, tools/call.
RpcResult handle_mcp_request(const ServerContext& server, const std::string& method, const Json& params,
                             bool is_notification);

}  // namespace zelk
