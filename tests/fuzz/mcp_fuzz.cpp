// The MCP server (`zelk mcp`) on any input lines, with commands run by a
// stand-in: besides what holds for every line server, a tool call answers with
// content, flagged as an error when it failed.
#include "line_server.hpp"

#include "mcp.hpp"

using namespace zelk;
using zelk::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  auto served = fuzz::serve(fuzz::as_text(data, size), handle_mcp_request);
  for (const auto& response : served.responses) {
    if (!response.contains("result")) continue;
    const Json& result = response["result"];
    if (!result.is_object() || !result.contains("content")) continue;
    const Json& content = result["content"];
    check(content.is_array() && content.size() == 1 && content[0].is_object() &&
              content[0].value("type", Json()) == "text" && content[0].contains("text") &&
              content[0]["text"].is_string(),
          "a tool result is one text content", dump_json(response));
    check(!result.contains("isError") || result["isError"] == true, "isError is only ever true", dump_json(response));
    if (result.contains("isError")) {
      auto body = parse_json(content[0]["text"].get<std::string>());
      check(body && body->is_object() && body->contains("error"), "a failed tool call says why", dump_json(response));
    }
  }
  return 0;
}
