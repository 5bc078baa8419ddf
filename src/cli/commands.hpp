// The parsed command records: one per command of the tree, one union per
// command group, and `TopCommand` with one alternative per top-level command.
// Every value is text as typed; only flags are booleans.
#pragma once

#include "cli/parser.hpp"
#include "outcome.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zelk::cli {

using Text = std::string;
using OptText = std::optional<std::string>;
using TextList = std::vector<std::string>;

struct Status {
  bool web = false;
  bool operator==(const Status&) const = default;
};

struct Link {
  TextList ids{};
  bool operator==(const Link&) const = default;
};

struct Unlink {
  TextList ids{};
  bool all = false;
  bool operator==(const Unlink&) const = default;
};

struct List {
  bool operator==(const List&) const = default;
};

struct Summarize {
  OptText target{};
  OptText base{};
  bool full = false;
  TextList files{};
  bool operator==(const Summarize&) const = default;
};

struct ViewAny {
  Text id_or_url{};
  bool full = false;
  bool web = false;
  bool operator==(const ViewAny&) const = default;
};

// Where a new work item goes.
struct PlaceArgs {
  OptText team{};
  OptText area{};
  OptText iteration{};
  OptText like{};
  bool operator==(const PlaceArgs&) const = default;
};

// The arguments that file a work item, shared by `wi create` and `bug`.
struct CreateArgs {
  OptText title{};
  OptText body{};
  OptText parent{};
  OptText assignee{};
  OptText at{};
  bool link = false;
  bool web = false;
  PlaceArgs place{};
  bool operator==(const CreateArgs&) const = default;
};

namespace wi {
struct View {
  Text id_or_url{};
  bool full = false;
  bool web = false;
  bool operator==(const View&) const = default;
};
struct Search {
  OptText query{};
  OptText state{};
  OptText kind{};
  OptText assignee{};
  OptText tag{};
  bool operator==(const Search&) const = default;
};
struct Create {
  Text kind{};  // "Task" unless --type is given
  CreateArgs args{};
  bool operator==(const Create&) const = default;
};
}  // namespace wi
using WiCommand = std::variant<wi::View, wi::Search, wi::Create>;

// `bug` carries no type: the dispatcher supplies "Bug".
struct Bug {
  CreateArgs args{};
  bool operator==(const Bug&) const = default;
};

namespace pr {
struct Create {
  OptText title{};
  OptText body{};
  OptText target{};
  bool draft = false;
  TextList work_items{};
  bool web = false;
  bool operator==(const Create&) const = default;
};
struct List {
  Text state{};  // "active" unless --state is given
  bool web = false;
  bool operator==(const List&) const = default;
};
struct View {
  OptText id_or_url{};
  bool full = false;
  bool web = false;
  bool operator==(const View&) const = default;
};
struct Edit {
  OptText id_or_url{};
  OptText title{};
  OptText body{};
  bool operator==(const Edit&) const = default;
};
struct Comment {
  Text pr{};
  OptText text{};
  bool operator==(const Comment&) const = default;
};
struct ThreadArgs {
  Text pr{};
  Text thread{};
  bool operator==(const ThreadArgs&) const = default;
};
struct Reply {
  Text pr{};
  Text thread{};
  OptText text{};
  OptText resolve{};  // "resolved" when --resolve is given bare
  bool operator==(const Reply&) const = default;
};
struct Amend {
  Text pr{};
  Text thread{};
  OptText text{};
  bool operator==(const Amend&) const = default;
};
struct Resolve {
  Text pr{};
  Text thread{};
  Text status{};  // "resolved" unless given
  bool operator==(const Resolve&) const = default;
};
}  // namespace pr
using PrCommand = std::variant<pr::Create, pr::List, pr::View, pr::Edit, pr::Comment, pr::ThreadArgs, pr::Reply,
                               pr::Amend, pr::Resolve>;

namespace pipeline {
struct List {
  OptText branch{};
  bool operator==(const List&) const = default;
};
struct Log {
  OptText run{};
  OptText branch{};
  OptText task{};
  bool all = false;
  bool full = false;
  bool operator==(const Log&) const = default;
};
struct Watch {
  OptText run{};
  OptText branch{};
  bool operator==(const Watch&) const = default;
};
}  // namespace pipeline
using PipelineCommand = std::variant<pipeline::List, pipeline::Log, pipeline::Watch>;

struct Api {
  Text path{};
  Text method{};  // "GET" unless given
  OptText body{};
  OptText content_type{};
  bool operator==(const Api&) const = default;
};

namespace auth {
struct Status {
  bool operator==(const Status&) const = default;
};
}  // namespace auth
using AuthCommand = std::variant<auth::Status>;

namespace daemon {
struct Run {
  bool operator==(const Run&) const = default;
};
struct Start {
  bool operator==(const Start&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
}  // namespace daemon
using DaemonCommand = std::variant<daemon::Run, daemon::Start, daemon::Stop, daemon::Status>;

struct Instructions {
  bool in_repo = false;
  bool operator==(const Instructions&) const = default;
};

struct Rpc {
  bool operator==(const Rpc&) const = default;
};

struct Mcp {
  bool operator==(const Mcp&) const = default;
};

struct Completion {
  Text shell{};
  bool operator==(const Completion&) const = default;
};

struct Complete {
  TextList words{};
  bool new_word = false;
  bool operator==(const Complete&) const = default;
};

// The parsed top-level command, alternatives in the order of the tree.
using TopCommand = std::variant<Status, Link, Unlink, List, Summarize, ViewAny, WiCommand, Bug, PrCommand,
                                PipelineCommand, Api, AuthCommand, DaemonCommand, Instructions, Rpc, Mcp, Completion,
                                Complete>;

// Readers of a parse result. Each takes out (moves) what it reads; a value or
// subcommand once read is gone. Errors are reported like parse errors.
Outcome<TopCommand, ParseError> commands_from_matches(Matches& matches);
Outcome<AuthCommand, ParseError> auth_commands_from_matches(Matches& matches);
Outcome<CreateArgs, ParseError> create_args_from_matches(Matches& matches);
Outcome<Completion, ParseError> completion_from_matches(Matches& matches);
Outcome<Complete, ParseError> complete_from_matches(Matches& matches);
Outcome<Instructions, ParseError> instructions_from_matches(Matches& matches);

}  // namespace zelk::cli
