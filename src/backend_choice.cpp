/*
 * Builds the request backend: one sign-in memo shared by either choice, then an in-process backend
 * when ZELK_NO_DAEMON is switched on, otherwise one that goes through the daemon.
 */
#include "backend_choice.hpp"

#include "ado/az.hpp"
#include "ado/in_process_backend.hpp"
#include "daemon/daemon_backend.hpp"
#include "daemon/paths.hpp"

#include <memory>

namespace zelk {

SharedBackend make_backend(const EnvMap& env, bool may_sign_in) {
  auto login = std::make_shared<LoginMemo>(az_login, may_sign_in);
  if (env_switch_on(env, "ZELK_NO_DAEMON")) return std::make_shared<InProcessBackend>(new_auth_state(), login);
  return std::make_shared<DaemonBackend>(daemon_paths(env), login);
}

}  // namespace zelk
