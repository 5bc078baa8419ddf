// The URL parser: any text, alone and against a few bases. A parsed URL is
// ASCII, its serialization parses back to the same URL, and the accessors
// agree with it. Also: form-encoded queries, percent-encoding, domains and
// Punycode round-trip.
#include "fuzz.hpp"

#include "url/idna.hpp"
#include "url/url.hpp"

#include <algorithm>
#include <array>
#include <optional>

using namespace zelk;
using zelk::fuzz::check;

namespace {

std::string fields(const url::Url& u) {
  std::string out = u.scheme + "|" + u.username + "|" + u.password + "|" +
                    std::to_string(static_cast<int>(u.host_kind)) + "|" + u.host + "|" +
                    (u.port ? std::to_string(*u.port) : "-") + "|" + (u.has_opaque_path ? "o:" : "p:");
  if (u.has_opaque_path) {
    out += u.opaque_path_text;
  } else {
    for (const auto& segment : u.path) out += "/" + segment;
  }
  out += "|" + (u.query ? "?" + *u.query : std::string("-"));
  out += "|" + (u.fragment ? "#" + *u.fragment : std::string("-"));
  return out;
}

bool plain_ascii(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F) return false;
  }
  return true;
}

bool is_lower_domain_byte(char c) {
  return !(c >= 'A' && c <= 'Z') && static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F &&
         std::string_view("#%/:<>?@[\\]^|").find(c) == std::string_view::npos;
}

void check_url(const url::Url& u, std::string_view input) {
  const std::string href = u.href();
  check(plain_ascii(href), "a URL serializes to printable ASCII", href, input);

  // Idempotence: the serialization parses to the same URL.
  auto again = url::parse(href);
  check(again.has_value(), "the serialization of a URL parses", href, input);
  check(again->href() == href, "the serialization parses to itself", again->href(), href);
  check(fields(*again) == fields(u), "the serialization parses to the same parts", fields(*again), fields(u));

  // The parts put together give the serialization.
  std::string joined = u.scheme + ":";
  if (u.has_host()) {
    joined += "//";
    if (u.has_credentials()) {
      joined += u.username;
      if (!u.password.empty()) joined += ":" + u.password;
      joined += "@";
    }
    joined += u.host;
    if (u.port) joined += ":" + std::to_string(*u.port);
  } else if (!u.has_opaque_path && u.path.size() > 1 && u.path[0].empty()) {
    joined += "/.";
  }
  joined += u.pathname();
  if (u.query) joined += "?" + *u.query;
  if (u.fragment) joined += "#" + *u.fragment;
  check(joined == href, "the accessors make up the serialization", joined, href);

  check(!u.port || u.port != url::default_port(u.scheme), "the default port is never kept", href);
  if (u.is_special()) {
    check(!u.has_opaque_path, "a special URL has a path of segments", href);
    check(u.scheme == "file" || u.host_kind != url::HostKind::empty, "only file URLs have an empty host", href);
  }
  if (u.host_kind == url::HostKind::domain) {
    check(!u.host.empty(), "a domain is not empty", href);
    for (char c : u.host) check(is_lower_domain_byte(c), "a domain is lower-case ASCII without forbidden bytes", u.host);
  }
  for (const auto& segment : u.path) check(segment.find('/') == std::string::npos, "a segment holds no slash", href);
  std::string origin = u.origin();
  check(origin == "null" || url::parse(origin).has_value(), "an origin other than null is a URL", origin, href);
}

const std::array<std::optional<url::Url>, 4>& bases() {
  static const std::array<std::optional<url::Url>, 4> all{
      url::parse("https://user:pw@dev.azure.com:8443/org/project/_git/repo?a=1#top"),
      url::parse("file:///C:/folder/file.txt"), url::parse("ssh://git@Host.example/v3/org/p/r"),
      url::parse("mailto:someone@example.com")};
  return all;
}

