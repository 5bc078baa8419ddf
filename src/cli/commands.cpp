/*
 * Reads the command record out of parser matches. At each level the code takes the subcommand's
 * name and matches, picks the record by name, and fills its fields through a Reader that takes
 * values out of those matches. The Reader keeps the first error, done turns that error into the
 * result, and as wraps a record into its union by type. Nested readers for the create and place
 * args run on the same matches through embedded. Every reading error is rendered against the root
 * of a freshly built tree, not the subcommand that was being read.
 */
#include "cli/commands.hpp"

#include "cli/tree.hpp"
#include "try.hpp"

namespace zelk::cli {

namespace {

template <class T>
using Read = Outcome<T, ParseError>;

// Reading errors are rendered against a freshly built tree, at its root.
ParseError reading_error(ParseErrorKind kind, std::string message) {
  // A whole tree is built for every error, but only on a failure path.
  return make_root_error(cli_command(), kind, std::move(message));
}

std::unexpected<ParseError> missing_subcommand() {
  return std::unexpected(
      reading_error(ParseErrorKind::missing_subcommand, "a subcommand is required but one was not provided"));
}

std::unexpected<ParseError> unknown_subcommand(const std::string& name) {
  return std::unexpected(
      reading_error(ParseErrorKind::invalid_subcommand, "the subcommand '" + name + "' wasn't recognized"));
}

// Reads fields in declared order; after the first failure it reads nothing more.
struct Reader {
  // The Reader refers to the Matches without owning them, so the Matches must outlive it.
  Matches& matches;
  // Only the first error is kept. Every later read returns a placeholder without touching the
  // matches, so values after a failure stay where they are.
  std::optional<ParseError> error;

  void missing(std::string_view id) {
    error = reading_error(ParseErrorKind::missing_required_argument,
                          "the following required argument was not provided: " + std::string(id));
  }

  // The returned empty Text is only a placeholder; done discards it because the error is set.
  Text text(std::string_view id) {
    if (error) return {};
    auto value = matches.take_one(id);
    if (!value) {
      missing(id);
      return {};
    }
    return std::move(*value);
  }

  // An absent optional value is not an error.
  OptText optional(std::string_view id) {
    if (error) return std::nullopt;
    return matches.take_one(id);
  }

  // An absent list gives an empty list, not an error.
  TextList list(std::string_view id) {
    if (error) return {};
    return matches.take_many(id).value_or(TextList{});
  }

  // A flag missing from the matches counts as a missing required argument rather than as false.
  bool flag(std::string_view id) {
    if (error) return false;
    auto value = matches.take_flag(id);
    if (!value) {
      missing(id);
      return false;
    }
    return *value;
  }

