/*
 * Implements the chained Arg and Command builders. The factories derive the long name and value
 * name from the id, each setter stores its value and returns *this, display renders the usage
 * form, and the lookups scan in declaration order. A Command stamps its pending help heading onto
 * every later arg that has none, so next_help_heading must come before the args it should cover.
 */
#include "cli/builder.hpp"

#include <algorithm>

namespace zelk::cli {

namespace {

// Replaces underscores with hyphens: "work_items" gives "work-items".
std::string to_long_name(std::string_view id) {
  std::string out(id);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Upper-cases ASCII letters only: "no_color" gives "NO_COLOR". Underscores and non-ASCII bytes are
// left as they are.
std::string to_value_name(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

Arg Arg::option(std::string id) {
  Arg arg;
  arg.long_ = to_long_name(id);
  arg.value_name_ = to_value_name(id);
  // The id is moved last because both names above are derived from it.
  arg.id_ = std::move(id);
  return arg;
}

Arg Arg::flag(std::string id) {
  // A flag starts out as an option so it gets the derived long name; its value name is then
  // cleared because a flag takes no value.
  Arg arg = option(std::move(id));
  arg.action_ = ArgAction::flag;
  arg.value_name_.clear();
  return arg;
}

// A positional has neither a long nor a short name, which is exactly what is_positional tests.
// Setting either name later turns it into an option.
Arg Arg::positional(std::string id) {
  Arg arg;
  arg.value_name_ = to_value_name(id);
  arg.id_ = std::move(id);
  return arg;
}

Arg& Arg::long_name(std::string name) { long_ = std::move(name); return *this; }
Arg& Arg::short_name(char name) { short_ = name; return *this; }
Arg& Arg::value_name(std::string name) { value_name_ = std::move(name); return *this; }
Arg& Arg::required(bool on) { required_ = on; return *this; }
Arg& Arg::default_value(std::string value) { default_ = std::move(value); return *this; }
// Switching to zero_or_one makes the following word optional, and the bare value stands in when
// that word is absent.
Arg& Arg::bare_value(std::string value) {
  bare_ = std::move(value);
  count_ = ValueCount::zero_or_one;
  return *this;
}
Arg& Arg::possible_values(std::vector<std::string> values) { possible_ = std::move(values); return *this; }
// Append together with one_or_more makes takes_multiple_values true.
Arg& Arg::list() {
  action_ = ArgAction::append;
  count_ = ValueCount::one_or_more;
  return *this;
}
Arg& Arg::conflicts_with(std::vector<std::string> ids) { conflicts_ = std::move(ids); return *this; }
Arg& Arg::hyphen_values(bool on) { hyphen_values_ = on; return *this; }
Arg& Arg::hidden(bool on) { hidden_ = on; return *this; }
Arg& Arg::global(bool on) { global_ = on; return *this; }
Arg& Arg::help_heading(std::string heading) { heading_ = std::move(heading); return *this; }
Arg& Arg::help(std::string text) { help_ = std::move(text); return *this; }
Arg& Arg::action(ArgAction action) { action_ = action; return *this; }

// Positionals show <NAME> when required and [NAME] otherwise, plus "..." for several values.
// Options show their long name, or "-" plus the short letter when there is no long name. A value
// part is added only when takes_value is true, so flags, help and version show just the name.
std::string Arg::display() const {
  if (is_positional()) {
    std::string out = required_ ? "<" + value_name_ + ">" : "[" + value_name_ + "]";
    if (takes_multiple_values()) out += "...";
    return out;
  }
  std::string out = long_.empty() ? std::string("-") + short_ : "--" + long_;
  if (takes_value()) {
    switch (count_) {
      case ValueCount::one: out += " <" + value_name_ + ">"; break;
      case ValueCount::one_or_more: out += " <" + value_name_ + ">..."; break;
      case ValueCount::zero_or_one: out += " [<" + value_name_ + ">]"; break;
    }
  }
  return out;
}

Command::Command(std::string name) : name_(std::move(name)) {}

Command& Command::about(std::string text) { about_ = std::move(text); return *this; }
Command& Command::version(std::string text) { version_ = std::move(text); return *this; }
Command& Command::arg(Arg arg) {
  // An arg's own heading wins over the pending one. The pending heading stays in force for every
  // later arg until next_help_heading is called again.
  if (arg.help_heading().empty() && !pending_heading_.empty()) arg.help_heading(pending_heading_);
  args_.push_back(std::move(arg));
  return *this;
}
Command& Command::group(std::string name, std::vector<std::string> members) {
  groups_.push_back(ArgGroup{std::move(name), std::move(members)});
  return *this;
}
Command& Command::subcommand(Command command) { subcommands_.push_back(std::move(command)); return *this; }
Command& Command::next_help_heading(std::string heading) { pending_heading_ = std::move(heading); return *this; }
Command& Command::hidden(bool on) { hidden_ = on; return *this; }
Command& Command::subcommand_required(bool on) { subcommand_required_ = on; return *this; }
Command& Command::help_when_no_args(bool on) { help_when_no_args_ = on; return *this; }
Command& Command::no_help_subcommand(bool on) { no_help_subcommand_ = on; return *this; }
// The default width is 100 columns.
Command& Command::help_width(std::size_t columns) { width_ = columns; return *this; }

// Returns the first subcommand with that name, or nullptr if there is none.
const Command* Command::find_subcommand(std::string_view name) const {
  for (const auto& sub : subcommands_) {
    if (sub.name() == name) return &sub;
  }
  return nullptr;
}

// Returns the first arg with that id, or nullptr if there is none.
const Arg* Command::find_arg(std::string_view id) const {
  for (const auto& arg : args_) {
    if (arg.id() == id) return &arg;
  }
  return nullptr;
}

}  // namespace zelk::cli
