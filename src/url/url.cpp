/*
 * Parses URL strings into Url records with the URL Standard's basic parser and turns them back
 * into text. basic_parse first cleans the input in preprocess, then runs a state machine over it
 * one byte at a time. The position p is moved back to feed a byte to the next state, moved forward
 * to skip bytes, or reset to start again. The states share one text buffer and three flags about
 * '@', ':' and brackets. Host text goes through parse_host, which picks IPv6, opaque, IPv4 or a
 * domain from domain_to_ascii. The encoders, decoders and form helpers all use append_encoded and
 * utf8_lossy.
 */
#include "url/url.hpp"

#include "url/idna.hpp"

#include "ascii.hpp"
#include "unicode.hpp"

#include <algorithm>

namespace zelk::url {

namespace {

// The at lambdas return this past either end. It is negative, so no byte (0..255 after the
// unsigned char cast) can equal it.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(int c) { return is_alpha(c) || is_digit(c); }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Special schemes get backslashes read as slashes, need a non-empty host and use kSpecialQuerySet.
// file is special but has no default port.
bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Bytes in set are written as '%' plus two uppercase hex digits, high nibble first. For example,
// 0xE9 becomes "%E9"; any other byte is copied as is.
void append_encoded(std::string& out, unsigned char byte, const EncodeSet& set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (set.contains(byte)) {
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  } else {
    out += static_cast<char>(byte);
  }
}

// Hosts ---------------------------------------------------------------------

bool forbidden_host_char(unsigned char c) {
  // Opaque hosts (non-special schemes) are rejected on these bytes only. '%' is allowed so that
  // existing escapes stay in place.
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// This runs on the output of domain_to_ascii. So "%25" in a special host decodes to '%', goes
// through as all-ASCII and is rejected here.
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// Parses the text between the brackets into eight 16-bit pieces. compress marks where "::" stood,
// and the pieces read after it are then moved to the end. The result is the compressed form in
// lowercase hex, wrapped in brackets.
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  // A leading ':' must be "::". Both colons are consumed, piece 0 stays zero and compress is 1;
  // "::1" thus ends as seven zeros and then 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    // A ninth piece is about to start, so there are too many pieces.
    if (piece == 8) return std::nullopt;
    // A ':' at the start of a piece is the second colon of "::". The first was consumed after the
    // previous piece, so a second "::" fails on compress.
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    int value = 0, length = 0;
    // At most four hex digits are read. In "12345" the '5' is then not '.', ':' or the end, so it
    // is rejected.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      // The pieces were already advanced above, so the usual store after the if is skipped.
      break;
    } else if (at(p) == ':') {
      // A single ':' after a piece must be followed by more text; a trailing ':' fails.
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces after compress to the end, working backwards. "1::2" parses to pieces 1,0,2
  // with compress 2, and the swap gives 1,0,0,0,0,0,0,2. Without "::" there must be exactly eight
  // pieces.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // Serialize: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  // best_len starts at 1, so only runs of two or more zeros qualify. The strict '>' keeps the
  // first of equal runs.
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  static constexpr char kHex[] = "0123456789abcdef";
  // The previous piece already wrote its ':', so a run in the middle adds one ':'. ignore0 then
  // skips that zero run. "1::2" prints as "[1::2]", and 1 followed by seven zeros prints as
  // "[1::]".
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (best == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::uint16_t v = address[static_cast<std::size_t>(i)];
    std::string digits;
    // The do-while prints a zero piece as "0" and never adds leading zeros.
    do {
      digits.insert(digits.begin(), kHex[v & 0xF]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += digits;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// An IPv4 number: decimal, octal with a leading 0, hex with 0x. Values are
// capped just above 2^32 so that overflow can never wrap.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  // Empty parts come only from "..", because parse_ipv4 drops one trailing empty part first.
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  // A lone "0" stays decimal. "0x" leaves no digits and gives 0 at the check below, while "08" is
  // octal and fails on '8'.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
  if (in.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : in) {
    int c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16 && is_hex(c)) digit = static_cast<unsigned>(hex_value(c));
    else if (radix == 10 && is_digit(c)) digit = static_cast<unsigned>(c - '0');
    else if (radix == 8 && c >= '0' && c <= '7') digit = static_cast<unsigned>(c - '0');
    else return std::nullopt;
    value = value * radix + digit;
    // Once capped at 2^33, value*16+15 stays far below 2^64. The capped value is still above every
    // limit parse_ipv4 allows (at most 2^32).
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

// Always returns at least one part: "" gives {""}, "a." gives {"a",""}, and "a..b" gives
// {"a","","b"}.
std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = in.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(in.substr(start));
      return parts;
    }
    parts.push_back(in.substr(start, dot - start));
    start = dot + 1;
  }
}

// One trailing dot is ignored. A last label of only digits counts even when it is no valid number,
// so "1.09" is sent to parse_ipv4 and fails instead of becoming a domain. "foo.0x" also counts,
// because "0x" parses as 0.
bool ends_in_number(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  // split_dots never returns an empty list, so numbers.back() below always has an element.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

// kind tells how text was produced; text is the serialized host.
struct Host {
  HostKind kind = HostKind::none;
  std::string text;
};

// is_opaque is true for non-special schemes. Their hosts are only checked and encoded, and an
// empty one becomes HostKind::empty. Special hosts are percent-decoded, mapped by domain_to_ascii
// and then read as IPv4 when they end in a number.
std::optional<Host> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // A '[' without a closing ']' fails rather than being read as a domain.
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return Host{HostKind::ipv6, *v6};
  }
  if (is_opaque) {
    std::string out;
    for (char ch : input) {
      auto c = static_cast<unsigned char>(ch);
      if (forbidden_host_char(c)) return std::nullopt;
      append_encoded(out, c, kC0ControlSet);
    }
    return Host{out.empty() ? HostKind::empty : HostKind::opaque, out};
  }
  std::string domain = utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii)
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return Host{HostKind::ipv4, *v4};
  }
  return Host{HostKind::domain, *ascii};
}

