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
  root.subcommand(group_command("wi").about("Work items"));
  root.subcommand(Command("bug").about("File a Bug: `zelk wi create --type Bug`"));
  root.subcommand(group_command("pr").about("Pull requests"));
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

Command pr_commands(Command pr) { return pr; }

Command create_args(Command command) { return command; }

}  // namespace zelk::cli
