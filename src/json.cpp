#include "json.hpp"

#include "ascii.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace zelk {

namespace {

// What the value of a text costs, in bytes, on a 64-bit system with glibc's
// allocator (a chunk is the request plus 8 bytes, rounded up to 16, at least 32).
constexpr std::size_t heap_chunk(std::size_t request) { return std::max<std::size_t>(32, (request + 8 + 15) & ~std::size_t{15}); }
constexpr std::size_t kSlot = sizeof(Json);
// An element of an array, a member of an object (key text object and value),
// each twice over: a vector grown by doubling holds up to twice what it uses.
constexpr std::size_t kArraySlot = 2 * kSlot;
constexpr std::size_t kObjectSlot = 2 * (sizeof(std::string) + kSlot);
// An array or object: its heap-allocated vector and the chunk of its elements.
constexpr std::size_t kContainer = heap_chunk(sizeof(std::vector<Json>)) + 16;
// A string value: its heap-allocated std::string.
constexpr std::size_t kStringValue = heap_chunk(sizeof(std::string));
// Text beyond the short-string buffer gets a chunk of its own.
constexpr std::size_t text_cost(std::size_t length) { return length > 15 ? heap_chunk(length + 1) : 0; }

constexpr std::string_view kReplacement = "\\ufffd";
constexpr std::string_view kLargest = "1.7976931348623157e+308";

// The code unit of the \u escape at `at` (pointing at the backslash), or -1.
int escape_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    int digit = hex_value(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Whether a number token follows JSON's grammar and lies beyond a double's
// range (which the library refuses to read).
bool beyond_double(std::string_view token) {
  std::size_t i = 0;
  if (i < token.size() && token[i] == '-') ++i;
  const std::size_t int_start = i;
  if (i >= token.size() || !is_digit(token[i])) return false;
  if (token[i] == '0') {
    ++i;
  } else {
    while (i < token.size() && is_digit(token[i])) ++i;
  }
  const std::size_t int_end = i;
  std::size_t frac_start = i, frac_end = i;
  if (i < token.size() && token[i] == '.') {
    frac_start = ++i;
    while (i < token.size() && is_digit(token[i])) ++i;
    if (i == frac_start) return false;
    frac_end = i;
  }
  std::int64_t exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    const std::size_t exp_start = i;
    while (i < token.size() && is_digit(token[i])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (token[i] - '0');
      ++i;
    }
    if (i == exp_start) return false;
    if (negative) exponent = -exponent;
  }
  if (i != token.size()) return false;
  // The decimal power of the first significant digit.
  std::int64_t power;
  std::size_t first = int_start;
  while (first < int_end && token[first] == '0') ++first;
  if (first < int_end) {
    power = static_cast<std::int64_t>(int_end - first) - 1;
  } else {
    std::size_t f = frac_start;
    while (f < frac_end && token[f] == '0') ++f;
    if (f == frac_end) return false;  // zero
    power = -static_cast<std::int64_t>(f - frac_start) - 1;
  }
  power += exponent;
  if (power != 308) return power > 308;
  // Next to the largest double: let the C library round it.
  std::string copy(token);
  const double value = std::strtod(copy.c_str(), nullptr);
  return value == HUGE_VAL || value == -HUGE_VAL;
}

// One pass over a text: the nesting bound and NUL bytes, the cost of its
// value, and the copy to read instead when it holds escapes of lone
// surrogates or numbers beyond a double's range. The copy counts in the
// cost: the text's size when it is begun, and twice what replacements add
// beyond that (room to grow). The pass stops at the first piece that finds
// the cost already past `budget`, and a copy that would pass it is not
// begun: what lies beyond is never looked at. For a text that is not JSON
// the figures do not matter: the parser refuses it anyway.
struct Scan {
  bool within_bounds = true;
  bool stopped = false;      // the cost passed the budget before the end
  std::size_t scanned = 0;   // how far the pass read: the whole text unless stopped
  std::size_t estimate = 0;  // the cost of what was read, the copy included
  std::size_t copy = 0;      // the part of `estimate` that is the copy's first block
  bool rewritten = false;
  std::string text;  // the text to read, when rewritten
};

Scan scan_text(std::string_view text, std::size_t budget) {
  Scan out;
  std::size_t copied = 0;  // how much of `text` went into out.text
  // Writes the copy up to `from`, then `with` for the text up to `to`;
  // false when the copy would take the cost past the budget.
  auto replace = [&](std::size_t from, std::size_t to, std::string_view with) {
    if (with.size() > to - from) out.estimate += 2 * (with.size() - (to - from));
    if (!out.rewritten) {
      out.copy = heap_chunk(text.size() + 32);
      out.estimate += out.copy;
    }
    if (out.estimate > budget) return false;
    if (!out.rewritten) {
      out.rewritten = true;
      out.text.reserve(text.size() + 32);
    }
    out.text.append(text.substr(copied, from - copied));
    out.text.append(with);
    copied = to;
    return true;
  };

  bool in_object[kMaxJsonDepth + 1] = {};
  int depth = 0;
  bool expect_key = false;
  // The cost of a new value where the scan stands.
  auto value_cost = [&]() -> std::size_t {
    if (depth == 0) return kSlot;
    return in_object[depth] ? kObjectSlot : kArraySlot;
  };

  const std::size_t size = text.size();
  // Ends the pass at `at`, the cost past the budget.
  auto stop = [&](std::size_t at) {
    out.stopped = true;
    out.scanned = at;
  };
  for (std::size_t i = 0; i < size; ++i) {
    const char c = text[i];
    // Every piece that costs something starts with one of these.
    if (out.estimate > budget &&
        (c == '"' || c == '[' || c == '{' || c == 't' || c == 'f' || c == 'n' || c == '-' || is_digit(c))) {
      stop(i);
      return out;
    }
    switch (c) {
      case '\0':
        out.within_bounds = false;
        return out;
      case '"': {
        const bool key = expect_key && depth > 0 && in_object[depth];
        const std::size_t start = i + 1;
        std::size_t j = start;
        for (; j < size; ++j) {
          const char s = text[j];
          if (s == '"') break;
          if (s == '\0') {
            out.within_bounds = false;
            return out;
          }
          if (s != '\\') continue;
          if (j + 1 >= size) break;
          if (text[j + 1] == '\0') {
            out.within_bounds = false;
            return out;
          }
          if (text[j + 1] != 'u') {
            ++j;
            continue;
          }
          const int unit = escape_unit(text, j);
          if (unit < 0) {
            ++j;
            continue;
          }
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            const int next = escape_unit(text, j + 6);
            if (next >= 0xDC00 && next <= 0xDFFF) {
              j += 11;
              continue;
            }
            if (!replace(j, j + 6, kReplacement)) {
              stop(j);
              return out;
            }
          } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            if (!replace(j, j + 6, kReplacement)) {
              stop(j);
              return out;
            }
          }
          j += 5;
        }
        const std::size_t length = j - start;
        if (key) {
          out.estimate += text_cost(length);
        } else {
          out.estimate += value_cost() + kStringValue + text_cost(length);
        }
        i = j;
        break;
      }
      case '[':
      case '{':
        out.estimate += value_cost() + kContainer;
        if (++depth > kMaxJsonDepth) {
          out.within_bounds = false;
          return out;
        }
        in_object[depth] = c == '{';
        expect_key = c == '{';
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        expect_key = false;
        break;
      case ',':
        expect_key = depth > 0 && in_object[depth];
        break;
      case ':':
        expect_key = false;
        break;
      case 't':
      case 'f':
      case 'n':
        out.estimate += value_cost();
        while (i + 1 < size && text[i + 1] >= 'a' && text[i + 1] <= 'z') ++i;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          out.estimate += value_cost();
          std::size_t j = i + 1;
          while (j < size && (is_digit(text[j]) || text[j] == '.' || text[j] == 'e' || text[j] == 'E' ||
                              text[j] == '+' || text[j] == '-'))
            ++j;
          const std::string_view token = text.substr(i, j - i);
          if (beyond_double(token) &&
              !replace(i, j, token.starts_with('-') ? std::string("-").append(kLargest) : std::string(kLargest))) {
            stop(i);
            return out;
          }
          i = j - 1;
        }
        break;
    }
  }
  out.scanned = size;
  if (out.rewritten) out.text.append(text.substr(copied));
  return out;
}

