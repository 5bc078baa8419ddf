// The daemon process: its shared state, the listener, the loop that accepts
// connections, the loop that reads calls from one connection, the handling of
// one call and the log.
#pragma once

#include "ado/auth.hpp"
#include "app.hpp"
#include "daemon/client.hpp"
#include "daemon/paths.hpp"
#include "daemon/protocol.hpp"
#include "error.hpp"
#include "platform/unix_socket.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <functional>
#include <memory>
#include <string>

namespace zelk {

// How long a client may pause in the middle of a line or of the bytes
// attached to it before the daemon closes the connection. A client writes
// each call whole, so only a stopped or hostile one pauses there; between
// calls a connection may stay idle for as long as it likes.
inline constexpr std::chrono::milliseconds kStallLimit{30000};

struct DaemonState {
  DaemonPaths paths;
  std::string started_at;  // when it began to listen, UTC
  SharedAuthState auth;
  std::atomic<std::uint64_t> requests{0};  // "ado.request" calls accepted
  bool foreground = false;                 // log lines also go to standard error
  // Ends the daemon after the reply to "daemon.stop" and the last log line;
  // none: the process exits with code 0 (tests stop their in-process daemon instead).
  std::function<void(DaemonState&)> exit;
  std::function<std::string()> build = build_stamp;

  // The work under way, for a daemon that stops taking more (it lost its
  // socket): the calls running and the connections open.
  std::mutex work_lock;
  std::condition_variable work_done;
  std::size_t calls_running = 0;
  bool draining = false;
  std::vector<std::weak_ptr<DaemonSocket>> connections;
  // The stall limit of its connections: kStallLimit, or for tests
  // ZELK_DAEMON_STALL_MS (milliseconds) from the environment.
  std::chrono::milliseconds stall = kStallLimit;
};

// `daemon run`: listens and serves until stopped; returns only when it cannot start.
Result<CommandOutput> daemon_run(const EnvMap& env);

// Why a daemon could not start: the error `daemon run` gives, and the cause as
// a client that started the daemon reports it (what is wrong, with hints on
// how to mend it). Another daemon that answers is no cause: the client uses it.
struct StartFailure {
  Error error;
  std::optional<Error> cause;
};

// How long `daemon run` waits for a lock held by a daemon that does not answer
// (one whose socket is gone exits within a second or two).
inline constexpr std::chrono::milliseconds kLockWait{3000};
// How often a running daemon checks that its socket and lock file are still its own.
inline constexpr std::chrono::milliseconds kWatchEvery{1000};

// Creates the home folder and the private socket folder and takes the socket.
Outcome<platform::Listener, StartFailure> open_listener(const DaemonPaths& paths,
                                                              std::chrono::milliseconds lock_wait);

// Accepts connections and serves each on a thread of its own; returns only
// when the listener is shut down.
void accept_loop(const platform::Listener& listener, std::shared_ptr<DaemonState> state);

// Reads calls from one connection, with the bytes attached to each, and runs
// each on a thread of its own. A line over kMaxLine, more bytes announced than
// kMaxAttached, a stall (see kStallLimit) or running out of memory while
// reading ends the connection, never the daemon.
void serve_connection(std::shared_ptr<DaemonState> state, std::shared_ptr<DaemonSocket> socket);

// Stops reading new calls from every open connection (the calls running go
// on and write their replies), and from connections accepted later.
void stop_reading_calls(DaemonState& state);
// Waits until no call is running.
void wait_for_calls(DaemonState& state);

// The error with a hint to restart the daemon when it says that the daemon
// ran out of a resource (descriptors, threads, memory).
Error with_shortage_hint(Error error);

// Performs one call and writes its reply; after "daemon.stop" ends the daemon.
// Running out of memory or threads on the way is the call's error reply.
void handle_call(Call call, DaemonState& state, DaemonSocket& writer);

// The outcome of one call: its result or error and, for an answered
// "ado.request", the answer's body, which travels as raw bytes after the
// reply's line (the result then has no "body").
struct CallOutcome {
  Result<Json> result;
  std::optional<std::string> body{};
};

// The outcome of one call, without writing it. The bytes attached to an
// "ado.request" are its body (moved, not copied), and so is the answer's body.
CallOutcome call_outcome(Call call, DaemonState& state);

// Appends "<UTC time> <text>" to the log (and standard error in the
// foreground), the text on one line (line breaks written as \n and \r);
// failures are ignored.
void daemon_log(const DaemonState& state, std::string_view text);

// Logs "stopping" and ends the process with exit code 0 (or runs the state's exit hook).
void daemon_exit(DaemonState& state);

// The log line's path of a request URL: as written in the parsed URL, "?" when it does not parse.
std::string log_path_of(const std::string& url);

// The text of one log entry on one line: line breaks, tabs and the other
// characters that could drive a terminal written as escapes, as safe_line does.
std::string one_log_line(std::string_view text);

}  // namespace zelk
