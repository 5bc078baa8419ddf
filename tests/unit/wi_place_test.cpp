/*
 * Drives resolve_place, which settles the area path, iteration path and team a new work item lands
 * in, against the fixture's fake Azure DevOps backend. Builders shape the teams list, team field
 * values and current iteration answers, and WiPlaceTest routes them by exact URL before each call.
 * The tests pin the order of sources: --like first, then given paths, then a team from --team, git
 * config or the project's team list. They check which requests and git calls were made through
 * requests(), urls() and runner_.calls. One plain test checks that the area and sprint requests
 * are sent from two threads at once.
 */
#include "ado/operations.hpp"
#include "commands/wi.hpp"
#include "wi_env.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace zelk {
namespace {

using testing::FakeBackend;
using testing::WiEnvTest;

const std::string kBase = "https://dev.azure.com/fabrikam/";
// The teams list asks for up to 1000 teams, and the project name appears as Fabrikam%20Web in
// every URL here.
const std::string kTeamsUrl = kBase + "_apis/projects/Fabrikam%20Web/teams?%24top=1000&api-version=7.1";

// Team names are passed in already percent-encoded, so each test spells out the form the client is
// expected to put in the path, such as Web%20Team or W%0Ab.
std::string areas_url(const std::string& encoded_team) {
  return kBase + "Fabrikam%20Web/" + encoded_team + "/_apis/work/teamsettings/teamfieldvalues?api-version=7.1";
}
std::string sprint_url(const std::string& encoded_team) {
  return kBase + "Fabrikam%20Web/" + encoded_team +
         "/_apis/work/teamsettings/iterations?%24timeframe=current&api-version=7.1";
}

// Every named team shares one id, and a trailing entry with an id but no name is always appended,
// so nameless teams must be skipped: teams_answer({}) still holds one entry yet counts as no
// teams, and teams_answer({"Only"}) counts as a single team.
Json teams_answer(const std::vector<std::string>& names) {
  Json value = Json::array();
  for (const auto& name : names) value.push_back(Json{{"id", "564e8204"}, {"name", name}, {"description", "x"}});
  value.push_back(Json{{"id", "no-name"}});
  return Json{{"value", value}, {"count", value.size()}};
}

// A missing default becomes JSON null; an empty string is kept as given and, as
// AreaWithoutADefault shows, is treated like no default.
Json areas_answer(const std::optional<std::string>& default_area, const std::vector<std::string>& values) {
  Json list = Json::array();
  for (const auto& v : values) list.push_back(Json{{"value", v}, {"includeChildren", false}});
  Json out = Json::object();
  out["field"] = Json{{"referenceName", "System.AreaPath"}};
  out["defaultValue"] = default_area ? Json(*default_area) : Json(nullptr);
  out["values"] = list;
  return out;
}

// No path gives an empty value list, which resolve_place reads as a team without a current sprint.
Json sprint_answer(const std::optional<std::string>& path) {
  Json value = Json::array();
  if (path) value.push_back(Json{{"id", "a589a806"}, {"name", "Sprint 2"}, {"path", *path},
                                  {"attributes", {{"timeFrame", "current"}}}});
  return Json{{"count", value.size()}, {"value", value}};
}

class WiPlaceTest : public WiEnvTest {
 protected:
  // Tests route the same URL again to change its answer and expect the newer route to be used.
  void route_get(const std::string& url, const Json& body, std::uint16_t status = 200) {
    backend_->route("GET", url, body, status);
  }

  // Without a picker the context keeps pick_one(false), which cannot ask, so every choice becomes
  // an error that lists the options.
  Result<Place> place(const cli::PlaceArgs& args, std::optional<Picker> picker = std::nullopt) {
    auto ctx = context();
    if (picker) ctx.pick = *picker;
    return resolve_place(ctx, new_client(testing::kWiOrgUrl, backend_), "Fabrikam Web", args);
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.url);
    return out;
  }
  // The area and sprint requests run concurrently, so their order is not fixed and tests compare
  // them as a set.
  std::set<std::string> url_set() const {
    auto list = urls();
    return {list.begin(), list.end()};
  }
};

