// Domain to ASCII for URL hosts: Unicode mapping, then Punycode ("xn--") labels.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk::url {

// Maps a domain (valid UTF-8) to its ASCII form the way URL parsers do
// (non-transitional, hyphens and DNS lengths not checked). An ASCII domain
// without "xn--" labels is only lower-cased. None when the domain is invalid.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// Punycode of one label (RFC 3492), without the "xn--" prefix; none on overflow.
std::optional<std::string> punycode_encode(std::u32string_view label);
std::optional<std::u32string> punycode_decode(std::string_view text);

}  // namespace zelk::url
