/*
 * Tests the work-item view through both `wi view` and the generic `view` command, checking the
 * rendered text, the order of JSON keys, the URL returned for opening, and which backend requests
 * are made. The fixture seeds item 42 with parent 7 and a children query that answers 51, 404 and
 * 50, where 404 has no item. Further tests cover the fallback of `view` to a pull request,
 * rejected ids, cutting long sections, the organization taken from a link, and the parent and
 * children being fetched at the same time.
 */
#include "commands/dispatch.hpp"
#include "commands/wi.hpp"
#include "wi_env.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace zelk {
namespace {

using testing::FakeBackend;
using testing::WiEnvTest;
using testing::work_item_json;

// The children WIQL for item 42. The fixture registers its answer under exactly this text, and the
// first test checks that it is the only query sent.
const std::string kChildren42 = "SELECT [System.Id] FROM WorkItems WHERE [System.Parent] = 42";
// Organization-wide pull-request-by-id prefix. The id is appended, and `urls()` strips any query
// string before comparing.
const std::string kPrById = "https://dev.azure.com/fabrikam/_apis/git/pullrequests/";
// Project- and repository-scoped pull request prefix, with the project name percent-encoded. The
// threads and workitems routes hang off it.
const std::string kPrApi = "https://dev.azure.com/fabrikam/Fabrikam%20Web/_apis/git/repositories/web/pullRequests/";

// Keys come out in the object's own order, so comparing against a non-alphabetical vector checks
// the order in which the writer emitted them.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class WiViewTest : public WiEnvTest {
 protected:
  // Item 42 carries every field the view prints. Items 7, 50 and 51 are stored for the parent and
  // children lookups, but 404 is not, so its batch entry never comes back.
  void SetUp() override {
    WiEnvTest::SetUp();
    Json item = work_item_json(42, "Checkout is slow", "User Story", "Active", {{"System.Parent", 7}});
    item["fields"]["System.AssignedTo"] = Json{{"displayName", "Jamal Hartnett"}, {"uniqueName", "j@f.com"}};
    item["fields"]["System.AreaPath"] = "Fabrikam Web\\Shop";
    item["fields"]["System.IterationPath"] = "Fabrikam Web\\Sprint 3";
    // HTML on purpose: the expected text shows the tags stripped, giving "Pages take 4 s.".
    item["fields"]["System.Description"] = "<p>Pages take <b>4 s</b>.</p>";
    item["fields"]["Microsoft.VSTS.Common.AcceptanceCriteria"] = "Under 1 s";
    add_item(item);
    add_item(7, "Shop speed", "Epic", "New");
    add_item(50, "Cache prices", "Task", "Closed");
    add_item(51, "Lazy images", "Task", "Active");
    // The query returns 51, 404, 50. The view prints "Children (2)" and keeps the query's order,
    // so #51 comes before #50 and 404 is dropped.
    wiql_[kChildren42] = {51, 404, 50};
  }

  // Pull request 42 of the clone's repository, without threads or work items.
  void add_pr(std::uint64_t id) {
    const std::string n = std::to_string(id);
    // The by-id route answers the pull request itself. Threads and workitems answer empty lists,
    // which is why the fallback test expects both JSON arrays to be empty.
    backend_->route("GET", kPrById + n, testing::pr_answer(id, "Faster checkout", false, "speed", "Fabrikam Web"));
    backend_->route("GET", kPrApi + n + "/threads", Json{{"value", Json::array()}, {"count", 0}});
    backend_->route("GET", kPrApi + n + "/workitems", Json{{"value", Json::array()}, {"count", 0}});
  }

  // Each request URL is cut at its first '?', so it can be compared with route prefixes such as
  // kPrById + "42".
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.url.substr(0, r.url.find('?')));
    return out;
  }
  // Both spellings are checked because the by-id route says "pullrequests" and the repository
  // routes say "pullRequests".
  bool asked_for_a_pr() const {
    for (const auto& url : urls())
      if (url.find("pullrequests") != std::string::npos || url.find("pullRequests") != std::string::npos) return true;
    return false;
  }
};

