// The daemon's server and the client side over real sockets in a temporary
// folder: an in-process daemon with a fake sign-in and network, and scripted
// stand-ins for a daemon where the client's reaction to a broken one is tested.
#include "backend_choice.hpp"
#include "daemon/client.hpp"
#include "daemon/daemon_backend.hpp"
#include "daemon/server.hpp"
#include "daemon/start.hpp"
#include "fake_backend.hpp"
#include "git_env.hpp"
#include "platform/dirs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace zelk {
namespace {

using testing::TempDir;

// The daemon's sign-in and network: tokens for every tenant unless an error is
// set; answers by the URL's last segment ("slow" waits for a release,
// "gather" for company, "missing" is a 404, "echo" answers with the request's
// body), the body being the URL.
struct FakeService {
  // Guards every field below. Transport and token calls run on daemon threads while tests read
  // these fields.
  std::mutex lock;
  // Notified when a slow or gather call arrives or is released. Both the transport and the tests
  // wait on it.
  std::condition_variable changed;
  // The tenant each token call asked for, with nullopt standing for the home tenant.
  std::vector<std::optional<std::string>> token_runs;
  // While set, every token call fails with exactly this error.
  std::optional<Error> token_error;
  // Set by the first "/slow" request, so a test can tell that one is in flight.
  bool slow_arrived = false;
  // Once set, every present and later "/slow" call returns at once. Nothing clears it.
  bool release_slow = false;
  // "/slow" calls currently blocked.
  int slow_waiting = 0;
  // The largest number of "/slow" calls blocked at the same time, used to check the server's
  // bound.
  int most_slow_waiting = 0;
  // "/gather" calls that have arrived so far.
  int gathering = 0;
  // How many "/gather" calls must have arrived before any of them returns. At 0 they return at
  // once.
  int gather = 0;
  // Every request handed to the transport, in arrival order.
  std::vector<Request> sent;

  // Both lambdas hold a shared_ptr to the service, so it stays alive as long as the daemon's auth
  // state does. Tokens are named "token-" plus the tenant, or "token-home" without one.
  static SharedAuthState state(const std::shared_ptr<FakeService>& self) {
    TokenProvider provider = [self](const std::optional<std::string>& tenant) -> Result<CachedToken> {
      std::lock_guard guard(self->lock);
      self->token_runs.push_back(tenant);
      if (self->token_error) return std::unexpected(*self->token_error);
      return CachedToken{"token-" + tenant.value_or("home"), 4'000'000'000ULL};
    };
    // The token argument is ignored. The request is recorded before any waiting, so `sent` also
    // counts calls that are still blocked.
    Transport transport = [self](const Request& request, const std::string&) -> Result<HttpAnswer> {
      std::unique_lock guard(self->lock);
      self->sent.push_back(request);
      if (request.url.ends_with("/slow")) {
        self->slow_arrived = true;
        self->most_slow_waiting = std::max(self->most_slow_waiting, ++self->slow_waiting);
        self->changed.notify_all();
        // The wait releases `lock` while blocked, letting other slow calls and the test enter.
        self->changed.wait(guard, [&] { return self->release_slow; });
        --self->slow_waiting;
      } else if (request.url.ends_with("/gather")) {
        ++self->gathering;
        self->changed.notify_all();
        // Each gather call blocks until `gather` of them are inside at once. The calls can only
        // finish if the server really runs that many concurrently.
        self->changed.wait(guard, [&] { return self->gathering >= self->gather; });
      } else if (request.url.ends_with("/missing")) {
        return HttpAnswer{404, std::nullopt, "{}", std::nullopt};
      } else if (request.url.ends_with("/echo")) {
        return HttpAnswer{200, "application/octet-stream", request.body.value_or(""), std::nullopt};
      }
      // Any other URL succeeds with the URL itself as the body, which lets tests tell answers
      // apart.
      return HttpAnswer{200, "text/plain", request.url, std::nullopt};
    };
    return make_auth_state(std::nullopt, provider, transport);
  }
};

// A daemon in this process; "daemon.stop" stops its accept loop and lets go
// of its socket and lock, as the end of a daemon process would.
class TestDaemon {
 public:
  // open_listener is given a wait of 0 ms. A failure is reported as a test failure, and nullptr is
  // returned.
  static std::shared_ptr<TestDaemon> start(const DaemonPaths& paths, SharedAuthState auth, std::string build) {
    auto listener = open_listener(paths, std::chrono::milliseconds(0));
    if (!listener) {
      ADD_FAILURE() << listener.error().error.message;
      return nullptr;
    }
    auto daemon = std::make_shared<TestDaemon>();
    daemon->state = std::make_shared<DaemonState>();
    daemon->state->paths = paths;
    daemon->state->started_at = "2026-01-01T00:00:00Z";
    daemon->state->auth = std::move(auth);
    // Tests may replace `build` later. The daemon calls it on each status request.
    daemon->state->build = [build] { return build; };
    std::weak_ptr<TestDaemon> weak = daemon;
    // A weak pointer avoids a cycle between the daemon, its state and this callback. If the test
    // object is already gone, the callback does nothing.
    daemon->state->exit = [weak](DaemonState&) {
      if (auto self = weak.lock()) self->stop();
    };
    daemon->listener_ = std::move(*listener);
    // The thread holds a raw pointer to this object. This is sound because stop, which the
    // destructor also runs, joins the thread before the listener is released.
    daemon->loop_ = std::thread([d = daemon.get(), s = daemon->state] { accept_loop(d->listener_, s); });
    return daemon;
  }
  // Runs at most once, whether called from daemon.stop or from the destructor.
  void stop() {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    stopped_ = true;
    // The lock goes first, as it would at the end of the process, so that a
    // new daemon may listen as soon as this one no longer answers.
    listener_.lock.reset();
    // Unblocks the accept loop so the join below can return. The socket itself is closed only
    // after the join.
    platform::shutdown_socket(listener_.socket.get());
    if (loop_.joinable()) loop_.join();
    listener_.socket.reset();
  }
  ~TestDaemon() { stop(); }

  // Shared with the accept loop, so a test can change `build` under a running daemon.
  std::shared_ptr<DaemonState> state;

