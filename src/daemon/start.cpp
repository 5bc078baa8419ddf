#include "daemon/start.hpp"

#include "platform/detach.hpp"
#include "platform/unix_socket.hpp"

namespace zelk {

bool daemon_is_listening(const std::string& socket_path) { return platform::connect_unix(socket_path).has_value(); }

void stop_daemon(SharedDaemonClient client, const std::string& socket_path) {
  (void)client->call("daemon.stop", nullptr);
  poll_until([&] { return !daemon_is_listening(socket_path); });
}

Status start_self_daemon(const DaemonPaths& paths) {
  auto exe = platform::self_exe_path();
  if (!exe) return fail(ErrorKind::prereq, "Cannot tell how zelk was started, so cannot start its daemon.");
  // The daemon is given the absolute home, so it finds the same socket
  // whatever folder it runs in.
  auto failed = platform::spawn_detached({*exe, "daemon", "run"}, platform::temp_dir(), {{"ZELK_HOME", paths.home}});
  if (failed) return fail(ErrorKind::prereq, "Could not start the zelk daemon: " + *failed);
  return {};
}

DaemonLauncher self_launcher() { return DaemonLauncher{build_stamp, start_self_daemon}; }

Result<SharedDaemonClient> connect_or_start_daemon(const DaemonPaths& paths, const DaemonLauncher& launcher) {
  if (auto found = connect_daemon(paths.pipe_name)) {
    if (found->second.build == launcher.build()) return std::move(found->first);
    stop_daemon(std::move(found->first), paths.pipe_name);
  }
  if (auto started = launcher.start(paths); !started) return std::unexpected(std::move(started.error()));
  SharedDaemonClient client = poll_until([&]() -> SharedDaemonClient {
    auto found = connect_daemon(paths.pipe_name);
    return found ? std::move(found->first) : nullptr;
  });
  if (client) return client;
  return fail(ErrorKind::prereq, "Could not start the zelk daemon.",
              {"See " + paths.log_path, "Or skip it: ZELK_NO_DAEMON=1"});
}

Result<SharedDaemonClient> DaemonConnection::get() {
  std::lock_guard guard(lock_);
  if (client_ && !client_->closed()) return client_;
  auto client = connect_or_start_daemon(paths_, launcher_);
  if (!client) return std::unexpected(std::move(client.error()));
  client_ = *client;
  return client_;
}

}  // namespace zelk