TEST_F(WiViewTest, WorkItemWithParentAndChildren) {
  // A leading '#' is accepted on a bare id.
  auto out = run_command(cli::WiCommand{cli::wi::View{"#42"}}, context());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->text,
            "#42 Checkout is slow\n"
            "User Story · Active · assigned to Jamal Hartnett\n"
            "\n"
            "Area:      Fabrikam Web\\Shop\n"
            "Iteration: Fabrikam Web\\Sprint 3\n"
            "Parent:    #7 [Epic] Shop speed\n"
            "\n"
            "https://dev.azure.com/fabrikam/Fabrikam%20Web/_workitems/edit/42\n"
            "\n"
            "Description\n"
            "Pages take 4 s.\n"
            "\n"
            "Acceptance Criteria\n"
            "Under 1 s\n"
            "\n"
            "Children (2)\n"
            "┌─────┬──────┬──────────────┬────────┐\n"
            "│ ID  │ Type │ Title        │ State  │\n"
            "├─────┼──────┼──────────────┼────────┤\n"
            "│ #51 │ Task │ Lazy images  │ Active │\n"
            "│ #50 │ Task │ Cache prices │ Closed │\n"
            "└─────┴──────┴──────────────┴────────┘");
  const Json& json = *out->json;
  // Top-level key order of the work item JSON, parent and children last.
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{"id", "title", "type", "state", "project", "assignedTo",
                                                     "areaPath", "iterationPath", "parentId", "body", "url", "parent",
                                                     "children"}));
  EXPECT_EQ(dump_json(json["parent"]), R"({"id":7,"title":"Shop speed","type":"Epic","state":"New"})");
  EXPECT_EQ(json["children"].size(), 2u);
  EXPECT_EQ(json["children"][0]["id"], 51);
  // No web flag is set, so no URL is returned to open.
  EXPECT_FALSE(out->url);
  // Only the children query goes through WIQL; the parent is looked up by id.
  EXPECT_EQ(wiql_queries(), std::vector<std::string>{kChildren42});

  // The same through `view`, with "kind" first, and the same text.
  auto any = run_command(cli::ViewAny{"42"}, context());
  ASSERT_TRUE(any);
  EXPECT_EQ(any->text, out->text);
  // "kind" is inserted before the copied keys, so comparing the dumps checks that it is written
  // first.
  Json expected = Json::object();
  expected["kind"] = "work-item";
  for (const auto& [key, value] : json.items()) expected[key] = value;
  EXPECT_EQ(dump_json(*any->json), dump_json(expected));
  EXPECT_FALSE(asked_for_a_pr());
}

TEST_F(WiViewTest, ColourWebAndABareItem) {
  add_item(9, "Bare", "Task", "New");
  auto ctx = context();
  ctx.color = true;
  // The second field is the full flag, as the truncation test shows, and the third makes the
  // command return `url`.
  auto out = run_command(cli::WiCommand{cli::wi::View{"9", false, true}}, ctx);
  ASSERT_TRUE(out) << out.error().message;
  // With colour on, the id is bold and the meta line and link are dim. Missing area and iteration
  // print "?", and an item with no parent or sections gets neither a Parent line nor body
  // headings.
  EXPECT_EQ(out->text,
            "\x1b[1m#9\x1b[0m Bare\n"
            "\x1b[2mTask · New · unassigned\x1b[0m\n"
            "\n"
            "Area:      ?\n"
            "Iteration: ?\n"
            "\n"
            "\x1b[2mhttps://dev.azure.com/fabrikam/Fabrikam%20Web/_workitems/edit/9\x1b[0m");
  EXPECT_EQ(out->url, "https://dev.azure.com/fabrikam/Fabrikam%20Web/_workitems/edit/9");
  EXPECT_TRUE((*out->json)["parent"].is_null());
  EXPECT_EQ((*out->json)["children"], Json::array());
  // No parent: one batch for the item, none for a parent.
  EXPECT_EQ(batches(), (std::vector<std::vector<std::uint64_t>>{{9}}));
}

