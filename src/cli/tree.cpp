/*
 * Builds zelk's command tree by value. cli_command makes the root and its global options, then
 * hands the root to add_commands. add_commands attaches each top-level command, using pr_commands
 * for the pr group and create_args for the arguments shared by `wi create` and `bug`. cli_command
 * then sets the root's version, about text and help behaviour. Every builder takes a Command by
 * value and returns it, so a caller must keep the returned Command, not the one it passed in. Each
 * group call lists the ids of the arguments declared on that command; the Api group's ids are the
 * fields api.cpp reads from cli::Api.
 */
#include "cli/tree.hpp"

namespace zelk::cli {

// The order of steps matters: the global options go on the root first, then add_commands fills in
// the subcommands, and only the finished root gets its version, about text and help settings.
Command cli_command() {
  Command root("zelk");
  root.group("Cli", {});
  // Called before the global arguments are added, so the heading is already in effect when they
  // are declared below it.
  root.next_help_heading("Everywhere");
  // The Global group lists the ids of the seven options declared just below; a new global option
  // needs its id here as well as its own arg call.
  root.group("Global", {"org", "project", "repo", "json", "jq", "no_color", "no_input"});
  // Each of these options is marked global rather than declared on the subcommands. The ids use
  // underscores (no_color, no_input), and these ids are what the group lists.
  root.arg(Arg::option("org").global().help("Organization (default: the git remote's, or $ZELK_ORG)"))
      .arg(Arg::option("project").global().help("Project (default: the git remote's, or $ZELK_PROJECT)"))
      .arg(Arg::option("repo").global().help("Repository (default: the git remote's)"))
      .arg(Arg::flag("json").global().help("Print the result as JSON"))
      .arg(Arg::option("jq").value_name("EXPRESSION").global().help(
          "Print the result as JSON, filtered through a jq expression"))
      .arg(Arg::flag("no_color").global().help("No colors (also $NO_COLOR)"))
      .arg(Arg::flag("no_input").global().help("Never prompt (also without a terminal, or with $ZELK_NO_INPUT)"));
  // add_commands takes the root by value and returns the filled-in copy, so the result must be
  // assigned back. Without the assignment, every subcommand would be added to a moved-from
  // temporary and lost.
  root = add_commands(std::move(root));
  // Chained on the finished root. help_when_no_args shows help for a bare `zelk`, and the help
  // text is laid out at 100 columns.
  root.version(kVersion)
      .about("Azure DevOps from the terminal — work items, pull requests and pipelines for the repo you are in.")
      .subcommand_required()
      .help_when_no_args()
      .no_help_subcommand()
      .help_width(100);
  return root;
}

namespace {

// Starts a command that only holds others (wi, pr, pipeline, auth, daemon): it requires a
// subcommand and shows its help when nothing follows its name.
Command group_command(std::string name) {
  Command command(std::move(name));
  command.subcommand_required().help_when_no_args();
  return command;
}

}  // namespace

// Each leaf command declares a group named after it that lists its argument ids. A command without
// arguments declares an empty group (list) or none at all (auth status, the daemon commands, rpc,
// mcp).
Command add_commands(Command root) {
  root.subcommand(Command("status")
                      .about("The branch you're on: its PR, work items, latest pipeline runs and review threads")
                      .group("Status", {"web"})
                      .arg(Arg::flag("web").short_name('w').help("Open the branch's PR in the browser")));
  // ids is both a list and required, so `zelk link` with no ids fails while parsing.
  root.subcommand(Command("link")
                      .about("Record that the current branch is for these work items, so `zelk pr create` links them")
                      .group("Link", {"ids"})
                      .arg(Arg::positional("ids").list().required().help("Work item ids")));
  // Here ids is optional, unlike in link, so `zelk unlink --all` parses on its own. Nothing in the
  // tree makes --all and ids exclusive.
  root.subcommand(Command("unlink")
                      .about("Remove work items from the current branch")
                      .group("Unlink", {"ids", "all"})
                      .arg(Arg::positional("ids").list().help("Work item ids"))
                      .arg(Arg::flag("all").help("Remove all of them")));
  root.subcommand(Command("list")
                      .about("Local branches linked to work items, most recently active first")
                      .group("List", {}));
  // target is optional and --base has no default value in the tree; the help text describes the
  // fallbacks. --files takes a list of paths.
  root.subcommand(
      Command("summarize")
          .about("Catch up on a branch or PR: its tickets, commits and diff since it diverged")
          .group("Summarize", {"target", "base", "full", "files"})
          .arg(Arg::positional("target").help("Branch name, PR id or PR link (default: the current branch)"))
          .arg(Arg::option("base").value_name("BRANCH").help(
              "Compare against this (default: the PR's target, else the repo's default branch)"))
          .arg(Arg::flag("full").help("Full commit messages and the whole diff"))
          .arg(Arg::option("files").value_name("PATHS").list().help("The actual diff, for just these paths")));
  // The top-level view accepts an id or link of either kind. Its group is named ViewAny, while wi
  // view and pr view both name theirs View with the same three ids.
  root.subcommand(Command("view")
                      .about("A work item or pull request, from its id or link")
                      .group("ViewAny", {"id_or_url", "full", "web"})
                      .arg(Arg::positional("id_or_url").required().help("Work item or PR id, or a link to either"))
                      .arg(Arg::flag("full").help("Nothing truncated"))
                      .arg(Arg::flag("web").short_name('w').help("Open it in the browser")));

  // The grouping command is kept in a local, given its about text and filled with subcommands,
  // then moved into root; wi must not be used after that move.
  Command wi = group_command("wi");
  wi.about("Work items");
  wi.subcommand(Command("view")
                    .about("A work item with its parent and children")
                    .group("View", {"id_or_url", "full", "web"})
                    .arg(Arg::positional("id_or_url").required().help("Work item id or link"))
                    .arg(Arg::flag("full").help("Show the description in full"))
                    .arg(Arg::flag("web").short_name('w').help("Open it in the browser")));
  // The option's id stays kind while long_name spells it --type on the command line, so the group
  // and the parse result use kind.
  wi.subcommand(Command("search")
                    .about("Work items in this project by title, state, type, assignee or tag")
                    .group("Search", {"query", "state", "kind", "assignee", "tag"})
                    .arg(Arg::positional("query").help("Words in the title"))
                    .arg(Arg::option("state").help("In this state"))
                    .arg(Arg::option("kind").long_name("type").value_name("TYPE").help("Of this type"))
                    .arg(Arg::option("assignee").value_name("USER").help("Assigned to (\"me\" for yourself)"))
                    .arg(Arg::option("tag").help("With this tag")));
  // create_args is applied after --type is declared. wi create therefore ends up with three
  // groups: Create with just kind, plus CreateArgs and PlaceArgs. --type defaults to Task, so
  // `zelk wi create "Fix it"` files a Task.
  wi.subcommand(create_args(Command("create")
                                .about("File a work item")
                                .group("Create", {"kind"})
                                .arg(Arg::option("kind")
                                         .long_name("type")
                                         .value_name("TYPE")
                                         .default_value("Task")
                                         .help("Work item type"))));
  root.subcommand(std::move(wi));

  // bug declares an empty Bug group and no --type option, so only the shared filing arguments
  // apply. Its about text is chained on the Command that create_args returns.
  root.subcommand(create_args(Command("bug").group("Bug", {})).about("File a Bug: `zelk wi create --type Bug`"));

  // pr_commands fills the grouping command and returns it, so about is chained on that result
  // before it is added to root.
  root.subcommand(pr_commands(group_command("pr")).about("Pull requests"));

  Command pipeline = group_command("pipeline");
  pipeline.about("Pipeline runs");
  pipeline.subcommand(Command("list")
                          .about("Recent runs for the current branch")
                          .group("List", {"branch"})
                          .arg(Arg::option("branch").help("Another branch")));
  // run is optional. --branch, --task and --all narrow which run or which failed task is shown,
  // and the tree declares no conflict between them.
  pipeline.subcommand(Command("log")
                          .about("Why a run failed: the failed task's log")
                          .group("Log", {"run", "branch", "task", "all", "full"})
                          .arg(Arg::positional("run").help("Run id (default: the current branch's latest run)"))
                          .arg(Arg::option("branch").help("Latest run of another branch"))
                          .arg(Arg::option("task").value_name("NAME").help("This failed task"))
                          .arg(Arg::flag("all").help("Every failed task"))
                          .arg(Arg::flag("full").help("Whole logs, not the last 200 lines")));
  pipeline.subcommand(Command("watch")
                          .about("Follow a run until it finishes; fails if it didn't succeed")
                          .group("Watch", {"run", "branch"})
                          .arg(Arg::positional("run").help("Run id (default: the current branch's latest run)"))
                          .arg(Arg::option("branch").help("Latest run of another branch")));
  root.subcommand(std::move(pipeline));

  // --method defaults to GET, and api_command matches it case-insensitively against GET, POST,
  // PATCH, PUT and DELETE. api_command only uses --content-type when --body is also given.
  root.subcommand(
      Command("api")
          .about("Any Azure DevOps REST call, signed in")
          .group("Api", {"path", "method", "body", "content_type"})
          .arg(Arg::positional("path").required().help(
              "REST path: `/…` is org-relative, anything else project-relative; or a full https URL"))
          .arg(Arg::option("method").short_name('X').default_value("GET").help("HTTP method"))
          .arg(Arg::option("body").short_name('f').help("Request body: JSON, @file, or '-' for stdin"))
          .arg(Arg::option("content_type").value_name("TYPE").help(
              "Body content type (default: application/json)")));

  // auth and daemon are built like wi and pipeline: filled as locals and then moved into root.
  // None of their subcommands declare arguments.
  Command auth = group_command("auth");
  auth.about("Your Azure sign-in — `az login`, once");
  auth.subcommand(Command("status").about("Who you're signed in as, and whether this repo's organization accepts it"));
  root.subcommand(std::move(auth));

  Command daemon = group_command("daemon");
  daemon.about("The background process that holds your token (started on first use)");
  daemon.subcommand(Command("run").about("Run the daemon in the foreground"));
  daemon.subcommand(Command("start").about("Start it now"));
  daemon.subcommand(Command("stop").about("Stop it; the next command starts a fresh one"));
  daemon.subcommand(Command("status").about("Whether it is running, and what it has done"));
  root.subcommand(std::move(daemon));

  root.subcommand(Command("instructions")
                      .about("Teach coding agents (Copilot, Windsurf/Devin, Cursor, Codex) to use zelk")
                      .group("Instructions", {"in_repo"})
                      .arg(Arg::flag("in_repo").help(
                          "Write AGENTS.md and .github/copilot-instructions.md into this repo instead, to commit "
                          "for your team")));
  // rpc and mcp declare no arguments or groups of their own.
  root.subcommand(Command("rpc").about(
      "Serve every command as JSON-RPC over stdin/stdout, for other tools (method list: rpc.methods)"));
  root.subcommand(Command("mcp").about("Serve zelk as an MCP server over stdio, for AI agents"));
  root.subcommand(Command("completion")
                      .about("Shell completion script (e.g. `source <(zelk completion bash)`)")
                      .group("Completion", {"shell"})
                      .arg(Arg::positional("shell").required().help("bash, zsh, fish or powershell")));
  // Hidden from help. words is a list with hyphen_values, so words of the line being completed
  // that start with '-' are taken as values rather than as options of __complete itself.
  root.subcommand(Command("__complete")
                      .about("Used by the completion scripts")
                      .hidden()
                      .group("Complete", {"words", "new_word"})
                      .arg(Arg::positional("words").list().hyphen_values().help(
                          "The command line so far, without `zelk`; the last word is the one being typed"))
                      .arg(Arg::flag("new_word").help("Nothing of the next word is typed yet")));
  return root;
}

namespace {

// The PR argument for the thread commands (comment, thread, reply, amend, resolve). It is required
// because, unlike view and edit, these commands have no current-branch default.
Arg pr_arg() { return Arg::positional("pr").value_name("PR").required().help("PR id or link"); }

// Optional, with the id id_or_url, shared by pr view and pr edit; the help text gives the current
// branch's active PR as the default.
Arg pr_id_or_url() {
  return Arg::positional("id_or_url").help("PR id or link (default: the current branch's active PR)");
}

}  // namespace

// Adds the PR subcommands to the given grouping command and returns it, so the caller must use the
// returned Command.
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
  // --state accepts only the four listed values and defaults to active, so a bare `zelk pr list`
  // asks for the active ones.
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
  // edit declares no required option, so `zelk pr edit` with neither --title nor --body still
  // parses.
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
  // --resolve has a bare value: a plain `--resolve` stands for resolved, and `--resolve wontfix`
  // gives that status instead.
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
  // Here the status is a positional that defaults to resolved, whereas reply takes it through
  // --resolve.
  pr.subcommand(Command("resolve")
                    .about("Set a review thread's status (default: resolved)")
                    .group("Resolve", {"pr", "thread", "status"})
                    .arg(pr_arg())
                    .arg(Arg::positional("thread").required().help("Thread id"))
                    .arg(Arg::positional("status").default_value("resolved").help(
                        "resolved, active, wontfix, closed or pending")));
  return pr;
}

// Adds two groups to the given command and returns it. CreateArgs holds the item's text, assignee,
// links and browser flag; PlaceArgs holds where it is filed. Both wi create and bug call this, so
// any argument added here appears on both.
Command create_args(Command command) {
  command.group("CreateArgs", {"title", "body", "parent", "assignee", "at", "link", "web"})
      .arg(Arg::positional("title").help("The title ('-' or nothing reads stdin)"))
      .arg(Arg::option("body").value_name("TEXT").help("Description ('-' reads stdin)"))
      .arg(Arg::option("parent").value_name("ID").help("Make it a child of this work item"))
      .arg(Arg::option("assignee").value_name("USER").help("Assign it (\"me\" for yourself)"))
      .arg(Arg::option("at").value_name("FILE:LINE").help("Add a \"Found in:\" link to this line at HEAD"))
      .arg(Arg::flag("link").help("Also link it to the current branch"))
      .arg(Arg::flag("web").short_name('w').help("Open the new work item in the browser"));
  // --like conflicts with team, area and iteration, so `--like 42 --team X` is refused. team, area
  // and iteration do not conflict with one another.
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