void check_form(std::string_view input) {
  auto pairs = url::form_urlencoded_parse(input);
  std::string text = url::form_urlencoded_serialize(pairs);
  check(url::form_urlencoded_parse(text) == pairs, "a serialized query parses to the same pairs", text);
  check(url::form_urlencoded_serialize(url::form_urlencoded_parse(text)) == text,
        "a serialized query serializes to itself", text);
}

void check_percent(std::string_view input) {
  // (Only the sets that hold "%" can be undone: the others leave "%41" as it is.)
  for (const auto* set : {&url::kComponentSet, &url::kFormUrlencodedSet}) {
    std::string encoded = url::percent_encode(input, *set);
    check(url::percent_decode(encoded) == input, "percent-decoding undoes percent-encoding", encoded, input);
  }
  std::string lossy = url::utf8_lossy(input);
  check(fuzz::is_utf8(lossy), "the lossy reading is UTF-8", lossy);
  check(url::utf8_lossy(lossy) == lossy, "the lossy reading of UTF-8 keeps it", lossy);
  if (fuzz::is_utf8(input)) check(lossy == input, "valid UTF-8 reads as itself", lossy, input);
}

// Punycode is decoded only in the "xn--" labels of a domain that is not all
// ASCII ("\u00E4." in front makes it so): each is decoded, checked and
// encoded again, so a valid label comes back as it was.
void check_decoded_again(std::string_view ascii, std::string_view input) {
  auto again = url::domain_to_ascii("\u00E4." + std::string(ascii));
  check(again.has_value() && *again == "xn--4ca." + std::string(ascii), "Punycode labels decode to what was encoded",
        again.value_or("(refused)"), input);
}

void check_domain(std::string_view input) {
  if (!fuzz::is_utf8(input)) return;
  auto ascii = url::domain_to_ascii(input);
  if (!ascii) return;
  for (char c : *ascii) {
    auto b = static_cast<unsigned char>(c);
    check(b < 0x80 && !(c >= 'A' && c <= 'Z'), "a domain maps to lower-case ASCII", *ascii, input);
  }
  auto twice = url::domain_to_ascii(*ascii);
  check(twice.has_value(), "a mapped domain maps again", *ascii, input);
  check(*twice == *ascii, "mapping a domain is idempotent", *twice, *ascii);
  // Its "xn--" labels were encoded here (an all-ASCII domain is only lower-cased).
  if (std::any_of(input.begin(), input.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    check_decoded_again(*ascii, input);
}

void check_punycode(std::string_view input) {
  // The bytes as code points, two at a time, kept in Unicode's range.
  std::u32string points;
  for (std::size_t i = 0; i + 1 < input.size(); i += 2) {
    char32_t c = (static_cast<unsigned char>(input[i]) << 8 | static_cast<unsigned char>(input[i + 1])) * 17u;
    points += c % 0x110000;
  }
  // (Mapping lower-cases a label and a dot splits it, before any decoding.)
  const auto plain = [](std::string_view label) {
    return std::none_of(label.begin(), label.end(), [](char c) { return c == '.' || (c >= 'A' && c <= 'Z'); });
  };
  if (auto encoded = url::punycode_encode(points); encoded && plain(*encoded)) {
    const std::string label = "xn--" + *encoded;
    if (auto ascii = url::domain_to_ascii("\u00E4." + label)) {
      check(*ascii == "xn--4ca." + label, "Punycode decoding undoes encoding", *ascii, label);
    }
  }
  if (fuzz::is_utf8(input) && plain(input)) {
    if (auto ascii = url::domain_to_ascii("\u00E4.xn--" + std::string(input))) check_decoded_again(*ascii, input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  std::string_view input = fuzz::as_text(data, size);
  if (auto u = url::parse(input)) check_url(*u, input);
  for (const auto& base : bases())
    if (base)
      if (auto u = url::parse(input, *base)) check_url(*u, input);
  check_form(input);
  check_percent(input);
  check_domain(input);
  check_punycode(input);
  return 0;
}
