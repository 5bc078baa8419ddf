/*
 * Decodes and encodes the daemon's line protocol. Each record decoder gives record_members a table
 * of Keys; it accepts the record's object or positional array form, rejects repeated known keys
 * and missing required ones, and returns a Members view that the decoder queries by key name. The
 * read_*_line functions parse one line, decode its outer record, then read the "attached" count.
 * MessageReader takes a line and then the bytes it announces from one LineReader. DaemonSocket
 * holds a mutex so each line and its bytes go out together. CallSlots counts the calls in flight
 * under a mutex and condition variable, and close() wakes every waiter.
 */
#include "daemon/protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <utility>
#include <vector>

namespace zelk {

namespace {

// One key of a record: whether it must be present in the object form, and
// whether the array form may leave it off at the end. The array form gives
// the values in the order of the record's table of keys.
struct Key {
  // Compared by content against the names the decoders ask for, so it must match the wire key
  // exactly.
  const char* name;
  bool required;
  // Only the array form honours this; in the object form, any key may be absent unless it is
  // required.
  bool may_leave_off;
};

// The members of a record, looked up by their keys.
class Members {
 public:
  // values[i] belongs to keys[i]; the span refers to a decoder's static table, which outlives the
  // Members.
  Members(std::span<const Key> keys, std::vector<const Json*> values) : keys_(keys), values_(std::move(values)) {}
  // The value of the key (one of the record's); nullptr when it is absent
  // (or null, which counts as absent).
  const Json* operator[](std::string_view name) const {
    // A name that is not in the table also gives nullptr, the same as an absent key.
    for (std::size_t i = 0; i < keys_.size(); ++i)
      if (keys_[i].name == name) return values_[i];
    return nullptr;
  }

 private:
  std::span<const Key> keys_;
  std::vector<const Json*> values_;
};

// The members of a record from its object or its array form; every required
// key is present.
Decoded<Members> record_members(const Json& value, std::span<const Key> keys) {
  // One slot per key in table order; a slot left nullptr means absent.
  std::vector<const Json*> out(keys.size(), nullptr);
  if (value.is_object()) {
    // The member under kRepeatedKeys is checked only against this record's keys, so a repeated
    // unknown key is no fault.
    if (auto repeated = value.find(kRepeatedKeys); repeated != value.end()) {
      for (const auto& key : keys)
        if (std::find(repeated->begin(), repeated->end(), key.name) != repeated->end())
          return std::unexpected(fmt::format("\"{}\" given twice", key.name));
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto it = value.find(keys[i].name);
      // A null value is left as nullptr, so a required key given as null fails below as missing.
      if (it != value.end() && !it->is_null()) out[i] = &*it;
    }
  } else if (value.is_array()) {
    // With the three call keys, [1,"x",{},5] gives "more than 3 values".
    if (value.size() > keys.size()) return std::unexpected(fmt::format("more than {} values", keys.size()));
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i < value.size()) {
        if (!value[i].is_null()) out[i] = &value[i];
      } else if (!keys[i].may_leave_off) {
        return std::unexpected(fmt::format("no value for \"{}\"", keys[i].name));
      }
    }
  } else {
    return std::unexpected(std::string("not an object or array"));
  }
  // Runs for both forms, so an array holding null at a required position is reported as missing.
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i].required && out[i] == nullptr) return std::unexpected(fmt::format("missing \"{}\"", keys[i].name));
  return Members(keys, std::move(out));
}

// For example, wrong("id", "a whole number") yields "\"id\" is not a whole number".
std::unexpected<std::string> wrong(const char* key, const char* what) {
  return std::unexpected(fmt::format("\"{}\" is not {}", key, what));
}

// Accepts only unsigned or non-negative signed integers; any other value, including a negative
// one, gives none.
std::optional<std::uint64_t> whole(const Json& value, std::uint64_t max) {
  std::uint64_t n;
  if (value.is_number_unsigned())
    n = value.get<std::uint64_t>();
  else if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    n = static_cast<std::uint64_t>(value.get<std::int64_t>());
  else
    return std::nullopt;
  // The bound is inclusive: with max 65535, the value 65535 passes and 65536 fails.
  if (n > max) return std::nullopt;
  return n;
}

