/*
 * Runs a regular expression over a whole text for the jq prelude and hands the matches back as jq
 * match objects. Oniguruma is bound once, through function pointers, from the library already in
 * the process. jq_all_matches compiles the pattern, searches repeatedly and turns each region into
 * an object through match_object, with a CodePointCounter converting byte offsets to code-point
 * offsets. JqMatchChannel connects this to one interpreter: its debug callback keeps the last
 * request, and its input callback answers that request with jq_all_matches.
 */
#include "jq/regex.hpp"

#include "platform/library.hpp"
#include "unicode.hpp"

extern "C" {
#include <oniguruma.h>
}

#include <optional>
#include <utility>
#include <vector>

namespace zelk {

namespace {

// Global matching. Offsets count code points; each search starts where the
// last match ended (one character further after an empty match) in the whole
// text, so anchors and look-behinds keep their meaning, and the code points
// are counted on from the last match: linear in the text.
class CodePointCounter {
 public:
  explicit CodePointCounter(const char* text) : text_(text) {}
  // Code points before a byte offset (a character boundary).
  std::size_t at(std::size_t byte) const {
    // When the byte lies at or past the mark, counting resumes from the marked count. An earlier
    // byte, such as a capture inside a look-behind before the match, is counted from the start.
    // With the mark at byte 10 holding 7 code points, at(13) adds one for each of bytes 10 to 12
    // that does not continue a UTF-8 sequence.
    std::size_t from = byte >= mark_byte_ ? mark_byte_ : 0;
    std::size_t count = byte >= mark_byte_ ? mark_count_ : 0;
    for (std::size_t i = from; i < byte; ++i) count += !is_utf8_continuation(text_[i]);
    return count;
  }
  void mark(std::size_t byte) {
    // The count is taken before the mark moves, so it can build on the previous mark.
    mark_count_ = at(byte);
    mark_byte_ = byte;
  }

