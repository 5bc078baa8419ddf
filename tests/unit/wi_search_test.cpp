/*
 * Checks wi search: wi_search_query turns the search options into a WIQL query for one project,
 * and run_command sends it, fetches the answered ids through the batch reader and renders them as
 * a table and as JSON. The fixture's WIQL route answers only queries stored word for word in
 * wiql_. Its batch route returns null for ids not added with add_item. So these tests show how
 * unknown ids, duplicates, answers past the query's top and empty answers are handled.
 */
#include "commands/dispatch.hpp"
#include "commands/wi.hpp"
#include "wi_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace zelk {
namespace {

using testing::WiEnvTest;

const std::string kSelect = "SELECT [System.Id] FROM WorkItems WHERE ";
const std::string kOrder = " ORDER BY [System.ChangedDate] DESC";

// Conditions come in the order project, title, state, type, tag, assignee, joined with AND, and
// single quotes are doubled. An empty query still adds a title condition. Assignee me, @me, ME and
// @@Me all become the @Me macro, while mee and @alice stay quoted literals.
TEST(WiSearchQueryTest, ConditionsInTheirFixedOrder) {
  struct Case {
    cli::wi::Search args;
    std::string where;
  };
  const std::string project = "[System.TeamProject] = 'Fabrikam'";
  const Case cases[] = {
      {{}, project},
      {{.query = "login", .assignee = "me"},
       project + " AND [System.Title] CONTAINS 'login' AND [System.AssignedTo] = @Me"},
      {{.query = "", .state = "Active", .kind = "Bug", .assignee = "@alice", .tag = "it's"},
       project + " AND [System.Title] CONTAINS '' AND [System.State] = 'Active' AND [System.WorkItemType] = 'Bug'"
                 " AND [System.Tags] CONTAINS 'it''s' AND [System.AssignedTo] = '@alice'"},
      {{.assignee = "@me"}, project + " AND [System.AssignedTo] = @Me"},
      {{.assignee = "ME"}, project + " AND [System.AssignedTo] = @Me"},
      {{.assignee = "@@Me"}, project + " AND [System.AssignedTo] = @Me"},
      {{.assignee = "O'Brien"}, project + " AND [System.AssignedTo] = 'O''Brien'"},
      {{.assignee = "mee"}, project + " AND [System.AssignedTo] = 'mee'"},
      {{.query = "two words"}, project + " AND [System.Title] CONTAINS 'two words'"},
  };
  for (const auto& c : cases) EXPECT_EQ(wi_search_query("Fabrikam", c.args), kSelect + c.where + kOrder);
  // The project name is quoted the same way.
  EXPECT_EQ(wi_search_query("it's", {}), kSelect + "[System.TeamProject] = 'it''s'" + kOrder);
}

class WiSearchTest : public WiEnvTest {};

TEST_F(WiSearchTest, TableAndItemsInTheAnswersOrder) {
  add_item(8, "Login fails", "Bug", "Active");
  add_item(3, "Login page", "User Story", "New");
  const std::string query = kSelect + "[System.TeamProject] = 'Fabrikam Web' AND [System.Title] CONTAINS 'login'" + kOrder;
  // Id 404 is in the answer but not in the store, so the batch gives null for it and it is
  // dropped; the rest keep the answer's order, not id order.
  wiql_[query] = {8, 404, 3};
  auto out = run_command(cli::WiCommand{cli::wi::Search{.query = "login"}}, context());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(wiql_queries(), std::vector<std::string>{query});
  ASSERT_EQ(requests().size(), 2u);
  // The WIQL request goes first, to the organization-level endpoint with $top=1000, followed by
  // one batch.
  EXPECT_EQ(requests()[0].url, "https://dev.azure.com/fabrikam/_apis/wit/wiql?%24top=1000&api-version=7.1");
  EXPECT_EQ(batches(), (std::vector<std::vector<std::uint64_t>>{{8, 404, 3}}));
  EXPECT_EQ(out->text,
            "┌────┬────────────┬─────────────┬────────┐\n"
            "│ ID │ Type       │ Title       │ State  │\n"
            "├────┼────────────┼─────────────┼────────┤\n"
            "│ #8 │ Bug        │ Login fails │ Active │\n"
            "│ #3 │ User Story │ Login page  │ New    │\n"
            "└────┴────────────┴─────────────┴────────┘");
  EXPECT_EQ(dump_json(*out->json), R"({"items":[{"id":8,"title":"Login fails","type":"Bug","state":"Active"},)"
                                   R"({"id":3,"title":"Login page","type":"User Story","state":"New"}]})");
  EXPECT_FALSE(out->url);
}

// An answer far past the query's $top of 1000 fetches its first 1000 distinct
// ids only: five batches.
TEST_F(WiSearchTest, AnAnswerPastTheTopFetchesFiveBatches) {
  add_item(7, "First", "Bug", "Active");
  add_item(1000, "Last", "Task", "New");
  add_item(1001, "Past the top", "Task", "New");
  // The answer runs 7, 7, 1, 2, and so on, so its first 1000 distinct ids are exactly 1 to 1000
  // with every 7 counted once, and 1001 is never fetched.
  std::vector<std::uint64_t> ids = {7, 7};
  for (std::uint64_t id = 1; id <= 40000; ++id) ids.push_back(id);
  wiql_[kSelect + "[System.TeamProject] = 'Fabrikam Web'" + kOrder] = ids;
  auto out = run_command(cli::WiCommand{cli::wi::Search{}}, context());
  ASSERT_TRUE(out) << out.error().message;
  auto sent = batches();
  ASSERT_EQ(sent.size(), 5u);
  std::vector<std::uint64_t> fetched;
  for (const auto& batch : sent) fetched.insert(fetched.end(), batch.begin(), batch.end());
  std::sort(fetched.begin(), fetched.end());
  std::vector<std::uint64_t> first_thousand(1000);
  std::iota(first_thousand.begin(), first_thousand.end(), 1);
  EXPECT_EQ(fetched, first_thousand);
  // Only 7 and 1000 are in the store, and 7 leads because it came first in the answer.
  EXPECT_EQ(dump_json(*out->json), R"({"items":[{"id":7,"title":"First","type":"Bug","state":"Active"},)"
                                   R"({"id":1000,"title":"Last","type":"Task","state":"New"}]})");
}

TEST_F(WiSearchTest, NothingMatched) {
  auto ctx = context();
  // No stored query matches, so the WIQL answer is empty and no batch is sent.
  auto out = run_command(cli::WiCommand{cli::wi::Search{.tag = "none"}}, ctx);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->text, "Nothing matched.");
  EXPECT_EQ(dump_json(*out->json), R"({"items":[]})");
  EXPECT_TRUE(batches().empty());
  ctx.color = true;
  // With color on, the message is dimmed with ANSI codes.
  EXPECT_EQ(run_command(cli::WiCommand{cli::wi::Search{}}, ctx)->text, "\x1b[2mNothing matched.\x1b[0m");
}

TEST_F(WiSearchTest, ProjectFromTheOptionsAndFailuresPass) {
  auto ctx = context();
  // A plain directory has no git remote to name an organization and project.
  ctx.cwd = make_dir("plain");
  auto out = run_command(cli::WiCommand{cli::wi::Search{}}, ctx);
  EXPECT_EQ(out.error().message, "Could not tell which Azure DevOps organization and project this is about.");

  // With org and project options set, the query goes to that organization and names that project,
  // and the 400 answer becomes an external error.
  ctx.org = "contoso";
  ctx.project = "Ops";
  const std::string refused = R"({"message":"TF51005: The query references a field that does not exist."})";
  backend_->route_in_turn("POST", "https://dev.azure.com/contoso/_apis/wit/wiql",
                          {testing::FakeBackend::reply(400, refused)});
  out = run_command(cli::WiCommand{cli::wi::Search{}}, ctx);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::external);
  EXPECT_EQ(requests().at(0).url, "https://dev.azure.com/contoso/_apis/wit/wiql?%24top=1000&api-version=7.1");
  EXPECT_EQ(wiql_queries().at(0), kSelect + "[System.TeamProject] = 'Ops'" + kOrder);
}

}  // namespace
}  // namespace zelk
