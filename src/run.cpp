#include "run.hpp"

#include "ado/git.hpp"
#include "backend_choice.hpp"
#include "bridge.hpp"
#include "cli/cli.hpp"
#include "commands/dispatch.hpp"
#include "jq.hpp"
#include "mcp.hpp"
#include "platform/system.hpp"
#include "platform/terminal.hpp"
#include "rpc.hpp"
#include "text.hpp"

#include <unistd.h>

namespace zelk {

Result<CommandOutput> dispatch_command(const cli::TopCommand& command, const AppContext& ctx) {
  if (std::holds_alternative<cli::Rpc>(command)) return serve_stdio(ctx, run_method);
  if (std::holds_alternative<cli::Mcp>(command)) return serve_stdio(ctx, handle_mcp_request);
  return run_command(command, ctx);
}

RunDeps default_run_deps() {
  RunDeps deps;
  deps.dispatch = dispatch_command;
  deps.make_backend = make_backend;
  deps.stdin_is_terminal = [] { return platform::is_terminal(STDIN_FILENO); };
  deps.stdout_is_terminal = [] { return platform::is_terminal(STDOUT_FILENO); };
  deps.color_supported = platform::color_supported;
  deps.open_url = open_in_browser;
  deps.current_dir = [] { return platform::current_dir().value_or(""); };
  deps.git = run_git;
  deps.picker = pick_one;
  deps.read_stdin = read_stdin_text;
  return deps;
}

RunOutput run(const std::vector<std::string>& args, const EnvMap& env) { return run(args, env, default_run_deps()); }

namespace {

RunOutput error_output(const Error& error, bool color) {
  return RunOutput{"", render_error(error, color), exit_code_of(error.kind)};
}

std::string finish_line(std::string text) {
  if (!text.empty()) text += '\n';
  return text;
}

}  // namespace

RunOutput run(const std::vector<std::string>& args, const EnvMap& env, const RunDeps& deps) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.emplace_back("zelk");
  words.insert(words.end(), args.begin(), args.end());

  auto parsed = cli::parse_cli(words);
  if (!parsed) {
    std::string text = strip_styles(parsed.error().text);
    if (parsed.error().help_or_version) return RunOutput{std::move(text), "", 0};
    return RunOutput{"", std::move(text), 1};
  }
  const cli::Cli& cli = *parsed;

  // The stream colour for errors is decided only when one is rendered.
  auto stderr_color = [&] {
    if (cli.no_color || env.contains("NO_COLOR")) return false;
    return deps.color_supported(STDERR_FILENO);
  };

  CompiledJq filter;
  if (cli.jq) {
    auto compiled = compile_jq(*cli.jq);
    if (!compiled) return error_output(compiled.error(), stderr_color());
    filter = std::move(*compiled);
  }

  bool prompting = !cli.no_input && !env_switch_on(env, "ZELK_NO_INPUT") && deps.stdin_is_terminal();

  bool color = !cli.no_color && !env.contains("NO_COLOR") && deps.color_supported(STDOUT_FILENO);

  // Memory or a thread that cannot be had ends this request with an error,
  // not the process.
  Result<CommandOutput> result = within_limits([&]() -> Result<CommandOutput> {
    AppContext ctx;
    ctx.env = env;
    ctx.org = cli.org;
    ctx.project = cli.project;
    ctx.repo = cli.repo;
    ctx.color = color;
    ctx.json_only = cli.json || cli.jq.has_value();
    ctx.backend = deps.make_backend(env, prompting);
    ctx.cwd = deps.current_dir();
    ctx.git = deps.git;
    ctx.pick = deps.picker(prompting);
    ctx.read_stdin = deps.read_stdin;
    ctx.open_url = deps.open_url;
    return deps.dispatch(cli.command, ctx);
  });

  if (!result) return error_output(result.error(), stderr_color());
  CommandOutput& output = *result;
  // The result is let go without allocating, however run ends: memory may
  // have run out meanwhile, and a large value's own destructor needs more.
  struct Releaser {
    std::optional<Json>& json;
    ~Releaser() {
      if (json) release_json(*json);
    }
  } releaser{output.json};

  // With a URL the browser shows the answer instead of the text. When it
  // cannot be opened only the error is written; it names what the command
  // created, so that it is not created again.
  if (output.url) {
    auto opened = deps.open_url(*output.url);
    if (opened) return RunOutput{"", "", output.exit_code};
    Error error = std::move(opened.error());
    if (output.created) error = created_anyway(std::move(error), *output.created, *output.url);
    return error_output(error, stderr_color());
  }

  Result<RunOutput> rendered = within_limits([&]() -> Result<RunOutput> {
    std::string text;
    // Text that holds outside characters as they came: written unchanged to a
    // file or pipe, in its terminal-safe form to a terminal. The safe form of
    // JSON text is JSON of the same value, its characters escaped.
    bool outside = false;
    if (!output.json) {
      text.clear();
    } else if (filter) {
      auto applied = apply_jq(*filter, *output.json);
      if (auto* halt = std::get_if<JqHalt>(&applied)) return RunOutput{"", "", halt->exit_code};
      if (auto* error = std::get_if<Error>(&applied)) return error_output(*error, stderr_color());
      text = std::move(std::get<std::string>(applied));
      outside = true;
    } else if (cli.json) {
      text = dump_json_sized(*output.json, 2, 1);
      outside = true;
    } else {
      text = std::move(output.text);
      outside = output.passthrough;
    }
    if (outside && deps.stdout_is_terminal()) text = safe_text(text);
    return RunOutput{finish_line(std::move(text)), "", output.exit_code};
  });
  if (!rendered) return error_output(rendered.error(), stderr_color());
  return std::move(*rendered);
}

}  // namespace zelk