// A name: a string, or an object whose one key is the name with the value null.
std::optional<std::string> name_value(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // {"user":null} reads as "user", while {"user":1} and {"a":null,"b":null} do not read as names.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) return value.begin().key();
  return std::nullopt;
}

// An absent value leaves out unchanged and succeeds; only a present value that is not a string
// fails.
bool read_text(const Json* value, std::optional<std::string>& out) {
  if (value == nullptr) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// All bits set, so whole() with this bound refuses only values that are not non-negative integers.
constexpr std::uint64_t kMax64 = ~std::uint64_t{0};

}  // namespace

// A linear scan of the five-entry table; a value outside the table gives an empty view.
std::string_view wire_name(DaemonMethod method) {
  for (const auto& [known, name] : kDaemonMethods)
    if (known == method) return name;
  return {};
}

// Names are matched exactly, so "Ado.Request" names no method.
std::optional<DaemonMethod> daemon_method_named(std::string_view name) {
  for (const auto& [method, known] : kDaemonMethods)
    if (known == name) return method;
  return std::nullopt;
}

namespace {

// The keys of the records that sit inside a line (a request, a response, a
// sign-in or daemon status, an error): given twice, each is a fault of the
// record it belongs to.
constexpr std::array<std::string_view, 21> kInnerKeys{
    "method", "url",       "body",    "contentType", "text",      "base64",   "status",
    "signedIn", "account", "tenant",  "expiresAt",   "error",     "pid",      "build",
    "startedAt", "requests", "socket", "log",        "kind",      "message",  "hints"};

// The outer record's keys and kInnerKeys go to the parser together, so a repeat at either level
// can be noted.
std::optional<Json> read_line(std::string_view line, std::initializer_list<std::string_view> keys) {
  return parse_json_line_noting_repeats(line, keys, kInnerKeys);
}

// The bytes announced after a line: a whole number up to kMaxAttached under
// "attached" (object form only); none when absent or null.
Decoded<std::optional<std::uint64_t>> attached_count(const Json& value) {
  // Only the object form carries the count, so an array-form line never announces bytes.
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("attached");
  if (it == value.end() || it->is_null()) return std::nullopt;
  auto count = whole(*it, kMaxAttached);
  // A negative count, a fraction or anything over 512 MiB fails the whole line.
  if (!count) return std::unexpected(fmt::format("\"attached\" is not a whole number of bytes up to {}", kMaxAttached));
  return count;
}

}  // namespace

// call_from_json's table has no "attached" key, so the count is read separately, and an error in
// it rejects a call that otherwise decoded.
Decoded<Call> read_call_line(std::string_view line) {
  auto value = read_line(line, {"id", "method", "params", "attached"});
  if (!value) return std::unexpected(std::string("not one JSON value"));
  auto call = call_from_json(*value);
  if (!call) return call;
  call->attached = ZELK_TRY(attached_count(*value));
  return call;
}

Decoded<Reply> read_reply_line(std::string_view line) {
  auto value = read_line(line, {"id", "result", "error", "attached"});
  if (!value) return std::unexpected(std::string("not one JSON value"));
  auto reply = reply_from_json(*value);
  if (!reply) return reply;
  auto attached = ZELK_TRY(attached_count(*value));
  // The bytes will become result["body"] in MessageReader::next_reply, so a result object without
  // a body must already be there to receive them.
  if (attached) {
    // The bytes are the body of a result that has none of its own.
    const Json* result = reply->outcome ? &*reply->outcome : nullptr;
    if (result == nullptr || !result->is_object() || result->contains("body"))
      return std::unexpected(std::string("\"attached\" without a result to hold the bytes"));
    reply->attached = attached;
  }
  return reply;
}

// Carries no count, since nothing follows an error line.
Decoded<Error> read_error_line(std::string_view line) {
  auto value = read_line(line, {"kind", "message", "hints", "tenant"});
  if (!value) return std::unexpected(std::string("not one JSON value"));
  return error_from_wire(*value);
}

