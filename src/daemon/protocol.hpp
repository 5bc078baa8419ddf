// The daemon's line protocol: one compact JSON value per line each way, a
// Call {id, method, params} from the client and a Reply {id, result | error}
// from the daemon, and the wire forms of the records they carry. A call may
// carry raw bytes after its line ("attached": their count): an "ado.request"
// sends its body that way, so an image crosses the socket once, unescaped, and
// is read into one buffer of its size instead of through the JSON reader.
#pragma once

#include "ado/records.hpp"
#include "app.hpp"  // (with the Backend records; a bare "backend.hpp" here is daemon/backend.hpp)
#include "error.hpp"
#include "json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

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
  Result<Json> outcome;  // the result, or the error the daemon sent
};

// Why a value does not read as the record asked for.
template <class T>
using Decoded = std::expected<T, std::string>;

// One line without its line feed, read as a Call or a Reply: one JSON value
// with nothing but blank, tab, CR and LF around it, within the nesting bound of
// every JSON text read, and no key of the record given twice.
// "attached" is read from the object form only, as a whole number up to
// kMaxAttached; the bytes themselves are the line reader's to take.
Decoded<Call> read_call_line(std::string_view line);
Decoded<Reply> read_reply_line(std::string_view line);
// A line that holds an Error alone (a daemon that could not start says why).
Decoded<Error> read_error_line(std::string_view line);

Decoded<Call> call_from_json(const Json& value);
Decoded<Reply> reply_from_json(const Json& value);
Decoded<Error> error_from_wire(const Json& value);
Decoded<Request> request_from_wire(const Json& value);
Decoded<Response> response_from_wire(const Json& value);
Decoded<AuthStatus> auth_status_from_wire(const Json& value);
Decoded<DaemonStatus> daemon_status_from_wire(const Json& value);

// The most bytes a call may carry after its line.
inline constexpr std::uint64_t kMaxAttached = 1ULL << 30;

// The Call line, line feed included; with "attached" when bytes are to follow it.
std::string call_line(std::uint64_t id, std::string_view method, const Json& params,
                      std::optional<std::uint64_t> attached = std::nullopt);
// The Reply line, line feed included.
std::string reply_line(std::uint64_t id, const Result<Json>& outcome);

}  // namespace zelk
