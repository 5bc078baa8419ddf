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
// whether the array form may leave it off at the end.
struct Key {
  const char* name;
  bool required;
  bool may_leave_off;
};

// The values of a record's keys in table order, from the object or the array
// form; nullptr for a key that is absent (or null, which counts as absent).
Decoded<std::vector<const Json*>> record_values(const Json& value, std::span<const Key> keys) {
  std::vector<const Json*> out(keys.size(), nullptr);
  if (value.is_object()) {
    if (auto repeated = value.find(kRepeatedKeys); repeated != value.end()) {
      for (const auto& key : keys)
        if (std::find(repeated->begin(), repeated->end(), key.name) != repeated->end())
          return std::unexpected(fmt::format("\"{}\" given twice", key.name));
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto it = value.find(keys[i].name);
      if (it != value.end() && !it->is_null()) out[i] = &*it;
    }
  } else if (value.is_array()) {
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
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i].required && out[i] == nullptr) return std::unexpected(fmt::format("missing \"{}\"", keys[i].name));
  return out;
}

std::unexpected<std::string> wrong(const char* key, const char* what) {
  return std::unexpected(fmt::format("\"{}\" is not {}", key, what));
}

std::optional<std::uint64_t> whole(const Json& value, std::uint64_t max) {
  std::uint64_t n;
  if (value.is_number_unsigned())
    n = value.get<std::uint64_t>();
  else if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    n = static_cast<std::uint64_t>(value.get<std::int64_t>());
  else
    return std::nullopt;
  if (n > max) return std::nullopt;
  return n;
}

// A name: a string, or an object whose one key is the name with the value null.
std::optional<std::string> name_value(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) return value.begin().key();
  return std::nullopt;
}

bool read_text(const Json* value, std::optional<std::string>& out) {
  if (value == nullptr) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

constexpr std::uint64_t kMax64 = ~std::uint64_t{0};

}  // namespace

namespace {

// The keys of the records that sit inside a line (a request, a response, a
// sign-in or daemon status, an error): given twice, each is a fault of the
// record it belongs to.
constexpr std::array<std::string_view, 21> kInnerKeys{
    "method", "url",       "body",    "contentType", "text",      "base64",   "status",
    "signedIn", "account", "tenant",  "expiresAt",   "error",     "pid",      "build",
    "startedAt", "requests", "socket", "log",        "kind",      "message",  "hints"};

std::optional<Json> read_line(std::string_view line, std::initializer_list<std::string_view> keys) {
  return parse_json_line_noting_repeats(line, keys, kInnerKeys);
}

// The bytes announced after a line: a whole number up to kMaxAttached under
// "attached" (object form only); none when absent or null.
Decoded<std::optional<std::uint64_t>> attached_count(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("attached");
  if (it == value.end() || it->is_null()) return std::nullopt;
  auto count = whole(*it, kMaxAttached);
  if (!count) return std::unexpected(fmt::format("\"attached\" is not a whole number of bytes up to {}", kMaxAttached));
  return count;
}

}  // namespace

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
  if (attached) {
    // The bytes are the body of a result that has none of its own.
    const Json* result = reply->outcome ? &*reply->outcome : nullptr;
    if (result == nullptr || !result->is_object() || result->contains("body"))
      return std::unexpected(std::string("\"attached\" without a result to hold the bytes"));
    reply->attached = attached;
  }
  return reply;
}

Decoded<Error> read_error_line(std::string_view line) {
  auto value = read_line(line, {"kind", "message", "hints", "tenant"});
  if (!value) return std::unexpected(std::string("not one JSON value"));
  return error_from_wire(*value);
}

Decoded<Call> call_from_json(const Json& value) {
  static constexpr std::array<Key, 3> keys{{{"id", true, false}, {"method", true, false}, {"params", false, true}}};
  auto v = ZELK_TRY(record_values(value, keys));
  Call call;
  auto id = whole(*v[0], kMax64);
  if (!id) return wrong("id", "a whole number");
  if (!v[1]->is_string()) return wrong("method", "a string");
  call.id = *id;
  call.method = v[1]->get<std::string>();
  if (v[2] != nullptr) call.params = *v[2];
  return call;
}

Decoded<Error> error_from_wire(const Json& value) {
  static constexpr std::array<Key, 4> keys{
      {{"kind", true, false}, {"message", true, false}, {"hints", false, true}, {"tenant", false, true}}};
  auto v = ZELK_TRY(record_values(value, keys));
  Error error;
  auto kind = name_value(*v[0]);
  if (!kind) return wrong("kind", "a name");
  error.kind = kind_from_name(*kind);
  if (!v[1]->is_string()) return wrong("message", "a string");
  error.message = v[1]->get<std::string>();
  if (const Json* hints = v[2]) {
    if (!hints->is_array()) return wrong("hints", "an array of strings");
    for (const auto& hint : *hints) {
      if (!hint.is_string()) return wrong("hints", "an array of strings");
      error.hints.push_back(hint.get<std::string>());
    }
  }
  if (!read_text(v[3], error.tenant)) return wrong("tenant", "a string");
  return error;
}

