/*
 * send and token run inside with_sign_in_retry with the shared LoginMemo, while auth_status reads
 * the auth state once without a retry.
 */
#include "ado/in_process_backend.hpp"

namespace zelk {

Result<Response> InProcessBackend::send(const Request& request) {
  return with_sign_in_retry(*memo_, [&] { return authorized_send(*auth_, request); });
}

Result<std::string> InProcessBackend::token(const std::string& org) {
  return with_sign_in_retry(*memo_, [&] { return token_for_org(*auth_, org); });
}

Result<AuthStatus> InProcessBackend::auth_status() { return zelk::auth_status(*auth_); }

}  // namespace zelk
