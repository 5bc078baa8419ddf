/*
 * Tests of run, which parses the arguments, builds a context and a backend, dispatches the command
 * and turns its result into standard output, standard error and an exit code. RunHarness supplies
 * each dependency run takes as a lambda over its own fields. A test scripts the command's answer
 * and the terminal facts up front. Afterwards it reads back what run passed in: the context's
 * colour and organization, whether sign-in may prompt, and which URLs were opened. The recorded
 * fields accumulate across calls, so most cases build a fresh harness.
 */
#include "run.hpp"

#include "fake_backend.hpp"
#include "platform/terminal.hpp"
#include "text.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <system_error>

namespace zelk {
namespace {

using testing::UnusedBackend;

// Scripted inputs come first, then the fields that run's calls write into; deps() captures this,
// so the harness must outlive any RunDeps it hands out.
struct RunHarness {
  // What every dispatch returns; by default an empty successful output.
  Result<CommandOutput> answer = CommandOutput{};
  // Drives the prompting decision, which needs standard input to be a terminal.
  bool stdin_tty = true;
  // Decides whether passed-through text, JSON and jq output take the escaped form meant for a
  // terminal.
  bool stdout_tty = false;
  // What color_supported reports, whatever descriptor it is asked about.
  bool tty_color = false;
  // What open_url returns; a failure here turns an opened URL into an error on standard error.
  Status open_result = {};

  // What run did.
  int dispatched = 0;
  // Stays zero when run stops at the command line, as CommandLineFailuresRunNothing expects.
  int backends_made = 0;
  // Stays empty until a backend is made, so comparing it with a bool also checks that make_backend
  // ran.
  std::optional<bool> may_sign_in;
  std::optional<bool> picker_prompting;
  std::optional<bool> ctx_color;
  std::optional<std::string> ctx_org;
  std::vector<std::string> opened;

  // Builds a new RunDeps each time; a test may replace one member of the result, such as dispatch,
  // and keep the other fakes.
  RunDeps deps() {
    RunDeps d;
    // Records the context the command received, then returns the scripted answer unchanged.
    d.dispatch = [this](const cli::TopCommand&, const AppContext& ctx) {
      ++dispatched;
      ctx_color = ctx.color;
      ctx_org = ctx.org;
      return answer;
    };
    // The sign_in flag is the prompting decision that PromptingDecision compares with the
    // picker's.
    d.make_backend = [this](const EnvMap&, bool sign_in) -> SharedBackend {
      ++backends_made;
      may_sign_in = sign_in;
      return std::make_shared<UnusedBackend>();
    };
    d.stdin_is_terminal = [this] { return stdin_tty; };
    d.stdout_is_terminal = [this] { return stdout_tty; };
    d.color_supported = [this](int) { return tty_color; };
    d.open_url = [this](const std::string& url) {
      opened.push_back(url);
      return open_result;
    };
    // A fixed directory, so nothing depends on where the tests run.
    d.current_dir = [] { return std::string("/tmp"); };
    // Records the flag before delegating to pick_one, so both ends of the prompting decision are
    // observable.
    d.picker = [this](bool prompting) {
      picker_prompting = prompting;
      return pick_one(prompting);
    };
    d.read_stdin = read_stdin_refused;
    return d;
  }

  // Takes the arguments without the program name; the environment defaults to empty, so no
  // variable affects a case unless given.
  RunOutput operator()(std::vector<std::string> args, EnvMap env = {}) { return run(args, env, deps()); }
};

// The JSON defaults to an empty object so --json has something to print; passing std::nullopt
// leaves the value out altogether.
CommandOutput output(std::string text, std::optional<Json> json = Json::object(), int code = 0) {
  CommandOutput out;
  out.text = std::move(text);
  out.json = std::move(json);
  out.exit_code = code;
  return out;
}

// Non-empty text gets one newline added even when it already ends with one ("ends\n" prints
// "ends\n\n"); empty text prints nothing.
TEST(RunTest, FinalLineEndRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"word", "word\n"},
      {"two\nlines", "two\nlines\n"},
      {"ends\n", "ends\n\n"},
  };
  for (const auto& [text, printed] : cases) {
    RunHarness h;
    h.answer = output(text);
    RunOutput out = h({"status"});
    EXPECT_EQ(out.stdout_text, printed) << text;
    EXPECT_EQ(out.stderr_text, "");
    EXPECT_EQ(out.exit_code, 0);
  }
}

