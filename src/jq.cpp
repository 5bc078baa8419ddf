#include "jq.hpp"

extern "C" {
#include <jq.h>
#include <jv.h>
}

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <unistd.h>

extern char** environ;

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
//   sub, gsub) steps over empty matches itself: the interpreter's own global
//   matching hangs or crashes on them. Each further match is searched from
//   the whole text with the start skipped (\A...\K), so anchors and
//   look-behinds keep their meaning;
// - @urid and @htmld are added; @csv and @tsv fail also when reached through
//   format.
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
def abs:
  if type == "number" then (if . < 0 then - . else . end)
  else error("\(type) (\(tojson)) has no absolute value") end;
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
def _zelk_skip($p):
  if $p <= 100000 then "[\\s\\S]{\($p),}?"
  else "(?:[\\s\\S]{100000}){\($p / 100000 | floor)}[\\s\\S]{\($p % 100000),}?" end;
def _zelk_gmatch($re; $f):
  . as $s | ($s | length) as $n
  | (if ($f | explode | any(. == 120 or . == 112)) then "\n" else "" end) as $nl
  | def step($p):
      if $p > $n then empty
      else ($s | _match_impl("\\A" + _zelk_skip($p) + "\\K(?:" + $re + $nl + ")"; $f; false) | .[]) as $m
        | $m, step(if $m.length == 0 then $m.offset + 1 else $m.offset + $m.length end)
      end;
    if _match_impl($re; $f; true) then step(0) else empty end;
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
  [match("(?:%[0-9A-Fa-f]{2})+|[^%]+|%"; "g").string
   | if startswith("%") and length > 1 then
       ltrimstr("%") | split("%")
       | map(explode | map(if . > 64 then . % 32 + 9 else . - 48 end) | .[0] * 16 + .[1]) | _zelk_from_bytes
     else . end]
  | join("");
def _zelk_htmld:
  split("&lt;") | join("<") | split("&gt;") | join(">") | split("&quot;") | join("\"")
  | split("&#39;") | join("'") | split("&amp;") | join("&");
def _zelk_format(f): format(f);
def format($f):
  if $f == "urid" then _zelk_urid elif $f == "htmld" then _zelk_htmld
  elif $f == "csv" or $f == "tsv" then error("\($f) is not a valid format")
  else _zelk_format($f) end;
)jq";

const std::string& prelude() {
  static const std::string text = [] {
    std::string line;
    for (char c : kPreludeLines) line += (c == '\n') ? ' ' : c;
    return line;
  }();
  return text;
}

Error invalid_expression(const std::string& expression) {
  return make_error(ErrorKind::user, "Invalid --jq expression: " + expression);
}

Error jq_failed(std::string_view detail) {
  return make_error(ErrorKind::user, "--jq failed: " + std::string(detail));
}

extern "C" void drop_message(void*, jv message) { jv_free(message); }

extern "C" jv no_more_input(jq_state*, void*) { return jv_invalid(); }

extern "C" void out_of_memory(void*) {
  static const char kMessage[] = "Error: --jq failed: out of memory.\n";
  ssize_t ignored = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  (void)ignored;
  std::_Exit(exit_code_of(ErrorKind::user));
}

// The interpreter's callbacks: nothing it reports reaches the terminal, and
// there is no further input.
void silence(jq_state* jq) {
  jq_set_nomem_handler(jq, out_of_memory, nullptr);
  jq_set_error_cb(jq, drop_message, nullptr);
  jq_set_debug_cb(jq, drop_message, nullptr);
  jq_set_input_cb(jq, no_more_input, nullptr);
}

// The interpreter imports ~/.jq from $HOME while compiling. For the duration
// of a compile, the process environment is replaced by a copy without HOME, so
// there is nothing to find. The original array stays valid throughout, so a
// concurrent reader sees one or the other.
class EnvironmentWithoutHome {
 public:
  EnvironmentWithoutHome() : saved_(environ) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "HOME=", 5) != 0) entries_.push_back(*entry);
    }
    entries_.push_back(nullptr);
    environ = entries_.data();
  }
  ~EnvironmentWithoutHome() { environ = saved_; }
  EnvironmentWithoutHome(const EnvironmentWithoutHome&) = delete;
  EnvironmentWithoutHome& operator=(const EnvironmentWithoutHome&) = delete;

 private:
  char** saved_;
  std::vector<char*> entries_;
};

std::mutex compile_mutex;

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

std::variant<jv, std::string> to_jv(const Json& value) {
  std::string text = dump_json(value);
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

bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

JqFilter::~JqFilter() {
  if (state_ != nullptr) jq_teardown(&state_);
}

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

Result<CompiledJq> compile_jq(const std::string& expression) {
  if (jq_uses_refused_feature(expression)) return std::unexpected(invalid_expression(expression));

  jq_state* jq = jq_init();
  if (jq == nullptr) return std::unexpected(invalid_expression(expression));
  auto filter = std::make_unique<JqFilter>(jq);
  silence(jq);
  jq_set_attr(jq, jv_string("JQ_LIBRARY_PATH"), jv_array());

  std::string program = prelude() + expression;
  int compiled = 0;
  {
    std::lock_guard lock(compile_mutex);
    EnvironmentWithoutHome no_home;
    compiled = jq_compile(jq, program.c_str());
  }
  if (!compiled) return std::unexpected(invalid_expression(expression));
  return filter;
}

std::variant<std::string, Error, JqHalt> apply_jq(const JqFilter& filter, const Json& value) {
  jq_state* jq = filter.state();
  silence(jq);

  auto input = to_jv(value);
  if (auto* message = std::get_if<std::string>(&input)) return jq_failed(*message);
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
      return JqHalt{halt_exit_code(jq)};
    }
    if (jv_invalid_has_msg(jv_copy(output))) return jq_failed(error_text(jv_invalid_get_msg(output)));
    jv_free(output);
    return text;
  }
}

}  // namespace zelk
