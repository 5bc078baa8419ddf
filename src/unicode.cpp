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
    if (!is_white_space(c.code)) end = at;
  }
  return end;
}

// The length of an escape sequence starting at `at` (an ESC byte): a control
// sequence, an operating system command, or ESC and one more byte.
std::size_t escape_length(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  if (i >= text.size()) return 1;
  if (text[i] == '[') {
    // Control sequence: parameter and intermediate bytes, then a final byte.
    ++i;
    while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 &&
           static_cast<unsigned char>(text[i]) <= 0x3F)
      ++i;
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
    return i - at;
  }
  return 2;
}

}  // namespace

void append_utf8(std::string& out, char32_t code) {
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

Utf8Char decode_utf8(std::string_view text, std::size_t at) {
  const auto first = static_cast<unsigned char>(text[at]);
  if (first < 0x80) return {first, 1};
  utf8proc_int32_t code = 0;
  auto size = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                               static_cast<utf8proc_ssize_t>(text.size() - at), &code);
  if (size <= 0) return {0xFFFD, 1};
  return {static_cast<char32_t>(code), static_cast<std::size_t>(size)};
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t at = 0; at < text.size();) {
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
  text.remove_prefix(start);
  return text.substr(0, end_without_white_space(text));
}

std::string_view trim_end_white_space(std::string_view text) {
  return text.substr(0, end_without_white_space(text));
}

}  // namespace zelk