Decoded<Call> call_from_json(const Json& value) {
  // Only "params" may be left off in the array form.
  static constexpr std::array<Key, 3> keys{{{"id", true, false}, {"method", true, false}, {"params", false, true}}};
  auto m = ZELK_TRY(record_members(value, keys));
  Call call;
  // Dereferencing is sound because record_members has already rejected a line whose required
  // members are absent.
  auto id = whole(*m["id"], kMax64);
  if (!id) return wrong("id", "a whole number");
  if (!m["method"]->is_string()) return wrong("method", "a string");
  call.id = *id;
  call.method = m["method"]->get<std::string>();
  // Absent or null params leave call.params default-constructed.
  if (const Json* params = m["params"]) call.params = *params;
  return call;
}

Decoded<Error> error_from_wire(const Json& value) {
  static constexpr std::array<Key, 4> keys{
      {{"kind", true, false}, {"message", true, false}, {"hints", false, true}, {"tenant", false, true}}};
  auto m = ZELK_TRY(record_members(value, keys));
  Error error;
  auto kind = name_value(*m["kind"]);
  if (!kind) return wrong("kind", "a name");
  error.kind = kind_from_name(*kind);
  if (!m["message"]->is_string()) return wrong("message", "a string");
  error.message = m["message"]->get<std::string>();
  if (const Json* hints = m["hints"]) {
    if (!hints->is_array()) return wrong("hints", "an array of strings");
    // A single non-string element rejects the whole error, not just that hint.
    for (const auto& hint : *hints) {
      if (!hint.is_string()) return wrong("hints", "an array of strings");
      error.hints.push_back(hint.get<std::string>());
    }
  }
  if (!read_text(m["tenant"], error.tenant)) return wrong("tenant", "a string");
  return error;
}

Decoded<Reply> reply_from_json(const Json& value) {
  static constexpr std::array<Key, 3> keys{{{"id", true, false}, {"result", false, true}, {"error", false, true}}};
  auto m = ZELK_TRY(record_members(value, keys));
  auto id = whole(*m["id"], kMax64);
  if (!id) return wrong("id", "a whole number");
  // The outcome starts as a null result, which stays when the reply gives neither "error" nor
  // "result".
  Reply reply{*id, Json(nullptr)};
  // "error" is checked first, so a reply that gives both is read as an error.
  if (const Json* error = m["error"]) {
    auto read = error_from_wire(*error);
    // Nested failures gain a prefix, e.g. "\"error\": missing \"kind\"".
    if (!read) return std::unexpected("\"error\": " + read.error());
    reply.outcome = std::unexpected(std::move(*read));
  } else if (const Json* result = m["result"]) {
    reply.outcome = *result;
  }
  return reply;
}

Decoded<Request> request_from_wire(const Json& value) {
  static constexpr std::array<Key, 6> keys{{{"method", true, false},
                                            {"url", true, false},
                                            {"body", false, true},
                                            {"contentType", false, true},
                                            {"text", false, true},
                                            {"base64", false, true}}};
  auto m = ZELK_TRY(record_members(value, keys));
  Request request;
  auto name = name_value(*m["method"]);
  // Through name_value, both "GET" and {"GET":null} name the method.
  auto method = name ? method_from_name(*name) : std::nullopt;
  if (!method) return wrong("method", "one of GET, POST, PATCH, PUT and DELETE");
  request.method = *method;
  if (!m["url"]->is_string()) return wrong("url", "a string");
  request.url = m["url"]->get<std::string>();
  if (!read_text(m["body"], request.body)) return wrong("body", "a string");
  if (!read_text(m["contentType"], request.content_type)) return wrong("contentType", "a string");
  // Member pointers let one loop check both flags; an absent flag keeps the Request's default.
  static constexpr std::array<std::pair<const char*, bool Request::*>, 2> flags{
      {{"text", &Request::text}, {"base64", &Request::base64}}};
  for (const auto& [key, field] : flags) {
    const Json* flag = m[key];
    if (flag == nullptr) continue;
    if (!flag->is_boolean()) return wrong(key, "true or false");
    request.*field = flag->get<bool>();
  }
  return request;
}

