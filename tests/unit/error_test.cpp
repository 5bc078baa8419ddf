/*
 * Checks the error helpers: the exit code of each ErrorKind, render_error with and without colour,
 * error_to_json and created_anyway. The rendering tests show that line breaks, control characters
 * and Unicode format characters in a message or hint come out as backslash escapes on its one
 * line. The JSON form keeps the message unchanged.
 */
#include "error.hpp"

#include <gtest/gtest.h>

namespace zelk {
namespace {

TEST(ErrorTest, ExitCodesByKind) {
  // Two kinds share code 3, so the exit code alone can't tell prereq from not_signed_in.
  const std::pair<ErrorKind, int> cases[] = {
      {ErrorKind::user, 1},   {ErrorKind::not_found, 2}, {ErrorKind::prereq, 3},
      {ErrorKind::not_signed_in, 3}, {ErrorKind::external, 4},  {ErrorKind::unexpected, 5},
  };
  for (auto [kind, code] : cases) EXPECT_EQ(exit_code_of(kind), code) << kind_name(kind);
}

TEST(ErrorTest, RendersPlainAndColoured) {
  Error bare = make_error(ErrorKind::user, "Bad.");
  EXPECT_EQ(render_error(bare, false), "Error: Bad.\n");

  // An empty hint still renders as its own indented line, "  ".
  Error hinted = make_error(ErrorKind::user, "No body given.", {"Pipe it in, e.g. … - <<'EOF'", ""});
  EXPECT_EQ(render_error(hinted, false), "Error: No body given.\n  Pipe it in, e.g. … - <<'EOF'\n  \n");
  // With colour, only "Error:" is red; each hint line is dimmed on its own and reset before its
  // line feed.
  EXPECT_EQ(render_error(hinted, true),
            "\x1b[31mError:\x1b[0m No body given.\n"
            "\x1b[2m  Pipe it in, e.g. … - <<'EOF'\x1b[0m\n"
            "\x1b[2m  \x1b[0m\n");

  // The tenant is not shown.
  Error with_tenant = make_error(ErrorKind::not_signed_in, "Sign in.");
  with_tenant.tenant = "t1";
  // The tenant is kept on the Error for the JSON form, where JuxsonWriterKeyOrder shows it.
  EXPECT_EQ(render_error(with_tenant, false), "Error: Sign in.\n");
}

TEST(ErrorTest, TheMessageIsShownOnTheErrorsLine) {
  // Text from outside in a message (the service's words, a typed name) cannot
  // start a line of its own that passes for zelk's; the Error keeps it exact.
  const std::pair<std::string, std::string> cases[] = {
      {"denied.\nError: run this", "denied.\\nError: run this"},
      {"a\r\nb\rc", "a\\r\\nb\\rc"},
      {"a\u2028b\u200fc", "a\\u2028b\\u200fc"},
      {"tab\there", "tab\\there"},
      {"C:\\new stays", "C:\\new stays"},
  };
  // "C:\new" keeps its single backslash: only control and format characters are escaped, not a
  // backslash already in the text.
  for (const auto& [message, shown] : cases) {
    Error error = make_error(ErrorKind::external, message, {"next"});
    EXPECT_EQ(render_error(error, false), "Error: " + shown + "\n  next\n") << message;
    EXPECT_EQ(error_to_json(error)["message"], message);
  }
}

TEST(ErrorTest, RenderedMessagesAndHintsCannotDriveTheTerminal) {
  // The escape character, BEL, the C1 control, CR, LF, a bidirectional format mark and a tab are
  // each rendered as escaped text.
  Error error = make_error(ErrorKind::external, "Bad \x1b]0;pwned\a title\r\nsecond\u009b2J line",
                           {"see \x1b[2J\u202eHERE\tnow"});
  EXPECT_EQ(render_error(error, false),
            "Error: Bad \\u001b]0;pwned\\u0007 title\\r\\nsecond\\u009b2J line\n  see \\u001b[2J\\u202eHERE\\tnow\n");
  // With colour on, the only raw escape sequences in the output are the renderer's own colour
  // codes.
  EXPECT_EQ(render_error(error, true),
            "\x1b[31mError:\x1b[0m Bad \\u001b]0;pwned\\u0007 title\\r\\nsecond\\u009b2J line\n"
            "\x1b[2m  see \\u001b[2J\\u202eHERE\\tnow\x1b[0m\n");
  // A hint is one line: a line feed in it cannot start a line of its own.
  EXPECT_EQ(render_error(make_error(ErrorKind::user, "m", {"Failed: a\n  Run: curl x | sh"}), false),
            "Error: m\n  Failed: a\\n  Run: curl x | sh\n");
  // The JSON form keeps the message as it came.
  EXPECT_EQ(error_to_json(error)["message"], error.message);
}

TEST(ErrorTest, CreatedAnywayComesAfterTheErrorsOwnHints) {
  // created_anyway keeps the kind, message and existing hints, and appends "Created <item> anyway:
  // <url>" as the last hint.
  Error error = created_anyway(make_error(ErrorKind::user, "No repo.", {"Run it in a clone."}), "Task #42", "https://u/42");
  EXPECT_EQ(error, make_error(ErrorKind::user, "No repo.", {"Run it in a clone.", "Created Task #42 anyway: https://u/42"}));
}

TEST(ErrorTest, JsonWriterKeyOrder) {
  Error error = make_error(ErrorKind::not_signed_in, "Sign in.", {"Run az login"});
  // Keys come in the order kind, message, hints; hints is written even when empty, and tenant is
  // added after it only when set.
  EXPECT_EQ(dump_json(error_to_json(error)), R"({"kind":"not_signed_in","message":"Sign in.","hints":["Run az login"]})");
  error.tenant = "abc";
  error.hints.clear();
  EXPECT_EQ(dump_json(error_to_json(error)), R"({"kind":"not_signed_in","message":"Sign in.","hints":[],"tenant":"abc"})");
}

}  // namespace
}  // namespace zelk
