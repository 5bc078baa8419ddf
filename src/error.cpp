/*
 * Gives each error kind a JSON name and an exit code by looking up its position in two parallel
 * tables. Builds the common errors. Renders an Error either as JSON or as terminal text, where
 * hints follow the message and every line passes through safe_line.
 */
#include "error.hpp"

#include "text.hpp"

#include <array>

namespace zelk {

namespace {
// Both tables are indexed by the enum's underlying value, so their order must follow ErrorKind's
// declaration order, and a new kind needs an entry in each.
constexpr std::array<std::string_view, 6> kKindNames = {"user",          "not_found", "prereq",
                                                        "not_signed_in", "external",  "unexpected"};
constexpr std::array<int, 6> kExitCodes = {1, 2, 3, 3, 4, 5};
constexpr std::string_view kEsc = "\x1b";
}  // namespace

std::string_view kind_name(ErrorKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

// A linear search over six names; an unknown or empty name gives unexpected instead of failing.
ErrorKind kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == name) return static_cast<ErrorKind>(i);
  return ErrorKind::unexpected;
}

int exit_code_of(ErrorKind kind) { return kExitCodes[static_cast<std::size_t>(kind)]; }

Error make_error(ErrorKind kind, std::string message, std::vector<std::string> hints) {
  return Error{kind, std::move(message), std::move(hints), std::nullopt};
}

Error out_of_memory_error() {
  return make_error(ErrorKind::unexpected, "zelk ran out of memory for this request.");
}

Error out_of_resources_error(std::string_view detail) {
  std::string message = "zelk could not get a thread from the system for this request: ";
  message += detail;
  message += '.';
  return make_error(ErrorKind::unexpected, std::move(message));
}

Error created_anyway(Error error, std::string_view what, std::string_view url) {
  std::string hint = "Created ";
  hint += what;
  hint += " anyway: ";
  hint += url;
  error.hints.push_back(std::move(hint));
  return error;
}

Json error_to_json(const Error& error) {
  Json out = Json::object();
  out["kind"] = kind_name(error.kind);
  out["message"] = error.message;
  out["hints"] = error.hints;
  if (error.tenant) out["tenant"] = *error.tenant;
  return out;
}

std::string hint_line(bool color, std::string_view hint) {
  std::string line = "  ";
  line += safe_line(hint);
  // The dim escape wraps the indent and the text, and the reset comes before the line end.
  if (color) line = std::string(kEsc) + "[2m" + line + std::string(kEsc) + "[0m";
  line += '\n';
  return line;
}

std::string render_error(const Error& error, bool color) {
  std::string out = color ? std::string(kEsc) + "[31mError:" + std::string(kEsc) + "[0m" : "Error:";
  out += ' ';
  out += safe_line(error.message);
  out += '\n';
  for (const auto& hint : error.hints) out += hint_line(color, hint);
  return out;
}

}  // namespace zelk
