// `auth status`: who the Azure CLI is signed in as, and whether this repo's
// organization accepts it (exit code 3 when not).
#pragma once

#include "app.hpp"
#include "error.hpp"

namespace zelk {

Result<CommandOutput> auth_status_command(const AppContext& ctx);

}  // namespace zelk
