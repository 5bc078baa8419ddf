// ASCII rules for every layer, from the URL parser up: case (only the letters
// A-Z and a-z are told apart or changed; every other byte stays as it is),
// and digits.
#pragma once

#include <string>
#include <string_view>

namespace zelk {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Whether the byte is an ASCII digit, 0 to 9. Takes a char or a byte's value
// (an int, where -1 stands for the end of input).
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The value of an ASCII hexadecimal digit (0-9, a-f, A-F); -1 for any other byte.
constexpr int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Equal once both are in ASCII lower case.
constexpr bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// A blank in the HTTP sense: a space or a tab.
constexpr bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// The text without the spaces and tabs at either end.
constexpr std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_space_or_tab(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space_or_tab(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace zelk
