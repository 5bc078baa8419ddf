#include "jq.hpp"

#include "platform/library.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "platform/unix_socket.hpp"

extern "C" {
#include <jq.h>
#include <jv.h>
#include <oniguruma.h>
}

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include <unistd.h>

namespace zelk {

namespace {

// Definitions put in front of every expression. They bring the interpreter up
// to the filter set the program offers and mend its faults:
// - input, inputs and modulemeta refer to an unbound variable, so an
//   expression that calls them does not compile (unused definitions are
//   dropped before compiling, so the prelude itself always compiles);
// - stderr writes nothing (debug is silenced through its callback);
// - error(null) fails instead of yielding nothing; limit(0; f) yields nothing;
// - toboolean, skip, pick, abs, trim, ltrim, rtrim, tobytes and the is<type>
//   tests are added; walk keeps the order of object keys;
// - string index, rindex and indices count characters, not bytes, and an
//   empty needle no longer hangs; array indices and ltrimstr/rtrimstr on
//   other values avoid the interpreter's leaking natives;
// - global regular-expression matching (match, capture, scan, split, splits,
//   sub, gsub) is the program's own (all_matches below): the interpreter's
//   hangs or crashes on empty matches, counts offsets from the start for each
//   match and drops the captures of an empty match. The prelude checks the
//   expression and flags with the interpreter's own test, then hands
//   [text, regex, flags] to debug and reads the matches back from _input;
// - % and strftime, strflocaltime, todate and todateiso8601 refuse the
//   arguments that crash the interpreter (a divisor of -1, a format that is
//   not a string, a time it cannot break down);
// - abs leaves non-numbers as they are; ilogb and pow10 are added;
// - @urid and @htmld are added; @csv and @tsv fail also when reached through
//   format;
// - the prelude's own helpers cannot be called from an expression
//   (hidden_helpers).
// Because definitions come first, an import or include directive in the
// expression is also a syntax error. The text is joined into one line so that
// line numbers in the expression stay the user's own.
constexpr std::string_view kPreludeLines = R"jq(
def input: $__zelk_not_available;
def inputs: $__zelk_not_available;
def modulemeta: $__zelk_not_available;
def stderr: .;
def _zelk_error(m): error(m);
def error(m): m as $m | if $m == null then _zelk_error("null (not a string)") else _zelk_error($m) end;
def error: error(.);
def limit($n; f):
  if $n > 0 then label $out | foreach f as $item (0; . + 1; $item, if . >= $n then break $out else empty end)
  elif $n == 0 then empty else f end;
def skip($n; f):
  if $n > 0 then foreach f as $item ($n; . - 1; if . < 0 then $item else empty end)
  elif $n == 0 then f else error("skip doesn't support negative count") end;
def pick(pathexps): . as $top | reduce path(pathexps) as $p (null; setpath($p; $top | getpath($p)));
def abs: if type == "number" and . < 0 then - . else . end;
def ilogb: if isinfinite then 2147483647 elif . == 0 or isnan then -2147483648 else logb end;
def pow10: exp10;
def toboolean:
  if type == "boolean" then . elif . == "true" then true elif . == "false" then false
  else error("\(type) (\(tojson)) cannot be parsed as a boolean") end;
def isboolean: type == "boolean";
def isnumber: type == "number";
def isstring: type == "string";
def isarray: type == "array";
def isobject: type == "object";
def _zelk_ws:
  (. >= 9 and . <= 13) or . == 32 or . == 133 or . == 160 or . == 5760 or (. >= 8192 and . <= 8202)
  or . == 8232 or . == 8233 or . == 8239 or . == 8287 or . == 12288;
def _zelk_trim(f): if type == "string" then explode | f | implode else error("trim input must be a string") end;
def _zelk_lskip: (first(range(0; length) as $i | select(.[$i] | _zelk_ws | not) | $i) // length) as $a | .[$a:];
def _zelk_rskip:
  ((first(range(length - 1; -1; -1) as $i | select(.[$i] | _zelk_ws | not) | $i) // -1) + 1) as $b | .[:$b];
def ltrim: _zelk_trim(_zelk_lskip);
def rtrim: _zelk_trim(_zelk_rskip);
def trim: _zelk_trim(_zelk_lskip | _zelk_rskip);
def _zelk_ltrimstr(x): ltrimstr(x);
def _zelk_rtrimstr(x): rtrimstr(x);
def ltrimstr($x): if type == "string" and ($x | type) == "string" then _zelk_ltrimstr($x) else . end;
def rtrimstr($x): if type == "string" and ($x | type) == "string" then _zelk_rtrimstr($x) else . end;
def walk(f): def w: if type == "object" then map_values(w) elif type == "array" then map(w) else . end | f; w;
def _zelk_subarray_indices($n):
  . as $a | ($n | length) as $m
  | if $m == 0 then [] else [range(0; ($a | length) - $m + 1) | select($a[.:. + $m] == $n)] end;
def indices($i):
  if type == "array" and ($i | type) == "array" then _zelk_subarray_indices($i)
  elif type == "array" then _zelk_subarray_indices([$i])
  elif type == "string" and ($i | type) == "string" then
    ($i | explode) as $n | if ($n | length) == 0 then [] else explode | .[$n] end
  else .[$i] end;
def index($i): indices($i) | .[0];
def rindex($i): indices($i) | .[-1:][0];
def tobytes:
  if type == "string" then
    [explode[] | if . < 128 then .
      elif . < 2048 then 192 + (. / 64 | floor), 128 + . % 64
      elif . < 65536 then 224 + (. / 4096 | floor), 128 + (. / 64 | floor) % 64, 128 + . % 64
      else 240 + (. / 262144 | floor), 128 + (. / 4096 | floor) % 64, 128 + (. / 64 | floor) % 64, 128 + . % 64
      end]
  elif type == "array" and all(.[]; type == "number" and . >= 0 and . <= 255 and . == floor) then .
  else error("\(type) (\(tojson)) cannot be converted to bytes") end;
def _zelk_gmatch($re; $f): if _match_impl($re; $f; true) then [., $re, $f] | debug | _input | .[] else empty end;
def match(re; mode):
  re as $re | mode as $f
  | if ($f | type) == "string" and ($f | explode | any(. == 103))
    then _zelk_gmatch($re; $f | explode | map(select(. != 103)) | implode)
    else _match_impl($re; $f; false) | .[] end;
def match($val):
  ($val | type) as $vt
  | if $vt == "string" then match($val; null)
    elif $vt == "array" and ($val | length) > 1 then match($val[0]; $val[1])
    elif $vt == "array" and ($val | length) > 0 then match($val[0]; null)
    else error($vt + " not a string or array") end;
def capture(re; mods):
  match(re; mods) | reduce (.captures | .[] | select(.name != null)) as $c ({}; . + {($c.name): $c.string});
def capture($val):
  ($val | type) as $vt
  | if $vt == "string" then capture($val; null)
    elif $vt == "array" and ($val | length) > 1 then capture($val[0]; $val[1])
    elif $vt == "array" and ($val | length) > 0 then capture($val[0]; null)
    else error($vt + " not a string or array") end;
def scan($re; $flags):
  match($re; "g" + ($flags // "")) | if (.captures | length) > 0 then [.captures | .[] | .string] else .string end;
def scan($re): scan($re; null);
def split($re; flags):
  . as $s | [match($re; "g" + (flags // "")) | (.offset, .offset + .length)] as $ms
  | [0] + $ms + [$s | length] | [_nwise(2) | $s[.[0]:.[1]]];
def splits($re; flags): split($re; flags) | .[];
def splits($re): splits($re; null);
def sub($re; str; $flags):
  . as $in
  | (reduce match($re; $flags) as $edit ({result: [], previous: 0};
        $in[.previous:($edit | .offset)] as $gap
        | [reduce ($edit | .captures | .[] | select(.name != null)) as $c ({}; . + {($c.name): $c.string})
           | str] as $inserts
        | reduce range(0; $inserts | length) as $ix (.; .result[$ix] += $gap + $inserts[$ix])
        | .previous = ($edit | .offset + .length))
     | .result[] + $in[.previous:])
    // $in;
def sub($re; str): sub($re; str; "");
def gsub($re; str; $flags): sub($re; str; $flags + "g");
def gsub($re; str): sub($re; str; "g");
def _match_impl(re; mode; $test): if $test then test(re; mode) else [match(re; mode)] end;
def _zelk_from_bytes:
  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/" as $t | . as $b
  | [range(0; $b | length; 3) as $i | $b[$i:$i + 3] as $g
     | (($g[0] * 65536) + (($g[1] // 0) * 256) + ($g[2] // 0)) as $v
     | [($v / 262144 | floor), ($v / 4096 | floor) % 64, ($v / 64 | floor) % 64, $v % 64][0:($g | length) + 1][]
     | $t[.:. + 1]]
  | join("") | @base64d;
def _zelk_urid:
  . as $in
  | [match("(?:%[0-9A-Fa-f]{2})+|[^%]+|%"; "g").string
     | if startswith("%") and length > 1 then
         ltrimstr("%") | split("%")
         | map(explode | map(if . > 64 then . % 32 + 9 else . - 48 end) | .[0] * 16 + .[1]) as $bytes
         | ($bytes | _zelk_from_bytes) as $text
         | if ($text | tobytes) == $bytes then $text
           else $in | error("string (\(tojson | if length > 14 then .[:11] + "..." else . end)) is not a valid uri encoding")
           end
       else . end]
  | join("");
def _zelk_htmld:
  split("&lt;") | join("<") | split("&gt;") | join(">") | split("&quot;") | join("\"")
  | split("&#39;") | join("'") | split("&amp;") | join("&");
def _zelk_mod(a; b): _mod(a; b);
def _mod(a; b):
  b as $b | a as $a
  | if ($a | type) == "number" and ($b | type) == "number" and $b > -2 and $b <= -1 then 0
    else _zelk_mod($a; $b) end;
def _zelk_strftime(f): strftime(f);
def _zelk_strflocaltime(f): strflocaltime(f);
def strftime($f):
  if type == "number" and ($f | type) == "string" then gmtime | _zelk_strftime($f)
  elif type == "number" then error("strftime/1 requires a string format")
  else _zelk_strftime($f) end;
def strflocaltime($f):
  if type == "number" and ($f | type) == "string" then localtime | _zelk_strflocaltime($f)
  elif type == "number" then error("strflocaltime/1 requires a string format")
  else _zelk_strflocaltime($f) end;
def todateiso8601: strftime("%Y-%m-%dT%H:%M:%SZ");
def todate: todateiso8601;
def _zelk_format(f): format(f);
def format($f):
  if $f == "urid" then _zelk_urid elif $f == "htmld" then _zelk_htmld
  elif $f == "csv" or $f == "tsv" then error("\($f) is not a valid format")
  else _zelk_format($f) end;
)jq";

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The prelude's helpers (names starting with _zelk_) and the interpreter's
// _input behind input, each defined once more after everything that uses them,
// to an unbound variable: an expression that calls one does not compile.
std::string hidden_helpers(std::string_view text) {
  std::set<std::pair<std::string, int>> seen;
  std::string out;
  for (std::size_t pos = text.find("def _zelk_"); pos != std::string_view::npos;
       pos = text.find("def _zelk_", pos + 1)) {
    std::size_t end = pos + 4;
    while (end < text.size() && is_name_char(text[end])) ++end;
    std::string name(text.substr(pos + 4, end - pos - 4));
    int arity = 0;
    if (end < text.size() && text[end] == '(') {
      arity = 1;
      for (std::size_t i = end; i < text.size() && text[i] != ')'; ++i) arity += text[i] == ';';
    }
    if (!seen.emplace(name, arity).second) continue;
    out += "def " + name;
    for (int i = 0; i < arity; ++i) out += (i == 0 ? "(p" : "; p") + std::to_string(i) + (i + 1 == arity ? ")" : "");
    out += ": $__zelk_not_available; ";
  }
  return out + "def _input: $__zelk_not_available; ";
}

const std::string& prelude() {
  static const std::string text = [] {
    std::string line;
    for (char c : kPreludeLines) line += (c == '\n') ? ' ' : c;
    return line + hidden_helpers(kPreludeLines);
  }();
  return text;
}

Error invalid_expression(const std::string& expression) {
  return make_error(ErrorKind::user, "Invalid --jq expression: " + expression);
}

Error jq_failed(std::string_view detail) {
  return make_error(ErrorKind::user, "--jq failed: " + std::string(detail));
}

// ---------------------------------------------------------------------------
// Messages between the parent and the child: a tag byte, the payload's length
// (8 bytes, little-endian) and the payload.
//   parent -> child: 'C' expression (once, first), then 'R' JSON text per run
//   child -> parent: 'O' compiled / 'I' invalid; per run 'T' text,
//                    'E' error text or 'H' halt exit code (decimal)

constexpr std::size_t kHeaderSize = 9;

bool send_all(int fd, const char* data, std::size_t size) {
  return platform::send_all(fd, std::string_view(data, size));
}

bool receive_all(int fd, char* data, std::size_t size) { return platform::read_exact(fd, data, size); }

void encode_header(char* header, char tag, std::uint64_t size) {
  header[0] = tag;
  for (int i = 0; i < 8; ++i) header[1 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
}

bool send_message(int fd, char tag, std::string_view payload) {
  char header[kHeaderSize];
  encode_header(header, tag, payload.size());
  return send_all(fd, header, sizeof header) && send_all(fd, payload.data(), payload.size());
}

struct Header {
  char tag = 0;
  std::uint64_t size = 0;
};

std::optional<Header> receive_header(int fd) {
  unsigned char bytes[kHeaderSize];
  if (!receive_all(fd, reinterpret_cast<char*>(bytes), sizeof bytes)) return std::nullopt;
  Header header{static_cast<char>(bytes[0]), 0};
  for (int i = 0; i < 8; ++i) header.size |= static_cast<std::uint64_t>(bytes[1 + i]) << (8 * i);
  return header;
}

std::optional<std::string> receive_payload(int fd, std::uint64_t size) {
  if (size > std::string().max_size()) return std::nullopt;
  std::string payload(static_cast<std::size_t>(size), '\0');
  if (!receive_all(fd, payload.data(), payload.size())) return std::nullopt;
  return payload;
}

// ---------------------------------------------------------------------------
// The child: the interpreter itself.

extern "C" void drop_message(void*, jv message) { jv_free(message); }

// Global matching. Offsets count code points; each search starts where the
// last match ended (one character further after an empty match) in the whole
// text, so anchors and look-behinds keep their meaning, and the code points
// are counted on from the last match: linear in the text.
class CodePointCounter {
 public:
  explicit CodePointCounter(const char* text) : text_(text) {}
  // Code points before a byte offset (a character boundary).
  std::size_t at(std::size_t byte) const {
    std::size_t from = byte >= mark_byte_ ? mark_byte_ : 0;
    std::size_t count = byte >= mark_byte_ ? mark_count_ : 0;
    for (std::size_t i = from; i < byte; ++i) count += (static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80;
    return count;
  }
  void mark(std::size_t byte) {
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
    capture = jv_object_set(capture, jv_string("name"), name);
    captures = jv_array_append(captures, capture);
  }
  return jv_object_set(match, jv_string("captures"), captures);
}

// Every match of a regular expression (with the interpreter's flags, "g"
// aside) in a text; the interpreter has already accepted both.
jv all_matches(const std::string& text, const std::string& regex, const std::string& flags) {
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
  std::vector<std::string> names(static_cast<std::size_t>(onig->number_of_captures(compiled)) + 1);
  onig->foreach_name(compiled, collect_name, &names);

  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  OnigRegion* region = onig->region_new();
  CodePointCounter counter(text.data());
  jv result = jv_array();
  std::size_t from = 0;
  while (from <= text.size()) {
    int found = onig->search(compiled, begin, end, begin + from, end, region, ONIG_OPTION_NONE);
    if (found < 0) {
      if (found != ONIG_MISMATCH) {
        jv_free(result);
        result = jv_invalid_with_msg(jv_string("the regular expression could not be matched"));
      }
      break;
    }
    auto start = static_cast<std::size_t>(region->beg[0]);
    auto stop = static_cast<std::size_t>(region->end[0]);
    counter.mark(start);
    result = jv_array_append(result, match_object(text.data(), region, names, counter));
    if (stop > start) {
      from = stop;
    } else {
      if (start >= text.size()) break;
      from = start + 1;
      while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    }
  }
  onig->region_free(region, 1);
  onig->free_regex(compiled);
  return result;
}

// The prelude's request: the last value given to debug, [text, regex, flags].
jv g_debugged = jv_null();

extern "C" void keep_debugged(void*, jv message) {
  jv_free(g_debugged);
  g_debugged = message;
}

extern "C" jv matches_as_input(jq_state*, void*) {
  jv request = g_debugged;
  g_debugged = jv_null();
  jv text = jv_array_get(jv_copy(request), 0);
  jv regex = jv_array_get(jv_copy(request), 1);
  jv flags = jv_array_get(jv_copy(request), 2);
  jv result = jv_invalid();
  if (jv_get_kind(request) == JV_KIND_ARRAY && jv_get_kind(text) == JV_KIND_STRING &&
      jv_get_kind(regex) == JV_KIND_STRING &&
      (jv_get_kind(flags) == JV_KIND_STRING || jv_get_kind(flags) == JV_KIND_NULL)) {
    auto string_of = [](jv value) {
      return std::string(jv_string_value(value), static_cast<std::size_t>(jv_string_length_bytes(jv_copy(value))));
    };
    result = all_matches(string_of(text), string_of(regex),
                         jv_get_kind(flags) == JV_KIND_STRING ? string_of(flags) : std::string());
  }
  jv_free(text);
  jv_free(regex);
  jv_free(flags);
  jv_free(request);
  return result;
}

// Out of memory inside the interpreter: tell the parent and end at once (the
// interpreter cannot go on). Nothing here allocates.
extern "C" void out_of_memory(void*) {
  static const char kMessage[] = "out of memory";
  char header[kHeaderSize];
  encode_header(header, 'E', sizeof kMessage - 1);
  if (send_all(STDIN_FILENO, header, sizeof header)) send_all(STDIN_FILENO, kMessage, sizeof kMessage - 1);
  std::_Exit(1);
}

// The interpreter's callbacks: nothing it reports reaches a stream, and the
// only input is the prelude's matches.
void silence(jq_state* jq) {
  jq_set_nomem_handler(jq, out_of_memory, nullptr);
  jq_set_error_cb(jq, drop_message, nullptr);
  jq_set_debug_cb(jq, keep_debugged, nullptr);
  jq_set_input_cb(jq, matches_as_input, nullptr);
}

// The interpreter imports ~/.jq from $HOME while compiling. The child has no
// other thread, so HOME is simply taken out of its environment for the compile
// and put back for the filter's env.
bool compile_without_home(jq_state* jq, const std::string& program) {
  const char* home = std::getenv("HOME");
  std::optional<std::string> saved = home ? std::optional<std::string>(home) : std::nullopt;
  if (saved) ::unsetenv("HOME");
  int compiled = jq_compile(jq, program.c_str());
  if (saved) ::setenv("HOME", saved->c_str(), 1);
  return compiled != 0;
}

std::string jv_text(jv string) {
  std::string text(jv_string_value(string), static_cast<std::size_t>(jv_string_length_bytes(jv_copy(string))));
  jv_free(string);
  return text;
}

// The text of an error raised by the filter: a string as it is, any other
// value as compact JSON.
std::string error_text(jv message) {
  if (jv_get_kind(message) == JV_KIND_STRING) return jv_text(message);
  return jv_text(jv_dump_string(message, 0)) + " (not a string)";
}

// One output: the interpreter's compact text read back as JSON; a string
// prints bare, other values indented by two, and a text that is not JSON as
// it is.
std::string render_output(jv value) {
  std::string compact = jv_text(jv_dump_string(value, 0));
  auto parsed = parse_json(compact);
  if (!parsed) return compact;
  if (parsed->is_string()) return parsed->get<std::string>();
  return dump_json(*parsed, 2);
}

std::variant<jv, std::string> parse_input(const std::string& text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::string("the value is too large");
  jv_parser* parser = jv_parser_new(0);
  jv_parser_set_buf(parser, text.data(), static_cast<int>(text.size()), 0);
  jv result = jv_parser_next(parser);
  jv rest = jv_parser_next(parser);
  jv_parser_free(parser);
  bool extra = jv_is_valid(rest) || jv_invalid_has_msg(jv_copy(rest));
  jv_free(rest);
  if (jv_is_valid(result) && !extra) return result;
  if (jv_is_valid(result)) {
    jv_free(result);
    return std::string("the value could not be read");
  }
  if (!jv_invalid_has_msg(jv_copy(result))) {
    jv_free(result);
    return std::string("the value could not be read");
  }
  return error_text(jv_invalid_get_msg(result));
}

int halt_exit_code(jq_state* jq) {
  jv code = jq_get_exit_code(jq);
  jv_free(jq_get_error_message(jq));
  int exit_code = 0;
  if (!jv_is_valid(code)) {
    exit_code = 0;
  } else if (jv_get_kind(code) == JV_KIND_NUMBER) {
    double number = jv_number_value(code);
    exit_code = std::isfinite(number) && number >= INT_MIN && number <= INT_MAX ? static_cast<int>(number) : 5;
  } else {
    exit_code = 5;
  }
  jv_free(code);
  return exit_code;
}

struct FilterReply {
  char tag;
  std::string payload;
};

FilterReply run_filter(jq_state* jq, const std::string& json_text) {
  auto input = parse_input(json_text);
  if (auto* message = std::get_if<std::string>(&input)) return {'E', *message};
  jq_start(jq, std::get<jv>(input), 0);

  std::string text;
  bool first = true;
  while (true) {
    jv output = jq_next(jq);
    if (jv_is_valid(output)) {
      if (!first) text += '\n';
      first = false;
      text += render_output(output);
      continue;
    }
    if (jq_halted(jq)) {
      jv_free(output);
      return {'H', std::to_string(halt_exit_code(jq))};
    }
    if (jv_invalid_has_msg(jv_copy(output))) return {'E', error_text(jv_invalid_get_msg(output))};
    jv_free(output);
    return {'T', std::move(text)};
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELK_JQ_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELK_JQ_SANITIZED 1
#endif
#endif

// The child's address space is bounded, so that a runaway filter (unbounded
// recursion, a huge array) fails with "out of memory" soon instead of
// exhausting the machine: a fixed allowance plus room for the value it runs on.
// (The interpreter's own stack stops at 2 GiB with an abort; below that, a
// failed allocation reaches its out-of-memory handler.) Sanitizers reserve
// vast address ranges: a sanitized child is bounded in worker_options.
#ifndef ZELK_JQ_SANITIZED
constexpr std::uint64_t kMemoryAllowance = std::uint64_t{1} << 30;
constexpr std::uint64_t kMemoryPerInputByte = 32;

// The address space the child had when it started (a copy of its parent's
// when forked).
std::uint64_t starting_size() {
  static const std::uint64_t size = platform::address_space_size();
  return size;
}

void limit_memory(std::uint64_t input_size) {
  std::uint64_t wanted = starting_size() + kMemoryAllowance;
  if (input_size < (std::uint64_t{1} << 40)) wanted += input_size * kMemoryPerInputByte;
  platform::limit_address_space(wanted);
}
#else
void limit_memory(std::uint64_t) {}
#endif

// ---------------------------------------------------------------------------
// The parent: starting the child and talking to it.

// A child that ended without an answer.
Error worker_died(platform::Child& child) {
  platform::SpawnResult status = child.wait();
  std::string detail = "the jq interpreter crashed";
  if (status.signal != 0) {
    const char* name = ::strsignal(status.signal);
    detail += " (" + std::string(name ? name : "signal " + std::to_string(status.signal)) + ")";
  }
  return jq_failed(detail);
}

}  // namespace

struct JqFilter::Worker {
  std::string expression;
  platform::Child child;

  int socket() { return child.socket().get(); }

  // The child's answer, or the error for a child that ended without one (it
  // is then reaped and forgotten).
  std::variant<FilterReply, Error> receive() {
    auto header = receive_header(socket());
    std::optional<std::string> payload;
    if (header) payload = receive_payload(socket(), header->size);
    if (!payload) return worker_died(child);
    return FilterReply{header->tag, std::move(*payload)};
  }
};

namespace {

// How the child is started: this program again with the worker argument, its
// standard input a socket to this process, its other streams on /dev/null,
// and killed when this process ends, so that a filter that never ends does
// not outlive the command that ran it.
platform::SpawnOptions worker_options() {
  platform::SpawnOptions options;
  options.args = {"zelk", std::string(kJqWorkerArgument)};
  options.stdin_mode = platform::StreamMode::Socket;
  options.stdout_mode = platform::StreamMode::Null;
  options.stderr_mode = platform::StreamMode::Null;
  options.end_with_parent = true;
#ifdef ZELK_JQ_SANITIZED
  // The memory bound of a sanitized child: its resident size, and no single
  // allocation over 512 MiB (the interpreter's stack doubles towards its cap).
  // Such a child needs its own options, so it is never a plain copy.
  std::string asan = platform::process_env("ASAN_OPTIONS").value_or("");
  if (!asan.empty()) asan += ':';
  asan += "soft_rss_limit_mb=3072:max_allocation_size_mb=512:allocator_may_return_null=1";
  options.env_overrides.emplace_back("ASAN_OPTIONS", asan);
#else
  // A copy of this process needs no program loaded: it serves at once.
  options.copy_entry = run_jq_worker;
#endif
  return options;
}

// Starts the child and has it compile the expression: the worker, an invalid
// expression (nullopt), or an error when the child could not be started.
std::variant<std::unique_ptr<JqFilter::Worker>, std::nullopt_t, Error> start_worker(const std::string& expression) {
  auto started = platform::start_child(worker_options());
  if (!started) return jq_failed("could not start the jq interpreter: " + started.error().message);
  auto worker = std::make_unique<JqFilter::Worker>();
  worker->expression = expression;
  worker->child = std::move(*started);

  if (!send_message(worker->socket(), 'C', expression)) {
    auto died = worker->receive();
    return std::get<Error>(died);
  }
  auto answer = worker->receive();
  if (auto* error = std::get_if<Error>(&answer)) return *error;
  if (std::get<FilterReply>(answer).tag != 'O') return std::nullopt;
  return worker;
}

bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool jq_uses_refused_feature(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return true;
  const std::size_t n = text.size();
  std::size_t i = 0;
  bool in_string = false;
  int depth = 0;                   // open parentheses in the current code
  std::vector<int> interpolations;  // the enclosing depths of open \( ... )

  auto skip_blanks_and_comments = [&] {
    while (i < n) {
      if (is_blank(text[i])) {
        ++i;
      } else if (text[i] == '#') {
        while (i < n && text[i] != '\n') ++i;
      } else {
        break;
      }
    }
  };
  auto read_word = [&] {
    std::size_t start = i;
    while (i < n && is_ident_char(text[i])) ++i;
    return text.substr(start, i - start);
  };

  while (i < n) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        if (i + 1 < n && text[i + 1] == '(') {
          interpolations.push_back(depth);
          depth = 0;
          in_string = false;
        }
        i += 2;
      } else {
        if (c == '"') in_string = false;
        ++i;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
    } else if (c == '#') {
      while (i < n && text[i] != '\n') ++i;
    } else if (c == '(') {
      ++depth;
      ++i;
    } else if (c == ')') {
      ++i;
      if (depth == 0 && !interpolations.empty()) {
        depth = interpolations.back();
        interpolations.pop_back();
        in_string = true;
      } else {
        --depth;
      }
    } else if (c == '$') {
      // A variable; the name may follow after blanks and comments.
      ++i;
      skip_blanks_and_comments();
      if (read_word() == "ENV") return true;
    } else if (c == '@') {
      ++i;
      std::string_view format = read_word();
      if (format == "csv" || format == "tsv") return true;
    } else if (c == '.') {
      ++i;
      read_word();  // a field name, whatever its spelling
    } else if (c >= '0' && c <= '9') {
      while (i < n && (is_ident_char(text[i]) || text[i] == '.')) ++i;
    } else if (is_ident_start(c)) {
      std::string_view word = read_word();
      while (i + 1 < n && text[i] == ':' && text[i + 1] == ':') {
        i += 2;
        word = read_word();
      }
      if (word == "import" || word == "include") {
        // Allowed only as an object key: {import: 1}.
        skip_blanks_and_comments();
        if (i >= n || text[i] != ':') return true;
      }
    } else {
      ++i;
    }
  }
  return false;
}

JqFilter::JqFilter(std::unique_ptr<Worker> worker) : worker_(std::move(worker)) {}

JqFilter::~JqFilter() = default;

Result<CompiledJq> compile_jq(const std::string& expression) {
  if (jq_uses_refused_feature(expression)) return std::unexpected(invalid_expression(expression));
  auto started = start_worker(expression);
  if (auto* error = std::get_if<Error>(&started)) return std::unexpected(*error);
  if (std::holds_alternative<std::nullopt_t>(started)) return std::unexpected(invalid_expression(expression));
  return std::make_unique<JqFilter>(std::move(std::get<std::unique_ptr<JqFilter::Worker>>(started)));
}

std::variant<std::string, Error, JqHalt> apply_jq(const JqFilter& filter, const Json& value) {
  JqFilter::Worker& worker = filter.worker();
  if (!worker.child.running()) {
    // The last run ended the child: start a new one.
    auto started = start_worker(worker.expression);
    if (auto* error = std::get_if<Error>(&started)) return *error;
    if (std::holds_alternative<std::nullopt_t>(started)) return jq_failed("the expression no longer compiles");
    worker.child = std::move(std::get<std::unique_ptr<JqFilter::Worker>>(started)->child);
  }

  if (!send_message(worker.socket(), 'R', dump_json(value))) {
    auto died = worker.receive();
    if (auto* error = std::get_if<Error>(&died)) return *error;
  }
  auto answer = worker.receive();
  if (auto* error = std::get_if<Error>(&answer)) return *error;
  FilterReply& reply = std::get<FilterReply>(answer);
  switch (reply.tag) {
    case 'T':
      return std::move(reply.payload);
    case 'H':
      return JqHalt{std::atoi(reply.payload.c_str())};
    default:
      return jq_failed(reply.payload);
  }
}

int run_jq_worker() {
  const int socket = STDIN_FILENO;
  limit_memory(0);
  auto header = receive_header(socket);
  if (!header || header->tag != 'C') return 2;
  auto expression = receive_payload(socket, header->size);
  if (!expression) return 2;

  jq_state* jq = jq_init();
  bool compiled = false;
  if (jq != nullptr) {
    silence(jq);
    jq_set_attr(jq, jv_string("JQ_LIBRARY_PATH"), jv_array());
    compiled = compile_without_home(jq, prelude() + *expression);
  }
  if (!send_message(socket, compiled ? 'O' : 'I', "") || !compiled) return 0;

  while (true) {
    header = receive_header(socket);
    if (!header) return 0;
    if (header->tag != 'R') return 2;
    limit_memory(header->size);
    auto input = receive_payload(socket, header->size);
    if (!input) return 2;
    silence(jq);
    FilterReply reply = run_filter(jq, *input);
    if (!send_message(socket, reply.tag, reply.payload)) return 0;
  }
}

}  // namespace zelk
