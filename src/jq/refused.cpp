// What the --jq filter refuses before compiling an expression.
#include "jq.hpp"

#include <vector>

namespace zelk {

namespace {

bool is_jq_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_jq_ident_char(char c) { return is_jq_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_jq_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Walks the expression once, tracking only whether it is inside a string literal and how
// parentheses nest, so words inside literals are never checked. It returns true for a NUL byte,
// the variable $ENV, the formats @csv and @tsv, and import or include anywhere but before a colon.
// Any other character is stepped over one at a time.
bool jq_uses_refused_feature(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return true;
  const std::size_t n = text.size();
  std::size_t i = 0;
  bool in_string = false;
  int depth = 0;                   // open parentheses in the current code
  std::vector<int> interpolations;  // the enclosing depths of open \( ... )

  auto skip_blanks_and_comments = [&] {
    while (i < n) {
      if (is_jq_blank(text[i])) {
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
    while (i < n && is_jq_ident_char(text[i])) ++i;
    return text.substr(start, i - start);
  };

  while (i < n) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        if (i + 1 < n && text[i + 1] == '(') {
          // An interpolation saves the depth outside it and counts from zero, so the ')' met at
          // depth zero closes it and returns into the string. In "a\((1))b", \( saves 0, '(' makes
          // the depth 1, ')' makes it 0, and the next ')' restores 0 and resumes the string.
          interpolations.push_back(depth);
          depth = 0;
          in_string = false;
        }
        // Both characters of an escape are skipped, so an escaped quote does not end the string.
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
      while (i < n && (is_jq_ident_char(text[i]) || text[i] == '.')) ++i;
    } else if (is_jq_ident_start(c)) {
      std::string_view word = read_word();
      // In a qualified name such as a::b, only the last part is checked.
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

}  // namespace zelk
