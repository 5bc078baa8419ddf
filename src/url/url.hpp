// A URL parser and serializer that follows the WHATWG URL Standard, with the
// percent-encode sets and the application/x-www-form-urlencoded parser and
// serializer. The standard's reference implementation (npm whatwg-url, pinned
// in tests/tools/idna) is the oracle: the host step maps with the UTS #46 table
// of the Unicode version named in idna_data.hpp, an all-ASCII domain is only
// lower-cased, "^" is encoded in paths. (Node's built-in `URL` departs from the
// standard in these corners.)
//
// Typical use:
//
//   auto u = zelk::url::parse("https://Dev.Example.com:443/Org/_apis?x=1");
//   if (!u) { /* not a URL */ }
//   u->scheme;       // "https"               (lower-case, no ":")
//   u->host;         // "dev.example.com"     (hostname: no port, no credentials)
//   u->port;         // nullopt               (the scheme's default port is dropped)
//   u->pathname();   // "/Org/_apis"
//   u->query;        // "x=1"                 (no "?"; nullopt when the URL has none)
//   u->origin();     // "https://dev.example.com"
//   u->href();       // "https://dev.example.com/Org/_apis?x=1"
//
//   auto r = zelk::url::parse("_apis/wit?$top=5", *u);   // resolved against a base
//   zelk::url::append_query_pairs(*r, {{"api-version", "7.1"}});
//
// Every function is pure and may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::url {

// What kind of host a URL has.
enum class HostKind : std::uint8_t {
  none,    // no host at all (e.g. "mailto:x", "foo:/path")
  empty,   // the empty host (e.g. "file:///x", "foo://")
  domain,  // an ASCII domain: lower-cased, non-ASCII labels in "xn--" form
  ipv4,    // dotted decimal, e.g. "127.0.0.1" (any IPv4 form given is normalised)
  ipv6,    // compressed form in brackets, e.g. "[::1]"
  opaque,  // the host of a non-special URL (e.g. "ssh://git@Host/x"): case kept, percent-encoded
};

// A parsed URL. All texts are ASCII, already percent-encoded as the standard
// writes them. Change fields only through the functions below if the URL is
// to stay valid.
struct Url {
  std::string scheme;    // lower-case, without the ":"
  std::string username;  // percent-encoded; empty when absent
  std::string password;  // percent-encoded; empty when absent
  HostKind host_kind = HostKind::none;
  std::string host;                  // serialized host (what Node calls `hostname`); "" for none/empty
  std::optional<std::uint16_t> port;  // absent when not given or equal to the scheme's default
  // The path: a list of segments (each percent-encoded, never holding "/"),
  // or, for a URL like "mailto:a@b", one opaque text held in opaque_path_text.
  std::vector<std::string> path;
  bool has_opaque_path = false;
  std::string opaque_path_text;
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // http, https, ws, wss, ftp and file.
  bool is_special() const;
  bool has_host() const { return host_kind != HostKind::none; }
  bool has_credentials() const { return !username.empty() || !password.empty(); }

  // The full serialization (Node's `href`).
  std::string href() const;
  // The ASCII serialization of the origin (Node's `origin`): "scheme://host[:port]"
  // for http, https, ws, wss and ftp (the default port never shown); for "blob:" the
  // origin of the http(s) URL in its path; "null" for every other (opaque) origin.
  std::string origin() const;
  // Node's `pathname`: "/a/b", or the opaque path.
  std::string pathname() const;
};

// Parses an absolute URL. None when the text is not a valid URL (Node's
// `new URL(text)` throws). Leading/trailing C0 controls and spaces are
// dropped; tabs and newlines inside are removed, as the standard says.
std::optional<Url> parse(std::string_view input);
// Parses `input` as a reference relative to `base` (Node's `new URL(input, base)`).
std::optional<Url> parse(std::string_view input, const Url& base);

