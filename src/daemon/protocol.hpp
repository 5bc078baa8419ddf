// The daemon's line protocol: one compact JSON value per line each way, a
// Call {id, method, params} from the client and a Reply {id, result | error}
// from the daemon, and the wire forms of the records they carry. Either line
// may carry raw bytes after it ("attached": their count): an "ado.request"
// sends its body that way and gets the answer's body back that way, so a
// body crosses the socket once, unescaped, and is read into one buffer of its
// size instead of through the JSON reader. Both ends are of one build: a
// client uses only a daemon that reports its own build stamp. Both ends also
// share the parts of a connection: its socket with the one writer of a
// message, the reader of messages and the count of calls in flight.
#pragma once

#include "backend.hpp"
#include "error.hpp"
#include "json.hpp"
#include "platform/unix_socket.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zelk {

// The methods the daemon answers.
enum class DaemonMethod : std::uint8_t { ado_request, auth_token, auth_status, daemon_status, daemon_stop };

// Each method with its name on the wire.
inline constexpr std::array<std::pair<DaemonMethod, std::string_view>, 5> kDaemonMethods{{
    {DaemonMethod::ado_request, "ado.request"},
    {DaemonMethod::auth_token, "auth.token"},
    {DaemonMethod::auth_status, "auth.status"},
    {DaemonMethod::daemon_status, "daemon.status"},
    {DaemonMethod::daemon_stop, "daemon.stop"},
}};

// The method's name on the wire ("ado.request", ...).
std::string_view wire_name(DaemonMethod method);
// The method a call names; none for a name the daemon does not know.
std::optional<DaemonMethod> daemon_method_named(std::string_view name);

struct Call {
  std::uint64_t id = 0;
  std::string method;
  Json params;
  std::optional<std::uint64_t> attached{};  // the count of raw bytes after the line
  std::string attachment{};                 // those bytes, once read

  bool operator==(const Call&) const = default;
};

struct Reply {
  std::uint64_t id = 0;
  Result<Json> outcome;                      // the result, or the error the daemon sent
  std::optional<std::uint64_t> attached{};  // the count of raw bytes after the line: the result's "body"
};

// What the daemon reports about itself.
struct DaemonStatus {
  std::uint32_t pid = 0;
  std::string build;
  std::string started_at;
  std::uint64_t requests = 0;
  std::string socket;
  std::string log;

  bool operator==(const DaemonStatus&) const = default;
};

// Why a value does not read as the record asked for.
template <class T>
using Decoded = Outcome<T, std::string>;

// One line without its line feed, read as a Call or a Reply: one JSON value
// with nothing but blank, tab, CR and LF around it, within the nesting bound of
// every JSON text read. In every record of the line (the call, its request,
// the reply, its result and error) a key the record knows may not be given
// twice; unknown keys may, and are skipped.
// "attached" is read from the object form only, as a whole number up to
// kMaxAttached; the bytes themselves are the line reader's to take. A reply
// may announce them only with a result object that has no "body".
Decoded<Call> read_call_line(std::string_view line);
Decoded<Reply> read_reply_line(std::string_view line);
// A line that holds an Error alone (a daemon that could not start says why).
Decoded<Error> read_error_line(std::string_view line);

Decoded<Call> call_from_json(const Json& value);
Decoded<Reply> reply_from_json(const Json& value);
Decoded<Error> error_from_wire(const Json& value);
Decoded<Request> request_from_wire(const Json& value);
Decoded<Response> response_from_wire(const Json& value);
Decoded<Response> response_from_wire(Json&& value);  // the body moved out of the value
Decoded<AuthStatus> auth_status_from_wire(const Json& value);
Decoded<DaemonStatus> daemon_status_from_wire(const Json& value);
Json daemon_status_to_json(const DaemonStatus& status);

// The most bytes a line may carry after it: 512 MiB. No body of this build
// is larger: the transport refuses a bigger answer, and the client refuses to
// send a bigger request body through the daemon.
inline constexpr std::uint64_t kMaxAttached = 512ULL << 20;

// The longest line either side reads or writes: 1 MiB (line feed not
// counted). With bodies attached, a line holds a URL, a token or an error
// message; a longer one ends the connection on the reading side.
inline constexpr std::size_t kMaxLine = 1 << 20;

// The Call line, line feed included; with "attached" when bytes are to follow it.
std::string call_line(std::uint64_t id, std::string_view method, const Json& params,
                      std::optional<std::uint64_t> attached = std::nullopt);
// The Reply line, line feed included; with "attached" when bytes are to follow it.
std::string reply_line(std::uint64_t id, const Result<Json>& outcome,
                       std::optional<std::uint64_t> attached = std::nullopt);

// One connection's socket, written by several threads at once (the callers of
// a client, the calls of a daemon's connection) and read by one.
class DaemonSocket {
 public:
  explicit DaemonSocket(platform::Fd fd) : fd(std::move(fd)) {}

  // Writes a line and then the bytes attached to it, with no other thread's
  // line in between; gives up when the peer takes no byte for `stall` (and
  // the next writer waits no longer than that for its turn).
  platform::SendOutcome send(std::string_view line, std::string_view attached, std::chrono::milliseconds stall);

  platform::Fd fd;

 private:
  std::mutex write_lock_;
};

// Reads one side's messages from a connection: each a line of up to kMaxLine
// bytes and the bytes it announces. Throws std::bad_alloc when memory runs
// out outside the announced bytes.
class MessageReader {
 public:
  // `stall`: how long the peer may pause within a message (see LineReader).
  explicit MessageReader(int fd, std::optional<std::chrono::milliseconds> stall = std::nullopt)
      : lines_(fd, kMaxLine, stall) {}
  // The next call with its bytes as its attachment. None when the connection
  // ends, or at a line that is no call or bytes that do not come whole or
  // find no memory: the connection is then done with.
  std::optional<Call> next_call();
  // The next reply with its bytes as its result's "body"; with no memory for
  // them, the reply is its call's error instead and the connection goes on.
  // None when the connection ends, or at a line that is no reply or bytes that
  // do not come whole.
  std::optional<Reply> next_reply();

 private:
  platform::LineReader lines_;
  std::string line_;
};

// The calls of one connection that run at once: the daemon reads no further
// call until one has finished, and a client sends no more than that.
inline constexpr std::size_t kCallsInFlight = 64;

// The slots of one connection's calls in flight, kCallsInFlight of them.
class CallSlots {
 public:
  enum class Taken { yes, closed, timed_out };
  // Waits for a free slot, until the deadline when one is given; closed once
  // close() was called.
  Taken take(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Gives a taken slot back.
  void release();
  // Gives no more slots: whoever waits for one, or asks later, gets closed.
  void close();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::size_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace zelk