Decoded<Response> response_from_wire(const Json& value) {
  // None may be left off, so an array form needs all three positions, as in [200, null, "text"].
  static constexpr std::array<Key, 3> keys{
      {{"status", true, false}, {"contentType", false, false}, {"body", true, false}}};
  auto m = ZELK_TRY(record_members(value, keys));
  Response response;
  // The bound keeps the cast to uint16_t below lossless.
  auto status = whole(*m["status"], 65535);
  if (!status) return wrong("status", "a whole number from 0 to 65535");
  response.status = static_cast<std::uint16_t>(*status);
  if (!read_text(m["contentType"], response.content_type)) return wrong("contentType", "a string");
  if (!m["body"]->is_string()) return wrong("body", "a string");
  response.body = m["body"]->get<std::string>();
  return response;
}

// The body is found by key or at position 2, matching the order in the key table of the const
// overload.
Decoded<Response> response_from_wire(Json&& value) {
  // The body is moved out, not copied; the rest is read as usual.
  Json* body = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("body"); it != value.end()) body = &*it;
  } else if (value.is_array() && value.size() > 2) {
    body = &value[2];
  }
  std::string text;
  // After the swap the value holds an empty string, which still passes the string check below;
  // when decoding fails, the moved text is dropped.
  if (body != nullptr && body->is_string()) std::swap(text, body->get_ref<std::string&>());
  // std::as_const picks the const overload instead of calling this one again.
  auto response = response_from_wire(std::as_const(value));
  if (response) response->body = std::move(text);
  return response;
}

// Only "signedIn" is required; the array form needs all five positions.
Decoded<AuthStatus> auth_status_from_wire(const Json& value) {
  static constexpr std::array<Key, 5> keys{{{"signedIn", true, false},
                                            {"account", false, false},
                                            {"tenant", false, false},
                                            {"expiresAt", false, false},
                                            {"error", false, false}}};
  auto m = ZELK_TRY(record_members(value, keys));
  AuthStatus status;
  if (!m["signedIn"]->is_boolean()) return wrong("signedIn", "true or false");
  status.signed_in = m["signedIn"]->get<bool>();
  static constexpr std::array<std::pair<const char*, std::optional<std::string> AuthStatus::*>, 4> texts{
      {{"account", &AuthStatus::account},
       {"tenant", &AuthStatus::tenant},
       {"expiresAt", &AuthStatus::expires_at},
       {"error", &AuthStatus::error}}};
  for (const auto& [key, field] : texts)
    if (!read_text(m[key], status.*field)) return wrong(key, "a string");
  return status;
}

// Always written in object form, with keys matching daemon_status_from_wire.
Json daemon_status_to_json(const DaemonStatus& status) {
  return Json{{"pid", status.pid}, {"build", status.build}, {"startedAt", status.started_at},
              {"requests", status.requests}, {"socket", status.socket}, {"log", status.log}};
}

Decoded<DaemonStatus> daemon_status_from_wire(const Json& value) {
  static constexpr std::array<Key, 6> keys{{{"pid", true, false},
                                            {"build", true, false},
                                            {"startedAt", true, false},
                                            {"requests", true, false},
                                            {"socket", true, false},
                                            {"log", true, false}}};
  auto m = ZELK_TRY(record_members(value, keys));
  DaemonStatus status;
  // Bounded to 32 bits so the cast below keeps the value.
  auto pid = whole(*m["pid"], 0xffffffffULL);
  if (!pid) return wrong("pid", "a whole number from 0 to 4294967295");
  status.pid = static_cast<std::uint32_t>(*pid);
  auto requests = whole(*m["requests"], kMax64);
  if (!requests) return wrong("requests", "a whole number");
  status.requests = *requests;
  static constexpr std::array<std::pair<const char*, std::string DaemonStatus::*>, 4> texts{
      {{"build", &DaemonStatus::build},
       {"startedAt", &DaemonStatus::started_at},
       {"socket", &DaemonStatus::socket},
       {"log", &DaemonStatus::log}}};
  for (const auto& [key, field] : texts) {
    if (!m[key]->is_string()) return wrong(key, "a string");
    status.*field = m[key]->get<std::string>();
  }
  return status;
}

