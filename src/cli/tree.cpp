#include "cli/tree.hpp"

namespace zelk::cli {

Command cli_command() {
  Command root("zelk");
  root.group("Cli", {});
  root.next_help_heading("Everywhere");
  root.group("Global", {"org", "project", "repo", "json", "jq", "no_color", "no_input"});
  root.arg(Arg::option("org").global().help("Organization (default: the git remote's, or $ZELK_ORG)"))
      .arg(Arg::option("project").global().help("Project (default: the git remote's, or $ZELK_PROJECT)"))
      .arg(Arg::option("repo").global().help("Repository (default: the git remote's)"))
      .arg(Arg::flag("json").global().help("Print the result as JSON"))
      .arg(Arg::option("jq").value_name("EXPRESSION").global().help(
          "Print the result as JSON, filtered through a jq expression"))
      .arg(Arg::flag("no_color").global().help("No colors (also $NO_COLOR)"))
      .arg(Arg::flag("no_input").global().help("Never prompt (also without a terminal, or with $ZELK_NO_INPUT)"));
  root = add_commands(std::move(root));
  root.version(kVersion)
      .about("Azure DevOps from the terminal — work items, pull requests and pipelines for the repo you are in.")
      .subcommand_required()
      .help_when_no_args()
      .no_help_subcommand()
      .help_width(100);
  return root;
}

namespace {

Command group_command(std::string name) {
  Command command(std::move(name));
  command.subcommand_required().help_when_no_args();
  return command;
}

}  // namespace

Command add_commands(Command root) {
  root.subcommand(Command("status").about(
      "The branch you're on: its PR, work items, latest pipeline runs and review threads"));
  root.subcommand(Command("link").about(
      "Record that the current branch is for these work items, so `zelk pr create` links them"));
  root.subcommand(Command("unlink").about("Remove work items from the current branch"));
  root.subcommand(Command("list").about("Local branches linked to work items, most recently active first"));
  root.subcommand(Command("summarize").about(
      "Catch up on a branch or PR: its tickets, commits and diff since it diverged"));
  root.subcommand(Command("view").about("A work item or pull request, from its id or link"));
  root.subcommand(group_command("wi").about("Work items").subcommand(create_args(
      Command("create")
          .about("File a work item")
          .group("Create", {"kind"})
          .arg(Arg::option("kind").long_name("type").value_name("TYPE").default_value("Task").help(
              "Work item type")))));
  root.subcommand(create_args(Command("bug").about("File a Bug: `zelk wi create --type Bug`").group("Bug", {})));
  root.subcommand(pr_commands(group_command("pr")).about("Pull requests"));
  root.subcommand(group_command("pipeline").about("Pipeline runs"));
  root.subcommand(Command("api").about("Any Azure DevOps REST call, signed in"));
  root.subcommand(group_command("auth").about("Your Azure sign-in — `az login`, once"));
  root.subcommand(group_command("daemon").about(
      "The background process that holds your token (started on first use)"));
  root.subcommand(Command("instructions").about(
      "Teach coding agents (Copilot, Windsurf/Devin, Cursor, Codex) to use zelk"));
  root.subcommand(Command("rpc").about(
      "Serve every command as JSON-RPC over stdin/stdout, for other tools (method list: rpc.methods)"));
  root.subcommand(Command("mcp").about("Serve zelk as an MCP server over stdio, for AI agents"));
  root.subcommand(Command("completion").about("Shell completion script (e.g. `source <(zelk completion bash)`)"));
  root.subcommand(Command("__complete").about("Used by the completion scripts").hidden());
  return root;
}

namespace {

Arg pr_arg() { return Arg::positional("pr").value_name("PR").required().help("PR id or link"); }

Arg pr_id_or_url() {
  return Arg::positional("id_or_url").help("PR id or link (default: the current branch's active PR)");
}

}  // namespace

Command pr_commands(Command pr) {
  pr.subcommand(Command("create")
                    .about("Open a PR from the current branch, linking its work items")
                    .group("Create", {"title", "body", "target", "draft", "work_items", "web"})
                    .arg(Arg::option("title").help("Title (default: the last commit's subject; '-' reads stdin)"))
                    .arg(Arg::option("body").value_name("TEXT").help(
                        "Description ('-' reads stdin; `![alt](shot.png)` uploads that file)"))
                    .arg(Arg::option("target").value_name("BRANCH").help(
                        "Branch to merge into (default: the repo's default branch)"))
                    .arg(Arg::flag("draft").help("Open as a draft"))
                    .arg(Arg::option("work_items").value_name("IDS").list().help(
                        "Work items to link (default: the ones `zelk link` recorded for this branch)"))
                    .arg(Arg::flag("web").short_name('w').help("Open the new PR in the browser")));
  pr.subcommand(Command("list")
                    .about("The pull requests you opened in this project, each with its check and open threads")
                    .group("List", {"state", "web"})
                    .arg(Arg::option("state")
                             .possible_values({"active", "completed", "abandoned", "all"})
                             .default_value("active")
                             .help("Which ones"))
                    .arg(Arg::flag("web").short_name('w').help(
                        "Open your pull requests in the browser (every project's)")));
  pr.subcommand(Command("view")
                    .about("A PR with its work items and review threads (default: the current branch's)")
                    .group("View", {"id_or_url", "full", "web"})
                    .arg(pr_id_or_url())
                    .arg(Arg::flag("full").help("Show whole comments"))
                    .arg(Arg::flag("web").short_name('w').help("Open it in the browser")));
  pr.subcommand(Command("edit")
                    .about("Change a PR's title or description (default: the current branch's)")
                    .group("Edit", {"id_or_url", "title", "body"})
                    .arg(pr_id_or_url())
                    .arg(Arg::option("title").help("New title ('-' reads stdin)"))
                    .arg(Arg::option("body").value_name("TEXT").help(
                        "New description ('-' reads stdin; `![alt](shot.png)` uploads that file)")));
  pr.subcommand(Command("comment")
                    .about("Start a review thread")
                    .group("Comment", {"pr", "text"})
                    .arg(pr_arg())
                    .arg(Arg::positional("text").help("The comment ('-' or nothing reads stdin)")));
  pr.subcommand(Command("thread")
                    .about("Every comment in one review thread")
                    .group("ThreadArgs", {"pr", "thread"})
                    .arg(pr_arg())
                    .arg(Arg::positional("thread").required().help(
                        "Thread id, as `zelk status` and `zelk pr view` list it")));
  pr.subcommand(Command("reply")
                    .about("Reply in a review thread")
                    .group("Reply", {"pr", "thread", "text", "resolve"})
                    .arg(pr_arg())
                    .arg(Arg::positional("thread").required().help("Thread id"))
                    .arg(Arg::positional("text").help("The reply ('-' or nothing reads stdin)"))
                    .arg(Arg::option("resolve")
                             .value_name("STATUS")
                             .bare_value("resolved")
                             .help("Also set the thread's status (default: resolved)")));
  pr.subcommand(Command("amend")
                    .about("Rewrite your last comment in a review thread")
                    .group("Amend", {"pr", "thread", "text"})
                    .arg(pr_arg())
                    .arg(Arg::positional("thread").required().help("Thread id"))
                    .arg(Arg::positional("text").help(
                        "The comment as it should now read ('-' or nothing reads stdin)")));
  pr.subcommand(Command("resolve")
                    .about("Set a review thread's status (default: resolved)")
                    .group("Resolve", {"pr", "thread", "status"})
                    .arg(pr_arg())
                    .arg(Arg::positional("thread").required().help("Thread id"))
                    .arg(Arg::positional("status").default_value("resolved").help(
                        "resolved, active, wontfix, closed or pending")));
  return pr;
}

Command create_args(Command command) {
  command.group("CreateArgs", {"title", "body", "parent", "assignee", "at", "link", "web"})
      .arg(Arg::positional("title").help("The title ('-' or nothing reads stdin)"))
      .arg(Arg::option("body").value_name("TEXT").help("Description ('-' reads stdin)"))
      .arg(Arg::option("parent").value_name("ID").help("Make it a child of this work item"))
      .arg(Arg::option("assignee").value_name("USER").help("Assign it (\"me\" for yourself)"))
      .arg(Arg::option("at").value_name("FILE:LINE").help("Add a \"Found in:\" link to this line at HEAD"))
      .arg(Arg::flag("link").help("Also link it to the current branch"))
      .arg(Arg::flag("web").short_name('w').help("Open the new work item in the browser"));
  command.group("PlaceArgs", {"team", "area", "iteration", "like"})
      .arg(Arg::option("team").help(
          "The team whose area and current sprint it goes in (default: remembered for this repo)"))
      .arg(Arg::option("area").value_name("PATH").help("Area path, instead of the team's"))
      .arg(Arg::option("iteration").value_name("PATH").help("Iteration path, instead of the team's current sprint"))
      .arg(Arg::option("like")
               .value_name("ID")
               .conflicts_with({"team", "area", "iteration"})
               .help("Copy area and iteration from this work item instead"));
  return command;
}

}  // namespace zelk::cli
