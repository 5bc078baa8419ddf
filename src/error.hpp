// The error record and its rendering.
#pragma once

#include "json.hpp"
#include "outcome.hpp"
#include "try.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelk {

enum class ErrorKind : std::uint8_t { user, not_found, prereq, not_signed_in, external, unexpected };

// The kind's name as written in JSON ("user", "not_found", ...).
std::string_view kind_name(ErrorKind kind);
// Reads a kind's name; any unknown name is "unexpected".
ErrorKind kind_from_name(std::string_view name);
// The process exit code of a kind: 1, 2, 3, 3, 4, 5.
int exit_code_of(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::unexpected;
  std::string message;
  std::vector<std::string> hints;
  std::optional<std::string> tenant;

  bool operator==(const Error&) const = default;
};

// Short builders for the common case of an error without a tenant.
Error make_error(ErrorKind kind, std::string message, std::vector<std::string> hints = {});

// The outcome of something that can fail: its value, or the Error.
template <class T>
using Result = Outcome<T, Error>;

using Status = Result<void>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message,
                                   std::vector<std::string> hints = {}) {
  return std::unexpected(make_error(kind, std::move(message), std::move(hints)));
}

// The errors of a request that could not get memory, or a thread from the
// system (`detail`: the system's description).
Error out_of_memory_error();
Error out_of_resources_error(std::string_view detail);

// Runs the work of one request (a command, a server request, a daemon call)
// and turns a failure to get memory or a thread, thrown as std::bad_alloc or
// as std::system_error with EAGAIN or ENOMEM from anywhere inside it, into
// that request's Error, so
// that no process ends because one request ran out. `work` returns a
// Result<T>. What the work built is let go while the exception travels up;
// a caller that holds a large JSON value of its own across the call may
// release it with release_json before letting it go.
template <class Work>
auto within_limits(Work&& work) -> std::invoke_result_t<Work&> {
  try {
    return std::invoke(work);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error());
  } catch (const std::system_error& e) {
    // A thread that cannot be started; any other system error is not a
    // shortage and travels on.
    if (e.code() != std::errc::resource_unavailable_try_again && e.code() != std::errc::not_enough_memory) throw;
    return std::unexpected(out_of_resources_error(e.code().message()));
  }
}

// An error from a step after something was created on the service: a last
// hint, after the error's own, names it ("Created Task #42 anyway: URL"), so
// that the user knows it exists and does not create it again.
Error created_anyway(Error error, std::string_view what, std::string_view url);

// JSON form: {"kind", "message", "hints", "tenant" (only when present)}; the
// daemon's line protocol reads it back (daemon/protocol.hpp).
Json error_to_json(const Error& error);

// Two blanks and the hint (dimmed as a whole when colour is on), then a line
// end. A hint is one line: its own line breaks are shown as escapes.
std::string hint_line(bool color, std::string_view hint);
// "Error: <message>\n" followed by the hint lines; the label red when colour is on.
// The message is one line too: it may carry text from outside (the service's
// words, a typed name), which must not start a line that passes for zelk's.
// The Error itself keeps the text exact, for programs.
std::string render_error(const Error& error, bool color);

}  // namespace zelk
