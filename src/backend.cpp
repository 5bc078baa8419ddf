#include "backend.hpp"

#include <array>

namespace zelk {

namespace {
constexpr std::array<std::string_view, 5> kMethodNames = {"GET", "POST", "PATCH", "PUT", "DELETE"};

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An optional text member: missing or null is absent; another kind cannot be read.
bool read_optional_text(const Json& object, const char* key, std::optional<std::string>& out) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) {
    out.reset();
    return true;
  }
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

bool read_optional_flag(const Json& object, const char* key, bool& out) {
  const Json* value = member(object, key);
  if (value == nullptr) {
    out = false;
    return true;
  }
  if (!value->is_boolean()) return false;
  out = value->get<bool>();
  return true;
}

}  // namespace

std::string_view method_name(HttpMethod method) { return kMethodNames[static_cast<std::size_t>(method)]; }

std::optional<HttpMethod> method_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kMethodNames.size(); ++i)
    if (kMethodNames[i] == name) return static_cast<HttpMethod>(i);
  return std::nullopt;
}

Json request_to_json(const Request& request) {
  Json out = Json::object();
  out["method"] = method_name(request.method);
  out["url"] = request.url;
  if (request.body) out["body"] = *request.body;
  if (request.content_type) out["contentType"] = *request.content_type;
  if (request.text) out["text"] = true;
  if (request.base64) out["base64"] = true;
  return out;
}

std::optional<Request> request_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* method = member(value, "method");
  const Json* url = member(value, "url");
  if (method == nullptr || url == nullptr || !method->is_string() || !url->is_string()) return std::nullopt;
  auto parsed_method = method_from_name(method->get<std::string>());
  if (!parsed_method) return std::nullopt;
  Request request;
  request.method = *parsed_method;
  request.url = url->get<std::string>();
  if (!read_optional_text(value, "body", request.body) ||
      !read_optional_text(value, "contentType", request.content_type) ||
      !read_optional_flag(value, "text", request.text) || !read_optional_flag(value, "base64", request.base64))
    return std::nullopt;
  return request;
}

Json response_to_json(const Response& response) {
  Json out = Json::object();
  out["status"] = response.status;
  out["contentType"] = text_or_null(response.content_type);
  out["body"] = response.body;
  return out;
}

std::optional<Response> response_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* status = member(value, "status");
  const Json* body = member(value, "body");
  if (status == nullptr || body == nullptr || !status->is_number_unsigned() || !body->is_string())
    return std::nullopt;
  auto code = status->get<std::uint64_t>();
  if (code > 65535) return std::nullopt;
  Response response;
  response.status = static_cast<std::uint16_t>(code);
  response.body = body->get<std::string>();
  if (!read_optional_text(value, "contentType", response.content_type)) return std::nullopt;
  return response;
}

Json auth_status_to_json(const AuthStatus& status) {
  Json out = Json::object();
  out["signedIn"] = status.signed_in;
  out["account"] = text_or_null(status.account);
  out["tenant"] = text_or_null(status.tenant);
  out["expiresAt"] = text_or_null(status.expires_at);
  out["error"] = text_or_null(status.error);
  return out;
}

std::optional<AuthStatus> auth_status_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* signed_in = member(value, "signedIn");
  if (signed_in == nullptr || !signed_in->is_boolean()) return std::nullopt;
  AuthStatus status;
  status.signed_in = signed_in->get<bool>();
  if (!read_optional_text(value, "account", status.account) || !read_optional_text(value, "tenant", status.tenant) ||
      !read_optional_text(value, "expiresAt", status.expires_at) || !read_optional_text(value, "error", status.error))
    return std::nullopt;
  return status;
}

}  // namespace zelk
