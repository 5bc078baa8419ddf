#include "text.hpp"

#include "ascii.hpp"

#include <algorithm>

namespace zelk {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    std::size_t found = text.find(from, start);
    if (found == std::string::npos) break;
    out.append(text, start, found - start);
    out += to;
    start = found + from.size();
  }
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

// The name of a tag from the text between "<" and ">": trailing slashes and
// surrounding white space removed, ASCII letters in lower case, first word.
std::string tag_name(std::string_view tag) {
  while (!tag.empty() && tag.back() == '/') tag.remove_suffix(1);
  tag = trim_white_space(tag);
  std::size_t end = 0;
  while (end < tag.size()) {
    Utf8Char c = decode_utf8(tag, end);
    if (is_white_space(c.code)) break;
    end += c.size;
  }
  return ascii_lower(tag.substr(0, end));
}

// A field as display text: a non-empty string, an identity's display name, or
// the compact JSON of any other non-null value.
}  // namespace

// --- Colours -----------------------------------------------------------------

std::string styled(bool color, std::string_view code, std::string_view text) {
  if (!color) return std::string(text);
  std::string out;
  out.reserve(text.size() + code.size() + 7);
  out += "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

std::string dim(bool color, std::string_view text) { return styled(color, "2", text); }

std::string green(bool color, std::string_view text) { return styled(color, "32", text); }

std::string status_colour(bool color, std::string_view status) {
  std::string_view code = "33";
  if (status == "succeeded") {
    code = "32";
  } else if (status.find("failed") != std::string_view::npos || status.find("canceled") != std::string_view::npos) {
    code = "31";
  }
  return styled(color, code, status);
}

std::string dim_or(bool color, std::string_view text, std::string_view placeholder) {
  if (!text.empty()) return std::string(text);
  return dim(color, placeholder);
}

std::string limit_note(bool color) { return dim(color, "\nThe newest 100; there may be more."); }

namespace {

// The length of the colour sequence (ESC "[" digits, ";" or ":", "m") at `at`,
// 0 when there is none.
std::size_t colour_length(std::string_view text, std::size_t at) {
  if (at + 2 >= text.size() || text[at] != '\x1b' || text[at + 1] != '[') return 0;
  std::size_t i = at + 2;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == ';' || text[i] == ':')) ++i;
  return i < text.size() && text[i] == 'm' ? i + 1 - at : 0;
}

}  // namespace

std::string strip_styles(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (std::size_t length = colour_length(text, at)) {
      at += length;
      continue;
    }
    out += text[at++];
  }
  return out;
}

// --- Text from outside, made safe for a terminal -----------------------------

namespace {

enum class Shape { line, body };
// What happens to a colour sequence (ESC "[" digits, ";" or ":", "m").
enum class Colours { escape, keep, drop };

bool needs_escape(char32_t c, Shape shape) {
  if (c < 0x20) return shape == Shape::line || (c != '\n' && c != '\t');
  if (c == 0x7F || (c >= 0x80 && c <= 0x9F)) return true;
  // Line and paragraph separators, the bidi marks, embeddings, overrides and isolates.
  return c == 0x2028 || c == 0x2029 || c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Counts what would be written, for making a text large enough beforehand.
struct Counter {
  std::size_t size = 0;
  Counter& operator+=(std::string_view bytes) {
    size += bytes.size();
    return *this;
  }
  Counter& operator+=(char) {
    ++size;
    return *this;
  }
};

template <class Out>
void append_escape(Out& out, char32_t c) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
}

bool plain_ascii(unsigned char b) { return b >= 0x20 && b < 0x7F; }

// Writes the text made safe to `out` (a text, or a Counter). `kept_colour`,
// when given, tells whether a colour sequence was kept; `line_feed_follows`:
// the text is shown followed by a line feed.
template <class Out>
void write_safe(Out& out, std::string_view text, Shape shape, Colours colours, bool* kept_colour,
                bool line_feed_follows) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t run = at;
    while (run < text.size() && plain_ascii(static_cast<unsigned char>(text[run]))) ++run;
    out += text.substr(at, run - at);
    at = run;
    if (at == text.size()) break;
    if (colours != Colours::escape) {
      if (std::size_t length = colour_length(text, at)) {
        if (colours == Colours::keep) {
          out += text.substr(at, length);
          if (kept_colour) *kept_colour = true;
        }
        at += length;
        continue;
      }
    }
    // A carriage return right before a line feed cannot rewrite the line,
    // nor can one that ends a text shown followed by a line feed.
    if (shape == Shape::body && text[at] == '\r' &&
        (at + 1 < text.size() ? text[at + 1] == '\n' : line_feed_follows)) {
      out += '\r';
      ++at;
      continue;
    }
    Utf8Char c = decode_utf8(text, at);
    if (needs_escape(c.code, shape)) append_escape(out, c.code);
    else if (c.code == 0xFFFD) out += "\uFFFD";
    else out += text.substr(at, c.size);
    at += c.size;
  }
}

std::string make_safe(std::string_view text, Shape shape, Colours colours, bool* kept_colour = nullptr) {
  std::string out;
  out.reserve(text.size());
  write_safe(out, text, shape, colours, kept_colour, false);
  return out;
}

constexpr std::string_view kReset = "\x1b[0m";

// A build log made safe (see append_safe_log), written to `out`.
template <class Out>
void write_safe_log(Out& out, std::string_view text, bool color, bool line_feed_follows) {
  bool kept_colour = false;
  write_safe(out, text, Shape::body, color ? Colours::keep : Colours::drop, &kept_colour, line_feed_follows);
  // Whatever state the log's own colours left (hidden text, say), the lines after it show.
  if (kept_colour) out += kReset;
}

}  // namespace

