/*
 * Runs the work item create command end to end against a fake backend. WiCreateTest adds standing
 * routes for connection data and for creating items: each create request is answered with a
 * fixture item that carries the sent fields and a rising id, and that item is added to the store.
 * The tests read back the recorded requests, mostly the JSON-patch document of the latest create,
 * along with the command's text and JSON output. The cases cover which description field a type
 * gets, found-in links at the repo's HEAD, resolving "me" as assignee, standard input, branch
 * linking, team warnings and passing on service errors.
 */
#include "commands/dispatch.hpp"
#include "commands/wi.hpp"
#include "url/url.hpp"
#include "wi_env.hpp"

#include <gtest/gtest.h>

namespace zelk {
namespace {

using testing::fixture_body;
using testing::WiEnvTest;

// The work item type follows the "$", percent-encoded, before the "?api-version" query.
const std::string kCreateBase = "https://dev.azure.com/fabrikam/Fabrikam%20Web/_apis/wit/workitems/$";
const std::string kConnectionData = "https://dev.azure.com/fabrikam/_apis/connectionData?api-version=7.1-preview";

class WiCreateTest : public WiEnvTest {
 protected:
  void SetUp() override {
    WiEnvTest::SetUp();
    serve_creates();
  }

  // The service's connection data and its creating of work items: standing
  // routes that the tests of refused input never reach.
  void serve_creates() {
    backend_->route("GET", kConnectionData, [this](const Request&) -> Result<Response> {
      return Response{200, "application/json", dump_json(connection_data_)};
    }).may_stay_unused();
    backend_->route("POST", kCreateBase + "*", [this](const Request& request) -> Result<Response> {
      // The service's answer to a create: the fixture's item with the fields that were sent.
      Json item = fixture_body("wit/workItems/POST__wit_workitems_create.json");
      // Ids start at next_id_ and rise by one per create, so a second create in one test gets
      // #502.
      item["id"] = next_id_++;
      // The type is the decoded text between the base and the "?". A lower-case "bug" is echoed as
      // "Bug", and other types come back as sent.
      const std::string type = url::percent_decode(
          request.url.substr(kCreateBase.size(), request.url.find('?') - kCreateBase.size()));
      item["fields"]["System.WorkItemType"] = type == "bug" ? "Bug" : type;
      item["fields"]["System.TeamProject"] = "Fabrikam Web";
      // Every "/fields/…" operation is copied onto the item under its field name (8 is the length
      // of "/fields/"); relation operations are not copied.
      for (const auto& op : Json::parse(*request.body)) {
        const std::string path = op["path"];
        if (path.starts_with("/fields/")) item["fields"][path.substr(8)] = op["value"];
      }
      // Stored so that later reads find the new item, as the detached-HEAD case checks.
      add_item(item);
      return Response{200, "application/json", dump_json(item)};
    }).may_stay_unused();
  }

  Result<CommandOutput> create(const std::string& type, cli::CreateArgs args, std::optional<AppContext> ctx = {}) {
    // Without a given context, the fixture's default context is used.
    return run_command(cli::WiCommand{cli::wi::Create{type, std::move(args)}}, ctx ? *ctx : context());
  }
  // The JSON-patch document of the latest create request.
  Json sent_document() const {
    Json document;
    for (const auto& r : requests()) {
      if (r.url.starts_with(kCreateBase)) document = Json::parse(*r.body);
    }
    return document;
  }
  // The first 40 characters hold the commit id without git's trailing newline.
  std::string head() { return git(repo_, {"rev-parse", "HEAD"}).substr(0, 40); }

  // Area and iteration are both given, so create needs no team or iteration lookup.
  static cli::CreateArgs placed(std::string title) {
    cli::CreateArgs args;
    args.title = std::move(title);
    args.place.area = "Fabrikam Web\\Site";
    args.place.iteration = "Fabrikam Web\\Sprint 3";
    return args;
  }

