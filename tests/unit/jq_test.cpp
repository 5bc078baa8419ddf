/*
 * Tests the --jq filter. compile_jq turns an expression into a compiled filter or an Error, and
 * apply_jq runs that filter on a Json value, giving printed text, an Error, or a JqHalt that
 * carries an exit code. Several tests look up the jq program on PATH and skip when it is absent;
 * otherwise they spawn it with HOME set to a temporary directory and TZ set to UTC, and use its
 * output as the expected result. Other tests cover refused features through
 * jq_uses_refused_feature, crash containment, halts, stderr silence, and whether HOME stays set
 * while compiling. The last test drives run() through RunHarness, which counts dispatches,
 * backends and git runs. TempDir and ScopedEnv set up files and environment variables for one
 * scope and undo them when destroyed.
 */
#include "jq.hpp"

#include "cli/cli.hpp"
#include "fake_backend.hpp"
#include "platform/process.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;

// Compile failures come back as the Error alternative, so callers handle compile errors and run
// errors in one place.
std::variant<std::string, Error, JqHalt> run_jq(const std::string& expression, const Json& value) {
  auto compiled = compile_jq(expression);
  if (!compiled) return compiled.error();
  // The compile result holds a handle to the filter, so it is dereferenced twice to reach the
  // filter that apply_jq takes.
  return apply_jq(**compiled, value);
}

// The printed text, or "<error: message>" or "<halt: code>".
std::string outcome(const std::string& expression, const Json& value) {
  // For example, halt_error gives "<halt: 5>", and a failing .a.b on a string gives "<error: --jq
  // failed: ...>".
  auto result = run_jq(expression, value);
  if (auto* text = std::get_if<std::string>(&result)) return *text;
  if (auto* error = std::get_if<Error>(&result)) return "<error: " + error->message + ">";
  // Text and Error were already handled, so only the JqHalt alternative can reach this line.
  return "<halt: " + std::to_string(std::get<JqHalt>(result).exit_code) + ">";
}

// Makes a uniquely named directory under the system temporary directory and deletes it, with
// everything inside, when the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer, which
    // pattern.data() supplies.
    std::string pattern = (fs::temp_directory_path() / "zelk-jq-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  void write(const std::string& name, const std::string& content) const {
    // The temporary stream truncates any existing file and is flushed and closed at the end of the
    // statement, so the content is complete before the next line. ReadsNoFile depends on this when
    // it overwrites .jq.
    std::ofstream(path_ / name) << content;
  }

 private:
  fs::path path_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into saved_ because a later setenv may invalidate the pointer that
  // getenv returned. The final 1 makes setenv overwrite any existing value.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    setenv(name, value.c_str(), 1);
  }
  // Puts back the earlier value, or removes the variable if it was not set before, so tests do not
  // leak environment into each other.
  ~ScopedEnv() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. Every use here passes a string
  // literal.
  const char* name_;
  // Empty when the variable was unset on construction.
  std::optional<std::string> saved_;
};

// Covers non-ASCII text, null, empty nested containers, a number above 32 bits, a fraction, and
// padded text, so that value formatting and string handling are both compared against jq.
const Json kSample = Json::parse(R"({
  "id": 42, "title": "Fix the löader 日本", "tags": ["b", "a", "c"], "state": null,
  "nested": {"z": 1, "a": [1, 2.5, -3], "empty": {}, "none": []},
  "items": [{"n": "x", "v": 3}, {"n": "y", "v": 1}, {"n": "x", "v": 2}],
  "text": "  Hello, World  ", "flag": true, "big": 12345678901, "frac": 0.1
})");

