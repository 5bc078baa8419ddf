// Domain to ASCII for URL hosts (UTS #46): mapping, NFC, label checks, then
// Punycode ("xn--") labels.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk::url {

// Maps a domain (valid UTF-8) to its ASCII form the way the URL Standard does
// (non-transitional; joiner and bidi rules checked; hyphens, STD3 rules and DNS
// lengths not checked). An all-ASCII domain is only lower-cased: its labels,
// "xn--" ones included, are neither decoded nor checked. None when a domain
// with other characters is invalid.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// Punycode of one label (RFC 3492), without the "xn--" prefix; none on overflow
// (integers are bounded by 2^31 - 1).
std::optional<std::string> punycode_encode(std::u32string_view label);

}  // namespace zelk::url
