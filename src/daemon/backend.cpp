#include "daemon/backend.hpp"

namespace zelk {

namespace {
// Answers every call with the error that request sending is not built yet.
class UnbuiltBackend final : public Backend {
 public:
  std::string name() const override { return "in-process"; }
  Result<Response> send(const Request&) override { return unbuilt(); }
  Result<std::string> token(const std::string&) override { return unbuilt(); }
  Result<AuthStatus> auth_status() override { return unbuilt(); }

 private:
  static std::unexpected<Error> unbuilt() {
    return fail(ErrorKind::unexpected, "Sending requests to Azure DevOps is not built yet.");
  }
};
}  // namespace

SharedBackend make_backend(const EnvMap&, bool) { return std::make_shared<UnbuiltBackend>(); }

}  // namespace zelk
