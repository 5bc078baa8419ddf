#include "error.hpp"

#include "text.hpp"

#include <array>

namespace zelk {

namespace {
constexpr std::array<std::string_view, 6> kKindNames = {"user",          "not_found", "prereq",
                                                        "not_signed_in", "external",  "unexpected"};
constexpr std::array<int, 6> kExitCodes = {1, 2, 3, 3, 4, 5};
constexpr std::string_view kEsc = "\x1b";
}  // namespace

std::string_view kind_name(ErrorKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

ErrorKind kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == name) return static_cast<ErrorKind>(i);
  return ErrorKind::unexpected;
}

int exit_code_of(ErrorKind kind) { return kExitCodes[static_cast<std::size_t>(kind)]; }

Error make_error(ErrorKind kind, std::string message, std::vector<std::string> hints) {
  return Error{kind, std::move(message), std::move(hints), std::nullopt};
}

Json error_to_json(const Error& error) {
  Json out = Json::object();
  out["kind"] = kind_name(error.kind);
  out["message"] = error.message;
  out["hints"] = error.hints;
  if (error.tenant) out["tenant"] = *error.tenant;
  return out;
}

namespace {

std::optional<std::vector<std::string>> read_hints(const Json& value) {
  if (value.is_null()) return std::vector<std::string>{};
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> hints;
  for (const auto& hint : value) {
    if (!hint.is_string()) return std::nullopt;
    hints.push_back(hint.get<std::string>());
  }
  return hints;
}

// A missing or null tenant is absent; any other non-string cannot be read.
std::optional<std::optional<std::string>> read_tenant(const Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return std::nullopt;
  return std::optional<std::string>{value->get<std::string>()};
}

}  // namespace

std::optional<Error> error_from_json(const Json& value) {
  const Json* kind = nullptr;
  const Json* message = nullptr;
  const Json* hints = nullptr;
  const Json* tenant = nullptr;
  if (value.is_object()) {
    auto find = [&](const char* key) -> const Json* {
      auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    };
    kind = find("kind");
    message = find("message");
    hints = find("hints");
    tenant = find("tenant");
  } else if (value.is_array()) {
    if (value.size() < 2 || value.size() > 4) return std::nullopt;
    kind = &value[0];
    message = &value[1];
    if (value.size() > 2) hints = &value[2];
    if (value.size() > 3) tenant = &value[3];
  } else {
    return std::nullopt;
  }
  if (kind == nullptr || message == nullptr || !kind->is_string() || !message->is_string())
    return std::nullopt;
  Error error;
  error.kind = kind_from_name(kind->get<std::string>());
  error.message = message->get<std::string>();
  if (hints != nullptr) {
    auto read = read_hints(*hints);
    if (!read) return std::nullopt;
    error.hints = std::move(*read);
  }
  auto read_t = read_tenant(tenant);
  if (!read_t) return std::nullopt;
  error.tenant = std::move(*read_t);
  return error;
}

std::string hint_line(bool color, std::string_view hint) {
  std::string line = "  ";
  line += safe_text(hint);
  if (color) line = std::string(kEsc) + "[2m" + line + std::string(kEsc) + "[0m";
  line += '\n';
  return line;
}

std::string render_error(const Error& error, bool color) {
  std::string out = color ? std::string(kEsc) + "[31mError:" + std::string(kEsc) + "[0m" : "Error:";
  out += ' ';
  out += safe_text(error.message);
  out += '\n';
  for (const auto& hint : error.hints) out += hint_line(color, hint);
  return out;
}

}  // namespace zelk
