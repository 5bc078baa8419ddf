/*
 * Runs the Python fake Azure DevOps service as a child process and checks, test by test, that its
 * scripted routes and the requests it logged match. The constructor of the single shared instance
 * spawns the script with pipes on its stdin and stdout. It reads one JSON start line giving the
 * port, CA file, TLS proxy URL, config and log paths, then registers a gtest listener. set_config
 * writes routes.json and empties the log; verify and forget_routes consume the log from the byte
 * offset log_checked_, so each request is judged once. The destructor closes the pipe, stops the
 * child and removes its temporary folder.
 */
#include "fake_ado.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zelk::testing {

namespace {

// Used where the fake cannot start or answer: the whole test process stops with a message, since
// no test could run without it.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fake Azure DevOps service: %s\n", what.c_str());
  std::abort();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The rename replaces the config in one step, so the running service sees the old file or the new
// one, never half of one.
void write_file_atomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(tmp, path);
}

// Checks the fake's routes at the end of each test, while failures still count
// against that test.
class RouteCheck : public ::testing::EmptyTestEventListener {
 public:
  explicit RouteCheck(FakeAdo& fake) : fake_(fake) {}
  void OnTestEnd(const ::testing::TestInfo& test) override {
    // A test that already failed or skipped is not blamed for its unused routes too.
    if (test.result()->Failed() || test.result()->Skipped()) {
      fake_.forget_routes();
    } else {
      fake_.verify();
    }
  }

 private:
  FakeAdo& fake_;
};

// Builds the label used in failure messages: the method is upper-cased and defaults to GET, a
// path_re is shown in place of path, and query entries are appended, so
// {"method":"post","path":"/x","query":{"a":"1","n":2}} becomes "POST /x?a=1&n=2".
std::string describe(const Json& route) {
  std::string method = route.value("method", "GET");
  for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string where = route.contains("path_re") ? route["path_re"].get<std::string>()
                                                : route.value("path", std::string("(any path)"));
  if (route.contains("query")) {
    char sep = '?';
    for (const auto& [name, value] : route["query"].items()) {
      where += sep + name + "=" + (value.is_string() ? value.get<std::string>() : dump_json(value));
      sep = '&';
    }
  }
  return method + " " + where;
}

}  // namespace

FakeAdo& FakeAdo::shared() {
  // A function-local static: made on the first call, destroyed at process exit.
  static FakeAdo fake;
  return fake;
}

FakeAdo::FakeAdo() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zelk-fake-ado-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the real folder name.
  if (mkdtemp(pattern.data()) == nullptr) die("cannot make a temporary folder");
  dir_ = pattern;

  int in_pipe[2];
  int out_pipe[2];
  // O_CLOEXEC keeps these pipe ends out of every child; dup2 to fds 0 and 1 clears the flag on the
  // copies, so the fake inherits only those two.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) die("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::string script = ZELK_SOURCE_DIR "/tests/e2e/fakeado.py";
  std::vector<std::string> args{"/usr/bin/python3", script, "--dir", dir_, "--exit-on-stdin-eof"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends, so a read on out_pipe sees end of file once the child
  // exits, instead of waiting on its own open copy.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) die(std::string("cannot start python3: ") + std::strerror(rc));
  // The write end stays open as long as this object lives; closing it ends the child's standard
  // input.
  stdin_fd_ = in_pipe[1];

  // The first line on its standard output tells the port and the files.
  std::string line;
  pollfd pfd{out_pipe[0], POLLIN, 0};
  // Reads until a whole first line has arrived. Each wait may take up to 20 seconds, and a read of
  // 0 means the child closed its output before it listened.
  while (line.find('\n') == std::string::npos) {
    if (poll(&pfd, 1, 20000) <= 0) die("no answer within 20 seconds");
    char buf[1024];
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) die("it ended before it listened");
    line.append(buf, static_cast<std::size_t>(n));
  }
  // Nothing after the start line is read; any bytes after the line feed in the last chunk are
  // dropped.
  close(out_pipe[0]);
  auto ready = parse_json(line.substr(0, line.find('\n')));
  if (!ready || !ready->contains("port")) die("unreadable start line: " + line);
  port_ = (*ready)["port"].get<int>();
  ca_file_ = (*ready)["ca"].get<std::string>();
  tls_proxy_url_ = (*ready)["tls_proxy"].get<std::string>();
  config_ = (*ready)["config"].get<std::string>();
  log_ = (*ready)["log"].get<std::string>();
  ::testing::UnitTest::GetInstance()->listeners().Append(new RouteCheck(*this));
}

FakeAdo::~FakeAdo() {
  // The pipe is closed first, then the child is sent SIGTERM and reaped, so it does not outlive
  // the tests.
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(dir_, ignored);
}

