// UTF-8 text measures shared by every layer: characters, terminal columns and
// Unicode white space. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk {

// One character of a UTF-8 text.
struct Utf8Char {
  char32_t code;       // U+FFFD for bytes that form no valid sequence
  std::size_t size;    // bytes taken, at least 1
  bool valid = true;   // false for such bytes
};

// How much of a malformed sequence one U+FFFD stands for.
enum class Utf8Malformed {
  byte,          // its first byte only
  maximal_part,  // the longest beginning of a valid sequence there, at least one byte
};

// The character at a byte offset (which must be inside the text). Only
// well-formed UTF-8 is valid: no overlong form, no surrogate, nothing above
// U+10FFFF, no cut-off sequence. Anything else reads as an invalid U+FFFD that
// takes one byte or, with Utf8Malformed::maximal_part, as many bytes as the
// Encoding Standard's decoder replaces by one U+FFFD.
Utf8Char decode_utf8(std::string_view text, std::size_t at, Utf8Malformed malformed = Utf8Malformed::byte);

// Whether the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Whether a byte continues a UTF-8 sequence rather than starting one.
constexpr bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Appends the UTF-8 bytes of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code);

// The code points of a UTF-8 text, read as decode_utf8 reads them.
std::u32string code_points(std::string_view text);
// The UTF-8 text of code points (each at most U+10FFFF).
std::string utf8_text(std::u32string_view code_points);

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