 private:
  std::mutex lock_;
  bool stopped_ = false;
  platform::Listener listener_;
  std::thread loop_;
};

class DaemonServerTest : public ::testing::Test {
 protected:
  // Each test gets its own home, socket and log paths under a fresh temporary folder, so no real
  // daemon is ever reached.
  void SetUp() override {
    std::string root = tmp.path().string();
    paths = DaemonPaths{root + "/home", root + "/run/zelk/zelk-t-0.sock", root + "/home/daemon.log"};
    service = std::make_shared<FakeService>();
  }
  // The daemon is kept in `daemons`, so it runs until the test clears that vector or the fixture
  // ends.
  std::shared_ptr<TestDaemon> start_daemon(std::string build = "0.3.0+1") {
    auto daemon = TestDaemon::start(paths, FakeService::state(service), std::move(build));
    daemons.push_back(daemon);
    return daemon;
  }
  // connect_daemon performs the status handshake and yields the client together with the status.
  // Only the client is kept here.
  SharedDaemonClient connect() {
    auto found = connect_daemon(paths.pipe_name);
    if (!found) ADD_FAILURE() << "no daemon answered";
    return found ? found->first : nullptr;
  }
  // substr(21) drops the timestamp at the start of each log line.
  std::vector<std::string> log_lines() {
    std::ifstream in(paths.log_path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(21));  // without the time
    return lines;
  }
  // A result that does not decode as a response becomes an unexpected error carrying the reader's
  // message.
  static Result<Response> send(DaemonClient& client, const Request& request) {
    auto result = client.call("ado.request", request_to_json(request));
    if (!result) return std::unexpected(result.error());
    auto response = response_from_wire(*result);
    if (!response) return fail(ErrorKind::unexpected, response.error());
    return *response;
  }

  // Declared first and therefore destroyed last, so the folder outlives the daemons using it.
  TempDir tmp;
  DaemonPaths paths;
  std::shared_ptr<FakeService> service;
  std::vector<std::shared_ptr<TestDaemon>> daemons;  // last member: stopped first
};

using testing::get;

// The four ado.request calls whose params read as a request are counted and logged: two answered
// and two refused. The call without a url and the unknown methods count for neither.
TEST_F(DaemonServerTest, HandshakeRequestsCountsAndLog) {
  start_daemon();
  auto found = connect_daemon(paths.pipe_name);
  ASSERT_TRUE(found);
  auto& [client, status] = *found;
  EXPECT_EQ(status, (DaemonStatus{static_cast<std::uint32_t>(::getpid()), "0.3.0+1", "2026-01-01T00:00:00Z", 0,
                                  paths.pipe_name, paths.log_path}));

  // get() builds a GET request for the URL.
  auto ok = send(*client, get("https://dev.azure.com/o/_apis/x?a=1"));
  EXPECT_EQ(ok, (Response{200, "text/plain", "https://dev.azure.com/o/_apis/x?a=1"}));
  EXPECT_EQ(send(*client, get("https://dev.azure.com/o/_apis/missing"))->status, 404);
  EXPECT_EQ(send(*client, get("https://example.com/_apis/x")).error().message,
            "zelk only sends requests to Azure DevOps, not https://example.com.");
  EXPECT_EQ(send(*client, get("not a url")).error(), make_error(ErrorKind::user, "\"not a url\" isn't a URL."));

  auto not_request = client->call("ado.request", Json{{"method", "GET"}});
  EXPECT_EQ(not_request.error().kind, ErrorKind::user);
  EXPECT_TRUE(not_request.error().message.starts_with("Not a request: ")) << not_request.error().message;
  // Method names match exactly: a different case or a trailing space is an unknown method.
  for (const char* name : {"daemon.Stop", "daemon.stop ", "nope"})
    EXPECT_EQ(client->call(name, nullptr).error(), make_error(ErrorKind::user, std::string("Unknown method ") + name));

  EXPECT_EQ(daemon_status(*client)->requests, 4u);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 4u);
  // Log entries carry only the path, without host or query ("?a=1" is gone), followed by the
  // status and the time taken.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(GET /o/_apis/x 200 \d+ms)"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(GET /o/_apis/missing 404 \d+ms)"))) << lines[1];
  EXPECT_EQ(lines[2], "GET /_apis/x failed: zelk only sends requests to Azure DevOps, not https://example.com.");
  // "?" stands for the path of a URL that could not be read.
  EXPECT_EQ(lines[3], "GET ? failed: \"not a url\" isn't a URL.");
  struct stat st{};
  ASSERT_EQ(::stat(paths.log_path.c_str(), &st), 0);
  // The log is readable by its owner only, and the socket folder is private.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(socket_dir(paths).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DaemonServerTest, TokensAndSignInStatus) {
  start_daemon();
  auto client = connect();
  // Four different params shapes all return the home token, so the org value does not pick a
  // tenant here.
  for (Json params : {Json(nullptr), Json{{"org", 5}}, Json::array(), Json{{"org", "o"}}})
    EXPECT_EQ(client->call("auth.token", params), Result<Json>("token-home")) << params;
  // One provider run for four calls: the token is cached in the daemon.
  EXPECT_EQ(service->token_runs, (std::vector<std::optional<std::string>>{std::nullopt}));
  auto status = auth_status_from_wire(*client->call("auth.status", nullptr));
  EXPECT_EQ(status->account, std::nullopt);
  EXPECT_TRUE(status->signed_in);

}

TEST_F(DaemonServerTest, ErrorsOfTheSignInComeBackUnchanged) {
  Error needed = make_error(ErrorKind::not_signed_in, "Sign in to t.", {"hint"});
  needed.tenant = "t";
  service->token_error = needed;
  start_daemon();
  auto client = connect();
  EXPECT_EQ(client->call("auth.token", nullptr).error(), needed);
  EXPECT_EQ(send(*client, get("https://dev.azure.com/o/_apis/x")).error(), needed);
  auto status = auth_status_from_wire(*client->call("auth.status", nullptr));
  // auth.status turns the same error into signed_in false, keeping only the message.
  EXPECT_EQ(*status, (AuthStatus{.signed_in = false, .error = "Sign in to t."}));
  EXPECT_EQ(log_lines(), std::vector<std::string>{"GET /o/_apis/x failed: Sign in to t."});
}

// The reply to daemon.stop arrives before the daemon stops listening. poll_until then waits for
// the socket to go quiet.
TEST_F(DaemonServerTest, StopRepliesThenTheDaemonEnds) {
  start_daemon();
  auto client = connect();
  EXPECT_EQ(client->call("daemon.stop", nullptr), Result<Json>(nullptr));
  EXPECT_TRUE(poll_until([&] { return !daemon_is_listening(paths.pipe_name); }));
  EXPECT_EQ(log_lines().back(), "stopping");
}

// Reads every line the daemon writes on a raw connection until it closes it.
std::vector<std::string> raw_exchange(const std::string& socket_path, std::string_view written) {
  auto fd = platform::connect_unix(socket_path);
  if (!fd) return {"no connection"};
  (void)platform::send_all(fd->get(), written);
  platform::LineReader reader(fd->get());
  std::vector<std::string> lines;
  for (std::string line; reader.next(line);) lines.push_back(line);
  return lines;
}

// Writes to a raw connection, reads up to `count` lines, says no more and
// reads what else comes until the daemon closes the connection.
std::vector<std::string> raw_exchange_until_closed(const std::string& socket_path, std::string_view written,
                                                   std::size_t count) {
  auto fd = platform::connect_unix(socket_path);
  if (!fd) return {"no connection"};
  (void)platform::send_all(fd->get(), written);
  platform::LineReader reader(fd->get());
  std::vector<std::string> lines;
  std::string line;
  // A reply's line with the bytes attached to it.
  auto whole_reply = [&] {
    if (!reader.next(line)) return false;
    auto reply = read_reply_line(line);
    std::string bytes;
    if (reply && reply->attached && reader.read_bytes(*reply->attached, bytes)) line += bytes;
    return true;
  };
  while (lines.size() < count && whole_reply()) lines.push_back(line);
  // Nothing more comes, and the daemon closes its side.
  ::shutdown(fd->get(), SHUT_WR);
  // One more reply read here would make the size checks fail, as it should when the daemon sends
  // more replies than expected.
  if (whole_reply()) lines.push_back(line);
  return lines;
}

// Each bad line follows an unknown-method call ("daemon.stop " with a space, so nothing stops).
// The first call is answered, the bad line ends the connection, and the status call behind it is
// never answered.
TEST_F(DaemonServerTest, ALineThatIsNotACallEndsOnlyItsConnection) {
  start_daemon();
  // 100000 levels of nesting, far past the depth that readers accept.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<std::string> bad_lines = {
      "not json", "", "{\"id\":2}", "{\"id\":2,\"method\":\"x\"} {}",
      "{\"id\":2,\"method\":\"ado.request\",\"params\":" + deep + "}",
      "[2,\"daemon.status\"," + deep + "]",
      std::string("{\"id\":2,\"method\":\"daemon.status\"}") + '\0' + "garbage",
      "\xEF\xBB\xBF{\"id\":2,\"method\":\"daemon.status\"}",
      "{\"id\":2,\"method\":\"daemon.status\",\"method\":\"daemon.status\"}",
  };
  for (const std::string& bad : bad_lines) {
    auto lines = raw_exchange(paths.pipe_name, "{\"id\":1,\"method\":\"daemon.stop \"}\n" + bad +
                                               "\n{\"id\":3,\"method\":\"daemon.status\"}\n");
    EXPECT_EQ(lines, std::vector<std::string>{
                         R"({"id":1,"error":{"kind":"user","message":"Unknown method daemon.stop ","hints":[]}})"})
        << bad.substr(0, 80);
    // After each bad line, a fresh client must still get a status.
    auto client = connect();  // the daemon goes on serving other connections
    ASSERT_TRUE(client) << bad.substr(0, 80);
    EXPECT_TRUE(daemon_status(*client)) << bad.substr(0, 80);
  }
  EXPECT_TRUE(connect());
  // A client that connects and leaves without a word costs nothing.
  EXPECT_TRUE(platform::connect_unix(paths.pipe_name));
  EXPECT_TRUE(connect());
}

