#include "cli/parser.hpp"

#include "text.hpp"
#include "unicode.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace zelk::cli {

// ---- declarations ---------------------------------------------------------

namespace {

std::string to_long_name(std::string_view id) {
  std::string out(id);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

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
  arg.id_ = std::move(id);
  return arg;
}

Arg Arg::flag(std::string id) {
  Arg arg = option(std::move(id));
  arg.action_ = ArgAction::flag;
  arg.value_name_.clear();
  return arg;
}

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
Arg& Arg::bare_value(std::string value) {
  bare_ = std::move(value);
  count_ = ValueCount::zero_or_one;
  return *this;
}
Arg& Arg::possible_values(std::vector<std::string> values) { possible_ = std::move(values); return *this; }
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
Command& Command::help_width(std::size_t columns) { width_ = columns; return *this; }

const Command* Command::find_subcommand(std::string_view name) const {
  for (const auto& sub : subcommands_) {
    if (sub.name() == name) return &sub;
  }
  return nullptr;
}

const Arg* Command::find_arg(std::string_view id) const {
  for (const auto& arg : args_) {
    if (arg.id() == id) return &arg;
  }
  return nullptr;
}

// ---- parse results --------------------------------------------------------

namespace {

[[noreturn]] void mismatch(std::string_view id, std::string_view stored, std::string_view wanted) {
  std::fprintf(stderr, "Mismatch between definition and access of `%.*s`. Could not downcast to %.*s, need to downcast to %.*s\n",
               static_cast<int>(id.size()), id.data(), static_cast<int>(wanted.size()), wanted.data(),
               static_cast<int>(stored.size()), stored.data());
  std::abort();
}

}  // namespace

Matches::Value* Matches::find_mut(std::string_view id) {
  for (auto& [key, value] : values_) {
    if (key == id) return &value;
  }
  return nullptr;
}

const Matches::Value* Matches::find(std::string_view id) const {
  for (const auto& [key, value] : values_) {
    if (key == id) return &value;
  }
  return nullptr;
}

void Matches::set_flag(const std::string& id, bool on) {
  Value value;
  value.is_flag = true;
  value.flag = on;
  if (Value* old = find_mut(id)) {
    *old = std::move(value);
  } else {
    values_.emplace_back(id, std::move(value));
  }
}

void Matches::set_texts(const std::string& id, std::vector<std::string> texts) {
  Value value;
  value.texts = std::move(texts);
  if (Value* old = find_mut(id)) {
    *old = std::move(value);
  } else {
    values_.emplace_back(id, std::move(value));
  }
}

void Matches::add_text(const std::string& id, std::string text) {
  if (Value* old = find_mut(id); old && !old->is_flag) {
    old->texts.push_back(std::move(text));
    return;
  }
  set_texts(id, {std::move(text)});
}

void Matches::set_subcommand(std::string name, Matches matches) {
  sub_ = std::make_unique<std::pair<std::string, Matches>>(std::move(name), std::move(matches));
}

void Matches::remove(std::string_view id) {
  std::erase_if(values_, [&](const auto& entry) { return entry.first == id; });
}

std::optional<Matches::Value> Matches::take(std::string_view id) {
  for (auto it = values_.begin(); it != values_.end(); ++it) {
    if (it->first == id) {
      Value value = std::move(it->second);
      values_.erase(it);
      return value;
    }
  }
  return std::nullopt;
}

std::optional<bool> Matches::take_flag(std::string_view id) {
  auto value = take(id);
  if (!value) return std::nullopt;
  if (!value->is_flag) mismatch(id, "text", "flag");
  return value->flag;
}

std::optional<std::string> Matches::take_one(std::string_view id) {
  auto value = take(id);
  if (!value) return std::nullopt;
  if (value->is_flag) mismatch(id, "flag", "text");
  if (value->texts.empty()) return std::nullopt;
  return std::move(value->texts.front());
}

std::optional<std::vector<std::string>> Matches::take_many(std::string_view id) {
  auto value = take(id);
  if (!value) return std::nullopt;
  if (value->is_flag) mismatch(id, "flag", "text");
  return std::move(value->texts);
}

std::optional<std::pair<std::string, Matches>> Matches::take_subcommand() {
  if (!sub_) return std::nullopt;
  auto sub = std::move(*sub_);
  sub_.reset();
  return sub;
}

// ---- text helpers ---------------------------------------------------------

double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  if (a.size() == 1 && b.size() == 1) return a[0] == b[0] ? 1.0 : 0.0;
  std::size_t window = std::max(a.size(), b.size()) / 2;
  window = window > 0 ? window - 1 : 0;
  std::vector<bool> a_used(a.size()), b_used(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::size_t lo = i > window ? i - window : 0;
    std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (!b_used[j] && a[i] == b[j]) {
        a_used[i] = b_used[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_used[i]) continue;
    while (!b_used[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(transpositions) / 2.0) / m) /
         3.0;
}

namespace {

// The candidate most like the word, if any is close enough.
std::optional<std::string> most_similar(std::string_view word, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  double best_score = 0.7;
  for (const auto& candidate : candidates) {
    double score = jaro(word, candidate);
    if (score > best_score) {
      best_score = score;
      best = candidate;
    }
  }
  return best;
}

std::vector<std::string> wrap_words(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_width = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(pos, end - pos);
    pos = end + 1;
    if (word.empty()) continue;
    std::size_t w = display_width(word);
    if (!line.empty() && line_width + 1 + w > width) {
      lines.push_back(std::move(line));
      line.clear();
      line_width = 0;
    }
    if (!line.empty()) {
      line += ' ';
      ++line_width;
    }
    line += word;
    line_width += w;
  }
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// ---- command levels -------------------------------------------------------

const Arg& help_arg() {
  static const Arg arg = Arg::flag("help").short_name('h').help("Print help").action(ArgAction::help);
  return arg;
}

const Arg& version_arg() {
  static const Arg arg = Arg::flag("version").short_name('V').help("Print version").action(ArgAction::version);
  return arg;
}

// One command on the parsed path, with everything it accepts: its own
// arguments, the global options of the commands above it, and the help
// (and, for a command with a version, version) flags.
struct Level {
  const Command* cmd = nullptr;
  std::string path;
  std::vector<const Arg*> args;
  std::vector<const Arg*> globals;  // handed down to subcommands
  std::vector<const Arg*> positionals;
  std::string version_line;
};

Level make_level(const Command& cmd, const Level* parent, const Command& root) {
  Level level;
  level.cmd = &cmd;
  level.path = parent ? parent->path + " " + cmd.name() : cmd.name();
  if (parent) level.globals = parent->globals;
  for (const auto& arg : cmd.args()) {
    level.args.push_back(&arg);
    if (arg.is_positional()) level.positionals.push_back(&arg);
    if (arg.is_global()) level.globals.push_back(&arg);
  }
  if (parent) {
    for (const Arg* global : parent->globals) {
      if (!cmd.find_arg(global->id())) level.args.push_back(global);
    }
  }
  level.args.push_back(&help_arg());
  if (!cmd.version().empty()) {
    level.args.push_back(&version_arg());
    level.version_line = root.name() + " " + cmd.version() + "\n";
  }
  return level;
}

std::string usage_of(const Level& level) {
  std::string out = level.path;
  bool any_option = std::any_of(level.args.begin(), level.args.end(),
                                [](const Arg* arg) { return !arg->is_positional() && !arg->is_hidden(); });
  if (any_option) out += " [OPTIONS]";
  for (const Arg* arg : level.positionals) {
    if (!arg->is_hidden()) out += " " + arg->display();
  }
  if (!level.cmd->subcommands().empty()) out += level.cmd->is_subcommand_required() ? " <COMMAND>" : " [COMMAND]";
  return out;
}

struct Entry {
  std::string spec;
  std::string help;
};

void write_section(std::string& out, std::string_view heading, const std::vector<Entry>& entries, std::size_t width) {
  if (entries.empty()) return;
  std::size_t longest = 2;
  for (const auto& entry : entries) longest = std::max(longest, display_width(entry.spec));
  std::size_t column = 2 + longest + 2;
  std::size_t avail = width > column + 10 ? width - column : 10;
  out += "\n";
  out += heading;
  out += ":\n";
  for (const auto& entry : entries) {
    std::string line = "  " + entry.spec;
    if (!entry.help.empty()) {
      line.append(column - 2 - display_width(entry.spec), ' ');
      auto lines = wrap_words(entry.help, avail);
      line += lines.front();
      for (std::size_t i = 1; i < lines.size(); ++i) {
        line += "\n";
        line.append(column, ' ');
        line += lines[i];
      }
    }
    out += line;
    out += "\n";
  }
}

std::string help_with_values(const Arg& arg) {
  std::string help = arg.help();
  std::vector<std::string> extras;
  if (arg.default_value() && arg.action() != ArgAction::flag) extras.push_back("[default: " + *arg.default_value() + "]");
  if (!arg.possible_values().empty()) extras.push_back("[possible values: " + joined(arg.possible_values(), ", ") + "]");
  for (const auto& extra : extras) {
    if (!help.empty()) help += " ";
    help += extra;
  }
  return help;
}

std::string option_spec(const Arg& arg) {
  std::string spec = arg.short_name() ? std::string("-") + arg.short_name() + (arg.long_name().empty() ? "" : ", ") : "    ";
  if (!arg.long_name().empty()) {
    spec += "--" + arg.long_name();
    std::string display = arg.display();
    spec += display.substr(2 + arg.long_name().size());
  } else {
    spec = arg.display();
  }
  return spec;
}

std::string help_of(const Level& level) {
  const Command& cmd = *level.cmd;
  std::string out;
  if (!cmd.about().empty()) out += cmd.about() + "\n\n";
  out += "Usage: " + usage_of(level) + "\n";

  std::vector<Entry> commands;
  for (const auto& sub : cmd.subcommands()) {
    if (!sub.is_hidden()) commands.push_back({sub.name(), sub.about()});
  }
  write_section(out, "Commands", commands, cmd.width());

  std::vector<Entry> positionals;
  for (const Arg* arg : level.positionals) {
    if (!arg->is_hidden()) positionals.push_back({arg->display(), help_with_values(*arg)});
  }
  write_section(out, "Arguments", positionals, cmd.width());

  std::vector<std::string> headings{""};
  for (const Arg* arg : level.args) {
    if (!arg->is_positional() && std::find(headings.begin(), headings.end(), arg->help_heading()) == headings.end()) {
      headings.push_back(arg->help_heading());
    }
  }
  for (const auto& heading : headings) {
    std::vector<Entry> options;
    for (const Arg* arg : level.args) {
      if (!arg->is_positional() && !arg->is_hidden() && arg->help_heading() == heading) {
        options.push_back({option_spec(*arg), help_with_values(*arg)});
      }
    }
    write_section(out, heading.empty() ? "Options" : heading, options, cmd.width());
  }
  return out;
}

// A parse error's report. Words from the command line go into `message`
// through safe_line: on one line, nothing in them able to drive the terminal.
ParseError error_at(const Level& level, ParseErrorKind kind, std::string message, std::optional<std::string> tip = {}) {
  std::string text = "error: " + message + "\n\n";
  if (tip) text += "  tip: " + *tip + "\n\n";
  text += "Usage: " + usage_of(level) + "\n\nFor more information, try '--help'.\n";
  return ParseError{kind, std::move(message), std::move(text)};
}

bool is_value_word(std::string_view word) { return word == "-" || !word.starts_with('-'); }

// ---- the parse ------------------------------------------------------------

struct LevelState {
  Level level;
  Matches matches;
  std::vector<std::string> used;  // ids in the order first given
  std::size_t next_positional = 0;
  bool given_anything = false;
};

class Parser {
 public:
  Parser(const Command& root, const std::vector<std::string>& words) : root_(root), words_(words) {}

  std::expected<Matches, ParseError> run() {
    states_.push_back(LevelState{make_level(root_, nullptr, root_), {}, {}, 0, false});
    while (pos_ < words_.size()) {
      const std::string& word = words_[pos_];
      ++pos_;
      if (!trailing_ && word == "--") {
        trailing_ = true;
        continue;
      }
      std::optional<ParseError> error;
      if (!trailing_ && word.size() > 2 && word.starts_with("--")) {
        error = long_option(word);
      } else if (!trailing_ && word.size() > 1 && word.starts_with('-')) {
        error = short_options(word);
      } else {
        error = plain_word(word);
      }
      if (error) return std::unexpected(std::move(*error));
    }
    return finish();
  }

 private:
  LevelState& current() { return states_.back(); }

  const Arg* find_long(std::string_view name) {
    for (const Arg* arg : current().level.args) {
      if (!arg->long_name().empty() && arg->long_name() == name) return arg;
    }
    return nullptr;
  }

  const Arg* find_short(char name) {
    for (const Arg* arg : current().level.args) {
      if (arg->short_name() == name) return arg;
    }
    return nullptr;
  }

  const Arg* pending_positional() {
    LevelState& state = current();
    if (state.next_positional < state.level.positionals.size()) return state.level.positionals[state.next_positional];
    return nullptr;
  }

  bool positional_takes_hyphen_words() {
    const Arg* arg = pending_positional();
    return arg && arg->allows_hyphen_values();
  }

  ParseError unknown(const std::string& shown, const std::string& word, bool is_long, std::string_view name) {
    const Level& level = current().level;
    std::optional<std::string> tip;
    if (is_long) {
      std::vector<std::string> longs;
      for (const Arg* arg : level.args) {
        if (!arg->long_name().empty() && !arg->is_hidden()) longs.push_back(arg->long_name());
      }
      if (auto similar = most_similar(name, longs)) tip = "a similar argument exists: '--" + *similar + "'";
    }
    if (!tip && !level.positionals.empty())
      tip = "to pass '" + safe_line(word) + "' as a value, use '-- " + safe_line(word) + "'";
    return error_at(level, ParseErrorKind::unknown_argument, "unexpected argument '" + safe_line(shown) + "' found", tip);
  }

  std::optional<ParseError> long_option(const std::string& word) {
    std::size_t eq = word.find('=');
    std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::optional<std::string> attached;
    if (eq != std::string::npos) attached = word.substr(eq + 1);
    const Arg* arg = find_long(name);
    if (!arg) {
      if (positional_takes_hyphen_words()) return plain_word(word);
      return unknown("--" + name, word, true, name);
    }
    return apply(*arg, std::move(attached));
  }

  std::optional<ParseError> short_options(const std::string& word) {
    for (std::size_t i = 1; i < word.size(); ++i) {
      const Arg* arg = find_short(word[i]);
      if (!arg) {
        if (i == 1 && positional_takes_hyphen_words()) return plain_word(word);
        // The whole character, never a piece of its UTF-8 sequence.
        return unknown("-" + word.substr(i, decode_utf8(word, i).size), word, false, {});
      }
      if (arg->takes_value()) {
        std::string rest = word.substr(i + 1);
        if (rest.starts_with('=')) rest.erase(0, 1);
        std::optional<std::string> attached;
        if (!rest.empty()) attached = std::move(rest);
        return apply(*arg, std::move(attached));
      }
      if (auto error = apply(*arg, std::nullopt)) return error;
    }
    return std::nullopt;
  }

  std::optional<ParseError> check_value(const Arg& arg, const std::string& value) {
    const auto& possible = arg.possible_values();
    if (possible.empty() || std::find(possible.begin(), possible.end(), value) != possible.end()) return std::nullopt;
    std::optional<std::string> tip;
    if (auto similar = most_similar(value, possible)) tip = "a similar value exists: '" + *similar + "'";
    return error_at(current().level, ParseErrorKind::invalid_value,
                    "invalid value '" + safe_line(value) + "' for '" + arg.display() + "'\n  [possible values: " +
                        joined(possible, ", ") + "]",
                    tip);
  }

  void note_use(const Arg& arg) {
    LevelState& state = current();
    state.given_anything = true;
    if (std::find(state.used.begin(), state.used.end(), arg.id()) == state.used.end()) state.used.push_back(arg.id());
  }

  std::optional<ParseError> apply(const Arg& arg, std::optional<std::string> attached) {
    LevelState& state = current();
    switch (arg.action()) {
      case ArgAction::help:
        return ParseError{ParseErrorKind::display_help, "", help_of(state.level)};
      case ArgAction::version:
        return ParseError{ParseErrorKind::display_version, "", state.level.version_line};
      case ArgAction::flag:
        if (attached) {
          return error_at(state.level, ParseErrorKind::too_many_values,
                          "unexpected value '" + safe_line(*attached) + "' for '" + arg.display() + "' found; no more were expected");
        }
        if (state.matches.contains(arg.id())) {
          return error_at(state.level, ParseErrorKind::argument_used_twice,
                          "the argument '" + arg.display() + "' cannot be used multiple times");
        }
        state.matches.set_flag(arg.id(), true);
        note_use(arg);
        return std::nullopt;
      case ArgAction::set:
      case ArgAction::append:
        break;
    }
    if (arg.action() == ArgAction::set && state.matches.contains(arg.id())) {
      return error_at(state.level, ParseErrorKind::argument_used_twice,
                      "the argument '" + arg.display() + "' cannot be used multiple times");
    }
    auto next_is_value = [&] {
      if (pos_ >= words_.size()) return false;
      const std::string& next = words_[pos_];
      if (arg.allows_hyphen_values() && next != "--") return true;
      return is_value_word(next);
    };
    std::vector<std::string> values;
    if (attached) {
      values.push_back(std::move(*attached));
    } else {
      switch (arg.value_count()) {
        case ValueCount::one:
          if (next_is_value()) values.push_back(words_[pos_++]);
          break;
        case ValueCount::one_or_more:
          while (next_is_value()) values.push_back(words_[pos_++]);
          break;
        case ValueCount::zero_or_one:
          if (next_is_value()) {
            values.push_back(words_[pos_++]);
          } else if (arg.bare_value()) {
            values.push_back(*arg.bare_value());
          }
          break;
      }
      if (values.empty()) {
        std::string message = "a value is required for '" + arg.display() + "' but none was supplied";
        if (!arg.possible_values().empty()) message += "\n  [possible values: " + joined(arg.possible_values(), ", ") + "]";
        return error_at(state.level, ParseErrorKind::missing_value, std::move(message));
      }
    }
    for (auto& value : values) {
      if (auto error = check_value(arg, value)) return error;
      state.matches.add_text(arg.id(), std::move(value));
    }
    note_use(arg);
    return std::nullopt;
  }

  std::optional<ParseError> plain_word(const std::string& word) {
    LevelState& state = current();
    const Command& cmd = *state.level.cmd;
    if (!trailing_) {
      if (const Command* sub = cmd.find_subcommand(word)) {
        state.given_anything = true;
        Level level = make_level(*sub, &state.level, root_);
        states_.push_back(LevelState{std::move(level), {}, {}, 0, false});
        return std::nullopt;
      }
    }
    if (const Arg* arg = pending_positional()) {
      if (auto error = check_value(*arg, word)) return error;
      state.matches.add_text(arg->id(), word);
      note_use(*arg);
      if (!arg->takes_multiple_values()) ++state.next_positional;
      return std::nullopt;
    }
    if (!cmd.subcommands().empty() && !trailing_) {
      std::vector<std::string> names;
      for (const auto& sub : cmd.subcommands()) {
        if (!sub.is_hidden()) names.push_back(sub.name());
      }
      std::optional<std::string> tip;
      if (auto similar = most_similar(word, names)) tip = "a similar subcommand exists: '" + *similar + "'";
      return error_at(state.level, ParseErrorKind::invalid_subcommand, "unrecognized subcommand '" + safe_line(word) + "'", tip);
    }
    return error_at(state.level, ParseErrorKind::unknown_argument, "unexpected argument '" + safe_line(word) + "' found");
  }

  std::optional<ParseError> validate(LevelState& state, bool has_subcommand) {
    const Level& level = state.level;
    const Command& cmd = *level.cmd;
    if (!has_subcommand && cmd.is_subcommand_required() && !cmd.subcommands().empty()) {
      if (cmd.shows_help_when_no_args() && !state.given_anything) {
        return ParseError{ParseErrorKind::help_instead_of_error, "", help_of(level)};
      }
      std::vector<std::string> names;
      for (const auto& sub : cmd.subcommands()) {
        if (!sub.is_hidden()) names.push_back(sub.name());
      }
      return error_at(level, ParseErrorKind::missing_subcommand,
                      "'" + level.path + "' requires a subcommand but one was not provided\n  [subcommands: " +
                          joined(names, ", ") + "]");
    }
    auto find = [&](std::string_view id) -> const Arg* {
      for (const Arg* arg : level.args) {
        if (arg->id() == id) return arg;
      }
      return nullptr;
    };
    for (const auto& first_id : state.used) {
      const Arg* first = find(first_id);
      for (const auto& second_id : state.used) {
        if (second_id == first_id) continue;
        const Arg* second = find(second_id);
        if (!first || !second) continue;
        const auto& a = first->conflicts();
        const auto& b = second->conflicts();
        if (std::find(a.begin(), a.end(), second_id) != a.end() || std::find(b.begin(), b.end(), first_id) != b.end()) {
          return error_at(level, ParseErrorKind::argument_conflict,
                          "the argument '" + first->display() + "' cannot be used with '" + second->display() + "'");
        }
      }
    }
    std::vector<std::string> missing;
    for (const Arg* arg : level.args) {
      if (arg->is_required() && !state.matches.contains(arg->id())) missing.push_back("  " + arg->display());
    }
    if (!missing.empty()) {
      return error_at(level, ParseErrorKind::missing_required_argument,
                      "the following required arguments were not provided:\n" + joined(missing, "\n"));
    }
    return std::nullopt;
  }

  std::expected<Matches, ParseError> finish() {
    for (std::size_t k = states_.size(); k-- > 0;) {
      if (auto error = validate(states_[k], k + 1 < states_.size())) return std::unexpected(std::move(*error));
    }
    // A global option given at several levels keeps the deepest value; it is
    // stored at the level that declares it.
    for (std::size_t k = 1; k < states_.size(); ++k) {
      for (const Arg* arg : states_[k].level.args) {
        if (!arg->is_global() || !states_[k].matches.contains(arg->id())) continue;
        for (std::size_t owner = 0; owner < k; ++owner) {
          const Arg* own = states_[owner].level.cmd->find_arg(arg->id());
          if (own == arg) {
            const Matches::Value& value = *states_[k].matches.find(arg->id());
            if (value.is_flag) {
              states_[owner].matches.set_flag(arg->id(), value.flag);
            } else {
              states_[owner].matches.set_texts(arg->id(), value.texts);
            }
            states_[k].matches.remove(arg->id());
            break;
          }
        }
      }
    }
    for (auto& state : states_) {
      for (const Arg& arg : state.level.cmd->args()) {
        if (state.matches.contains(arg.id())) continue;
        if (arg.action() == ArgAction::flag) {
          state.matches.set_flag(arg.id(), false);
        } else if (arg.default_value()) {
          state.matches.set_texts(arg.id(), {*arg.default_value()});
        }
      }
    }
    for (std::size_t k = states_.size(); k-- > 1;) {
      states_[k - 1].matches.set_subcommand(states_[k].level.cmd->name(), std::move(states_[k].matches));
    }
    return std::move(states_.front().matches);
  }

  const Command& root_;
  const std::vector<std::string>& words_;
  std::size_t pos_ = 1;
  bool trailing_ = false;
  std::vector<LevelState> states_;
};

Level level_at(const Command& root, const std::vector<std::string>& path) {
  Level level = make_level(root, nullptr, root);
  for (const auto& name : path) {
    const Command* sub = level.cmd->find_subcommand(name);
    if (!sub) break;
    level = make_level(*sub, &level, root);
  }
  return level;
}

}  // namespace

std::expected<Matches, ParseError> parse(const Command& root, const std::vector<std::string>& words) {
  return Parser(root, words).run();
}

std::string render_help(const Command& root, const std::vector<std::string>& path) {
  return help_of(level_at(root, path));
}

std::string render_usage(const Command& root, const std::vector<std::string>& path) {
  return usage_of(level_at(root, path));
}

ParseError make_root_error(const Command& root, ParseErrorKind kind, std::string message) {
  return error_at(make_level(root, nullptr, root), kind, std::move(message));
}

}  // namespace zelk::cli
