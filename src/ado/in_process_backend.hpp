// The backend that signs and sends in the calling process.
#pragma once

#include "ado/auth.hpp"
#include "backend.hpp"

#include <memory>
#include <string>

namespace zelk {

// Holds the auth state and a LoginMemo through shared handles that other owners may hold too; send
// and token retry through that memo, and auth_status goes straight to the auth state.
class InProcessBackend final : public Backend {
 public:
  InProcessBackend(SharedAuthState auth, std::shared_ptr<LoginMemo> memo)
      : auth_(std::move(auth)), memo_(std::move(memo)) {}

  std::string name() const override { return "in-process"; }
  Result<Response> send(const Request& request) override;
  Result<std::string> token(const std::string& org) override;
  Result<AuthStatus> auth_status() override;

 private:
  SharedAuthState auth_;
  std::shared_ptr<LoginMemo> memo_;
};

}  // namespace zelk
