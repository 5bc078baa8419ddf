// One connection from a command's process to the daemon, shared by all its
// threads: calls are written as whole lines and their replies, which may come
// back in any order, are matched to the waiting callers by id.
#pragma once

#include "daemon/protocol.hpp"
#include "error.hpp"
#include "json.hpp"
#include "platform/unix_socket.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zelk {

// The calls waiting for a reply, and whether the connection has ended.
struct PendingCalls {
  std::mutex lock;
  std::map<std::uint64_t, std::promise<std::optional<Reply>>> waiters;
  bool closed = false;
  bool silent = false;  // ended because the daemon stopped answering
  CallSlots slots;      // held by each call from before its line goes out to its end
};

class DaemonClient;
using SharedDaemonClient = std::shared_ptr<DaemonClient>;

class DaemonClient {
 public:
  DaemonClient(std::shared_ptr<DaemonSocket> socket, std::shared_ptr<PendingCalls> pending)
      : socket_(std::move(socket)), pending_(std::move(pending)) {}
  // Ends the connection, so that its reader stops.
  ~DaemonClient();
  DaemonClient(const DaemonClient&) = delete;
  DaemonClient& operator=(const DaemonClient&) = delete;

  // One call; its result, or the error the daemon sent, or the lost
  // connection, or a daemon that does not answer: one that takes up no byte
  // of the call for the answer limit, or gives no reply within the call limit
  // once it has taken the call up. `attachment`: bytes sent raw after the
  // call's line, straight from the caller's buffer.
  Result<Json> call(std::string_view method, const Json& params,
                    std::optional<std::string_view> attachment = std::nullopt);
  Result<Json> call(DaemonMethod method, const Json& params,
                    std::optional<std::string_view> attachment = std::nullopt) {
    return call(wire_name(method), params, attachment);
  }
  // The same, giving up at the deadline: none when no reply came by then.
  std::optional<Result<Json>> call_before(std::string_view method, const Json& params,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::optional<std::string_view> attachment = std::nullopt);
  std::optional<Result<Json>> call_before(DaemonMethod method, const Json& params,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::optional<std::string_view> attachment = std::nullopt) {
    return call_before(wire_name(method), params, deadline, attachment);
  }
  // Whether the reader has seen the connection end.
  bool closed() const;
  // The error for this connection's daemon once it has stopped answering.
  std::optional<Error> silence() const;
  // The daemon's process id, as its opening status gave it.
  void set_pid(std::uint32_t pid) { pid_ = pid; }

 private:
  enum class End { replied, lost, silent, deadline };
  struct Exchange {
    End end = End::lost;
    bool written = false;  // the whole call went out (so the daemon may have run it)
    std::optional<Reply> reply;
  };
  Exchange exchange(std::string_view method, const Json& params, std::optional<std::string_view> attachment,
                    std::optional<std::chrono::steady_clock::time_point> deadline);
  // Marks the daemon as not answering and ends the connection.
  void fall_silent();

  std::shared_ptr<DaemonSocket> socket_;
  std::shared_ptr<PendingCalls> pending_;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<std::uint32_t> pid_{0};
};

// How long a daemon has to accept a connection and answer its opening call,
// and to take up the bytes of a later call.
inline constexpr std::chrono::milliseconds kAnswerLimit{5000};
// How long a call that the daemon has taken up may take: the transport's own
// limit (100 s) and a little more. ZELK_CALL_LIMIT_MS shortens it for tests.
inline constexpr std::chrono::milliseconds kCallLimit{105'000};

// Why no daemon was reached: nothing listens (or what answers is no daemon),
// or something takes connections but gives no answer within the limit (a
// stopped or hung daemon).
enum class NoDaemon { absent, silent };

// A connection to whatever daemon answers at the socket, with the status from
// its opening "daemon.status" call; why not when nothing answers that way
// within `limit`.
Outcome<std::pair<SharedDaemonClient, DaemonStatus>, NoDaemon> connect_daemon(
    const std::string& socket_path, std::chrono::milliseconds limit = kAnswerLimit);

// "daemon.status" on the connection.
Result<DaemonStatus> daemon_status(DaemonClient& client);

// The error of every call whose connection is gone.
Error lost_connection_error();

// The hint of every error that going on without the daemon would avoid.
inline constexpr const char* kSkipHint = "Or skip it: ZELK_NO_DAEMON=1";

// The error for a daemon that takes connections or calls but does not answer.
Error silent_daemon_error(std::optional<std::uint32_t> pid);

// The error for a result that is not the record the method returns.
Error answered_something_else(DaemonMethod method, std::string_view why);

// Reads replies until the connection ends, handing each to the caller waiting
// for its id; then releases every caller still waiting.
void read_replies(std::shared_ptr<DaemonSocket> socket, std::shared_ptr<PendingCalls> pending);

}  // namespace zelk
