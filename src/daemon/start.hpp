// Reaching a daemon of this build from a client: connecting, replacing a
// daemon of another build, starting one in the background, and stopping one.
#pragma once

#include "daemon/client.hpp"
#include "daemon/paths.hpp"
#include "error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zelk {

inline constexpr std::chrono::milliseconds kPollStep{20};
inline constexpr std::chrono::milliseconds kPollLimit{5000};

// Tests the condition at once and then every 20 ms until it holds or the limit passes.
template <class Condition>
auto poll_until(Condition&& condition, std::chrono::milliseconds limit = kPollLimit) -> decltype(condition()) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return {};
    if (auto outcome = condition()) return outcome;
    std::this_thread::sleep_for(kPollStep);
  }
}

// Whether a connection to the socket can be opened right now (it is closed at once).
bool daemon_is_listening(const std::string& socket_path);

// Sends "daemon.stop", ignores the outcome, and waits (at most 5 s) until
// nothing answers on the socket any more; a daemon still there then is ended
// by its process id.
void stop_daemon(SharedDaemonClient client, const std::string& socket_path);

// Ends the daemon process that holds the socket's lock (known by the id it
// wrote there) and waits until the lock is free; its process id, or none when
// no daemon process holds the lock or it could not be ended.
std::optional<std::uint32_t> end_daemon_by_pid(const std::string& socket_path);

// The error for a daemon that takes connections but does not answer.
Error silent_daemon_error(const DaemonPaths& paths);

// The error for a daemon that reported why it could not start.
Error start_failure_error(const Error& reported);

// How a daemon is started: the build it must report, the way to start it and
// how long a start may take before it counts as failed (tests replace all
// three; the program uses its own image).
struct DaemonLauncher {
  std::function<std::string()> build = build_stamp;
  // Starts the daemon in the background; an Error when it could not be started.
  std::function<Status(const DaemonPaths&)> start;
  std::chrono::milliseconds limit = kPollLimit;
};

// The program's own launcher: itself again, detached, as `daemon run`.
DaemonLauncher self_launcher();
Status start_self_daemon(const DaemonPaths& paths);

// A connection to a daemon of this build: the running one, or, after stopping
// one of another build, a new one started in the background.
Result<SharedDaemonClient> connect_or_start_daemon(const DaemonPaths& paths,
                                                   const DaemonLauncher& launcher = self_launcher());

// How long after a failed connect the cache answers with that failure rather
// than trying again.
inline constexpr std::chrono::milliseconds kRetryAfter{5000};

// The connection cache of one backend: its lock is held through a whole
// connect (a start included), so concurrent first calls share one connection.
// After a failed connect, the calls of the next few seconds get that failure
// at once.
class DaemonConnection {
 public:
  explicit DaemonConnection(DaemonPaths paths, DaemonLauncher launcher = self_launcher())
      : paths_(std::move(paths)), launcher_(std::move(launcher)) {}

  // The cached connection while it is open, else a new one.
  Result<SharedDaemonClient> get();
  const DaemonPaths& paths() const { return paths_; }

 private:
  DaemonPaths paths_;
  DaemonLauncher launcher_;
  std::mutex lock_;
  SharedDaemonClient client_;
  std::optional<Error> failure_;  // of the last connect, until retry_at_
  std::chrono::steady_clock::time_point retry_at_;
};

}  // namespace zelk