TEST_F(WiPlaceTest, LikeCopiesAnotherWorkItem) {
  Json item = testing::work_item_json(42, "Model");
  item["fields"]["System.AreaPath"] = "Fabrikam Web\\Site";
  item["fields"]["System.IterationPath"] = "Fabrikam Web\\Sprint 9";
  add_item(item);
  // --like wins over the given team, area and iteration: only one batch request for #42 is sent,
  // no git command runs and no team is reported. The leading # is accepted.
  auto got = place({.team = "Web", .area = "A", .iteration = "I", .like = "#42"});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->area, "Fabrikam Web\\Site");
  EXPECT_EQ(got->iteration, "Fabrikam Web\\Sprint 9");
  EXPECT_FALSE(got->team);
  EXPECT_TRUE(got->warnings.empty());
  EXPECT_EQ(batches(), (std::vector<std::vector<std::uint64_t>>{{42}}));
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_TRUE(runner_.calls->empty());

  add_item(43, "No place");
  // Id 43 exists but has no paths, 44 comes back as null from the batch, and a non-number and 0
  // are refused as user errors.
  EXPECT_EQ(place({.like = "43"}).error(), make_error(ErrorKind::not_found, "#43 has no area or iteration to copy."));
  EXPECT_EQ(place({.like = "44"}).error(), make_error(ErrorKind::not_found, "Work item #44 was not found."));
  EXPECT_EQ(place({.like = "abc"}).error(), make_error(ErrorKind::user, "--like \"abc\" isn't a work item id."));
  EXPECT_EQ(place({.like = "0"}).error(), make_error(ErrorKind::user, "--like \"0\" isn't a work item id."));
}

TEST_F(WiPlaceTest, AreaAndIterationGivenNeedNoTeam) {
  git(repo_, {"config", "zelk.team", "Web"});
  // With both paths given nothing is fetched and runner_ records no call, so zelk.team is not read
  // even though it is set.
  auto got = place({.team = "Web", .area = "P\\A", .iteration = "P\\I"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->area, "P\\A");
  EXPECT_EQ(got->iteration, "P\\I");
  EXPECT_FALSE(got->team);
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(runner_.calls->empty());
}

TEST_F(WiPlaceTest, TeamGivenFetchesAreaAndSprintTogether) {
  route_get(areas_url("Web%20Team"),
            areas_answer("Fabrikam Web\\Auto", {"Fabrikam Web\\Auto", "Fabrikam Web\\Fiber"}));
  route_get(sprint_url("Web%20Team"), sprint_answer("Fabrikam Web\\Sprint 2"));
  // The space is encoded as %20 in both settings URLs; the area is the team's default value and
  // the iteration is the current sprint's path.
  auto got = place({.team = "Web Team"});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->area, "Fabrikam Web\\Auto");
  EXPECT_EQ(got->iteration, "Fabrikam Web\\Sprint 2");
  EXPECT_EQ(got->team, "Web Team");
  EXPECT_EQ(url_set(), (std::set<std::string>{areas_url("Web%20Team"), sprint_url("Web%20Team")}));
  EXPECT_TRUE(runner_.calls->empty());
}

TEST_F(WiPlaceTest, ATeamOfDotsIsRefusedByName) {
  // Given, or the project's only team: "." or ".." would be a step out of the
  // team settings' address, so none of them is asked for.
  for (const std::string team : {".", ".."}) {
    const Error refused = make_error(ErrorKind::user, "The team \"" + team + "\" can't be written into an address.");
    EXPECT_EQ(place({.team = team}).error(), refused);
    EXPECT_TRUE(requests().empty());
  }
  // The project's only team from the listing is checked the same way, and only the teams list is
  // fetched.
  route_get(kTeamsUrl, teams_answer({".."}));
  EXPECT_EQ(place({}).error(), make_error(ErrorKind::user, "The team \"..\" can't be written into an address."));
  EXPECT_EQ(urls(), std::vector<std::string>{kTeamsUrl});
}