Decoded<Reply> reply_from_json(const Json& value) {
  static constexpr std::array<Key, 3> keys{{{"id", true, false}, {"result", false, true}, {"error", false, true}}};
  auto v = ZELK_TRY(record_values(value, keys));
  auto id = whole(*v[0], kMax64);
  if (!id) return wrong("id", "a whole number");
  Reply reply{*id, Json(nullptr)};
  if (const Json* error = v[2]) {
    auto read = error_from_wire(*error);
    if (!read) return std::unexpected("\"error\": " + read.error());
    reply.outcome = std::unexpected(std::move(*read));
  } else if (const Json* result = v[1]) {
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
  auto v = ZELK_TRY(record_values(value, keys));
  Request request;
  auto name = name_value(*v[0]);
  auto method = name ? method_from_name(*name) : std::nullopt;
  if (!method) return wrong("method", "one of GET, POST, PATCH, PUT and DELETE");
  request.method = *method;
  if (!v[1]->is_string()) return wrong("url", "a string");
  request.url = v[1]->get<std::string>();
  if (!read_text(v[2], request.body)) return wrong("body", "a string");
  if (!read_text(v[3], request.content_type)) return wrong("contentType", "a string");
  for (std::size_t i : {4u, 5u}) {
    const Json* flag = v[i];
    if (flag == nullptr) continue;
    if (!flag->is_boolean()) return wrong(keys[i].name, "true or false");
    (i == 4 ? request.text : request.base64) = flag->get<bool>();
  }
  return request;
}

Decoded<Response> response_from_wire(const Json& value) {
  static constexpr std::array<Key, 3> keys{
      {{"status", true, false}, {"contentType", false, false}, {"body", true, false}}};
  auto v = ZELK_TRY(record_values(value, keys));
  Response response;
  auto status = whole(*v[0], 65535);
  if (!status) return wrong("status", "a whole number from 0 to 65535");
  response.status = static_cast<std::uint16_t>(*status);
  if (!read_text(v[1], response.content_type)) return wrong("contentType", "a string");
  if (!v[2]->is_string()) return wrong("body", "a string");
  response.body = v[2]->get<std::string>();
  return response;
}

Decoded<Response> response_from_wire(Json&& value) {
  // The body is moved out, not copied; the rest is read as usual.
  Json* body = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("body"); it != value.end()) body = &*it;
  } else if (value.is_array() && value.size() > 2) {
    body = &value[2];
  }
  std::string text;
  if (body != nullptr && body->is_string()) std::swap(text, body->get_ref<std::string&>());
  auto response = response_from_wire(std::as_const(value));
  if (response) response->body = std::move(text);
  return response;
}

Decoded<AuthStatus> auth_status_from_wire(const Json& value) {
  static constexpr std::array<Key, 5> keys{{{"signedIn", true, false},
                                            {"account", false, false},
                                            {"tenant", false, false},
                                            {"expiresAt", false, false},
                                            {"error", false, false}}};
  auto v = ZELK_TRY(record_values(value, keys));
  AuthStatus status;
  if (!v[0]->is_boolean()) return wrong("signedIn", "true or false");
  status.signed_in = v[0]->get<bool>();
  std::optional<std::string>* texts[] = {&status.account, &status.tenant, &status.expires_at, &status.error};
  for (std::size_t i = 1; i < keys.size(); ++i)
    if (!read_text(v[i], *texts[i - 1])) return wrong(keys[i].name, "a string");
  return status;
}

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
  auto v = ZELK_TRY(record_values(value, keys));
  DaemonStatus status;
  auto pid = whole(*v[0], 0xffffffffULL);
  if (!pid) return wrong("pid", "a whole number from 0 to 4294967295");
  status.pid = static_cast<std::uint32_t>(*pid);
  auto requests = whole(*v[3], kMax64);
  if (!requests) return wrong("requests", "a whole number");
  status.requests = *requests;
  std::string* texts[] = {&status.build, &status.started_at, nullptr, &status.socket, &status.log};
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (texts[i - 1] == nullptr) continue;
    if (!v[i]->is_string()) return wrong(keys[i].name, "a string");
    *texts[i - 1] = v[i]->get<std::string>();
  }
  return status;
}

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
  line += "}\n";
  return line;
}

std::string reply_line(std::uint64_t id, const Result<Json>& outcome, std::optional<std::uint64_t> attached) {
  Json reply = Json::object();
  reply["id"] = id;
  if (outcome)
    reply["result"] = *outcome;
  else
    reply["error"] = error_to_json(outcome.error());
  if (attached) reply["attached"] = *attached;
  std::string line = dump_json(reply);
  line += '\n';
  return line;
}

}  // namespace zelk