std::string safe_line(std::string_view text) { return make_safe(text, Shape::line, Colours::escape); }

std::string safe_text(std::string_view text) { return make_safe(text, Shape::body, Colours::escape); }

std::size_t safe_log_size(std::string_view text, bool color, bool line_feed_follows) {
  Counter counter;
  write_safe_log(counter, text, color, line_feed_follows);
  return counter.size;
}

void append_safe_log(std::string& out, std::string_view text, bool color, bool line_feed_follows) {
  write_safe_log(out, text, color, line_feed_follows);
}

// --- Tables ------------------------------------------------------------------

std::string table_rule(std::span<const std::size_t> widths, std::string_view left, std::string_view middle,
                       std::string_view right) {
  std::string line(left);
  for (std::size_t column = 0; column < widths.size(); ++column) {
    if (column > 0) line += middle;
    for (std::size_t i = 0; i < widths[column] + 2; ++i) line += "─";
  }
  line += right;
  return line;
}

std::string table_row(std::span<const std::size_t> widths, std::vector<std::string> cells) {
  std::size_t columns = std::min(widths.size(), cells.size());
  std::string line = "│";
  for (std::size_t column = 0; column < columns; ++column) {
    if (column > 0) line += "│";
    const std::string& cell = cells[column];
    std::size_t width = display_width(cell);
    line += ' ';
    line += cell;
    if (width < widths[column]) line.append(widths[column] - width, ' ');
    line += ' ';
  }
  line += "│";
  return line;
}

std::string render_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  auto safe_cells = [](const std::vector<std::string>& cells) {
    std::vector<std::string> safe;
    safe.reserve(cells.size());
    for (const auto& cell : cells) safe.push_back(make_safe(cell, Shape::line, Colours::keep));
    return safe;
  };
  std::vector<std::string> header_cells = safe_cells(headers);
  std::vector<std::vector<std::string>> row_cells;
  row_cells.reserve(rows.size());
  for (const auto& row : rows) row_cells.push_back(safe_cells(row));

  std::vector<std::size_t> widths;
  widths.reserve(header_cells.size());
  for (std::size_t column = 0; column < header_cells.size(); ++column) {
    std::size_t width = display_width(header_cells[column]);
    for (const auto& row : row_cells) {
      if (column < row.size()) width = std::max(width, display_width(row[column]));
    }
    widths.push_back(width);
  }
  std::string table = table_rule(widths, "┌", "┬", "┐");
  table += '\n';
  table += table_row(widths, std::move(header_cells));
  table += '\n';
  table += table_rule(widths, "├", "┼", "┤");
  for (auto& row : row_cells) {
    table += '\n';
    table += table_row(widths, std::move(row));
  }
  table += '\n';
  table += table_rule(widths, "└", "┴", "┘");
  return table;
}

std::string work_item_table(std::span<const WorkItemRow> items) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(items.size());
  for (const auto& item : items) {
    rows.push_back({"#" + std::to_string(item.id), safe_line(item.type.value_or("?")),
                    safe_line(item.title.value_or("?")), safe_line(item.state.value_or("?"))});
  }
  return render_table({"ID", "Type", "Title", "State"}, rows);
}

// --- HTML and plain text -----------------------------------------------------

std::string html_to_text(std::string_view html) {
  // Tags.
  std::string text;
  text.reserve(html.size());
  std::string_view rest = html;
  while (true) {
    std::size_t open = rest.find('<');
    if (open == std::string_view::npos) {
      text += rest;
      break;
    }
    std::size_t close = rest.find('>', open + 1);
    if (close == std::string_view::npos) {
      // No ">" after this "<", so none after any later one: the rest is text.
      text += rest;
      break;
    }
    if (close == open + 1) {
      // No tag here: the "<" stays in the text.
      text += rest.substr(0, open + 1);
      rest.remove_prefix(open + 1);
      continue;
    }
    text += rest.substr(0, open);
    std::string name = tag_name(rest.substr(open + 1, close - open - 1));
    if (name == "br" || name == "/p" || name == "/div" || name == "/li") {
      text += '\n';
    } else if (name == "li") {
      text += "- ";
    }
    rest.remove_prefix(close + 1);
  }

  // Entities, "&amp;" last so that an escaped entity stays escaped once.
  replace_all(text, "&nbsp;", " ");
  replace_all(text, "&lt;", "<");
  replace_all(text, "&gt;", ">");
  replace_all(text, "&quot;", "\"");
  replace_all(text, "&#39;", "'");
  replace_all(text, "&amp;", "&");

  // White space at the ends, then at most two line feeds in a row.
  std::string_view trimmed = trim_white_space(text);
  std::string out;
  out.reserve(trimmed.size());
  int line_feeds = 0;
  for (char c : trimmed) {
    if (c == '\n') {
      if (++line_feeds > 2) continue;
    } else {
      line_feeds = 0;
    }
    out += c;
  }
  return out;
}

std::string text_to_html(std::string_view text) {
  std::string html(text);
  replace_all(html, "&", "&amp;");
  replace_all(html, "<", "&lt;");
  replace_all(html, ">", "&gt;");
  replace_all(html, "\r\n", "\n");
  replace_all(html, "\n", "<br>");
  return html;
}

TruncatedText truncate_chars(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  std::size_t cut = text.size();  // byte offset after the first `limit` characters
  for (std::size_t at = 0; at < text.size();) {
    if (count == limit) cut = at;
    at += decode_utf8(text, at).size;
    ++count;
  }
  if (count <= limit) return TruncatedText{std::string(text), false};
  std::string_view kept = text.substr(0, cut);
  kept = trim_end_white_space(kept);
  return TruncatedText{std::string(kept) + "…", true};
}

}  // namespace zelk
