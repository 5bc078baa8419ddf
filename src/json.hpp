// JSON values with insertion-ordered objects, and total reading and writing helpers.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zelk {

using Json = nlohmann::ordered_json;

// Writes a value; never fails: invalid UTF-8 in strings is replaced by U+FFFD.
// indent < 0 gives the compact form.
std::string dump_json(const Json& value, int indent = -1);

// Reads a JSON text without exceptions. Duplicate object keys keep the last value.
std::optional<Json> parse_json(std::string_view text);

// Reads a JSON text, refusing any object that holds the same key twice.
std::optional<Json> parse_json_strict(std::string_view text);

}  // namespace zelk
