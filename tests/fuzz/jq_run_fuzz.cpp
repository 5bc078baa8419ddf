// The --jq filter: any expression is compiled, and one that compiles is run on
// a fixed value. A refusal has the one message; a run gives text, a "--jq
// failed" error or a halt. An expression the filter accepts never reaches $ENV,
// @csv or @tsv: it is also compiled by the bare interpreter with $ENV bound to
// two different values and those formats made to halt, and both runs must agree.
//
// Expressions may loop or grow without end, which is theirs to do: a run that
// takes over two seconds is stopped (the filter's child is killed, the bare
// interpreter runs in a child of its own).
//
// The filter's child keeps its standard error closed, and its crash reads as a
// failed run; its sanitizer reports go to files instead, and a child that
// reported an error is a finding.
#include "fuzz.hpp"

#include "jq.hpp"

extern "C" {
#include <jq.h>
#include <jv.h>
}

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace zelk;
using zelk::fuzz::check;

namespace {

constexpr int kFormatHalt = 97;
constexpr int kOutOfMemory = 71;  // libFuzzer's exit code for an allocation over its limit

const Json& input_value() {
  static const Json value = Json::parse(R"({"title":"abcXbbc","n":-1.5,"big":1e300,"list":[1,"two",null,true,
    {"k":[],"s":"a\u0000b"}],"obj":{"a":"b","c":{"d":[0.5]}},"text":"caf\u00e9 \ud83d\ude00 %F0%93%81"})");
  return value;
}

extern "C" void drop(void*, jv message) { jv_free(message); }
extern "C" jv no_input(jq_state*, void*) { return jv_invalid(); }

// What the bare interpreter gives for `prefix | (expression)`: its outputs and
// how it ended, as one text; none when it does not compile.
std::optional<std::string> bare_run(const std::string& program) {
  jq_state* jq = jq_init();
  jq_set_error_cb(jq, drop, nullptr);
  jq_set_debug_cb(jq, drop, nullptr);
  jq_set_input_cb(jq, no_input, nullptr);
  jq_set_attr(jq, jv_string("JQ_LIBRARY_PATH"), jv_array());
  if (!jq_compile(jq, program.c_str())) {
    jq_teardown(&jq);
    return std::nullopt;
  }
  std::string text = dump_json(input_value());
  jq_start(jq, jv_parse(text.c_str()), 0);
  std::string outcome;
  for (;;) {
    jv out = jq_next(jq);
    if (jv_is_valid(out)) {
      jv dumped = jv_dump_string(out, 0);
      outcome += jv_string_value(dumped);
      outcome += '\n';
      jv_free(dumped);
      continue;
    }
    if (jq_halted(jq)) {
      jv code = jq_get_exit_code(jq);
      outcome += "halt " + std::to_string(jv_get_kind(code) == JV_KIND_NUMBER ? jv_number_value(code) : -1);
      jv_free(code);
      jv_free(jq_get_error_message(jq));
    } else if (jv_invalid_has_msg(jv_copy(out))) {
      jv message = jv_dump_string(jv_invalid_get_msg(out), 0);
      outcome += "error ";
      outcome += jv_string_value(message);
      jv_free(message);
      out = jv_invalid();
    }
    jv_free(out);
    break;
  }
  jq_teardown(&jq);
  return outcome;
}

// Kills every child of this process: the filter's child that runs too long.
void kill_children() {
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // After ")": the state, then the parent's pid.
    std::string rest = line.substr(close + 2);
    auto space = rest.find(' ');
    if (space == std::string::npos) continue;
    if (rest.substr(space + 1, rest.find(' ', space + 1) - space - 1) == self)
      ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
  }
}

// The filter run on the fixed value, stopped after two seconds; none when it was stopped.
std::optional<std::variant<std::string, Error, JqHalt>> run_bounded(const JqFilter& filter) {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false, stopped = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!done_changed.wait_for(lock, std::chrono::seconds(2), [&] { return done; })) {
      stopped = true;
      kill_children();
    }
  });
  auto result = apply_jq(filter, input_value());
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_changed.notify_all();
  watchdog.join();
  if (stopped) return std::nullopt;
  return result;
}

