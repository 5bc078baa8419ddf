#include "daemon/server.hpp"

#include "daemon/start.hpp"
#include "platform/detach.hpp"
#include "platform/dirs.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "platform/terminal.hpp"
#include "text.hpp"
#include "url/url.hpp"

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace zelk {

std::string log_path_of(const std::string& url) {
  auto parsed = url::parse(url);
  return parsed ? parsed->pathname() : "?";
}

std::string one_log_line(std::string_view text) { return safe_line(text); }

void daemon_log(const DaemonState& state, std::string_view text) {
  std::string line = utc_timestamp(unix_now()) + " " + one_log_line(text) + "\n";
  // Opened anew for each line, so the file can be read, moved or deleted
  // meanwhile; a line that cannot go to a regular file is dropped.
  (void)platform::append_to_regular_file(state.paths.log_path, line);
  if (state.foreground) (void)platform::write_all(STDERR_FILENO, line);
}

void daemon_exit(DaemonState& state) {
  daemon_log(state, "stopping");
  if (state.exit) return state.exit(state);
  std::_Exit(0);
}

namespace {

// An "ado.request" call: the request sent, its answer with the body to go
// after the reply's line.
CallOutcome request_outcome(Call call, DaemonState& state) {
  auto request = request_from_wire(call.params);
  if (!request) return {fail(ErrorKind::user, "Not a request: " + request.error())};
  if (call.attached) {
    if (request->body) return {fail(ErrorKind::user, "Not a request: a \"body\" besides the attached bytes")};
    request->body = std::move(call.attachment);
  }
  auto started = std::chrono::steady_clock::now();
  state.requests.fetch_add(1);
  std::string path = log_path_of(request->url);
  std::string_view verb = method_name(request->method);
  auto response = authorized_send(*state.auth, *request);
  if (!response) {
    daemon_log(state, fmt::format("{} {} failed: {}", verb, path, response.error().message));
    return {std::unexpected(std::move(response.error()))};
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  daemon_log(state, fmt::format("{} {} {} {}ms", verb, path, response->status, elapsed.count()));
  // The body goes back after the line, as it is: one copy, never escaped.
  Json result = response_to_json(Response{response->status, std::move(response->content_type), {}});
  result.erase("body");
  return {std::move(result), std::move(response->body)};
}

}  // namespace

CallOutcome call_outcome(Call call, DaemonState& state) {
  if (auto method = daemon_method_named(call.method)) {
    switch (*method) {
      case DaemonMethod::ado_request:
        return request_outcome(std::move(call), state);
      case DaemonMethod::auth_token: {
        auto token = token_for_org(*state.auth, text_member_or(call.params, "org", ""));
        if (!token) return {std::unexpected(std::move(token.error()))};
        return {Json(std::move(*token))};
      }
      case DaemonMethod::auth_status:
        return {auth_status_to_json(auth_status(*state.auth))};
      case DaemonMethod::daemon_status: {
        DaemonStatus status{platform::current_pid(), state.build(),          state.started_at,
                            state.requests.load(),   state.paths.pipe_name, state.paths.log_path};
        return {daemon_status_to_json(status)};
      }
      case DaemonMethod::daemon_stop:
        return {Json(nullptr)};
    }
  }
  return {fail(ErrorKind::user, "Unknown method " + call.method)};
}

namespace {

// Writes one reply line and the bytes that follow it. A client that has gone
// is no failure; one that takes no byte of it for the stall limit is cut off,
// so that the call ends.
void write_reply(DaemonSocket& writer, std::chrono::milliseconds stall, std::string_view line,
                 std::string_view bytes = {}) {
  if (writer.send(line, bytes, stall) == platform::SendOutcome::stalled) platform::shutdown_socket(writer.fd.get());
}

std::string shortage_hint(std::string_view resource) {
  return fmt::format("The zelk daemon has run out of {}; restart it: zelk daemon stop", resource);
}

// The reply for a call that could not be carried out for want of a resource:
// as a line when one can be made; else the connection is shut, so that the
// client does not wait for an answer that never comes.
void write_failure(DaemonSocket& writer, std::chrono::milliseconds stall, std::uint64_t id, const char* message,
                   const char* resource) {
  try {
    write_reply(writer, stall, reply_line(id, fail(ErrorKind::unexpected, message, {shortage_hint(resource)})));
  } catch (const std::exception&) {
    platform::shutdown_socket(writer.fd.get());
  }
}

}  // namespace

Error with_shortage_hint(Error error) {
  if (auto what = platform::shortage_named_in(error.message)) error.hints.push_back(shortage_hint(*what));
  return error;
}

void handle_call(Call call, DaemonState& state, DaemonSocket& writer) {
  const std::uint64_t id = call.id;
  const bool stop = daemon_method_named(call.method) == DaemonMethod::daemon_stop;
  try {
    std::string method = call.method;
    CallOutcome outcome = call_outcome(std::move(call), state);
    if (!outcome.result) outcome.result = std::unexpected(with_shortage_hint(std::move(outcome.result.error())));
    std::optional<std::uint64_t> attached;
    if (outcome.body) attached = outcome.body->size();
    std::string line = reply_line(id, outcome.result, attached);
    if (line.size() - 1 > kMaxLine || (attached && *attached > kMaxAttached)) {
      line = reply_line(id, fail(ErrorKind::unexpected,
                                 fmt::format("The zelk daemon's answer to {} is too large to send.", method)));
      outcome.body.reset();
    }
    write_reply(writer, state.stall, line, outcome.body ? std::string_view(*outcome.body) : std::string_view());
  } catch (const std::bad_alloc&) {
    write_failure(writer, state.stall, id, "The zelk daemon ran out of memory for this call.", "memory");
  } catch (const std::system_error&) {
    write_failure(writer, state.stall, id, "The zelk daemon ran out of threads or other resources for this call.",
                  "threads or processes");
  }
  if (stop) daemon_exit(state);
}

void stop_reading_calls(DaemonState& state) {
  std::lock_guard guard(state.work_lock);
  state.draining = true;
  for (const auto& connection : state.connections)
    if (auto socket = connection.lock()) platform::shutdown_reading(socket->fd.get());
  state.connections.clear();
}

void wait_for_calls(DaemonState& state) {
  std::unique_lock guard(state.work_lock);
  state.work_done.wait(guard, [&] { return state.calls_running == 0; });
}

namespace {

// Counts a call as running for as long as it lives.
struct RunningCall {
  explicit RunningCall(DaemonState& state) : state(state) {
    std::lock_guard guard(state.work_lock);
    ++state.calls_running;
  }
  ~RunningCall() {
    {
      std::lock_guard guard(state.work_lock);
      --state.calls_running;
    }
    state.work_done.notify_all();
  }
  RunningCall(const RunningCall&) = delete;
  RunningCall& operator=(const RunningCall&) = delete;
  DaemonState& state;
};

// Reads and starts calls until the connection ends; throws std::bad_alloc
// when memory runs out on the way.
void read_calls(const std::shared_ptr<DaemonState>& state, const std::shared_ptr<DaemonSocket>& socket) {
  MessageReader reader(socket->fd.get(), state->stall);
  auto slots = std::make_shared<CallSlots>();
  // A line that is no call, or bytes that end early, stall or find no memory,
  // end the connection without a reply.
  while (auto next = reader.next_call()) {
    auto call = std::make_shared<Call>(std::move(*next));
    // A client that does not read its replies holds up its own calls, and
    // then this loop, but never more than a few threads.
    slots->take();
    auto running = std::make_shared<RunningCall>(*state);
    try {
      std::thread([state, socket, call, slots, running] {
        handle_call(std::move(*call), *state, *socket);
        slots->release();
      }).detach();
    } catch (const std::system_error& e) {
      slots->release();
      std::string reply = reply_line(
          call->id, std::unexpected(with_shortage_hint(make_error(
                        ErrorKind::unexpected,
                        "The zelk daemon could not start a thread for this call: " + e.code().message()))));
      write_reply(*socket, state->stall, reply);
    }
  }
}

}  // namespace

void serve_connection(std::shared_ptr<DaemonState> state, std::shared_ptr<DaemonSocket> socket) {
  try {
    {
      // Known, so that a daemon that stops taking calls can stop reading it.
      std::lock_guard guard(state->work_lock);
      if (state->draining) return;
      std::erase_if(state->connections, [](const auto& connection) { return connection.expired(); });
      state->connections.push_back(socket);
    }
    read_calls(state, socket);
  } catch (const std::bad_alloc&) {
    // Out of memory while reading: the connection ends; calls already running
    // still answer, and the daemon goes on.
  }
}

void accept_loop(const platform::Listener& listener, std::shared_ptr<DaemonState> state) {
  while (auto connection = platform::accept_same_user(listener)) {
    try {
      auto socket = std::make_shared<DaemonSocket>(std::move(*connection));
      std::thread(serve_connection, state, socket).detach();
    } catch (const std::exception&) {
      // No memory or thread to serve it: the connection is closed unanswered.
    }
  }
}

namespace {

StartFailure start_failure(Error error) { return StartFailure{error, error}; }

// What is wrong with the socket folder, and how to mend it.
StartFailure folder_failure(const std::string& folder, const platform::FolderFailure& failed) {
  using Why = platform::FolderFailure::Why;
  switch (failed.why) {
    case Why::open_to_others:
      return start_failure(make_error(ErrorKind::prereq,
                                      fmt::format("The socket folder {} is open to other users.", folder),
                                      {"Make it private: chmod 700 " + folder}));
    case Why::other_owner:
      return start_failure(
          make_error(ErrorKind::prereq,
                     fmt::format("The socket folder {} belongs to another user (uid {}).", folder, failed.owner),
                     {"Remove it as that user or as root: sudo rm -r " + folder}));
    case Why::not_folder:
      return start_failure(make_error(ErrorKind::prereq,
                                      fmt::format("The socket folder {} is not a folder.", folder),
                                      {"Remove it: rm " + folder}));
    case Why::system:
      break;
  }
  return start_failure(
      make_error(ErrorKind::prereq, fmt::format("Could not make the socket folder {}: {}", folder, failed.message)));
}

}  // namespace

Outcome<platform::Listener, StartFailure> open_listener(const DaemonPaths& paths,
                                                              std::chrono::milliseconds lock_wait) {
  if (auto made = platform::make_own_dirs(paths.home); !made) {
    const platform::FolderFailure* failed = &made.error();
    if (failed->why == platform::FolderFailure::Why::other_owner) {
      std::string what = failed->folder == paths.home ? "The home folder" : "The folder";
      return std::unexpected(start_failure(make_error(
          ErrorKind::prereq,
          fmt::format("{} {} belongs to another user (uid {}).", what, failed->folder, failed->owner),
          {"Remove it as that user or as root: sudo rm -r " + failed->folder})));
    }
    return std::unexpected(StartFailure{make_error(ErrorKind::unexpected, failed->message),
                                        make_error(ErrorKind::unexpected,
                                                   fmt::format("Could not make the home folder {}: {}", paths.home,
                                                               failed->message))});
  }
  if (paths.pipe_name.size() >= platform::kSocketPathLimit) {
    return std::unexpected(start_failure(make_error(
        ErrorKind::prereq,
        fmt::format("The socket path {} is {} bytes long; at most {} fit.", paths.pipe_name, paths.pipe_name.size(),
                    platform::kSocketPathLimit - 1),
        {"Set XDG_RUNTIME_DIR to a shorter folder"})));
  }
  std::string folder = socket_dir(paths);
  if (auto made = platform::make_private_dir(folder); !made)
    return std::unexpected(folder_failure(folder, made.error()));

  // A lock held by a daemon that does not answer may be let go soon (a daemon
  // whose socket was removed ends within a second or two): wait for it a little.
  auto deadline = std::chrono::steady_clock::now() + lock_wait;
  for (;;) {
    auto listened = platform::listen_unix(paths.pipe_name);
    if (listened) return std::move(*listened);
    const platform::ListenFailure* failed = &listened.error();
    if (failed->not_regular) {
      return std::unexpected(start_failure(make_error(
          ErrorKind::prereq, fmt::format("The lock file {} is not a regular file.", failed->lock_file),
          {"Remove it: rm " + failed->lock_file})));
    }
    if (!failed->lock_file.empty()) {
      return std::unexpected(start_failure(make_error(
          ErrorKind::prereq, fmt::format("Could not use the lock file {}: {}", failed->lock_file, failed->message))));
    }
    if (!failed->lock_held) {
      return std::unexpected(start_failure(make_error(
          ErrorKind::prereq, fmt::format("Could not listen on {}: {}", paths.pipe_name, failed->message))));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A daemon that answers at all answers within a second.
    if (connect_daemon(paths.pipe_name, std::max(left, std::chrono::milliseconds(1000))))
      return std::unexpected(
          StartFailure{make_error(ErrorKind::prereq, "Another zelk daemon is already running."), std::nullopt});
    if (std::chrono::steady_clock::now() >= deadline) {
      auto pid = platform::lock_holder(paths.pipe_name);
      std::string who = pid && *pid != 0 ? fmt::format("Another zelk daemon (pid {})", *pid) : "Another zelk daemon";
      return std::unexpected(start_failure(make_error(ErrorKind::prereq,
                                                      who + " holds the socket's lock but does not answer.",
                                                      {"Stop it: zelk daemon stop"})));
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

namespace {

// Stops the daemon once its socket or lock file is no longer its own (nobody
// could reach it, or a second daemon could start beside it): it takes no more
// connections or calls and lets go of its lock, so that a new daemon can take
// over at once, while the calls it has finish (see daemon_run).
void watch_listener(platform::Listener& listener, DaemonState& state) {
  for (;;) {
    std::this_thread::sleep_for(kWatchEvery);
    auto loss = platform::listener_loss(listener);
    if (loss == platform::ListenerLoss::none) continue;
    daemon_log(state, loss == platform::ListenerLoss::socket
                          ? fmt::format("stopping: its socket {} was removed or replaced", listener.path)
                          : fmt::format("stopping: its lock file {} was removed or replaced",
                                        platform::lock_path_of(listener.path)));
    stop_reading_calls(state);
    platform::stop_listening(listener);
    return;
  }
}

// Tells the client that started this daemon why it could not start.
void report_start_failure(const platform::Fd& report, const Error& cause) {
  if (report.valid()) (void)platform::write_all(report.get(), dump_json(error_to_json(cause)) + "\n");
}

}  // namespace

Result<CommandOutput> daemon_run(const EnvMap& env) {
  // Before any thread starts: the start report (taken out of the environment)
  // and the name the process shows, which exec through /proc/self/exe lost.
  platform::Fd report = platform::take_start_report();
  platform::set_process_name("zelk");
  // The limits of whichever command started the daemon are not the daemon's.
  auto limits = platform::raise_soft_limits();
  auto state = std::make_shared<DaemonState>();
  state->paths = daemon_paths(env);
  state->auth = new_auth_state();
  state->foreground = platform::is_terminal(STDERR_FILENO);
  state->stall = platform::env_milliseconds("ZELK_DAEMON_STALL_MS", kStallLimit);
  auto listener = open_listener(state->paths, kLockWait);
  if (!listener) {
    if (const auto& cause = listener.error().cause) {
      daemon_log(*state, "could not start: " + cause->message);
      report_start_failure(report, *cause);
    }
    return std::unexpected(std::move(listener.error().error));
  }
  state->started_at = utc_timestamp(unix_now());
  daemon_log(*state, fmt::format("zelk daemon {} listening on {}", build_stamp(), state->paths.pipe_name));
  for (const auto& limit : limits)
    if (limit.low) daemon_log(*state, fmt::format("resource limit kept low: {} {}", limit.name, limit.value));
  report.reset();  // listening: the client may connect
  try {
    std::thread([&listener, state] { watch_listener(*listener, *state); }).detach();
  } catch (const std::system_error& e) {
    daemon_log(*state, "not watching its socket: " + e.code().message());
  }
  accept_loop(*listener, state);
  // The listener was stopped: the calls under way finish, then the daemon ends.
  wait_for_calls(*state);
  std::_Exit(0);
}

}  // namespace zelk
