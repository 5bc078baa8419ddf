/*
 * Exercises the Azure DevOps operations on a FakeBackend: for each operation it checks the URL,
 * method and body sent, and how odd or failing answers are read. Work item ids have their repeats
 * dropped and go to the batch endpoint in chunks of kWorkItemChunk. A single chunk runs on the
 * calling thread, while several run on worker threads with at most eight in flight, and the items
 * come back in the order of the ids asked, the earliest failing chunk deciding the error. The
 * helpers answer batches in reverse order, with nulls and an extra item, so the tests show that
 * the operations restore the order and drop what wasn't asked for. Fixture's project "My Project"
 * and repository "R&D" show how names are encoded in paths.
 */
#include "ado/operations.hpp"

#include "fake_backend.hpp"
#include "service_records.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace zelk {
namespace {

using testing::FakeBackend;
using testing::fixture_body;
using namespace std::chrono_literals;

using testing::kOrgUrl;
const std::string kBatchUrl = kOrgUrl + "/_apis/wit/workitemsbatch";
const std::string kWiqlUrl = kOrgUrl + "/_apis/wit/wiql";
// connectionData is asked with a preview api-version, which build_url keeps because the path
// already names one.
const std::string kConnectionDataUrl = kOrgUrl + "/_apis/connectionData?api-version=7.1-preview";
// The exact field list each batch body asks for, in this order; the body checks compare text, so
// reordering the fields fails them.
const std::string kFields =
    R"(["System.Title","System.WorkItemType","System.State","System.TeamProject","System.AssignedTo",)"
    R"("System.AreaPath","System.IterationPath","System.Parent","System.Description",)"
    R"("Microsoft.VSTS.Common.AcceptanceCriteria","Microsoft.VSTS.TCM.ReproSteps"])";

// Work item `id`, titled after it, of project "P".
Json numbered_item(std::uint64_t id) {
  return testing::work_item_json(id, fmt::format("Item {}", id), "Task", "Active", {{"System.TeamProject", "P"}});
}

// Answers batch requests with the asked-for items in reverse order, a null for
// every id in `missing`, and one item nobody asked for.
Result<Response> answer_batch(const Request& request, const std::set<std::uint64_t>& missing = {}) {
  // The ids are read back from the request body itself, so the answer fits whichever chunk was
  // asked for.
  const Json body = Json::parse(*request.body);
  Json value = Json::array();
  // Walking the ids backward hands the items out in reverse, so the caller has to restore the
  // order of its own ids.
  for (auto it = body["ids"].rbegin(); it != body["ids"].rend(); ++it) {
    const auto id = it->get<std::uint64_t>();
    value.push_back(missing.contains(id) ? Json(nullptr) : numbered_item(id));
  }
  // An item nobody asked for, which the reader must drop.
  value.push_back(numbered_item(999999));
  return Response{200, "application/json", dump_json(Json{{"count", value.size()}, {"value", value}})};
}

std::vector<std::uint64_t> ids_of(const std::vector<WorkItem>& items) {
  std::vector<std::uint64_t> ids;
  for (const auto& item : items) ids.push_back(item.id);
  return ids;
}

// A client on kOrgUrl that shares its FakeBackend with the test, and pull request 22, whose
// project and repository names need encoding: repo_url shows the space as %20 and "&" as %26.
struct Fixture {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  Client client = new_client(kOrgUrl, backend);
  PullRequest pr = [] {
    PullRequest pr;
    pr.id = 22;
    pr.project = "My Project";
    pr.repo = "R&D";
    return pr;
  }();
  const std::string repo_url = "https://dev.azure.com/fabrikam/My%20Project/_apis/git/repositories/R%26D";
  // Thread and work item requests go under "pullRequests/22/", while creating and updating pull
  // requests use "pullrequests".
  const std::string pr_base = repo_url + "/pullRequests/22/";
};

// ---- work items ----

TEST(AdoOperationsTest, FetchWorkItemsSendsOneBatchForFewIds) {
  Fixture f;
  f.backend->route("POST", kBatchUrl, [](const Request& r) { return answer_batch(r); });
  // In {5, 3, 5} the repeat of 5 is dropped and the first-seen order kept, so the body asks for
  // [5, 3]; the answer comes reversed, with item 999999 added, yet the result is still [5, 3].
  auto items = fetch_work_items(f.client, {5, 3, 5});
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(ids_of(*items), (std::vector<std::uint64_t>{5, 3}));
  // The item's web link is built from its project, "P", and its id.
  EXPECT_EQ((*items)[0].url, "https://dev.azure.com/fabrikam/P/_workitems/edit/5");
  const auto sent = f.backend->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request.method, HttpMethod::POST);
  EXPECT_EQ(sent[0].request.url, "https://dev.azure.com/fabrikam/_apis/wit/workitemsbatch?api-version=7.1");
  EXPECT_EQ(sent[0].request.body, R"({"ids":[5,3],"fields":)" + kFields + R"(,"errorPolicy":"omit"})");
  EXPECT_EQ(sent[0].request.content_type, "application/json");
  // A single batch runs on the calling thread.
  EXPECT_EQ(sent[0].thread, std::this_thread::get_id());
}

TEST(AdoOperationsTest, FetchWorkItemsEdgeCases) {
  Fixture f;
  // A route given a function answers every batch, with a null in place of item 7.
  f.backend->route("POST", kBatchUrl, [](const Request& r) { return answer_batch(r, {7}); });
  // No ids means no request.
  EXPECT_TRUE(fetch_work_items(f.client, {})->empty());
  EXPECT_TRUE(f.backend->sent().empty()) << "no ids, no request";

  // Exactly 200 ids: one request on the calling thread.
  std::vector<std::uint64_t> ids(200);
  // Ids 1 to 200, a single full chunk.
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i + 1;
  auto items = fetch_work_items(f.client, ids);
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(items->size(), 199u) << "the null answered for id 7 is left out";
  ASSERT_EQ(f.backend->sent().size(), 1u);
  EXPECT_EQ(f.backend->sent()[0].thread, std::this_thread::get_id());

  // get_work_item asks for one id; a null answered for it becomes a not_found error that names the
  // id.
  auto missing = get_work_item(f.client, 7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), make_error(ErrorKind::not_found, "Work item #7 was not found."));
  // The function route keeps answering, so item 8 comes back with its title.
  EXPECT_EQ(get_work_item(f.client, 8)->title, "Item 8");
}

