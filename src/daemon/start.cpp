#include "daemon/start.hpp"

#include "platform/detach.hpp"
#include "platform/system.hpp"
#include "platform/unix_socket.hpp"

#include <filesystem>

#include <fmt/format.h>

namespace zelk {

bool daemon_is_listening(const std::string& socket_path) { return platform::connect_unix(socket_path).has_value(); }

std::optional<std::uint32_t> end_daemon_by_pid(const std::string& socket_path) {
  auto pid = platform::lock_holder(socket_path);
  if (!pid || *pid == 0 || !platform::is_daemon_process(*pid) || !platform::kill_process(*pid)) return std::nullopt;
  // The lock goes with the process.
  if (!poll_until([&] { return !platform::lock_holder(socket_path); })) return std::nullopt;
  return pid;
}

void stop_daemon(SharedDaemonClient client, const std::string& socket_path) {
  (void)client->call_before(DaemonMethod::daemon_stop, nullptr, std::chrono::steady_clock::now() + kPollLimit);
  if (!poll_until([&] { return !daemon_is_listening(socket_path); })) end_daemon_by_pid(socket_path);
}

Error silent_daemon_error(const DaemonPaths& paths) { return silent_daemon_error(platform::lock_holder(paths.pipe_name)); }

Error start_failure_error(const Error& reported) {
  std::vector<std::string> hints = reported.hints;
  hints.emplace_back(kSkipHint);
  return make_error(ErrorKind::prereq, fmt::format("Could not start the zelk daemon: {}", reported.message),
                    std::move(hints));
}

Status start_self_daemon(const DaemonPaths& paths) {
  auto exe = platform::self_exe_path();
  if (!exe) return fail(ErrorKind::prereq, "Cannot tell how zelk was started, so cannot start its daemon.");
  // The daemon is given the absolute home, so it finds the same socket
  // whatever folder it runs in. It says through the report why it could not
  // start, or closes it once it listens.
  // A relative HOME is made absolute too: the daemon runs in another folder,
  // and the Azure CLI it runs must read the command's own profile.
  std::vector<std::pair<std::string, std::string>> env{{"ZELK_HOME", paths.home}};
  if (auto home = platform::process_env("HOME"); home && !home->empty() && !home->starts_with('/')) {
    if (auto cwd = platform::current_dir())
      env.emplace_back("HOME", (std::filesystem::path(*cwd) / *home).lexically_normal().string());
  }
  platform::Fd report;
  auto started = platform::spawn_detached({*exe, "daemon", "run"}, platform::temp_dir(), env, &report);
  if (!started) return fail(ErrorKind::prereq, "Could not start the zelk daemon: " + started.error().message);
  auto said = platform::read_start_report(report, kPollLimit);
  using Kind = platform::StartReport::Kind;
  if (said.kind == Kind::exec_failed) return fail(ErrorKind::prereq, "Could not start the zelk daemon: " + said.text);
  if (said.kind == Kind::said)
    if (auto reported = read_error_line(said.text)) return std::unexpected(start_failure_error(*reported));
  return {};
}

DaemonLauncher self_launcher() { return DaemonLauncher{build_stamp, start_self_daemon}; }

Result<SharedDaemonClient> connect_or_start_daemon(const DaemonPaths& paths, const DaemonLauncher& launcher) {
  auto found = connect_daemon(paths.pipe_name);
  if (found) {
    if (found->second.build == launcher.build()) return std::move(found->first);
    stop_daemon(std::move(found->first), paths.pipe_name);
  } else if (found.error() == NoDaemon::silent) {
    return std::unexpected(silent_daemon_error(paths));
  }
  // One limit for the whole start: what the start reports and the polling after it.
  auto deadline = std::chrono::steady_clock::now() + launcher.limit;
  ZELK_TRY(launcher.start(paths));
  // Rounded up: a wait cut to whole milliseconds must not end before the deadline.
  auto left = [&] { return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()); };
  auto attempt = [&]() -> SharedDaemonClient {
    auto found = connect_daemon(paths.pipe_name, std::max(left(), kPollStep));
    return found ? std::move(found->first) : nullptr;
  };
  // At least one attempt, even when the start itself used up the time.
  SharedDaemonClient client = attempt();
  if (!client && left() > kPollStep) {
    std::this_thread::sleep_for(kPollStep);
    client = poll_until(attempt, left());
  }
  if (client) return client;
  return fail(ErrorKind::prereq, "Could not start the zelk daemon.", {"See " + paths.log_path, kSkipHint});
}

Result<SharedDaemonClient> DaemonConnection::get() {
  std::lock_guard guard(lock_);
  if (client_ && !client_->closed()) return client_;
  if (client_) {
    // A daemon that stopped answering is not waited on again by every later
    // request: they get the same error for the next few seconds.
    if (auto silence = client_->silence()) {
      failure_ = std::move(*silence);
      retry_at_ = std::chrono::steady_clock::now() + kRetryAfter;
    }
    client_.reset();
  }
  if (failure_ && std::chrono::steady_clock::now() < retry_at_) return std::unexpected(*failure_);
  auto client = connect_or_start_daemon(paths_, launcher_);
  if (!client) {
    failure_ = client.error();
    retry_at_ = std::chrono::steady_clock::now() + kRetryAfter;
    return std::unexpected(std::move(client.error()));
  }
  failure_.reset();
  client_ = *client;
  return client_;
}

}  // namespace zelk