// Paths ---------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }
// The drive letter must be followed by the end or by '/', '\\', '?' or '#'. "c:/x" matches and
// "c:x" does not.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}
bool single_dot(std::string_view s) { return s == "." || ascii_iequal(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || ascii_iequal(s, ".%2e") || ascii_iequal(s, "%2e.") || ascii_iequal(s, "%2e%2e");
}

// For file URLs a single drive-letter segment is kept, so ".." cannot climb above "/C:". An empty
// path is left as is.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// The basic URL parser ---------------------------------------------------------

enum class State {
  scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative, relative_slash,
  special_authority_slashes, special_authority_ignore_slashes, authority, host, port, file, file_slash, file_host,
  path_start, path, opaque_path, query, fragment,
};

// Conversion comes first, so invalid bytes become U+FFFD and are never trimmed. Bytes ≤ 0x20 (C0
// controls and space) are cut from both ends, and every tab, LF and CR inside is removed.
std::string preprocess(std::string_view raw) {
  std::string in = utf8_lossy(raw);
  std::size_t b = 0, e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') out += in[i];
  return out;
}

// Each pass handles c = at(p) in the current state. --p gives the same byte to the new state after
// the loop's ++p, and p = -1 restarts at 0. A state that rewinds at the end lets the next state
// also see kEof before the loop stops.
std::optional<Url> basic_parse(std::string_view raw, const Url* base) {
  const std::string in = preprocess(raw);
  Url url;
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(in.size());
  auto at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : kEof;
  };
  // The text after position p; it is empty at or past the end.
  auto remaining = [&](std::ptrdiff_t i) -> std::string_view {
    return i + 1 <= n ? std::string_view(in).substr(static_cast<std::size_t>(i + 1)) : std::string_view();
  };

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      // A byte that cannot belong to a scheme, or the end of input, means there was no scheme.
      // Parsing restarts from byte 0 in no_scheme, so "abc" against a base becomes a relative
      // reference.
      case State::scheme:
        if (is_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = buffer;
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.is_special() && base != nullptr && base->scheme == url.scheme) {
            state = State::special_relative_or_authority;
          } else if (url.is_special()) {
            state = State::special_authority_slashes;
          } else if (remaining(p).starts_with('/')) {
            state = State::path_or_authority;
            ++p;
          } else {
            url.has_opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          p = -1;
        }
        break;

      case State::no_scheme:
        // Without a base, or with an opaque-path base, only "#..." can be resolved. It copies the
        // base's scheme, path and query and replaces the fragment.
        if (base == nullptr || (base->has_opaque_path && c != '#')) return std::nullopt;
        if (base->has_opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.has_opaque_path = true;
          url.opaque_path_text = base->opaque_path_text;
          url.query = base->query;
          url.fragment = "";
          state = State::fragment;
        } else if (base->scheme != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && remaining(p).starts_with('/')) {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        url.scheme = base->scheme;
        if (c == '/') {
          state = State::relative_slash;
        } else if (url.is_special() && c == '\\') {
          state = State::relative_slash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host_kind = base->host_kind;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::path;
            --p;
          }
        }
        break;

      // A second slash starts a new authority. Otherwise only the base's authority is kept and the
      // input's path is used as an absolute path.
      case State::relative_slash:
        if (url.is_special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host_kind = base->host_kind;
          url.host = base->host;
          url.port = base->port;
          state = State::path;
          --p;
        }
        break;

      // Missing slashes are tolerated, so "http:h" still reaches the authority.
      case State::special_authority_slashes:
        if (c == '/' && remaining(p).starts_with('/')) {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::special_authority_ignore_slashes;
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(ch),
                           kUserinfoSet);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !url.is_special());
          if (!host) return std::nullopt;
          url.host_kind = host->kind;
          url.host = host->text;
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
          --p;
          if (url.is_special() && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !url.is_special());
          if (!host) return std::nullopt;
          url.host_kind = host->kind;
          url.host = host->text;
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return std::nullopt;
            }
            auto def = default_port(url.scheme);
            if (def && *def == port) url.port.reset();
            else url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::file:
        url.scheme = "file";
        url.host_kind = HostKind::empty;
        url.host.clear();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host_kind = base->host_kind;
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (c != kEof) {
            url.query.reset();
            if (!starts_with_drive_letter(std::string_view(in).substr(static_cast<std::size_t>(p)))) shorten_path(url);
            else url.path.clear();
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host_kind = base->host_kind;
            url.host = base->host;
            if (!starts_with_drive_letter(std::string_view(in).substr(static_cast<std::size_t>(p))) &&
                !base->path.empty() && is_normalized_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter stays in the buffer and becomes the first path segment.
            state = State::path;
          } else if (buffer.empty()) {
            url.host_kind = HostKind::empty;
            url.host.clear();
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::nullopt;
            // "localhost" is stored as the empty host.
            if (host->text == "localhost") {
              url.host_kind = HostKind::empty;
              url.host.clear();
            } else {
              url.host_kind = host->kind;
              url.host = host->text;
            }
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      // For special URLs a leading slash or backslash is consumed. Non-special URLs may go
      // straight to the query or fragment with an empty path, and at the end the path stays empty.
      case State::path_start:
        if (url.is_special()) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      // At each segment end, ".." removes a segment and "." adds none. When either comes last, an
      // empty segment keeps the trailing slash. "/a/./b/../c" becomes {a, c}, and a first segment
      // "C|" in a file URL becomes "C:".
      case State::path: {
        const bool slash = c == '/' || (url.is_special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!single_dot(buffer)) {
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), kPathSet);
        }
        break;
      }

      case State::opaque_path:
        if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c == ' ') {
          // A space just before the query or fragment is encoded, so that the
          // serialization does not end the path in a space that a parse would keep.
          const int next = at(p + 1);
          url.opaque_path_text += next == '?' || next == '#' ? "%20" : " ";
        } else if (c != kEof) {
          append_encoded(url.opaque_path_text, static_cast<unsigned char>(c), kC0ControlSet);
        }
        break;

      // The query is collected raw and encoded once at '#' or the end, with the set chosen by the
      // scheme. url.query was already set to "" on entry, so the dereference is valid.
      case State::query:
        if (c == kEof || c == '#') {
          const EncodeSet& set = url.is_special() ? kSpecialQuerySet : kQuerySet;
          for (char ch : buffer) append_encoded(*url.query, static_cast<unsigned char>(ch), set);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::fragment:
        // Every move into this state sets url.fragment to "" first.
        if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), kFragmentSet);
        break;
    }
    // The standard's loop ends once a run leaves the pointer on the end of input.
    if (p >= n) break;
  }
  return url;
}

}  // namespace

