// JSON values with insertion-ordered objects, and total reading and writing helpers.
#pragma once

#include "outcome.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <exception>
#include <expected>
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

// The most memory the value read from one JSON text may take: 1 GiB. A value
// costs far more than its text when it is made of many small pieces (every
// value is a 16-byte slot, every array or object a heap block of its own, and
// arrays keep room to grow): "[{},{},...]" takes 16 bytes per byte of text,
// more while its array grows. Ordinary answers (texts, ids, work item and
// pull request records) take one to four times their text, so the budget,
// twice the largest answer body the transport accepts, lets every such answer
// through, while an answer of tiny pieces that would take gigabytes is
// refused before anything is built. A text's cost is estimated by one pass
// over it (in read_json) that allows for the library's layout, room
// to grow and the allocator's overhead, rounding up, and counts the copy
// that reading some texts needs (see read_json); the pass ends as soon as
// the cost is past the budget.
inline constexpr std::size_t kJsonMemoryBudget = std::size_t{1} << 30;

// Why a text was not read: it is not JSON (or breaks a reader's rule), or the
// value would take more than the budget (about `estimate` bytes). The
// estimating pass stops once the cost is past the budget: `scanned` is how
// many bytes of the text it read (a fault beyond them is not looked for),
// and `estimate` what it found, scaled up to the whole text.
struct JsonRefusal {
  enum class Reason { malformed, too_large };
  Reason reason = Reason::malformed;
  std::size_t estimate = 0;
  std::size_t scanned = 0;
};

// Writes a value; never fails: invalid UTF-8 in strings is replaced by U+FFFD.
// indent < 0 gives the compact form.
std::string dump_json(const Json& value, int indent = -1);
// The same written into a text made exactly large enough beforehand, with
// room for `extra` more bytes: the value is written twice, the first time
// only counted, so that a large text is never copied while it grows.
std::string dump_json_sized(const Json& value, int indent, std::size_t extra);

// Reads one JSON text without exceptions (but for running out of memory,
// which throws std::bad_alloc after the partly built value has been let go).
// Refused: a text with a NUL byte anywhere, one nested deeper than
// kMaxJsonDepth, and one whose value would take more than `budget` bytes.
// Read leniently, as jq reads them: a \u escape of a lone surrogate gives
// U+FFFD, and a number beyond a double's range the largest double of its sign
// (such a text is read from a rewritten copy, whose size counts in its cost).
// Duplicate object keys keep the last value.
Outcome<Json, JsonRefusal> read_json(std::string_view text, std::size_t budget = kJsonMemoryBudget);
// The same, telling in `cost` what the value read is estimated to take (the
// copy it was read from included), so that a reader can count what it builds
// from the value against the same budget.
Outcome<Json, JsonRefusal> read_json(std::string_view text, std::size_t budget, std::size_t& cost);

// read_json with the refusal left out.
std::optional<Json> parse_json(std::string_view text);

// Reads one line of a line protocol: as parse_json, but a byte-order mark is
// refused (only blank, tab, CR and LF may stand around the value), and so is
// an outermost object that holds one of `unique_keys` twice. Any other repeated
// key keeps the last value.
std::optional<Json> parse_json_line(std::string_view text, std::initializer_list<std::string_view> unique_keys = {});

// Empties a value from its innermost levels out without allocating. The
// library's own destructor first moves the members of an array or object
// into a new list as long as it, memory that may not be there once an
// allocation has failed; a value emptied this way is destroyed without it.
void release_json(Json& value) noexcept;

// Releases a value with release_json when the scope it guards is left by an
// exception (running out of memory, say), before the value's own destructor
// runs; a scope left normally leaves the value alone. Declare it after the
// value it guards.
class ReleaseOnUnwind {
 public:
  explicit ReleaseOnUnwind(Json& value) noexcept : value_(&value), exceptions_(std::uncaught_exceptions()) {}
  ReleaseOnUnwind(const ReleaseOnUnwind&) = delete;
  ReleaseOnUnwind& operator=(const ReleaseOnUnwind&) = delete;
  ~ReleaseOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) release_json(*value_);
  }

 private:
  Json* value_;
  int exceptions_;
};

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
