/*
 * Checks the commands that act on one review thread of a pull request: comment, thread, reply,
 * amend and resolve. It also checks thread_status, which maps a status word to the service's
 * value. The fixture routes the by-id lookup of PR 42 in SetUp, and after_lookup strips that first
 * GET so tests compare only thread traffic. The thread command checks its id after the lookup,
 * while reply and resolve check thread id and status word before anything is sent. Tests pin
 * request bodies, text and JSON results with and without colour, stdin fallbacks, and the order of
 * requests.
 */
#include "commands/pr.hpp"

#include "images.hpp"
#include "pr_env.hpp"

#include <gtest/gtest.h>

namespace zelk {
namespace {

using testing::comment_answer;
using testing::pr_answer;
using testing::thread_answer;
using Lines = std::vector<std::string>;

using testing::kById;
// Base URL for one pull request's threads; per-thread routes append a slash and the thread id.
const std::string kThreads = testing::kRepoApi + "/pullRequests/42/threads";
// Every request URL ends with this query, which is why expected lines append it.
const std::string kVersion = "?api-version=7.1";
// Shared expectation: the message quotes the rejected word and the hint lists the accepted words.
const Error kUnknownStatus = make_error(ErrorKind::user, "Unknown thread status \"bogus\".",
                                        {"Use one of: resolved, active, wontfix, closed, pending."});

// thread_status ignores case, maps 'resolved' to the service value 'fixed', and gives wontFix its
// service capitals. A spaced 'wont fix' is not accepted.
TEST(PrThreadStatusTest, Words) {
  const std::pair<std::string, std::string> cases[] = {
      {"resolved", "fixed"}, {"RESOLVED", "fixed"}, {"fixed", "fixed"},     {"Active", "active"},
      {"wontfix", "wontFix"}, {"WontFix", "wontFix"}, {"closed", "closed"}, {"pending", "pending"},
  };
  for (auto& [word, value] : cases) EXPECT_EQ(thread_status(word), value) << word;
  EXPECT_EQ(thread_status("bogus").error(), kUnknownStatus);
  EXPECT_EQ(thread_status("").error().message, "Unknown thread status \"\".");
  EXPECT_EQ(thread_status("wont fix").error().message, "Unknown thread status \"wont fix\".");
  // now_suffix gives ', now <status>' when a status was set, and otherwise falls back to the given
  // text.
  EXPECT_EQ(now_suffix("fixed", ""), ", now fixed");
  EXPECT_EQ(now_suffix(std::nullopt, " as is"), " as is");
}

class PrThreadCommandsTest : public testing::PrEnvTest {
 protected:
  // Every test starts from a clone and a routed lookup of PR 42, so tests only add thread routes.
  void SetUp() override {
    PrEnvTest::SetUp();
    dir_ = clone();
    route("GET", kById, pr_answer(42));
  }
  // Builds a new context on each call, so the colour flag of one run does not carry into the next.
  Result<CommandOutput> run(const cli::PrCommand& command, bool color = false) {
    auto ctx = context(dir_);
    ctx.color = color;
    return pr_command(command, ctx);
  }
  // Every request after the pull request's lookup.
  Lines after_lookup() const {
    // The first request must be the by-id lookup. EXPECT_FALSE only flags an empty log and still
    // returns, so the caller's own comparison also reports.
    Lines lines = sent_lines();
    EXPECT_FALSE(lines.empty());
    if (!lines.empty()) {
      EXPECT_EQ(lines.front(), "GET " + kById + kVersion);
      lines.erase(lines.begin());
    }
    return lines;
  }
  std::filesystem::path dir_;
};

TEST_F(PrThreadCommandsTest, Comment) {
  // Posting a comment creates a new active thread holding one text comment with parentCommentId 0.
  // The JSON result carries the PR id and the new thread id, and there is no URL to open.
  route("POST", kThreads, thread_answer(9, "active", {comment_answer(1, "Looks good")}));
  auto out = run(cli::pr::Comment{.pr = "#42", .text = "Looks good"});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->text, "Posted thread #9 on PR #42.");
  EXPECT_EQ(dump_json(*out->json), R"({"prId":42,"threadId":9})");
  EXPECT_EQ(out->url, std::nullopt);
  EXPECT_EQ(after_lookup(), (Lines{"POST " + kThreads + kVersion}));
  EXPECT_EQ(sent().back().body,
            R"({"comments":[{"parentCommentId":0,"content":"Looks good","commentType":"text"}],"status":"active"})");

  // With colour, only the verb is wrapped in green.
  EXPECT_EQ(run(cli::pr::Comment{.pr = "42", .text = "x"}, true)->text,
            "\x1b[32mPosted\x1b[0m thread #9 on PR #42.");