// The scheme's default port (80, 443, 21 ...), or none for non-special schemes and file.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// A percent-encode set: the ASCII bytes that get encoded; every byte >= 0x80 always is.
class EncodeSet {
 public:
  constexpr EncodeSet() = default;
  // The C0 control percent-encode set: 0x00-0x1F and 0x7F (and all non-ASCII).
  static constexpr EncodeSet c0_control() {
    EncodeSet s;
    for (int c = 0; c < 0x20; ++c) s.bits_[static_cast<std::size_t>(c)] = true;
    s.bits_[0x7F] = true;
    return s;
  }
  // This set plus the given ASCII characters.
  constexpr EncodeSet with(std::string_view chars) const {
    EncodeSet s = *this;
    for (char c : chars) s.bits_[static_cast<unsigned char>(c) & 0x7F] = true;
    return s;
  }
  // This set less the given ASCII characters.
  constexpr EncodeSet without(std::string_view chars) const {
    EncodeSet s = *this;
    for (char c : chars) s.bits_[static_cast<unsigned char>(c) & 0x7F] = false;
    return s;
  }
  constexpr bool contains(unsigned char byte) const { return byte >= 0x80 || bits_[byte]; }

 private:
  std::array<bool, 128> bits_{};
};

// The sets of the standard, each built on the one before where the standard does.
inline constexpr EncodeSet kC0ControlSet = EncodeSet::c0_control();
inline constexpr EncodeSet kFragmentSet = kC0ControlSet.with(" \"<>`");
inline constexpr EncodeSet kQuerySet = kC0ControlSet.with(" \"#<>");
inline constexpr EncodeSet kSpecialQuerySet = kQuerySet.with("'");
inline constexpr EncodeSet kPathSet = kQuerySet.with("?^`{}");
inline constexpr EncodeSet kUserinfoSet = kPathSet.with("/:;=@[\\]|");
// Everything but ASCII letters, digits and ! ' ( ) * - . _ ~ (like JavaScript's
// encodeURIComponent): the set for a name put into one path segment.
inline constexpr EncodeSet kComponentSet = kUserinfoSet.with("$%&+,");
// Everything but ASCII letters, digits and * - . _ (a space is handled apart).
inline constexpr EncodeSet kFormUrlencodedSet = kComponentSet.with("!'()~");

// Writes each byte of `bytes` that is in `set` as "%" and two upper-case hex
// digits. With space_as_plus a space becomes "+" (form encoding).
std::string percent_encode(std::string_view bytes, const EncodeSet& set, bool space_as_plus = false);
// Decodes every "%" followed by two hex digits into that byte; anything else
// (a lone "%", "%zz", "+") stays as written. The result is raw bytes.
std::string percent_decode(std::string_view text);
// The bytes read as UTF-8, every invalid sequence replaced by U+FFFD (the
// standard's "UTF-8 decode without BOM", without the BOM removal).
std::string utf8_lossy(std::string_view bytes);

// application/x-www-form-urlencoded.
using Pairs = std::vector<std::pair<std::string, std::string>>;
// Splits at "&", skips empty pieces, splits each at its first "=" (no "=" gives
// an empty value), turns "+" into a space, percent-decodes and reads UTF-8
// lossily (Node's `new URLSearchParams(text)`; a leading "?" is NOT removed).
Pairs form_urlencoded_parse(std::string_view query);
// One name or value: ASCII letters, digits and * - . _ stay, a space becomes
// "+", every other UTF-8 byte becomes "%XX".
std::string form_urlencode(std::string_view text);
// "k=v&k2=v2" (Node's `URLSearchParams.toString()`).
std::string form_urlencoded_serialize(const Pairs& pairs);
// Appends the pairs, form-encoded, to the URL's query without rewriting what is
// already there: a URL without a query gets one; "&" goes between the existing
// (non-empty) query and each new pair.
void append_query_pairs(Url& url, const Pairs& pairs);

}  // namespace zelk::url