bool Url::is_special() const { return special_scheme(scheme); }

// With no host and a path starting with an empty segment, "/." is written, so that "//x" is not
// read back as an authority. Path {"", "x"} in scheme "web+demo" gives "web+demo:/.//x".
std::string Url::href() const {
  std::string out = scheme + ":";
  if (has_host()) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// A blob URL takes the origin of the URL in its path, but only for http or https. Other schemes,
// file included, give "null". The port appears only when it is not the default, because defaults
// were dropped during parsing.
std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    std::string out = scheme + "://" + host;
    if (port) out += ":" + std::to_string(*port);
    return out;
  }
  return "null";
}

// An opaque path is returned as stored; otherwise each segment is written with a leading '/'.
std::string Url::pathname() const {
  if (has_opaque_path) return opaque_path_text;
  std::string out;
  for (const auto& segment : path) out += "/" + segment;
  return out;
}

std::optional<Url> parse(std::string_view input) { return basic_parse(input, nullptr); }
std::optional<Url> parse(std::string_view input, const Url& base) { return basic_parse(input, &base); }

// Only these five schemes have a default port; file and the rest get none.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// With space_as_plus, a space becomes '+'. A literal '+' is encoded only if set contains it.
std::string percent_encode(std::string_view bytes, const EncodeSet& set, bool space_as_plus) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    if (space_as_plus && ch == ' ') out += '+';
    else append_encoded(out, static_cast<unsigned char>(ch), set);
  }
  return out;
}