TEST_F(WiViewTest, AParentThatDoesNotComeBackIsLeftOut) {
  // Parent 999 is never stored, so its lookup returns nothing.
  add_item(work_item_json(8, "Orphan", "Task", "New", {{"System.Parent", 999}}));
  auto out = run_command(cli::WiCommand{cli::wi::View{"8"}}, context());
  ASSERT_TRUE(out) << out.error().message;
  // An unresolved parent drops the Parent line and leaves JSON "parent" null, while "parentId"
  // still reports 999.
  EXPECT_EQ(out->text.find("Parent:"), std::string::npos);
  EXPECT_TRUE((*out->json)["parent"].is_null());
  EXPECT_EQ((*out->json)["parentId"], 999);
}

TEST_F(WiViewTest, LongSectionsAreCutUnlessFull) {
  const std::string exact(800, 'a');
  // 795 'b' + 5 spaces + 'c' = 801. The expected cut is the 795 b's followed by "…", so the spaces
  // before the cut point are trimmed, while the 800-character description is kept whole.
  const std::string longer = std::string(795, 'b') + "     c";  // 801 characters
  Json item = work_item_json(5, "Long");
  item["fields"]["System.Description"] = exact;
  item["fields"]["Microsoft.VSTS.TCM.ReproSteps"] = longer;
  add_item(item);
  auto out = run_command(cli::WiCommand{cli::wi::View{"5"}}, context());
  ASSERT_TRUE(out);
  EXPECT_NE(out->text.find("Description\n" + exact + "\n"), std::string::npos);
  EXPECT_TRUE(out->text.ends_with("Repro Steps\n" + std::string(795, 'b') + "…\n  … truncated — --full for the rest"))
      << out->text;
  // The full flag prints the repro steps whole and drops the truncation note.
  out = run_command(cli::WiCommand{cli::wi::View{"5", true}}, context());
  EXPECT_TRUE(out->text.ends_with("Repro Steps\n" + longer)) << out->text;
  EXPECT_EQ(out->text.find("truncated"), std::string::npos);
  // The JSON keeps the whole text either way.
  EXPECT_EQ((*out->json)["body"][1]["text"], longer);
}

TEST_F(WiViewTest, NotIdsFailBeforeAnything) {
  // Letters, zero, a bare '#' and trailing junk are all rejected with the same user error by both
  // commands.
  for (const std::string text : {"abc", "0", "#", "12a"}) {
    const Error expected = make_error(ErrorKind::user, "\"" + text + "\" isn't a work item id or link.");
    EXPECT_EQ(run_command(cli::WiCommand{cli::wi::View{text}}, context()).error(), expected);
    EXPECT_EQ(run_command(cli::ViewAny{text}, context()).error(), expected);
  }
  // Parsing fails before any git call or HTTP request.
  EXPECT_TRUE(runner_.calls->empty());
  EXPECT_TRUE(requests().empty());
}

TEST_F(WiViewTest, ViewFallsBackToAPullRequest) {
  // Item 77 does not exist in the fake, but a pull request 77 does.
  add_pr(77);
  auto out = run_command(cli::ViewAny{"#77", false, true}, context());
  ASSERT_TRUE(out) << out.error().message;
  const Json& json = *out->json;
  EXPECT_EQ(keys_of(json).front(), "kind");
  EXPECT_EQ(json["kind"], "pull-request");
  EXPECT_EQ(json["id"], 77);
  EXPECT_EQ(json["workItems"], Json::array());
  EXPECT_EQ(json["threads"], Json::array());
  EXPECT_EQ(out->url, "https://dev.azure.com/fabrikam/Fabrikam%20Web/_git/web/pullrequest/77");
  EXPECT_TRUE(out->text.starts_with("#77 Faster checkout\n")) << out->text;
  // The first batch asked for 77, so the work item lookup was tried before the pull request.
  EXPECT_EQ(batches().front(), std::vector<std::uint64_t>{77});

  // When both lookups are not_found, one combined not_found error is returned.
  backend_->not_found("GET", kPrById + "78");
  auto neither = run_command(cli::ViewAny{"#78"}, context());
  EXPECT_EQ(neither.error(), make_error(ErrorKind::not_found, "#78 is neither a work item nor a pull request."));
}

