/*
 * Checks the terminal-text helpers: SGR styling that applies only when colour is on, display-width
 * counting, framed box-drawing tables, escaping of characters that could drive a terminal,
 * conversion between HTML and text, and truncation by characters. The kHostile table drives the
 * escaping tests, and for each case it gives the expected one-line form and the expected
 * multi-line form. raw_control checks the output on its own terms by scanning it for anything
 * still able to act on a terminal. appended_log checks that append_safe_log writes exactly the
 * number of bytes that safe_log_size predicts.
 */
#include "text.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace zelk {
namespace {

// Styling wraps the text in "ESC[<code>m" and a full reset "ESC[0m", even when the text is empty
// or already styled, so nested styles end with two resets. With colour off, every helper returns
// the text unchanged, and limit_note keeps its leading newline either way.
TEST(TextColourTest, ColourOnWrapsAndColourOffLeavesTheText) {
  EXPECT_EQ(styled(true, "1", "bold"), "\x1b[1mbold\x1b[0m");
  EXPECT_EQ(styled(true, "2", ""), "\x1b[2m\x1b[0m");
  EXPECT_EQ(styled(true, "32", "\x1b[1mx\x1b[0m"), "\x1b[32m\x1b[1mx\x1b[0m\x1b[0m");
  EXPECT_EQ(dim(true, "note"), "\x1b[2mnote\x1b[0m");
  EXPECT_EQ(green(true, "ok"), "\x1b[32mok\x1b[0m");
  EXPECT_EQ(limit_note(true), "\x1b[2m\nThe newest 100; there may be more.\x1b[0m");

  EXPECT_EQ(styled(false, "1", "bold"), "bold");
  EXPECT_EQ(dim(false, "note"), "note");
  EXPECT_EQ(green(false, "ok"), "ok");
  EXPECT_EQ(status_colour(false, "failed"), "failed");
  EXPECT_EQ(dim_or(false, "", "none"), "none");
  EXPECT_EQ(limit_note(false), "\nThe newest 100; there may be more.");
}

// Only the exact lower-case status words get green (32) or red (31). Any other spelling, such as
// "Succeeded" or "cancelled", and the empty string fall back to yellow (33). The expected string
// is rebuilt from each code, so a failure names the status.
TEST(TextColourTest, StatusColours) {
  struct Case {
    const char* status;
    const char* code;
  } cases[] = {
      {"succeeded", "32"},         {"failed", "31"},     {"canceled", "31"},
      {"partiallyfailed", "31"},   {"wascanceledearly", "31"},
      {"Succeeded", "33"},         {"partiallySucceeded", "33"},
      {"cancelled", "33"},         {"Failed", "33"},     {"inProgress", "33"},
      {"", "33"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_colour(true, c.status), std::string("\x1b[") + c.code + "m" + c.status + "\x1b[0m") << c.status;
  }
}

// A non-empty value comes back untouched even with colour on; only the placeholder shown for an
// empty value is dimmed.
TEST(TextColourTest, DimOrDimsOnlyThePlaceholder) {
  EXPECT_EQ(dim_or(true, "value", "none"), "value");
  EXPECT_EQ(dim_or(true, "", "none"), "\x1b[2mnone\x1b[0m");
  EXPECT_EQ(dim_or(false, "value", "none"), "value");
}

// Width counts terminal columns, not bytes. CSI and OSC sequences add nothing, including a
// hyperlink that ends with ESC backslash. Wide and fullwidth characters count two each, a
// combining accent counts zero, and a byte that is not valid UTF-8 counts one.
TEST(TextWidthTest, DisplayWidth) {
  struct Case {
    const char* text;
    std::size_t width;
  } cases[] = {
      {"", 0},
      {"Task", 4},
      {"\x1b[32mdone\x1b[0m", 4},
      {"\x1b[1;31mX\x1b[0m", 1},
      {"\x1b]8;;https://example.com\x1b\\link\x1b]8;;\x1b\\", 4},
      {"日本語", 6},
      {"ｆｕｌｌ", 8},
      {"e\xCC\x81", 1},   // e and a combining acute accent
      {"naïve", 5},
      {"a\xFF" "b", 3},   // a malformed byte counts as one column
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_width(c.text), c.width) << c.text;
  }
}