TEST_F(WiPlaceTest, OnlyOneOfAreaAndIteration) {
  route_get(areas_url("Web"), areas_answer("Fabrikam Web\\Auto", {}));
  // Only the missing half is fetched: with an iteration given, just the areas URL is requested,
  // and the team is still reported.
  auto got = place({.team = "Web", .iteration = "Fabrikam Web\\Later"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->area, "Fabrikam Web\\Auto");
  EXPECT_EQ(got->iteration, "Fabrikam Web\\Later");
  EXPECT_EQ(got->team, "Web");
  EXPECT_EQ(urls(), std::vector<std::string>{areas_url("Web")});

  // A fresh backend clears the record of sent requests; the item store routes lived on the old one
  // and must be added again.
  backend_ = std::make_shared<FakeBackend>();
  serve_item_store();
  route_get(sprint_url("Web"), sprint_answer("Fabrikam Web\\Sprint 2"));
  got = place({.team = "Web", .area = "Fabrikam Web\\Mine"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->area, "Fabrikam Web\\Mine");
  EXPECT_EQ(got->iteration, "Fabrikam Web\\Sprint 2");
  EXPECT_EQ(urls(), std::vector<std::string>{sprint_url("Web")});
}

TEST_F(WiPlaceTest, TheTeamComesFromGitThenTheProject) {
  route_get(areas_url("Remembered"), areas_answer("A", {}));
  route_get(sprint_url("Remembered"), sprint_answer("I"));
  route_get(areas_url("Only"), areas_answer("A", {}));
  route_get(sprint_url("Only"), sprint_answer("I"));

  // A team remembered in zelk.team is read through the runner first and spares the teams listing.
  git(repo_, {"config", "zelk.team", "Remembered"});
  auto got = place({});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->team, "Remembered");
  EXPECT_EQ(runner_.calls->at(0), (std::vector<std::string>{"config", "--get", "zelk.team"}));
  EXPECT_EQ(url_set().count(kTeamsUrl), 0u);

  git(repo_, {"config", "--unset", "zelk.team"});
  // With nothing remembered, a project holding one team uses it without writing it to git config.
  route_get(kTeamsUrl, teams_answer({"Only"}));
  got = place({});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->team, "Only");
  EXPECT_EQ(config("zelk.team"), "<unset>");  // a project's only team is not remembered

  // A listing holding only the nameless entry is a not_found error.
  route_get(kTeamsUrl, teams_answer({}));
  EXPECT_EQ(place({}).error(), make_error(ErrorKind::not_found, "Project \"Fabrikam Web\" has no teams."));
}

TEST_F(WiPlaceTest, SeveralTeamsAskAndRememberTheChoice) {
  route_get(kTeamsUrl, teams_answer({"Quality assurance", "Fabrikam Web Team"}));
  // Two teams and no picker give an error that lists the choices in the answer's order, and
  // nothing is saved.
  auto got = place({});
  EXPECT_EQ(got.error(), make_error(ErrorKind::user, "Which team in \"Fabrikam Web\"?",
                                    {"Pass --team <name>.", "Available: Quality assurance, Fabrikam Web Team",
                                     "(No terminal, so zelk cannot ask.)"}));
  EXPECT_EQ(config("zelk.team"), "<unset>");

  route_get(areas_url("Fabrikam%20Web%20Team"), areas_answer("A", {}));
  route_get(sprint_url("Fabrikam%20Web%20Team"), sprint_answer("I"));
  std::vector<std::string> asked;
  // Takes the last choice and records each question, showing the team is asked for only once.
  Picker picker = [&](const std::string& question, const std::vector<std::string>& items, const std::string&) {
    asked.push_back(question);
    return Result<std::string>(items.back());
  };
  got = place({}, picker);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->team, "Fabrikam Web Team");
  EXPECT_EQ(asked, std::vector<std::string>{"Which team in \"Fabrikam Web\"?"});
  // The chosen team is written to zelk.team; git config --get prints it with a trailing newline.
  EXPECT_EQ(config("zelk.team"), "Fabrikam Web Team\n");
}

