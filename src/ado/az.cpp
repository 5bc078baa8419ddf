#include "ado/az.hpp"

#include "platform/system.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <unistd.h>
#include <vector>

namespace zelk {

namespace {

constexpr std::string_view kInstallUrl = "https://learn.microsoft.com/cli/azure/install-azure-cli";

// Replaces every byte that is not part of a well-formed UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // A maximal valid prefix of a sequence becomes one replacement character.
    std::size_t k = 1;
    if (len > 0) {
      while (k < len && i + k < n) {
        unsigned char b = s[i + k];
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
        ++k;
      }
    }
    if (len > 0 && k == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += k;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length and value of the code point at the start of valid UTF-8 text.
std::pair<std::size_t, char32_t> decode_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {1, c};
  if (c < 0xE0) return {2, ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu)};
  if (c < 0xF0) return {3, ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu)};
  return {4, ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu)};
}

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto [len, cp] = decode_at(s, start);
    if (!is_white_space(cp)) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    std::size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
    auto [len, cp] = decode_at(s, back);
    if (!is_white_space(cp)) break;
    end = back;
  }
  return std::string(s.substr(start, end - start));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Only absolute PATH entries: an empty or relative one would name the current
// folder, and a clone's own "az" file must never run in place of the Azure CLI.
std::string absolute_entries(std::string_view path_value) {
  std::string out;
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    std::string_view entry = path_value.substr(start, end - start);
    if (entry.starts_with('/')) {
      if (!out.empty()) out += ':';
      out += entry;
    }
    start = end + 1;
  }
  return out;
}

// Where `az` is, or the "not found" start failure.
std::expected<std::filesystem::path, platform::SpawnFailure> locate_az(const std::string& path_value) {
  std::string entries = absolute_entries(path_value);
  if (entries.empty()) return std::unexpected(platform::SpawnFailure{ENOENT, std::strerror(ENOENT)});
  if (auto found = platform::find_on_path("az", entries)) return *found;
  return std::unexpected(platform::SpawnFailure{ENOENT, std::strerror(ENOENT)});
}

std::vector<std::string> with_tenant(std::vector<std::string> args, const std::optional<std::string>& tenant) {
  if (tenant) {
    args.emplace_back("--tenant");
    args.push_back(*tenant);
  }
  return args;
}

// The expiry from "expires_on" when it is a whole number that fits 64 bits unsigned.
std::optional<std::uint64_t> whole_expiry(const Json& doc) {
  auto it = doc.find("expires_on");
  if (it == doc.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// "exit code: N" for a code that reads as non-negative, else its unsigned hexadecimal.
std::string exit_code_text(const platform::SpawnResult& result) {
  if (result.signal != 0) return fmt::format("killed by signal {}", result.signal);
  auto code = static_cast<std::int32_t>(result.exit_code);
  if (code >= 0) return fmt::format("exit code: {}", code);
  return fmt::format("exit code: 0x{:x}", static_cast<std::uint32_t>(code));
}

std::int64_t base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Strict unpadded base64url: every character from the alphabet, no lone last
// character, and the unused low bits of the last character zero.
std::optional<std::string> decode_base64url(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    auto v = base64url_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFFu);
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::uint64_t unix_now() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

Error az_missing_error(const platform::SpawnFailure& failure) {
  if (failure.error_number == ENOENT)
    return make_error(ErrorKind::prereq, "az (Azure CLI) is not installed or not on PATH.",
                      {fmt::format("Install: {}", kInstallUrl)});
  return make_error(ErrorKind::prereq, fmt::format("Could not run az: {}", failure.message));
}

Result<CachedToken> az_token(const std::optional<std::string>& tenant) {
  return az_token_on(platform::process_path(), tenant);
}

Result<CachedToken> az_token_on(const std::string& path_value, const std::optional<std::string>& tenant) {
  auto program = locate_az(path_value);
  if (!program) return std::unexpected(az_missing_error(program.error()));
  platform::SpawnOptions options;
  options.program = *program;
  options.args = with_tenant({"az", "account", "get-access-token", "--resource", std::string(kAzureDevOpsResource),
                              "--output", "json"},
                             tenant);
  options.stdin_mode = platform::StreamMode::Null;
  options.stdout_mode = platform::StreamMode::Capture;
  options.stderr_mode = platform::StreamMode::Capture;
  platform::SpawnResult result;
  if (auto failure = platform::spawn_and_wait(options, result)) return std::unexpected(az_missing_error(*failure));

  if (result.signal == 0 && result.exit_code == 0) {
    auto doc = parse_json(utf8_lossy(result.stdout_bytes));
    if (!doc || !doc->is_object()) return fail(ErrorKind::prereq, "az returned something other than a token.");
    auto token = doc->find("accessToken");
    if (token == doc->end() || !token->is_string())
      return fail(ErrorKind::prereq, "az returned something other than a token.");
    CachedToken out;
    out.token = token->get<std::string>();
    out.expires_on = whole_expiry(*doc).value_or(unix_now() + 600);
    return out;
  }

  std::string stderr_text = trim_white_space(utf8_lossy(result.stderr_bytes));
  std::string lowered = ascii_lower(stderr_text);
  bool sign_in_needed = false;
  for (std::string_view word : {"az login", "aadsts", "expired", "refresh token", "interaction"})
    if (lowered.find(word) != std::string::npos) sign_in_needed = true;
  if (sign_in_needed) {
    if (tenant) {
      Error error = make_error(ErrorKind::not_signed_in,
                               fmt::format("This organization belongs to tenant {}, which your az login doesn't cover yet.", *tenant),
                               {fmt::format("Run: az login --tenant {}", *tenant)});
      error.tenant = *tenant;
      return std::unexpected(std::move(error));
    }
    return fail(ErrorKind::not_signed_in, "Not logged in to Azure CLI.", {"Run: az login"});
  }
  return fail(ErrorKind::prereq, fmt::format("az could not get an Azure DevOps token: {}", stderr_text));
}

Status az_login(const std::optional<std::string>& tenant) { return az_login_on(platform::process_path(), tenant); }

Status az_login_on(const std::string& path_value, const std::optional<std::string>& tenant) {
  std::string note = tenant ? fmt::format("Signing in to tenant {}…\n", *tenant)
                            : std::string("Not signed in to Azure — running az login…\n");
  platform::write_all(STDERR_FILENO, note);

  auto program = locate_az(path_value);
  if (!program) return std::unexpected(az_missing_error(program.error()));
  platform::SpawnOptions options;
  options.program = *program;
  options.args = with_tenant({"az", "login", "--output", "none"}, tenant);
  options.stdin_mode = platform::StreamMode::Inherit;
  options.stdout_mode = platform::StreamMode::ToStderr;
  options.stderr_mode = platform::StreamMode::Inherit;
  platform::SpawnResult result;
  if (auto failure = platform::spawn_and_wait(options, result)) return std::unexpected(az_missing_error(*failure));
  if (result.signal == 0 && result.exit_code == 0) return {};
  return fail(ErrorKind::prereq, fmt::format("az login did not finish ({}).", exit_code_text(result)));
}

Json jwt_claims(std::string_view token) {
  std::string_view payload;
  if (auto first = token.find('.'); first != std::string_view::npos) {
    payload = token.substr(first + 1);
    if (auto second = payload.find('.'); second != std::string_view::npos) payload = payload.substr(0, second);
  }
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto bytes = decode_base64url(payload);
  if (!bytes) bytes.emplace();
  auto doc = parse_json(*bytes);
  return doc ? *doc : Json(nullptr);
}

}  // namespace zelk
