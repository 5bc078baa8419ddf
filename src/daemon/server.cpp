#include "daemon/server.hpp"

#include "platform/detach.hpp"
#include "platform/system.hpp"
#include "platform/terminal.hpp"
#include "url/url.hpp"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <thread>
#include <unistd.h>

namespace zelk {

std::string log_path_of(const std::string& url) {
  auto parsed = url::parse(url);
  return parsed ? parsed->pathname() : "?";
}

void daemon_log(const DaemonState& state, std::string_view text) {
  std::string line = utc_timestamp(unix_now()) + " " + std::string(text) + "\n";
  // Opened anew for each line, so the file can be read, moved or deleted meanwhile.
  int fd = ::open(state.paths.log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    platform::write_all(fd, line);
    ::close(fd);
  }
  if (state.foreground) platform::write_all(STDERR_FILENO, line);
}

void daemon_exit(DaemonState& state) {
  daemon_log(state, "stopping");
  if (state.exit) return state.exit(state);
  std::_Exit(0);
}

Result<Json> call_outcome(const Call& call, DaemonState& state) {
  const std::string& method = call.method;
  if (method == "auth.token") {
    std::string org;
    if (call.params.is_object())
      if (auto it = call.params.find("org"); it != call.params.end() && it->is_string()) org = it->get<std::string>();
    auto token = token_for_org(*state.auth, org);
    if (!token) return std::unexpected(std::move(token.error()));
    return Json(std::move(*token));
  }
  if (method == "auth.status") return auth_status_to_json(auth_status(*state.auth));
  if (method == "ado.request") {
    auto request = request_from_wire(call.params);
    if (!request) return fail(ErrorKind::user, "Not a request: " + request.error());
    auto started = std::chrono::steady_clock::now();
    state.requests.fetch_add(1);
    std::string path = log_path_of(request->url);
    std::string_view verb = method_name(request->method);
    auto response = authorized_send(*state.auth, *request);
    if (!response) {
      daemon_log(state, fmt::format("{} {} failed: {}", verb, path, response.error().message));
      return std::unexpected(std::move(response.error()));
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    daemon_log(state, fmt::format("{} {} {} {}ms", verb, path, response->status, elapsed.count()));
    return response_to_json(*response);
  }
  if (method == "daemon.status") {
    DaemonStatus status{platform::current_pid(), state.build(),          state.started_at,
                        state.requests.load(),   state.paths.pipe_name, state.paths.log_path};
    return daemon_status_to_json(status);
  }
  if (method == "daemon.stop") return Json(nullptr);
  return fail(ErrorKind::user, "Unknown method " + method);
}

void handle_call(const Call& call, DaemonState& state, DaemonSocket& writer) {
  std::string line = reply_line(call.id, call_outcome(call, state));
  {
    std::lock_guard guard(writer.write_lock);
    (void)platform::send_all(writer.fd.get(), line);  // a client that has gone is no failure
  }
  if (call.method == "daemon.stop") daemon_exit(state);
}

void serve_connection(std::shared_ptr<DaemonState> state, std::shared_ptr<DaemonSocket> socket) {
  platform::LineReader reader(socket->fd.get());
  std::string line;
  while (reader.next(line)) {
    // A line that is not a call ends the connection without a reply.
    auto call = read_call_line(line);
    if (!call) return;
    std::thread([state, socket, call = std::move(*call)] { handle_call(call, *state, *socket); }).detach();
  }
}

void accept_loop(const platform::Listener& listener, std::shared_ptr<DaemonState> state) {
  while (auto connection = platform::accept_same_user(listener)) {
    auto socket = std::make_shared<DaemonSocket>(std::move(*connection));
    std::thread(serve_connection, state, std::move(socket)).detach();
  }
}

Result<platform::Listener> open_daemon_listener(const DaemonPaths& paths) {
  if (auto failed = platform::make_dirs(paths.home)) return fail(ErrorKind::unexpected, *failed);
  std::string folder = socket_dir(paths);
  if (auto failed = platform::make_private_dir(folder))
    return fail(ErrorKind::prereq, fmt::format("Could not listen on {}: {}", paths.pipe_name, *failed));
  platform::Listener listener;
  if (auto failed = platform::listen_unix(paths.pipe_name, listener)) {
    if (failed->lock_held) return fail(ErrorKind::prereq, "Another zelk daemon is already running.");
    return fail(ErrorKind::prereq, fmt::format("Could not listen on {}: {}", paths.pipe_name, failed->message));
  }
  return listener;
}

Result<CommandOutput> daemon_run(const EnvMap& env) {
  auto state = std::make_shared<DaemonState>();
  state->paths = daemon_paths(env);
  state->auth = new_auth_state();
  state->foreground = platform::is_terminal(STDERR_FILENO);
  auto listener = open_daemon_listener(state->paths);
  if (!listener) return std::unexpected(std::move(listener.error()));
  state->started_at = utc_timestamp(unix_now());
  daemon_log(*state, fmt::format("zelk daemon {} listening on {}", build_stamp(), state->paths.pipe_name));
  std::thread loop([&] { accept_loop(*listener, state); });
  loop.join();
  return CommandOutput{};
}

}  // namespace zelk