// Keys keep insertion order, zeta before alpha, with two-space indentation; the command's exit
// code 3 still comes through although output went to standard output.
TEST(RunTest, JsonIndentedInInsertionOrder) {
  RunHarness h;
  Json json = Json::object();
  json["zeta"] = 1;
  json["alpha"] = Json::array({"x", true});
  h.answer = output("human text", json, 3);
  RunOutput out = h({"--json", "status"});
  EXPECT_EQ(out.stdout_text, "{\n  \"zeta\": 1,\n  \"alpha\": [\n    \"x\",\n    true\n  ]\n}\n");
  EXPECT_EQ(out.exit_code, 3);

  // Without a JSON value (a server that has ended) nothing is printed, whatever the options.
  h.answer = output("", std::nullopt);
  // Options are accepted after the subcommand as well as before it.
  EXPECT_EQ(h({"status", "--json"}).stdout_text, "");
}

TEST(RunTest, PassedThroughTextIsWrittenAsItCameExceptToATerminal) {
  // The explicit length 15 keeps the bytes after the embedded NUL, where the char-pointer
  // constructor would stop.
  const std::string raw = std::string("a\x1b]0;t\a\rb\r\n\0\u202e", 15);
  struct Case {
    bool passthrough, tty;
    std::vector<std::string> args;
    std::string printed;
  };
  // On a terminal, passed-through text shows its control characters as escapes but keeps the CR LF
  // pair, while a lone CR becomes \r. With --json the JSON value replaces the text, and U+202E is
  // escaped only on a terminal. Output not marked passthrough goes out as it came even to a
  // terminal.
  const Case cases[] = {
      {true, false, {"api", "x"}, raw + "\n"},
      {true, true, {"api", "x"}, "a\\u001b]0;t\\u0007\\rb\r\n\\u0000\\u202e\n"},
      {true, true, {"api", "x", "--json"}, "\"\\u202e\"\n"},
      {true, false, {"api", "x", "--json"}, "\"\u202e\"\n"},
      {false, true, {"api", "x"}, raw + "\n"},
  };
  for (const auto& c : cases) {
    RunHarness h;
    h.stdout_tty = c.tty;
    h.answer = output(raw, Json("\u202e"));
    // answer is a Result, so -> reaches the CommandOutput inside it.
    h.answer->passthrough = c.passthrough;
    EXPECT_EQ(h(c.args).stdout_text, c.printed) << c.passthrough << c.tty << c.args.size();
  }
}

TEST(RunTest, JsonAndJqOutputTakeTheSafeFormOnOnlyATerminal) {
  // Clipboard, clear screen, bidi override, C1 CSI, DEL, line separator, bidi mark, tab, line feed.
  const std::string hostile = "a\x1b]52;c;eA==\a\x1b[2J\u202e" "b\u009b" "2J\x7f\u2028\u200f\tc\nd";
  // The escaped form stops before the tab; each case appends the tail, literally for --jq string
  // output and as JSON escapes otherwise.
  const std::string safe = "a\\u001b]52;c;eA==\\u0007\\u001b[2J\\u202e" "b\\u009b" "2J\\u007f\\u2028\\u200f";
  struct Case {
    std::vector<std::string> args;
    bool tty;
    std::string printed;
  };
  // A --jq path that selects a string prints it without quotes; "." prints the whole value as
  // indented JSON, like --json.
  const Case cases[] = {
      {{"wi", "view", "42", "--jq", ".t"}, false, hostile + "\n"},
      {{"wi", "view", "42", "--jq", ".t"}, true, safe + "\tc\nd\n"},
      {{"wi", "view", "42", "--json"}, false,
       "{\n  \"t\": \"a\\u001b]52;c;eA==\\u0007\\u001b[2J\u202e" "b\u009b" "2J\x7f\u2028\u200f\\tc\\nd\"\n}\n"},
      {{"wi", "view", "42", "--json"}, true, "{\n  \"t\": \"" + safe + "\\tc\\nd\"\n}\n"},
      {{"wi", "view", "42", "--jq", "."}, true, "{\n  \"t\": \"" + safe + "\\tc\\nd\"\n}\n"},
  };
  for (const auto& c : cases) {
    RunHarness h;
    h.stdout_tty = c.tty;
    h.answer = output("human", Json{{"t", hostile}});
    RunOutput out = h(c.args);
    EXPECT_EQ(out.stdout_text, c.printed) << c.args.back() << " " << c.tty;
    EXPECT_EQ(out.stderr_text, "");
    // What a terminal is shown still reads as the same JSON.
    const Json value = {{"t", hostile}};
    // Only the --json cases are parsed back, because the jq cases print a bare string.
    if (c.args.back() == "--json") {
      EXPECT_TRUE(parse_json(out.stdout_text) == value) << c.tty;
    }
  }
}