// The cost of a whole text from a pass that stopped early: what was read,
// the copy's first block aside, scaled up to the text's length, and that
// block once.
std::size_t whole_estimate(const Scan& scan, std::size_t size) {
  if (!scan.stopped || scan.scanned == 0) return scan.estimate;
  const long double pieces = static_cast<long double>(scan.estimate - scan.copy);
  const long double whole = pieces * static_cast<long double>(size) / static_cast<long double>(scan.scanned) +
                            static_cast<long double>(scan.copy);
  return whole >= static_cast<long double>(SIZE_MAX) ? SIZE_MAX : static_cast<std::size_t>(whole);
}

// Builds the value from the parser's events, as the library's own builder
// does, refuses an outermost object that repeats one of the unique keys, and
// lists under kRepeatedKeys the noted keys an inner object repeats.
class TreeBuilder {
 public:
  TreeBuilder(Json& root, std::initializer_list<std::string_view> unique_keys,
              std::span<const std::string_view> noted_keys)
      : root_(root), unique_keys_(unique_keys), noted_keys_(noted_keys) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool value) { return add(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return add(Json(value)); }
  // Texts are copied, not moved: the parser's buffer may hold up to twice
  // the room a text needs.
  bool string(Json::string_t& value) { return add(Json(value)); }
  bool binary(Json::binary_t& value) { return add(Json(std::move(value))); }
  bool start_object(std::size_t) {
    if (!noted_keys_.empty()) noted_.emplace_back();
    return open(Json::object());
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() {
    if (!noted_keys_.empty()) {
      std::vector<std::string> keys = std::move(noted_.back());
      noted_.pop_back();
      std::sort(keys.begin(), keys.end());
      Json twice = Json::array();
      for (std::size_t i = 1; i < keys.size(); ++i)
        if (keys[i] == keys[i - 1] && (twice.empty() || twice.back() != keys[i])) twice.push_back(keys[i]);
      if (!twice.empty()) (*open_.back())[std::string(kRepeatedKeys)] = std::move(twice);
    }
    merge_repeats(open_.back()->get_ref<Json::object_t&>());
    return close();
  }
  bool end_array() { return close(); }
  bool key(Json::string_t& name) {
    if (open_.size() == 1 && unique_keys_.size() > 0 &&
        std::find(unique_keys_.begin(), unique_keys_.end(), name) != unique_keys_.end()) {
      if (std::find(seen_.begin(), seen_.end(), name) != seen_.end()) return false;
      seen_.push_back(name);
    } else if (open_.size() > 1 && std::find(noted_keys_.begin(), noted_keys_.end(), name) != noted_keys_.end()) {
      noted_.back().push_back(name);
    }
    // Appended without a search, which would take time growing with the
    // square of the keys; repeats are merged when the object closes.
    auto& object = open_.back()->get_ref<Json::object_t&>();
    static_cast<Json::object_t::Container&>(object).emplace_back(name, nullptr);
    member_ = &object.back().second;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  Json& root_;
  std::initializer_list<std::string_view> unique_keys_;
  std::span<const std::string_view> noted_keys_;
  std::vector<std::string> seen_;
  std::vector<std::vector<std::string>> noted_;  // per open object, when keys are noted
  std::vector<Json*> open_;  // the arrays and objects not yet closed, innermost last
  Json* member_ = nullptr;   // the object member whose value comes next

  // Places the value where the parser is; where it went.
  Json* place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    if (open_.back()->is_array()) {
      auto& array = open_.back()->get_ref<Json::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  // Gives each repeated key of an object its first place and its last value,
  // as the object's own insertion would.
  static void merge_repeats(Json::object_t& object) {
    using Members = Json::object_t::Container;
    Members& members = object;
    if (members.size() < 2) return;
    std::vector<std::size_t> order(members.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].first < members[b].first; });
    std::vector<bool> kept(members.size(), true);
    bool repeated = false;
    for (std::size_t at = 0, end; at < order.size(); at = end) {
      for (end = at + 1; end < order.size() && members[order[end]].first == members[order[at]].first; ++end)
        kept[order[end]] = false;
      if (end - at > 1) {
        repeated = true;
        members[order[at]].second = std::move(members[order[end - 1]].second);
      }
    }
    if (!repeated) return;
    Members merged;
    merged.reserve(static_cast<std::size_t>(std::count(kept.begin(), kept.end(), true)));
    for (std::size_t i = 0; i < members.size(); ++i)
      if (kept[i]) merged.emplace_back(members[i].first, std::move(members[i].second));
    for (auto& member : members) release_json(member.second);
    members = std::move(merged);
  }
  bool add(Json&& value) {
    place(std::move(value));
    return true;
  }
  bool open(Json&& container) {
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
};

Outcome<Json, JsonRefusal> read(std::string_view text, std::size_t budget,
                                      std::initializer_list<std::string_view> unique_keys,
                                      std::span<const std::string_view> noted_keys = {},
                                      std::size_t* cost = nullptr) {
  const JsonRefusal malformed{JsonRefusal::Reason::malformed, 0};
  Scan scan = scan_text(text, budget);
  if (!scan.within_bounds) return std::unexpected(malformed);
  if (cost) *cost = scan.estimate;
  if (scan.estimate > budget)
    return std::unexpected(JsonRefusal{JsonRefusal::Reason::too_large, whole_estimate(scan, text.size()), scan.scanned});
  const std::string_view source = scan.rewritten ? std::string_view(scan.text) : text;
  Json value;
  TreeBuilder builder(value, unique_keys, noted_keys);
  ReleaseOnUnwind guard(value);
  if (!Json::sax_parse(source.begin(), source.end(), &builder, nlohmann::detail::input_format_t::json, true)) {
    release_json(value);
    return std::unexpected(malformed);
  }
  return value;
}

}  // namespace

std::string dump_json(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Counts the bytes the serializer writes.
class CountingOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++size; }
  void write_characters(const char*, std::size_t length) override { size += length; }
  std::size_t size = 0;
};

