#include "text.hpp"

#include "ado/records.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace zelk {

namespace {

struct Decoded {
  char32_t code;      // U+FFFD for a byte that starts no valid sequence
  std::size_t size;   // bytes taken, at least 1
};

// The character at a byte offset; a malformed byte counts as one character.
Decoded decode_at(std::string_view text, std::size_t at) {
  utf8proc_int32_t code = 0;
  auto size = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                               static_cast<utf8proc_ssize_t>(text.size() - at), &code);
  if (size <= 0) return {0xFFFD, 1};
  return {static_cast<char32_t>(code), static_cast<std::size_t>(size)};
}

// The byte offset just after the last character of `text` that is not white
// space (0 when all is white space).
std::size_t end_without_white_space(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    Decoded c = decode_at(text, at);
    at += c.size;
    if (!is_white_space(c.code)) end = at;
  }
  return end;
}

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

// The length of an escape sequence starting at `at` (an ESC byte).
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

// The name of a tag from the text between "<" and ">": trailing slashes and
// surrounding white space removed, ASCII letters in lower case, first word.
std::string tag_name(std::string_view tag) {
  while (!tag.empty() && tag.back() == '/') tag.remove_suffix(1);
  tag = trim_white_space(tag);
  std::size_t end = 0;
  while (end < tag.size()) {
    Decoded c = decode_at(tag, end);
    if (is_white_space(c.code)) break;
    end += c.size;
  }
  std::string name(tag.substr(0, end));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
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

std::string strip_styles(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// --- Width and white space ---------------------------------------------------

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '\x1b') {
      at += escape_length(text, at);
      continue;
    }
    Decoded c = decode_at(text, at);
    at += c.size;
    width += static_cast<std::size_t>(std::max(0, utf8proc_charwidth(static_cast<utf8proc_int32_t>(c.code))));
  }
  return width;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    Decoded c = decode_at(text, start);
    if (!is_white_space(c.code)) break;
    start += c.size;
  }
  text.remove_prefix(start);
  return text.substr(0, end_without_white_space(text));
}

std::string_view trim_end_white_space(std::string_view text) {
  return text.substr(0, end_without_white_space(text));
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
  std::vector<std::size_t> widths;
  widths.reserve(headers.size());
  for (std::size_t column = 0; column < headers.size(); ++column) {
    std::size_t width = display_width(headers[column]);
    for (const auto& row : rows) {
      if (column < row.size()) width = std::max(width, display_width(row[column]));
    }
    widths.push_back(width);
  }
  std::string table = table_rule(widths, "┌", "┬", "┐");
  table += '\n';
  table += table_row(widths, headers);
  table += '\n';
  table += table_rule(widths, "├", "┼", "┤");
  for (const auto& row : rows) {
    table += '\n';
    table += table_row(widths, row);
  }
  table += '\n';
  table += table_rule(widths, "└", "┴", "┘");
  return table;
}

std::string work_item_table(std::span<const WorkItemRow> items) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(items.size());
  for (const auto& item : items) {
    rows.push_back({"#" + std::to_string(item.id), item.type.value_or("?"), item.title.value_or("?"),
                    item.state.value_or("?")});
  }
  return render_table({"ID", "Type", "Title", "State"}, rows);
}

// --- HTML and plain text -----------------------------------------------------

std::vector<TextSection> description_sections(const Json& fields) {
  static constexpr std::pair<const char*, const char*> kSections[] = {
      {"System.Description", "Description"},
      {"Microsoft.VSTS.Common.AcceptanceCriteria", "Acceptance Criteria"},
      {"Microsoft.VSTS.TCM.ReproSteps", "Repro Steps"},
  };
  std::vector<TextSection> sections;
  if (!fields.is_object()) return sections;
  for (const auto& [field, label] : kSections) {
    auto html = display_value(json_member(fields, field));
    if (!html) continue;
    std::string text = html_to_text(*html);
    if (!text.empty()) sections.push_back(TextSection{label, std::move(text)});
  }
  return sections;
}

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
    if (close == std::string_view::npos || close == open + 1) {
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
    at += decode_at(text, at).size;
    ++count;
  }
  if (count <= limit) return TruncatedText{std::string(text), false};
  std::string_view kept = text.substr(0, cut);
  kept = kept.substr(0, end_without_white_space(kept));
  return TruncatedText{std::string(kept) + "…", true};
}

}  // namespace zelk