// Built by hand: the id and count are plain digits, the method is escaped through dump_json, and
// params are always written, null included.
std::string call_line(std::uint64_t id, std::string_view method, const Json& params,
                      std::optional<std::uint64_t> attached) {
  std::string line;
  line.reserve(128);
  line += "{\"id\":";
  line += std::to_string(id);
  line += ",\"method\":";
  line += dump_json(Json(std::string(method)));
  line += ",\"params\":";
  line += dump_json(params);
  if (attached) {
    line += ",\"attached\":";
    line += std::to_string(*attached);
  }
  // The line feed ends the line for the reader; the attached bytes, if any, follow it directly.
  line += "}\n";
  return line;
}

std::string reply_line(std::uint64_t id, const Result<Json>& outcome, std::optional<std::uint64_t> attached) {
  Json reply = Json::object();
  reply["id"] = id;
  // Exactly one of "result" and "error" is written, as reply_from_json expects.
  if (outcome)
    reply["result"] = *outcome;
  else
    reply["error"] = error_to_json(outcome.error());
  if (attached) reply["attached"] = *attached;
  std::string line = dump_json(reply);
  line += '\n';
  return line;
}

platform::SendOutcome DaemonSocket::send(std::string_view line, std::string_view attached,
                                         std::chrono::milliseconds stall) {
  // Held across both sends, so another thread's line cannot fall between a line and its bytes.
  std::lock_guard guard(write_lock_);
  auto sent = platform::send_all_within(fd.get(), line, stall);
  // The bytes go out only when the line went out whole.
  if (sent == platform::SendOutcome::sent) sent = platform::send_all_within(fd.get(), attached, stall);
  return sent;
}

std::optional<Call> MessageReader::next_call() {
  if (!lines_.next(line_)) return std::nullopt;
  auto call = read_call_line(line_);
  // A bad line ends reading the same way as a closed connection.
  if (!call) return std::nullopt;
  // The count is at most kMaxAttached, so the cast to size_t fits on 64-bit targets.
  if (call->attached && !lines_.read_bytes(static_cast<std::size_t>(*call->attached), call->attachment))
    return std::nullopt;
  return std::move(*call);
}

std::optional<Reply> MessageReader::next_reply() {
  if (!lines_.next(line_)) return std::nullopt;
  auto reply = read_reply_line(line_);
  if (!reply) return std::nullopt;
  if (reply->attached) {
    const auto count = static_cast<std::size_t>(*reply->attached);
    std::string body;
    if (lines_.read_bytes(count, body)) {
      (*reply->outcome)["body"] = Json(std::move(body));
    } else if (lines_.out_of_memory()) {
      // The reply is kept with an error outcome so that its caller gets an answer.
      reply->outcome = std::unexpected(out_of_memory_error());
    } else {
      return std::nullopt;
    }
  }
  return std::move(*reply);
}

CallSlots::Taken CallSlots::take(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock guard(lock_);
  // Closed counts as ready, so close() also releases waiters when every slot is taken.
  auto ready = [&] { return closed_ || taken_ < kCallsInFlight; };
  if (deadline) {
    // Times out only if the predicate is still false at the deadline.
    if (!changed_.wait_until(guard, *deadline, ready)) return Taken::timed_out;
  } else {
    changed_.wait(guard, ready);
  }
  // Checked after waking, so a closed CallSlots refuses even when a slot is free.
  if (closed_) return Taken::closed;
  ++taken_;
  return Taken::yes;
}

void CallSlots::release() {
  {
    std::lock_guard guard(lock_);
    // Done under the lock, but the notify comes after it is released; one freed slot needs only
    // one waiter woken.
    --taken_;
  }
  changed_.notify_one();
}

void CallSlots::close() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
  }
  // Every waiter is woken, because each one must see closed_ and return.
  changed_.notify_all();
}

}  // namespace zelk