// Compares with the jq program on the same JSON (jq -r: strings bare).
TEST(JqTest, MatchesTheJqProgram) {
  // Uses this process's PATH. Without jq the comparison has no reference, so the test is skipped
  // rather than failed.
  auto jq_program = platform::find_on_path("jq", platform::process_path());
  if (!jq_program) GTEST_SKIP() << "the jq program is not installed";
  TempDir dir;
  // jq and zelk both read the same serialized kSample.
  dir.write("input.json", dump_json(kSample));

  // The list mixes filters that succeed, filters that fail while running (such as .title |
  // tonumber), and filters that jq refuses to compile. The loop sorts each one by jq's exit code
  // instead of by expectations written here.
  const char* filters[] = {
      ".title",
      ".id",
      ".",
      ".tags",
      ".tags[]",
      ".nested",
      ".nested | keys",
      ".nested | keys_unsorted",
      ".nested | to_entries",
      ".items | map(.v) | add",
      ".items | group_by(.n) | map({n: .[0].n, total: map(.v) | add})",
      ".items | sort_by(.v) | map(.n) | join(\",\")",
      ".items | unique_by(.n) | length",
      ".items | min_by(.v), max_by(.v)",
      "[.items[] | select(.v > 1) | .n]",
      ".title | length, utf8bytelength",
      ".title | ascii_downcase, ascii_upcase",
      ".title | explode | implode",
      ".title | test(\"löader\")",
      ".title | [match(\"o\"; \"g\") | .offset]",
      ".title | sub(\"Fix\"; \"Mend\")",
      ".title | gsub(\"[aeiou]\"; \"_\")",
      ".title | capture(\"(?<verb>\\\\w+) the\")",
      ".title | [scan(\"\\\\w+\")]",
      ".title | split(\" \")",
      ".title | [splits(\" +\")]",
      ".title | ltrimstr(\"Fix \") | rtrimstr(\"日本\")",
      ".title | startswith(\"Fix\"), endswith(\"本\")",
      ".title | @base64, (@base64 | @base64d)",
      ".title | @uri, @html, @sh, @json, @text",
      ".tags | @sh",
      "[.tags[] | ascii_upcase] | join(\"-\")",
      ".tags | sort, reverse, index(\"a\"), indices(\"c\")",
      ".tags | contains([\"a\"]), inside([\"a\", \"b\", \"c\", \"d\"])",
      "[1, 2, 1, 2, 1] | indices([1, 2]), indices(1), index(2), rindex(1), indices([]), indices([3])",
      ".id | ltrimstr(\"4\"), rtrimstr(\"2\")",
      "[paths]",
      "[paths(type == \"number\")]",
      "getpath([\"nested\", \"a\", 1])",
      "setpath([\"nested\", \"z\"]; 9) | .nested",
      "del(.items, .nested) | keys_unsorted",
      "delpaths([[\"tags\", 0]]) | .tags",
      "to_entries | map(select(.value | type == \"boolean\")) | from_entries",
      "with_entries(select(.key | startswith(\"t\")))",
      "[.[] | type]",
      "[.nested.a[] | floor, ceil, round, fabs, sqrt?]",
      "[.nested.a[] | tostring]",
      "\"12\" | tonumber + 1",
      "[range(5)], [range(2; 10; 3)]",
      "[limit(2; .tags[])], first(.tags[]), last(.tags[]), nth(1; .tags[])",
      "[.tags[] | select(. != \"a\")] | any(. == \"b\"), all(. == \"b\")",
      "isempty(empty), isempty(.tags[])",
      "[recurse | numbers]",
      "[.. | strings]",
      "[.id | limit(3; repeat(. * 2))]",
      ".title | tonumber",
      "[1 | while(. < 50; . * 3)], [1 | until(. > 50; . * 3)]",
      "[[1, 2], [3, 4]] | transpose, flatten, combinations",
      "{a: 1} | has(\"a\"), has(\"b\")",
      "\"a\" | in({\"a\": 1})",
      "[3, 1, 2] | sort | bsearch(2)",
      "[1, [2, [3]]] | flatten(1)",
      ".items | map_values(.v)",
      "[.items[] | .n] | unique",
      ".big, .frac, .big * 10",
      "[.nested.a[] | . * 2] | min, max",
      "now | type",
      "0 | todate, (todate | fromdate)",
      "\"2015-03-05T23:51:47Z\" | fromdateiso8601, (strptime(\"%Y-%m-%dT%H:%M:%SZ\") | mktime)",
      "1425599507 | gmtime | todateiso8601, strftime(\"%A, %B %d, %Y\")",
      "[1.5 | exp, log, log10, log2, sin, cos, tan, atan, cbrt, exp2, exp10, trunc, significand]",
      "[pow(2; 10), atan2(1; 1), fmin(1; 2), fmax(1; 2), fmod(7; 3), hypot(3; 4), ldexp(1; 3), copysign(1; -2)]",
      "[nan | isnan], [1 | isinfinite, isnormal], [infinite | isinfinite]",
      "[1, null, \"a\", [], {}] | map(type), [.[] | scalars], [.[] | iterables]",
      "[.tags[] | values], [null | values]",
      "tojson | fromjson | .id",
      "\"\\(.id) is \\(.title)\"",
      "@base64 \"id=\\(.id)\"",
      ".state // \"none\"",
      "try error(\"boom\") catch .",
      "try (.title | tonumber) catch \"not a number\"",
      ".tags | to_entries | map(\"\\(.key)=\\(.value)\") | .[]",
      "reduce .items[] as $i (0; . + $i.v)",
      "[foreach .items[] as $i (0; . + $i.v)]",
      ".items as [$first] | $first.n",
      "[.items[] | {(.n): .v}] | add",
      "label $out | .tags[] | if . == \"a\" then break $out else . end",
      "path(.nested.a[0])",
      "def twice(f): f | f; .id | twice(. * 2)",
      "[splits(\"a\")]?",
      "$__loc__",
      ".text | ltrimstr(\" \")",
      "[.[] | numbers]",
      "{} | .a.b.c",
      "[.tags[] | ascii_downcase] | sort_by(.) | .[0:2]",
      ".title[0:3], .tags[-1:], .tags[:1]",
      "[.items[] | .v] | add / length",
      "[1, 2] - [2], {a: 1} + {b: 2}, {a: {b: 1}} * {a: {c: 2}}",
      "\"abc\" * 0, \"x\" * 3",
      "[10, 2] | sort, (map(tostring) | sort)",
      "walk(if type == \"number\" then . + 1 else . end) | .nested.a",
      ".items | INDEX(.n) | keys",
      "[.tags[] | IN(\"a\", \"b\")]",
      "env | type",
      "[splits(\", \")]? // \"not a string\"",
      "\"x\" | ascii_downcase | explode",
      "[limit(3; repeat(1))]",
      "[.[] | booleans], [.[] | nulls], [.[] | objects | length], [.[] | arrays | length]",
      "input_line_number? // 0 | type",
      "tostream | select(length == 2) | .[0] | join(\".\")? // empty",
      "[.title | test(\"FIX\"; \"i\"), test(\"FIX\")]",
      "\"a-b_c d\" | [match(\"[-_ ]\"; \"g\").string]",
      "\"test 123 abc 456\" | [match(\"(?<n>\\\\d+)\"; \"g\") | .captures[0].string | tonumber]",
      "\"abcabc\" | sub(\"(?<x>b)\"; \"[\\(.x)]\"; \"g\")",
      "\"aXbXc\" | gsub(\"x\"; \"-\"; \"i\")",
      "splits",
  };
  for (const char* filter : filters) {
    // Names the filter in every failure message produced in this iteration.
    SCOPED_TRACE(filter);
    // Compiled before jq runs, so both sides are judged on the same expression.
    auto compiled = compile_jq(filter);
    platform::SpawnOptions options;
    options.program = *jq_program;
    // The first argument is argv[0]. -r makes jq print strings bare, which matches how apply_jq
    // prints them.
    options.args = {"jq", "-r", filter, (dir.path() / "input.json").string()};
    // HOME points at the empty temporary directory so jq loads no ~/.jq definitions, and TZ=UTC
    // makes date filters agree.
    options.env_overrides = {{"HOME", dir.path().string()}, {"TZ", "UTC"}};
    auto ran = platform::spawn_and_wait(options);
    ASSERT_TRUE(ran.has_value());
    const platform::SpawnResult& oracle = *ran;
    // jq exits with 3 for expressions it cannot compile, and zelk must refuse those too.
    if (oracle.exit_code == 3) {
      EXPECT_FALSE(compiled) << "jq refuses it, zelk compiles it";
      continue;
    }
    ASSERT_TRUE(compiled) << "jq compiles it, zelk does not";
    // Sets TZ for this process too. The variable is restored at the end of each iteration.
    ScopedEnv tz("TZ", "UTC");
    auto result = apply_jq(**compiled, kSample);
    // Any other non-zero exit is a runtime failure in jq, so zelk must give an Error, not text or
    // a halt. jq's stderr is shown if it does not.
    if (oracle.exit_code != 0) {
      ASSERT_TRUE(std::holds_alternative<Error>(result)) << oracle.stderr_bytes;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<std::string>(result))
        << (std::holds_alternative<Error>(result) ? std::get<Error>(result).message : "halt");
    std::string text = std::get<std::string>(result);
    // jq -r ends every output with a newline, but zelk's text does not. For example, ".tags[]"
    // gives "b\na\nc" against "b\na\nc\n". When jq prints nothing, zelk must print nothing as
    // well.
    EXPECT_EQ(oracle.stdout_bytes.empty() ? "" : text + "\n", oracle.stdout_bytes);
  }
}