// Characters with the White_Space property are stripped from both ends only, NEL, no-break space
// and ideographic space included. White space inside the text stays, and a text made only of white
// space becomes empty.
TEST(TextWidthTest, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space(" \t\n\v\f\r\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x y\u3000 "),
            "x y");
  // Zero-width space and the byte-order mark are not White_Space.
  EXPECT_EQ(trim_white_space("\u200bx\ufeff"), "\u200bx\ufeff");
  EXPECT_EQ(trim_white_space(" \u00a0 "), "");
}

// Each cell gets one space of padding on each side, so a column is two bars wider than its widest
// cell: "Type" (4 columns) gives a rule of 6 bars.
TEST(TextTableTest, DrawsTheFramedTable) {
  EXPECT_EQ(render_table({"ID", "Type"}, {{"#7", "Task"}}),
            "┌────┬──────┐\n"
            "│ ID │ Type │\n"
            "├────┼──────┤\n"
            "│ #7 │ Task │\n"
            "└────┴──────┘");
}

// Padding follows display width: "日本" counts 4 columns and the coloured "failed" counts 6, so the
// padding after it is computed from its visible text. A row with more cells than headers drops the
// extra cells, and "longer name" (11) makes the first column 13 bars wide.
TEST(TextTableTest, WidthsFollowTheWidestCell) {
  std::string coloured = status_colour(true, "failed");
  EXPECT_EQ(render_table({"Name", "State"}, {{"日本", coloured}, {"a", "succeeded"}, {"longer name", "x", "extra"}}),
            "┌─────────────┬───────────┐\n"
            "│ Name        │ State     │\n"
            "├─────────────┼───────────┤\n"
            "│ 日本        │ " + coloured + "    │\n"
            "│ a           │ succeeded │\n"
            "│ longer name │ x         │\n"
            "└─────────────┴───────────┘");
}

// Texts that try to drive a terminal, each with what a one-line place and a
// multi-line body show of it.
struct HostileText {
  // Label shown with a failing expectation.
  const char* what;
  // The input as it might arrive from the service or a log.
  std::string raw;
  // Expected safe_line output, where tab, line feed and carriage return are escaped too.
  std::string line;
  // Expected safe_text output, which keeps tab, line feed and a carriage return directly before a
  // line feed, as the "CR before CRLF" case shows.
  std::string body;
};

const HostileText kHostile[] = {
    {"window title", "\x1b]0;pwned\a", "\\u001b]0;pwned\\u0007", "\\u001b]0;pwned\\u0007"},
    {"clear screen", "\x1b[2Jx", "\\u001b[2Jx", "\\u001b[2Jx"},
    {"clipboard", "\x1b]52;c;cHduZWQ=\x1b\\", "\\u001b]52;c;cHduZWQ=\\u001b\\", "\\u001b]52;c;cHduZWQ=\\u001b\\"},
    {"colour", "\x1b[31mred\x1b[0m", "\\u001b[31mred\\u001b[0m", "\\u001b[31mred\\u001b[0m"},
    {"bare CR", "safe\rEVIL", "safe\\rEVIL", "safe\\rEVIL"},
    {"CRLF", "one\r\ntwo", "one\\r\\ntwo", "one\r\ntwo"},
    {"CR before CRLF", "a\r\r\nb", "a\\r\\r\\nb", "a\\r\r\nb"},
    {"C1 CSI", "\u009b2J", "\\u009b2J", "\\u009b2J"},
    {"next line", "a\u0085b", "a\\u0085b", "a\\u0085b"},
    {"tab and newline", "a\tb\nc", "a\\tb\\nc", "a\tb\nc"},
    {"other C0", std::string("n\0u\bl\fl\x01", 8), "n\\u0000u\\bl\\fl\\u0001", "n\\u0000u\\bl\\fl\\u0001"},
    {"bidi override", "\u202eexe.txt", "\\u202eexe.txt", "\\u202eexe.txt"},
    {"bidi isolates", "\u2066a\u2069\u202a", "\\u2066a\\u2069\\u202a", "\\u2066a\\u2069\\u202a"},
    {"DEL", "x\x7fy", "x\\u007fy", "x\\u007fy"},
    {"raw C1 byte", "a\x9b" "2J", "a\ufffd2J", "a\ufffd2J"},
    {"line separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c", "a\\u2028b\\u2029c"},
    {"bidi marks", "\u200e\u200f\u061c", "\\u200e\\u200f\\u061c", "\\u200e\\u200f\\u061c"},
    {"plain", "日本 naïve \u200d é", "日本 naïve \u200d é", "日本 naïve \u200d é"},
};

