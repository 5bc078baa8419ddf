/*
 * Turns each leaf command of the command tree into a JSON-RPC method. On every call, run_method
 * builds the tree afresh and walks it with command_paths. It then either lists the methods or
 * finds the leaf whose dotted path equals the method name. method_argv turns the params into a
 * command line that passes through the same parser and record reader as a real one, and the
 * server's dispatcher runs the result with a context built from the params. Parse and run errors
 * come back as RpcError values that carry the error kind, exit code and hints.
 */
#include "bridge.hpp"

#include "ado/repo.hpp"
#include "cli/cli.hpp"
#include "cli/tree.hpp"
#include "text.hpp"
#include "unicode.hpp"

#include <utf8proc.h>

#include <array>
#include <string_view>

namespace zelk {

namespace {

// These are compared against the whole joined path, so "daemon.run" drops only that leaf while
// "daemon.start" stays a method.
constexpr std::array<std::string_view, 5> kNotMethods = {"daemon.run", "completion", "__complete", "rpc", "mcp"};

// Joins the names with dots: {"pr", "view"} gives "pr.view".
std::string joined_path(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& name : path) out += (out.empty() ? "" : ".") + name;
  return out;
}

// The arguments a call may set by name: long name, not global, not --web.
bool is_passed_option(const cli::Arg& arg) {
  return !arg.long_name().empty() && !arg.is_global() && arg.long_name() != "web";
}

}  // namespace

// Only leaves are recorded: a command with subcommands is recursed into and never becomes a method
// itself. Each leaf gets its own copy of the path, and its pointer is valid only while `command`
// lives.
void command_paths(const cli::Command& command, const std::vector<std::string>& above, std::vector<MethodLeaf>& out) {
  for (const auto& sub : command.subcommands()) {
    std::vector<std::string> path = above;
    path.push_back(sub.name());
    if (!sub.subcommands().empty()) {
      command_paths(sub, path, out);
      continue;
    }
    std::string name = joined_path(path);
    bool left_out = false;
    for (auto skipped : kNotMethods) left_out = left_out || name == skipped;
    if (!left_out) out.push_back(MethodLeaf{std::move(path), &sub});
  }
}

// Drops each "-" or "_" and upper-cases the next decoded character with utf8proc: "work-items"
// gives "workItems". A leading separator capitalises the first letter ("-a" gives "A"), and a
// trailing one is simply dropped. Invalid bytes pass through unchanged and cancel a pending
// capital.
std::string to_camel_case(std::string_view name) {
  std::string out;
  bool upper_next = false;
  for (std::size_t at = 0; at < name.size();) {
    Utf8Char c = decode_utf8(name, at);
    if (!c.valid) {  // not UTF-8: the byte is copied as it is
      out += name[at++];
      upper_next = false;
      continue;
    }
    at += c.size;
    if (c.code == '-' || c.code == '_') {
      upper_next = true;
      continue;
    }
    // U+00DF after a separator becomes "SS" instead of going through utf8proc_toupper.
    if (upper_next && c.code == 0xDF) {
      out += "SS";  // the one common letter whose capital is two letters
    } else {
      append_utf8(out, upper_next ? static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c.code)))
                                  : c.code);
    }
    upper_next = false;
  }
  return out;
}

// Nested arrays flatten recursively: ["a", ["b", 1]] gives "a", "b", "1". Booleans, null and
// objects become their compact JSON text.
std::vector<std::string> json_to_argv(const Json& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& item : value) {
      auto inner = json_to_argv(item);
      out.insert(out.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
    }
  } else {
    out.push_back(dump_json(value));
  }
  return out;
}

// Positionals are named by their camel-cased id, with "…" when they take several values. Options
// are named by their camel-cased long name, and only those that is_passed_option accepts are
// listed.
Json method_info(const MethodLeaf& leaf) {
  Json args = Json::array();
  Json options = Json::array();
  for (const auto& arg : leaf.command->args()) {
    if (arg.is_positional()) {
      args.push_back(to_camel_case(arg.id()) + (arg.takes_multiple_values() ? "…" : ""));
    } else if (is_passed_option(arg)) {
      options.push_back(to_camel_case(arg.long_name()));
    }
  }
  Json info = Json::object();
  info["name"] = joined_path(leaf.path);
  info["description"] = strip_styles(leaf.command->about());
  info["args"] = std::move(args);
  info["options"] = std::move(options);
  return info;
}

