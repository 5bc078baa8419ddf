// The declarative tree of a command line: commands with their arguments and
// subcommands, built in chained calls.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::cli {

// How an argument stores what it is given.
enum class ArgAction {
  set,      // one value; a second occurrence at the same level is an error
  append,   // every occurrence adds its values
  flag,     // no value: true when given, false when not
  help,     // added by the parser: shows help
  version,  // added by the parser: shows the version
};

// How many values one occurrence of an option takes.
enum class ValueCount {
  one,
  one_or_more,  // every following word up to the next option-like word
  zero_or_one,  // the next word unless it looks like an option; else the bare value
};

class Arg {
 public:
  // A one-value option named after the id ("no_color" gives "--no-color",
  // value name "NO_COLOR").
  static Arg option(std::string id);
  // A flag named after the id.
  static Arg flag(std::string id);
  // A positional argument; its value name is the id in capitals.
  static Arg positional(std::string id);

  Arg& long_name(std::string name);
  Arg& short_name(char name);
  Arg& value_name(std::string name);
  Arg& required(bool on = true);
  Arg& default_value(std::string value);
  Arg& bare_value(std::string value);  // also makes the value optional
  Arg& possible_values(std::vector<std::string> values);
  Arg& list();  // append, one or more values per occurrence
  Arg& conflicts_with(std::vector<std::string> ids);
  Arg& hyphen_values(bool on = true);
  Arg& hidden(bool on = true);
  Arg& global(bool on = true);
  Arg& help_heading(std::string heading);
  Arg& help(std::string text);
  Arg& action(ArgAction action);

  const std::string& id() const { return id_; }
  // Empty when the argument has no long name.
  const std::string& long_name() const { return long_; }
  // '\0' when the argument has no short name.
  char short_name() const { return short_; }
  const std::string& value_name() const { return value_name_; }
  ArgAction action() const { return action_; }
  ValueCount value_count() const { return count_; }
  bool is_required() const { return required_; }
  const std::optional<std::string>& default_value() const { return default_; }
  const std::optional<std::string>& bare_value() const { return bare_; }
  const std::vector<std::string>& possible_values() const { return possible_; }
  const std::vector<std::string>& conflicts() const { return conflicts_; }
  bool allows_hyphen_values() const { return hyphen_values_; }
  bool is_hidden() const { return hidden_; }
  bool is_global() const { return global_; }
  const std::string& help_heading() const { return heading_; }
  const std::string& help() const { return help_; }

  bool is_positional() const { return long_.empty() && short_ == '\0'; }
  bool takes_value() const { return action_ == ArgAction::set || action_ == ArgAction::append; }
  // May be repeated, or takes two or more values per occurrence.
  bool takes_multiple_values() const { return action_ == ArgAction::append || count_ == ValueCount::one_or_more; }

  // The argument as help and messages name it: "--org <ORG>", "--json",
  // "--resolve [<STATUS>]", "<IDS>...", "[TARGET]".
  std::string display() const;

 private:
  std::string id_;
  std::string long_;
  char short_ = '\0';
  std::string value_name_;
  ArgAction action_ = ArgAction::set;
  ValueCount count_ = ValueCount::one;
  bool required_ = false;
  std::optional<std::string> default_;
  std::optional<std::string> bare_;
  std::vector<std::string> possible_;
  std::vector<std::string> conflicts_;
  bool hyphen_values_ = false;
  bool hidden_ = false;
  bool global_ = false;
  std::string heading_;
  std::string help_;
};

// A named set of argument ids; kept for the record, it changes nothing that is accepted.
struct ArgGroup {
  std::string name;
  std::vector<std::string> members;
};

class Command {
 public:
  explicit Command(std::string name);

  Command& about(std::string text);
  Command& version(std::string text);
  Command& arg(Arg arg);  // takes the pending help heading when it has none
  Command& group(std::string name, std::vector<std::string> members);
  Command& subcommand(Command command);
  Command& next_help_heading(std::string heading);
  Command& hidden(bool on = true);
  Command& subcommand_required(bool on = true);
  Command& help_when_no_args(bool on = true);
  Command& no_help_subcommand(bool on = true);  // this parser never adds one; kept as declared
  Command& help_width(std::size_t columns);

  const std::string& name() const { return name_; }
  const std::string& about() const { return about_; }
  const std::string& version() const { return version_; }
  const std::vector<Arg>& args() const { return args_; }
  const std::vector<ArgGroup>& groups() const { return groups_; }
  const std::vector<Command>& subcommands() const { return subcommands_; }
  bool is_hidden() const { return hidden_; }
  bool is_subcommand_required() const { return subcommand_required_; }
  bool shows_help_when_no_args() const { return help_when_no_args_; }
  std::size_t width() const { return width_; }

  const Command* find_subcommand(std::string_view name) const;
  const Arg* find_arg(std::string_view id) const;

 private:
  std::string name_;
  std::string about_;
  std::string version_;
  std::vector<Arg> args_;
  std::vector<ArgGroup> groups_;
  std::vector<Command> subcommands_;
  std::string pending_heading_;
  bool hidden_ = false;
  bool subcommand_required_ = false;
  bool help_when_no_args_ = false;
  bool no_help_subcommand_ = false;
  std::size_t width_ = 100;
};

}  // namespace zelk::cli