// The first character that could drive a terminal: a C0 control other than
// those allowed (an allowed CR only right before a line feed), DEL, a C1
// control, a line or paragraph separator, a bidi control or a malformed byte.
std::optional<std::string> raw_control(std::string_view text, std::string_view allowed) {
  // Steps by decoded character size, so a multibyte character is tested as one code point.
  for (std::size_t at = 0; at < text.size();) {
    Utf8Char c = decode_utf8(text, at);
    // The allowed list only matters for codes below 0x20, since the test below consults it only
    // there. A carriage return passes only when the very next byte is a line feed.
    bool allowed_c0 = allowed.find(static_cast<char>(c.code)) != std::string_view::npos &&
                      (c.code != '\r' || text.substr(at + 1, 1) == "\n");
    // A U+FFFD decoded from a single byte marks malformed input, while a real U+FFFD written in
    // three bytes is accepted; that is why the escaped "raw C1 byte" output passes. The offending
    // character's bytes are returned, and nullopt means none was found.
    bool bad = (c.code < 0x20 && !allowed_c0) || (c.code >= 0x7F && c.code <= 0x9F) ||
               (c.code >= 0x202A && c.code <= 0x202E) || (c.code >= 0x2066 && c.code <= 0x2069) ||
               c.code == 0x2028 || c.code == 0x2029 || c.code == 0x200E || c.code == 0x200F || c.code == 0x061C ||
               (c.code == 0xFFFD && c.size == 1);
    if (bad) return std::string(text.substr(at, c.size));
    at += c.size;
  }
  return std::nullopt;
}

// A build log as the program writes it: appended to a text that already
// holds something, in exactly the size told beforehand.
std::string appended_log(std::string_view log, bool color, bool line_feed_follows = false) {
  // The 5-byte "head " prefix checks that the writer appends rather than overwrites. The size
  // check subtracts it, so the bytes added must equal safe_log_size exactly.
  std::string out = "head ";
  append_safe_log(out, log, color, line_feed_follows);
  EXPECT_EQ(out.size(), 5 + safe_log_size(log, color, line_feed_follows)) << log;
  return out.substr(5);
}

// A log written with colour off drops SGR sequences, which is why the colour case expects just
// "red". raw_control then allows nothing in a line and only LF, tab and CR-before-LF in a body,
// and escaping a second time must change nothing.
TEST(TextSafeTest, ControlsBecomeVisibleEscapes) {
  for (const auto& c : kHostile) {
    EXPECT_EQ(safe_line(c.raw), c.line) << c.what;
    EXPECT_EQ(safe_text(c.raw), c.body) << c.what;
    EXPECT_EQ(appended_log(c.raw, false), c.body.find("[31m") != std::string::npos ? "red" : c.body) << c.what;
    EXPECT_FALSE(raw_control(safe_line(c.raw), ""));
    EXPECT_FALSE(raw_control(safe_text(c.raw), "\n\t\r"));
    // Made safe once is made safe for good.
    EXPECT_EQ(safe_line(safe_line(c.raw)), safe_line(c.raw)) << c.what;
    EXPECT_EQ(safe_text(safe_text(c.raw)), safe_text(c.raw)) << c.what;
  }
}