// Writes `value` as Json::dump does, to `out`.
void serialize(const Json& value, int indent, nlohmann::detail::output_adapter_t<char> out) {
  nlohmann::detail::serializer<Json> writer(std::move(out), ' ', Json::error_handler_t::replace);
  if (indent >= 0) {
    writer.dump(value, true, false, static_cast<unsigned int>(indent));
  } else {
    writer.dump(value, false, false, 0);
  }
}

}  // namespace

std::string dump_json_sized(const Json& value, int indent, std::size_t extra) {
  auto counter = std::make_shared<CountingOutput>();
  serialize(value, indent, counter);
  std::string text;
  text.reserve(counter->size + extra);
  serialize(value, indent, nlohmann::detail::output_adapter<char, std::string>(text));
  return text;
}

void release_json(Json& value) noexcept {
  if (value.is_array()) {
    auto& array = value.get_ref<Json::array_t&>();
    while (!array.empty()) {
      release_json(array.back());
      array.pop_back();
    }
  } else if (value.is_object()) {
    auto& object = value.get_ref<Json::object_t&>();
    while (!object.empty()) {
      release_json(object.back().second);
      object.pop_back();
    }
  }
}

Outcome<Json, JsonRefusal> read_json(std::string_view text, std::size_t budget) {
  return read(text, budget, {});
}

Outcome<Json, JsonRefusal> read_json(std::string_view text, std::size_t budget, std::size_t& cost) {
  return read(text, budget, {}, {}, &cost);
}

std::optional<Json> parse_json(std::string_view text) {
  auto value = read(text, kJsonMemoryBudget, {});
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<Json> parse_json_line(std::string_view text, std::initializer_list<std::string_view> unique_keys) {
  return parse_json_line_noting_repeats(text, unique_keys, {});
}

std::optional<Json> parse_json_line_noting_repeats(std::string_view text,
                                                   std::initializer_list<std::string_view> unique_keys,
                                                   std::span<const std::string_view> noted_keys) {
  // The library skips a byte-order mark at the start of a text; a line may not have one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto value = read(text, kJsonMemoryBudget, unique_keys, noted_keys);
  if (!value) return std::nullopt;
  return std::move(*value);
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
