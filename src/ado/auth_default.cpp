// The program's own sign-in state: the Azure CLI's profile, az_token and a new
// transport. Kept apart from the state's workings, which tests drive through
// injected seams.
#include "ado/auth.hpp"

#include "platform/system.hpp"

namespace zelk {

SharedAuthState new_auth_state() {
  auto profile = azure_profile_path(platform::process_env("AZURE_CONFIG_DIR"), platform::process_env("HOME"));
  return make_auth_state(std::move(profile), az_token, new_transport());
}

}  // namespace zelk