// With colour on, SGR sequences survive, including colon-separated parameters and the bare
// "ESC[m". Screen, cursor and OSC sequences are escaped, and a reset is appended because a colour
// sequence appeared. With colour off, SGR sequences are removed and everything else is escaped the
// same way; CRLF stays in both cases.
TEST(TextSafeTest, LogsKeepOnlyColourSequencesWhenColourIsOn) {
  const std::string log = "\x1b[1;32mok\x1b[0m \x1b[38:2::1:2:3mx\x1b[m\r\n\x1b[2J\x1b]0;t\a\x1b[?25l";
  EXPECT_EQ(appended_log(log, true),
            "\x1b[1;32mok\x1b[0m \x1b[38:2::1:2:3mx\x1b[m\r\n\\u001b[2J\\u001b]0;t\\u0007\\u001b[?25l\x1b[0m");
  EXPECT_EQ(appended_log(log, false), "ok x\r\n\\u001b[2J\\u001b]0;t\\u0007\\u001b[?25l");
  // A log that leaves a colour on (here: hidden text) ends with a reset, so
  // the lines after it show; one without colour sequences stays as it is.
  EXPECT_EQ(appended_log("a\x1b[8mhidden", true), "a\x1b[8mhidden\x1b[0m");
  EXPECT_EQ(appended_log("plain\r\n", true), "plain\r\n");
}

// Shown followed by a line feed, a carriage return at a log's very end stays
// (one anywhere else is still escaped); elsewhere the log is written the same.
TEST(TextSafeTest, AppendedLogsKeepACarriageReturnBeforeALineFeed) {
  // No hostile case ends in a carriage return, so setting line_feed_follows must change none of
  // them.
  for (const auto& c : kHostile) {
    for (bool color : {false, true}) {
      EXPECT_EQ(appended_log(c.raw, color, true), appended_log(c.raw, color, false)) << c.what;
    }
  }
  // The trailing carriage return is kept only when the caller says a line feed follows.
  EXPECT_EQ(appended_log("50%\r", false, true), "50%\r");
  EXPECT_EQ(appended_log("50%\r", false, false), "50%\\r");
  // Only the last carriage return is kept: the one before it is followed by another CR, not by a
  // line feed.
  EXPECT_EQ(appended_log("a\rb\r\r", false, true), "a\\rb\\r\r");
  // With colour on, the closing reset goes after the kept carriage return.
  EXPECT_EQ(appended_log("\x1b[31mred\r", true, true), "\x1b[31mred\r\x1b[0m");
  EXPECT_EQ(appended_log("\x1b[31mred\r", false, true), "red\r");
}

// Style stripping removes exactly the sequences that a log loses with colour off.
TEST(TextSafeTest, StripStylesRemovesWhatLogsDropWithoutColour) {
  // Complete SGR sequences are removed. An "ESC[" that never reaches its "m", one cut off at the
  // end, and non-SGR sequences stay. Cases whose result still holds ESC are not compared with the
  // log writer, because the writer escapes those sequences instead.
  const std::pair<const char*, const char*> cases[] = {
      {"\x1b[1;32mok\x1b[0m done", "ok done"},
      {"\x1b[38:2::1:2:3mx\x1b[m", "x"},
      {"a\x1b[mb", "ab"},
      {"keep \x1b[ this", "keep \x1b[ this"},
      {"cut \x1b[31", "cut \x1b[31"},
      {"\x1b[2J\x1b[?25l", "\x1b[2J\x1b[?25l"},
  };
  for (auto [raw, stripped] : cases) {
    EXPECT_EQ(strip_styles(raw), stripped) << raw;
    if (std::string_view(stripped).find('\x1b') == std::string_view::npos) {
      EXPECT_EQ(appended_log(raw, false), stripped) << raw;
    }
  }
}