TEST_F(DaemonServerTest, BytesAttachedToACallAreItsRequestBody) {
  start_daemon();
  const std::string url = "https://dev.azure.com/o/_apis/x";
  const std::string head = R"({"id":1,"method":"ado.request","params":{"method":"POST","url":")" + url + "\"}";
  const std::string status = "{\"id\":2,\"method\":\"daemon.status\"}\n";
  struct Case {
    std::string written;
    std::size_t replies;                // lines the daemon writes before it closes
    std::optional<std::string> body;    // what reaches the service; none: nothing does
    std::string first_reply_has;
  };
  // The first body is 9 bytes that contain a line feed, "{}", a 0xff byte and a NUL. The status
  // line after them must still be read as a call.
  const Case cases[] = {
      // Line feeds and braces among the bytes belong to them, not to the next line.
      {head + ",\"attached\":9}\n" + std::string("a\n{}\n\xff\0z\n", 9) + status, 2, std::string("a\n{}\n\xff\0z\n", 9),
       "\"status\":200"},
      {head + ",\"attached\":0}\n" + status, 2, "", "\"status\":200"},
      {R"({"id":1,"method":"ado.request","attached":3,"params":{"method":"POST","url":")" + url + "\"}}\nabc" + status, 2,
       "abc", "\"status\":200"},
      // A body in the line as well is no request; the bytes are still taken.
      {R"({"id":1,"method":"ado.request","params":{"method":"POST","url":")" + url + R"(","body":"b"},"attached":2})" +
           "\nxy" + status,
       2, std::nullopt, "Not a request: a \\\"body\\\" besides the attached bytes"},
      // Bytes that end early, or a count that is no count, end the connection unanswered.
      {head + ",\"attached\":10}\nshort", 0, std::nullopt, ""},
      {head + ",\"attached\":-1}\n" + status, 0, std::nullopt, ""},
      {head + ",\"attached\":1073741825}\n" + status, 0, std::nullopt, ""},
      {head + ",\"attached\":536870913}\n" + status, 0, std::nullopt, ""},
  };
  // Cleared under the lock, so each case sees only its own requests.
  for (const Case& c : cases) {
    {
      std::lock_guard guard(service->lock);
      service->sent.clear();
    }
    // The count tells the helper how many replies to read before closing its write half.
    auto lines = raw_exchange_until_closed(paths.pipe_name, c.written, c.replies);
    std::sort(lines.begin(), lines.end());  // replies come in the order the calls finish
    ASSERT_EQ(lines.size(), c.replies) << c.written.substr(0, 120);
    if (c.replies > 0) {
      EXPECT_NE(lines[0].find(c.first_reply_has), std::string::npos) << lines[0];
      // After the sort, the ado.request reply with id 1 comes before the status reply with id 2.
      EXPECT_TRUE(lines[1].starts_with("{\"id\":2,\"result\":{\"pid\":")) << lines[1];
    }
    std::lock_guard guard(service->lock);
    if (c.body) {
      ASSERT_EQ(service->sent.size(), 1u);
      EXPECT_EQ(service->sent[0].body, c.body);
    } else {
      EXPECT_TRUE(service->sent.empty());
    }
  }
}