TEST(AdoOperationsTest, FetchWorkItemsToleratesOddAnswers) {
  Fixture f;
  // An answer without a "value" array, or one whose elements aren't work item objects, is not an
  // error: each of them just gives no items.
  for (const char* body : {R"({"value":{}})", R"({"count":0})", R"([])", R"(null)", R"({"value":[null,5,"x"]})"}) {
    f.backend->route_in_turn("POST", kBatchUrl, {FakeBackend::reply(200, body)});
    auto items = fetch_work_items(f.client, {1});
    ASSERT_TRUE(items.has_value()) << body;
    EXPECT_TRUE(items->empty()) << body;
  }
}

// A batch answer gives one record per id asked for: the first element with
// it, in the answer's order. Every other element is skipped before a record
// is made of it, so a long answer of elements nobody asked for costs no more
// than its JSON; what the records take counts, with the answer's own cost,
// against the budget.
TEST(AdoOperationsTest, BatchAnswersGiveOneRecordPerAskedIdWithinTheBudget) {
  // Item 9 isn't asked for, 5 comes twice (the second retitled "again" to tell them apart), and a
  // null and a bare 3 come before the real 3.
  Json value = Json::array({numbered_item(9), numbered_item(5), numbered_item(5), nullptr, 3, numbered_item(3)});
  value[2]["fields"]["System.Title"] = "again";
  // 20000 empty objects, each read as work item 0, and none of them asked for in the first call.
  for (int i = 0; i < 20000; ++i) value.push_back(Json::object());  // work item 0 each
  // The parsed answer, its size in bytes (as quoted in errors) and its cost; the budget leaves
  // 4096 bytes over that cost.
  const JsonAnswer answer{Json{{"value", value}}, 1000, std::size_t{1} << 20};
  // Asked for 3, 5 and 4, the records follow the answer's order, 5 before 3; the first 5 wins and
  // the missing 4 is simply absent. The 20000 unasked objects fit in 4096 bytes because no record
  // is made for them.
  auto items = work_items_of_batch(answer, {3, 5, 4}, kOrgUrl, answer.cost + 4096);
  ASSERT_TRUE(items) << items.error().message;
  EXPECT_EQ(ids_of(*items), (std::vector<std::uint64_t>{5, 3}));
  EXPECT_EQ((*items)[0].title, "Item 5");
  // Asking for id 0 matches the empty objects, yet only the first of them becomes a record.
  auto zero = work_items_of_batch(answer, {0}, kOrgUrl, answer.cost + 4096);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->size(), 1u) << "an element without an id is work item 0, once";

  std::vector<std::uint64_t> ids;
  Json long_titles = Json::array();
  // kWorkItemChunk items, each with a 1000-byte title, so the titles alone take kWorkItemChunk ×
  // 1000 bytes beyond the answer's cost.
  for (std::uint64_t id = 1; id <= kWorkItemChunk; ++id) {
    ids.push_back(id);
    long_titles.push_back(testing::work_item_json(id, std::string(1000, 't')));
  }
  const JsonAnswer titled{Json{{"value", long_titles}}, 654321, 1000};
  // 100,000 bytes over the cost is too little room for these records, so the batch is refused as
  // an external error that names the answer's size.
  auto refused = work_items_of_batch(titled, ids, kOrgUrl, titled.cost + 100 * 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::external);
  EXPECT_TRUE(refused.error().message.starts_with("Azure DevOps' answer of 654321 bytes is too large to read"))
      << refused.error().message;
  // 400,000 bytes over the cost is enough room for all of them.
  auto read = work_items_of_batch(titled, ids, kOrgUrl, titled.cost + 400 * 1000);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), kWorkItemChunk);
}

// A batch answer holding one work item: the first id of the request.
Result<Response> first_item_of(const Request& request) {
  // A body that doesn't parse is answered with item 0.
  auto body = parse_json(request.body.value_or(""));
  // The single item answered is the first id asked for, so each chunk yields just the item its
  // first id names.
  std::uint64_t id = body ? (*body)["ids"][0].get<std::uint64_t>() : 0;
  return Response{200, "application/json",
                  dump_json(Json{{"value", Json::array({testing::work_item_json(id, "t")})}})};
}

// However many ids an answer holds, at most eight batches are in flight at once,
// on at most eight threads; the results keep the order of the ids.
TEST(AdoOperationsConcurrencyTest, FetchWorkItemsRunsAtMostEightChunksAtOnce) {
  // 400,000 ids in descending order, so the check at the end shows that the result order follows
  // the ids and not their values.
  constexpr std::size_t kIds = 400'000;
  constexpr std::size_t kChunks = kIds / kWorkItemChunk;
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < kIds; ++i) ids.push_back(kIds - i);

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t in_flight = 0, most = 0, started = 0;
  std::size_t sets_met = 0;  // times a full set was in flight, or the last batch started
  bool all_met = true;
  auto backend = std::make_shared<FakeBackend>();
  backend->route("POST", "https://dev.azure.com/o/_apis/wit/workitemsbatch", [&](const Request& request) {
    std::unique_lock lock(mutex);
    // The count of sets met before this batch arrived; the batch waits until that count changes.
    const std::size_t before = sets_met;
    ++started;
    most = std::max(most, ++in_flight);
    // A set is met when eight batches are in flight at once, or when the last chunk has started
    // and fewer than eight remain.
    if (in_flight >= 8 || started == kChunks) {
      ++sets_met;
      changed.notify_all();
    }
    // Each batch waits for a full set of company (or for the last batches),
    // so a bound that is lower than eight, or none at all, shows. A waiter is
    // let go by a set met while it waited, even when one of that set has
    // already left by the time it wakes.
    all_met &= changed.wait_for(lock, 10s, [&] { return sets_met != before; });
    --in_flight;
    lock.unlock();
    return first_item_of(request);
  });
  auto items = fetch_work_items(new_client("https://dev.azure.com/o", backend), ids);
  ASSERT_TRUE(items);
  EXPECT_EQ(started, kChunks);
  // most is exactly 8: eight batches were in flight together, and never nine.
  EXPECT_EQ(most, 8u);
  EXPECT_TRUE(all_met);
  std::set<std::thread::id> threads;
  for (const auto& sent : backend->sent()) threads.insert(sent.thread);
  // No more than eight distinct threads sent batches.
  EXPECT_LE(threads.size(), 8u);
  ASSERT_EQ(items->size(), kChunks);
  // Chunk i's first id is kIds − i × kWorkItemChunk because the ids run downward, and
  // first_item_of makes it the chunk's one item: item 0 is 400000, item 1 is 400000 −
  // kWorkItemChunk.
  for (std::size_t i = 0; i < kChunks; ++i) ASSERT_EQ((*items)[i].id, kIds - i * kWorkItemChunk);
}