  // No text, or "-": standard input, labelled "comment".
  set_stdin("from stdin");
  // Both an absent text and '-' read stdin, and each read is labelled 'comment'. With nothing on
  // stdin the command fails.
  ASSERT_TRUE(run(cli::pr::Comment{.pr = "42"}));
  ASSERT_TRUE(run(cli::pr::Comment{.pr = "42", .text = "-"}));
  EXPECT_EQ(Json::parse(*sent().back().body)["comments"][0]["content"], "from stdin");
  EXPECT_EQ(*stdin_labels_, (Lines{"comment", "comment"}));
  set_stdin(std::nullopt);
  EXPECT_EQ(run(cli::pr::Comment{.pr = "42"}).error().message, "No comment on stdin.");
}

TEST_F(PrThreadCommandsTest, CommentUploadsImagesFirst) {
  // The file only has to exist; content_hash of its bytes goes into the upload name that the route
  // expects.
  testing::write_file(dir_ / "shot.png", "GIF89aPIXELS");
  const std::string name = upload_name("shot.png", content_hash("GIF89aPIXELS"));
  route("POST", testing::kRepoApi + "/pullRequests/42/attachments/" + name, Json{{"url", "https://files/s"}}, 201);
  route("POST", kThreads, thread_answer(9, "active", {}));
  // The image is uploaded to the PR's attachments, and its markdown link is rewritten to the
  // returned URL before the thread is posted.
  ASSERT_TRUE(run(cli::pr::Comment{.pr = "42", .text = "See ![s](shot.png)"}));
  EXPECT_EQ(Json::parse(*sent().back().body)["comments"][0]["content"], "See ![s](https://files/s)");

  // An unreadable image stops the command right after the lookup, before any upload or thread
  // POST, as the last logged line shows.
  auto out = run(cli::pr::Comment{.pr = "42", .text = "![s](gone.png)"});
  EXPECT_EQ(out.error().message, "Could not read the image \"gone.png\": No such file or directory");
  EXPECT_EQ(sent_lines().back(), "GET " + kById + kVersion);
}

TEST_F(PrThreadCommandsTest, Thread) {
  // A system comment with no author and no date shows as 'unknown' in text and as null fields in
  // JSON.
  Json nobody = comment_answer(2, "");
  nobody.erase("author");
  nobody.erase("publishedDate");
  nobody["commentType"] = "system";
  // The location comes from filePath and rightFileStart.line and is printed as file:line.
  route("GET", kThreads + "/3",
        thread_answer(3, "active", {comment_answer(1, "first line\r\nsecond line\n"), nobody},
                      Json{{"filePath", "/src/app.ts"}, {"rightFileStart", {{"line", 12}}}}));
  auto out = run(cli::pr::ThreadArgs{.pr = "42", .thread = "#3"});
  ASSERT_TRUE(out) << out.error().message;
  // Each comment line is indented two spaces, the CRLF is split and the trailing newline dropped.
  // JSON keeps the raw text.
  EXPECT_EQ(out->text,
            "Thread #3 on PR #42 · active\n"
            "/src/app.ts:12\n"
            "\n"
            "Grace · 2026-01-02T03:04:05Z\n"
            "  first line\n"
            "  second line\n"
            "\n"
            "unknown");
  EXPECT_EQ(dump_json(*out->json),
            R"({"prId":42,"id":3,"status":"active","unresolved":true,"location":{"file":"/src/app.ts","line":12},)"
            R"("comments":[{"id":1,"author":"Grace","publishedAt":"2026-01-02T03:04:05Z","text":"first line\r\nsecond line\n","kind":"text"},)"
            R"({"id":2,"author":null,"publishedAt":null,"text":"","kind":"system"}]})");

  // A thread without a location prints '(general comment)' and gets a null location. A fixed
  // status is dimmed, while an active one is yellow.
  route("GET", kThreads + "/4", thread_answer(4, "fixed", {comment_answer(1, "ok")}));
  out = run(cli::pr::ThreadArgs{.pr = "42", .thread = "4"}, true);
  EXPECT_EQ(out->text,
            "\x1b[1mThread #4\x1b[0m on PR #42 · \x1b[2mfixed\x1b[0m\n"
            "\x1b[2m(general comment)\x1b[0m\n"
            "\n"
            "\x1b[1mGrace · 2026-01-02T03:04:05Z\x1b[0m\n"
            "  ok");
  EXPECT_EQ(out->json.value()["location"], Json(nullptr));
  out = run(cli::pr::ThreadArgs{.pr = "42", .thread = "3"}, true);
  EXPECT_NE(out->text.find("· \x1b[33mactive\x1b[0m"), std::string::npos);
}

TEST_F(PrThreadCommandsTest, ThreadFailures) {
  // The thread id is checked after the pull request is found.
  auto out = run(cli::pr::ThreadArgs{.pr = "42", .thread = "x3"});
  EXPECT_EQ(out.error(), make_error(ErrorKind::user, "\"x3\" isn't a thread id."));
  // No requests after the lookup: a bad thread id sends no thread request.
  EXPECT_EQ(after_lookup(), Lines{});
  // A missing route here becomes the command's own not-found error, which names both the thread
  // and the PR.
  backend_->not_found("GET", kThreads + "/5");
  out = run(cli::pr::ThreadArgs{.pr = "42", .thread = "5"});
  EXPECT_EQ(out.error(), make_error(ErrorKind::not_found, "Thread #5 was not found on PR #42."));
}

TEST_F(PrThreadCommandsTest, Reply) {
  // Reply reads the thread to pick a parent and posts the comment. It then PATCHes the status only
  // when a resolve word was given.
  route("GET", kThreads + "/3", thread_answer(3, "active", {comment_answer(1, "q"), comment_answer(7, "a")}));
  route("POST", kThreads + "/3/comments", comment_answer(8, "thanks"));
  route("PATCH", kThreads + "/3", thread_answer(3, "fixed", {}));
  set_stdin("thanks");
  auto out = run(cli::pr::Reply{.pr = "42", .thread = "3", .resolve = "resolved"});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->text, "Replied in thread #3 on PR #42, now fixed.");
  EXPECT_EQ(dump_json(*out->json), R"({"prId":42,"threadId":3,"status":"fixed"})");
  EXPECT_EQ(*stdin_labels_, Lines{"reply"});
  EXPECT_EQ(after_lookup(), (Lines{"GET " + kThreads + "/3" + kVersion, "POST " + kThreads + "/3/comments" + kVersion,
                                   "PATCH " + kThreads + "/3" + kVersion}));
  auto requests = sent();
  // Index 0 is the lookup and 1 the thread GET. Index 2 is the reply, parented to the thread's
  // last comment (id 7), and 3 is the status change.
  EXPECT_EQ(requests[2].body, R"({"content":"thanks","commentType":"text","parentCommentId":7})");
  EXPECT_EQ(requests[3].body, R"({"status":"fixed"})");