// A '%' without two hex digits after it is copied as is. The result can be invalid UTF-8, so
// callers pass it through utf8_lossy.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(static_cast<unsigned char>(text[i + 1])) &&
        is_hex(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(text[i + 2])));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// All-ASCII input is returned as a copy. Otherwise decode_utf8 gives the length of each valid
// sequence or invalid piece, and each invalid piece becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  // The Encoding Standard's UTF-8 decoder: each maximal invalid subsequence becomes one U+FFFD.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  if (i == bytes.size()) return std::string(bytes);
  std::string out(bytes.substr(0, i));
  out.reserve(bytes.size() + 8);
  while (i < bytes.size()) {
    Utf8Char c = decode_utf8(bytes, i, Utf8Malformed::maximal_part);
    if (c.valid) out.append(bytes.substr(i, c.size));
    else out += kReplacement;
    i += c.size;
  }
  return out;
}

// Empty pieces, as in "a&&b", are skipped. The name ends at the first '=', so "a=b=c" gives ("a",
// "b=c"), and a piece without '=' gets an empty value. '+' becomes a space before decoding, so
// "%2B" stays '+'.
Pairs form_urlencoded_parse(std::string_view query) {
  Pairs out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string name(piece.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    std::replace(name.begin(), name.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    out.emplace_back(utf8_lossy(percent_decode(name)), utf8_lossy(percent_decode(value)));
  }
  return out;
}

// Text is cleaned with utf8_lossy first, and spaces become '+'.
std::string form_urlencode(std::string_view text) {
  return percent_encode(utf8_lossy(text), kFormUrlencodedSet, true);
}

// Pairs are joined with '&', and each pair gets an '=' even when its value is empty.
std::string form_urlencoded_serialize(const Pairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

// Creates the query if it is missing, and adds '&' only after existing text. Query "a=1" plus pair
// ("b", "x y") gives "a=1&b=x+y".
void append_query_pairs(Url& url, const Pairs& pairs) {
  if (!url.query) url.query = "";
  for (const auto& [name, value] : pairs) {
    if (!url.query->empty()) *url.query += '&';
    *url.query += form_urlencode(name);
    *url.query += '=';
    *url.query += form_urlencode(value);
  }
}

}  // namespace zelk::url