// The daemon is started by the test itself. The launcher only reports success, and the sign-in
// memo never signs in.
TEST_F(DaemonServerTest, BackendSendsBodiesByteForByte) {
  start_daemon();
  auto no_sign_in = std::make_shared<LoginMemo>([](const std::optional<std::string>&) -> Status { return {}; }, false);
  DaemonBackend backend(paths, no_sign_in, DaemonLauncher{[] { return std::string("0.3.0+1"); },
                                                          [](const DaemonPaths&) -> Status { return {}; }});
  // A binary body, 8 bytes followed by 70000 more. Since 7 is odd, i * 7 runs through all 256 byte
  // values.
  std::string image = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 70000; ++i) image += static_cast<char>(i * 7);
  const Request requests[] = {
      {HttpMethod::POST, "https://dev.azure.com/o/_apis/a", image, "application/octet-stream", false, false},
      {HttpMethod::PATCH, "https://dev.azure.com/o/_apis/b", "{\"t\":\"\\\"é\\n\"}\n", "application/json", true, false},
      {HttpMethod::PUT, "https://dev.azure.com/o/_apis/c", "aGk=", std::nullopt, false, true},
      {HttpMethod::POST, "https://dev.azure.com/o/_apis/d", "", "text/plain", false, false},
      {HttpMethod::GET, "https://dev.azure.com/o/_apis/e", std::nullopt, std::nullopt, false, false},
  };
  for (const Request& request : requests) {
    auto response = backend.send(request);
    ASSERT_TRUE(response) << response.error().message;
    // The fake transport answers each request with its URL.
    EXPECT_EQ(response->body, request.url);
  }
  std::lock_guard guard(service->lock);
  ASSERT_EQ(service->sent.size(), std::size(requests));
  // Method, URL, body, content type and both flags reach the service unchanged, in order.
  for (std::size_t i = 0; i < std::size(requests); ++i) EXPECT_EQ(service->sent[i], requests[i]) << requests[i].url;
}

// The bound socket is closed without ever listening, which leaves a socket file that no one
// answers on.
TEST_F(DaemonServerTest, ListenerReplacesAStaleSocketAndRefusesASecondDaemon) {
  ASSERT_TRUE(platform::make_private_dir(socket_dir(paths)));
  // A socket file left by a daemon that died.
  {
    platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, paths.pipe_name.c_str());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  EXPECT_FALSE(daemon_is_listening(paths.pipe_name));
  start_daemon();
  EXPECT_TRUE(connect());
  // With the first daemon holding the lock, a second listener is refused as a prereq error without
  // a cause.
  auto second = open_listener(paths, std::chrono::milliseconds(0));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().error, make_error(ErrorKind::prereq, "Another zelk daemon is already running."));
  EXPECT_EQ(second.error().cause, std::nullopt);
  EXPECT_TRUE(connect());

  // A home folder below a file.
  { std::ofstream(tmp.path() / "file") << "x"; }
  DaemonPaths bad = paths;
  // A home whose parent is a regular file must fail with the system's own message.
  bad.home = (tmp.path() / "file" / "home").string();
  EXPECT_EQ(open_listener(bad, std::chrono::milliseconds(0)).error().error,
            make_error(ErrorKind::unexpected, "Not a directory"));
}

