// The scanner that refuses $ENV, @csv, @tsv, modules and NUL in a jq
// expression before it is compiled. Its verdict does not depend on the
// contents of string literals or comments, nor on blanks and comments added
// between tokens; what it refuses stays refused after any further text.
#include "fuzz.hpp"

#include "jq.hpp"

#include <array>

using namespace zelk;
using zelk::fuzz::check;

namespace {

bool refused(std::string_view text) { return jq_uses_refused_feature(text); }

std::string replaced(std::string_view text, char from, std::string_view to) {
  std::string out;
  for (char c : text) {
    if (c == from) out += to;
    else out += c;
  }
  return out;
}

// The text as a jq string literal without interpolation.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view input = fuzz::as_text(data, size);
  const bool verdict = refused(input);

  if (input.find('\0') != std::string_view::npos) {
    check(verdict, "a NUL character is refused", input);
    return 0;
  }

  // What a string literal or a comment holds does not count.
  check(!refused(literal(input)), "a string literal's contents do not count", literal(input));
  check(!refused(". | " + literal(input) + " | length"), "a string literal's contents do not count", input);
  if (input.find('\n') == std::string_view::npos) check(!refused("#" + std::string(input)), "a comment does not count", input);

  // Blanks and comments between tokens change nothing. (Inside a string they
  // are text; inside a comment a line feed still ends it.)
  check(refused(replaced(input, '|', " | ")) == verdict, "blanks around | change nothing", input);
  check(refused(replaced(replaced(input, '(', "( "), ')', " )")) == verdict, "blanks inside parentheses change nothing",
        input);
  check(refused(replaced(input, '\n', " # note\n")) == verdict, "a comment before a line end changes nothing", input);
  check(refused(replaced(input, ';', " ; ")) == verdict, "blanks around ; change nothing", input);

  // A refused feature at the start is refused whatever follows.
  static constexpr std::array<std::string_view, 8> kRefused = {
      "$ENV ", "$ ENV ", "$ # note\n ENV ", "@csv ", "@tsv ", "import \"m\" as m; ", "include \"m\"; ",
      "$__loc__ | $ENV.PATH "};
  for (auto start : kRefused) {
    std::string text = std::string(start) + std::string(input);
    check(refused(text), "a refused feature at the start is refused", text);
  }
  // A refused feature after a complete expression is refused.
  for (auto end : {std::string_view("| $ENV"), std::string_view("| @csv"), std::string_view("| @tsv")}) {
    std::string text = literal(input) + " " + std::string(end);
    check(refused(text), "a refused feature after a string is refused", text);
    text = "(" + literal(input) + ") " + std::string(end);
    check(refused(text), "a refused feature after a parenthesis is refused", text);
  }
  return 0;
}
