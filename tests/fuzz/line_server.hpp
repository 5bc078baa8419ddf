// The JSON-RPC line server run on fuzzed input: the input is cut into lines
// and served with a handler whose commands run a stand-in dispatcher, so no
// request leaves the process. What holds for every answer is checked here.
#pragma once

#include "fuzz.hpp"

#include "cli/tree.hpp"
#include "rpc.hpp"

#include <map>
#include <mutex>
#include <variant>
#include <vector>

namespace zelk::fuzz {

template <typename T>
constexpr bool kIsVariant = false;
template <typename... Alternatives>
constexpr bool kIsVariant<std::variant<Alternatives...>> = true;

// The stand-in dispatcher: the command's path and the context's names. The
// path is read from the record's place, which is the command's place in the
// tree (a unit test holds them to the same order).
inline Result<CommandOutput> echo_command(const cli::TopCommand& command, const AppContext& ctx) {
  static const cli::Command tree = cli::cli_command();
  CommandOutput out;
  const cli::Command& top = tree.subcommands().at(command.index());
  Json path = Json::array({top.name()});
  std::visit(
      [&](const auto& alternative) {
        if constexpr (kIsVariant<std::decay_t<decltype(alternative)>>)
          path.push_back(top.subcommands().at(alternative.index()).name());
      },
      command);
  out.json = Json{{"path", path}, {"org", ctx.org.value_or("")}, {"project", ctx.project.value_or("")}};
  return out;
}

struct Served {
  std::vector<Json> requests;   // the request objects, in input order
  std::vector<Json> responses;  // the answers, in the order written
};

// Serves the lines of `input` and checks what holds for every server: each
// answer is one line of a JSON object with "jsonrpc" "2.0", an "id", and a
// "result" or an "error" with a whole "code" and a string "message"; a line
// that is not a request object gets a parse error with id null; each request
// with an id gets one answer with that id, a notification none; input ends
// at the first line that is not UTF-8.
inline Served serve(std::string_view input, const RpcHandler& handler) {
  ServerContext server;
  server.dispatch = echo_command;
  Served served;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < input.size();) {
    std::size_t lf = input.find('\n', at);
    std::size_t end = lf == std::string_view::npos ? input.size() : lf + 1;
    lines.emplace_back(input.substr(at, end - at));
    at = end;
  }

  std::vector<std::string> written;
  LineOutput out;
  out.write = [&](std::string_view line) {
    written.emplace_back(line);
    return true;
  };
  out.on_write_failure = [] { check(false, "writing an answer never fails here"); };
  std::size_t next = 0;
  serve_lines(server, [&]() -> std::optional<std::string> {
    if (next == lines.size()) return std::nullopt;
    return lines[next++];
  }, out, handler);

  // What the answers should be, line by line.
  std::map<std::string, int> expected_ids;  // compact id (or "null") -> number of answers
  for (const auto& raw : lines) {
    auto line = decode_line(raw);
    if (!line) break;
    if (is_blank_line(*line)) continue;
    auto request = parse_json_line(*line);
    if (!request || !request->is_object()) {
      ++expected_ids["null"];
      continue;
    }
    served.requests.push_back(*request);
    if (request->contains("id")) ++expected_ids[dump_json(request->at("id"))];
  }

  std::map<std::string, int> ids;
  for (const auto& line : written) {
    check(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1, "an answer is one line", line);
    auto answer = parse_json(line.substr(0, line.size() - 1));
    check(answer && answer->is_object(), "an answer is a JSON object", line);
    check(answer->value("jsonrpc", Json()) == "2.0", "an answer says jsonrpc 2.0", line);
    check(answer->contains("id"), "an answer has an id", line);
    check(answer->contains("result") != answer->contains("error"), "an answer has a result or an error", line);
    if (answer->contains("error")) {
      const Json& error = answer->at("error");
      check(error.is_object() && error.contains("code") && error["code"].is_number_integer() &&
                error.contains("message") && error["message"].is_string(),
            "an error has a whole code and a message", line);
    }
    ++ids[dump_json(answer->at("id"))];
    served.responses.push_back(std::move(*answer));
  }
  check(ids == expected_ids, "every request with an id gets one answer, a line that is not a request a parse error",
        std::string(input));
  return served;
}

}  // namespace zelk::fuzz
