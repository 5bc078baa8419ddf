// The HTML and plain-text converters: html_to_text gives trimmed text with at
// most one empty line in a row and no tags it knows; text_to_html gives HTML
// that html_to_text turns back into the text.
#include "fuzz.hpp"

#include "text.hpp"

using namespace zelk;
using zelk::fuzz::check;

namespace {

// What html_to_text(text_to_html(text)) gives: CRLF as LF, white space trimmed,
// at most two line feeds in a row.
std::string expected_round_trip(std::string_view text) {
  std::string lf;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  std::string_view trimmed = trim_white_space(lf);
  std::string out;
  int line_feeds = 0;
  for (char c : trimmed) {
    line_feeds = c == '\n' ? line_feeds + 1 : 0;
    if (line_feeds <= 2) out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  std::string_view input = fuzz::as_text(data, size);

  std::string text = html_to_text(input);
  check(trim_white_space(text) == text, "html_to_text trims white space", text);
  check(text.find("\n\n\n") == std::string::npos, "html_to_text keeps at most one empty line", text);
  check(text.size() <= input.size(), "html_to_text never lengthens", text);
  if (fuzz::is_utf8(input)) check(fuzz::is_utf8(text), "html_to_text of UTF-8 is UTF-8", text, input);

  std::string html = text_to_html(input);
  for (char c : {'<', '>'}) {
    // Every "<" and ">" of the HTML belongs to a <br>.
    for (std::size_t at = html.find(c); at != std::string::npos; at = html.find(c, at + 1)) {
      std::size_t start = c == '<' ? at : at - 3;
      check(at >= (c == '<' ? 0u : 3u) && html.compare(start, 4, "<br>") == 0, "text_to_html escapes < and >", html);
    }
  }
  check(html.find('\n') == std::string::npos, "text_to_html leaves no line feed", html);
  std::string back = html_to_text(html);
  std::string want = expected_round_trip(input);
  check(back == want, "html_to_text undoes text_to_html", back, want);
  return 0;
}
