// UTF-8 text measures shared by every layer: characters, terminal columns and
// Unicode white space. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk {

// One character of a UTF-8 text.
struct Utf8Char {
  char32_t code;     // U+FFFD for a byte that starts no valid sequence
  std::size_t size;  // bytes taken, at least 1
};

// The character at a byte offset (which must be inside the text); a malformed
// byte counts as one character.
Utf8Char decode_utf8(std::string_view text, std::size_t at);

// Appends the UTF-8 bytes of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code);

// Terminal columns the text takes: escape sequences take none, wide and
// fullwidth characters two, combining and other zero-width characters none,
// a malformed byte one.
std::size_t display_width(std::string_view text);

// The longest beginning of the text that takes at most `columns` terminal
// columns, measured as display_width does; a character is never split.
std::string_view fit_columns(std::string_view text, std::size_t columns);

// Whether a character has the Unicode White_Space property.
bool is_white_space(char32_t c);
// The text without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);
// Trims Unicode White_Space at the end only.
std::string_view trim_end_white_space(std::string_view text);

}  // namespace zelk