// Every row holds a hostile text and a coloured status, and even a header cell holds a
// screen-clear sequence.
TEST(TextTableTest, HostileCellsAreEscapedAndRowsStayAligned) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& c : kHostile) rows.push_back({c.what, c.raw, status_colour(true, "failed")});
  const std::string table = render_table({"What", "Text\x1b[2J", "State"}, rows);
  std::size_t width = 0;
  std::size_t lines = 0;
  // Splits on line feeds; the min lets the last line, which has no trailing line feed, end the
  // loop.
  for (std::string_view rest = table; !rest.empty(); ++lines) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    // Every line must be as wide as the top rule, so escaping must never shift a border.
    if (lines == 0) width = display_width(line);
    EXPECT_EQ(display_width(line), width) << line;
    // Only the caller's colour sequences are left.
    std::string plain(line);
    // Removes only the two SGR sequences added by status_colour; anything else that raw_control
    // finds leaked from a cell.
    for (std::string_view sgr : {"\x1b[31m", "\x1b[0m"})
      for (auto at = plain.find(sgr); at != std::string::npos; at = plain.find(sgr)) plain.erase(at, sgr.size());
    EXPECT_FALSE(raw_control(plain, "")) << line;
  }
  // One line per row, plus the top rule, header, separator and bottom rule.
  EXPECT_EQ(lines, std::size(kHostile) + 4);
  EXPECT_NE(table.find("│ \\u001b]0;pwned\\u0007 "), std::string::npos);
  EXPECT_NE(table.find("│ Text\\u001b[2J "), std::string::npos);
}

// Unlike render_table's caller-supplied cells, work_item_table escapes all of its text, colour
// sequences included, so no ESC byte reaches the table. The tab and the bidi override show as
// escapes.
TEST(TextTableTest, WorkItemTableEscapesColourSequencesToo) {
  std::vector<WorkItemRow> items = {{1, std::string("\x1b[8mhidden\x1b[0m"), std::string("Bug\t"), std::string("\u202eA")}};
  const std::string table = work_item_table(items);
  EXPECT_EQ(table.find('\x1b'), std::string::npos);
  EXPECT_NE(table.find("│ #1 │ Bug\\t │ \\u001b[8mhidden\\u001b[0m │ \\u202eA │"), std::string::npos);
}

// table_rule draws width+2 bars per column between the given corner and joint strings, so widths
// {1,3} give 3 and 5 bars. table_row pads each cell to its width, ignores cells beyond the widths,
// and lets an over-long cell push the border out instead of cutting it.
TEST(TextTableTest, RuleAndRowPieces) {
  std::vector<std::size_t> widths = {1, 3};
  EXPECT_EQ(table_rule(widths, "<", "+", ">"), "<───+─────>");
  EXPECT_EQ(table_row(widths, {"a", "b", "ignored"}), "│ a │ b   │");
  EXPECT_EQ(table_row(widths, {"toolong", "c"}), "│ toolong │ c   │");
}

// A missing title or type shows "?", while an empty state stays blank. The ID column shows "#" and
// the number, and its width comes from "#42".
TEST(TextTableTest, WorkItemTable) {
  std::vector<WorkItemRow> items = {
      {42, std::string("Fix login"), std::string("Bug"), std::string("Active")},
      {7, std::nullopt, std::nullopt, std::string("")},
  };
  EXPECT_EQ(work_item_table(items),
            "┌─────┬──────┬───────────┬────────┐\n"
            "│ ID  │ Type │ Title     │ State  │\n"
            "├─────┼──────┼───────────┼────────┤\n"
            "│ #42 │ Bug  │ Fix login │ Active │\n"
            "│ #7  │ ?    │ ?         │        │\n"
            "└─────┴──────┴───────────┴────────┘");

  // Any record with the same four members draws the same table.
  struct Ref {
    // The members are in a different order from the call site's rows, so work_item_table reads
    // them by name.
    std::uint64_t id;
    std::optional<std::string> title, type, state;
  };
  std::vector<Ref> refs = {{42, "Fix login", "Bug", "Active"}, {7, std::nullopt, std::nullopt, ""}};
  EXPECT_EQ(work_item_table(refs), work_item_table(items));
}