// The earliest failing batch gives the error, even when a later one fails first.
TEST(AdoOperationsConcurrencyTest, FetchWorkItemsReportsTheEarliestFailingChunk) {
  std::vector<std::uint64_t> ids;
  // 20 full chunks of ids, counting up from 1.
  for (std::uint64_t id = 1; id <= 20 * kWorkItemChunk; ++id) ids.push_back(id);
  // Chunk k starts at id k × kWorkItemChunk + 1, which divided by kWorkItemChunk gives k.
  auto chunk_of = [](const Request& request) {
    return parse_json(*request.body).value()["ids"][0].get<std::uint64_t>() / kWorkItemChunk;
  };
  std::mutex mutex;
  std::condition_variable changed;
  bool later_failed = false;
  auto backend = std::make_shared<FakeBackend>();
  backend->route("POST", "https://dev.azure.com/o/_apis/wit/workitemsbatch", [&](const Request& request) -> Result<Response> {
    std::unique_lock lock(mutex);
    switch (chunk_of(request)) {
      // Chunk 3 holds back its failure until chunk 12 has failed, so the later chunk's error
      // happens first in time; the chunks in between answer at once, which makes room for chunk 12
      // to start.
      case 3:
        changed.wait_for(lock, 10s, [&] { return later_failed; });
        return fail(ErrorKind::external, "chunk 3");
      case 12:
        later_failed = true;
        changed.notify_all();
        return fail(ErrorKind::external, "chunk 12");
      default:
        return first_item_of(request);
    }
  });
  auto items = fetch_work_items(new_client("https://dev.azure.com/o", backend), ids);
  ASSERT_FALSE(items);
  // Still it is chunk 3's error that is reported, because chunk 3 comes earlier in the ids.
  EXPECT_EQ(items.error().message, "chunk 3");
  // All 20 chunks were sent: a failure doesn't cancel the chunks after it.
  EXPECT_EQ(backend->sent().size(), 20u);
}

TEST(AdoOperationsTest, QueryWorkItems) {
  Fixture f;
  // Of these ids only the numbers 3 and 1 are kept: the string "4", -1, 1.5, the bare 7 and the
  // element without an id are skipped, and the second 3 is dropped.
  f.backend->route_in_turn("POST", kWiqlUrl,
                           {FakeBackend::reply(200, R"({"queryType":"flat","workItems":[{"id":3},{"id":"4"},{"id":3},)"
                                                    R"({"url":"x"},{"id":-1},{"id":1.5},7,{"id":1}]})")});
  // The batch answers 1 before 3, yet the result follows the WIQL order, [3, 1].
  f.backend->route_in_turn("POST", kBatchUrl,
                           {FakeBackend::reply_json(Json{{"value", {numbered_item(1), numbered_item(3)}}})});
  auto items = query_work_items(f.client, "SELECT [System.Id] FROM WorkItems WHERE [System.Title] = 'it''s'");
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(ids_of(*items), (std::vector<std::uint64_t>{3, 1}));
  const auto sent = f.backend->sent();
  ASSERT_EQ(sent.size(), 2u);
  // The query asks for at most 1000 results, with "$top" encoded as "%24top".
  EXPECT_EQ(sent[0].request.url, "https://dev.azure.com/fabrikam/_apis/wit/wiql?%24top=1000&api-version=7.1");
  // The query goes out as written, in a JSON "query" field; the doubled quote is the caller's own
  // escaping.
  EXPECT_EQ(sent[0].request.body,
            R"({"query":"SELECT [System.Id] FROM WorkItems WHERE [System.Title] = 'it''s'"})");
  EXPECT_EQ(Json::parse(*sent[1].request.body)["ids"], Json::parse("[3,1]"));

  // A real flat query's ids.
  const Json wiql = fixture_body("wit/wiql/GET__wit_get_id_workitems.json");
  ASSERT_TRUE(wiql.contains("workItems"));
  f.backend->route_in_turn("POST", kWiqlUrl, {FakeBackend::reply_json(wiql)});
  f.backend->route("POST", kBatchUrl, [](const Request& r) { return answer_batch(r); });
  auto real = query_work_items(f.client, "q");
  ASSERT_TRUE(real.has_value());
  // Every id of a real flat query's answer becomes an item.
  EXPECT_EQ(real->size(), wiql["workItems"].size());

  // An empty list, and a tree query's answer, which has no "workItems".
  Fixture g;
  // Queued replies: an empty list first, then a tree query's answer, which has no "workItems".
  g.backend->route_in_turn("POST", kWiqlUrl,
                           {FakeBackend::reply(200, R"({"workItems":[]})"),
                            FakeBackend::reply_json(fixture_body("wit/wiql/GET__wit_wiql__queryId_.json"))});
  EXPECT_TRUE(query_work_items(g.client, "q")->empty());
  EXPECT_TRUE(query_work_items(g.client, "q")->empty());
  // Neither answer leads to a batch request.
  EXPECT_EQ(g.backend->sent().size(), 2u) << "one request each, no batch";
}

TEST(AdoOperationsTest, WiqlClause) {
  // wiql_clause puts the field name under "System." in brackets and quotes the value, doubling any
  // single quote; an empty value becomes '' and no value gives no clause.
  EXPECT_EQ(wiql_clause("Title", "CONTAINS", std::string("it's")), "[System.Title] CONTAINS 'it''s'");
  EXPECT_EQ(wiql_clause("State", "=", std::string("")), "[System.State] = ''");
  EXPECT_EQ(wiql_clause("Tags", "CONTAINS", std::nullopt), std::nullopt);
}

// ---- pull requests and threads ----

