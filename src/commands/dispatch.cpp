/*
 * Maps each parsed top-level command to the function that runs it by visiting the command variant
 * with one lambda per alternative. Each lambda captures the context by reference and returns its
 * handler's result unchanged. The auth group is visited again on its own variant, whose only
 * handled alternative is status.
 */
#include "commands/dispatch.hpp"

#include "commands/api.hpp"
#include "commands/auth_status.hpp"
#include "commands/completion.hpp"
#include "commands/instructions.hpp"
#include "commands/link.hpp"
#include "commands/pipeline.hpp"
#include "commands/pr.hpp"
#include "commands/status.hpp"
#include "commands/summarize.hpp"
#include "commands/wi.hpp"
#include "daemon/command.hpp"
#include "overloaded.hpp"

namespace zelk {

namespace {

// `rpc` and `mcp` serve standard input; the driver above the commands starts them.
Result<CommandOutput> server_command() {
  // Reaching here means a caller passed rpc or mcp to run_command; this is reported as an
  // unexpected error, not a user one.
  return fail(ErrorKind::unexpected, "The agent servers run only as the program's own command.");
}

}  // namespace

Result<CommandOutput> run_command(const cli::TopCommand& command, const AppContext& ctx) {
  // std::visit needs a handler for every alternative, so a command added to cli::TopCommand does
  // not compile here until it is routed.
  return std::visit(
      Overloaded{
          [&](const cli::Status& args) { return status_command(args, ctx); },
          [&](const cli::Link& args) { return link_command(args, ctx); },
          [&](const cli::Unlink& args) { return unlink_command(args, ctx); },
          [&](const cli::List& args) { return list_command(args, ctx); },
          [&](const cli::Summarize& args) { return summarize_command(args, ctx); },
          [&](const cli::ViewAny& args) { return view_command(args, ctx); },
          [&](const cli::WiCommand& args) { return wi_command(args, ctx); },
          [&](const cli::Bug& args) { return bug_command(args, ctx); },
          [&](const cli::PrCommand& args) { return pr_command(args, ctx); },
          [&](const cli::PipelineCommand& args) { return pipeline_command(args, ctx); },
          [&](const cli::Api& args) { return api_command(args, ctx); },
          [&](const cli::AuthCommand& args) {
            return std::visit([&](const cli::auth::Status&) { return auth_status_command(ctx); }, args);
          },
          [&](const cli::DaemonCommand& args) { return daemon_command(args, ctx); },
          [&](const cli::Instructions& args) { return instructions_command(args, ctx); },
          [&](const cli::Rpc&) { return server_command(); },
          [&](const cli::Mcp&) { return server_command(); },
          [&](const cli::Completion& args) { return completion_command(args, ctx); },
          [&](const cli::Complete& args) { return complete_command(args, ctx); },
      },
      command);
}

}  // namespace zelk
