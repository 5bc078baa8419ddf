// The command bridge: every leaf command of the command tree as a JSON-RPC
// method. A call becomes a command line, parsed by the same tree as the real
// one, and runs through the dispatcher with a context of its own.
#pragma once

#include "cli/parser.hpp"
#include "error.hpp"
#include "json.hpp"
#include "rpc.hpp"

#include <string>
#include <vector>

namespace zelk {

// A leaf command reachable as a method, and its command names from the top.
struct MethodLeaf {
  std::vector<std::string> path;
  const cli::Command* command = nullptr;  // points into the tree that was walked
};

// Appends every leaf below `command` (depth first, declaration order), leaving
// out daemon.run, completion, __complete, rpc and mcp.
void command_paths(const cli::Command& command, const std::vector<std::string>& above, std::vector<MethodLeaf>& out);

// "id_or_url" → "idOrUrl", "content-type" → "contentType".
std::string to_camel_case(std::string_view name);

// The argument strings a JSON value stands for: a string itself, an array its
// elements flattened, anything else its compact JSON text.
std::vector<std::string> json_to_argv(const Json& value);

// The "rpc.methods" entry of a leaf: name, description, args, options.
Json method_info(const MethodLeaf& leaf);

// The command line of a call: "zelk", the path, the options from the params,
// "--", then the positionals in order up to the first one missing.
std::vector<std::string> method_argv(const MethodLeaf& leaf, const Json& params);

// The `rpc` handler: "rpc.methods" or one command run in this process; the
// notification flag is not used.
RpcResult run_method(const ServerContext& server, const std::string& method, const Json& params,
                     bool is_notification = false);

}  // namespace zelk