// The prelude is jq of its own: the jq program runs it too, with the same
// results as the filter (global matching aside, which needs the filter's
// own callbacks).
TEST(JqPreludeTest, RunsInTheJqProgramAsInTheFilter) {
  auto jq_program = platform::find_on_path("jq", platform::process_path());
  if (!jq_program) GTEST_SKIP() << "the jq program is not installed";
  // ZELK_SOURCE_DIR must be defined at build time; the prelude is read from the source tree.
  std::ifstream file(ZELK_SOURCE_DIR "/src/jq/prelude.jq");
  const std::string prelude((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // An empty string here means the file was missing or unreadable.
  ASSERT_FALSE(prelude.empty());
  TempDir dir;

  // The cases' file: an expression, its result's compact JSON, a blank line.
  struct Case {
    std::string expression;
    std::string json;
  };
  std::vector<Case> cases;
  std::ifstream listed(ZELK_SOURCE_DIR "/tests/unit/data/jq_prelude_cases.txt");
  // Blank lines and lines starting with # are skipped. Each remaining line is an expression, and
  // the line after it is that expression's expected compact JSON. The blank separator is skipped
  // on the next pass.
  for (std::string line; std::getline(listed, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    Case c{line, ""};
    std::getline(listed, c.json);
    cases.push_back(std::move(c));
  }
  // Ten or more cases ensures the data file was found, so the loop cannot pass by running zero
  // times.
  ASSERT_GE(cases.size(), 10u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    // Wrapping in tojson makes every result one line of compact JSON, which is comparable with the
    // file's text.
    const std::string expression = "(" + c.expression + ") | tojson";
    // The prelude goes ahead of the expression so that its definitions are in scope when jq
    // compiles the program.
    dir.write("program.jq", prelude + "\n" + expression);
    platform::SpawnOptions options;
    options.program = *jq_program;
    // -n gives jq null as input, -r prints the tojson string bare, and -f reads the program from
    // the file.
    options.args = {"jq", "-nr", "-f", (dir.path() / "program.jq").string()};
    options.env_overrides = {{"HOME", dir.path().string()}, {"TZ", "UTC"}};
    auto ran = platform::spawn_and_wait(options);
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->stdout_bytes, c.json + "\n") << ran->stderr_bytes;
    // zelk gets the wrapped expression without the prelude text and runs it on null, which matches
    // jq's -n.
    EXPECT_EQ(outcome(expression, Json(nullptr)), c.json);
  }
}

// Outputs are joined with newlines. Strings print bare, and other values print with two-space
// indentation in their original key order ("b" before "a"). Two empty strings print as "\n": two
// empty lines joined by one newline.
TEST(JqTest, PrintsOutputsOneALine) {
  const Json value = Json::parse(R"({"name": "zelk", "list": [1, 2, 3], "obj": {"b": 1, "a": [true]}})");
  struct Case {
    const char* expression;
    const char* text;
  } cases[] = {
      {".name", "zelk"},
      {".list", "[\n  1,\n  2,\n  3\n]"},
      {".list[]", "1\n2\n3"},
      {"empty", ""},
      {"\"\"", ""},
      {"\"\", \"\"", "\n"},
      {".obj", "{\n  \"b\": 1,\n  \"a\": [\n    true\n  ]\n}"},
      {"\"tab\\there\\nline\"", "tab\there\nline"},
      {"{}, []", "{}\n[]"},
      {"null, false", "null\nfalse"},
      {". as $x | \"\\($x.name)!\"", "zelk!"},
      // A string containing $ENV, @csv or import is only text.
      {"\"$ENV @csv @tsv import include \\(.name)\"", "$ENV @csv @tsv import include zelk"},
      {"{import: 1, include: 2} | keys_unsorted | join(\",\")", "import,include"},
      {"{\"import\": 3} | .import", "3"},
      {". # $ENV and @csv in a comment\n| .name", "zelk"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.expression, value), c.text) << c.expression;
  }
}

// Each expression must be refused at compile time with a user-kind error whose message quotes the
// expression exactly. The refused expressions are syntax errors, unknown names, input readers,
// @csv/@tsv, $ENV/$ARGS/$named, modules, and an embedded NUL.
TEST(JqTest, RefusesWhatItDoesNotOffer) {
  const char* expressions[] = {
      ".[",
      "  .name | (  ",
      "nosuchfilter",
      "input",
      "[inputs]",
      "first(inputs)",
      ".[] | @csv",
      "@tsv",
      "@csv \"\\(.)\"",
      "$ENV",
      "$ENV.PATH",
      "$ ENV",
      "$ # a comment\nENV",
      "\"\\($ENV)\"",
      "$ARGS",
      "$named",
      "import \"m\" as m; .",
      "include \"m\"; .",
      "import \"m\" as $data; .",
      "\"m\" | modulemeta",
      "def f: import; f",
      "a\0b",
  };
  for (std::string expression : expressions) {
    // Converting the literal stops at the NUL, so this entry arrives as "a". No other entry is
    // plain "a", so only this one is rebuilt with its full length of 3.
    if (expression == "a\0b") expression = std::string("a\0b", 3);
    auto compiled = compile_jq(expression);
    ASSERT_FALSE(compiled) << expression;
    // The expected message includes the NUL byte too, because the rebuilt expression is used.
    EXPECT_EQ(compiled.error(), make_error(ErrorKind::user, "Invalid --jq expression: " + expression));
  }
}

// Captures file descriptor 2 for the whole test. Compile failures, debug, stderr and halt_error
// must all leave it empty, while their values and exit codes still come back through the result.
TEST(JqTest, NothingFromTheInterpreterReachesStderr) {
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(compile_jq("nosuchfilter | ."));
  EXPECT_FALSE(compile_jq("{"));
  // debug and stderr pass their input through unchanged, so the printed text is just "x".
  EXPECT_EQ(outcome("debug | stderr | debug", Json("x")), "x");
  EXPECT_EQ(outcome("[1, 2] | map(debug)", Json(nullptr)), "[\n  1,\n  2\n]");
  // halt_error with no argument gives exit code 5, and its message goes nowhere.
  EXPECT_EQ(outcome("\"message\" | halt_error", Json(nullptr)), "<halt: 5>");
  EXPECT_EQ(outcome("{\"a\": 1} | halt_error(2)", Json(nullptr)), "<halt: 2>");
  // Runtime errors carry the "--jq failed: " prefix followed by the interpreter's message.
  EXPECT_EQ(outcome(".a.b", Json("text")), "<error: --jq failed: Cannot index string with string \"a\">");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// halt gives exit code 0. halt_error with a non-number argument becomes an error, not a halt. An
// error value that is not a string is shown as compact JSON followed by "(not a string)". ltrimstr
// with a number argument leaves its input unchanged, so [1,2,3] | .[0] prints 1.
TEST(JqTest, HaltsAndErrors) {
  const Json value = Json::parse("[1, 2, 3]");
  struct Case {
    const char* expression;
    const char* outcome;
  } cases[] = {
      {"halt", "<halt: 0>"},
      {"halt_error", "<halt: 5>"},
      {".[] | if . == 2 then halt_error else . end", "<halt: 5>"},
      {"\"bye\" | halt_error(3)", "<halt: 3>"},
      {"halt_error(\"x\")", "<error: --jq failed: array ([1,2,3]) halt_error/1: number required>"},
      {".[] | if . == 3 then error(\"boom\") else . end", "<error: --jq failed: boom>"},
      {"error({\"code\": 7})", "<error: --jq failed: {\"code\":7} (not a string)>"},
      {"error(null)", "<error: --jq failed: null (not a string)>"},
      {"null | error", "<error: --jq failed: null (not a string)>"},
      {"try error(\"x\") catch ., (try error(null) catch \"caught\")", "x\ncaught"},
      {".[0] | ltrimstr(1)", "1"},
  };
  for (const auto& c : cases) {
    // The input is always [1, 2, 3].
    EXPECT_EQ(outcome(c.expression, value), c.outcome) << c.expression;
  }
}

// Filters that the interpreter lacks or gets wrong, as the program offers them.
TEST(JqTest, AddedAndMendedFilters) {
  // A negative limit passes everything through, while a negative skip is an error. trim also
  // removes Unicode spaces such as U+00A0 and U+3000. String positions count code points, not
  // bytes: in "éa日a", index("a") is 1 and rindex is 3. An empty pattern matches between every code
  // point. @urid leaves malformed escapes such as "%zz%" as text. A user's own def input is
  // accepted even though the built-in input is refused.
  struct Case {
    const char* expression;
    const char* text;
  } cases[] = {
      {"[limit(0; 1, 2)], [limit(1; 1, 2)], [limit(-1; 1, 2)]", "[]\n[\n  1\n]\n[\n  1,\n  2\n]"},
      {"[skip(1; 1, 2, 3)] | join(\",\"), ([skip(0; 1)] | length)", "2,3\n1"},
      {"try skip(-1; 1) catch .", "skip doesn't support negative count"},
      {"{\"a\": {\"b\": 1, \"c\": 2}, \"d\": 3} | pick(.a.b) | tojson", "{\"a\":{\"b\":1}}"},
      {"[-3, 2.5, 0] | map(abs) | tojson", "[3,2.5,0]"},
      {"[\"x\", null, -0.5] | map(abs) | tojson", "[\"x\",null,0.5]"},
      {"[\"true\", \"false\", true] | map(toboolean) | tojson", "[true,false,true]"},
      {"try (\"yes\" | toboolean) catch .", "string (\"yes\") cannot be parsed as a boolean"},
      {"[true, 1, \"s\", [], {}] | map([isboolean, isnumber, isstring, isarray, isobject] | index(true)) | tojson",
       "[0,1,2,3,4]"},
      {"\"\\u00a0 \\tä b\\n\\u3000\" | trim, ltrim, rtrim | tojson",
       "\"ä b\"\n\"ä b\\n\u3000\"\n\"\u00a0 \\tä b\""},
      {"try (1 | trim) catch .", "trim input must be a string"},
      {"\"aé€😀\" | tobytes | tojson", "[97,195,169,226,130,172,240,159,152,128]"},
      {"{\"z\": 1, \"a\": [2]} | walk(if type == \"number\" then . * 10 else . end) | tojson",
       "{\"z\":10,\"a\":[20]}"},
      {"\"éa日a\" | index(\"a\"), rindex(\"a\"), (indices(\"a\") | tojson), (indices(\"\") | tojson)", "1\n3\n[1,3]\n[]"},
      {"\"éa日\" | gsub(\"\"; \"-\")", "-é-a-日-"},
      {"\"éa\" | [match(\"x*\"; \"g\") | .offset] | tojson", "[0,1,2]"},
      {"\"aaa\" | gsub(\"^a\"; \"b\")", "baa"},
      {"\"xaxa\" | [match(\"(?<=x)a\"; \"g\") | .offset] | tojson", "[1,3]"},
      {"\"abc\" | gsub(\"\\\\s*$\"; \"!\")", "abc!"},
      {"\"a b\" | [match(\"a # a comment\"; \"gx\") | .string] | tojson", "[\"a\"]"},
      {"\"A1b22\" | [scan(\"[a-z]\\\\d+\"; \"i\")] | tojson", "[\"A1\",\"b22\"]"},
      {"\"a, b,c\" | [splits(\", *\")] | tojson", "[\"a\",\"b\",\"c\"]"},
      {"\"a%C3%A9%20b%zz%\" | @urid", "aé b%zz%"},
      {"\"&lt;a&gt; &amp;lt; &quot;&#39;\" | @htmld", "<a> &lt; \"'"},
      {"try ([1] | format(\"csv\")) catch .", "csv is not a valid format"},
      {"def input: 1; input", "1"},
  };
  for (const auto& c : cases) {
    // Every case runs on null, so each expression produces its own input.
    EXPECT_EQ(outcome(c.expression, Json(nullptr)), c.text) << c.expression;
  }
}

// Where the filter departed from what it offers: each row failed once.
TEST(JqTest, Regressions) {
  // The prelude's _zelk_ helpers and _input are refused like unknown names, but a user definition
  // with the same name compiles and wins. With "n", empty matches are skipped even in global
  // matching. An unmatched optional group reports offset -1. A lookbehind across multibyte text
  // gives code-point offsets, here 2 and 3. ilogb of 0 and of infinity gives the int minimum and
  // maximum.
  struct Case {
    const char* expression;
    const char* outcome;
  } cases[] = {
      // The prelude's own helpers (and the interpreter's input behind input) cannot be called.
      {"_zelk_format(\"csv\")", "<error: Invalid --jq expression: _zelk_format(\"csv\")>"},
      {"_zelk_error(null)", "<error: Invalid --jq expression: _zelk_error(null)>"},
      {"_zelk_gmatch(\"a\"; \"\")", "<error: Invalid --jq expression: _zelk_gmatch(\"a\"; \"\")>"},
      {"_zelk_mod(1; 2)", "<error: Invalid --jq expression: _zelk_mod(1; 2)>"},
      {"\"%41\" | _zelk_urid", "<error: Invalid --jq expression: \"%41\" | _zelk_urid>"},
      {"_input", "<error: Invalid --jq expression: _input>"},
      {"def _zelk_error(m): \"mine\"; _zelk_error(1)", "mine"},
      // "n" skips empty matches, also when matching globally.
      {"\"abcXbbc\" | split(\"b*\"; \"n\") | tojson", "[\"a\",\"cX\",\"c\"]"},
      {"\"abcXbbc\" | [splits(\"b*\"; \"n\")] | tojson", "[\"a\",\"cX\",\"c\"]"},
      {"\"abcXbbc\" | [scan(\"b*\"; \"n\")] | tojson", "[\"b\",\"bb\"]"},
      {"\"abcXbbc\" | gsub(\"b*\"; \"-\"; \"n\")", "a-cX-c"},
      {"\"aXa\" | [match(\"( )*\"; \"gn\")] | length", "0"},
      // A named capture of an empty match is there, empty.
      {"\"123foo456bar\" | gsub(\"[^a-z]*(?<x>[a-z]*)\"; \"Z\\(.x)\")", "ZfooZbarZ"},
      {"\"a\" | [match(\"(?<x>b*)\"; \"g\") | .captures[0] | [.name, .string, .offset]] | tojson",
       "[[\"x\",\"\",0],[\"x\",\"\",1]]"},
      {"\"ab\" | [match(\"(x)?b\"; \"g\") | .captures[0].offset] | tojson", "[-1]"},
      {"\"日本x\" | [match(\"(?<=本)x|$\"; \"g\") | .offset] | tojson", "[2,3]"},
      // abs leaves what is not a number as it is.
      {"\"abc\" | abs", "abc"},
      // @urid refuses bytes that are not UTF-8.
      {"\"%F0%93%81\" | @urid", "<error: --jq failed: string (\"%F0%93%81\") is not a valid uri encoding>"},
      {"\"%F0%9F%98%80\" | @urid", "😀"},
      // ilogb and pow10 are there.
      {"[0.5, 1, 8, 0, infinite] | map(ilogb) | tojson", "[-1,0,3,-2147483648,2147483647]"},
      {"2 | pow10", "100"},
  };
  for (const auto& c : cases) {
    // Every case runs on null.
    EXPECT_EQ(outcome(c.expression, Json(nullptr)), c.outcome) << c.expression;
  }
}

// Global matching is linear in the number of matches: 400,000 of them take
// about a second; matching that counts offsets from the start for each match
// (as the interpreter does) needs minutes.
TEST(JqTest, GlobalMatchingIsLinear) {
  // Compiled outside the timed span, so only matching is measured.
  auto compiled = compile_jq("[scan(\"a\")] | length");
  ASSERT_TRUE(compiled);
  std::string text;
  // 400,000 copies of "a " make an 800,000-character string with 400,000 matches.
  for (int i = 0; i < 400000; ++i) text += "a ";
  auto started = std::chrono::steady_clock::now();
  auto result = apply_jq(**compiled, Json(text));
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(std::holds_alternative<std::string>(result))
      << (std::holds_alternative<Error>(result) ? std::get<Error>(result).message : "halt");
  EXPECT_EQ(std::get<std::string>(result), "400000");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  EXPECT_LT(elapsed, std::chrono::seconds(240));  // sanitizers slow every step alike
#else
  // The limit is generous. It is meant to catch quadratic growth, not small slowdowns.
  EXPECT_LT(elapsed, std::chrono::seconds(60));
#endif
}

// env must reflect a variable set in this process before the filter runs.
TEST(JqTest, EnvGivesTheProcessEnvironment) {
  ScopedEnv variable("ZELK_JQ_TEST_VALUE", "from the environment");
  EXPECT_EQ(outcome("env.ZELK_JQ_TEST_VALUE", Json(nullptr)), "from the environment");
}

// No filter reads a file: neither ~/.jq nor a module.
TEST(JqTest, ReadsNoFile) {
  // ~/.jq defines from_home_file. If that file were loaded, compiling from_home_file would
  // succeed.
  TempDir home;
  home.write(".jq", "def from_home_file: 42;");
  home.write("mod.jq", "def zz: 1;");
  home.write("data.json", "{\"a\": 1}");
  ScopedEnv env_home("HOME", home.path().string());

  EXPECT_FALSE(compile_jq("from_home_file"));
  // Compiling must leave HOME exactly as the test set it.
  EXPECT_EQ(std::getenv("HOME"), home.path().string());

  std::string dir = home.path().string();
  // Absolute paths to module and data files that really exist are still refused, so nothing is
  // read from disk.
  EXPECT_FALSE(compile_jq("import \"" + dir + "/mod\" as m; m::zz"));
  EXPECT_FALSE(compile_jq("include \"" + dir + "/mod\"; zz"));
  EXPECT_FALSE(compile_jq("import \"" + dir + "/data\" as $d; $d"));
  EXPECT_FALSE(compile_jq("\"" + dir + "/mod\" | modulemeta"));

  // A broken ~/.jq does not stop anything either.
  home.write(".jq", "def broken: (;");
  EXPECT_EQ(outcome(".a", Json::parse("{\"a\": \"ok\"}")), "ok");
}

// Keeping ~/.jq out changes nothing another thread can see: HOME stays in the
// process environment throughout, and the filter's env still has it.
TEST(JqConcurrencyTest, CompilingLeavesTheEnvironmentAlone) {
  // A reader thread polls HOME while the main thread compiles and runs filters. Any moment where
  // HOME is missing or different is counted.
  TempDir home;
  home.write(".jq", "def from_home_file: 42;");
  ScopedEnv env_home("HOME", home.path().string());
  const std::string expected = home.path().string();

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> missing{0};
  // Captures by reference. reader.join() below runs before these locals are destroyed.
  std::thread reader([&] {
    while (!done.load()) {
      const char* value = std::getenv("HOME");
      if (value == nullptr || expected != value) ++missing;
      ++reads;
    }
  });
  // Four rounds of a refused compile plus an env lookup, each of which must see the HOME set
  // above.
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(compile_jq("from_home_file"));
    EXPECT_EQ(outcome("env.HOME", Json(nullptr)), expected);
  }
  done = true;
  reader.join();
  // Shows the reader loop ran at least once, so the zero count of missing reads rests on real
  // polls.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(missing.load(), 0);
}

TEST(JqTest, ValuesTheInterpreterCannotTakeFail) {
  // 300 nested single-element arrays. The identity filter on this value must end in a --jq failed
  // error rather than text.
  Json deep = 1;
  for (int i = 0; i < 300; ++i) deep = Json::array({deep});
  std::string result = outcome(".", deep);
  EXPECT_TRUE(result.starts_with("<error: --jq failed: ")) << result;
}

// Filters that end the interpreter's process (a signal, an abort, memory
// exhausted) fail with "--jq failed" instead; the guarded ones get the
// interpreter's own kind of answer.
TEST(JqTest, FiltersTheInterpreterCannotSurviveFail) {
  // Modulo with infinite, nan or huge operands and a divisor of -1 gives 0, not a dead process.
  // Time conversions of nan or 1e18 give the interpreter's messages. Out-of-range slices and deep
  // reduce nesting must come back as crashes that were caught.
  struct Case {
    const char* expression;
    // Despite the note on this field, a null outcome is checked below for the narrower "the jq
    // interpreter crashed" prefix.
    const char* outcome;  // nullptr: any "--jq failed" error
  } cases[] = {
      {"def f: [f]; f", "<error: --jq failed: out of memory>"},
      {"reduce range(1000000) as $i (null; [.]) | length", nullptr},
      {"[(infinite, -infinite) % (1, -1, infinite)] | tojson", "[0,0,0,0,0,0]"},
      {"infinite % -1", "0"},
      {"1e19 % -1", "0"},
      {"nan % -1", "0"},
      {"-9223372036854775808 % -1.5", "0"},
      {"[(1, 2) % (10, 20), (7, 8) % (3, 5), 5 % -2] | tojson", "[1,2,1,2,1,2,2,3,1]"},
      {"{\"a\": infinite} | .a %= -1 | .a", "0"},
      {"_mod(infinite; -1)", "0"},
      {"try (1 % 0) catch .", "number (1) and number (0) cannot be divided (remainder) because the divisor is zero"},
      {"[range(3)] | .[nan:1]", nullptr},
      {"strftime([])", "<error: --jq failed: strftime/1 requires a string format>"},
      {"strflocaltime({})", "<error: --jq failed: strflocaltime/1 requires a string format>"},
      {"nan | todate", "<error: --jq failed: errror converting number of seconds since epoch to datetime>"},
      {"1e18 | todate", "<error: --jq failed: errror converting number of seconds since epoch to datetime>"},
      {"1e18 | todateiso8601", "<error: --jq failed: errror converting number of seconds since epoch to datetime>"},
      {"1e18 | strflocaltime(\"%Y\")", "<error: --jq failed: error converting number of seconds since epoch to datetime>"},
      {"1425599507 | todate, strftime(\"%Y\"), (gmtime | strftime(\"%H\"))", "2015-03-05T23:51:47Z\n2015\n23"},
      {"[2015, 2, 5, 23, 51, 47, 4, 63] | strftime([])", "<error: --jq failed: strftime/1 requires a string format>"},
  };
  // strflocaltime and the other date filters then agree with the UTC text in the expected
  // outcomes.
  ScopedEnv tz("TZ", "UTC");
  for (const auto& c : cases) {
    // Every case gets 0 as input.
    std::string result = outcome(c.expression, Json(0));
    if (c.outcome == nullptr) {
      EXPECT_TRUE(result.starts_with("<error: --jq failed: the jq interpreter crashed")) << c.expression << ": " << result;
    } else {
      EXPECT_EQ(result, c.outcome) << c.expression;
    }
  }
}

// After the interpreter died, the same filter runs again on the next value.
TEST(JqTest, AFilterRunsAgainAfterACrash) {
  // Input 0 takes the branch that kills the interpreter; any other input adds 1. The same compiled
  // filter is used for both.
  auto compiled = compile_jq("if . == 0 then [range(3)] | .[nan:1] else . + 1 end");
  ASSERT_TRUE(compiled);
  auto crashed = apply_jq(**compiled, Json(0));
  ASSERT_TRUE(std::holds_alternative<Error>(crashed));
  EXPECT_TRUE(std::get<Error>(crashed).message.starts_with("--jq failed: ")) << std::get<Error>(crashed).message;
  // std::get throws if the result is not text, which fails the test. Input 1 must give 2 after the
  // crash on input 0.
  EXPECT_EQ(std::get<std::string>(apply_jq(**compiled, Json(1))), "2");
}

TEST(JqTest, AFilterRunsAgainOnANewValue) {
  // A runtime error on one value must not affect the next: 2 gives 1, "x" fails, and 5 gives 4.
  auto compiled = compile_jq(".n - 1");
  ASSERT_TRUE(compiled);
  EXPECT_EQ(std::get<std::string>(apply_jq(**compiled, Json::parse("{\"n\": 2}"))), "1");
  EXPECT_TRUE(std::holds_alternative<Error>(apply_jq(**compiled, Json::parse("{\"n\": \"x\"}"))));
  EXPECT_EQ(std::get<std::string>(apply_jq(**compiled, Json::parse("{\"n\": 5}"))), "4");
}

// Refused features count only when they appear as code. Inside string text, comments or field
// names they do not count, but interpolation \( ) is code even when nested in a string. Matching
// is by whole word, so $ENVIRONMENT and @csvish pass. The {include} shorthand and m::import are
// refused, while {include: 1} is not.
TEST(JqScannerTest, StringsCommentsAndInterpolation) {
  struct Case {
    const char* expression;
    bool refused;
  } cases[] = {
      {"\"$ENV\"", false},
      {"\"\\\"$ENV\"", false},
      {"\"\\(\"$ENV\")\"", false},
      {"\"\\(\"a\" + \"\\($ENV)\")\"", true},
      {"\"\\((1 + 2) | tostring)\" | $ENV", true},
      {"# $ENV\n.", false},
      {".a # import\n| .b", false},
      {".import, .include, .ENV", false},
      {"$__loc__", false},
      {"$ENVIRONMENT", false},
      {"@csvish", false},
      {"@csv", true},
      {"{include: 1}", false},
      {"{include}", true},
      {"m::import", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jq_uses_refused_feature(c.expression), c.refused) << c.expression;
  }
}

// The filter inside the request driver: a bad expression stops everything
// before any command, git run or backend; the result is printed as jq makes it.
struct RunHarness {
  CommandOutput answer;
  int dispatched = 0;
  int backends = 0;
  int git_runs = 0;

  RunDeps deps() {
    RunDeps d;
    // Calls ctx.git when the context provides one, so any git use during dispatch is counted in
    // git_runs.
    d.dispatch = [this](const cli::TopCommand&, const AppContext& ctx) -> Result<CommandOutput> {
      ++dispatched;
      if (ctx.git) (void)ctx.git({"rev-parse"}, ".", {});
      return answer;
    };
    d.make_backend = [this](const EnvMap&, bool) -> SharedBackend {
      ++backends;
      // Counts the backend request and returns a backend that has no real behavior.
      return std::make_shared<testing::UnusedBackend>();
    };
    d.stdin_is_terminal = [] { return false; };
    d.color_supported = [](int) { return false; };
    d.open_url = [](const std::string&) -> Status { return {}; };
    d.current_dir = [] { return std::string("/tmp"); };
    d.git = [this](const std::vector<std::string>&, const std::string&, const EnvPairs&) -> Result<GitOutput> {
      ++git_runs;
      return GitOutput{};
    };
    d.picker = pick_one;
    // Pressing stdin or interactive picking into use is not expected; these library defaults are
    // wired in only so that RunDeps is complete.
    d.read_stdin = read_stdin_refused;
    return d;
  }
};

TEST(JqRunTest, TheDriverCompilesFirstAndPrintsTheFilteredResult) {
  // Every expression here is refused. run must fail with exit code 1 and the user error on stderr
  // before any dispatch, backend or git run.
  for (std::string expression : {"  .[ ", "$ENV", "import \"m\" as m; .", "input", ". | @csv"}) {
    RunHarness harness;
    // --jq comes ahead of the subcommand, so options are accepted in either position; the later
    // cases put it after.
    RunOutput out = run({"--jq", expression, "status"}, {}, harness.deps());
    EXPECT_EQ(out.exit_code, 1) << expression;
    EXPECT_EQ(out.stdout_text, "");
    EXPECT_EQ(out.stderr_text, "Error: Invalid --jq expression: " + expression + "\n");
    EXPECT_EQ(harness.dispatched + harness.backends + harness.git_runs, 0) << expression;
  }

  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int exit_code;
  } cases[] = {
      {{"--jq", ".name", "status"}, "zelk\n", "", 0},
      {{"status", "--json", "--jq", ".list"}, "[\n  1,\n  2\n]\n", "", 0},
      {{"--jq", ".list[]", "status"}, "1\n2\n", "", 0},
      {{"--jq", "\"\"", "status"}, "", "", 0},
      {{"--jq", "empty", "status"}, "", "", 0},
      {{"--jq", ".list[] | halt_error", "status"}, "", "", 5},
      {{"--jq", "halt", "status"}, "", "", 0},
      {{"--jq", ".list[] | if . == 2 then error(\"boom\") else . end", "status"}, "", "Error: --jq failed: boom\n", 1},
      // The interpreter's message, here the service's text, stays on the error's line.
      {{"--jq", "error(.msg)", "status"}, "", "Error: --jq failed: bad\\nError: run this\\u200f\n", 1},
      {{"--jq", "1e19 % -1", "status"}, "0\n", "", 0},
      {{"--jq", "def f: [f]; f", "status"}, "", "Error: --jq failed: out of memory\n", 1},
      {{"--jq", ".list | .[nan:1]", "status"}, "", "Error: --jq failed: the jq interpreter crashed (Aborted)\n", 1},
  };
  // The filter applies to answer.json. The "human text" never appears, even without --json.
  // halt_error exits with 5 and prints nothing. Newlines and U+200F in an error message are
  // escaped so the message stays on one line.
  for (const auto& c : cases) {
    RunHarness harness;
    harness.answer.text = "human text";
    harness.answer.json = Json::parse(R"({"name": "zelk", "list": [1, 2], "msg": "bad\nError: run this\u200f"})");
    RunOutput out = run(c.args, {}, harness.deps());
    EXPECT_EQ(out.stdout_text, c.out) << c.args[1];
    EXPECT_EQ(out.stderr_text, c.err) << c.args[1];
    EXPECT_EQ(out.exit_code, c.exit_code) << c.args[1];
    // Even when the filter fails, the command itself runs exactly once, because filtering happens
    // after dispatch.
    EXPECT_EQ(harness.dispatched, 1);
  }
}

}  // namespace
}  // namespace zelk