// umask(0) makes sure the 0700 mode comes from make_private_dir and not from the process's umask.
TEST(DaemonFolderTest, PrivateFolderIsMadeAndChecked) {
  TempDir tmp;
  std::string made = (tmp.path() / "a" / "zelk").string();
  mode_t old = ::umask(0);
  auto failed = platform::make_private_dir(made);
  ::umask(old);
  ASSERT_TRUE(failed) << failed.error().message;
  struct stat st{};
  ::stat(made.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string open_dir = (tmp.path() / "open").string();
  ::mkdir(open_dir.c_str(), 0755);
  ::chmod(open_dir.c_str(), 0755);
  using Why = platform::FolderFailure::Why;
  auto failure = [](const std::string& path) {
    auto failed = platform::make_private_dir(path);
    // On success it returns a (system, "(none)") pair, which no expected refusal equals.
    return !failed ? std::pair{failed.error().why, failed.error().message} : std::pair{Why::system, std::string("(none)")};
  };
  // An existing folder that others can enter is refused, not repaired.
  EXPECT_EQ(failure(open_dir), std::pair(Why::open_to_others, open_dir + " is open to other users"));
  std::string link = (tmp.path() / "link").string();
  ASSERT_EQ(::symlink(made.c_str(), link.c_str()), 0);
  // A symbolic link is refused even when it points to a private folder.
  EXPECT_EQ(failure(link), std::pair(Why::not_folder, link + " is not a folder"));
  std::string file = (tmp.path() / "file").string();
  std::ofstream(file) << "x";
  EXPECT_EQ(failure(file), std::pair(Why::not_folder, file + " is not a folder"));
  // Another user's folder (only root can make one here).
  if (::geteuid() == 0) {
    std::string theirs = (tmp.path() / "theirs").string();
    ::mkdir(theirs.c_str(), 0700);
    ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
    auto failed = platform::make_private_dir(theirs);
    ASSERT_FALSE(failed);
    EXPECT_EQ(std::pair(failed.error().why, failed.error().owner), std::pair(Why::other_owner, 4242u));
  }
}

// ---- concurrency ----------------------------------------------------------

class DaemonConcurrencyTest : public DaemonServerTest {};

// The slow call is first made to block inside the transport.
TEST_F(DaemonConcurrencyTest, RepliesComeBackInAnyOrderAndFindTheirCaller) {
  start_daemon();
  auto client = connect();
  Result<Response> slow = fail(ErrorKind::unexpected, "not run");
  std::thread first([&] { slow = send(*client, get("https://dev.azure.com/o/slow")); });
  {
    std::unique_lock guard(service->lock);
    service->changed.wait(guard, [&] { return service->slow_arrived; });
  }
  // The later call is answered while the earlier one still waits.
  EXPECT_EQ(send(*client, get("https://dev.azure.com/o/fast"))->body, "https://dev.azure.com/o/fast");
  // The request count already includes the slow call that has not finished yet.
  EXPECT_EQ(daemon_status(*client)->requests, 2u);
  {
    std::lock_guard guard(service->lock);
    service->release_slow = true;
  }
  service->changed.notify_all();
  first.join();
  EXPECT_EQ(slow->body, "https://dev.azure.com/o/slow");
}

// With gather set to 16, no call returns until all 16 are inside the transport at once. That can
// happen only if one client connection carries 16 calls in flight.
TEST_F(DaemonConcurrencyTest, ManyCallersShareOneConnection) {
  constexpr int kCallers = 16;
  service->gather = kCallers;
  start_daemon();
  auto client = connect();
  std::vector<std::string> bodies(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i)
    threads.emplace_back([&, i] {
      auto response = send(*client, get("https://dev.azure.com/o" + std::to_string(i) + "/gather"));
      bodies[i] = response ? response->body : response.error().message;
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(bodies[i], "https://dev.azure.com/o" + std::to_string(i) + "/gather");
}

// kCallsInFlight + 36 slow calls are written in one go on a raw connection. The daemon must start
// exactly kCallsInFlight of them and read no further until one finishes.
TEST_F(DaemonConcurrencyTest, CallsInFlightOnOneConnectionAreBounded) {
  start_daemon();
  auto fd = platform::connect_unix(paths.pipe_name);
  ASSERT_TRUE(fd);
  constexpr int kCalls = static_cast<int>(kCallsInFlight) + 36;
  std::string calls;
  for (int id = 1; id <= kCalls; ++id)
    calls += call_line(id, "ado.request", request_to_json(get("https://dev.azure.com/o/slow")));
  ASSERT_TRUE(platform::send_all(fd->get(), calls));
  {
    std::unique_lock guard(service->lock);
    // Waits until the limit is reached.
    service->changed.wait(guard, [&] { return service->slow_waiting == static_cast<int>(kCallsInFlight); });
  }
  // The connection is not read further while the calls run.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard guard(service->lock);
    // The count has not grown after 200 ms, so the daemon stopped reading the connection.
    EXPECT_EQ(service->slow_waiting, static_cast<int>(kCallsInFlight));
    service->release_slow = true;
  }
  service->changed.notify_all();
  platform::LineReader reader(fd->get());
  std::set<std::uint64_t> answered;
  std::string line;
  // Every reply carries attached bytes, its result's body. They must be skipped to reach the next
  // line.
  while (static_cast<int>(answered.size()) < kCalls && reader.next(line)) {
    auto reply = read_reply_line(line);
    ASSERT_TRUE(reply && reply->outcome && reply->attached) << line;
    ASSERT_TRUE(reader.skip_bytes(*reply->attached));
    answered.insert(reply->id);
  }
  EXPECT_EQ(static_cast<int>(answered.size()), kCalls);
  // The peak of blocked calls over the whole test equals the bound.
  EXPECT_EQ(service->most_slow_waiting, static_cast<int>(kCallsInFlight));
}

// 12 callers times 3 rounds of 600 KiB bodies on one backend. The echo URL returns each body, so a
// body mixed with another call's bytes would come back wrong.
TEST_F(DaemonConcurrencyTest, AttachedBytesFollowTheirLineBeforeAnyOtherCall) {
  // Bodies far larger than a socket's buffer go out in many pieces, both ways,
  // from many threads on one connection: each one must arrive whole, behind
  // its own line, or another call's line would be read as body bytes.
  constexpr int kCallers = 12;
  constexpr std::size_t kBody = 600 * 1024;
  start_daemon();
  auto no_sign_in = std::make_shared<LoginMemo>([](const std::optional<std::string>&) -> Status { return {}; }, false);
  DaemonBackend backend(paths, no_sign_in, DaemonLauncher{[] { return std::string("0.3.0+1"); },
                                                          [](const DaemonPaths&) -> Status { return {}; }});
  // The first 10 characters ("cccc-rrrrr": a 4-digit caller, a dash, a 5-digit round) make each
  // body unique. The rest is a letter per caller.
  auto body_of = [](int caller, int round) {
    std::string body(kBody, static_cast<char>('a' + caller));
    body.replace(0, 10, fmt::format("{:04}-{:05}", caller, round));
    return body;
  };
  constexpr int kRounds = 3;
  std::vector<std::string> faults(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i)
    threads.emplace_back([&, i] {
      // A caller stops after its first fault, so faults[i] holds the first one.
      for (int round = 0; round < kRounds && faults[i].empty(); ++round) {
        const std::string body = body_of(i, round);
        auto answer = backend.send(Request{HttpMethod::POST, "https://dev.azure.com/o/_apis/echo", body,
                                           "application/octet-stream", false, false});
        if (!answer)
          faults[i] = answer.error().message;
        else if (answer->body != body)
          faults[i] = fmt::format("round {}: {} bytes back, starting {}", round, answer->body.size(),
                                  answer->body.substr(0, 16));
      }
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(faults[i], "") << "caller " << i;
  std::lock_guard guard(service->lock);
  // Every body reached the service exactly once, in whatever order.
  ASSERT_EQ(service->sent.size(), std::size_t{kCallers * kRounds});
  std::set<std::string> received;
  for (const Request& request : service->sent) received.insert(request.body.value_or(""));
  for (int i = 0; i < kCallers; ++i)
    for (int round = 0; round < kRounds; ++round)
      EXPECT_TRUE(received.contains(body_of(i, round))) << "caller " << i << " round " << round;
}

// Eight threads ask one DaemonConnection for a client at the same time. Only one launch may
// happen, and all of them must share the same client.
TEST_F(DaemonConcurrencyTest, ConcurrentFirstCallsStartOneDaemon) {
  std::atomic<int> starts{0};
  // The launcher starts the in-process daemon on the calling thread and counts how often it is
  // run.
  DaemonLauncher launcher{[] { return std::string("0.3.0+1"); }, [&](const DaemonPaths&) -> Status {
                            ++starts;
                            start_daemon();
                            return {};
                          }};
  DaemonConnection connection(paths, launcher);
  std::vector<SharedDaemonClient> clients(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < clients.size(); ++i)
    threads.emplace_back([&, i] { clients[i] = *connection.get(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(starts.load(), 1);
  for (const auto& c : clients) EXPECT_EQ(c, clients[0]);
}

// A stand-in daemon that answers the handshake and then follows a script.
class ScriptedDaemon {
 public:
  using Script = std::function<void(int fd, platform::LineReader& reader)>;
  // Listens on the fixture's socket and accepts one connection from the same user. It reads the
  // client's first line, the status call, and answers it with a reply of id 1 or with the given
  // text, then hands the connection to the script.
  ScriptedDaemon(const DaemonPaths& paths, Script script, std::optional<std::string> handshake = std::nullopt) {
    EXPECT_TRUE(platform::make_private_dir(socket_dir(paths)));
    auto listened = platform::listen_unix(paths.pipe_name);
    EXPECT_TRUE(listened);
    if (listened) listener_ = std::move(*listened);
    thread_ = std::thread([this, script = std::move(script), handshake = std::move(handshake)] {
      auto fd = platform::accept_same_user(listener_);
      if (!fd) return;
      platform::LineReader reader(fd->get());
      std::string line;
      // The client's handshake call.
      reader.next(line);
      DaemonStatus status{1, "0.3.0+1", "2026-01-01T00:00:00Z", 0, "s", "l"};
      (void)platform::send_all(fd->get(), handshake.value_or(reply_line(1, daemon_status_to_json(status))));
      script(fd->get(), reader);
    });
  }
  // Shutting down the listener makes an accept that never got a client return. The join also waits
  // for a script blocked reading, so the client must hang up first. Tests declare the daemon
  // before the client, so the client is destroyed first.
  ~ScriptedDaemon() {
    platform::shutdown_socket(listener_.socket.get());
    thread_.join();
  }

 private:
  platform::Listener listener_;
  std::thread thread_;
};

// The script returns after reading three calls, which closes the connection. Each caller then gets
// the lost-connection error, as does any later call.
TEST_F(DaemonConcurrencyTest, ALostConnectionReleasesEveryWaitingCaller) {
  ScriptedDaemon daemon(paths, [](int, platform::LineReader& reader) {
    std::string line;
    for (int i = 0; i < 3; ++i) reader.next(line);  // three calls that are never answered
  });
  auto client = connect();
  ASSERT_TRUE(client);
  std::vector<Result<Json>> outcomes(3, Json(nullptr));
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&, i] { outcomes[i] = client->call("ado.request", nullptr); });
  for (auto& t : threads) t.join();
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome.error(), lost_connection_error());
  EXPECT_TRUE(client->closed());
  EXPECT_EQ(client->call("daemon.status", nullptr).error(), lost_connection_error());
}

// The script reads exactly kCallsInFlight calls and then holds the connection until hang_up is
// set.
TEST_F(DaemonConcurrencyTest, ALostConnectionReleasesCallersWaitingForASlot) {
  // Twice as many callers as slots, and more: those still waiting for a slot
  // when the connection ends learn it as well as those in flight.
  constexpr int kCallers = static_cast<int>(2 * kCallsInFlight) + 8;
  std::promise<void> hang_up;
  ScriptedDaemon daemon(paths, [end = hang_up.get_future().share()](int, platform::LineReader& reader) {
    std::string line;
    for (std::size_t i = 0; i < kCallsInFlight; ++i) reader.next(line);  // never answered
    end.wait();
  });
  auto client = connect();
  ASSERT_TRUE(client);
  struct Outcomes {
    std::mutex lock;
    std::condition_variable changed;
    int lost = 0;
    int ended = 0;
  };
  auto outcomes = std::make_shared<Outcomes>();
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i)
    threads.emplace_back([client, outcomes] {
      auto outcome = client->call("ado.request", nullptr);
      std::lock_guard guard(outcomes->lock);
      outcomes->lost += !outcome && outcome.error() == lost_connection_error();
      ++outcomes->ended;
      outcomes->changed.notify_all();
    });
  // Time for the callers beyond the slots to start waiting for one.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  hang_up.set_value();
  std::unique_lock guard(outcomes->lock);
  // Up to 20 seconds for every caller to come back after the connection ends.
  bool all_ended = outcomes->changed.wait_for(guard, std::chrono::seconds(20), [&] { return outcomes->ended == kCallers; });
  EXPECT_TRUE(all_ended) << outcomes->ended << " of " << kCallers << " callers came back";
  // Every caller that came back got the lost-connection error.
  EXPECT_EQ(outcomes->lost, outcomes->ended);
  guard.unlock();
  // A caller that never comes back holds only its own copies of what it uses.
  for (auto& t : threads) all_ended ? t.join() : t.detach();
}

// Ids are 2 and 3 because the handshake used 1. A reply with an unknown id is dropped without
// harm, while a reply line with trailing text ends the connection.
TEST_F(DaemonConcurrencyTest, StrayRepliesAreDroppedAndABadLineEndsTheConnection) {
  ScriptedDaemon daemon(paths, [](int fd, platform::LineReader& reader) {
    std::string line;
    reader.next(line);  // call 2
    (void)platform::send_all(fd, "{\"id\":99,\"result\":\"stray\"}\n{\"id\":2,\"result\":\"mine\"}\n");
    reader.next(line);  // call 3
    (void)platform::send_all(fd, "{\"id\":3,\"result\":1} trailing\n");
    reader.next(line);
  });
  auto client = connect();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->call("x", nullptr), Result<Json>("mine"));
  EXPECT_EQ(client->call("x", nullptr).error(), lost_connection_error());
  EXPECT_EQ(daemon_status(*client).error(), lost_connection_error());
}

// Each bad reply to the client's auth.status call ends the connection, and the call fails as lost.
TEST_F(DaemonServerTest, AnUnreadableReplyEndsTheConnection) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<std::string> bad_replies = {
      "{\"id\":2,\"result\":" + deep + "}",
      "[2," + deep + "]",
      "{\"id\":2,\"error\":{\"kind\":\"user\",\"message\":\"m\",\"hints\":" + deep + "}}",
      std::string("{\"id\":2,\"result\":1}") + '\0' + "garbage",
      "\xEF\xBB\xBF{\"id\":2,\"result\":1}",
      "{\"id\":2,\"result\":1,\"result\":2}",
      "{\"id\":2,\"error\":{\"kind\":\"user\",\"message\":\"a\",\"message\":\"b\"}}",
  };
  for (const std::string& bad : bad_replies) {
    ScriptedDaemon daemon(paths, [&bad](int fd, platform::LineReader& reader) {
      std::string line;
      reader.next(line);
      (void)platform::send_all(fd, bad + "\n");
      reader.next(line);
    });
    auto client = connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->call("auth.status", nullptr).error(), lost_connection_error()) << bad.substr(0, 80);
    EXPECT_TRUE(client->closed());
  }
}

