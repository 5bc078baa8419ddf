#include "daemon/daemon_backend.hpp"

namespace zelk {

Result<Response> DaemonBackend::send(const Request& request) {
  // The body goes after the line, raw and straight from the request: no
  // escaping, no copies, and bytes that are no text arrive as they are. The
  // answer's body comes back the same way.
  std::optional<std::string_view> body;
  if (request.body) body = *request.body;
  Json params = request_to_json(Request{.method = request.method,
                                        .url = request.url,
                                        .content_type = request.content_type,
                                        .text = request.text,
                                        .base64 = request.base64});
  return with_sign_in_retry(*login_, [&]() -> Result<Response> {
    auto client = ZELK_TRY(connection_.get());
    auto result = ZELK_TRY(client->call(DaemonMethod::ado_request, params, body));
    auto response = response_from_wire(std::move(result));
    if (!response) return std::unexpected(answered_something_else(DaemonMethod::ado_request, response.error()));
    return std::move(*response);
  });
}

Result<std::string> DaemonBackend::token(const std::string& org) {
  Json params = Json::object();
  params["org"] = org;
  return with_sign_in_retry(*login_, [&]() -> Result<std::string> {
    auto client = ZELK_TRY(connection_.get());
    auto result = ZELK_TRY(client->call(DaemonMethod::auth_token, params));
    if (!result.is_string()) return std::unexpected(answered_something_else(DaemonMethod::auth_token, "not a string"));
    return result.get<std::string>();
  });
}

Result<AuthStatus> DaemonBackend::auth_status() {
  auto client = ZELK_TRY(connection_.get());
  auto result = ZELK_TRY(client->call(DaemonMethod::auth_status, nullptr));
  auto status = auth_status_from_wire(result);
  if (!status) return std::unexpected(answered_something_else(DaemonMethod::auth_status, status.error()));
  return std::move(*status);
}

}  // namespace zelk
