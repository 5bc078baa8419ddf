/*
 * Tests the command-line parsing engine against a small fixture tree instead of zelk's own
 * commands. run_parse prepends the program name and parses a fresh fixture. ok and err record a
 * failed expectation but still return a usable value, so a test goes on instead of crashing, and
 * sub and many take pieces out of the resulting Matches. Help, version and errors come back as a
 * ParseError whose text is the full printed report and whose message is the error alone, so layout
 * and wording are both compared exactly.
 */
#include "cli/parser.hpp"
#include "unicode.hpp"

#include <gtest/gtest.h>

namespace zelk::cli {
namespace {

// A small tree that exercises every kind of declaration the engine offers.
Command fixture() {
  // Globals declared on the root under the Everywhere heading are accepted at any depth below it.
  Command root("tool");
  root.next_help_heading("Everywhere");
  root.arg(Arg::option("org").global().help("Organization"));
  root.arg(Arg::flag("json").global().help("JSON output"));
  Command grp("grp");
  grp.about("A group").subcommand_required().help_when_no_args();
  // leaf has a required id and an optional text, so a third word is unexpected.
  grp.subcommand(Command("leaf")
                     .about("A leaf")
                     .arg(Arg::positional("id").required().help("The id"))
                     .arg(Arg::positional("text").help("Some text"))
                     .arg(Arg::flag("full").help("Everything"))
                     .arg(Arg::flag("web").short_name('w').help("Open it")));
  root.subcommand(std::move(grp));
  // conflicts_with is declared only on like, yet the tests expect the conflict whichever of the
  // two options comes first.
  root.subcommand(Command("opts")
                      .about("Options of every kind")
                      .arg(Arg::option("title").help("Title"))
                      .arg(Arg::option("items").value_name("IDS").list().help("Items"))
                      .arg(Arg::option("resolve").value_name("STATUS").bare_value("resolved").help("Resolve"))
                      .arg(Arg::option("state").possible_values({"active", "completed", "all"}).default_value("active")
                               .help("Which ones"))
                      .arg(Arg::option("method").short_name('X').default_value("GET").help("Method"))
                      .arg(Arg::flag("web").short_name('w').help("Open it"))
                      .arg(Arg::option("like").conflicts_with({"team", "area"}).help("Like"))
                      .arg(Arg::option("team").help("Team"))
                      .arg(Arg::option("area").help("Area"))
                      .arg(Arg::positional("rest").list().help("The rest")));
  // Only this positional takes hyphen values, which lets unknown option-like words become values
  // here. The flag declared as new_word is typed as --new-word.
  root.subcommand(Command("words").arg(Arg::positional("words").list().hyphen_values().help("Words"))
                      .arg(Arg::flag("new_word").help("New word")));
  // A hidden command still parses but is left out of help and of the subcommand lists in errors.
  root.subcommand(Command("secret").hidden());
  root.version("1.2.3").about("A tool.").subcommand_required().help_when_no_args();
  return root;
}

// Takes the words by value so it can put 'tool' first as the program name.
std::expected<Matches, ParseError> run_parse(std::vector<std::string> words) {
  words.insert(words.begin(), "tool");
  return parse(fixture(), words);
}

// On failure the error text goes into the failure message and an empty Matches is returned.
Matches ok(std::vector<std::string> words) {
  auto result = run_parse(words);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text);
  return result ? std::move(*result) : Matches{};
}

ParseError err(std::vector<std::string> words) {
  auto result = run_parse(words);
  EXPECT_FALSE(result.has_value());
  // On an unexpected success a dummy display_help error is returned, and the failed EXPECT has
  // already marked the test.
  return result ? ParseError{ParseErrorKind::display_help, "", ""} : result.error();
}

// Moves out the subcommand's Matches, which like every take can be done only once.
Matches sub(Matches& m) {
  auto s = m.take_subcommand();
  EXPECT_TRUE(s.has_value());
  return s ? std::move(s->second) : Matches{};
}

// A list that was never given reads as empty.
std::vector<std::string> many(Matches& m, std::string_view id) { return m.take_many(id).value_or(std::vector<std::string>{}); }

// A command that requires a subcommand and gets no words at all shows its help as
// help_instead_of_error, with the same text as --help. Any word, even a valid option, turns that
// into a real error.
TEST(CliParserTest, HelpVersionAndHelpInsteadOfError) {
  EXPECT_EQ(err({"--version"}).text, "tool 1.2.3\n");
  EXPECT_EQ(err({"-V"}).kind, ParseErrorKind::display_version);
  EXPECT_EQ(err({"--help"}).kind, ParseErrorKind::display_help);
  EXPECT_EQ(err({"grp", "leaf", "-h"}).kind, ParseErrorKind::display_help);
  // Help wins even though the required id is missing: it is acted on when seen.
  EXPECT_TRUE(err({"grp", "leaf", "--help"}).text.starts_with("A leaf\n\nUsage: tool grp leaf [OPTIONS] <ID> [TEXT]\n"));
  EXPECT_EQ(err({}).kind, ParseErrorKind::help_instead_of_error);
  EXPECT_EQ(err({"grp"}).kind, ParseErrorKind::help_instead_of_error);
  EXPECT_EQ(err({"grp"}).text, err({"grp", "--help"}).text);
  // An option but no subcommand is the missing-subcommand error, not help.
  ParseError missing = err({"--json"});
  EXPECT_EQ(missing.kind, ParseErrorKind::missing_subcommand);
  EXPECT_EQ(missing.message, "'tool' requires a subcommand but one was not provided\n  [subcommands: grp, opts, words]");
  // Only the root declares a version, so --version under grp is an ordinary unknown argument.
  EXPECT_EQ(err({"grp", "--version"}).message, "unexpected argument '--version' found");
}

// The report is 'error: ' and the message, an optional tip, the usage of the command where parsing
// stopped, and a pointer to --help, separated by blank lines.
TEST(CliParserTest, ErrorReportLayout) {
  EXPECT_EQ(err({"grp", "leaf", "1", "--ful"}).text,
            "error: unexpected argument '--ful' found\n\n"
            "  tip: a similar argument exists: '--full'\n\n"
            "Usage: tool grp leaf [OPTIONS] <ID> [TEXT]\n\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(err({"grp", "lef"}).text,
            "error: unrecognized subcommand 'lef'\n\n"
            "  tip: a similar subcommand exists: 'leaf'\n\n"
            "Usage: tool grp [OPTIONS] <COMMAND>\n\n"
            "For more information, try '--help'.\n");
  // No similar name, but the command takes values: how to pass the word as one.
  EXPECT_EQ(err({"grp", "leaf", "-q"}).text,
            "error: unexpected argument '-q' found\n\n"
            "  tip: to pass '-q' as a value, use '-- -q'\n\n"
            "Usage: tool grp leaf [OPTIONS] <ID> [TEXT]\n\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(err({"grp", "leaf", "-\x1b[2J"}).text,
            "error: unexpected argument '-\\u001b' found\n\n"
            "  tip: to pass '-\\u001b[2J' as a value, use '-- -\\u001b[2J'\n\n"
            "Usage: tool grp leaf [OPTIONS] <ID> [TEXT]\n\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(err({"opts", "--state", "merged"}).text,
            "error: invalid value 'merged' for '--state <STATE>'\n"
            "  [possible values: active, completed, all]\n\n"
            "Usage: tool opts [OPTIONS] [REST]...\n\n"
            "For more information, try '--help'.\n");
}

TEST(CliParserTest, ErrorMessages) {
  struct Case {
    std::vector<std::string> words;
    ParseErrorKind kind;
    std::string message;
  };
  // An option missing its value treats a following option word as no value. A global used twice at
  // the root is caught before the subcommand. A word after '--' at the root is unexpected, since
  // the root takes no positionals. Echoed words have invalid UTF-8 replaced by U+FFFD, and
  // control, bidi and line-separator characters escaped.
  const Case cases[] = {
      {{"grp", "leaf"}, ParseErrorKind::missing_required_argument,
       "the following required arguments were not provided:\n  <ID>"},
      {{"grp", "leaf", "1", "2", "3"}, ParseErrorKind::unknown_argument, "unexpected argument '3' found"},
      {{"nosuch"}, ParseErrorKind::invalid_subcommand, "unrecognized subcommand 'nosuch'"},
      {{"opts", "--title"}, ParseErrorKind::missing_value, "a value is required for '--title <TITLE>' but none was supplied"},
      {{"opts", "--title", "--web"}, ParseErrorKind::missing_value,
       "a value is required for '--title <TITLE>' but none was supplied"},
      {{"opts", "--items"}, ParseErrorKind::missing_value, "a value is required for '--items <IDS>...' but none was supplied"},
      {{"opts", "--title", "a", "--title=b"}, ParseErrorKind::argument_used_twice,
       "the argument '--title <TITLE>' cannot be used multiple times"},
      {{"opts", "-w", "--web"}, ParseErrorKind::argument_used_twice, "the argument '--web' cannot be used multiple times"},
      {{"opts", "--resolve", "--resolve"}, ParseErrorKind::argument_used_twice,
       "the argument '--resolve [<STATUS>]' cannot be used multiple times"},
      {{"opts", "--web=yes"}, ParseErrorKind::too_many_values,
       "unexpected value 'yes' for '--web' found; no more were expected"},
      {{"opts", "--like", "5", "--area", "x"}, ParseErrorKind::argument_conflict,
       "the argument '--like <LIKE>' cannot be used with '--area <AREA>'"},
      {{"opts", "--team", "t", "--like", "5"}, ParseErrorKind::argument_conflict,
       "the argument '--team <TEAM>' cannot be used with '--like <LIKE>'"},
      {{"--org", "a", "--org", "b", "opts"}, ParseErrorKind::argument_used_twice,
       "the argument '--org <ORG>' cannot be used multiple times"},
      // An option belongs after its own command's word.
      {{"grp", "--full", "leaf", "1"}, ParseErrorKind::unknown_argument, "unexpected argument '--full' found"},
      {{"--", "opts"}, ParseErrorKind::unknown_argument, "unexpected argument 'opts' found"},
      // A short option that is not ASCII is named whole, never a piece of its UTF-8 sequence.
      {{"-é"}, ParseErrorKind::unknown_argument, "unexpected argument '-é' found"},
      {{"opts", "-w語"}, ParseErrorKind::unknown_argument, "unexpected argument '-語' found"},
      {{"opts", "-w\xC3"}, ParseErrorKind::unknown_argument, "unexpected argument '-\uFFFD' found"},
      // A word from the command line is echoed in the terminal-safe one-line form.
      {{"--a\xFF" "b"}, ParseErrorKind::unknown_argument, "unexpected argument '--a\uFFFDb' found"},
      {{"--x\x1b]0;t\a"}, ParseErrorKind::unknown_argument, "unexpected argument '--x\\u001b]0;t\\u0007' found"},
      {{"opts", "-w\x1b"}, ParseErrorKind::unknown_argument, "unexpected argument '-\\u001b' found"},
      {{"grp", "\u202elef\r"}, ParseErrorKind::invalid_subcommand, "unrecognized subcommand '\\u202elef\\r'"},
      {{"--", "a\nb"}, ParseErrorKind::unknown_argument, "unexpected argument 'a\\nb' found"},
      {{"opts", "--web=\x9b\u2028"}, ParseErrorKind::too_many_values,
       "unexpected value '\uFFFD\\u2028' for '--web' found; no more were expected"},
      {{"opts", "--state", "a\tb"}, ParseErrorKind::invalid_value,
       "invalid value 'a\\tb' for '--state <STATE>'\n  [possible values: active, completed, all]"},
  };
  for (const auto& c : cases) {
    ParseError e = err(c.words);
    EXPECT_EQ(e.kind, c.kind) << c.message;
    EXPECT_EQ(e.message, c.message);
  }
}

// Values come as the next words, after '=' (only the first '=' splits, so 'a=b' stays whole), or
// glued to a short name ('-Xpost'). An option that is not given gets its default, and everything
// after '--' is positional.
TEST(CliParserTest, ValuesAndPositionals) {
  Matches m = ok({"opts", "--items", "1", "2", "--items=3", "--title=a=b", "-Xpost", "x", "--", "--y", "-"});
  Matches o = sub(m);
  EXPECT_EQ(many(o, "items"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(o.take_one("title"), "a=b");
  EXPECT_EQ(o.take_one("method"), "post");
  EXPECT_EQ(o.take_one("state"), "active");  // default
  EXPECT_EQ(many(o, "rest"), (std::vector<std::string>{"x", "--y", "-"}));
  EXPECT_EQ(o.take_flag("web"), false);
  EXPECT_EQ(o.take_one("resolve"), std::nullopt);

  // The items list stops at the next option-like word; "-" alone is a value.
  m = ok({"opts", "--items", "1", "-", "-w", "--method", "-"});
  o = sub(m);
  EXPECT_EQ(many(o, "items"), (std::vector<std::string>{"1", "-"}));
  EXPECT_EQ(o.take_one("method"), "-");
  EXPECT_EQ(o.take_flag("web"), true);

  // An optional value: bare, next word, joined, or bare before an option.
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> resolve;
    std::vector<std::string> rest;
  };
  // An optional value takes the next word only if it is neither option-like nor '--'. '--resolve='
  // gives the empty string, not the bare default.
  const Case cases[] = {
      {{"opts", "--resolve"}, "resolved", {}},
      {{"opts", "--resolve", "wontfix"}, "wontfix", {}},
      {{"opts", "--resolve=closed", "Done"}, "closed", {"Done"}},
      {{"opts", "--resolve=", "Done"}, "", {"Done"}},
      {{"opts", "Done", "--resolve", "--web"}, "resolved", {"Done"}},
      {{"opts", "--resolve", "--", "Done"}, "resolved", {"Done"}},
  };
  for (const auto& c : cases) {
    m = ok(c.words);
    o = sub(m);
    EXPECT_EQ(o.take_one("resolve"), c.resolve);
    EXPECT_EQ(many(o, "rest"), c.rest);
  }

  // Positionals fill in order; flags mix in anywhere.
  m = ok({"grp", "leaf", "-w", "12", "--full", "hello"});
  Matches g = sub(m);
  Matches l = sub(g);
  EXPECT_EQ(l.take_one("id"), "12");
  EXPECT_EQ(l.take_one("text"), "hello");
  EXPECT_EQ(l.take_flag("full"), true);
  EXPECT_EQ(l.take_flag("web"), true);
}

// A global given at several depths takes the deepest value ('b' from grp, not 'a' from the root)
// and is read from the top-level Matches. Repeating it at different depths is not the used-twice
// error that two uses at one level are.
TEST(CliParserTest, GlobalsDeepestWinsAndHiddenCommands) {
  Matches m = ok({"--org", "a", "--json", "grp", "--org=b", "leaf", "1", "--json"});
  EXPECT_EQ(m.take_one("org"), "b");
  EXPECT_EQ(m.take_flag("json"), true);
  m = ok({"grp", "leaf", "1"});
  EXPECT_EQ(m.take_one("org"), std::nullopt);
  EXPECT_EQ(m.take_flag("json"), false);
  // The hidden command parses, but the root help never mentions it.
  EXPECT_EQ(ok({"secret"}).take_subcommand().value().first, "secret");
  EXPECT_EQ(err({"--help"}).text.find("secret"), std::string::npos);
}

TEST(CliParserTest, HyphenValuesPositional) {
  // '--new-word' matches the flag declared as new_word, and after '--' even an option-like word is
  // a value.
  Matches m = ok({"words", "--new-word", "--", "wi", "--x"});
  Matches w = sub(m);
  EXPECT_EQ(w.take_flag("new_word"), true);
  EXPECT_EQ(many(w, "words"), (std::vector<std::string>{"wi", "--x"}));
  // Unknown option-like words go to a positional that takes hyphen values;
  // known options stay options.
  m = ok({"words", "view", "--f", "-x", "--json"});
  w = sub(m);
  EXPECT_EQ(many(w, "words"), (std::vector<std::string>{"view", "--f", "-x"}));
  // The known global --json is set on the top-level Matches and is not taken into words.
  EXPECT_EQ(m.take_flag("json"), true);
}

// Option names are padded to one column, 23 here, and a help line too long for the width breaks at
// a space, with the rest indented to that column. Default and possible values follow the help
// text, and -h and -V are listed last.
TEST(CliParserTest, HelpLayoutAndWrapping) {
  Command root("t");
  root.about("About.").subcommand(Command("sub").about("Sub about"));
  root.arg(Arg::flag("web").short_name('w').help("Open"));
  root.arg(Arg::option("state").possible_values({"a", "b"}).default_value("a").help("Which"));
  root.arg(Arg::option("long").help(std::string(60, 'x').append(" ").append(40, 'y').append(" z")));
  root.arg(Arg::positional("target").help("Target"));
  root.version("1");
  auto help = parse(root, {"t", "--help"});
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().text,
            "About.\n\n"
            "Usage: t [OPTIONS] [TARGET] [COMMAND]\n\n"
            "Commands:\n"
            "  sub  Sub about\n\n"
            "Arguments:\n"
            "  [TARGET]  Target\n\n"
            "Options:\n"
            "  -w, --web            Open\n"
            "      --state <STATE>  Which [default: a] [possible values: a, b]\n"
            "      --long <LONG>    " + std::string(60, 'x') + "\n" +
            std::string(23, ' ') + std::string(40, 'y') + " z\n"
            "  -h, --help           Print help\n"
            "  -V, --version        Print version\n");
}

// Each take removes what it returns, so taking the same id or the subcommand a second time reads
// as absent.
TEST(CliParserTest, MatchesAreTakenOnce) {
  Matches m = ok({"grp", "leaf", "7"});
  auto grp = m.take_subcommand();
  ASSERT_TRUE(grp.has_value());
  EXPECT_EQ(grp->first, "grp");
  Matches g = std::move(grp->second);
  EXPECT_FALSE(m.take_subcommand().has_value());
  Matches l = sub(g);
  EXPECT_EQ(l.take_one("id"), "7");
  EXPECT_EQ(l.take_one("id"), std::nullopt);
}

// Reading a flag as a single value is expected to end the process with this message rather than
// return a result.
TEST(CliParserDeathTest, TypeMismatchEndsTheProcess) {
  Matches m;
  m.set_flag("web", true);
  EXPECT_DEATH(m.take_one("web"), "Mismatch between definition and access of `web`");
}

// jaro gives 1 for two empty strings and 0 when only one is empty. display_width counts the em
// dash and the ellipsis as one column each.
TEST(CliParserTest, Jaro) {
  EXPECT_NEAR(jaro("MARTHA", "MARHTA"), 0.9444, 1e-3);
  EXPECT_NEAR(jaro("DIXON", "DICKSONX"), 0.7667, 1e-3);
  EXPECT_EQ(jaro("", ""), 1.0);
  EXPECT_EQ(jaro("abc", ""), 0.0);
  EXPECT_EQ(display_width("a—…b"), 4u);
}

}  // namespace
}  // namespace zelk::cli