// A handshake reply without the required status keys means no daemon is found.
TEST_F(DaemonServerTest, AStatusOfTheWrongFormIsNoDaemon) {
  {
    ScriptedDaemon daemon(paths, [](int, platform::LineReader&) {}, "{\"id\":1,\"result\":{\"pid\":1}}\n");
    EXPECT_FALSE(connect_daemon(paths.pipe_name));
  }
  // A later reply with no result reads as a null result. The status reader then refuses it, naming
  // the method in the error.
  ScriptedDaemon daemon(paths, [](int fd, platform::LineReader& reader) {
    std::string line;
    reader.next(line);
    (void)platform::send_all(fd, "{\"id\":2}\n");
    reader.next(line);
  });
  auto client = connect();
  ASSERT_TRUE(client);
  EXPECT_EQ(daemon_status(*client).error(),
            make_error(ErrorKind::unexpected,
                       "The zelk daemon answered daemon.status with something else: not an object or array"));
}

// The daemon answers a request with a repeated url with a user error, and nothing reaches the
// service.
TEST_F(DaemonServerTest, ARecordThatRepeatsAKeyIsRefusedWhereverItSits) {
  // The daemon: a request whose URL is given twice is no request.
  start_daemon();
  auto lines = raw_exchange_until_closed(
      paths.pipe_name,
      R"({"id":1,"method":"ado.request","params":{"method":"GET",)"
      R"("url":"https://dev.azure.com/o/_apis/a","url":"https://dev.azure.com/o/_apis/b"}})"
      "\n",
      1);
  EXPECT_EQ(lines, std::vector<std::string>{R"({"id":1,"error":{"kind":"user","message":)"
                                            R"("Not a request: \"url\" given twice","hints":[]}})"});
  {
    std::lock_guard guard(service->lock);
    EXPECT_TRUE(service->sent.empty());
  }
  // Stops the real daemon, freeing the socket for the scripted one.
  daemons.clear();

  // The client: an answer whose status is given twice is something else.
  ScriptedDaemon daemon(paths, [](int fd, platform::LineReader& reader) {
    std::string line;
    reader.next(line);
    (void)platform::send_all(fd, R"({"id":2,"result":{"status":200,"contentType":null,"status":404},"attached":2})"
                                 "\n{}");
    reader.next(line);
  });
  auto no_sign_in = std::make_shared<LoginMemo>([](const std::optional<std::string>&) -> Status { return {}; }, false);
  DaemonBackend backend(paths, no_sign_in, DaemonLauncher{[] { return std::string("0.3.0+1"); },
                                                          [](const DaemonPaths&) -> Status { return {}; }});
  EXPECT_EQ(backend.send(get("https://dev.azure.com/o/_apis/x")).error(),
            make_error(ErrorKind::unexpected,
                       "The zelk daemon answered ado.request with something else: \"status\" given twice"));
}

