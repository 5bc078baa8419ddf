// The backend that sends every request through the daemon.
#pragma once

#include "ado/auth.hpp"
#include "daemon/start.hpp"

#include <memory>

namespace zelk {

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
