// The request backend: the one road by which every Azure DevOps request, token
// request and sign-in question travels, with the JSON forms of its records.
#pragma once

#include "error.hpp"
#include "json.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

enum class HttpMethod : std::uint8_t { GET, POST, PATCH, PUT, DELETE };

std::string_view method_name(HttpMethod method);
std::optional<HttpMethod> method_from_name(std::string_view name);

struct Request {
  HttpMethod method = HttpMethod::GET;
  std::string url;
  std::optional<std::string> body{};
  std::optional<std::string> content_type{};
  bool text = false;    // answer wanted as plain text
  bool base64 = false;  // body is the base64 text of raw bytes

  bool operator==(const Request&) const = default;
};

struct Response {
  std::uint16_t status = 0;
  std::optional<std::string> content_type{};
  std::string body;

  bool operator==(const Response&) const = default;
};

struct AuthStatus {
  bool signed_in = false;
  std::optional<std::string> account{};
  std::optional<std::string> tenant{};
  std::optional<std::string> expires_at{};
  std::optional<std::string> error{};

  bool operator==(const AuthStatus&) const = default;
};

// The JSON forms of the records; the daemon's line protocol reads them back
// (daemon/protocol.hpp).
Json request_to_json(const Request& request);
Json response_to_json(const Response& response);
Json auth_status_to_json(const AuthStatus& status);

// Safe to call from several threads at once; implementations guard their own state.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string name() const = 0;
  virtual Result<Response> send(const Request& request) = 0;
  virtual Result<std::string> token(const std::string& org) = 0;
  virtual Result<AuthStatus> auth_status() = 0;
};

using SharedBackend = std::shared_ptr<Backend>;

}  // namespace zelk
