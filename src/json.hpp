// JSON values with insertion-ordered objects, and total reading and writing helpers.
#pragma once

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelk {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects in any JSON text the program reads
// (the outermost array or object is level 1). Every reader refuses a deeper
// text, so every value read stays this shallow. The library copies, writes and
// compares values recursively, one stack frame per level: bounding what is read
// bounds that recursion, and the few levels the program wraps around a value
// read are far from making it deep.
inline constexpr int kMaxJsonDepth = 127;

// Writes a value; never fails: invalid UTF-8 in strings is replaced by U+FFFD.
// indent < 0 gives the compact form.
std::string dump_json(const Json& value, int indent = -1);

// Reads one JSON text without exceptions. Refused: a text with a NUL byte
// anywhere, and one nested deeper than kMaxJsonDepth. Duplicate object keys
// keep the last value.
std::optional<Json> parse_json(std::string_view text);

// Reads one line of a line protocol: as parse_json, but a byte-order mark is
// refused (only blank, tab, CR and LF may stand around the value), and so is
// an outermost object that holds one of `unique_keys` twice. Any other repeated
// key keeps the last value.
std::optional<Json> parse_json_line(std::string_view text, std::initializer_list<std::string_view> unique_keys = {});

// The key under which parse_json_line_noting_repeats lists the keys an object
// held more than once. No JSON text can spell it: it is not UTF-8.
inline constexpr std::string_view kRepeatedKeys = "\xff";

// Reads one line as parse_json_line(text, unique_keys) does; in addition each
// object below the outermost one that held one of `noted_keys` more than once
// (the last value kept) gets one more entry: under kRepeatedKeys, the array of
// those keys. Readers of records nested in a line find there which of their
// keys were given twice; objects without such repeats are read unchanged.
std::optional<Json> parse_json_line_noting_repeats(std::string_view text,
                                                   std::initializer_list<std::string_view> unique_keys,
                                                   std::span<const std::string_view> noted_keys);

// The member `key` of an object; null for a missing member or a non-object.
const Json& json_member(const Json& object, std::string_view key);

// The text of a string member; none when the member is missing or not a
// string, or when `object` is not an object.
std::optional<std::string> text_member(const Json& object, std::string_view key);

// The text of a string member, or `fallback` where text_member has none.
std::string text_member_or(const Json& object, std::string_view key, std::string_view fallback);

// The text as a JSON string, or null when there is none.
inline Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace zelk