TEST_F(WiPlaceTest, AreaWithoutADefault) {
  route_get(sprint_url("Web"), sprint_answer("I"));
  route_get(areas_url("Web"), areas_answer(std::nullopt, {}));
  // No default and no values leave nothing to offer, so the error only points at --area.
  EXPECT_EQ(place({.team = "Web"}).error(),
            make_error(ErrorKind::not_found, "Team \"Web\" has no area paths.", {"Pass --area <path>."}));
  route_get(sprint_url("W%0Ab"), sprint_answer("I"));
  route_get(areas_url("W%0Ab"), areas_answer(std::nullopt, {}));
  // The newline in the team is sent as %0A in the URL but kept raw in the message.
  EXPECT_EQ(place({.team = "W\nb"}).error().message, "Team \"W\nb\" has no area paths.");

  // An empty default is passed over; with one value, that value is taken without asking.
  route_get(areas_url("Web"), areas_answer("", {"P\\One"}));
  EXPECT_EQ(place({.team = "Web"})->area, "P\\One");

  route_get(areas_url("Web"), areas_answer(std::nullopt, {"P\\One", "P\\Two"}));
  EXPECT_EQ(place({.team = "Web"}).error(),
            make_error(ErrorKind::user, "Team \"Web\" has no default area. Which one?",
                       {"Pass --area <path>.", "Available: P\\One, P\\Two", "(No terminal, so zelk cannot ask.)"}));
  // The picker gets the same hint the error shows, and taking the second value yields P\Two.
  Picker second = [](const std::string&, const std::vector<std::string>& items, const std::string& hint) {
    EXPECT_EQ(hint, "Pass --area <path>.");
    return Result<std::string>(items.at(1));
  };
  EXPECT_EQ(place({.team = "Web"}, second)->area, "P\\Two");
  EXPECT_EQ(config("zelk.team"), "<unset>");  // area choices are never remembered
}

TEST_F(WiPlaceTest, NoCurrentSprintUsesTheProjectRoot) {
  route_get(areas_url("Web"), areas_answer("A", {}));
  route_get(sprint_url("Web"), sprint_answer(std::nullopt));
  auto got = place({.team = "Web"});
  ASSERT_TRUE(got);
  // With no current sprint the iteration falls back to the project name as the root iteration, and
  // a warning says so.
  EXPECT_EQ(got->iteration, "Fabrikam Web");
  EXPECT_EQ(got->warnings,
            std::vector<std::string>{"Team \"Web\" has no current sprint; using the project's root iteration."});
}

TEST_F(WiPlaceTest, TheAreasErrorComesFirst) {
  // Both requests fail and the areas error is reported, with the method and the path without its
  // query string.
  route_get(areas_url("Web"), Json{{"message", "areas broke"}}, 500);
  route_get(sprint_url("Web"), Json{{"message", "sprint broke"}}, 500);
  EXPECT_EQ(place({.team = "Web"}).error().message,
            "Azure DevOps returned 500 for GET /fabrikam/Fabrikam%20Web/Web/_apis/work/teamsettings/teamfieldvalues: "
            "areas broke");
  // Once the areas request succeeds, the sprint failure surfaces instead.
  route_get(areas_url("Web"), areas_answer("A", {}));
  EXPECT_EQ(place({.team = "Web"}).error().message,
            "Azure DevOps returned 500 for GET /fabrikam/Fabrikam%20Web/Web/_apis/work/teamsettings/iterations: "
            "sprint broke");
}

// The two settings requests run on two threads at once: each waits for the other.
TEST(PlaceConcurrencyTest, AreasAndSprintInFlightTogether) {
  auto backend = std::make_shared<FakeBackend>();
  std::mutex mutex;
  std::condition_variable both;
  int arrived = 0;
  // Each handler counts itself in and waits up to 20 seconds for the other; if the requests were
  // sent one after another, the first would time out and return an error, failing the test.
  auto meet = [&](const Request& request) -> Result<Response> {
    {
      std::unique_lock lock(mutex);
      ++arrived;
      both.notify_all();
      if (!both.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 2; }))
        return std::unexpected(make_error(ErrorKind::unexpected, "the other request never came"));
    }
    if (request.url.find("teamfieldvalues") != std::string::npos)
      return Response{200, "application/json", dump_json(areas_answer("P\\Area", {}))};
    return Response{200, "application/json", dump_json(sprint_answer("P\\Sprint"))};
  };
  backend->route("GET", kBase + "P/T/_apis/work/teamsettings/teamfieldvalues", meet);
  backend->route("GET", kBase + "P/T/_apis/work/teamsettings/iterations", meet);
  // The context has no cwd or git runner, which is enough because the team is given and nothing is
  // read from a repository.
  AppContext ctx;
  ctx.backend = backend;
  auto got = resolve_place(ctx, new_client(testing::kWiOrgUrl, backend), "P", {.team = "T"});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->area, "P\\Area");
  EXPECT_EQ(got->iteration, "P\\Sprint");
  const auto sent = backend->sent();
  ASSERT_EQ(sent.size(), 2u);
  // The backend records the thread each request came on, and two different threads show the
  // requests ran in parallel.
  EXPECT_NE(sent[0].thread, sent[1].thread);
}

}  // namespace
}  // namespace zelk