 private:
  const char* text_;
  std::size_t mark_byte_ = 0;
  std::size_t mark_count_ = 0;
};

// Oniguruma's functions, from the copy the interpreter loaded. Linking the
// library directly would put its POSIX regcomp and regexec ahead of the C
// library's for the whole program.
struct Oniguruma {
  decltype(&onig_new) new_regex = nullptr;
  decltype(&onig_free) free_regex = nullptr;
  decltype(&onig_search) search = nullptr;
  decltype(&onig_region_new) region_new = nullptr;
  decltype(&onig_region_free) region_free = nullptr;
  decltype(&onig_foreach_name) foreach_name = nullptr;
  decltype(&onig_number_of_captures) number_of_captures = nullptr;
  OnigEncoding utf8 = nullptr;
  OnigSyntaxType* perl_syntax = nullptr;
};

const Oniguruma* oniguruma() {
  // Bound once on first use. If the library or any one symbol is missing, every later call gets
  // null, and matching reports that regular expressions are not available.
  static const std::optional<Oniguruma> loaded = []() -> std::optional<Oniguruma> {
    auto library = platform::SharedLibrary::open("libonig.so.5", platform::LibraryLoad::AlreadyThere);
    if (!library) return std::nullopt;
    Oniguruma lib;
    if (!library->bind(lib.new_regex, "onig_new") || !library->bind(lib.free_regex, "onig_free") ||
        !library->bind(lib.search, "onig_search") || !library->bind(lib.region_new, "onig_region_new") ||
        !library->bind(lib.region_free, "onig_region_free") || !library->bind(lib.foreach_name, "onig_foreach_name") ||
        !library->bind(lib.number_of_captures, "onig_number_of_captures") ||
        !library->bind(lib.utf8, "OnigEncodingUTF8") || !library->bind(lib.perl_syntax, "OnigSyntaxPerl_NG")) {
      return std::nullopt;
    }
    return lib;
  }();
  return loaded ? &*loaded : nullptr;
}

extern "C" int collect_name(const OnigUChar* name, const OnigUChar* name_end, int count, int* groups, OnigRegex,
                            void* data) {
  // Fills names by group number. A group number outside the vector is ignored, and returning 0
  // lets the walk over the names go on.
  auto& names = *static_cast<std::vector<std::string>*>(data);
  for (int i = 0; i < count; ++i) {
    if (groups[i] > 0 && static_cast<std::size_t>(groups[i]) < names.size()) {
      names[static_cast<std::size_t>(groups[i])].assign(reinterpret_cast<const char*>(name),
                                                         static_cast<std::size_t>(name_end - name));
    }
  }
  return 0;
}

// The match objects, with the interpreter's keys in its order.
jv match_object(const char* text, const OnigRegion* region, const std::vector<std::string>& names,
                const CodePointCounter& counter) {
  auto start = static_cast<std::size_t>(region->beg[0]);
  auto end = static_cast<std::size_t>(region->end[0]);
  std::size_t offset = counter.at(start);
  jv match = jv_object_set(jv_object(), jv_string("offset"), jv_number(static_cast<double>(offset)));
  match = jv_object_set(match, jv_string("length"), jv_number(static_cast<double>(counter.at(end) - offset)));
  match = jv_object_set(match, jv_string("string"), jv_string_sized(text + start, static_cast<int>(end - start)));
  jv captures = jv_array();
  for (int i = 1; i < region->num_regs; ++i) {
    jv name = names[static_cast<std::size_t>(i)].empty() ? jv_null() : jv_string(names[static_cast<std::size_t>(i)].c_str());
    jv capture = jv_object();
    // A group that did not take part has a negative start: offset -1, string null, length 0.
    if (region->beg[i] < 0) {
      capture = jv_object_set(capture, jv_string("offset"), jv_number(-1));
      capture = jv_object_set(capture, jv_string("string"), jv_null());
      capture = jv_object_set(capture, jv_string("length"), jv_number(0));
    } else if (region->beg[i] == region->end[i]) {
      capture = jv_object_set(capture, jv_string("offset"),
                              jv_number(static_cast<double>(counter.at(static_cast<std::size_t>(region->beg[i])))));
      capture = jv_object_set(capture, jv_string("string"), jv_string(""));
      capture = jv_object_set(capture, jv_string("length"), jv_number(0));
    } else {
      auto cap_start = static_cast<std::size_t>(region->beg[i]);
      auto cap_end = static_cast<std::size_t>(region->end[i]);
      std::size_t cap_offset = counter.at(cap_start);
      capture = jv_object_set(capture, jv_string("offset"), jv_number(static_cast<double>(cap_offset)));
      capture = jv_object_set(capture, jv_string("length"),
                              jv_number(static_cast<double>(counter.at(cap_end) - cap_offset)));
      capture = jv_object_set(capture, jv_string("string"),
                              jv_string_sized(text + cap_start, static_cast<int>(cap_end - cap_start)));
    }
    // The name is null for an unnamed group, since collect_name left that slot empty.
    capture = jv_object_set(capture, jv_string("name"), name);
    captures = jv_array_append(captures, capture);
  }
  return jv_object_set(match, jv_string("captures"), captures);
}

}  // namespace

jv jq_all_matches(const std::string& text, const std::string& regex, const std::string& flags) {
  // Flags the switch does not know, "g" among them, are ignored; every match is collected
  // regardless.
  OnigOptionType options = ONIG_OPTION_CAPTURE_GROUP;
  for (char flag : flags) {
    switch (flag) {
      case 'i': options |= ONIG_OPTION_IGNORECASE; break;
      case 'x': options |= ONIG_OPTION_EXTEND; break;
      case 'n': options |= ONIG_OPTION_FIND_NOT_EMPTY; break;
      case 's': options |= ONIG_OPTION_SINGLELINE; break;
      case 'p': options |= ONIG_OPTION_MULTILINE | ONIG_OPTION_SINGLELINE; break;
      case 'l': options |= ONIG_OPTION_FIND_LONGEST; break;
      default: break;
    }
  }
  const Oniguruma* onig = oniguruma();
  if (onig == nullptr) return jv_invalid_with_msg(jv_string("regular expressions are not available"));
  const auto* pattern = reinterpret_cast<const OnigUChar*>(regex.data());
  OnigRegex compiled = nullptr;
  OnigErrorInfo info;
  if (onig->new_regex(&compiled, pattern, pattern + regex.size(), options, onig->utf8, onig->perl_syntax, &info) !=
      ONIG_NORMAL) {
    return jv_invalid_with_msg(jv_string("the regular expression could not be compiled"));
  }
  // There is one slot per group, plus slot 0 for the whole match, so a group number indexes its
  // name directly.
  std::vector<std::string> names(static_cast<std::size_t>(onig->number_of_captures(compiled)) + 1);
  onig->foreach_name(compiled, collect_name, &names);

  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  OnigRegion* region = onig->region_new();
  CodePointCounter counter(text.data());
  jv result = jv_array();
  std::size_t from = 0;
  // The bound is inclusive so that a pattern matching the empty string still matches once at the
  // end of the text.
  while (from <= text.size()) {
    int found = onig->search(compiled, begin, end, begin + from, end, region, ONIG_OPTION_NONE);
    if (found < 0) {
      // ONIG_MISMATCH just ends the search. Any other negative result is an error, and the matches
      // gathered so far are dropped.
      if (found != ONIG_MISMATCH) {
        jv_free(result);
        result = jv_invalid_with_msg(jv_string("the regular expression could not be matched"));
      }
      break;
    }
    auto start = static_cast<std::size_t>(region->beg[0]);
    auto stop = static_cast<std::size_t>(region->end[0]);
    // Marking the match start keeps the count linear, since later matches start no earlier.
    counter.mark(start);
    result = jv_array_append(result, match_object(text.data(), region, names, counter));
    if (stop > start) {
      from = stop;
    } else {
      // After an empty match, the search moves on one whole character. In "é" (two bytes), an
      // empty match at 0 gives from 1, which is a continuation byte, so from becomes 2.
      if (start >= text.size()) break;
      from = start + 1;
      while (from < text.size() && is_utf8_continuation(text[from])) ++from;
    }
  }
  onig->region_free(region, 1);
  onig->free_regex(compiled);
  return result;
}

JqMatchChannel::JqMatchChannel() : request_(jv_null()) {}

JqMatchChannel::~JqMatchChannel() { jv_free(request_); }

void JqMatchChannel::attach(jq_state* jq) {
  // Both callbacks receive this channel, which must outlive the interpreter's use of them.
  jq_set_debug_cb(jq, keep_request, this);
  jq_set_input_cb(jq, matches_as_input, this);
}

void JqMatchChannel::keep_request(void* self, jv message) {
  auto& channel = *static_cast<JqMatchChannel*>(self);
  // The channel owns the request: the previous one is freed before the new message is kept.
  jv_free(channel.request_);
  channel.request_ = message;
}

jv JqMatchChannel::matches_as_input(jq_state*, void* self) {
  auto& channel = *static_cast<JqMatchChannel*>(self);
  // The request is taken out, leaving null, so each one is answered once. jv_array_get consumes
  // its array, hence the copies.
  jv request = std::exchange(channel.request_, jv_null());
  jv text = jv_array_get(jv_copy(request), 0);
  jv regex = jv_array_get(jv_copy(request), 1);
  jv flags = jv_array_get(jv_copy(request), 2);
  // A request that is not [text, regex, flags-or-null] is answered with an invalid value carrying
  // no message.
  jv result = jv_invalid();
  if (jv_get_kind(request) == JV_KIND_ARRAY && jv_get_kind(text) == JV_KIND_STRING &&
      jv_get_kind(regex) == JV_KIND_STRING &&
      (jv_get_kind(flags) == JV_KIND_STRING || jv_get_kind(flags) == JV_KIND_NULL)) {
    auto string_of = [](jv value) {
      // jv_string_length_bytes consumes its argument, so it gets a copy and the value stays alive
      // for jv_string_value.
      return std::string(jv_string_value(value), static_cast<std::size_t>(jv_string_length_bytes(jv_copy(value))));
    };
    result = jq_all_matches(string_of(text), string_of(regex),
                         jv_get_kind(flags) == JV_KIND_STRING ? string_of(flags) : std::string());
  }
  jv_free(text);
  jv_free(regex);
  jv_free(flags);
  jv_free(request);
  return result;
}


}  // namespace zelk