  std::uint64_t next_id_ = 501;
  // "me" resolves from the Account property, or from the display name when that is missing, as the
  // Assignees cases show.
  Json connection_data_ = Json::parse(R"({"authenticatedUser":{"id":"d291b0c4","providerDisplayName":"Jamal Hartnett",
      "properties":{"Account":{"$type":"System.String","$value":"jamal@fabrikam.com"}}},"instanceId":"x"})");
};

TEST_F(WiCreateTest, BugWithEverything) {
  // The title goes out raw. The body becomes HTML, with line breaks as "<br>" and angle brackets
  // escaped, and for a bug it goes to ReproSteps. The parent "#7" becomes a Hierarchy-Reverse
  // relation to the item's organisation-level API URL. The operations come in this order: title,
  // area, iteration, description, assignee, relation.
  auto args = placed("Login <fails> & crashes");
  args.body = "Steps:\r\n1. open\n2. <click>";
  args.assignee = "alice@fabrikam.com";
  args.parent = "#7";
  auto out = run_command(cli::Bug{args}, context());
  ASSERT_TRUE(out) << out.error().message;

  const Request create = requests().back();
  EXPECT_EQ(create.url, kCreateBase + "Bug?api-version=7.1");
  EXPECT_EQ(create.method, HttpMethod::POST);
  EXPECT_EQ(create.content_type, "application/json-patch+json");
  EXPECT_EQ(*create.body,
            R"([{"op":"add","path":"/fields/System.Title","value":"Login <fails> & crashes"},)"
            R"({"op":"add","path":"/fields/System.AreaPath","value":"Fabrikam Web\\Site"},)"
            R"({"op":"add","path":"/fields/System.IterationPath","value":"Fabrikam Web\\Sprint 3"},)"
            R"({"op":"add","path":"/fields/Microsoft.VSTS.TCM.ReproSteps","value":"Steps:<br>1. open<br>2. &lt;click&gt;"},)"
            R"({"op":"add","path":"/fields/System.AssignedTo","value":"alice@fabrikam.com"},)"
            R"({"op":"add","path":"/relations/-","value":{"rel":"System.LinkTypes.Hierarchy-Reverse",)"
            R"("url":"https://dev.azure.com/fabrikam/_apis/wit/workItems/7"}}])");
  // Placement given in full: nothing else was asked.
  EXPECT_EQ(requests().size(), 1u);

  EXPECT_EQ(out->text,
            "Created Bug #501 Login <fails> & crashes\n"
            "  https://dev.azure.com/fabrikam/Fabrikam%20Web/_workitems/edit/501\n"
            "  Fabrikam Web\\Site · Fabrikam Web\\Sprint 3");
  const Json& json = *out->json;
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // The JSON keys come in this fixed order. team and linked are null here because no team was
  // looked up and no branch was linked, and url is unset because web wasn't asked for.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "type", "state", "project", "assignedTo", "areaPath",
                                            "iterationPath", "parentId", "body", "url", "team", "warnings",
                                            "linked"}));
  EXPECT_EQ(json["id"], 501);
  EXPECT_EQ(json["assignedTo"], "alice@fabrikam.com");
  EXPECT_TRUE(json["team"].is_null());
  EXPECT_EQ(json["warnings"], Json::array());
  EXPECT_TRUE(json["linked"].is_null());
  EXPECT_FALSE(out->url);
}

TEST_F(WiCreateTest, TheDescriptionFieldFollowsTheType) {
  struct Case {
    std::string type;
    std::string path_type;
    std::string field;
  };
  // ReproSteps is used for "bug" in any case but not for "Bugs"; every other type gets
  // System.Description. The type goes into the URL encoded but otherwise as typed.
  const Case cases[] = {
      {"bug", "bug", "Microsoft.VSTS.TCM.ReproSteps"},
      {"BUG", "BUG", "Microsoft.VSTS.TCM.ReproSteps"},
      {"Task", "Task", "System.Description"},
      {"User Story", "User%20Story", "System.Description"},
      {"Bugs", "Bugs", "System.Description"},
  };
  for (const auto& c : cases) {
    auto args = placed("T");
    args.body = "b";
    ASSERT_TRUE(create(c.type, args)) << c.type;
    EXPECT_EQ(requests().back().url, kCreateBase + c.path_type + "?api-version=7.1");
    EXPECT_EQ(sent_document().size(), 4u);
    EXPECT_EQ(requests().back().body->find("/fields/" + c.field) != std::string::npos, true) << c.type;
  }
  // No body and no --at: no description at all.
  backend_ = std::make_shared<testing::FakeBackend>();
  serve_item_store();
  serve_creates();
  ASSERT_TRUE(create("Task", placed("T")));
  EXPECT_EQ(dump_json(sent_document()),
            R"([{"op":"add","path":"/fields/System.Title","value":"T"},)"
            R"({"op":"add","path":"/fields/System.AreaPath","value":"Fabrikam Web\\Site"},)"
            R"({"op":"add","path":"/fields/System.IterationPath","value":"Fabrikam Web\\Sprint 3"}])");
}