TEST(AdoOperationsTest, DefaultBranch) {
  Fixture f;
  // Four replies, one for each of the calls below, handed out in turn.
  f.backend->route_in_turn("GET", f.repo_url,
                           {FakeBackend::reply(200, R"({"defaultBranch":"refs/heads/main"})"),
                            FakeBackend::reply(200, R"({"defaultBranch":"refs/heads/"})"),
                            FakeBackend::reply(200, R"({"defaultBranch":"refs/tags/v1"})"),
                            FakeBackend::reply(200, R"({"name":"r"})")});
  // "refs/heads/" is stripped even when nothing follows it; any other ref stays whole, and an
  // answer without defaultBranch gives nullopt.
  EXPECT_EQ(default_branch(f.client, "My Project", "R&D").value(), "main");
  EXPECT_EQ(default_branch(f.client, "My Project", "R&D").value(), "");
  EXPECT_EQ(default_branch(f.client, "My Project", "R&D").value(), "refs/tags/v1");
  EXPECT_EQ(default_branch(f.client, "My Project", "R&D").value(), std::nullopt);
  EXPECT_EQ(f.backend->sent()[0].request.url,
            "https://dev.azure.com/fabrikam/My%20Project/_apis/git/repositories/R%26D?api-version=7.1");
}

TEST(AdoOperationsTest, ActivePrForBranch) {
  Fixture f;
  const Json list = fixture_body("git/pullRequests/GET__git_repositories__repositoryId__pullRequests.json");
  ASSERT_GE(list["value"].size(), 2u);
  // The short branch name gets "refs/heads/" and is form-encoded into the search criteria,
  // together with the active status.
  const std::string url = "https://dev.azure.com/fabrikam/P/_apis/git/repositories/R/pullrequests"
                          "?searchCriteria.sourceRefName=refs%2Fheads%2Ffeature%2Fx&searchCriteria.status=active"
                          "&api-version=7.1";
  f.backend->route_in_turn("GET", url,
                           {FakeBackend::reply_json(list), FakeBackend::reply(200, R"({"value":[],"count":0})")});
  auto first = active_pr_for_branch(f.client, "P", "R", "feature/x");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  // The first pull request of the list is the one returned.
  EXPECT_EQ((*first)->id, list["value"][0]["pullRequestId"].get<std::uint64_t>());
  // Given the full ref, the same URL is asked; an empty list gives nullopt rather than an error.
  EXPECT_EQ(active_prs_for_branch(f.client, "P", "R", "refs/heads/feature/x").value(), std::nullopt);
  EXPECT_EQ(f.backend->sent()[0].request.url, url);
  EXPECT_EQ(f.backend->sent()[1].request.url, url);
  // The search sends no body.
  EXPECT_EQ(f.backend->sent()[0].request.body, std::nullopt);
}

TEST(AdoOperationsTest, CreateAndUpdatePr) {
  Fixture f;
  const Json created = fixture_body("git/pullRequests/POST__git_repositories__repositoryId__pullRequests.json", "201");
  f.backend->route_in_turn("POST", f.repo_url + "/pullrequests",
                           {FakeBackend::reply_json(created, 201), FakeBackend::reply(200, R"({"pullRequestId":3})")});
  // Project, repository, source and target branches, title, no description, a draft, and work
  // items 12 and 7.
  NewPullRequest request{"My Project", "R&D", "feature/x", "refs/heads/main", "Title", std::nullopt, true, {12, 7}};
  auto pr = create_pr(f.client, request);
  ASSERT_TRUE(pr.has_value());
  EXPECT_EQ(pr->id, created["pullRequestId"].get<std::uint64_t>());
  request.description = "Why";
  request.work_items.clear();
  request.draft = false;
  auto bare = create_pr(f.client, request);
  ASSERT_TRUE(bare.has_value());
  // The second answer gives only an id, so the project comes from the request and the link is
  // built from the encoded names.
  EXPECT_EQ(bare->project, "My Project") << "falls back on the request's names";
  EXPECT_EQ(bare->url, "https://dev.azure.com/fabrikam/My%20Project/_git/R%26D/pullrequest/3");

  const auto sent = f.backend->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].request.method, HttpMethod::POST);
  EXPECT_EQ(sent[0].request.url,
            "https://dev.azure.com/fabrikam/My%20Project/_apis/git/repositories/R%26D/pullrequests?api-version=7.1");
  // The source branch gets "refs/heads/", the target is sent as given, work item ids go out as
  // strings, and work items are set to transition on completion.
  EXPECT_EQ(sent[0].request.body,
            R"({"sourceRefName":"refs/heads/feature/x","targetRefName":"refs/heads/main","title":"Title",)"
            R"("isDraft":true,"workItemRefs":[{"id":"12"},{"id":"7"}],"completionOptions":{"transitionWorkItems":true}})");
  // A description is sent only when set, after the other fields; an empty work item list still
  // goes out as [].
  EXPECT_EQ(sent[1].request.body,
            R"({"sourceRefName":"refs/heads/feature/x","targetRefName":"refs/heads/main","title":"Title",)"
            R"("isDraft":false,"workItemRefs":[],"completionOptions":{"transitionWorkItems":true},"description":"Why"})");

  f.backend->route_in_turn("PATCH", f.repo_url + "/pullrequests/22",
                           {FakeBackend::reply(200, R"({"pullRequestId":22,"title":"New"})"),
                            FakeBackend::reply(200, R"({"pullRequestId":22})"),
                            FakeBackend::reply(200, R"({"pullRequestId":22})")});
  // update_pr sends only the fields it is given.
  EXPECT_EQ(update_pr(f.client, f.pr, "New", std::nullopt)->title, "New");
  ASSERT_TRUE(update_pr(f.client, f.pr, std::nullopt, "D").has_value());
  ASSERT_TRUE(update_pr(f.client, f.pr, std::nullopt, std::nullopt).has_value());
  const auto updates = f.backend->sent();
  // sent() returns everything the backend has recorded, so these updates are at indices 2 to 4,
  // after the two creations.
  EXPECT_EQ(updates[2].request.method, HttpMethod::PATCH);
  EXPECT_EQ(updates[2].request.url,
            "https://dev.azure.com/fabrikam/My%20Project/_apis/git/repositories/R%26D/pullrequests/22?api-version=7.1");
  EXPECT_EQ(updates[2].request.body, R"({"title":"New"})");
  EXPECT_EQ(updates[3].request.body, R"({"description":"D"})");
  // With neither field given, a PATCH is still sent, with an empty object.
  EXPECT_EQ(updates[4].request.body, "{}");
}