  // Runs a nested reader on the same matches and adopts its error, so later reads stop. The nested
  // result is returned either way.
  template <class T>
  Read<T> embedded(Read<T> (*read)(Matches&)) {
    if (error) return std::unexpected(*error);
    auto value = read(matches);
    if (!value) error = value.error();
    return value;
  }
};

// Called after every field initializer has run. A braced initializer evaluates its fields left to
// right, so reads happen in declared order and a failure shows up here.
template <class T>
Read<T> done(Reader& reader, T value) {
  if (reader.error) return std::unexpected(std::move(*reader.error));
  return value;
}

// Unwraps the record, or passes its error on, and builds the union holding that record by type.
template <class Union, class Record>
Read<Union> as(Read<Record> record) {
  return Union(std::in_place_type<Record>, ZELK_TRY(std::move(record)));
}

// Builds the union holding its first alternative, default-constructed.
template <class Union>
Read<Union> nothing() {
  return Union(std::in_place_type<std::variant_alternative_t<0, Union>>);
}

// All four fields are optional and the Reader starts without an error, so this reader never fails.
Read<PlaceArgs> place_args_from_matches(Matches& m) {
  Reader r{m, {}};
  return done(r, PlaceArgs{.team = r.optional("team"),
                           .area = r.optional("area"),
                           .iteration = r.optional("iteration"),
                           .like = r.optional("like")});
}

Read<WiCommand> wi_from_matches(Matches& m) {
  // The Reader works on the subcommand's own matches, sm, not on m.
  auto sub = m.take_subcommand();
  if (!sub) return missing_subcommand();
  auto& [name, sm] = *sub;
  Reader r{sm, {}};
  if (name == "view") {
    return as<WiCommand>(
        done(r, wi::View{.id_or_url = r.text("id_or_url"), .full = r.flag("full"), .web = r.flag("web")}));
  }
  if (name == "search") {
    return as<WiCommand>(done(r, wi::Search{.query = r.optional("query"),
                                            .state = r.optional("state"),
                                            .kind = r.optional("kind"),
                                            .assignee = r.optional("assignee"),
                                            .tag = r.optional("tag")}));
  }
  // The kind is read first. If it is missing, embedded skips the create args and the kind's error
  // is returned.
  if (name == "create") {
    Text kind = r.text("kind");
    auto args = r.embedded(create_args_from_matches);
    // Checked after both reads, so *args is dereferenced only when neither of them failed.
    if (r.error) return std::unexpected(std::move(*r.error));
    return WiCommand(wi::Create{std::move(kind), std::move(*args)});
  }
  return unknown_subcommand(name);
}

Read<PrCommand> pr_from_matches(Matches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return missing_subcommand();
  auto& [name, sm] = *sub;
  Reader r{sm, {}};
  if (name == "create") {
    return as<PrCommand>(done(r, pr::Create{.title = r.optional("title"),
                                            .body = r.optional("body"),
                                            .target = r.optional("target"),
                                            .draft = r.flag("draft"),
                                            .work_items = r.list("work_items"),
                                            .web = r.flag("web")}));
  }
  // The state is read as required text, so its absence is a missing-argument error.
  if (name == "list") return as<PrCommand>(done(r, pr::List{.state = r.text("state"), .web = r.flag("web")}));
  if (name == "view") {
    return as<PrCommand>(
        done(r, pr::View{.id_or_url = r.optional("id_or_url"), .full = r.flag("full"), .web = r.flag("web")}));
  }
  if (name == "edit") {
    return as<PrCommand>(done(
        r, pr::Edit{.id_or_url = r.optional("id_or_url"), .title = r.optional("title"), .body = r.optional("body")}));
  }
  if (name == "comment") return as<PrCommand>(done(r, pr::Comment{.pr = r.text("pr"), .text = r.optional("text")}));
  if (name == "thread") return as<PrCommand>(done(r, pr::ThreadArgs{.pr = r.text("pr"), .thread = r.text("thread")}));
  if (name == "reply") {
    return as<PrCommand>(done(r, pr::Reply{.pr = r.text("pr"),
                                           .thread = r.text("thread"),
                                           .text = r.optional("text"),
                                           .resolve = r.optional("resolve")}));
  }
  if (name == "amend") {
    return as<PrCommand>(
        done(r, pr::Amend{.pr = r.text("pr"), .thread = r.text("thread"), .text = r.optional("text")}));
  }
  if (name == "resolve") {
    return as<PrCommand>(
        done(r, pr::Resolve{.pr = r.text("pr"), .thread = r.text("thread"), .status = r.text("status")}));
  }
  return unknown_subcommand(name);
}

Read<PipelineCommand> pipeline_from_matches(Matches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return missing_subcommand();
  auto& [name, sm] = *sub;
  Reader r{sm, {}};
  if (name == "list") return as<PipelineCommand>(done(r, pipeline::List{.branch = r.optional("branch")}));
  if (name == "log") {
    return as<PipelineCommand>(done(r, pipeline::Log{.run = r.optional("run"),
                                                     .branch = r.optional("branch"),
                                                     .task = r.optional("task"),
                                                     .all = r.flag("all"),
                                                     .full = r.flag("full")}));
  }
  if (name == "watch") {
    return as<PipelineCommand>(done(r, pipeline::Watch{.run = r.optional("run"), .branch = r.optional("branch")}));
  }
  return unknown_subcommand(name);
}

// Daemon subcommands have no fields, so their matches are never read.
Read<DaemonCommand> daemon_from_matches(Matches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return missing_subcommand();
  const std::string& name = sub->first;
  if (name == "run") return DaemonCommand(daemon::Run{});
  if (name == "start") return DaemonCommand(daemon::Start{});
  if (name == "stop") return DaemonCommand(daemon::Stop{});
  if (name == "status") return DaemonCommand(daemon::Status{});
  return unknown_subcommand(name);
}

}  // namespace

Outcome<CreateArgs, ParseError> create_args_from_matches(Matches& m) {
  Reader r{m, {}};
  // The place field is left empty here and filled below, after the place args have been read from
  // the same matches.
  CreateArgs args{.title = r.optional("title"),
                  .body = r.optional("body"),
                  .parent = r.optional("parent"),
                  .assignee = r.optional("assignee"),
                  .at = r.optional("at"),
                  .link = r.flag("link"),
                  .web = r.flag("web"),
                  .place = {}};
  // Reading both sets from one Matches means the create and place options live on the same command
  // level.
  auto place = r.embedded(place_args_from_matches);
  if (r.error) return std::unexpected(std::move(*r.error));
  args.place = std::move(*place);
  return args;
}

// "status" is the only auth subcommand accepted.
Outcome<AuthCommand, ParseError> auth_commands_from_matches(Matches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return missing_subcommand();
  if (sub->first == "status") return AuthCommand(auth::Status{});
  return unknown_subcommand(sub->first);
}

Outcome<Completion, ParseError> completion_from_matches(Matches& m) {
  Reader r{m, {}};
  return done(r, Completion{.shell = r.text("shell")});
}

Outcome<Complete, ParseError> complete_from_matches(Matches& m) {
  Reader r{m, {}};
  // The words list may be empty, and new_word must be present as a flag.
  return done(r, Complete{.words = r.list("words"), .new_word = r.flag("new_word")});
}

Outcome<Instructions, ParseError> instructions_from_matches(Matches& m) {
  Reader r{m, {}};
  return done(r, Instructions{.in_repo = r.flag("in_repo")});
}

// Leaf commands are read through r on the subcommand's matches, while command groups hand sm to
// their own readers.
Outcome<TopCommand, ParseError> commands_from_matches(Matches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return missing_subcommand();
  auto& [name, sm] = *sub;
  Reader r{sm, {}};
  if (name == "status") return as<TopCommand>(done(r, Status{.web = r.flag("web")}));
  if (name == "link") return as<TopCommand>(done(r, Link{.ids = r.list("ids")}));
  if (name == "unlink") return as<TopCommand>(done(r, Unlink{.ids = r.list("ids"), .all = r.flag("all")}));
  // list, rpc and mcp carry no fields, so nothing is read for them.
  if (name == "list") return TopCommand(List{});
  if (name == "summarize") {
    return as<TopCommand>(done(r, Summarize{.target = r.optional("target"),
                                            .base = r.optional("base"),
                                            .full = r.flag("full"),
                                            .files = r.list("files")}));
  }
  if (name == "view") {
    return as<TopCommand>(
        done(r, ViewAny{.id_or_url = r.text("id_or_url"), .full = r.flag("full"), .web = r.flag("web")}));
  }
  if (name == "wi") return as<TopCommand>(wi_from_matches(sm));
  if (name == "bug") {
    // bug reuses the create args without a kind, and ZELK_TRY returns any error from reading them.
    return TopCommand(Bug{ZELK_TRY(create_args_from_matches(sm))});
  }
  if (name == "pr") return as<TopCommand>(pr_from_matches(sm));
  if (name == "pipeline") return as<TopCommand>(pipeline_from_matches(sm));
  if (name == "api") {
    return as<TopCommand>(done(r, Api{.path = r.text("path"),
                                      .method = r.text("method"),
                                      .body = r.optional("body"),
                                      .content_type = r.optional("content_type")}));
  }
  if (name == "auth") return as<TopCommand>(auth_commands_from_matches(sm));
  if (name == "daemon") return as<TopCommand>(daemon_from_matches(sm));
  if (name == "instructions") return as<TopCommand>(instructions_from_matches(sm));
  if (name == "rpc") return TopCommand(Rpc{});
  if (name == "mcp") return TopCommand(Mcp{});
  if (name == "completion") return as<TopCommand>(completion_from_matches(sm));
  if (name == "__complete") return as<TopCommand>(complete_from_matches(sm));
  // Any name not matched above ends in an invalid-subcommand error.
  return unknown_subcommand(name);
}

}  // namespace zelk::cli
