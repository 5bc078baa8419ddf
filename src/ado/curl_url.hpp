// URLs read by libcurl's own parser, so that the transport sees an address
// exactly as curl will use it.
#pragma once

#include <optional>
#include <string>

namespace zelk {

// The parts of an address: scheme and host lower-cased, the port (the
// scheme's default when none is written), user and password percent-decoded.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
  std::string user;
  std::string password;
};

// None when curl cannot read the address or it has no host. `flags` are
// curl's CURLU_* flags for reading it.
std::optional<UrlParts> parse_url(const std::string& text, unsigned flags);

}  // namespace zelk