TEST(AdoOperationsTest, PrWorkItemsReadsIdsAsNumbersOrDecimalStrings) {
  Fixture f;
  // Of these ids, 12, "7" and "+8" are read, while "-1", " 9", a value past 64 bits, "1e3", "" and
  // the element without an id are skipped, and the second 12 is dropped.
  f.backend->route_in_turn(
      "GET", f.pr_base + "workitems",
      {FakeBackend::reply(200, R"({"count":7,"value":[{"id":12},{"id":"7"},{"id":"+8"},{"id":"-1"},{"id":" 9"},)"
                               R"({"id":"18446744073709551616"},{"id":"1e3"},{"id":""},{"id":12},{"url":"x"}]})")});
  f.backend->route_in_turn("POST", kBatchUrl, {FakeBackend::reply(200, R"({"value":[{"id":8},{"id":12},{"id":7}]})")});
  auto items = pr_work_items(f.client, f.pr);
  ASSERT_TRUE(items.has_value());
  // The batch answers 8, 12, 7, but the result keeps the order of the links: 12, 7, 8.
  EXPECT_EQ(ids_of(*items), (std::vector<std::uint64_t>{12, 7, 8}));
  const auto sent = f.backend->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].request.url, f.pr_base + "workitems?api-version=7.1");
  EXPECT_EQ(Json::parse(*sent[1].request.body)["ids"], Json::parse("[12,7,8]"));

  Fixture g;
  // An empty list of links ends after one request, with no batch sent.
  g.backend->route_in_turn("GET", g.pr_base + "workitems", {FakeBackend::reply(200, R"({"count":0,"value":[]})")});
  EXPECT_TRUE(pr_work_items(g.client, g.pr)->empty());
  EXPECT_EQ(g.backend->sent().size(), 1u);
}

TEST(AdoOperationsTest, ListThreadsKeepsOnlyLiveThreads) {
  Fixture f;
  const Json listed =
      fixture_body("git/pullRequestThreads/GET__git_repositories__repositoryId__pullRequests__pullRequestId__threads.json");
  f.backend->route_in_turn("GET", f.pr_base + "threads", {FakeBackend::reply_json(listed)});
  auto threads = list_threads(f.client, f.pr);
  ASSERT_TRUE(threads.has_value());
  ASSERT_EQ(threads->size(), 2u) << "the system threads are dropped";
  EXPECT_EQ((*threads)[0].id, 147u);
  EXPECT_EQ((*threads)[1].id, 148u);
  EXPECT_EQ(f.backend->sent()[0].request.url, f.pr_base + "threads?api-version=7.1");

  // Thread 1 is deleted, 2 has only a system comment, 3 has only blank, non-string or missing
  // contents, and 4 and 5 have no comments. Thread 6 is kept because its isDeleted is a string
  // rather than true and a null type isn't system; 7 is kept because "System" in capitals doesn't
  // match the system type. "junk" is skipped.
  f.backend->route_in_turn("GET", f.pr_base + "threads", {FakeBackend::reply(200, R"({"value":[
      {"id":1,"isDeleted":true,"comments":[{"content":"x"}]},
      {"id":2,"comments":[{"content":"x","commentType":"system"}]},
      {"id":3,"comments":[{"content":" \n\u00a0\u3000"},{"content":5},{}]},
      {"id":4,"comments":[]},
      {"id":5},
      {"id":6,"isDeleted":"true","comments":[{"content":"x","commentType":null}]},
      {"id":7,"comments":[{"content":"sys","commentType":"system"},{"content":" ok ","commentType":"System"}]},
      "junk"]})")});
  auto odd = list_threads(f.client, f.pr);
  ASSERT_TRUE(odd.has_value());
  std::vector<std::uint64_t> ids;
  for (const auto& t : *odd) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{6, 7}));
}

TEST(AdoOperationsTest, GetThreadNamesAMissingThread) {
  Fixture f;
  f.backend->route_in_turn("GET", f.pr_base + "threads/9",
                           {FakeBackend::reply(404, R"({"message":"TF401180: The requested thread was not found."})"),
                            FakeBackend::reply(400, R"({"message":"The thread 9 does not exist."})"),
                            FakeBackend::reply(400, R"({"message":"Bad"})"),
                            FakeBackend::reply(200, R"({"id":9,"status":"fixed"})")});
  const Error missing = make_error(ErrorKind::not_found, "Thread #9 was not found on PR #22.");
  // A 404, and a 400 whose message says the thread doesn't exist, both give the same not_found
  // error naming the thread and the PR.
  EXPECT_EQ(get_thread(f.client, f.pr, 9).error(), missing);
  EXPECT_EQ(get_thread(f.client, f.pr, 9).error(), missing);
  // Any other 400 stays an external error carrying the service's message.
  EXPECT_EQ(get_thread(f.client, f.pr, 9).error().message, "Azure DevOps returned 400 for GET "
                                                           "/fabrikam/My%20Project/_apis/git/repositories/R%26D/"
                                                           "pullRequests/22/threads/9: Bad");
  EXPECT_EQ(get_thread(f.client, f.pr, 9)->status, "fixed");
  EXPECT_EQ(f.backend->sent()[0].request.url, f.pr_base + "threads/9?api-version=7.1");
}

TEST(AdoOperationsTest, PostThreadAndSetStatus) {
  Fixture f;
  const Json posted =
      fixture_body("git/pullRequestThreads/POST__git_repositories__repositoryId__pullRequests__pullRequestId__threads.json");
  f.backend->route_in_turn("POST", f.pr_base + "threads", {FakeBackend::reply_json(posted)});
  f.backend->route_in_turn("PATCH", f.pr_base + "threads/9", {FakeBackend::reply(200, R"({"id":9})")});
  // The content is JSON-escaped; post_thread opens the thread as active, with a single text
  // comment whose parent is 0.
  auto thread = post_thread(f.client, f.pr, "Looks \"good\"");
  ASSERT_TRUE(thread.has_value());
  // set_thread_status sends only the new status.
  EXPECT_TRUE(set_thread_status(f.client, f.pr, 9, "wontFix").has_value());
  const auto sent = f.backend->sent();
  EXPECT_EQ(sent[0].request.method, HttpMethod::POST);
  EXPECT_EQ(sent[0].request.url, f.pr_base + "threads?api-version=7.1");
  EXPECT_EQ(sent[0].request.body,
            R"({"comments":[{"parentCommentId":0,"content":"Looks \"good\"","commentType":"text"}],"status":"active"})");
  EXPECT_EQ(sent[1].request.method, HttpMethod::PATCH);
  EXPECT_EQ(sent[1].request.url, f.pr_base + "threads/9?api-version=7.1");
  EXPECT_EQ(sent[1].request.body, R"({"status":"wontFix"})");
}