TEST_F(WiViewTest, LinksAreTriedAsTheOneKindTheyName) {
  add_pr(42);
  // A work item link to a missing item does not try the pull request of that id.
  auto out = run_command(cli::ViewAny{"https://dev.azure.com/fabrikam/Fabrikam%20Web/_workitems/edit/43"}, context());
  // A work item link that misses reports the work item error and does not try the pull request of
  // that id.
  EXPECT_EQ(out.error(), make_error(ErrorKind::not_found, "Work item #43 was not found."));
  EXPECT_FALSE(asked_for_a_pr());

  // A pull request link never tries the work item of that id.
  const auto before = requests().size();
  out = run_command(cli::ViewAny{"https://dev.azure.com/fabrikam/Fabrikam%20Web/_git/web/pullrequest/42"}, context());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ((*out->json)["kind"], "pull-request");
  EXPECT_EQ(urls().at(before), kPrById + "42");

  // Any other link is read as a pull request.
  out = run_command(cli::ViewAny{"https://example.com/x"}, context());
  // A link that is neither kind fails as a user error.
  EXPECT_EQ(out.error().kind, ErrorKind::user);
}

TEST_F(WiViewTest, AWorkItemLinkNamesItsOwnOrganization) {
  auto ctx = context();
  // The context names fabrikam, but the link names contoso. Routes exist only under contoso, and
  // every request must go there.
  ctx.org = "fabrikam";
  backend_->route("POST", "https://dev.azure.com/contoso/_apis/wit/workitemsbatch",
                  Json{{"value", Json::array({work_item_json(3, "Elsewhere")})}});
  // An empty children answer for item 3.
  backend_->route("POST", "https://dev.azure.com/contoso/_apis/wit/wiql", Json{{"workItems", Json::array()}});
  auto out = run_command(cli::WiCommand{cli::wi::View{"https://dev.azure.com/contoso/Ops/_workitems/edit/3"}}, ctx);
  ASSERT_TRUE(out) << out.error().message;
  for (const auto& url : urls()) EXPECT_TRUE(url.starts_with("https://dev.azure.com/contoso/_apis/")) << url;
}

TEST_F(WiViewTest, OtherFailuresStopTheFallback) {
  // One queued 500 answers the first work item batch.
  backend_->route_in_turn("POST", std::string(testing::kWiOrgUrl) + "/_apis/wit/workitemsbatch",
                          {FakeBackend::reply(500, R"({"message":"busy"})")});
  auto out = run_command(cli::ViewAny{"42"}, context());
  ASSERT_FALSE(out);
  // A server failure surfaces as external and stops the fallback; only not_found moves on to the
  // pull request.
  EXPECT_EQ(out.error().kind, ErrorKind::external);
  EXPECT_FALSE(asked_for_a_pr());

  // A pull request failure other than not_found replaces the work item's not_found.
  backend_->route("GET", kPrById + "43", [](const Request&) -> Result<Response> {
    return std::unexpected(make_error(ErrorKind::prereq, "az is missing."));
  });
  out = run_command(cli::ViewAny{"43"}, context());
  EXPECT_EQ(out.error(), make_error(ErrorKind::prereq, "az is missing."));
}

