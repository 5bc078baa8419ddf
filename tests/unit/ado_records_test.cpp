/*
 * Tests how Azure DevOps REST answers become the program's work item, pull request, pipeline run
 * and review thread records, and how those records are written back as JSON. Each test feeds a
 * recorded service example or a hand-written odd input to a `*_from_json` reader, then passes the
 * record to the matching writer. It compares the compact dump as text, so field values and key
 * order are both checked. `kOrgUrl` is the prefix of every web link. Missing or wrongly typed
 * fields come out as null, zero, "unknown" or empty values, never as a failed read.
 */
#include "ado/records.hpp"

#include "fake_backend.hpp"

#include <gtest/gtest.h>

namespace zelk {
namespace {

using testing::fixture_body;

using testing::kOrgUrl;

// Compact JSON, so that key order counts in comparisons.
std::string compact(const Json& value) { return dump_json(value); }

// HTML fields become plain text sections with fixed labels; fields that are absent, hold only
// markup, or are not strings or numbers produce no section.
TEST(AdoRecordsTest, DescriptionSections) {
  Json fields = Json::parse(R"({
    "System.Title": "T",
    "System.Description": "<div>What to do</div>",
    "Microsoft.VSTS.Common.AcceptanceCriteria": "<ul><li>works</li></ul>",
    "Microsoft.VSTS.TCM.ReproSteps": "<p> </p><br>"
  })");
  // Repro Steps holds only a blank paragraph and a break, which reduce to no text, so it adds no
  // section; the list item becomes a "- " line.
  EXPECT_EQ(description_sections(fields),
            (std::vector<TextSection>{{"Description", "What to do"}, {"Acceptance Criteria", "- works"}}));

  EXPECT_EQ(description_sections(Json::parse(R"({"Microsoft.VSTS.Common.AcceptanceCriteria": "Done when green"})")),
            (std::vector<TextSection>{{"Acceptance Criteria", "Done when green"}}));
  // The input has Repro Steps before Description, yet Description still comes first, so the order
  // is set by the reader and not by the input.
  EXPECT_EQ(description_sections(Json::parse(R"({"Microsoft.VSTS.TCM.ReproSteps": "a", "System.Description": "b"})")),
            (std::vector<TextSection>{{"Description", "b"}, {"Repro Steps", "a"}}));
  EXPECT_EQ(description_sections(Json::parse(R"({"System.Description": 5})")),
            (std::vector<TextSection>{{"Description", "5"}}));
  EXPECT_TRUE(description_sections(Json::parse(R"({"System.Title": "only a title"})")).empty());
  EXPECT_TRUE(description_sections(Json::parse(R"({"System.Description": null})")).empty());
  EXPECT_TRUE(description_sections(Json::parse(R"({"System.Description": ""})")).empty());
  EXPECT_TRUE(description_sections(Json::parse(R"({"System.Description": {"x": 1}})")).empty());
  // Input that is not an object yields no sections and is not an error.
  EXPECT_TRUE(description_sections(Json::parse("[]")).empty());
}

TEST(AdoRecordsTest, WorkItemFromServiceExample) {
  const Json answer = fixture_body("wit/workItems/GET__wit_WorkItems_ids-_ids_.json");
  ASSERT_TRUE(answer["value"].is_array());
  // The second listed item has no parent field, so `parentId` is null. Its link is built from the
  // organization, the project and the id, and its backslash in `areaPath` is escaped only by the
  // JSON dump.
  EXPECT_EQ(compact(work_item_to_json(work_item_from_json(answer["value"][1], kOrgUrl))),
            R"({"id":299,"title":"JavaScript implementation for Microsoft Account","type":"Task","state":"To Do",)"
            R"("project":"Fabrikam-Fiber-Git","assignedTo":"Jamal Hartnett","areaPath":"Fabrikam-Fiber-Git\\Website",)"
            R"("iterationPath":"Fabrikam-Fiber-Git","parentId":null,)"
            R"("body":[{"label":"Description","text":"Follow the code samples from MSDN"}],)"
            R"("url":"https://dev.azure.com/fabrikam/Fabrikam-Fiber-Git/_workitems/edit/299"})");

  // The body's sections come from the HTML fields, in their fixed order.
  Json item = answer["value"][0];
  // Each div becomes its own line and `&lt;`/`&gt;` are decoded; the acceptance criteria hold only
  // a break, so the body keeps just Description and Repro Steps.
  item["fields"]["Microsoft.VSTS.TCM.ReproSteps"] = "<div>1. Open</div><div>2. &lt;Crash&gt;</div>";
  item["fields"]["Microsoft.VSTS.Common.AcceptanceCriteria"] = "<br/>";
  EXPECT_EQ(compact(work_item_to_json(work_item_from_json(item, kOrgUrl))["body"]),
            R"([{"label":"Description","text":"Our authorization logic needs to allow for users with Microsoft )"
            R"(accounts (formerly Live Ids) - http://msdn.microsoft.com/en-us/library/live/hh826547.aspx"},)"
            R"({"label":"Repro Steps","text":"1. Open\n2. <Crash>"}])");
}