TEST(AdoOperationsTest, ReplyGoesUnderTheLastComment) {
  Fixture f;
  // The first read lists comments 1, 2 and 5; the second lists none.
  f.backend->route_in_turn("GET", f.pr_base + "threads/4",
                           {FakeBackend::reply(200, R"({"id":4,"comments":[{"id":1},{"id":2},{"id":5}]})"),
                            FakeBackend::reply(200, R"({"id":4,"comments":[]})")});
  f.backend->route_in_turn("POST", f.pr_base + "threads/4/comments",
                           {FakeBackend::reply(200, R"({"id":10})"), FakeBackend::reply(200, "")});
  f.backend->route_in_turn("GET", f.pr_base + "threads/8", {FakeBackend::reply(404, "")});
  // The reply goes under the last comment listed, 5; on a thread that lists none, the parent is 1.
  // An empty answer to the post still counts as success.
  ASSERT_TRUE(reply_to_thread(f.client, f.pr, 4, "yes").has_value());
  ASSERT_TRUE(reply_to_thread(f.client, f.pr, 4, "no").has_value());
  // A thread that reads as not found stops the reply before anything is posted.
  EXPECT_EQ(reply_to_thread(f.client, f.pr, 8, "x").error().message, "Thread #8 was not found on PR #22.");
  const auto sent = f.backend->sent();
  // Five requests: a read and a post, twice over, then the failed read.
  ASSERT_EQ(sent.size(), 5u) << "nothing is posted to a missing thread";
  EXPECT_EQ(sent[1].request.method, HttpMethod::POST);
  EXPECT_EQ(sent[1].request.url, f.pr_base + "threads/4/comments?api-version=7.1");
  EXPECT_EQ(sent[1].request.body, R"({"content":"yes","commentType":"text","parentCommentId":5})");
  EXPECT_EQ(sent[3].request.body, R"({"content":"no","commentType":"text","parentCommentId":1})");
}

TEST(AdoOperationsTest, AmendRewritesTheUsersNewestComment) {
  Fixture f;
  // The signed-in user's id, "u-1".
  const std::string me = R"({"authenticatedUser":{"id":"u-1","providerDisplayName":"Me"}})";
  // u-1 wrote comments 1 and 3, u-2 wrote 4, and 5 has no author.
  const std::string thread = R"({"id":4,"comments":[{"id":1,"author":{"id":"u-1"}},{"id":3,"author":{"id":"u-1"}},)"
                             R"({"id":4,"author":{"id":"u-2"}},{"id":5}]})";
  f.backend->route_in_turn("GET", kConnectionDataUrl, {FakeBackend::reply(200, me)});
  f.backend->route_in_turn("GET", f.pr_base + "threads/4", {FakeBackend::reply(200, thread)});
  f.backend->route_in_turn("PATCH", f.pr_base + "threads/4/comments/3", {FakeBackend::reply(200, R"({"id":3})")});
  // The newest of the user's comments, 3, is rewritten and its id returned; comment 5, which has
  // no author, doesn't count.
  auto amended = amend_comment(f.client, f.pr, 4, "better");
  ASSERT_TRUE(amended.has_value());
  EXPECT_EQ(*amended, 3u);
  auto sent = f.backend->sent();
  ASSERT_EQ(sent.size(), 3u);
  // The user is looked up first, then the thread is read, and only then is the comment patched.
  EXPECT_EQ(sent[0].request.url, "https://dev.azure.com/fabrikam/_apis/connectionData?api-version=7.1-preview");
  EXPECT_EQ(sent[1].request.url, f.pr_base + "threads/4?api-version=7.1");
  EXPECT_EQ(sent[2].request.method, HttpMethod::PATCH);
  EXPECT_EQ(sent[2].request.url, f.pr_base + "threads/4/comments/3?api-version=7.1");
  EXPECT_EQ(sent[2].request.body, R"({"content":"better"})");

  // No comment of the user's, or no user id: nothing is changed.
  for (const std::string& user : {std::string(R"({"authenticatedUser":{"id":"u-9"}})"),
                                  std::string(R"({"authenticatedUser":{"id":1}})"), std::string("{}")}) {
    // The answers tried: a user with no comment there, an id that isn't a string, and no user at
    // all.
    Fixture g;
    g.backend->route_in_turn("GET", kConnectionDataUrl, {FakeBackend::reply(200, user)});
    g.backend->route_in_turn("GET", g.pr_base + "threads/4", {FakeBackend::reply(200, thread)});
    EXPECT_EQ(amend_comment(g.client, g.pr, 4, "x").error(),
              make_error(ErrorKind::not_found, "You have no comment in thread #4 on PR #22."));
    // Only the two reads are sent, and no patch.
    EXPECT_EQ(g.backend->sent().size(), 2u) << user;
  }

  Fixture h;
  h.backend->route_in_turn("GET", kConnectionDataUrl, {FakeBackend::reply(401, "")});
  // A refused identity lookup is a prereq error, and the thread isn't read.
  EXPECT_EQ(amend_comment(h.client, h.pr, 4, "x").error().kind, ErrorKind::prereq);
  EXPECT_EQ(h.backend->sent().size(), 1u) << "the thread is not even read";
}

// ---- builds and identity ----

