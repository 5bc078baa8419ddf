// One connection from a command's process to the daemon, shared by all its
// threads: calls are written as whole lines and their replies, which may come
// back in any order, are matched to the waiting callers by id.
#pragma once

#include "ado/records.hpp"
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
};

// The socket shared by the callers (who write under the lock) and the reply reader.
struct DaemonSocket {
  explicit DaemonSocket(platform::Fd fd) : fd(std::move(fd)) {}
  platform::Fd fd;
  std::mutex write_lock;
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

  // One call; its result, or the error the daemon sent, or the lost connection.
  // `attachment`: bytes sent raw after the call's line, straight from the
  // caller's buffer.
  Result<Json> call(std::string_view method, const Json& params,
                    std::optional<std::string_view> attachment = std::nullopt);
  // The same, giving up at the deadline: none when no reply came by then.
  std::optional<Result<Json>> call_before(std::string_view method, const Json& params,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::optional<std::string_view> attachment = std::nullopt);
  // Whether the reader has seen the connection end.
  bool closed() const;

 private:
  std::shared_ptr<DaemonSocket> socket_;
  std::shared_ptr<PendingCalls> pending_;
  std::atomic<std::uint64_t> next_id_{1};
};

// How long a daemon has to accept a connection and answer its opening call.
inline constexpr std::chrono::milliseconds kAnswerLimit{5000};

// Why no daemon was reached: nothing listens (or what answers is no daemon),
// or something takes connections but gives no answer within the limit (a
// stopped or hung daemon).
enum class NoDaemon { absent, silent };

// A connection to whatever daemon answers at the socket, with the status from
// its opening "daemon.status" call; why not when nothing answers that way
// within `limit`.
std::expected<std::pair<SharedDaemonClient, DaemonStatus>, NoDaemon> connect_daemon(
    const std::string& socket_path, std::chrono::milliseconds limit = kAnswerLimit);

// "daemon.status" on the connection.
Result<DaemonStatus> daemon_status(DaemonClient& client);

// The error of every call whose connection is gone.
Error lost_connection_error();

// The error for a result that is not the record the method returns.
Error answered_something_else(std::string_view method, std::string_view why);

// Reads replies until the connection ends, handing each to the caller waiting
// for its id; then releases every caller still waiting.
void read_replies(std::shared_ptr<DaemonSocket> socket, std::shared_ptr<PendingCalls> pending);

}  // namespace zelk
