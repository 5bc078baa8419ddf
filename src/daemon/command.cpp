/*
 * Runs the daemon subcommands, each giving a text line for the terminal and a JSON record. Start
 * connects to a running daemon or launches one, then asks it for its status. Stop and status first
 * probe the socket with connect_daemon, whose error tells a silent daemon (takes connections,
 * gives no answer) from an absent one, and each case gets its own text and JSON. Run is handed to
 * daemon_run with the environment.
 */
#include "daemon/command.hpp"

#include "daemon/server.hpp"
#include "daemon/start.hpp"
#include "overloaded.hpp"
#include "platform/unix_socket.hpp"
#include "text.hpp"

#include <fmt/format.h>

namespace zelk {

namespace {

Result<CommandOutput> daemon_start(const DaemonPaths& paths, bool color) {
  auto client = ZELK_TRY(connect_or_start_daemon(paths));
  // This is a second status call after connecting, and an error from either step becomes the
  // command's error.
  auto status = ZELK_TRY(daemon_status(*client));
  CommandOutput out;
  out.text = fmt::format("{} (pid {})", green(color, "Running"), status.pid);
  out.json = daemon_status_to_json(status);
  return out;
}

CommandOutput daemon_stop(const DaemonPaths& paths, bool color) {
  CommandOutput out;
  // The probe uses the default answer limit of 5000 ms, so a hung daemon costs about five seconds
  // before the fallback below.
  auto found = connect_daemon(paths.pipe_name);
  if (!found) {
    // One that does not answer (stopped, hung, or cut off from its socket)
    // is ended by the process id it wrote into its lock file.
    if (auto pid = end_daemon_by_pid(paths.pipe_name)) {
      // end_daemon_by_pid gives a pid only when it ended that process; without one, the daemon
      // counts as not running.
      out.text = green(color, "Stopped.") + fmt::format(" It did not answer, so pid {} was ended.", *pid);
      out.json = Json{{"stopped", true}};
      return out;
    }
    out.text = dim(color, "Not running.");
    out.json = Json{{"stopped", false}};
    return out;
  }
  // The connection is handed over to stop_daemon, and a daemon that answered is always reported as
  // stopped.
  stop_daemon(std::move(found->first), paths.pipe_name);
  out.text = green(color, "Stopped.");
  out.json = Json{{"stopped", true}};
  return out;
}

CommandOutput daemon_status_command(const DaemonPaths& paths, bool color) {
  CommandOutput out;
  auto found = connect_daemon(paths.pipe_name);
  if (!found && found.error() == NoDaemon::silent) {
    // A lock file without a readable holder gives 0, which shows as "the daemon" in the text and
    // is left out of the JSON.
    auto pid = platform::lock_holder(paths.pipe_name).value_or(0);
    std::string who = pid != 0 ? fmt::format("pid {}", pid) : std::string("the daemon");
    out.text = fmt::format("{} — {} takes connections but does not answer; `zelk daemon stop` ends it.\n  Log: {}",
                           styled(color, "33", "Not answering"), who, safe_line(paths.log_path));
    Json json = Json::object();
    json["running"] = false;
    json["log"] = paths.log_path;
    if (pid != 0) json["pid"] = pid;
    out.json = std::move(json);
    return out;
  }
  if (!found) {
    out.text = fmt::format("{} — the next command starts it.\n  Log: {}", styled(color, "33", "Not running"),
                           safe_line(paths.log_path));
    Json json = Json::object();
    json["running"] = false;
    json["log"] = paths.log_path;
    out.json = std::move(json);
    return out;
  }
  // The daemon's texts and the paths are shown as text, never as terminal controls.
  const DaemonStatus& s = found->second;
  out.text = fmt::format("{} — pid {}, since {}, {} requests\n  Build:  {}\n  Socket: {}\n  Log:    {}",
                         green(color, "Running"), s.pid, safe_line(s.started_at), s.requests, safe_line(s.build),
                         safe_line(s.socket), safe_line(s.log));
  out.json = daemon_status_to_json(s);
  return out;
}

}  // namespace

Result<CommandOutput> daemon_command(const cli::DaemonCommand& args, const AppContext& ctx) {
  DaemonPaths paths = daemon_paths(ctx.env);
  // Stop and status cannot fail, so their branches name Result<CommandOutput> as the return type,
  // because std::visit needs every branch to return the same type.
  return std::visit(Overloaded{
                        [&](const cli::daemon::Run&) { return daemon_run(ctx.env); },
                        [&](const cli::daemon::Start&) { return daemon_start(paths, ctx.color); },
                        [&](const cli::daemon::Stop&) -> Result<CommandOutput> { return daemon_stop(paths, ctx.color); },
                        [&](const cli::daemon::Status&) -> Result<CommandOutput> {
                          return daemon_status_command(paths, ctx.color);
                        },
                    },
                    args);
}

}  // namespace zelk