  // 'WontFix' is mapped the same way thread_status maps it.
  out = run(cli::pr::Reply{.pr = "42", .thread = "3", .text = "no", .resolve = "WontFix"});
  EXPECT_EQ(out->text, "Replied in thread #3 on PR #42, now wontFix.");
  EXPECT_EQ(sent().back().body, R"({"status":"wontFix"})");

  const auto before = sent().size();
  // Without resolve there is no PATCH: three requests (lookup, GET, POST) and a null status.
  out = run(cli::pr::Reply{.pr = "42", .thread = "3", .text = "just words"}, true);
  EXPECT_EQ(out->text, "\x1b[32mReplied\x1b[0m in thread #3 on PR #42.");
  EXPECT_EQ(dump_json(*out->json), R"({"prId":42,"threadId":3,"status":null})");
  EXPECT_EQ(sent().size(), before + 3);
  EXPECT_EQ(sent().back().method, HttpMethod::POST);

  // A thread without comments: the reply goes under comment 1.
  route("GET", kThreads + "/6", thread_answer(6, "active", {}));
  route("POST", kThreads + "/6/comments", Json::object());
  ASSERT_TRUE(run(cli::pr::Reply{.pr = "42", .thread = "6", .text = "hello"}));
  EXPECT_EQ(Json::parse(*sent().back().body)["parentCommentId"], 1);
}

TEST_F(PrThreadCommandsTest, ReplyFailures) {
  // Thread id and status word are checked before git or the network.
  EXPECT_EQ(run(cli::pr::Reply{.pr = "42", .thread = "0", .text = "x"}).error().message, "\"0\" isn't a thread id.");
  EXPECT_EQ(run(cli::pr::Reply{.pr = "42", .thread = "3", .text = "x", .resolve = "bogus"}).error(), kUnknownStatus);
  EXPECT_TRUE(git_calls().empty());
  EXPECT_TRUE(sent().empty());

  backend_->not_found("GET", kThreads + "/5");
  auto out = run(cli::pr::Reply{.pr = "42", .thread = "5", .text = "x"});
  EXPECT_EQ(out.error(), make_error(ErrorKind::not_found, "Thread #5 was not found on PR #42."));

  // The status change fails after the reply was posted.
  route("GET", kThreads + "/3", thread_answer(3, "active", {comment_answer(1, "q")}));
  route("POST", kThreads + "/3/comments", Json::object());
  route("PATCH", kThreads + "/3", Json{{"message", "denied"}}, 403);
  out = run(cli::pr::Reply{.pr = "42", .thread = "3", .text = "x", .resolve = "closed"});
  EXPECT_EQ(out.error().kind, ErrorKind::external);
  // The POST is second to last, so the reply stays posted even though the PATCH after it failed
  // with 403. The whole command still reports an external error.
  EXPECT_EQ(sent_lines().at(sent_lines().size() - 2), "POST " + kThreads + "/3/comments" + kVersion);
}