// p, div, li and br end a line, and li adds "- "; other tags vanish. Only &lt;, &gt;, &amp;,
// &quot;, &#39; and &nbsp; are decoded, in one pass, so "&amp;lt;" gives "&lt;". A "<" that never
// closes stays as text. Runs of blank lines collapse to one but CRLF runs are kept, and the ends
// are trimmed.
TEST(TextHtmlTest, HtmlToText) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"<p>First paragraph.</p><p>Second one.</p>", "First paragraph.\nSecond one."},
      {"<ul><li>one</li><li>two</li></ul>", "- one\n- two"},
      {"a<br><br><br><br>b", "a\n\nb"},
      {"a<BR>b<br/>c<br />d<Br  >e", "a\nb\nc\nd\ne"},
      {"<div>x<span>y</span><b>z</b><img src=\"a.png\"/></div>w", "xyz\nw"},
      {"<DIV class=\"c\">x</DIV >y", "x\ny"},
      {"1 &lt; 2 &amp;&amp; 3 &gt; 2", "1 < 2 && 3 > 2"},
      {"&amp;lt;b&amp;gt;", "&lt;b&gt;"},
      {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
      {"&quot;q&quot; &#39;a&#39; &copy; &#169; &LT;", "\"q\" 'a' &copy; &#169; &LT;"},
      {"&nbsp;padded&nbsp;", "padded"},
      {"a <> b", "a <> b"},
      {"a < b", "a < b"},
      {"x > y", "x > y"},
      {"a <b c", "a <b c"},
      {"<p>unclosed <b class=\"x\" <i>text</i></p>", "unclosed text"},
      {"<li>item", "- item"},
      {"\n\n\ntext\n\n\n\nmore\r\n\r\n\r\nend  ", "text\n\nmore\r\n\r\n\r\nend"},
      {"<p></p>\u00a0<br>", ""},
      {"<  br  >x", "x"},
      {"<br/ >x", "x"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
  }
}

TEST(TextHtmlTest, HtmlToTextIsLinearInBracketsWithoutAClose) {
  // Read quadratically (a search for ">" from every "<" to the end), 8 MB of
  // this takes half a minute; read linearly, a few milliseconds.
  std::string html;
  // About 8 MB of "if a<b then " with no ">" anywhere, so no "<" ever closes. The output must be
  // the trimmed input, produced within five seconds.
  for (std::string_view piece = "if a<b then "; html.size() < 8'000'000;) html += piece;
  const auto start = std::chrono::steady_clock::now();
  const std::string text = html_to_text(html);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(text, trim_white_space(html));
  EXPECT_LT(took, std::chrono::seconds(5));
}

// Only "&", "<" and ">" are escaped, while quotes stay. LF and CRLF each become "<br>", a bare CR
// stays, and an entity already in the text is escaped again.
TEST(TextHtmlTest, TextToHtml) {
  EXPECT_EQ(text_to_html("line one\r\nline two"), "line one<br>line two");
  EXPECT_EQ(text_to_html("this & that"), "this &amp; that");
  EXPECT_EQ(text_to_html("say \"hi\" it's <b>"), "say \"hi\" it's &lt;b&gt;");
  EXPECT_EQ(text_to_html("a\n\nb\rc"), "a<br><br>b\rc");
  EXPECT_EQ(text_to_html("&lt;"), "&amp;lt;");
  EXPECT_EQ(text_to_html(""), "");
}

TEST(TextTruncateTest, CutsAfterCharacters) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string shown;
    bool truncated;
  } cases[] = {
      {"hello", 5, "hello", false},
      {"hello!", 5, "hello…", true},
      {"ab cd", 3, "ab…", true},
      {"ab\u3000\u00a0cd", 4, "ab…", true},
      {"      ", 3, "…", true},
      {"", 1, "", false},
      {"日本語テキスト", 3, "日本語…", true},
  };
  for (const auto& c : cases) {
    TruncatedText cut = truncate_chars(c.text, c.limit);
    EXPECT_EQ(cut.text, c.shown) << c.text;
    EXPECT_EQ(cut.truncated, c.truncated) << c.text;
  }

  // Characters, not bytes, are counted.
  std::string accented;
  std::string east_asian;
  // 600 "é" are 1200 bytes and 600 "語" are 1800 bytes, yet neither is cut at 600; a 601st
  // character is dropped.
  for (int i = 0; i < 600; ++i) {
    accented += "é";
    east_asian += "語";
  }
  EXPECT_FALSE(truncate_chars(accented, 600).truncated);
  EXPECT_FALSE(truncate_chars(east_asian, 600).truncated);
  TruncatedText cut = truncate_chars(accented + "x", 600);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.text, accented + "…");
}

}  // namespace
}  // namespace zelk