TEST(AdoOperationsTest, SignedInUser) {
  Fixture f;
  f.backend->route_in_turn(
      "GET", kConnectionDataUrl,
      {FakeBackend::reply(200, R"({"authenticatedUser":{"id":"1","providerDisplayName":"Ann Example",)"
                               R"("properties":{"Account":{"$type":"System.String","$value":"ann@example.com"}}}})"),
       FakeBackend::reply(
           200, R"({"authenticatedUser":{"providerDisplayName":"Ann Example","properties":{"Account":{"$value":5}}}})"),
       FakeBackend::reply(200, R"({"authenticatedUser":{"providerDisplayName":""}})"),
       FakeBackend::reply(200, R"({"authenticatedUser":null})")});
  // The account name from the properties comes first; one that isn't a string falls back to the
  // display name, an empty display name is returned as "", and a null user gives nullopt.
  EXPECT_EQ(signed_in_user(f.client).value(), "ann@example.com");
  EXPECT_EQ(signed_in_user(f.client).value(), "Ann Example");
  EXPECT_EQ(signed_in_user(f.client).value(), "");
  EXPECT_EQ(signed_in_user(f.client).value(), std::nullopt);
  EXPECT_EQ(f.backend->sent()[0].request.url, "https://dev.azure.com/fabrikam/_apis/connectionData?api-version=7.1-preview");
  EXPECT_EQ(f.backend->sent()[0].request.method, HttpMethod::GET);
}

TEST(AdoOperationsTest, GetRun) {
  Fixture f;
  const std::string builds = "https://dev.azure.com/fabrikam/My%20Project/_apis/build/builds/";
  f.backend->route_in_turn("GET", builds + "42", {FakeBackend::reply(200, R"({"id":42,"definition":{"name":"CI"}})")});
  f.backend->route_in_turn("GET", builds + "43", {FakeBackend::reply(404, R"({"message":"Build 43 not found"})")});
  f.backend->route_in_turn("GET", builds + "44", {FakeBackend::reply(401, "")});
  // The run's web link uses the encoded project and the build id.
  EXPECT_EQ(get_run(f.client, "My Project", 42)->url,
            "https://dev.azure.com/fabrikam/My%20Project/_build/results?buildId=42");
  // A 404 becomes a not_found that names the run instead of quoting the service's message.
  EXPECT_EQ(get_run(f.client, "My Project", 43).error(),
            make_error(ErrorKind::not_found, "Pipeline run #43 was not found."));
  // A 401 gives send_checked's refusal, "HTTP 401" for an empty body.
  EXPECT_EQ(get_run(f.client, "My Project", 44).error().message, "Azure DevOps refused the request: HTTP 401");
  EXPECT_EQ(f.backend->sent()[0].request.url,
            "https://dev.azure.com/fabrikam/My%20Project/_apis/build/builds/42?api-version=7.1");
}

TEST(AdoOperationsTest, RunsForBranchFiltersThePage) {
  Fixture f;
  const std::string page = R"({"count":6,"value":[
      {"id":1,"sourceBranch":"refs/heads/Main","repository":{"name":"R"}},
      {"id":2,"sourceBranch":"refs/heads/main-old","repository":{"name":"r"}},
      {"id":3,"sourceBranch":"refs/heads/main","repository":{"name":"other"}},
      {"id":4,"repository":{}},
      {"id":5,"sourceBranch":7,"repository":{"name":"r"}},
      {"id":6,"sourceBranch":"refs/heads/main","repository":{"name":"r"}}]})";
  auto ids = [](const std::vector<PipelineRun>& runs) {
    std::vector<std::uint64_t> out;
    for (const auto& run : runs) out.push_back(run.id);
    return out;
  };
  f.backend->route_in_turn("GET", "https://dev.azure.com/fabrikam/P/_apis/build/builds",
                           {FakeBackend::reply(200, page), FakeBackend::reply(200, page), FakeBackend::reply(200, page),
                            FakeBackend::reply(200, R"({"value":"none"})"), FakeBackend::reply(200, R"({"value":[]})")});
  // For repository "r" and branch "main": run 1 is kept although its branch and repository differ
  // in case, 2 (another branch) and 3 (another repository) are dropped, and 4 and 5, whose branch
  // isn't a string, are kept.
  EXPECT_EQ(ids(runs_for_branch(f.client, "P", std::string("r"), "main", 10).value()),
            (std::vector<std::uint64_t>{1, 4, 5, 6}));
  // Without a repository, the first three runs that pass the branch test come back: 1, 3 and 4.
  EXPECT_EQ(ids(runs_for_branch(f.client, "P", std::nullopt, "main", 3).value()), (std::vector<std::uint64_t>{1, 3, 4}));
  EXPECT_TRUE(runs_for_branch(f.client, "P", std::nullopt, "refs/pull/7/merge", 0)->empty());
  // A "value" that isn't an array gives no runs rather than an error.
  EXPECT_TRUE(runs_for_branch(f.client, "P", std::nullopt, "main", 1)->empty());
  ASSERT_TRUE(runs_for_branch(f.client, "P", std::nullopt, "main", 5).has_value());
  const auto sent = f.backend->sent();
  ASSERT_EQ(sent.size(), 5u);
  // The branch goes out as its full ref, form-encoded; a limit of 10 asks for 40 runs, the most
  // recently queued first.
  EXPECT_EQ(sent[0].request.url, "https://dev.azure.com/fabrikam/P/_apis/build/builds"
                                 "?branchName=refs%2Fheads%2Fmain&%24top=40&queryOrder=queueTimeDescending&api-version=7.1");
  // A smaller limit, 3 here, asks for 20.
  EXPECT_EQ(sent[1].request.url, "https://dev.azure.com/fabrikam/P/_apis/build/builds"
                                 "?branchName=refs%2Fheads%2Fmain&%24top=20&queryOrder=queueTimeDescending&api-version=7.1");
  // A full ref given as the branch goes out unchanged.
  EXPECT_EQ(sent[2].request.url, "https://dev.azure.com/fabrikam/P/_apis/build/builds"
                                 "?branchName=refs%2Fpull%2F7%2Fmerge&%24top=20&queryOrder=queueTimeDescending&api-version=7.1");
  // A limit of 5 also asks for 20.
  EXPECT_NE(sent[4].request.url.find("%24top=20&"), std::string::npos);
}

