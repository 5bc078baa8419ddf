// The test fake itself: how it routes, and that it fails a test whose scripted
// answers were never asked for or whose requests reached no route.
#include "fake_backend.hpp"

#include <gtest/gtest-spi.h>

namespace zelk::testing {
namespace {

// Three routes on one path: bare, with $top=5, and a `*` route covering every path under
// /_apis/wit/.
TEST(FakeBackendTest, RoutesMatchPathAndQueryAndTheLatestAnswers) {
  FakeBackend fake;
  fake.route("GET", kOrgUrl + "/_apis/projects", Json{{"n", 1}});
  fake.route("GET", kOrgUrl + "/_apis/projects?$top=5", Json{{"n", 2}});
  fake.route("GET", kOrgUrl + "/_apis/wit/*", Json{{"n", 3}});
  // The second case carries $top=5 as a whole &-separated parameter, so both of the first two
  // routes match and the later one, tried first, answers; $top=6 fails the second route, and the
  // first, naming no query, answers.
  struct Case {
    std::string url;
    int status;
    std::string body;
  } cases[] = {
      {kOrgUrl + "/_apis/projects", 200, R"({"n":1})"},
      {kOrgUrl + "/_apis/projects?api-version=7.1&$top=5", 200, R"({"n":2})"},
      {kOrgUrl + "/_apis/projects?$top=6", 200, R"({"n":1})"},
      {kOrgUrl + "/_apis/wit/workitems/1", 200, R"({"n":3})"},
  };
  for (const auto& c : cases) {
    auto answer = fake.send(get(c.url));
    ASSERT_TRUE(answer) << c.url;
    EXPECT_EQ(answer->status, c.status) << c.url;
    EXPECT_EQ(answer->body, c.body) << c.url;
  }
}

// The in-turn route is added after the standing one, so it is tried first until its three answers
// are spent, then skipped.
TEST(FakeBackendTest, AnswersInTurnAreGivenOnceEachThenFallThrough) {
  FakeBackend fake;
  fake.route("GET", kOrgUrl + "/a", Json{{"standing", true}});
  fake.route_in_turn("GET", kOrgUrl + "/a",
                     {FakeBackend::reply(401, "no"), std::unexpected(make_error(ErrorKind::external, "lost")),
                      FakeBackend::reply_json(Json{{"ok", true}})});
  auto first = fake.send(get(kOrgUrl + "/a"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 401);
  // The second turn is an error rather than a response, so the send itself fails.
  EXPECT_FALSE(fake.send(get(kOrgUrl + "/a")));
  EXPECT_EQ(fake.send(get(kOrgUrl + "/a"))->body, R"({"ok":true})");
  EXPECT_EQ(fake.send(get(kOrgUrl + "/a"))->body, R"({"standing":true})");
}

TEST(FakeBackendTest, AScriptedAnswerNeverAskedForFailsTheTest) {
  // The fake is destroyed at the closing brace, and its destructor's verify raises the failure the
  // macro waits for.
  EXPECT_NONFATAL_FAILURE(
      {
        FakeBackend fake;
        fake.route("GET", kOrgUrl + "/unused", Json::object());
      },
      "scripted answer never asked for: GET https://dev.azure.com/fabrikam/unused");
  // One of two turns asked for, so verify reports the remaining one.
  EXPECT_NONFATAL_FAILURE(
      {
        FakeBackend fake;
        fake.route_in_turn("GET", kOrgUrl + "/b", {FakeBackend::reply(200, "1"), FakeBackend::reply(200, "2")});
        (void)fake.send(get(kOrgUrl + "/b"));
      },
      "1 of 2 answers in turn never asked for");
  // Goes away at the test's end with its route unused but optional, so verify adds no failure.
  FakeBackend quiet;
  quiet.route("GET", kOrgUrl + "/unused", Json::object()).may_stay_unused();
}

TEST(FakeBackendTest, ARequestNoRouteAnswersFailsTheTest) {
  // $top=6 lacks the route's $top=5 parameter, so no route matches; verify reports the request
  // when the fake goes away.
  EXPECT_NONFATAL_FAILURE(
      {
        FakeBackend fake;
        fake.route("GET", kOrgUrl + "/_apis/projects?$top=5", Json::object());
        auto answer = fake.send(get(kOrgUrl + "/_apis/projects?$top=5"));
        EXPECT_EQ(answer->status, 200);
        answer = fake.send(get(kOrgUrl + "/_apis/projects?$top=6"));
        EXPECT_EQ(answer->status, 404);
        EXPECT_EQ(answer->body, R"({"message":"no route","typeKey":"NotFound"})");
      },
      "request no route answered (it got a 404): GET https://dev.azure.com/fabrikam/_apis/projects?$top=6");
  // A request past the last of the answers in turn reaches no route either.
  EXPECT_NONFATAL_FAILURE(
      {
        FakeBackend fake;
        fake.route_in_turn("POST", kOrgUrl + "/b", {FakeBackend::reply(200, "1")});
        Request request = get(kOrgUrl + "/b");
        request.method = HttpMethod::POST;
        (void)fake.send(request);
        (void)fake.send(request);
      },
      "request no route answered (it got a 404): POST https://dev.azure.com/fabrikam/b");
  // A test that wants the 404 says so.
  FakeBackend fake;
  // Gives the same 404 body as an unrouted request, but as a used route, so verify stays silent.
  fake.not_found("GET", kOrgUrl + "/_apis/gone");
  auto answer = fake.send(get(kOrgUrl + "/_apis/gone"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, R"({"message":"no route","typeKey":"NotFound"})");
}

TEST(FakeBackendTest, AServiceExampleThatIsNotThereFailsTheTest) {
  // "201" picks the body stored under that status in the example; "299" names none, so
  // fixture_body fails the test and gives null.
  EXPECT_EQ(fixture_body("git/pullRequests/POST__git_repositories__repositoryId__pullRequests.json", "201")["status"],
            "active");
  EXPECT_NONFATAL_FAILURE((void)fixture_body("wit/workItems/GET__no_such_example.json"),
                          "no such service example: wit/workItems/GET__no_such_example.json");
  EXPECT_NONFATAL_FAILURE(
      (void)fixture_body("git/pullRequests/POST__git_repositories__repositoryId__pullRequests.json", "299"),
      "has no answer body for status 299");
}

}  // namespace
}  // namespace zelk::testing