// The parent and the children are asked for at once: each answer waits for the other request.
TEST(WiViewConcurrencyTest, ParentAndChildrenInFlightTogether) {
  auto backend = std::make_shared<FakeBackend>();
  std::mutex mutex;
  std::condition_variable cv;
  int waiting = 0;
  bool first = true;
  // Serves both routes. The first call returns item 42 with parent 7. After that, the parent batch
  // (ids [7]) and the children query each count themselves in and wait up to 20 s for the other;
  // if they were sent one after another, the first would time out and fail.
  auto meet = [&](const Request& request) -> Result<Response> {
    const Json body = Json::parse(*request.body);
    {
      std::unique_lock lock(mutex);
      // `first` is read and cleared under the mutex, so only one request is answered as the item.
      if (first) {  // the item itself
        first = false;
        return Response{200, "application/json",
                        dump_json(Json{{"value", Json::array({work_item_json(42, "Item", "Task", "New", {{"System.Parent", 7}})})}})};
      }
      // The parent batch and the children query meet here.
      if (body.contains("query") || body["ids"] == Json::array({7})) {
        ++waiting;
        cv.notify_all();
        // `wait_for` releases the lock while waiting, which lets the other request enter and raise
        // `waiting`.
        if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting >= 2; }))
          return std::unexpected(make_error(ErrorKind::unexpected, "not in flight together"));
      }
    }
    // After meeting, the query answers child 50, and each batch returns a stub item for every
    // requested id.
    if (body.contains("query"))
      return Response{200, "application/json", R"({"workItems":[{"id":50}]})"};
    Json items = Json::array();
    for (const auto& id : body["ids"]) items.push_back(work_item_json(id.get<std::uint64_t>(), "X"));
    return Response{200, "application/json", dump_json(Json{{"value", items}})};
  };
  backend->route("POST", "https://dev.azure.com/fabrikam/_apis/wit/workitemsbatch", meet);
  backend->route("POST", "https://dev.azure.com/fabrikam/_apis/wit/wiql", meet);
  AppContext ctx;
  ctx.org = "fabrikam";
  ctx.project = "P";
  ctx.backend = backend;
  // Git fails as "not a repository", so the view must work from the org and project in the context
  // alone.
  ctx.git = [](const std::vector<std::string>&, const std::filesystem::path&, const EnvPairs&) -> Result<GitOutput> {
    return GitOutput{"", "fatal: not a git repository", false};
  };
  auto view = fetch_work_item_view(ctx, "42");
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->parent->id, 7u);
  ASSERT_EQ(view->children.size(), 1u);
  EXPECT_EQ(view->children[0].id, 50u);
}

TEST(WorkItemViewJsonTest, KeysAndRefs) {
  WorkItemView view;
  // With only a title set, the URL is built with an empty project, which gives the "//".
  view.item = work_item_from_json(Json::parse(R"({"id":3,"fields":{"System.Title":"T"}})"), testing::kOrgUrl);
  // Absent fields are written as null rather than left out, body and children as empty arrays, and
  // parent as null.
  EXPECT_EQ(dump_json(work_item_view_to_json(view)),
            R"({"id":3,"title":"T","type":null,"state":null,"project":null,"assignedTo":null,"areaPath":null,)"
            R"("iterationPath":null,"parentId":null,"body":[],"url":"https://dev.azure.com/fabrikam//_workitems/edit/3",)"
            R"("parent":null,"children":[]})");
  view.item.body = {{"Description", "d"}};
  // WorkItemRef fields run id, title, type, state, and each nullopt is written as null.
  view.parent = WorkItemRef{1, "P", std::nullopt, "Active"};
  view.children = {WorkItemRef{4, std::nullopt, "Task", std::nullopt}};
  const Json written = work_item_view_to_json(view);
  EXPECT_EQ(dump_json(written["body"]), R"([{"label":"Description","text":"d"}])");
  EXPECT_EQ(dump_json(written["parent"]), R"({"id":1,"title":"P","type":null,"state":"Active"})");
  EXPECT_EQ(dump_json(written["children"]), R"([{"id":4,"title":null,"type":"Task","state":null}])");
}

}  // namespace
}  // namespace zelk