// Each kind maps to its exit code; the error goes to standard error with its hint indented two
// spaces, and standard output stays empty even with --json.
TEST(RunTest, ErrorsRenderWithTheirKindsExitCode) {
  const std::pair<ErrorKind, int> kinds[] = {{ErrorKind::user, 1},          {ErrorKind::not_found, 2},
                                             {ErrorKind::prereq, 3},        {ErrorKind::not_signed_in, 3},
                                             {ErrorKind::external, 4},      {ErrorKind::unexpected, 5}};
  for (auto [kind, code] : kinds) {
    RunHarness h;
    h.answer = std::unexpected(make_error(kind, "It broke.", {"Try again."}));
    RunOutput out = h({"status", "--json"});
    EXPECT_EQ(out.stdout_text, "");
    EXPECT_EQ(out.stderr_text, "Error: It broke.\n  Try again.\n");
    EXPECT_EQ(out.exit_code, code);
  }
}

// NO_COLOR turns colour off whatever its value, even "" or "0", as does --no-color. Otherwise
// colour follows color_supported. With colour on, "Error:" is red and the hint dim.
TEST(RunTest, ColourDecisions) {
  struct Case {
    std::vector<std::string> args;
    EnvMap env;
    bool tty_color;
    bool expect_color;
  };
  const Case cases[] = {
      {{"status"}, {}, true, true},
      {{"status"}, {}, false, false},
      {{"--no-color", "status"}, {}, true, false},
      {{"status"}, {{"NO_COLOR", ""}}, true, false},
      {{"status"}, {{"NO_COLOR", "0"}}, true, false},
  };
  for (const auto& c : cases) {
    RunHarness h;
    h.tty_color = c.tty_color;
    h.answer = std::unexpected(make_error(ErrorKind::user, "x", {"h"}));
    RunOutput out = h(c.args, c.env);
    EXPECT_EQ(h.ctx_color, c.expect_color);
    EXPECT_EQ(out.stderr_text, c.expect_color ? "\x1b[31mError:\x1b[0m x\n\x1b[2m  h\x1b[0m\n" : "Error: x\n  h\n");
  }
}

