#include "json.hpp"

#include <algorithm>
#include <vector>

namespace zelk {

namespace {

// Whether a text has no NUL byte and no array or object deeper than the bound.
// Brackets inside strings do not count; for a text that is not JSON the answer
// does not matter, since the parser refuses it anyway.
bool within_bounds(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\0') return false;
    if (in_string) {
      if (c == '\\') {
        if (++i < text.size() && text[i] == '\0') return false;  // an escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return false;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::string dump_json(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::optional<Json> parse_json(std::string_view text) {
  if (!within_bounds(text)) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<Json> parse_json_line(std::string_view text, std::initializer_list<std::string_view> unique_keys) {
  // The library skips a byte-order mark at the start of a text; a line may not have one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (!within_bounds(text)) return std::nullopt;
  if (unique_keys.size() == 0) {
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  }
  // The keys of the outermost object seen so far (depth 1 is inside it).
  std::vector<std::string> seen;
  bool repeated = false;
  auto check = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event != Json::parse_event_t::key || depth != 1) return true;
    const auto& key = parsed.get_ref<const std::string&>();
    if (std::find(unique_keys.begin(), unique_keys.end(), key) == unique_keys.end()) return true;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) repeated = true;
    seen.push_back(key);
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), check, false);
  if (value.is_discarded() || repeated) return std::nullopt;
  return value;
}

std::optional<Json> parse_json_line_noting_repeats(std::string_view text,
                                                   std::initializer_list<std::string_view> unique_keys,
                                                   std::span<const std::string_view> noted_keys) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (!within_bounds(text)) return std::nullopt;
  std::vector<std::string> top;  // the unique keys the outermost object holds
  bool repeated = false;
  // The noted keys of each object still open, innermost last. An object that
  // holds fewer entries than keys seen repeated one; sorting tells which.
  std::vector<std::vector<std::string>> open;
  auto note = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (depth == 1) {
          if (std::find(unique_keys.begin(), unique_keys.end(), key) == unique_keys.end()) break;
          if (std::find(top.begin(), top.end(), key) != top.end()) repeated = true;
          top.push_back(key);
        } else if (std::find(noted_keys.begin(), noted_keys.end(), key) != noted_keys.end()) {
          open.back().push_back(key);
        }
        break;
      }
      case Json::parse_event_t::object_end: {
        auto keys = std::move(open.back());
        open.pop_back();
        std::sort(keys.begin(), keys.end());
        Json twice = Json::array();
        for (std::size_t i = 1; i < keys.size(); ++i)
          if (keys[i] == keys[i - 1] && (twice.empty() || twice.back() != keys[i])) twice.push_back(keys[i]);
        if (!twice.empty()) parsed[std::string(kRepeatedKeys)] = std::move(twice);
        break;
      }
      default:
        break;
    }
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), note, false);
  if (value.is_discarded() || repeated) return std::nullopt;
  return value;
}

const Json& json_member(const Json& object, std::string_view key) {
  static const Json null_value = nullptr;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json& value = json_member(object, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::string text_member_or(const Json& object, std::string_view key, std::string_view fallback) {
  auto text = text_member(object, key);
  return text ? std::move(*text) : std::string(fallback);
}

}  // namespace zelk
