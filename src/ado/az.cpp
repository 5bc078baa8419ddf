/*
 * Runs the Azure CLI as a child process, either to get an access token or to sign in at the
 * terminal, and turns the outcome into zelk errors. Both paths find `az` on a PATH value and add
 * --tenant when a tenant is given. They then spawn and wait, and map a failed start through
 * az_missing_error. az_token_on captures the output and reads the JSON answer. When az fails, it
 * scans standard error for sign-in wording and returns not_signed_in, carrying the tenant when one
 * was given, so with_sign_in_retry can sign in and try again.
 */
#include "ado/az.hpp"

#include "base64.hpp"
#include "platform/system.hpp"
#include "text.hpp"
#include "url/url.hpp"
#include "urls.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <unistd.h>
#include <vector>

namespace zelk {

namespace {

constexpr std::string_view kInstallUrl = "https://learn.microsoft.com/cli/azure/install-azure-cli";

// Where `az` is, or the "not found" start failure.
Outcome<std::filesystem::path, platform::SpawnFailure> locate_az(const std::string& path_value) {
  // No `az` on the PATH is reported as an ENOENT start failure, so az_missing_error gives the
  // install hint rather than a generic message.
  if (auto found = platform::find_on_path("az", path_value)) return *found;
  return std::unexpected(platform::SpawnFailure{ENOENT, std::strerror(ENOENT)});
}

// The fixed arguments come first and "--tenant <id>" is appended after them; with no tenant the
// list is returned unchanged.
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
  // An unsigned number is taken as is, and a signed one only when it is non-negative. A string, a
  // fraction or a negative value such as -5 gives none.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// "exit code: N" for a code that reads as non-negative, else its unsigned hexadecimal.
std::string exit_code_text(const platform::SpawnResult& result) {
  // A signal is checked first, because the exit code of a killed process says nothing.
  if (result.signal != 0) return fmt::format("killed by signal {}", result.signal);
  auto code = static_cast<std::int32_t>(result.exit_code);
  // The 32 bits are read as signed: a code that reads as -1 is shown as "exit code: 0xffffffff",
  // and 2 as "exit code: 2".
  if (code >= 0) return fmt::format("exit code: {}", code);
  return fmt::format("exit code: 0x{:x}", static_cast<std::uint32_t>(code));
}

}  // namespace

std::uint64_t unix_now() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which is clamped to 0.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

Error az_missing_error(const platform::SpawnFailure& failure) {
  // Only "not found" gets the install hint; any other start failure passes the system's message
  // on.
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
  // The limit read from ZELK_AZ_LIMIT_MS, kAzTokenLimit when unset; it is kept for the timeout
  // message.
  const auto limit = platform::env_milliseconds("ZELK_AZ_LIMIT_MS", kAzTokenLimit);
  options.time_limit = limit;
  auto ran = platform::spawn_and_wait(options);
  // A failure here means the process could not be started at all, so it gets the same error as a
  // missing az.
  if (!ran) return std::unexpected(az_missing_error(ran.error()));
  const platform::SpawnResult& result = *ran;
  if (result.timed_out) {
    return fail(ErrorKind::prereq,
                fmt::format("az did not finish within {} seconds.", (limit.count() + 999) / 1000),
                {"Check that `az account get-access-token` works in a terminal."});
  }

  if (result.signal == 0 && result.exit_code == 0) {
    // utf8_lossy keeps stray bytes from stopping the parse; a JSON value that is not an object
    // counts as no token.
    auto doc = parse_json(url::utf8_lossy(result.stdout_bytes));
    if (!doc || !doc->is_object()) return fail(ErrorKind::prereq, "az returned something other than a token.");
    auto token = text_member(*doc, "accessToken");
    if (!token) return fail(ErrorKind::prereq, "az returned something other than a token.");
    CachedToken out;
    out.token = std::move(*token);
    // With no usable expiry, the token counts as valid for 600 seconds. Given token_for_tenant's
    // 300-second margin, it is then reused for about 300 seconds.
    out.expires_on = whole_expiry(*doc).value_or(unix_now() + 600);
    return out;
  }

  std::string stderr_text(trim_white_space(url::utf8_lossy(result.stderr_bytes)));
  std::string lowered = ascii_lower(stderr_text);
  bool sign_in_needed = false;
  // The words are matched against the lowered text, so case does not matter, and any one match is
  // enough.
  for (std::string_view word : {"az login", "aadsts", "expired", "refresh token", "interaction"})
    if (lowered.find(word) != std::string::npos) sign_in_needed = true;
  if (sign_in_needed) {
    // error.tenant lets with_sign_in_retry sign in to this same tenant; without a tenant, the
    // plain "az login" hint applies.
    if (tenant) {
      Error error = make_error(ErrorKind::not_signed_in,
                               fmt::format("This organization belongs to tenant {}, which your az login doesn't cover yet.", *tenant),
                               {fmt::format("Run: az login --tenant {}", *tenant)});
      error.tenant = *tenant;
      return std::unexpected(std::move(error));
    }
    return fail(ErrorKind::not_signed_in, "Not logged in to Azure CLI.", {"Run: az login"});
  }
  // Every other failure is a prerequisite error that quotes az's trimmed standard error.
  return fail(ErrorKind::prereq, fmt::format("az could not get an Azure DevOps token: {}", stderr_text));
}

Status az_login(const std::optional<std::string>& tenant) { return az_login_on(platform::process_path(), tenant); }

Status az_login_on(const std::string& path_value, const std::optional<std::string>& tenant) {
  std::string note = tenant ? fmt::format("Signing in to tenant {}…\n", *tenant)
                            : std::string("Not signed in to Azure — running az login…\n");
  (void)platform::write_all(STDERR_FILENO, note);  // a note that cannot be shown changes nothing

  auto program = locate_az(path_value);
  if (!program) return std::unexpected(az_missing_error(program.error()));
  platform::SpawnOptions options;
  options.program = *program;
  options.args = with_tenant({"az", "login", "--output", "none"}, tenant);
  // Sharing standard input lets az ask the user. Sending its output to standard error keeps zelk's
  // own standard output free of it.
  options.stdin_mode = platform::StreamMode::Inherit;
  options.stdout_mode = platform::StreamMode::ToStderr;
  options.stderr_mode = platform::StreamMode::Inherit;
  auto ran = platform::spawn_and_wait(options);
  if (!ran) return std::unexpected(az_missing_error(ran.error()));
  const platform::SpawnResult& result = *ran;
  if (result.signal == 0 && result.exit_code == 0) return {};
  return fail(ErrorKind::prereq, fmt::format("az login did not finish ({}).", exit_code_text(result)));
}

Json jwt_claims(std::string_view token) {
  std::string_view payload;
  // The payload is the text between the first and second dots, or to the end when there is no
  // second dot. A token with no dot leaves it empty.
  if (auto first = token.find('.'); first != std::string_view::npos) {
    payload = token.substr(first + 1);
    if (auto second = payload.find('.'); second != std::string_view::npos) payload = payload.substr(0, second);
  }
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto bytes = decode_base64url(payload);
  // A payload that does not decode is parsed as empty bytes, and a document that does not parse
  // gives null, so the function never fails.
  if (!bytes) bytes.emplace();
  auto doc = parse_json(*bytes);
  return doc ? *doc : Json(nullptr);
}

}  // namespace zelk
