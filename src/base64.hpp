// The bytes of a Base64 (RFC 4648) text. The readers are strict: they take
// only what an encoder writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk {

// Standard base64: padded, the spare bits zero, no white space; none for
// anything else.
std::optional<std::string> decode_base64_strict(std::string_view text);

// Unpadded base64url ("-" and "_" for "+" and "/"): every character from the
// alphabet, no lone last character, the spare bits zero; none for anything else.
std::optional<std::string> decode_base64url(std::string_view text);

}  // namespace zelk
