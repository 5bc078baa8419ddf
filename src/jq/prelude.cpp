#include "jq/prelude.hpp"

#include "jq_prelude_text.hpp"

#include <set>
#include <string_view>
#include <utility>

namespace zelk {

namespace {

bool is_jq_name_char(char c) {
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
    while (end < text.size() && is_jq_name_char(text[end])) ++end;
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

}  // namespace

const std::string& jq_prelude() {
  static const std::string text = [] {
    std::string line;
    std::string_view rest = kJqPreludeText;
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      std::string_view one = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (one.starts_with('#')) continue;
      line += one;
      line += ' ';
    }
    return line + hidden_helpers(kJqPreludeText);
  }();
  return text;
}

}  // namespace zelk
