/*
 * Picks the request backend and implements the daemon one, where each operation becomes one call
 * over a shared daemon connection. send and token run inside with_sign_in_retry using the
 * LoginMemo that make_backend creates, so both share one sign-in state per backend. auth_status
 * calls the daemon directly, so its errors come back without any sign-in attempt.
 */
#include "daemon/backend.hpp"

namespace zelk {

SharedBackend make_backend(const EnvMap& env, bool may_sign_in) {
  auto login = std::make_shared<LoginMemo>(az_login, may_sign_in);
  // With ZELK_NO_DAEMON on, requests run in this process with a fresh auth state; otherwise the
  // daemon's paths are worked out from the environment alone.
  if (env_switch_on(env, "ZELK_NO_DAEMON")) return std::make_shared<InProcessBackend>(new_auth_state(), login);
  return std::make_shared<DaemonBackend>(daemon_paths(env), login);
}

Result<Response> DaemonBackend::send(const Request& request) {
  // The body goes after the line, raw and straight from the request: no
  // escaping, no copies, and bytes that are no text arrive as they are. The
  // answer's body comes back the same way.
  std::optional<std::string_view> body;
  if (request.body) body = *request.body;
  // The request is rebuilt without its body, so the JSON params carry only the line's fields. The
  // body travels as the call's attachment, a view into request.body that must stay alive until the
  // call returns, which it does here.
  Json params = request_to_json(Request{.method = request.method,
                                        .url = request.url,
                                        .content_type = request.content_type,
                                        .text = request.text,
                                        .base64 = request.base64});
  return with_sign_in_retry(*login_, [&]() -> Result<Response> {
    // The connection is fetched on each attempt, so a retry after signing in uses whatever
    // connection get() gives at that moment.
    auto client = ZELK_TRY(connection_.get());
    auto result = ZELK_TRY(client->call("ado.request", params, body));
    auto response = response_from_wire(std::move(result));
    if (!response) return std::unexpected(answered_something_else("ado.request", response.error()));
    return std::move(*response);
  });
}

Result<std::string> DaemonBackend::token(const std::string& org) {
  Json params = Json::object();
  params["org"] = org;
  return with_sign_in_retry(*login_, [&]() -> Result<std::string> {
    auto client = ZELK_TRY(connection_.get());
    auto result = ZELK_TRY(client->call("auth.token", params));
    if (!result.is_string()) return std::unexpected(answered_something_else("auth.token", "not a string"));
    return result.get<std::string>();
  });
}

Result<AuthStatus> DaemonBackend::auth_status() {
  auto client = ZELK_TRY(connection_.get());
  auto result = ZELK_TRY(client->call("auth.status", nullptr));
  auto status = auth_status_from_wire(result);
  if (!status) return std::unexpected(answered_something_else("auth.status", status.error()));
  return std::move(*status);
}

}  // namespace zelk
