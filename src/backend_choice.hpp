// The choice of request backend for a command or a server.
#pragma once

#include "app.hpp"
#include "backend.hpp"

namespace zelk {

// The backend for a command (may_sign_in: the prompting flag) or a server
// (false): the daemon's unless ZELK_NO_DAEMON is on, else the in-process one.
// Never fails and contacts nothing.
SharedBackend make_backend(const EnvMap& env, bool may_sign_in);

}  // namespace zelk
