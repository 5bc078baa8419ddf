// The choice of request backend for a command or a server, and the backend
// that sends every request through the daemon.
#pragma once

#include "ado/auth.hpp"
#include "app.hpp"
#include "daemon/start.hpp"

#include <memory>

namespace zelk {

// The backend for a command (may_sign_in: the prompting flag) or a server
// (false): the daemon's unless ZELK_NO_DAEMON is on. Never fails and contacts nothing.
SharedBackend make_backend(const EnvMap& env, bool may_sign_in);

// Forwards each operation to the daemon over one shared connection; signing
// in (az login) happens here, in the command's own process, when the daemon
// answers "not_signed_in".
class DaemonBackend final : public Backend {
 public:
  DaemonBackend(DaemonPaths paths, std::shared_ptr<LoginMemo> login, DaemonLauncher launcher = self_launcher())
      : login_(std::move(login)), connection_(std::move(paths), std::move(launcher)) {}

  std::string name() const override { return "daemon"; }
  Result<Response> send(const Request& request) override;
  Result<std::string> token(const std::string& org) override;
  Result<AuthStatus> auth_status() override;

 private:
  std::shared_ptr<LoginMemo> login_;
  DaemonConnection connection_;
};

}  // namespace zelk