// While `build` throws bad_alloc, status calls fail with their own error and a hint to restart.
// Other calls on the same connection keep working.
TEST_F(DaemonServerTest, RunningOutOfMemoryInACallIsThatCallsError) {
  auto daemon = start_daemon();
  auto client = connect();
  ASSERT_TRUE(client);
  // Atomic, because `build` runs on a daemon thread while the test changes the flag.
  std::atomic<bool> short_of_memory{true};
  daemon->state->build = [&]() -> std::string {
    if (short_of_memory) throw std::bad_alloc();
    return "0.3.0+1";
  };
  EXPECT_EQ(client->call("daemon.status", nullptr).error(),
            make_error(ErrorKind::unexpected, "The zelk daemon ran out of memory for this call.",
                       {"The zelk daemon has run out of memory; restart it: zelk daemon stop"}));
  // The connection and the daemon go on.
  EXPECT_EQ(client->call("auth.token", nullptr), Result<Json>("token-home"));
  short_of_memory = false;
  EXPECT_TRUE(daemon_status(*client));
  EXPECT_TRUE(connect());
}

// with_shortage_hint adds a restart hint when the message ends in the system's text for EMFILE,
// ENFILE, EAGAIN or ENOMEM, with a final "." allowed. Hints already present stay first.
TEST_F(DaemonServerTest, AnErrorThatSaysWhatRanOutSaysToRestartTheDaemon) {
  auto restart = [](std::string what) {
    return "The zelk daemon has run out of " + what + "; restart it: zelk daemon stop";
  };
  const std::string reach = "Could not reach Azure DevOps: ";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {reach + std::strerror(EMFILE), restart("open files")},
      {reach + std::strerror(ENFILE) + ".", restart("open files")},
      {reach + std::strerror(EAGAIN), restart("threads or processes")},
      {reach + std::strerror(ENOMEM), restart("memory")},
      // Only the system's wording at the end names a shortage.
      {"The service said: " + std::string(std::strerror(ENOMEM)) + " (on its side)", std::nullopt},
      {"Not found.", std::nullopt},
  };
  for (const auto& [message, hint] : cases) {
    std::vector<std::string> hints{"first"};
    if (hint) hints.push_back(*hint);
    EXPECT_EQ(with_shortage_hint(make_error(ErrorKind::external, message, {"first"})),
              make_error(ErrorKind::external, message, hints));
  }

  // A call that fails for want of threads is that call's error, with the same hint.
  auto daemon = start_daemon();
  auto client = connect();
  ASSERT_TRUE(client);
  // EAGAIN thrown as a system_error gets the same threads-or-processes hint.
  daemon->state->build = []() -> std::string { throw std::system_error(EAGAIN, std::generic_category()); };
  EXPECT_EQ(client->call("daemon.status", nullptr).error(),
            make_error(ErrorKind::unexpected, "The zelk daemon ran out of threads or other resources for this call.",
                       {restart("threads or processes")}));
}

// A URL of kMaxLine characters pushes the line past the limit. A URL shorter by 200 fits, so the
// rest of that call's line is under 200 bytes.
TEST_F(DaemonServerTest, LinesOverTheLimitAreNeitherSentNorRead) {
  // A call whose line would be too long fails alone, before it is sent.
  start_daemon();
  auto client = connect();
  ASSERT_TRUE(client);
  auto sent = send(*client, get("https://dev.azure.com/o/" + std::string(kMaxLine, 'a')));
  EXPECT_EQ(sent.error().kind, ErrorKind::user);
  EXPECT_TRUE(sent.error().message.starts_with("The call ado.request is too long for the zelk daemon: "))
      << sent.error().message;
  EXPECT_TRUE(send(*client, get("https://dev.azure.com/o/" + std::string(kMaxLine - 200, 'a'))));
  daemons.clear();

  // A reply that goes on past the limit ends the connection, while the
  // daemon still holds it open.
  ScriptedDaemon daemon(paths, [](int fd, platform::LineReader& reader) {
    std::string line;
    reader.next(line);
    (void)platform::send_all(fd, "{\"id\":2,\"result\":\"" + std::string(kMaxLine + 10, 'r'));
    reader.next(line);  // until the client hangs up
  });
  auto reading = connect();
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->call("auth.status", nullptr).error(), lost_connection_error());
}

// The scripted daemon closes the connection right after the handshake. The cached client must be
// found closed and replaced on the next get, this time through one launch.
TEST_F(DaemonServerTest, AClosedCachedConnectionIsReplacedOnTheNextUse) {
  auto scripted = std::make_unique<ScriptedDaemon>(paths, [](int, platform::LineReader&) {});  // then hangs up
  int starts = 0;
  DaemonLauncher launcher{[] { return std::string("0.3.0+1"); }, [&](const DaemonPaths&) -> Status {
                            ++starts;
                            start_daemon();
                            return {};
                          }};
  DaemonConnection connection(paths, launcher);
  auto first = connection.get();
  ASSERT_TRUE(first);
  // Waits for the client to notice the hang-up.
  EXPECT_TRUE(poll_until([&] { return (*first)->closed(); }));
  // Frees the socket path so the launched daemon can listen.
  scripted.reset();
  auto second = connection.get();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(*second, *first);
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(daemon_status(**second));
  // A live cached client is returned as it is.
  EXPECT_EQ(*connection.get(), *second);
}

// ---- start and replace ----------------------------------------------------

TEST_F(DaemonServerTest, ADaemonOfAnotherBuildIsStoppedAndReplaced) {
  // The running daemon reports build +1 while the launcher expects +2. It is told to stop, which
  // logs "stopping", and one daemon of the new build is launched.
  auto old_daemon = start_daemon("0.3.0+1");
  int starts = 0;
  DaemonLauncher launcher{[] { return std::string("0.3.0+2"); }, [&](const DaemonPaths&) -> Status {
                            ++starts;
                            start_daemon("0.3.0+2");
                            return {};
                          }};
  auto client = connect_or_start_daemon(paths, launcher);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ(daemon_status(**client)->build, "0.3.0+2");
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(log_lines(), std::vector<std::string>{"stopping"});

  // One of the same build is used as it is.
  auto again = connect_or_start_daemon(paths, launcher);
  ASSERT_TRUE(again);
  EXPECT_EQ(starts, 1);
}

