/*
 * Converts HTTP methods to and from their names, and writes requests, responses and sign-in status
 * as JSON objects with camelCase keys.
 */
#include "backend.hpp"

#include <array>

namespace zelk {

namespace {
// method_name indexes this table by the enum's value, so the names stand in the enum's order.
constexpr std::array<std::string_view, 5> kMethodNames = {"GET", "POST", "PATCH", "PUT", "DELETE"};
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
  // Absent fields and false flags are left out of the object.
  if (request.body) out["body"] = *request.body;
  if (request.content_type) out["contentType"] = *request.content_type;
  if (request.text) out["text"] = true;
  if (request.base64) out["base64"] = true;
  return out;
}

Json response_to_json(const Response& response) {
  Json out = Json::object();
  out["status"] = response.status;
  out["contentType"] = text_or_null(response.content_type);
  out["body"] = response.body;
  return out;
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

}  // namespace zelk
