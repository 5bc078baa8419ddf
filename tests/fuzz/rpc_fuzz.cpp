// The JSON-RPC server (`zelk rpc`) on any input lines, with commands run by a
// stand-in: besides what holds for every line server, a method that runs a
// command runs the command it names.
#include "line_server.hpp"

#include "bridge.hpp"

using namespace zelk;
using zelk::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  auto served = fuzz::serve(fuzz::as_text(data, size), run_method);
  for (const auto& response : served.responses) {
    if (!response.contains("result") || !response["result"].is_object() || !response["result"].contains("path")) continue;
    // Find the request it answers (ids may repeat: any request with that id and a method).
    std::string path;
    for (const auto& name : response["result"]["path"]) path += (path.empty() ? "" : ".") + name.get<std::string>();
    bool named = false;
    for (const auto& request : served.requests)
      if (request.contains("id") && request["id"] == response["id"] && request.value("method", Json()) == path)
        named = true;
    check(named, "a method runs the command it names", dump_json(response));
  }
  return 0;
}
