// The JSON-RPC line server shared by `rpc` and `mcp`: one request per line of
// standard input, each run on a thread of its own (at most kRequestsInFlight
// at once), one compact response line per request written under one output
// lock.
#pragma once

#include "app.hpp"
#include "cli/commands.hpp"
#include "error.hpp"
#include "json.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

// The failure of a method handler.
struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<Json> data{};

  bool operator==(const RpcError&) const = default;
};

using RpcResult = Outcome<Json, RpcError>;
using CommandDispatcher = std::function<Result<CommandOutput>(const cli::TopCommand&, const AppContext&)>;

// What every request of one server shares, read only.
struct ServerContext {
  EnvMap env;
  SharedBackend backend;          // made without sign-in, shared by every request
  CommandDispatcher dispatch;     // run_command; tests put their own in

  // The AppContext of one request: "cwd", "org", "project" and "repo" from the
  // params (strings only), never prompting, never reading standard input,
  // never coloured.
  AppContext context_from_params(const Json& params) const;
};

// A program Error as a JSON-RPC error: -32000 with data kind, exitCode, hints.
RpcError rpc_error(const Error& error);

// The servers' standard-input reader: never reads, asks for a param.
Result<std::string> param_only_reader(const std::string& label);

// The server of `rpc` or `mcp`: env copy, make_backend(env, false), run_command.
ServerContext make_server_context(const EnvMap& env);

// A method handler: run_method for `rpc`, handle_mcp_request for `mcp`.
using RpcHandler = std::function<RpcResult(const ServerContext& server, const std::string& method,
                                           const Json& params, bool is_notification)>;

// The output lock and the stream it guards. `write` writes and flushes one
// whole line and says whether that worked; a failure ends the process with 0.
struct LineOutput {
  std::mutex mutex;
  std::function<bool(std::string_view line)> write;
  std::function<void()> on_write_failure;  // default: end the process at once with exit code 0
};

// Writes a value as one compact JSON line under the output lock.
void write_json_line(LineOutput& out, const Json& value);

// Runs one request object on the calling thread and writes its response, if
// any. `id_text` is the request's id as it was written, when it should be
// answered in those very characters; otherwise the id is written anew. A
// request that runs out of memory, or finds no thread for its own work, is
// answered with that error; the server goes on.
void run_request(const ServerContext& server, LineOutput& out, const Json& request, const RpcHandler& handler,
                 std::optional<std::string> id_text = std::nullopt);

// Reads raw lines (each with its LF, the last possibly without); none at the
// end of input or on a read failure. A line longer than the source holds is
// passed over whole and then reported by throwing LineTooLong.
using LineSource = std::function<std::optional<std::string>()>;

// The longest request line that standard input's source holds: 64 MiB, not
// counting its line feed.
inline constexpr std::size_t kMaxRequestLine = std::size_t{64} << 20;

// A line over a source's limit, passed over: its length in bytes without its
// line feed, and the limit. The input loop answers it, with id null, and reads on.
struct LineTooLong {
  std::uint64_t size = 0;
  std::uint64_t limit = 0;
};

// The most requests of one server that run at once. While that many run, no
// more input is read: a client that sends requests without reading the
// answers holds up its own requests, never more than this many threads.
inline constexpr std::size_t kRequestsInFlight = 64;

// The input loop: reads requests from `source` until it ends, runs each on a
// thread of its own, then waits for every request to finish.
void serve_lines(const ServerContext& server, const LineSource& source, LineOutput& out, const RpcHandler& handler);

// The input loop on standard input and output, for the server command's context.
// Returns once standard input has ended and every request has been answered.
Result<CommandOutput> serve_stdio(const AppContext& ctx, const RpcHandler& handler);

// Helpers of the input loop, exposed for tests.
// The line without its LF (and a CR before it); none when it is not valid UTF-8.
std::optional<std::string> decode_line(std::string line);
// Empty, or only Unicode White_Space characters.
bool is_blank_line(std::string_view text);

}  // namespace zelk