// A force value other than "0", the empty string included, turns colour on even off a terminal or
// with TERM dumb. On a terminal, TERM dumb or a clicolor of "0" turns it off.
TEST(RunTest, TerminalColourRule) {
  using S = std::optional<std::string>;
  struct Case {
    bool tty;
    S term, clicolor, force;
    bool on;
  };
  const Case cases[] = {
      {true, {}, {}, {}, true},          {true, "xterm", {}, {}, true},   {true, "dumb", {}, {}, false},
      {true, "xterm", "0", {}, false},   {true, "xterm", "1", {}, true},  {false, {}, {}, {}, false},
      {false, {}, {}, "1", true},        {false, {}, {}, "", true},       {false, {}, {}, "0", false},
      {true, "dumb", {}, "1", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::color_rule(c.tty, c.term, c.clicolor, c.force), c.on)
        << c.tty << c.term.value_or("-") << c.clicolor.value_or("-") << c.force.value_or("-");
}

// Prompting needs standard input to be a terminal and neither --no-input nor ZELK_NO_INPUT. That
// variable counts as set when empty and is ignored only when it is "0".
TEST(RunTest, PromptingDecision) {
  struct Case {
    std::vector<std::string> args;
    EnvMap env;
    bool tty;
    bool prompting;
  };
  const Case cases[] = {
      {{"status"}, {}, true, true},
      {{"status"}, {{"ZELK_NO_INPUT", "0"}}, true, true},
      {{"status"}, {{"ZELK_NO_INPUT", ""}}, true, false},
      {{"status"}, {{"ZELK_NO_INPUT", "1"}}, true, false},
      {{"status", "--no-input"}, {}, true, false},
      {{"status"}, {}, false, false},
  };
  for (const auto& c : cases) {
    RunHarness h;
    h.stdin_tty = c.tty;
    h(c.args, c.env);
    EXPECT_EQ(h.may_sign_in, c.prompting);
    EXPECT_EQ(h.picker_prompting, c.prompting);
  }
}

// A URL is opened instead of printing anything, even with --json, and the command's exit code 2 is
// kept.
TEST(RunTest, UrlIsOpenedInsteadOfPrinted) {
  RunHarness h;
  CommandOutput out = output("text");
  out.url = "https://dev.azure.com/o/p/_workitems/edit/1";
  out.exit_code = 2;
  h.answer = out;
  RunOutput printed = h({"status", "--json"});
  EXPECT_EQ(h.opened, std::vector<std::string>{"https://dev.azure.com/o/p/_workitems/edit/1"});
  EXPECT_EQ(printed.stdout_text, "");
  EXPECT_EQ(printed.stderr_text, "");
  EXPECT_EQ(printed.exit_code, 2);

  RunHarness broken;
  broken.answer = out;
  // When opening fails, its error and exit code 4 replace the command's exit code 2.
  broken.open_result = fail(ErrorKind::external, "Could not open the browser: no display.");
  printed = broken({"status"});
  EXPECT_EQ(printed.stderr_text, "Error: Could not open the browser: no display.\n");
  EXPECT_EQ(printed.exit_code, 4);
  // Only one of the two is written.
  EXPECT_EQ(printed.stdout_text, "");

  // What a command created is named, so that it is not created again.
  RunHarness creation;
  // Reuses out, so the URL and exit code 2 from above still apply.
  out.created = "Task #1";
  creation.answer = out;
  creation.open_result = fail(ErrorKind::external, "Could not open the browser: no display.", {"Set a browser."});
  printed = creation({"wi", "create", "T", "--web"});
  EXPECT_EQ(printed.stdout_text, "");
  // The created item's name and URL follow the hint, so the user can find what the command made.
  EXPECT_EQ(printed.stderr_text,
            "Error: Could not open the browser: no display.\n  Set a browser.\n"
            "  Created Task #1 anyway: https://dev.azure.com/o/p/_workitems/edit/1\n");
  EXPECT_EQ(printed.exit_code, 4);
}

// Help and version go to standard output with exit code 0. No command at all prints the usage to
// standard error with exit code 1.
TEST(RunTest, CommandLineFailuresRunNothing) {
  RunHarness h;
  RunOutput help = h({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.stdout_text, "");
  EXPECT_EQ(help.stderr_text, "");

  RunOutput version = h({"-V"});
  EXPECT_EQ(version.stdout_text, "zelk 0.3.0\n");

  RunOutput bare = h({});
  EXPECT_EQ(bare.exit_code, 1);
  EXPECT_EQ(bare.stdout_text, "");
  EXPECT_NE(bare.stderr_text.find("Usage: zelk [OPTIONS] <COMMAND>"), std::string::npos);
  // The usage text is printed without escape sequences.
  EXPECT_EQ(bare.stderr_text.find('\x1b'), std::string::npos);

  // An expression that does not compile stops before any backend or command.
  RunOutput jq = h({"status", "--jq", " .[ "});
  // The message keeps the expression as typed, spaces included.
  EXPECT_EQ(jq.stderr_text, "Error: Invalid --jq expression:  .[ \n");
  EXPECT_EQ(jq.exit_code, 1);
  EXPECT_EQ(h.dispatched, 0);
  EXPECT_EQ(h.backends_made, 0);
}

// A global option given after the subcommand still reaches the context.
TEST(RunTest, GlobalOptionsReachTheContext) {
  RunHarness h;
  h({"status", "--org", "fabrikam"});
  EXPECT_EQ(h.ctx_org, "fabrikam");
}

TEST(RunTest, StripStyles) {
  // Complete style sequences ending in 'm' are removed, including those with several parameters.
  EXPECT_EQ(strip_styles("\x1b[1m\x1b[4mUsage:\x1b[0m zelk \x1b[31;1mx\x1b[0m"), "Usage: zelk x");
  // An ESC [ that never reaches an 'm' is left as it stands.
  EXPECT_EQ(strip_styles("keep \x1b[ this"), "keep \x1b[ this");
}

// A command that cannot get memory or a thread ends with its error, exit
// code 5; any other exception is not turned into one.
TEST(RunTest, RunningOutOfMemoryOrThreadsIsTheCommandsError) {
  struct Case {
    std::function<void()> fail;
    std::string printed;
  };
  const Case cases[] = {
      {[] { throw std::bad_alloc(); }, "Error: zelk ran out of memory for this request.\n"},
      {[] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
       "Error: zelk could not get a thread from the system for this request: Resource temporarily unavailable.\n"},
  };
  for (const auto& c : cases) {
    RunHarness h;
    RunDeps deps = h.deps();
    // Captures c by reference, which stays valid for the inner loop over both argument lists.
    deps.dispatch = [&](const cli::TopCommand&, const AppContext&) -> Result<CommandOutput> {
      c.fail();
      return CommandOutput{};
    };
    // With or without --json, the error goes to standard error and standard output stays empty.
    for (auto args : {std::vector<std::string>{"status"}, std::vector<std::string>{"status", "--json"}}) {
      RunOutput out = run(args, {}, deps);
      EXPECT_EQ(out.stdout_text, "");
      EXPECT_EQ(out.stderr_text, c.printed);
      EXPECT_EQ(out.exit_code, 5);
    }
  }
  RunHarness h;
  RunDeps deps = h.deps();
  deps.dispatch = [](const cli::TopCommand&, const AppContext&) -> Result<CommandOutput> {
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
  };
  // A system_error with another code is not caught and leaves run as an exception.
  EXPECT_THROW(run({"status"}, {}, deps), std::system_error);
}

}  // namespace
}  // namespace zelk