TEST_F(PrThreadCommandsTest, Amend) {
  // Amend learns the caller's id from connectionData, then edits the last thread comment whose
  // author id matches. That is comment 2, since comment 3 belongs to someone else.
  route("GET", "https://dev.azure.com/fabrikam/_apis/connectionData", Json{{"authenticatedUser", {{"id", "me"}}}});
  route("GET", kThreads + "/3",
        thread_answer(3, "active",
                      {comment_answer(1, "a", "Me", "me"), comment_answer(2, "b", "Me", "me"),
                       comment_answer(3, "c", "Grace", "grace")}));
  route("PATCH", kThreads + "/3/comments/2", Json::object());
  auto out = run(cli::pr::Amend{.pr = "42", .thread = "3", .text = "better"});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->text, "Amended your comment in thread #3 on PR #42.");
  EXPECT_EQ(dump_json(*out->json), R"({"prId":42,"threadId":3,"commentId":2})");
  // connectionData comes first and uses the preview API version, unlike the thread calls.
  EXPECT_EQ(after_lookup(),
            (Lines{"GET https://dev.azure.com/fabrikam/_apis/connectionData?api-version=7.1-preview",
                   "GET " + kThreads + "/3" + kVersion, "PATCH " + kThreads + "/3/comments/2" + kVersion}));
  EXPECT_EQ(sent().back().body, R"({"content":"better"})");

  // When no comment carries the caller's id, the result is not_found.
  route("GET", "https://dev.azure.com/fabrikam/_apis/connectionData", Json{{"authenticatedUser", {{"id", "other"}}}});
  out = run(cli::pr::Amend{.pr = "42", .thread = "3", .text = "better"});
  EXPECT_EQ(out.error(), make_error(ErrorKind::not_found, "You have no comment in thread #3 on PR #42."));

  set_stdin(std::nullopt);
  // Missing stdin and a bare '#' thread id are each refused.
  EXPECT_EQ(run(cli::pr::Amend{.pr = "42", .thread = "3"}).error().message, "No comment on stdin.");
  EXPECT_EQ(run(cli::pr::Amend{.pr = "42", .thread = "#"}).error().message, "\"#\" isn't a thread id.");
}

TEST_F(PrThreadCommandsTest, Resolve) {
  // Resolve sends only a PATCH after the lookup, carrying the mapped status value.
  route("PATCH", kThreads + "/3", thread_answer(3, "fixed", {}));
  auto out = run(cli::pr::Resolve{.pr = "42", .thread = "3", .status = "resolved"});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->text, "Set thread #3 on PR #42 to fixed.");
  EXPECT_EQ(dump_json(*out->json), R"({"prId":42,"threadId":3,"status":"fixed"})");
  EXPECT_EQ(after_lookup(), (Lines{"PATCH " + kThreads + "/3" + kVersion}));
  EXPECT_EQ(sent().back().body, R"({"status":"fixed"})");

  EXPECT_EQ(run(cli::pr::Resolve{.pr = "42", .thread = "3", .status = "Pending"}, true)->text,
            "\x1b[32mSet\x1b[0m thread #3 on PR #42 to pending.");

  // A missing thread gives the REST layer's own not-found error.
  backend_->not_found("PATCH", kThreads + "/5");
  out = run(cli::pr::Resolve{.pr = "42", .thread = "5", .status = "closed"});
  EXPECT_EQ(out.error().kind, ErrorKind::not_found);
  // The message is the fake backend's own, passed through unchanged.
  EXPECT_EQ(out.error().message, "no route");

  // A bad status or a bad thread id adds no requests. The thread id is even checked before the
  // unparseable PR text 'nope' would be.
  const auto before = sent().size();
  EXPECT_EQ(run(cli::pr::Resolve{.pr = "42", .thread = "3", .status = "bogus"}).error(), kUnknownStatus);
  EXPECT_EQ(run(cli::pr::Resolve{.pr = "nope", .thread = "x", .status = "fixed"}).error().message,
            "\"x\" isn't a thread id.");
  EXPECT_EQ(sent().size(), before);
}

}  // namespace
}  // namespace zelk