// A launch error is returned as it is. A launch that reports success but leaves no daemon fails
// after the launcher's limit, and before kPollLimit, with hints to the log and to ZELK_NO_DAEMON.
TEST_F(DaemonServerTest, StartFailures) {
  // The launchers carry a short limit: each case waits it out once.
  constexpr std::chrono::milliseconds limit{1000};
  DaemonLauncher refused{build_stamp,
                         [](const DaemonPaths&) -> Status {
                           return fail(ErrorKind::prereq, "Could not start the zelk daemon: No such file");
                         },
                         limit};
  EXPECT_EQ(connect_or_start_daemon(paths, refused).error().message, "Could not start the zelk daemon: No such file");

  DaemonLauncher silent{build_stamp, [](const DaemonPaths&) -> Status { return {}; }, limit};
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(connect_or_start_daemon(paths, silent).error(),
            make_error(ErrorKind::prereq, "Could not start the zelk daemon.",
                       {"See " + paths.log_path, "Or skip it: ZELK_NO_DAEMON=1"}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, limit);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPollLimit);

  // A start that takes the whole limit (its report never came) is not
  // followed by a second limit of polling.
  DaemonLauncher blocked{build_stamp,
                         [&](const DaemonPaths&) -> Status {
                           std::this_thread::sleep_for(limit);
                           return {};
                         },
                         limit};
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(connect_or_start_daemon(paths, blocked).error().message, "Could not start the zelk daemon.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, limit + limit / 2);
}

TEST_F(DaemonServerTest, ADaemonThatTakesTheConnectionButNeverAnswersIsSilent) {
  ScriptedDaemon daemon(paths, [](int, platform::LineReader& reader) {
    std::string line;
    reader.next(line);  // until the client hangs up
  }, "");
  auto started = std::chrono::steady_clock::now();
  // After a 300 ms wait the result is NoDaemon::silent. A path where nothing listens gives
  // NoDaemon::absent instead.
  auto found = connect_daemon(paths.pipe_name, std::chrono::milliseconds(300));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), NoDaemon::silent);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(connect_daemon(paths.pipe_name + ".none", std::chrono::milliseconds(300)).error(), NoDaemon::absent);
}

// A failed start is remembered by the connection, so three gets run the launcher once and return
// the same error.
TEST_F(DaemonServerTest, AFailedConnectIsTheAnswerForAWhile) {
  int starts = 0;
  Error refused = make_error(ErrorKind::prereq, "Could not start the zelk daemon: The socket folder is open.");
  DaemonLauncher launcher{build_stamp, [&](const DaemonPaths&) -> Status {
                            ++starts;
                            return std::unexpected(refused);
                          }};
  DaemonConnection connection(paths, launcher);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(connection.get().error(), refused);
  EXPECT_EQ(starts, 1);
}

TEST(DaemonLogTest, OneEntryIsOneLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"GET /a 200 3ms", "GET /a 200 3ms"},
      {"failed: one\ntwo\r\nthree", "failed: one\\ntwo\\r\\nthree"},
      {"tab\t, bell\a and escape\x1b[31m shown", "tab\\t, bell\\u0007 and escape\\u001b[31m shown"},
      {"caf\xc3\xa9 \xe2\x80\xa8 \xc2\x85", "caf\xc3\xa9 \\u2028 \\u0085"},
      {"C1 \xc2\x9b" "2J, bidi \u202e\u200f\u2066, bad \xff", "C1 \\u009b2J, bidi \\u202e\\u200f\\u2066, bad \ufffd"},
  };
  for (const auto& [text, line] : cases) EXPECT_EQ(one_log_line(text), line) << text;
}

// ---- the daemon-backed backend --------------------------------------------

TEST(DaemonBackendChoiceTest, ZelkNoDaemonPicksTheInProcessBackend) {
  // Only an absent variable or "0" keeps the daemon. Any other value, empty included, picks the
  // in-process backend.
  struct Case {
    std::optional<std::string> value;
    std::string name;
  };
  for (const Case& c : {Case{std::nullopt, "daemon"}, Case{"0", "daemon"}, Case{"1", "in-process"},
                        Case{"yes", "in-process"}, Case{"", "in-process"}}) {
    // A home that does not exist, so choosing a backend touches no real folder.
    EnvMap env{{"ZELK_HOME", "/nonexistent/zelk-home"}};
    if (c.value) env["ZELK_NO_DAEMON"] = *c.value;
    EXPECT_EQ(make_backend(env, false)->name(), c.name) << c.value.value_or("(absent)");
  }
}

// The first token call fails with not_signed_in for tenant "t". A memo created with true signs in
// to that tenant, clears the error in the service, and the request is sent again and succeeds.
TEST_F(DaemonServerTest, BackendSignsInInTheCommandAndRepeatsTheRequest) {
  Error needed = make_error(ErrorKind::not_signed_in, "Sign in to t.");
  needed.tenant = "t";
  service->token_error = needed;
  DaemonLauncher launcher{[] { return std::string("0.3.0+1"); }, [&](const DaemonPaths&) -> Status {
                            start_daemon();
                            return {};
                          }};
  std::vector<std::optional<std::string>> sign_ins;
  auto memo = std::make_shared<LoginMemo>(
      [&](const std::optional<std::string>& tenant) -> Status {
        sign_ins.push_back(tenant);
        std::lock_guard guard(service->lock);
        service->token_error.reset();
        return {};
      },
      true);
  // Without sign-in the error comes back as the daemon sent it.
  DaemonBackend quiet(paths, std::make_shared<LoginMemo>([](const std::optional<std::string>&) -> Status {
    ADD_FAILURE() << "signed in";
    return {};
  }, false), launcher);
  EXPECT_EQ(quiet.token("o").error(), needed);

  DaemonBackend backend(paths, memo, launcher);
  EXPECT_EQ(backend.name(), "daemon");
  auto response = backend.send(get("https://dev.azure.com/o/_apis/x"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "https://dev.azure.com/o/_apis/x");
  // Exactly one sign-in, to the tenant named in the error.
  EXPECT_EQ(sign_ins, (std::vector<std::optional<std::string>>{"t"}));
  EXPECT_EQ(backend.token("o"), Result<std::string>("token-home"));
  EXPECT_TRUE(backend.auth_status()->signed_in);

}

}  // namespace
}  // namespace zelk
