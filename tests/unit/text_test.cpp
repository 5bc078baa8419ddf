#include "text.hpp"

#include <gtest/gtest.h>

namespace zelk {
namespace {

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

TEST(TextColourTest, DimOrDimsOnlyThePlaceholder) {
  EXPECT_EQ(dim_or(true, "value", "none"), "value");
  EXPECT_EQ(dim_or(true, "", "none"), "\x1b[2mnone\x1b[0m");
  EXPECT_EQ(dim_or(false, "value", "none"), "value");
}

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

TEST(TextWidthTest, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space(" \t\n\v\f\r\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x y\u3000 "),
            "x y");
  // Zero-width space and the byte-order mark are not White_Space.
  EXPECT_EQ(trim_white_space("\u200bx\ufeff"), "\u200bx\ufeff");
  EXPECT_EQ(trim_white_space(" \u00a0 "), "");
}

TEST(TextTableTest, DrawsTheFramedTable) {
  EXPECT_EQ(render_table({"ID", "Type"}, {{"#7", "Task"}}),
            "┌────┬──────┐\n"
            "│ ID │ Type │\n"
            "├────┼──────┤\n"
            "│ #7 │ Task │\n"
            "└────┴──────┘");
}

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

TEST(TextTableTest, RuleAndRowPieces) {
  std::vector<std::size_t> widths = {1, 3};
  EXPECT_EQ(table_rule(widths, "<", "+", ">"), "<───+─────>");
  EXPECT_EQ(table_row(widths, {"a", "b", "ignored"}), "│ a │ b   │");
  EXPECT_EQ(table_row(widths, {"toolong", "c"}), "│ toolong │ c   │");
}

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
    std::uint64_t id;
    std::optional<std::string> title, type, state;
  };
  std::vector<Ref> refs = {{42, "Fix login", "Bug", "Active"}, {7, std::nullopt, std::nullopt, ""}};
  EXPECT_EQ(work_item_table(refs), work_item_table(items));
}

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

TEST(TextHtmlTest, DescriptionSections) {
  Json fields = Json::parse(R"({
    "System.Title": "T",
    "System.Description": "<div>What to do</div>",
    "Microsoft.VSTS.Common.AcceptanceCriteria": "<ul><li>works</li></ul>",
    "Microsoft.VSTS.TCM.ReproSteps": "<p> </p><br>"
  })");
  EXPECT_EQ(description_sections(fields),
            (std::vector<TextSection>{{"Description", "What to do"}, {"Acceptance Criteria", "- works"}}));

  EXPECT_EQ(description_sections(Json::parse(R"({"Microsoft.VSTS.Common.AcceptanceCriteria": "Done when green"})")),
            (std::vector<TextSection>{{"Acceptance Criteria", "Done when green"}}));
  EXPECT_EQ(description_sections(Json::parse(R"({"Microsoft.VSTS.TCM.ReproSteps": "a", "System.Description": "b"})")),
            (std::vector<TextSection>{{"Description", "b"}, {"Repro Steps", "a"}}));
  EXPECT_EQ(description_sections(Json::parse(R"({"System.Description": 5})")),
            (std::vector<TextSection>{{"Description", "5"}}));
  EXPECT_TRUE(description_sections(Json::parse(R"({"System.Title": "only a title"})")).empty());
  EXPECT_TRUE(description_sections(Json::parse(R"({"System.Description": null})")).empty());
  EXPECT_TRUE(description_sections(Json::parse(R"({"System.Description": ""})")).empty());
  EXPECT_TRUE(description_sections(Json::parse(R"({"System.Description": {"x": 1}})")).empty());
  EXPECT_TRUE(description_sections(Json::parse("[]")).empty());
}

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
