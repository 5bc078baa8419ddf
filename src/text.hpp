// Text helpers for the human output: colours, terminal-safe text, framed tables,
// HTML and plain-text conversion, and cutting long texts. All are pure
// functions of their arguments and may be called from any thread.
#pragma once

#include "json.hpp"
#include "unicode.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// --- Colours -----------------------------------------------------------------

// With colour on: ESC "[" code "m", the text, ESC "[0m"; otherwise the text
// unchanged. Codes: "1" bold, "2" dim, "31" red, "32" green, "33" yellow.
std::string styled(bool color, std::string_view code, std::string_view text);
std::string dim(bool color, std::string_view text);
std::string green(bool color, std::string_view text);
// Green for exactly "succeeded", red for a text containing "failed" or
// "canceled", yellow for anything else (case counts).
std::string status_colour(bool color, std::string_view status);
// The text when it is not empty (never coloured), else the placeholder dimmed.
std::string dim_or(bool color, std::string_view text, std::string_view placeholder);
// "\nThe newest 100; there may be more.", dimmed as a whole.
std::string limit_note(bool color);
// Removes terminal style sequences (ESC "[" digits, ";" or ":", "m") from a
// text: the ones a build log loses when colour is off (append_safe_log).
std::string strip_styles(std::string_view text);

// --- Text from outside, made safe for a terminal -----------------------------
//
// A text from the service, git or a file may hold characters that drive a
// terminal. Before such a text is shown to a person, each of these is written
// as the escape JSON uses for it ("\n", "\t", "\r", "\b", "\f", otherwise "\u"
// and four lower-case hex digits): C0 controls, DEL, C1 controls (U+0080 to
// U+009F), the line and paragraph separators (U+2028, U+2029), the bidi marks
// (U+200E, U+200F, U+061C) and the bidirectional embedding, override and
// isolate characters (U+202A to U+202E, U+2066 to U+2069). A byte that starts
// no valid UTF-8 sequence becomes U+FFFD. JSON output goes through safe_text
// only on its way to a terminal: the escapes are JSON's, so it still reads as
// the same value.

// For one-line places (titles, names, table cells): line feed, tab and
// carriage return are escaped too.
std::string safe_line(std::string_view text);
// For multi-line bodies (descriptions, comments, diffs, messages): line feeds
// and tabs stay, and so does a carriage return right before a line feed.
std::string safe_text(std::string_view text);
// For build logs: as safe_text, and their colour sequences (ESC "[" digits,
// ";" or ":", "m") stay when colour is on and are removed when it is off. A
// log that kept colour sequences ends with a reset (ESC "[0m"). The log is
// written at the end of `out`; safe_log_size tells the number of bytes that
// writes, so that a text can be made large enough for its logs beforehand and
// is never copied while it grows (a log may be large, and a control byte is
// shown as six bytes). With `line_feed_follows` the log is shown followed by
// a line feed, so a carriage return at its very end stays, as one right
// before a line feed does.
std::size_t safe_log_size(std::string_view text, bool color, bool line_feed_follows);
void append_safe_log(std::string& out, std::string_view text, bool color, bool line_feed_follows);

// --- Tables ------------------------------------------------------------------

// The left character, then per column "─" repeated width + 2 times, joined by
// the middle character, then the right character.
std::string table_rule(std::span<const std::size_t> widths, std::string_view left, std::string_view middle,
                       std::string_view right);
// "│ cell │ cell │", each cell padded with blanks to its column's width; cells
// beyond the widths are left out. The cells are written as given.
std::string table_row(std::span<const std::size_t> widths, std::vector<std::string> cells);
// The framed table: top rule, header row, rule, one line per row, bottom
// rule, joined by "\n" with no final line end. Every header and cell is made
// safe as by safe_line, except that colour sequences stay, so that cells
// coloured by the caller line up with the rest. Expects at least one header
// and one row, each row with a cell per header.
std::string render_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows);

// What the work-item table shows of one work item.
struct WorkItemRow {
  std::uint64_t id = 0;
  std::optional<std::string> title;
  std::optional<std::string> type;
  std::optional<std::string> state;
};

// The table with the headers ID, Type, Title, State: "#" and the id, then the
// texts made safe by safe_line, an absent one shown as "?". Expects at least one item.
std::string work_item_table(std::span<const WorkItemRow> items);

// The same for any list of records with the members id, title, type, state.
template <class T>
concept WorkItemFields = requires(const T& item) {
  { item.id } -> std::convertible_to<std::uint64_t>;
  { item.title } -> std::convertible_to<std::optional<std::string>>;
  { item.type } -> std::convertible_to<std::optional<std::string>>;
  { item.state } -> std::convertible_to<std::optional<std::string>>;
};

template <std::ranges::input_range Items>
  requires WorkItemFields<std::ranges::range_value_t<Items>> &&
           (!std::same_as<std::ranges::range_value_t<Items>, WorkItemRow>)
std::string work_item_table(const Items& items) {
  std::vector<WorkItemRow> rows;
  for (const auto& item : items) rows.push_back(WorkItemRow{item.id, item.title, item.type, item.state});
  return work_item_table(std::span<const WorkItemRow>(rows));
}

// --- HTML and plain text -----------------------------------------------------

// Plain text of an HTML text: line ends for br and the ends of p, div and li,
// "- " for li, every other tag removed, six entities decoded, white space
// trimmed, at most one empty line in a row.
std::string html_to_text(std::string_view html);

// HTML of a plain text: &, < and > escaped, line ends (LF or CRLF) as <br>.
std::string text_to_html(std::string_view text);

struct TruncatedText {
  std::string text;
  bool truncated = false;
};

// The text when it has at most `limit` characters; otherwise its first `limit`
// characters without trailing white space, followed by "…".
TruncatedText truncate_chars(std::string_view text, std::size_t limit);

}  // namespace zelk
