#include "daemon/backend.hpp"

#include "ado/auth.hpp"

namespace zelk {

// Every command sends from its own process until the daemon exists.
SharedBackend make_backend(const EnvMap&, bool may_sign_in) {
  return std::make_shared<InProcessBackend>(new_auth_state(), std::make_shared<LoginMemo>(az_login, may_sign_in));
}

}  // namespace zelk