TEST(AdoRecordsTest, WorkItemFromOddInputs) {
  struct Case {
    std::string item;
    std::string expected;
  };
  // The shared tail for items without usable fields: every optional field null and an empty body.
  const std::string nulls = R"("title":null,"type":null,"state":null,"project":null,"assignedTo":null,)"
                            R"("areaPath":null,"iterationPath":null,"parentId":null,"body":[],)";
  // The id must be a non-negative JSON integer that fits in 64 bits. A string, a non-object, -3,
  // 5.0 and 2^64 all give 0, while 2^64-1 is kept. A missing project leaves an empty link segment
  // ("//"). An empty title or display name becomes null. A number or boolean becomes its text, and
  // an array becomes its JSON dump. An object without a string `displayName` gives null. A parent
  // given as "12" is dropped, and a project with a space is percent-encoded in the link only.
  const std::vector<Case> cases = {
      {R"({"id":7})", R"({"id":7,)" + nulls + R"("url":"https://dev.azure.com/fabrikam//_workitems/edit/7"})"},
      {R"({"id":"7","fields":[]})", R"({"id":0,)" + nulls + R"("url":"https://dev.azure.com/fabrikam//_workitems/edit/0"})"},
      {R"([1,2])", R"({"id":0,)" + nulls + R"("url":"https://dev.azure.com/fabrikam//_workitems/edit/0"})"},
      {R"({"id":-3})", R"({"id":0,)" + nulls + R"("url":"https://dev.azure.com/fabrikam//_workitems/edit/0"})"},
      {R"({"id":5.0})", R"({"id":0,)" + nulls + R"("url":"https://dev.azure.com/fabrikam//_workitems/edit/0"})"},
      {R"({"id":18446744073709551616})",
       R"({"id":0,)" + nulls + R"("url":"https://dev.azure.com/fabrikam//_workitems/edit/0"})"},
      {R"({"id":18446744073709551615,"fields":{"System.Title":"","System.WorkItemType":42,"System.State":true,)"
       R"("System.TeamProject":"My Project","System.AssignedTo":{"displayName":""},)"
       R"("System.AreaPath":{"id":"x"},"System.IterationPath":[1,"a"],"System.Parent":12}})",
       R"({"id":18446744073709551615,"title":null,"type":"42","state":"true","project":"My Project",)"
       R"("assignedTo":null,"areaPath":null,"iterationPath":"[1,\"a\"]","parentId":12,"body":[],)"
       R"("url":"https://dev.azure.com/fabrikam/My%20Project/_workitems/edit/18446744073709551615"})"},
      {R"({"id":1,"fields":{"System.Title":null,"System.AssignedTo":{"displayName":"Ann"},"System.Parent":"12"}})",
       R"({"id":1,"title":null,"type":null,"state":null,"project":null,"assignedTo":"Ann","areaPath":null,)"
       R"("iterationPath":null,"parentId":null,"body":[],"url":"https://dev.azure.com/fabrikam//_workitems/edit/1"})"},
  };
  // The item text is streamed on failure so the failing case can be told apart.
  for (const auto& c : cases) {
    EXPECT_EQ(compact(work_item_to_json(work_item_from_json(Json::parse(c.item), kOrgUrl))), c.expected) << c.item;
  }
}

TEST(AdoRecordsTest, DisplayValueAndWholeSeconds) {
  // Null and the empty string give no value; scalars print as JSON text; an object yields only a
  // string `displayName`, so a numeric one or an empty object gives nothing.
  EXPECT_EQ(display_value(Json(nullptr)), std::nullopt);
  EXPECT_EQ(display_value(Json("")), std::nullopt);
  EXPECT_EQ(display_value(Json("x")), "x");
  EXPECT_EQ(display_value(Json(5)), "5");
  EXPECT_EQ(display_value(Json(2.5)), "2.5");
  EXPECT_EQ(display_value(Json(false)), "false");
  EXPECT_EQ(display_value(Json::parse(R"({"displayName":"Ann","id":"1"})")), "Ann");
  EXPECT_EQ(display_value(Json::parse(R"({"displayName":7})")), std::nullopt);
  EXPECT_EQ(display_value(Json::object()), std::nullopt);

  EXPECT_EQ(whole_seconds("2016-11-01T16:30:31.6655471Z"), "2016-11-01T16:30:31Z");
  EXPECT_EQ(whole_seconds("2016-11-01T16:30:31Z"), "2016-11-01T16:30:31Z");
  EXPECT_EQ(whole_seconds("2016-11-01T16:30:31.5+01:00"), "2016-11-01T16:30:31.5+01:00");
  EXPECT_EQ(whole_seconds(""), "");
}

TEST(AdoRecordsTest, PullRequestFromServiceExamples) {
  const Json pr = fixture_body("git/pullRequests/GET__git_repositories__repositoryId__pullRequests__pullRequestId_.json");
  const std::string expected =
      R"({"id":22,"title":"A new feature","status":"active","isDraft":false,"author":"Normal Paulk",)"
      R"("description":"Adding a new feature","sourceBranch":"npaulk/my_work","targetBranch":"new_feature",)"
      R"("project":"2016_10_31","repo":"2016_10_31",)"
      R"("url":"https://dev.azure.com/fabrikam/2016_10_31/_git/2016_10_31/pullrequest/22"})";
  // The pull request's own repository and project names win over the fallbacks passed in, and
  // `refs/heads/` is stripped from the source branch.
  EXPECT_EQ(compact(pr_to_json(pr_from_json(pr, kOrgUrl, "Other", "other"))), expected);

  // Every pull request of the list examples reads without surprises.
  for (const char* file : {"git/pullRequests/GET__git_repositories__repositoryId__pullRequests.json",
                           "git/pullRequests/GET__git_pullRequests.json",
                           "git/pullRequests/GET__git_repositories__repositoryId__pullRequests_status-completed.json"}) {
    const Json list = fixture_body(file);
    ASSERT_TRUE(list["value"].is_array()) << file;
    for (const Json& item : list["value"]) {
      // Empty fallbacks are passed, so these reads rest only on the example's own fields.
      const PullRequest read = pr_from_json(item, kOrgUrl, "", "");
      EXPECT_EQ(read.id, item["pullRequestId"].get<std::uint64_t>()) << file;
      EXPECT_EQ(read.author, item["createdBy"]["displayName"].get<std::string>()) << file;
      EXPECT_FALSE(read.source_branch.starts_with("refs/heads/")) << file;
    }
  }
}

TEST(AdoRecordsTest, PullRequestFromOddInputs) {
  struct Case {
    std::string pr;
    std::string expected;
  };
  // An empty object gives id 0, "unknown" status and author, and the fallback names. In the second
  // case every field has the wrong type and falls to its default. A `createdBy` that is only a
  // string gives "unknown". A bare "refs/heads/" strips to an empty branch, and a ref outside
  // `refs/heads/` is kept whole. A string `repository.project` is ignored in favour of the
  // fallback. In the third case only the leading prefix is cut from "feature/a/b", an empty
  // repository name replaces the fallback, and "&" is encoded as %26.
  const std::vector<Case> cases = {
      {R"({})",
       R"({"id":0,"title":"","status":"unknown","isDraft":false,"author":"unknown","description":"",)"
       R"("sourceBranch":"","targetBranch":"","project":"Fallback","repo":"fallback",)"
       R"("url":"https://dev.azure.com/fabrikam/Fallback/_git/fallback/pullrequest/0"})"},
      {R"({"pullRequestId":"9","title":5,"status":null,"isDraft":"true","createdBy":"Ann","description":"",)"
       R"("sourceRefName":"refs/heads/","targetRefName":"refs/pull/9/merge","repository":{"name":"my repo","project":"P"}})",
       R"({"id":0,"title":"","status":"unknown","isDraft":false,"author":"unknown","description":"",)"
       R"("sourceBranch":"","targetBranch":"refs/pull/9/merge","project":"Fallback","repo":"my repo",)"
       R"("url":"https://dev.azure.com/fabrikam/Fallback/_git/my%20repo/pullrequest/0"})"},
      {R"({"pullRequestId":4,"isDraft":true,"sourceRefName":"refs/heads/feature/a/b","targetRefName":"main",)"
       R"("repository":{"name":"","project":{"name":"R&D"}}})",
       R"({"id":4,"title":"","status":"unknown","isDraft":true,"author":"unknown","description":"",)"
       R"("sourceBranch":"feature/a/b","targetBranch":"main","project":"R&D","repo":"",)"
       R"("url":"https://dev.azure.com/fabrikam/R%26D/_git//pullrequest/4"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(pr_to_json(pr_from_json(Json::parse(c.pr), kOrgUrl, "Fallback", "fallback"))), c.expected)
        << c.pr;
  }
  // The organization-wide lookup by id has no project or repository to fall back on.
  EXPECT_EQ(pr_from_json(Json::object(), kOrgUrl, "", "").url, "https://dev.azure.com/fabrikam//_git//pullrequest/0");
  // The two-argument writer fills an object it is given. The test checks that the writer's keys
  // start the object and that a key added afterwards comes last.
  Json embedded = Json::object();
  pr_to_json(pr_from_json(Json::object(), kOrgUrl, "", ""), embedded);
  embedded["extra"] = 1;
  EXPECT_EQ(embedded.begin().key(), "id");
  EXPECT_EQ(std::prev(embedded.end()).key(), "extra");
}

TEST(AdoRecordsTest, PipelineRuns) {
  struct Case {
    std::string build;
    std::string expected;
  };
  // The name is the definition's name, else "#" plus a string build number, else "#" plus the id
  // (7 is not a string, so "#42"). Status defaults to "unknown", and result, queue time and branch
  // become null when absent. The queue time loses its fraction, and a null build reads as id 0.
  const std::vector<Case> cases = {
      {R"({"id":42,"buildNumber":"20240101.3","status":"completed","result":"succeeded",)"
       R"("queueTime":"2024-01-01T10:00:00.1234567Z","sourceBranch":"refs/heads/main",)"
       R"("definition":{"id":1,"name":"CI"},"repository":{"name":"r"}})",
       R"({"id":42,"name":"CI","status":"completed","result":"succeeded","queuedAt":"2024-01-01T10:00:00Z",)"
       R"("sourceBranch":"refs/heads/main","url":"https://dev.azure.com/fabrikam/My%20Project/_build/results?buildId=42"})"},
      {R"({"id":42,"buildNumber":"20240101.3","definition":{"name":null},"result":null})",
       R"({"id":42,"name":"#20240101.3","status":"unknown","result":null,"queuedAt":null,"sourceBranch":null,)"
       R"("url":"https://dev.azure.com/fabrikam/My%20Project/_build/results?buildId=42"})"},
      {R"({"id":42,"buildNumber":7,"queueTime":"2024-01-01T10:00:00Z"})",
       R"({"id":42,"name":"#42","status":"unknown","result":null,"queuedAt":"2024-01-01T10:00:00Z","sourceBranch":null,)"
       R"("url":"https://dev.azure.com/fabrikam/My%20Project/_build/results?buildId=42"})"},
      {R"(null)",
       R"({"id":0,"name":"#0","status":"unknown","result":null,"queuedAt":null,"sourceBranch":null,)"
       R"("url":"https://dev.azure.com/fabrikam/My%20Project/_build/results?buildId=0"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(pipeline_run_to_json(run_from_json(Json::parse(c.build), kOrgUrl, "My Project"))), c.expected)
        << c.build;
  }
}

TEST(AdoRecordsTest, WebLinksLeaveOutNamesOfDots) {
  // A name "." or ".." would be a step out of the link: it is left out as an
  // absent one is, and the record keeps the name as given.
  auto item = work_item_from_json(Json::parse(R"({"id":3,"fields":{"System.TeamProject":".."}})"), kOrgUrl);
  // The record keeps ".." as the project, but the link gets an empty segment in its place.
  EXPECT_EQ(item.project, "..");
  EXPECT_EQ(item.url, "https://dev.azure.com/fabrikam//_workitems/edit/3");
  auto pr = pr_from_json(Json::parse(R"({"pullRequestId":4,"repository":{"name":"..","project":{"name":"."}}})"),
                         kOrgUrl, "P", "r");
  // The repository's own "." and ".." override the fallbacks "P" and "r", so the link does not
  // fall back to them either.
  EXPECT_EQ(std::pair(pr.project, pr.repo), std::pair(std::string("."), std::string("..")));
  EXPECT_EQ(pr.url, "https://dev.azure.com/fabrikam//_git//pullrequest/4");
  EXPECT_EQ(run_from_json(Json::parse(R"({"id":5})"), kOrgUrl, "..").url,
            "https://dev.azure.com/fabrikam//_build/results?buildId=5");
}

TEST(AdoRecordsTest, ReviewThreadFromServiceExample) {
  const Json answer =
      fixture_body("git/pullRequestThreads/GET__git_repositories__repositoryId__pullRequests__pullRequestId__threads.json");
  const Json* found = nullptr;
  for (const Json& thread : answer["value"]) {
    // Thread ids are compared as JSON values; the last thread with id 148 is the one tested.
    if (thread["id"] == 148) found = &thread;
  }
  ASSERT_NE(found, nullptr);
  const ReviewThread thread = thread_from_json(*found);
  EXPECT_EQ(thread.id, 148u);
  EXPECT_EQ(thread.status, "active");
  EXPECT_TRUE(thread.unresolved);
  EXPECT_EQ(thread.location, (CommentPosition{"/new_feature.cpp", 5}));
  ASSERT_EQ(thread.comments.size(), 2u);
  // The author's id is kept on the record for later matching but is not part of the written
  // comment.
  EXPECT_EQ(thread.comments[0].author_id, "d6245f20-2af8-44f4-9451-8107cb2767db");
  EXPECT_EQ(compact(thread_comment_to_json(thread.comments[0])),
            R"({"id":1,"author":"Normal Paulk","publishedAt":"2016-11-01T16:30:50Z",)"
            R"("text":"Should we add a comment about what this value means?","kind":"text"})");
  // A deleted comment has no content.
  EXPECT_EQ(compact(thread_comment_to_json(thread.comments[1])),
            R"({"id":2,"author":"Normal Paulk","publishedAt":"2016-11-01T16:30:51Z","text":"","kind":"text"})");
}

TEST(AdoRecordsTest, ReviewThreadFromOddInputs) {
  auto read = [](const char* text) { return thread_from_json(Json::parse(text)); };
  EXPECT_EQ(read(R"({"threadContext":{"filePath":"a.cs","leftFileStart":{"line":5}}})").location,
            (CommentPosition{"a.cs", 5}));
  // The right start's line is the string "3", which counts as absent, so the left start's 4 is
  // used.
  EXPECT_EQ(read(R"({"threadContext":{"filePath":"a.cs","rightFileStart":{"line":"3"},"leftFileStart":{"line":4}}})")
                .location,
            (CommentPosition{"a.cs", 4}));
  EXPECT_EQ(read(R"({"threadContext":{"rightFileStart":{"line":9}}})").location, (CommentPosition{"", 9}));
  EXPECT_EQ(read(R"({"threadContext":{"filePath":"a.cs"}})").location, std::nullopt);
  // A line of 1.5 is not an integer, so there is no location at all.
  EXPECT_EQ(read(R"({"threadContext":{"filePath":"a.cs","rightFileStart":{"line":1.5}}})").location, std::nullopt);

  // The status text is matched exactly: "Active" does not count as unresolved, while "pending"
  // does.
  EXPECT_FALSE(read(R"({"status":"Active"})").unresolved);
  EXPECT_TRUE(read(R"({"status":"pending"})").unresolved);
  // A string id reads as 0 and a numeric status as "unknown". Comments given as an object instead
  // of an array yield none.
  const ReviewThread empty = read(R"({"id":"3","status":4,"comments":{"0":{}}})");
  EXPECT_EQ(empty, (ReviewThread{0, "unknown", false, std::nullopt, {}}));

  // Every array entry yields a comment, even the bare 3, which becomes a default one. A numeric
  // display name or author id gives no author, and null content gives empty text.
  const ReviewThread odd = read(R"({"comments":[{"author":{"displayName":5,"id":7},"content":null}, 3]})");
  ASSERT_EQ(odd.comments.size(), 2u);
  EXPECT_EQ(compact(thread_comment_to_json(odd.comments[0])),
            R"({"id":0,"author":null,"publishedAt":null,"text":"","kind":"text"})");
  EXPECT_EQ(odd.comments[0].author_id, std::nullopt);
  EXPECT_EQ(odd.comments[1], ThreadComment{});
}

TEST(AdoRecordsTest, SummariesAndPositions) {
  Json out = Json::object();
  // Writing no position still adds the key, with null.
  comment_position_to_json(std::nullopt, out);
  EXPECT_EQ(compact(out), R"({"location":null})");
  out = Json::object();
  // An empty summary list is written as an empty array, not left out.
  thread_summaries_to_json({}, out);
  EXPECT_EQ(compact(out), R"({"threads":[]})");
}

}  // namespace
}  // namespace zelk