std::string FakeAdo::proxy_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeAdo::set_config(const Json& config) {
  // The previous test's routes are settled before being replaced: checked if the test has not
  // failed, otherwise forgotten.
  if (::testing::Test::HasFailure()) {
    forget_routes();
  } else {
    verify();
  }
  write_file_atomically(config_, dump_json(config));
  std::ofstream(log_, std::ios::trunc).close();
  // The log was just emptied, so the checked offset goes back to its start.
  log_checked_ = 0;
  routes_ = config.value("routes", Json::array());
}

std::pair<std::string, std::size_t> FakeAdo::unchecked_log() const {
  std::ifstream in(log_, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(log_checked_));
  std::ostringstream out;
  if (in) out << in.rdbuf();
  std::string text = out.str();
  // A line still being written is left for the next check.
  text.resize(text.rfind('\n') + 1);  // npos + 1 == 0: no whole line yet
  // With log_checked_ 10 and the rest of the log "x\ny", this returns "x\n" and 12; the "y" waits
  // for its line feed.
  return {text, log_checked_ + text.size()};
}

std::vector<std::string> FakeAdo::unrouted_requests() const { return unrouted_in(unchecked_log().first); }

std::vector<std::string> FakeAdo::unrouted_in(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    auto r = parse_json(line);
    // Only request records whose "route" key is present and null count as unrouted; a record
    // without the key is not counted.
    if (r && (*r)["kind"] == "request" && r->contains("route") && (*r)["route"].is_null())
      out.push_back((*r)["method"].get<std::string>() + " " + (*r)["target"].get<std::string>());
  }
  return out;
}

void FakeAdo::forget_routes() {
  routes_ = Json::array();
  // Moves the offset past every whole line now in the log, so those requests are never reported as
  // unrouted.
  log_checked_ = unchecked_log().second;
}

std::vector<std::string> FakeAdo::unused_routes() const {
  // Nothing to check (every test's end comes here): the log is not read.
  if (routes_.empty()) return {};
  // Each request record tells which route (its index in routes.json) answered it.
  std::set<std::size_t> answered;
  for (const auto& r : requests()) {
    // requests() reads the whole log, which set_config emptied, so these are the requests since
    // the routes were set; a route index must be an unsigned number.
    if (r.contains("route") && r["route"].is_number_unsigned()) answered.insert(r["route"].get<std::size_t>());
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    // Routes marked optional may go unused.
    if (!answered.contains(i) && !routes_[i].value("optional", false)) out.push_back(describe(routes_[i]));
  }
  return out;
}

void FakeAdo::verify() {
  // The unused routes are worked out before routes_ is cleared below; in the other order none
  // would be found.
  auto unused = unused_routes();
  auto [log, end] = unchecked_log();
  auto unrouted = unrouted_in(log);
  // The state is cleared before reporting, so the same routes and requests are never reported
  // twice.
  routes_ = Json::array();
  log_checked_ = end;
  auto join = [](const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : "; ") + item;
    return out;
  };
  if (!unused.empty()) ADD_FAILURE() << "routes never asked for: " << join(unused);
  if (!unrouted.empty()) ADD_FAILURE() << "requests no route answered (each got a 404): " << join(unrouted);
}

std::vector<Json> FakeAdo::records() const {
  std::vector<Json> out;
  std::istringstream lines(read_file(log_));
  for (std::string line; std::getline(lines, line);) {
    // Lines that don't parse, such as a last line still being written, are skipped.
    if (auto record = parse_json(line)) out.push_back(std::move(*record));
  }
  return out;
}

std::vector<Json> FakeAdo::requests() const {
  std::vector<Json> out;
  for (auto& r : records()) {
    if (r["kind"] == "request") out.push_back(r);
  }
  return out;
}

std::vector<Json> FakeAdo::connects() const {
  std::vector<Json> out;
  for (auto& r : records()) {
    if (r["kind"] == "connect") out.push_back(r);
  }
  return out;
}

std::vector<Json> FakeAdo::closes() const {
  std::vector<Json> out;
  for (auto& r : records()) {
    if (r["kind"] == "closed") out.push_back(r);
  }
  return out;
}

void FakeAdo::use_in_environment() const {
  // Both spellings are removed because HTTP libraries differ in which one they read; with no
  // NO_PROXY and no other proxy variable, every HTTPS connection goes through the fake.
  for (const char* name : {"ALL_PROXY", "all_proxy", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                           "no_proxy", "SSL_CERT_DIR"}) {
    unsetenv(name);
  }
  setenv("HTTPS_PROXY", proxy_url().c_str(), 1);
  setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
}

}  // namespace zelk::testing
