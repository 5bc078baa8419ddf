/*
 * Tests the daemon's path rules and its line protocol. The first part checks how the home folder,
 * the socket and the log path are derived from environment variables, the working folder, a user
 * id, an account name and a fallback home. The middle part checks the readers and writers for
 * call, reply and error lines and for the request, response, sign-in and status records carried in
 * them. Most of these tests are tables of input text paired with the expected record, or with
 * nullopt for a refusal. The last part feeds socket pairs to MessageReader and
 * platform::LineReader to check line splitting, counted byte runs, length limits and stall limits.
 */
#include "daemon/paths.hpp"
#include "daemon/protocol.hpp"
#include "platform/unix_socket.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

namespace zelk {
namespace {

// Checks the order in which sources are tried. ZELK_HOME wins, even when empty. An absolute
// XDG_STATE_HOME is used next; otherwise HOME/.local/state/zelk, and without HOME the fallback
// home argument. Relative paths are read against the working folder and normalised, so "rel/./x/"
// gives "/work/dir/rel/x". The socket folder is XDG_RUNTIME_DIR/zelk only when that variable is
// absolute, else /tmp/zelk-<id>. The user name comes from USER, then LOGNAME, then the account
// argument.
TEST(DaemonPathsTest, HomeSocketAndLogFromTheEnvironment) {
  // One environment, with the home and the socket prefix it must produce.
  struct Case {
    EnvMap env;
    std::string home;
    std::string socket_prefix;  // the socket path up to the hash
  };
  // Relative ZELK_HOME and HOME values are resolved against this folder, as in "../h" giving
  // "/work/h".
  const std::string cwd = "/work/dir";
  // The user name is made safe for a file name. In "a b/c" followed by two bytes above ASCII, the
  // space, the slash and each of the two bytes become "_", which gives "a_b_c__". An empty USER is
  // used as it is and does not fall through to LOGNAME, which gives "zelk--". An empty HOME yields
  // "/.local/state/zelk" and not the fallback home.
  const Case cases[] = {
      {{{"ZELK_HOME", "/h"}, {"USER", "ada"}, {"XDG_RUNTIME_DIR", "/run/user/7"}}, "/h", "/run/user/7/zelk/zelk-ada-"},
      {{{"ZELK_HOME", "rel/./x/"}, {"USER", "ada"}}, "/work/dir/rel/x", "/tmp/zelk-7/zelk-ada-"},
      {{{"ZELK_HOME", "../h"}, {"USER", "ada"}}, "/work/h", "/tmp/zelk-7/zelk-ada-"},
      {{{"ZELK_HOME", ""}, {"USER", "ada"}}, "/work/dir", "/tmp/zelk-7/zelk-ada-"},
      {{{"XDG_STATE_HOME", "/state"}, {"HOME", "/home/a"}, {"LOGNAME", "lo"}}, "/state/zelk", "/tmp/zelk-7/zelk-lo-"},
      {{{"XDG_STATE_HOME", "state"}, {"HOME", "/home/a/"}, {"USER", "a b/c\xc3\xa9"}},
       "/home/a/.local/state/zelk",
       "/tmp/zelk-7/zelk-a_b_c__-"},
      {{{"XDG_RUNTIME_DIR", "run"}}, "/passwd/home/.local/state/zelk", "/tmp/zelk-7/zelk-account-"},
      {{{"USER", ""}, {"LOGNAME", "lo"}, {"HOME", "/h"}}, "/h/.local/state/zelk", "/tmp/zelk-7/zelk--"},
      // A relative HOME is read against the current folder, as a relative ZELK_HOME is.
      {{{"HOME", "home"}, {"USER", "ada"}}, "/work/dir/home/.local/state/zelk", "/tmp/zelk-7/zelk-ada-"},
      {{{"HOME", "./a/../h/"}, {"XDG_STATE_HOME", "st"}, {"USER", "ada"}}, "/work/dir/h/.local/state/zelk",
       "/tmp/zelk-7/zelk-ada-"},
      {{{"HOME", ""}, {"USER", "ada"}}, "/.local/state/zelk", "/tmp/zelk-7/zelk-ada-"},
  };
  for (const auto& c : cases) {
    // The 7 shows up as the /tmp/zelk-7 fallback folder. "account" is used only when neither USER
    // nor LOGNAME is set, and "/passwd/home" only when HOME is unset.
    DaemonPaths paths = daemon_paths(c.env, cwd, 7, "account", "/passwd/home");
    EXPECT_EQ(paths.home, c.home);
    EXPECT_EQ(paths.log_path, c.home + "/daemon.log");
    // The socket name ends in the hash of the resolved home, so two homes of one user get two
    // sockets.
    EXPECT_EQ(paths.pipe_name, c.socket_prefix + home_hash(c.home) + ".sock");
  }
  // With no environment and an empty account name, the name part falls back to "user".
  EXPECT_EQ(daemon_paths({}, cwd, 7, "", "/h").pipe_name, "/tmp/zelk-7/zelk-user-" + home_hash("/h/.local/state/zelk") + ".sock");
  // socket_dir gives the folder that holds the socket, here an absolute XDG_RUNTIME_DIR plus
  // "/zelk".
  EXPECT_EQ(socket_dir(daemon_paths({{"XDG_RUNTIME_DIR", "/r"}}, cwd, 7, "a", "/h")), "/r/zelk");
}

// home_hash returns 12 hex characters and is case-sensitive, and build_stamp_of appends its number
// after "0.3.0+".
TEST(DaemonPathsTest, HashAndBuildStamp) {
  EXPECT_EQ(home_hash(""), "9ce484222325");
  EXPECT_EQ(home_hash("a"), "dc4c8601ec8c");
  EXPECT_NE(home_hash("/Home"), home_hash("/home"));
  EXPECT_EQ(build_stamp_of(0), "0.3.0+0");
  EXPECT_EQ(build_stamp_of(1700000000), "0.3.0+1700000000");
  // The stamp of the running build must carry a real number, never the zero of build_stamp_of(0).
  std::string stamp = build_stamp();
  EXPECT_TRUE(stamp.starts_with("0.3.0+")) << stamp;
  EXPECT_NE(stamp, "0.3.0+0");
}

// Produces JSON nested `levels` deep, for example nested(2) == "[[]]". The readers accept 126
// levels inside a line and refuse 127.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A line that fails to parse becomes a null Json, so record readers are handed a value that is
// neither object nor array and refuse it.
Json value_of(std::string_view line) { return parse_json_line(line).value_or(Json()); }

// A record reader's answer for each text: the record, or none for a refusal.
template <class T>
struct ReadCase {
  std::string text;
  std::optional<T> expected;
};

// Runs `read` on each case. ASSERT_TRUE only leaves this helper, so one unexpected refusal stops
// the remaining cases of that table and prints the reader's error.
template <class T, class Read>
void expect_reads(Read read, std::initializer_list<ReadCase<T>> cases) {
  for (const auto& c : cases) {
    auto got = read(c.text);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
}

// Both forms of a call line are accepted. The object form has id, method, params and attached in
// any order, with white space (tab and CR included) around the tokens. The array form is [id,
// method, params?] with at most three elements. The id must be a whole number from 0 to 2^64-1.
// id, method, params and attached may not repeat. attached must be an integer from 0 to 536870912
// (512 * 1024 * 1024). A leading BOM, a NUL, trailing text or invalid UTF-8 refuses the whole
// line.
TEST(DaemonProtocolTest, CallLines) {
  expect_reads<Call>(read_call_line, {
      {R"({"id":1,"method":"daemon.status","params":null})", Call{1, "daemon.status", nullptr}},
      {" { \"method\" : \"x\",\t\"id\" : 2 , \"extra\": [1] } \r", Call{2, "x", nullptr}},
      {R"([3,"daemon.status"])", Call{3, "daemon.status", nullptr}},
      {R"([3,"ado.request",{"a":1}])", Call{3, "ado.request", Json{{"a", 1}}}},
      {R"({"id":18446744073709551615,"method":"x","params":[1]})", Call{18446744073709551615ULL, "x", Json{1}}},
      {R"({"id":1,"id":2,"method":"x"})", std::nullopt},
      {R"({"id":1,"method":"x","method":"x"})", std::nullopt},
      {R"({"id":1,"method":"x","params":1,"params":2})", std::nullopt},
      // Unknown keys and keys inside "params" may repeat: the last one counts.
      {R"({"id":1,"method":"x","extra":1,"extra":2})", Call{1, "x", nullptr}},
      {R"({"id":1,"method":"x","params":{"id":1,"id":2}})", Call{1, "x", Json{{"id", 2}}}},
      {R"([1,"x",{"a":1,"a":2}])", Call{1, "x", Json{{"a", 2}}}},
      // Bytes that follow the line: their count, up to 512 MiB, in the object form only.
      {R"({"id":1,"method":"x","attached":5})", Call{1, "x", nullptr, 5}},
      {R"({"attached":536870912,"id":1,"method":"x"})", Call{1, "x", nullptr, 536870912}},
      {R"({"id":1,"method":"x","attached":null})", Call{1, "x", nullptr}},
      {R"({"id":1,"method":"x","attached":536870913})", std::nullopt},
      {R"({"id":1,"method":"x","attached":1073741825})", std::nullopt},
      {R"({"id":1,"method":"x","attached":-1})", std::nullopt},
      {R"({"id":1,"method":"x","attached":"5"})", std::nullopt},
      {R"({"id":1,"method":"x","attached":1,"attached":1})", std::nullopt},
      {R"({"id":1,"method":"x","params":)" + nested(126) + "}", Call{1, "x", parse_json(nested(126)).value()}},
      {R"({"id":1,"method":"x","params":)" + nested(127) + "}", std::nullopt},
      {R"({"id":1,"method":"x","params":)" + nested(100000) + "}", std::nullopt},
      {"\xEF\xBB\xBF{\"id\":1,\"method\":\"x\"}", std::nullopt},
      {std::string(R"({"id":1,"method":"x"})") + '\0' + "garbage", std::nullopt},
      {std::string(R"({"id":1,"method":"x)") + '\0' + "\"}", std::nullopt},
      {R"({"method":"x"})", std::nullopt},
      {R"({"id":1})", std::nullopt},
      {R"({"id":-1,"method":"x"})", std::nullopt},
      {R"({"id":1.5,"method":"x"})", std::nullopt},
      {R"({"id":18446744073709551616,"method":"x"})", std::nullopt},
      {R"({"id":1,"method":"x"} x)", std::nullopt},
      {R"({"id":1,"method":"x"}{})", std::nullopt},
      {R"([1,"x",null,4])", std::nullopt},
      {R"("text")", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"{\"id\":1,\"method\":\"\xff\"}", std::nullopt},
  });
}

// An object with an id but neither result nor error reads as a null result.
TEST(DaemonProtocolTest, ReplyLines) {
  auto reply = [](std::string_view line) { return read_reply_line(line); };
  EXPECT_EQ(reply(R"({"id":5,"result":null})")->outcome, Result<Json>(nullptr));
  EXPECT_EQ(reply(R"({"id":5})")->outcome, Result<Json>(nullptr));
  EXPECT_EQ(reply(R"({"id":5,"result":{"a":[1]}})")->outcome, Result<Json>(Json{{"a", {1}}}));

  // When both result and error are present, the error is the outcome.
  auto both = reply(R"({"id":6,"result":1,"error":{"kind":"weird","message":"m"}})");
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->id, 6u);
  // An unknown kind name keeps its message and becomes ErrorKind::unexpected.
  EXPECT_EQ(both->outcome.error(), make_error(ErrorKind::unexpected, "m"));

  // Array form: [id, result, error], with the error itself given as [kind, message, hints,
  // tenant].
  auto array = reply(R"([7,null,["not_signed_in","m",["h"],"t"]])");
  Error expected = make_error(ErrorKind::not_signed_in, "m", {"h"});
  expected.tenant = "t";
  EXPECT_EQ(array->outcome.error(), expected);
  // A kind may also be an object with the kind name as its only key, and a null tenant counts as
  // absent.
  EXPECT_EQ(reply(R"({"id":8,"error":{"message":"m","kind":{"prereq":null},"tenant":null}})")->outcome.error(),
            make_error(ErrorKind::prereq, "m"));

  // Refused: no id, an error without a message, an error that is a string, a four-element array,
  // and a repeated result key.
  EXPECT_FALSE(reply(R"({"result":1})"));
  EXPECT_FALSE(reply(R"({"id":1,"error":{"kind":"user"}})"));
  EXPECT_FALSE(reply(R"({"id":1,"error":"bad"})"));
  EXPECT_FALSE(reply(R"([1,null,null,null])"));
  EXPECT_FALSE(reply(R"({"id":1,"result":1,"result":2})"));
  // Repeats inside the result and unknown top-level keys are allowed, and the last value wins.
  EXPECT_EQ(reply(R"({"id":1,"result":{"a":1,"a":2},"x":1,"x":2})")->outcome, Result<Json>(Json{{"a", 2}}));
  EXPECT_TRUE(reply(R"({"id":1,"result":)" + nested(126) + "}"));
  EXPECT_FALSE(reply(R"({"id":1,"result":)" + nested(127) + "}"));
  EXPECT_FALSE(reply(R"({"id":1,"result":)" + nested(100000) + "}"));
  EXPECT_FALSE(reply("\xEF\xBB\xBF{\"id\":1}"));
  EXPECT_FALSE(reply(std::string(R"({"id":1})") + '\0'));
}

// Writers emit keys in a fixed order (id, method, params, then attached only when a count is
// given) and end with "\n". Non-ASCII text such as "é" is written raw.
TEST(DaemonProtocolTest, WrittenLines) {
  EXPECT_EQ(call_line(1, "daemon.status", nullptr), "{\"id\":1,\"method\":\"daemon.status\",\"params\":null}\n");
  EXPECT_EQ(call_line(2, "auth.token", Json{{"org", "é"}}),
            "{\"id\":2,\"method\":\"auth.token\",\"params\":{\"org\":\"é\"}}\n");
  EXPECT_EQ(call_line(3, "ado.request", Json{{"method", "POST"}}, 12),
            "{\"id\":3,\"method\":\"ado.request\",\"params\":{\"method\":\"POST\"},\"attached\":12}\n");
  EXPECT_EQ(reply_line(4, Json(nullptr)), "{\"id\":4,\"result\":null}\n");
  // An error always carries "hints", as [] when empty. A line feed in the message is escaped, so
  // the reply stays on one line.
  EXPECT_EQ(reply_line(7, fail(ErrorKind::user, "a\nb")),
            "{\"id\":7,\"error\":{\"kind\":\"user\",\"message\":\"a\\nb\",\"hints\":[]}}\n");
  Error with_tenant = make_error(ErrorKind::not_signed_in, "m");
  with_tenant.tenant = "t";
  // "tenant" is written only when the error has one.
  EXPECT_EQ(reply_line(8, std::unexpected(with_tenant)),
            "{\"id\":8,\"error\":{\"kind\":\"not_signed_in\",\"message\":\"m\",\"hints\":[],\"tenant\":\"t\"}}\n");
}

// Every kind must survive writing and reading back unchanged, hints included.
TEST(DaemonProtocolTest, ErrorLines) {
  for (auto kind : {ErrorKind::user, ErrorKind::not_found, ErrorKind::prereq, ErrorKind::not_signed_in,
                    ErrorKind::external, ErrorKind::unexpected}) {
    Error error = make_error(kind, "m", {"h"});
    EXPECT_EQ(read_error_line(dump_json(error_to_json(error))), error) << kind_name(kind);
  }
  Error plain = make_error(ErrorKind::prereq, "m");
  Error with_all = make_error(ErrorKind::external, "m", {"a", "b"});
  with_all.tenant = "t";
  // Any kind name that is not known, including a differently cased one such as "Prereq", reads as
  // unexpected with its message kept.
  Error unknown = make_error(ErrorKind::unexpected, "m");
  expect_reads<Error>(read_error_line, {
      {R"({"kind":"prereq","message":"m"})", plain},
      // Keys in any order, unknown keys passed over, null as absent.
      {R"({"message":"m","tenant":null,"hints":null,"kind":"prereq","extra":[1,2]})", plain},
      {R"({"kind":"external","message":"m","hints":["a","b"],"tenant":"t"})", with_all},
      {R"({"kind":{"prereq":null},"message":"m"})", plain},
      {R"({"kind":"bogus","message":"m"})", unknown},
      {R"({"kind":"Prereq","message":"m"})", unknown},
      {R"(["prereq","m"])", plain},
      {R"(["external","m",["a","b"],"t"])", with_all},
      {R"({"message":"m"})", std::nullopt},
      {R"({"kind":"user"})", std::nullopt},
      {R"({"kind":"user","message":null})", std::nullopt},
      {R"({"kind":1,"message":"m"})", std::nullopt},
      {R"({"kind":{"user":1},"message":"m"})", std::nullopt},
      {R"({"kind":"user","message":"m","hints":"x"})", std::nullopt},
      {R"({"kind":"user","message":"m","hints":[1]})", std::nullopt},
      {R"({"kind":"user","message":"m","tenant":5})", std::nullopt},
      {R"(["user"])", std::nullopt},
      {R"(["user","m",[],null,5])", std::nullopt},
      {R"("user")", std::nullopt},
      // The line rules: no key of the record twice, one value, nothing but white space around it.
      {R"({"kind":"user","message":"a","message":"b"})", std::nullopt},
      {R"({"kind":"user","message":"m"} x)", std::nullopt},
      {"\xEF\xBB\xBF{\"kind\":\"user\",\"message\":\"m\"}", std::nullopt},
      {std::string(R"({"kind":"user","message":"m"})") + '\0', std::nullopt},
      {R"({"kind":"user","message":"m","extra":)" + nested(127) + "}", std::nullopt},
      {" \t{\"kind\":\"prereq\",\"message\":\"m\",\"extra\":1,\"extra\":2}\r", plain},
      {"", std::nullopt},
  });
}

// The positional form of a request is [method, url, body, content type, text, and a sixth flag]. A
// seventh element is refused. Method names are upper case only, and HEAD is not among them.
TEST(DaemonProtocolTest, RequestRecords) {
  Request full{HttpMethod::DELETE, "u", "aGk=", "image/png", true, true};
  // A request with every field set must come back equal after request_to_json.
  EXPECT_EQ(request_from_wire(request_to_json(full)), full);
  // A missing url is refused with a message that names the key.
  EXPECT_EQ(request_from_wire(value_of(R"({"method":"GET"})")).error(), "missing \"url\"");
  auto read = [](const std::string& text) { return request_from_wire(value_of(text)); };
  expect_reads<Request>(read, {
      {R"({"url":"u","method":"GET"})", Request{.method = HttpMethod::GET, .url = "u"}},
      {R"({"method":"PUT","url":"u","body":null,"text":null})", Request{.method = HttpMethod::PUT, .url = "u"}},
      {R"(["GET","u",null,null,true])", Request{.method = HttpMethod::GET, .url = "u", .text = true}},
      {R"({"method":{"DELETE":null},"url":"u"})", Request{.method = HttpMethod::DELETE, .url = "u"}},
      {R"({"method":"GET"})", std::nullopt},
      {R"({"method":"HEAD","url":"u"})", std::nullopt},
      {R"({"method":"get","url":"u"})", std::nullopt},
      {R"({"method":"GET","url":"u","text":"yes"})", std::nullopt},
      {R"({"method":"GET","url":"u","body":1})", std::nullopt},
      {R"(["GET","u",null,null,true,false,1])", std::nullopt},
  });
}

// A response is status, contentType and body, or the array [status, contentType, body]. The body
// is required, even when empty, and the status must be an integer from 0 to 65535.
TEST(DaemonProtocolTest, ResponseAndSignInRecords) {
  Response not_found{404, std::nullopt, "{}"};
  auto response = [](const std::string& text) { return response_from_wire(value_of(text)); };
  expect_reads<Response>(response, {
      {R"({"status":404,"body":"{}"})", not_found},
      {R"({"body":"{}","contentType":null,"status":404})", not_found},
      {R"([404,null,"{}"])", not_found},
      {R"({"status":200,"contentType":"text/plain","body":""})", Response{200, "text/plain", ""}},
      {R"({"status":65535,"body":""})", Response{65535, std::nullopt, ""}},
      {R"([404,null])", std::nullopt},
      {R"({"status":200})", std::nullopt},
      {R"({"status":70000,"body":""})", std::nullopt},
      {R"({"status":-1,"body":""})", std::nullopt},
      {R"({"status":200.5,"body":""})", std::nullopt},
  });

  // A full sign-in status must come back equal after writing and reading.
  AuthStatus ok{true, "a@b.c", "t", "2026-01-01T00:00:00Z", {}};
  EXPECT_EQ(auth_status_from_wire(auth_status_to_json(ok)), ok);
  // signedIn is the only required key and must be a boolean. In the array form the error is the
  // fifth element, and a four-element array is refused.
  auto auth = [](const std::string& text) { return auth_status_from_wire(value_of(text)); };
  expect_reads<AuthStatus>(auth, {
      {R"({"signedIn":true})", AuthStatus{.signed_in = true}},
      {R"({"signedIn":false,"error":"e"})", AuthStatus{.signed_in = false, .error = "e"}},
      {R"([false,null,null,null,"e"])", AuthStatus{.signed_in = false, .error = "e"}},
      {R"({"account":"x"})", std::nullopt},
      {R"({"signedIn":"yes"})", std::nullopt},
      {R"({"signedIn":true,"tenant":1})", std::nullopt},
      {R"([true,null,null,null])", std::nullopt},
  });
}

// All six status keys are required. Each loop round removes one of them from a fresh copy and
// expects a refusal.
TEST(DaemonProtocolTest, DaemonStatusRecords) {
  DaemonStatus status{42, "0.3.0+1", "2026-01-01T00:00:00Z", 3, "/s", "/l"};
  EXPECT_EQ(daemon_status_from_wire(daemon_status_to_json(status)), status);
  for (const char* key : {"pid", "build", "startedAt", "requests", "socket", "log"}) {
    Json partial = daemon_status_to_json(status);
    partial.erase(key);
    EXPECT_FALSE(daemon_status_from_wire(partial)) << key;
  }
  // pid must fit in 32 bits: 4294967296 (2^32) is refused.
  Json big_pid = daemon_status_to_json(status);
  big_pid["pid"] = 4294967296ULL;
  EXPECT_FALSE(daemon_status_from_wire(big_pid));
  // The written status keeps a fixed key order, and the request count can reach 2^64-1 without
  // loss.
  EXPECT_EQ(dump_json(daemon_status_to_json(DaemonStatus{4242, "0.3.0+1700000000", "2024-01-01T10:00:00Z",
                                                       18446744073709551615ull, "/tmp/zelk-0/zelk-u-abc.sock",
                                                       "/home/u/.local/state/zelk/daemon.log"})),
            R"({"pid":4242,"build":"0.3.0+1700000000","startedAt":"2024-01-01T10:00:00Z",)"
            R"("requests":18446744073709551615,"socket":"/tmp/zelk-0/zelk-u-abc.sock",)"
            R"("log":"/home/u/.local/state/zelk/daemon.log"})");
}

TEST(DaemonProtocolTest, RecordsInsideALineMayNotRepeatTheirKeys) {
  // The request in a call's params, the result and the error in a reply: a key
  // of the record given twice is refused where the record is read; unknown
  // keys, and keys of other records, may repeat.
  struct Case {
    std::string line;
    std::string fault;  // the record reader's complaint; empty: read
  };
  // Returns the record reader's complaint. A failure of the line itself is prefixed with "line: ",
  // so it can never match an expected record fault.
  auto request = [](const std::string& line) {
    auto call = read_call_line(line);
    if (!call) return "line: " + call.error();
    auto read = request_from_wire(call->params);
    return read ? std::string() : read.error();
  };
  auto response = [](const std::string& line) {
    auto reply = read_reply_line(line);
    if (!reply) return "line: " + reply.error();
    auto read = response_from_wire(*reply->outcome);
    return read ? std::string() : read.error();
  };
  auto status = [](const std::string& line) {
    auto reply = read_reply_line(line);
    if (!reply) return "line: " + reply.error();
    auto read = daemon_status_from_wire(*reply->outcome);
    return read ? std::string() : read.error();
  };
  // A url key, spliced in twice where a repeat is wanted.
  const std::string u = R"("url":"https://a/x")";
  // Each reader is paired with its cases. An empty fault means the record must read.
  const std::pair<std::function<std::string(const std::string&)>, std::vector<Case>> tables[] = {
      {request,
       {
           {R"({"id":1,"method":"ado.request","params":{"method":"GET",)" + u + "," + u + "}}", "\"url\" given twice"},
           {R"([1,"ado.request",{"method":"GET","method":"PUT",)" + u + "}]", "\"method\" given twice"},
           {R"({"id":1,"method":"ado.request","params":{"method":"GET",)" + u + R"(,"text":true,"text":false}})",
            "\"text\" given twice"},
           {R"({"id":1,"method":"ado.request","params":{"method":"GET",)" + u + R"(,"x":1,"x":2,"id":1,"id":2}})", ""},
           // Keys of the request record nested deeper belong to no record.
           {R"({"id":1,"method":"ado.request","params":{"method":"GET",)" + u + R"(,"x":{"url":1,"url":2}}})", ""},
       }},
      {response,
       {
           {R"({"id":1,"result":{"status":200,"status":201,"body":""}})", "\"status\" given twice"},
           {R"({"id":1,"result":[200,null,""]})", ""},
           {R"({"id":1,"result":{"status":200,"body":"","x":1,"x":2}})", ""},
           {R"({"id":1,"result":{"status":200,"contentType":"a","contentType":"b"},"attached":0})",
            "\"contentType\" given twice"},
       }},
      {status,
       {
           {R"({"id":1,"result":{"pid":1,"build":"b","startedAt":"s","requests":0,"socket":"s","log":"l","log":"m"}})",
            "\"log\" given twice"},
           // A key of another record repeated here is unknown, and skipped.
           {R"({"id":1,"result":{"pid":1,"build":"b","startedAt":"s","requests":0,"socket":"s","log":"l",)"
            R"("status":1,"status":2}})",
            ""},
       }},
  };
  // Every case goes through its own table's reader and must give exactly the expected complaint,
  // or none.
  for (const auto& [read, cases] : tables)
    for (const Case& c : cases) EXPECT_EQ(read(c.line), c.fault) << c.line;
  // An error that repeats a key makes the whole reply unreadable.
  EXPECT_FALSE(read_reply_line(R"({"id":1,"error":{"kind":"user","message":"a","message":"b"}})"));
  // The array form of the error is held to the same rule.
  EXPECT_FALSE(read_reply_line(R"([1,null,{"kind":"user","kind":"user","message":"a"}])"));
  // Unknown keys repeated inside an error still leave the reply readable.
  EXPECT_TRUE(read_reply_line(R"({"id":1,"error":{"kind":"user","message":"a","x":1,"x":2}})"));
}

// A reply may announce bytes after its line with "attached". reply_line writes the count last,
// only when one is given.
TEST(DaemonProtocolTest, RepliesCarryAnswerBodiesAfterTheLine) {
  EXPECT_EQ(reply_line(3, Json{{"status", 200}, {"contentType", nullptr}}, 5),
            "{\"id\":3,\"result\":{\"status\":200,\"contentType\":null},\"attached\":5}\n");
  auto read = read_reply_line(R"({"id":3,"result":{"status":200,"contentType":null},"attached":5})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->attached, 5u);
  // Without "attached" the count is absent, not zero.
  EXPECT_EQ(read_reply_line(R"({"id":3,"result":{"status":200}})")->attached, std::nullopt);
  // The bytes stand for the body of a result: there must be one, without a body of its own.
  for (const char* refused : {R"({"id":3,"result":{"status":200,"body":""},"attached":5})",
                              R"({"id":3,"result":"text","attached":5})", R"({"id":3,"attached":5})",
                              R"({"id":3,"error":{"kind":"user","message":"m"},"attached":5})",
                              R"({"id":3,"result":{},"attached":536870913})",
                              R"({"id":3,"result":{},"attached":1,"attached":1})"})
    EXPECT_FALSE(read_reply_line(refused)) << refused;
  // 536870912 is the largest count accepted; one more is refused in the loop above.
  EXPECT_TRUE(read_reply_line(R"({"id":3,"result":{},"attached":536870912})"));
}

// A socket pair whose far end writes the bytes, from a thread, then says no more.
class WrittenStream {
 public:
  // The writer thread holds a reference to `bytes`, so the caller's string must outlive this
  // object. In every use the case's string does.
  explicit WrittenStream(const std::string& bytes) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    writer_ = std::thread([this, &bytes] {
      (void)platform::send_all(fds_[1], bytes);
      ::shutdown(fds_[1], SHUT_WR);
    });
  }
  // Shutting down the read end makes a blocked send_all fail. Without it, join could wait forever
  // once the reader has stopped early. Both ends are closed only after the thread is done with
  // them.
  ~WrittenStream() {
    ::shutdown(fds_[0], SHUT_RDWR);  // a writer held up by a reader that gave up goes on
    writer_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // The end the code under test reads from.
  int fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

// In the first reply case, "attached":5 takes "ab\ncd" as the body, so the next reply starts right
// after those five bytes with no line feed before it. In the first call case, 3 bytes take "x\n{",
// and the next call begins at the second "{".
TEST(DaemonProtocolTest, MessagesAreReadWithTheBytesTheyAnnounce) {
  // Each message read, written back as its line and its bytes: a reply's
  // bytes are its result's "body", a call's follow its line.
  struct Case {
    // Whether the stream is read with next_call or next_reply.
    bool calls;
    std::string written;
    // Each message written back as text, for comparison.
    std::vector<std::string> read;
  };
  // A reply line longer than kMaxLine, counting the JSON around the string.
  const std::string long_line = "{\"id\":1,\"result\":\"" + std::string(kMaxLine, 'x') + "\"}\n";
  // The last call case shows that a reply line on a call stream ends the reading just as malformed
  // text does.
  const Case cases[] = {
      {false, "{\"id\":1,\"result\":{\"status\":200},\"attached\":5}\nab\ncd{\"id\":2,\"result\":3}\n",
       {reply_line(1, Json{{"status", 200}, {"body", "ab\ncd"}}), reply_line(2, Json(3))}},
      {false, "{\"id\":1,\"result\":{},\"attached\":0}\n", {reply_line(1, Json{{"body", ""}})}},
      // Bytes cut short, a line that is no reply, a line over the limit: the reading ends there.
      {false, "{\"id\":1,\"result\":{},\"attached\":10}\nshort", {}},
      {false, "{\"id\":1,\"result\":1}\nnot json\n{\"id\":3,\"result\":3}\n",
       {reply_line(1, Json(1))}},
      {false, long_line + "{\"id\":2,\"result\":2}\n", {}},
      {true, "{\"id\":1,\"method\":\"m\",\"attached\":3}\nx\n{{\"id\":2,\"method\":\"n\"}\n",
       {call_line(1, "m", nullptr, 3) + "x\n{", call_line(2, "n", nullptr)}},
      {true, "{\"id\":1,\"method\":\"m\",\"attached\":4}\nxyz", {}},
      {true, "{\"id\":1,\"method\":\"m\"}\n{\"id\":2,\"result\":2}\n{\"id\":3,\"method\":\"m\"}\n",
       {call_line(1, "m", nullptr)}},
  };
  for (const Case& c : cases) {
    WrittenStream stream(c.written);
    MessageReader reader(stream.fd());
    std::vector<std::string> read;
    if (c.calls) {
      // The attachment is appended after the rewritten call line, so a call with bytes compares as
      // its line followed by those bytes.
      while (auto call = reader.next_call())
        read.push_back(call_line(call->id, call->method, call->params, call->attached) + call->attachment);
    } else {
      while (auto reply = reader.next_reply()) read.push_back(reply_line(reply->id, reply->outcome));
    }
    EXPECT_EQ(read, c.read) << c.written.substr(0, 80);
  }
}

// Trace: "a" is a line, then four bytes "xy\nz" are taken raw (the line feed inside them does not
// split anything), then the line "b", then the 200000-byte block, then the line "c". Only the 2
// bytes "de" remain when the writer closes.
TEST(DaemonProtocolTest, LineReaderTakesBytesBetweenLines) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The block is mostly line feeds, so any line splitting inside it would show up in the
  // comparison at once.
  std::string block(200000, '\n');
  block[0] = 'B';
  // Only the first bytes of the block are read with the lines before it.
  std::thread writer([&] {
    (void)platform::send_all(fds[1], "a\nxy\nzb\n" + block + "c\nde");
    ::close(fds[1]);
  });
  platform::LineReader reader(fds[0]);
  std::string line, bytes;
  EXPECT_TRUE(reader.next(line) && line == "a");
  EXPECT_TRUE(reader.read_bytes(4, bytes) && bytes == "xy\nz");
  EXPECT_TRUE(reader.next(line) && line == "b");
  EXPECT_TRUE(reader.read_bytes(block.size(), bytes) && bytes == block);
  // Zero bytes succeed at once with an empty result.
  EXPECT_TRUE(reader.read_bytes(0, bytes) && bytes.empty());
  EXPECT_TRUE(reader.next(line) && line == "c");
  EXPECT_FALSE(reader.read_bytes(3, bytes));  // the stream ends after two
  // After the failed byte read, no line is returned either.
  EXPECT_FALSE(reader.next(line));
  writer.join();
  ::close(fds[0]);
}

// "\r\n" and "\n" both end a line, and the "\r" is dropped. An empty line is kept. A last line
// without "\n" is still returned, with any "\r" in it kept.
TEST(DaemonProtocolTest, LineReaderDropsLineEndsAndKeepsALastPartialLine) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::string long_line(20000, 'x');
  std::string bytes = "a\r\nb\n\n" + long_line + "\nc\r";
  ASSERT_TRUE(platform::send_all(fds[1], bytes));
  ::close(fds[1]);
  platform::LineReader reader(fds[0]);
  std::vector<std::string> lines;
  std::string line;
  while (reader.next(line)) lines.push_back(line);
  ::close(fds[0]);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", long_line, "c\r"}));
}

// With a limit of 10, a line of exactly 10 characters passes, and the "\r" of "\r\n" does not
// count towards it. An 11-character line, whole or partial, ends the stream with nothing after it.
// A partial last line of exactly 10 is kept.
TEST(DaemonProtocolTest, LineReaderEndsAtALineOverTheLimit) {
  struct Case {
    std::string written;
    std::vector<std::string> lines;
  };
  const std::string ten(10, 'x');
  const Case cases[] = {
      {ten + "\n" + ten + "\r\nab\n", {ten, ten, "ab"}},
      {ten + "x\nab\n", {}},
      {"ab\n" + ten + "x", {"ab"}},
      {"ab\n" + std::string(100000, 'y'), {"ab"}},
      {"ab\n" + ten, {"ab", ten}},
  };
  for (const Case& c : cases) {
    WrittenStream stream(c.written);
    // The second argument is the longest line accepted.
    platform::LineReader reader(stream.fd(), 10);
    std::vector<std::string> lines;
    for (std::string line; reader.next(line);) lines.push_back(line);
    EXPECT_EQ(lines, c.lines) << c.written.substr(0, 20);
  }
}

// With a stall limit of 100 ms, a peer that stops in the middle of a line or of a byte run ends
// the stream. Between lines the reader waits as long as needed.
TEST(DaemonProtocolTest, LineReaderGivesUpOnAPeerThatStallsInsideALineOrItsBytes) {
  using namespace std::chrono_literals;
  struct Case {
    std::string written;
    bool bytes;  // read a line, then 100 bytes; else two lines
    std::size_t taken;  // how many reads succeed before the stall ends the stream
  };
  const Case cases[] = {
      {"a\nhalf a li", false, 1},  // in the middle of a line
      {"a\n" + std::string(50, 'b'), true, 1},  // in the middle of the bytes
      {"a\n", false, 1},  // between lines the reader waits: see below
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_TRUE(platform::send_all(fds[1], c.written));
    platform::LineReader reader(fds[0], 1000, 100ms);
    std::string line, bytes;
    std::size_t taken = reader.next(line) ? 1 : 0;
    // The only case where the second read starts at a line boundary and is a line read.
    bool between = c.written.ends_with("\n") && !c.bytes;
    std::thread late;
    if (between) {
      // Long past the stall limit, a whole line still arrives.
      late = std::thread([&] {
        std::this_thread::sleep_for(400ms);
        (void)platform::send_all(fds[1], "late\n");
      });
    }
    // Either 100 bytes, of which only 50 were sent, or a second line.
    bool second = c.bytes ? reader.read_bytes(100, bytes) : reader.next(line);
    if (late.joinable()) late.join();
    EXPECT_EQ(taken, c.taken) << c.written;
    // The second read succeeds only in the case between lines, where the late line arrives.
    EXPECT_EQ(second, between) << c.written;
    if (between) {
      EXPECT_EQ(line, "late");
    }
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// A huge announced count must not be reserved up front: the buffer grows with what arrives. Here
// 2^30 is announced, 10 bytes are sent and the stream ends, and capacity stays at or below 1 MiB.
TEST(DaemonProtocolTest, LineReaderMakesRoomForBytesAsTheyArrive) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ASSERT_TRUE(platform::send_all(fds[1], "ten bytes."));
  ::shutdown(fds[1], SHUT_WR);
  platform::LineReader reader(fds[0]);
  std::string bytes;
  // A gigabyte announced, ten bytes sent: the room taken follows the ten.
  EXPECT_FALSE(reader.read_bytes(std::size_t{1} << 30, bytes));
  EXPECT_FALSE(reader.out_of_memory());
  EXPECT_LE(bytes.capacity(), std::size_t{1} << 20);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace zelk