TEST(AdoOperationsTest, FetchBuildLogReturnsTheTextUnchanged) {
  Fixture f;
  const std::string logs = "https://dev.azure.com/fabrikam/My%20Project/_apis/build/builds/42/logs/";
  f.backend->route_in_turn("GET", logs + "7",
                           {FakeBackend::reply(200, "\n\n2024-01-01T00:00:00Z step\r\n", "text/plain")});
  f.backend->route_in_turn("GET", logs + "0", {FakeBackend::reply(200, R"({"not":"parsed"})", "text/plain")});
  f.backend->route_in_turn("GET", logs + "1", {FakeBackend::reply(200, "", "text/plain"), FakeBackend::reply(404, "")});
  // The log text comes back byte for byte, blank lines and CRLF included.
  EXPECT_EQ(fetch_build_log(f.client, "My Project", 42, 7).value(), "\n\n2024-01-01T00:00:00Z step\r\n");
  // With no log id, log 0 is asked for, and text that looks like JSON is not parsed.
  EXPECT_EQ(fetch_build_log(f.client, "My Project", 42, std::nullopt).value(), R"({"not":"parsed"})");
  EXPECT_EQ(fetch_build_log(f.client, "My Project", 42, 1).value(), "");
  // A 404 for a log is not_found.
  EXPECT_EQ(fetch_build_log(f.client, "My Project", 42, 1).error().kind, ErrorKind::not_found);
  const auto sent = f.backend->sent();
  EXPECT_EQ(sent[0].request.url,
            "https://dev.azure.com/fabrikam/My%20Project/_apis/build/builds/42/logs/7?api-version=7.1");
  EXPECT_EQ(sent[1].request.url,
            "https://dev.azure.com/fabrikam/My%20Project/_apis/build/builds/42/logs/0?api-version=7.1");
  // A log request is a text request with no body and no content type.
  EXPECT_TRUE(sent[0].request.text);
  EXPECT_FALSE(sent[0].request.base64);
  EXPECT_EQ(sent[0].request.body, std::nullopt);
  EXPECT_EQ(sent[0].request.content_type, std::nullopt);
}

// ---- batches in parallel ----

// Holds each batch request until `count` of them are in flight, so the test
// shows they run at once (with a generous limit instead of a hang).
class Gate {
 public:
  // count is how many batches must arrive before any of them is let go.
  explicit Gate(std::size_t count) : count_(count) {}
  bool wait() {
    std::unique_lock lock(mutex_);
    // The arrival that reaches the count wakes all the waiters.
    if (++arrived_ >= count_) cv_.notify_all();
    // Returns false when the count isn't reached within 10 s, so a test sees batches that didn't
    // run together instead of hanging.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= count_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t count_;
  std::size_t arrived_ = 0;
};

std::vector<std::uint64_t> many_ids(std::size_t count) {
  std::vector<std::uint64_t> ids;
  // 7919 shares no factor with 100000, so the 450 or 600 ids made here are distinct; ids[0] is
  // 1000.
  for (std::size_t i = 0; i < count; ++i) ids.push_back(1000 + (i * 7919) % 100000);  // distinct, unsorted
  return ids;
}

TEST(FetchWorkItemsConcurrencyTest, FourHundredFiftyIdsGoInThreeBatchesOnThreeThreads) {
  Fixture f;
  // All three batches must be waiting together before any of them is answered.
  Gate gate(3);
  f.backend->route("POST", kBatchUrl, [&](const Request& r) {
    // A batch that waited in vain fails the whole fetch.
    if (!gate.wait()) return Result<Response>(std::unexpected(make_error(ErrorKind::unexpected, "not in parallel")));
    // Id 1000 comes back null.
    return answer_batch(r, {1000});
  });
  std::vector<std::uint64_t> ids = many_ids(450);
  std::vector<std::uint64_t> asked = ids;
  asked.insert(asked.begin() + 10, ids[3]);  // repeats are dropped
  asked.push_back(ids[449]);
  auto items = fetch_work_items(f.client, asked);
  ASSERT_TRUE(items.has_value()) << items.error().message;

  // ids[0], which is 1000, was answered null and is left out; the inserted repeats are dropped, so
  // the ids keep their first order.
  std::vector<std::uint64_t> expected(ids.begin() + 1, ids.end());  // ids[0] == 1000 came back null
  EXPECT_EQ(ids_of(*items), expected);

  auto sent = f.backend->sent();
  // 452 ids were asked for, 450 once repeats are dropped: three chunks.
  ASSERT_EQ(sent.size(), 3u);
  std::set<std::thread::id> threads;
  std::vector<std::size_t> sizes;
  for (const auto& s : sent) {
    threads.insert(s.thread);
    sizes.push_back(Json::parse(*s.request.body)["ids"].size());
  }
  EXPECT_EQ(threads.size(), 3u);
  // None of the three batches runs on the caller's thread.
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  std::sort(sizes.begin(), sizes.end());
  // Chunks of 200, 200 and 50.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 200, 200}));
  // The chunks are cut in order.
  for (const auto& s : sent) {
    const Json chunk = Json::parse(*s.request.body)["ids"];
    // Where the chunk's first id sits in the ids without repeats.
    const auto first = std::find(ids.begin(), ids.end(), chunk[0].get<std::uint64_t>()) - ids.begin();
    EXPECT_EQ(first % 200, 0) << "a chunk starts at a multiple of 200";
    for (std::size_t k = 0; k < chunk.size(); ++k) EXPECT_EQ(chunk[k].get<std::uint64_t>(), ids[first + k]);
  }
}

TEST(FetchWorkItemsConcurrencyTest, TheEarliestFailingChunkDecides) {
  Fixture f;
  // 600 ids: three chunks of 200.
  const std::vector<std::uint64_t> ids = many_ids(600);
  Gate gate(3);
  f.backend->route("POST", kBatchUrl, [&](const Request& r) -> Result<Response> {
    const auto first = Json::parse(*r.body)["ids"][0].get<std::uint64_t>();
    // All three meet at the gate first; only the first chunk turns a missed meeting into its
    // error.
    const bool together = gate.wait();
    if (first == ids[200]) {
      // The second chunk fails last.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      return Response{500, "application/json", R"({"message":"second"})"};
    }
    // The third chunk fails at once, with a backend error.
    if (first == ids[400]) return std::unexpected(make_error(ErrorKind::external, "third"));
    if (!together) return std::unexpected(make_error(ErrorKind::unexpected, "not in parallel"));
    return answer_batch(r);
  });
  auto items = fetch_work_items(f.client, ids);
  ASSERT_FALSE(items.has_value());
  // The second chunk's 500 decides because it comes before the third, even though it finished
  // later; its message names the method and the path.
  EXPECT_EQ(items.error().message,
            "Azure DevOps returned 500 for POST /fabrikam/_apis/wit/workitemsbatch: second");
  EXPECT_EQ(f.backend->sent().size(), 3u) << "every chunk runs to its end";
}

}  // namespace
}  // namespace zelk