TEST_F(WiCreateTest, FoundInLinks) {
  const std::string commit = head();
  const std::string base = "https://dev.azure.com/fabrikam/Fabrikam%20Web/_git/web?path=";
  struct Case {
    std::string at;
    std::string query;
  };
  // The path gets one leading "/", is form-encoded, and is pinned to version "GC"+HEAD. A ":N"
  // suffix made of digits (with an optional "+") that fits 64 bits adds lines N to N+1, and ":0"
  // counts. The largest value gives lineEnd 18446744073709551616, so the end never wraps. One past
  // that, or any other suffix, stays part of the path.
  const Case cases[] = {
      {"docs/setup.md:42",
       "%2Fdocs%2Fsetup.md&version=GC" + commit + "&line=42&lineEnd=43&lineStartColumn=1&lineEndColumn=1"},
      {"docs/setup.md", "%2Fdocs%2Fsetup.md&version=GC" + commit},
      {"docs/setup.md:0", "%2Fdocs%2Fsetup.md&version=GC" + commit + "&line=0&lineEnd=1&lineStartColumn=1&lineEndColumn=1"},
      {"a.txt:x", "%2Fa.txt%3Ax&version=GC" + commit},
      {"a.txt:", "%2Fa.txt%3A&version=GC" + commit},
      {"a.txt:+", "%2Fa.txt%3A%2B&version=GC" + commit},
      {"a.txt:-3", "%2Fa.txt%3A-3&version=GC" + commit},
      {"C:\\work\\a.txt:7", "%2FC%3A%5Cwork%5Ca.txt&version=GC" + commit + "&line=7&lineEnd=8&lineStartColumn=1&lineEndColumn=1"},
      {"C:\\repo\\notes.txt", "%2FC%3A%5Crepo%5Cnotes.txt&version=GC" + commit},
      {"//abs/my file.md:+9", "%2Fabs%2Fmy+file.md&version=GC" + commit + "&line=9&lineEnd=10&lineStartColumn=1&lineEndColumn=1"},
      {"x:18446744073709551615", "%2Fx&version=GC" + commit +
                                     "&line=18446744073709551615&lineEnd=18446744073709551616&lineStartColumn=1&lineEndColumn=1"},
      {"x:18446744073709551616", "%2Fx%3A18446744073709551616&version=GC" + commit},
  };
  for (const auto& c : cases) {
    auto html = found_in_link(context(), c.at);
    ASSERT_TRUE(html) << c.at << ": " << html.error().message;
    std::string href = base + c.query;
    std::string escaped;
    // In the HTML, "&" is escaped both inside href and in the link text.
    for (char ch : href) escaped += ch == '&' ? std::string("&amp;") : std::string(1, ch);
    EXPECT_EQ(*html, "Found in: <a href=\"" + escaped + "\">" + escaped + "</a>") << c.at;
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(WiCreateTest, BodyAndFoundInTogether) {
  auto args = placed("T");
  args.body = "See <below>";
  args.at = "src/app.cpp:3";
  ASSERT_TRUE(create("Task", args));
  // The description is the escaped body, a blank line, and then the found-in link; without a body
  // it is just the link.
  const std::string description = sent_document()[3]["value"];
  EXPECT_EQ(sent_document()[3]["path"], "/fields/System.Description");
  EXPECT_TRUE(description.starts_with("See &lt;below&gt;<br><br>Found in: <a href=\"https://dev.azure.com/fabrikam/"))
      << description;

  args.body.reset();
  ASSERT_TRUE(create("Task", args));
  EXPECT_TRUE(sent_document()[3]["value"].get<std::string>().starts_with("Found in: <a href="));
}

TEST_F(WiCreateTest, FoundInNeedsARepository) {
  // Org and project are given, but a cwd outside any repo still fails before any request is sent.
  auto ctx = context();
  ctx.cwd = make_dir("plain");
  ctx.org = "fabrikam";
  ctx.project = "Fabrikam Web";
  auto args = placed("T");
  args.at = "a.txt:1";
  auto out = create("Task", args, ctx);
  EXPECT_EQ(out.error(), make_error(ErrorKind::user, "`zelk wi create --at` needs a repo.",
                                    {"Run it inside a repo cloned from Azure Repos, or pass --repo."}));
  EXPECT_TRUE(requests().empty());
}

TEST_F(WiCreateTest, Assignees) {
  struct Case {
    std::string assignee;
    Json connection;
    std::optional<std::string> sent;
  };
  const Json nobody = Json::parse(R"({"authenticatedUser":{"id":"x","properties":{}}})");
  const Json display = Json::parse(R"({"authenticatedUser":{"providerDisplayName":"Jamal Hartnett"}})");
  // "me" and "@me" in any case resolve to the Account value, otherwise to the display name,
  // otherwise to no assignee operation at all. Other "@" names are sent as typed.
  const Case cases[] = {
      {"me", connection_data_, "jamal@fabrikam.com"},
      {"@Me", connection_data_, "jamal@fabrikam.com"},
      {"ME", connection_data_, "jamal@fabrikam.com"},
      {"me", display, "Jamal Hartnett"},
      {"me", nobody, std::nullopt},
      {"@alice", nobody, "@alice"},
  };
  for (const auto& c : cases) {
    connection_data_ = c.connection;
    auto args = placed("T");
    args.assignee = c.assignee;
    ASSERT_TRUE(create("Task", args)) << c.assignee;
    const Json doc = sent_document();
    if (c.sent) {
      ASSERT_EQ(doc.size(), 4u) << c.assignee;
      Json expected = Json::parse(R"({"op":"add","path":"/fields/System.AssignedTo"})");
      expected["value"] = *c.sent;
      EXPECT_EQ(doc[3], expected) << c.assignee;
    } else {
      EXPECT_EQ(doc.size(), 3u);
    }
    // Each round gets a fresh backend, so sent_document and the connection data apply only to that
    // round.
    backend_ = std::make_shared<testing::FakeBackend>();
    serve_item_store();
    serve_creates();
  }
}

TEST_F(WiCreateTest, BadParentsAndStdin) {
  // Ids that parse_id rejects are refused before any request is sent.
  for (std::string parent : {"0", "abc", "#"}) {
    auto args = placed("T");
    args.parent = parent;
    EXPECT_EQ(create("Task", args).error(),
              make_error(ErrorKind::user, "--parent \"" + parent + "\" isn't a work item id."));
  }
  EXPECT_TRUE(requests().empty());

  // Standard input is read once: the title takes it, the body then finds it used up.
  int reads = 0;
  std::vector<std::string> labels;
  auto ctx = context();
  // Records each label asked for and gives text only on the first call.
  ctx.read_stdin = [&](const std::string& label) -> Result<std::string> {
    labels.push_back(label);
    if (reads++ == 0) return std::string("From stdin");
    return fail(ErrorKind::user, "No " + label + " given — stdin was empty.", {"Pipe it in, e.g. … - <<'EOF'"});
  };
  auto args = placed("-");
  args.body = "-";
  auto out = create("Task", args, ctx);
  EXPECT_EQ(out.error().message, "No body given — stdin was empty.");
  EXPECT_EQ(labels, (std::vector<std::string>{"title", "body"}));

  reads = 0;
  // With no title given at all, the title is read from standard input too.
  args.title.reset();
  args.body = "text";
  out = create("Task", args, ctx);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(sent_document()[0]["value"], "From stdin");

  // The servers' reader refuses.
  args.title = "-";
  EXPECT_EQ(create("Task", args).error(), make_error(ErrorKind::user, "No title given — pass it as a param."));
}

TEST_F(WiCreateTest, LinkWebTeamAndWarnings) {
  checkout("feature/login");
  const std::string teams = "https://dev.azure.com/fabrikam/_apis/projects/Fabrikam%20Web/teams?%24top=1000&api-version=7.1";
  // The one team has no current iteration, so create falls back to the project's root iteration
  // and warns in both the text and the JSON.
  backend_->route("GET", teams, Json::parse(R"({"value":[{"name":"Web"}],"count":1})"));
  backend_->route("GET", "https://dev.azure.com/fabrikam/Fabrikam%20Web/Web/_apis/work/teamsettings/iterations",
                  Json::parse(R"({"count":0,"value":[]})"));
  cli::CreateArgs args;
  args.title = "T";
  args.place.area = "Fabrikam Web\\Site";
  args.link = true;
  args.web = true;
  auto ctx = context();
  ctx.color = true;
  auto out = create("Task", args, ctx);
  ASSERT_TRUE(out) << out.error().message;
  // --link stores the new id in the branch's git config, one id per line.
  EXPECT_EQ(config("branch.feature/login.zelk-workitems"), "501\n");
  EXPECT_EQ(out->url, "https://dev.azure.com/fabrikam/Fabrikam%20Web/_workitems/edit/501");
  EXPECT_EQ(out->created, "Task #501");
  // With colour on, "Created" is green, the id bold, the URL dim and the warning yellow.
  EXPECT_EQ(out->text,
            "\x1b[32mCreated\x1b[0m Task \x1b[1m#501\x1b[0m T\n"
            "\x1b[2m  https://dev.azure.com/fabrikam/Fabrikam%20Web/_workitems/edit/501\x1b[0m\n"
            "  Fabrikam Web\\Site · Fabrikam Web\n"
            "  Linked to feature/login\n"
            "\x1b[33m  Warning: Team \"Web\" has no current sprint; using the project's root iteration.\x1b[0m");
  EXPECT_EQ((*out->json)["team"], "Web");
  EXPECT_EQ((*out->json)["linked"], "feature/login");
  EXPECT_EQ((*out->json)["warnings"],
            Json::array({"Team \"Web\" has no current sprint; using the project's root iteration."}));

  // Detached: the work item is made, then the link fails the command; the
  // error names the new work item so that it is not filed twice.
  git(repo_, {"checkout", "-q", "--detach"});
  out = create("Task", args);
  EXPECT_EQ(out.error(),
            make_error(ErrorKind::user, "Not on a branch (detached HEAD?).",
                       {"Created Task #502 anyway: https://dev.azure.com/fabrikam/Fabrikam%20Web/_workitems/edit/502"}));
  EXPECT_TRUE(items_.contains(502));
}

TEST_F(WiCreateTest, BugAndTypeBugReachTheSameBody) {
  auto args = placed("T");
  args.body = "b";
  auto bug = run_command(cli::Bug{args}, context());
  // Reset so that both creates get #501 and their full outputs can be compared.
  next_id_ = 501;
  auto typed = create("Bug", args);
  ASSERT_TRUE(bug && typed);
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].url, sent[1].url);
  EXPECT_EQ(sent[0].body, sent[1].body);
  EXPECT_EQ(bug->text, typed->text);
}

TEST_F(WiCreateTest, CreateFailuresPass) {
  // A 400 answer becomes an external error whose message keeps the service's own text.
  backend_->route_in_turn(
      "POST", kCreateBase + "Nonsense",
      {testing::FakeBackend::reply(
          400, R"({"message":"TF401326: Invalid field status 'InvalidType' for field 'System.WorkItemType'."})")});
  auto out = create("Nonsense", placed("T"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::external);
  EXPECT_NE(out.error().message.find("TF401326"), std::string::npos);
}

}  // namespace
}  // namespace zelk