// Options are matched by the camel case of their long name. A param that is absent, null or false
// is skipped, and true emits a bare "--name". Any other value emits one "--name=value" per
// flattened element, so {"workItems": ["1", "2"]} gives "--work-items=1" and "--work-items=2". The
// "=" form keeps a value that starts with "-" attached to its option.
std::vector<std::string> method_argv(const MethodLeaf& leaf, const Json& params) {
  std::vector<std::string> argv{"zelk"};
  argv.insert(argv.end(), leaf.path.begin(), leaf.path.end());
  auto param = [&](const std::string& name) -> const Json* {
    auto it = params.find(name);
    return it == params.end() ? nullptr : &*it;
  };
  for (const auto& arg : leaf.command->args()) {
    if (!is_passed_option(arg)) continue;
    const Json* value = param(to_camel_case(arg.long_name()));
    if (!value || value->is_null() || (value->is_boolean() && !value->get<bool>())) continue;
    if (value->is_boolean()) {
      argv.push_back("--" + arg.long_name());
      continue;
    }
    for (auto& text : json_to_argv(*value)) argv.push_back("--" + arg.long_name() + "=" + text);
  }
  // Everything after "--" is a value, also when it starts with "-".
  argv.emplace_back("--");
  // Positionals follow in declaration order, and the first absent or null one ends the loop. This
  // keeps a later value from sliding into an earlier slot; the parser then reports any required
  // positional that is still missing.
  for (const auto& arg : leaf.command->args()) {
    if (!arg.is_positional()) continue;
    const Json* value = param(to_camel_case(arg.id()));
    if (!value || value->is_null()) break;
    for (auto& text : json_to_argv(*value)) argv.push_back(std::move(text));
  }
  return argv;
}

// -32000 lies in JSON-RPC's server-error range. The data member carries the error kind, exit code
// and hints, so a client can react the way the command line would.
RpcError rpc_error(const Error& error) {
  Json data = Json::object();
  data["kind"] = std::string(kind_name(error.kind));
  data["exitCode"] = exit_code_of(error.kind);
  data["hints"] = error.hints;
  return RpcError{-32000, error.message, std::move(data)};
}

Result<std::string> param_only_reader(const std::string& label) { return read_stdin_refused(label); }

// The context comes only from the params and the server: org, project, repo and cwd come from the
// params, while env and backend come from the server. It never prompts, never uses color, and
// turns away stdin reads through param_only_reader.
AppContext ServerContext::context_from_params(const Json& params) const {
  RequestContextParts parts;
  parts.org = text_member(params, "org");
  parts.project = text_member(params, "project");
  parts.repo = text_member(params, "repo");
  if (auto cwd = text_member(params, "cwd")) parts.cwd = std::filesystem::path(*cwd);
  parts.env = env;
  parts.backend = backend;
  parts.read_stdin = param_only_reader;
  parts.prompt = false;
  parts.color = false;
  return finish_request_context(std::move(parts));
}

// The notification flag is ignored, so a notification still runs its command.
RpcResult run_method(const ServerContext& server, const std::string& method, const Json& params, bool) {
  // The leaves point into this local tree, so they must not outlive this call.
  const cli::Command tree = cli::cli_command();
  std::vector<MethodLeaf> leaves;
  command_paths(tree, {}, leaves);

  if (method == "rpc.methods") {
    Json list = Json::array();
    for (const auto& leaf : leaves) list.push_back(method_info(leaf));
    return list;
  }

  const MethodLeaf* found = nullptr;
  for (const auto& leaf : leaves)
    if (joined_path(leaf.path) == method) found = &leaf;
  // -32601 is JSON-RPC's "method not found" code.
  if (!found) return std::unexpected(RpcError{-32601, "Unknown method \"" + method + "\".", std::nullopt});

  // Parser and reader errors become user errors. Styles and surrounding white space are stripped,
  // so the help-style text reads as a plain message.
  auto refused = [](const cli::ParseError& error) {
    return std::unexpected(
        rpc_error(make_error(ErrorKind::user, std::string(trim_white_space(strip_styles(error.text))))));
  };
  auto matches = cli::parse(tree, method_argv(*found, params));
  if (!matches) return refused(matches.error());
  auto parsed = cli::cli_from_matches(*matches);
  if (!parsed) return refused(parsed.error());

  AppContext ctx = server.context_from_params(params);
  auto output = server.dispatch(parsed->command, ctx);
  if (!output) return std::unexpected(rpc_error(output.error()));
  // A command that produces no JSON answers null.
  return output->json ? std::move(*output->json) : Json(nullptr);
}

}  // namespace zelk
