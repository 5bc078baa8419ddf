/*
 * Decodes and encodes UTF-8 by hand, and builds validation, code-point conversion, white-space
 * trimming and terminal measures on decode_utf8. Column widths come from utf8proc_charwidth,
 * clamped at zero. Escape sequences, found by escape_length, take no columns, so display_width and
 * fit_columns measure text the same way. Every loop advances by a decoded size of at least one
 * byte, so each one ends on any input, malformed or not.
 */
#include "unicode.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace zelk {

namespace {

// The byte offset just after the last character of `text` that is not white
// space (0 when all is white space).
std::size_t end_without_white_space(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    Utf8Char c = decode_utf8(text, at);
    at += c.size;
    // end moves only past non-white characters, so trailing white space never extends it: for "a b
    // " it ends at 3.
    if (!is_white_space(c.code)) end = at;
  }
  return end;
}

// The length of an escape sequence starting at `at` (an ESC byte): a control
// sequence, an operating system command, or ESC and one more byte.
std::size_t escape_length(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  // A lone ESC as the last byte counts as one byte.
  if (i >= text.size()) return 1;
  if (text[i] == '[') {
    // Control sequence: parameter and intermediate bytes, then a final byte.
    ++i;
    // Parameter and intermediate bytes run from 0x20 to 0x3F. For ESC "[31m" this passes "31",
    // then takes "m" as the final byte: length 5.
    while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 &&
           static_cast<unsigned char>(text[i]) <= 0x3F)
      ++i;
    // A missing final byte is tolerated: the sequence ends where the parameters stop, and the text
    // is never overrun.
    if (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x40 &&
        static_cast<unsigned char>(text[i]) <= 0x7E)
      ++i;
    return i - at;
  }
  if (text[i] == ']') {
    // Operating system command: up to BEL or ESC "\".
    ++i;
    while (i < text.size()) {
      if (text[i] == '\a') return i + 1 - at;
      if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\') return i + 2 - at;
      ++i;
    }
    // An unterminated command runs to the end of the text.
    return i - at;
  }
  return 2;
}

}  // namespace

void append_utf8(std::string& out, char32_t code) {
  // The code point's range chooses 1 to 4 bytes. For example, U+00E9 gives 0xC0|3 = 0xC3, then
  // 0x80|0x29 = 0xA9.
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

Utf8Char decode_utf8(std::string_view text, std::size_t at, Utf8Malformed malformed) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  // The lead byte gives the length and the range of the second byte, which
  // rules out overlong forms, surrogates and code points above U+10FFFF.
  std::size_t needed = 0;
  char32_t code = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and above only values over U+10FFFF.
  // These fall to the else branch as invalid.
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2, code = lead & 0x0F;
    // After 0xE0 a second byte below 0xA0 would be overlong. After 0xED one above 0x9F would
    // encode a surrogate.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3, code = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t end = at + 1;
  for (; needed > 0; --needed, ++end) {
    // For a cut-off "E2 82", maximal_part makes one U+FFFD of 2 bytes. Byte mode takes 1 byte and
    // lets the next call read 0x82 on its own.
    if (end >= text.size() || byte(end) < lo || byte(end) > hi)
      return {0xFFFD, malformed == Utf8Malformed::maximal_part ? end - at : 1, false};
    code = (code << 6) | (byte(end) & 0x3F);
    // Only the second byte has a narrowed range; the bytes after it take the full continuation
    // range.
    lo = 0x80, hi = 0xBF;
  }
  return {code, end - at};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    Utf8Char c = decode_utf8(text, at);
    if (!c.valid) return false;
    at += c.size;
  }
  return true;
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t at = 0; at < text.size();) {
    Utf8Char c = decode_utf8(text, at);
    out += c.code;
    at += c.size;
  }
  return out;
}

std::string utf8_text(std::u32string_view code_points) {
  std::string out;
  for (char32_t code : code_points) append_utf8(out, code);
  return out;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t at = 0; at < text.size();) {
    // Escapes are skipped whole, so their parameter bytes are not counted as printable characters.
    if (text[at] == '\x1b') {
      at += escape_length(text, at);
      continue;
    }
    Utf8Char c = decode_utf8(text, at);
    at += c.size;
    width += static_cast<std::size_t>(std::max(0, utf8proc_charwidth(static_cast<utf8proc_int32_t>(c.code))));
  }
  return width;
}

std::string_view fit_columns(std::string_view text, std::size_t columns) {
  std::size_t width = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t next = at;
    std::size_t w = 0;
    if (text[at] == '\x1b') {
      next += escape_length(text, at);
    } else {
      Utf8Char c = decode_utf8(text, at);
      next += c.size;
      w = static_cast<std::size_t>(std::max(0, utf8proc_charwidth(static_cast<utf8proc_int32_t>(c.code))));
    }
    // The text is cut before the first character that would overflow. For "ab" in 1 column this
    // gives "a". Zero-width escapes before that point are kept.
    if (width + w > columns) return text.substr(0, at);
    width += w;
    at = next;
  }
  return text;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    Utf8Char c = decode_utf8(text, start);
    if (!is_white_space(c.code)) break;
    start += c.size;
  }
  // start always lands on a character boundary, because it advances by decoded sizes.
  text.remove_prefix(start);
  return text.substr(0, end_without_white_space(text));
}

std::string_view trim_end_white_space(std::string_view text) {
  return text.substr(0, end_without_white_space(text));
}

}  // namespace zelk