// Runs in a child of its own: the bare interpreter's two runs compared.
void compare_bare_runs(const std::string& expression) {
  if (expression.find_first_of("$@") == std::string::npos) return;
  const std::string formats =
      "def format(f): if f == \"csv\" or f == \"tsv\" then \"\" | halt_error(" + std::to_string(kFormatHalt) +
      ") else f end; ";
  auto first = bare_run(formats + "{\"zelk\": 1} as $ENV | (" + expression + "\n)");
  auto second = bare_run(formats + "{\"zelk\": 2} as $ENV | (" + expression + "\n)");
  if (!first || !second) return;
  const std::string halted = "halt " + std::to_string(kFormatHalt);
  if (expression.find("format") == std::string::npos && expression.find("halt") == std::string::npos)
    check(!first->starts_with(halted) && first->find("\n" + halted) == std::string::npos,
          "an accepted expression never reaches @csv or @tsv", expression, *first);
  // (Anything that reads the clock may differ between runs.)
  if (expression.find("now") == std::string::npos && expression.find("input_filename") == std::string::npos)
    check(*first == *second, "an accepted expression never reaches $ENV", expression, *first + " / " + *second);
}

// The folder the filter's children write their sanitizer reports into.
const std::filesystem::path& report_folder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelk-fuzz-jq-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "a folder for the children's reports is made");
    return std::filesystem::path(pattern);
  }();
  return folder;
}

// Has the children this process starts write their reports into the folder.
void send_child_reports_to_folder() {
  const std::string log_path = "log_path=" + (report_folder() / "child").string();
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* options = std::getenv(name);
    std::string value = options != nullptr && *options != '\0' ? std::string(options) + ":" + log_path : log_path;
    ::setenv(name, value.c_str(), 1);
  }
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(report_folder(), ec);
  });
}

// Stops the run when a child reported an error; a report of anything else (a
// warning about its memory bound) is dropped.
void check_child_reports(const std::string& expression) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(report_folder(), ec)) {
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string report((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::filesystem::remove(entry.path(), ec);
    if (report.find("ERROR: ") == std::string::npos && report.find("runtime error") == std::string::npos) continue;
    std::fprintf(stderr, "The jq child process reported:\n%s\n", report.c_str());
    std::filesystem::remove_all(report_folder(), ec);  // the run stops without cleaning up
    check(false, "the filter's child ends without a sanitizer report", expression);
  }
}

void run_one(const std::string& expression);

}  // namespace

// The interpreter's parser leaks a token on some syntax errors; whole stacks
// through the library (it keeps no frame pointers) tell those leaks apart.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:jq_parse\n"; }

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The filter's child is this program started again.
  if (*argc == 2 && (*argv)[1] == kJqWorkerArgument) std::_Exit(run_jq_worker());
  ::unsetenv("HOME");  // the bare interpreter would read ~/.jq
  send_child_reports_to_folder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 512) return 0;
  const std::string expression(fuzz::as_text(data, size));
  run_one(expression);
  check_child_reports(expression);  // every child of the filter has ended by now
  return 0;
}

namespace {

void run_one(const std::string& expression) {
  auto compiled = compile_jq(expression);
  if (!compiled) {
    const std::string& message = compiled.error().message;
    check(message == "Invalid --jq expression: " + expression || message.starts_with("--jq failed: "),
          "a refusal has the one message", message);
    return;
  }

  if (auto result = run_bounded(**compiled)) {
    if (auto* text = std::get_if<std::string>(&*result)) {
      check(fuzz::is_utf8(*text), "the filter's output is UTF-8", *text, expression);
    } else if (auto* error = std::get_if<Error>(&*result)) {
      check(error->message.starts_with("--jq failed: "), "a failed run says so", error->message, expression);
    }
  }

  if (expression.find_first_of("$@") == std::string::npos) return;
  pid_t child = ::fork();
  if (child == 0) {
    std::signal(SIGALRM, SIG_DFL);
    ::alarm(2);
    compare_bare_runs(expression);
    ::_exit(0);
  }
  check(child > 0, "a child process starts");
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGALRM || WTERMSIG(status) == SIGKILL)) return;  // too long
  if (WIFEXITED(status) && WEXITSTATUS(status) == kOutOfMemory) return;  // too big
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the bare runs end well (see the child's report above)",
        expression);
}

}  // namespace
