/*
 * Turns the words of a command line into nested Matches by walking them once, left to right, from
 * the second word. Each word is a long option, a cluster of short options or a plain word. A plain
 * word either descends into a subcommand, fills the next positional or is an error. states_ holds
 * one LevelState per command on the path, and words always apply to the deepest one. After the
 * last word, finish validates every level, moves globals to the level that declares them, fills
 * defaults and nests each level's Matches in its parent's.
 */
#include "cli/parser.hpp"

#include "cli/help.hpp"
#include "text.hpp"
#include "unicode.hpp"

#include <algorithm>

namespace zelk::cli {

namespace {

// A lone "-" counts as a value; any other word starting with '-' does not.
bool is_value_word(std::string_view word) { return word == "-" || !word.starts_with('-'); }

// Per-level parse state. used feeds the conflict check, next_positional indexes level.positionals,
// and given_anything tells validate whether to show help instead of a missing-subcommand error.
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

  // The first "--" switches to trailing mode. After it, every word, another "--" included, is
  // plain and can no longer name a subcommand. "--x" needs more than two characters and "-x" more
  // than one, so a lone "-" goes to plain_word. The first error, or help or version, ends the
  // parse.
  Outcome<Matches, ParseError> run() {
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

  // Arguments without a long name are skipped, so "--=x", whose name is empty, finds nothing.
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

  // Nothing when every positional of this level is filled.
  const Arg* pending_positional() {
    LevelState& state = current();
    if (state.next_positional < state.level.positionals.size()) return state.level.positionals[state.next_positional];
    return nullptr;
  }

  // Lets an unknown option-like word fall through to a positional that accepts hyphen values.
  bool positional_takes_hyphen_words() {
    const Arg* arg = pending_positional();
    return arg && arg->allows_hyphen_values();
  }

  // shown is what the message names (one option or one character); word is the full word used in
  // the '--' tip. Tips are tried in order: a similar long name, for long options only, then a hint
  // to pass the word after '--' when this level has positionals.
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

  // Splits at the first '=': "--title=a=b" gives name "title" and value "a=b". "--title=" gives an
  // empty attached value, which is passed on rather than read from the next word.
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

  // Reads "-abc" as -a -b -c. The first character whose argument takes a value ends the cluster,
  // and the rest of the word, less one leading '=', is its value. So "-tfoo" and "-t=foo" both
  // give "foo", while "-t" or "-t=" takes the next word.
  std::optional<ParseError> short_options(const std::string& word) {
    for (std::size_t i = 1; i < word.size(); ++i) {
      const Arg* arg = find_short(word[i]);
      if (!arg) {
        // Only an unknown first character may hand the whole word to a hyphen-accepting
        // positional; an unknown later character is an error.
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

  // Any value passes when the argument lists no possible values. Otherwise the match must be
  // exact, and the error carries the closest listed value as a tip.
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

  // Records each id once, in order of first use, so the conflict check in validate meets pairs in
  // command-line order.
  void note_use(const Arg& arg) {
    LevelState& state = current();
    state.given_anything = true;
    if (std::find(state.used.begin(), state.used.end(), arg.id()) == state.used.end()) state.used.push_back(arg.id());
  }

  // Help and version return at once as a ParseError holding the page or the version line, so
  // nothing after them is parsed. A flag refuses an attached value and a second use. A set option
  // refuses a second use, while an append option adds each use's values to the same list.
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
    // An option that allows hyphen values takes any next word except "--". Other options take only
    // value words, so in "--x -y" the -y is left to be parsed as an option.
    auto next_is_value = [&] {
      if (pos_ >= words_.size()) return false;
      const std::string& next = words_[pos_];
      if (arg.allows_hyphen_values() && next != "--") return true;
      return is_value_word(next);
    };
    std::vector<std::string> values;
    // An attached value is always exactly one value, even for an option that takes one or more.
    if (attached) {
      values.push_back(std::move(*attached));
    } else {
      switch (arg.value_count()) {
        case ValueCount::one:
          if (next_is_value()) values.push_back(words_[pos_++]);
          break;
        // Greedy: words are taken until a non-value word or the end, so "--x 1 2 -y" gives 1 and
        // 2.
        case ValueCount::one_or_more:
          while (next_is_value()) values.push_back(words_[pos_++]);
          break;
        // With no value word next, the bare value stands in when one is defined; without one, this
        // reaches the missing-value error.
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
    // Each value is checked before it is stored, so a bad one stops the parse with the earlier
    // ones already added.
    for (auto& value : values) {
      if (auto error = check_value(arg, value)) return error;
      state.matches.add_text(arg.id(), std::move(value));
    }
    note_use(arg);
    return std::nullopt;
  }

  // Before "--", a word that names a subcommand wins over a pending positional and pushes a new
  // level. From then on, options and positionals are looked up at that level only.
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
      // A multi-value positional stays pending, so it takes every later plain word of this level.
      if (!arg->takes_multiple_values()) ++state.next_positional;
      return std::nullopt;
    }
    // With no positional left, a command with subcommands reports the word as an unknown
    // subcommand, with a similar name as tip; otherwise it is an unexpected argument.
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

  // Checks in order: a required subcommand, then conflicts, then required arguments, and returns
  // the first failure. A command set to show help when given no arguments gets its help page
  // instead of the missing-subcommand error, but only if nothing at all was given at its level.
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
    // Every ordered pair of used arguments is tried, and a conflict declared on either side
    // counts, so the first pair in order of use is reported. Only given arguments take part, since
    // defaults are filled later.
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
    // All missing required arguments are listed together, one per line.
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

  Outcome<Matches, ParseError> finish() {
    // Deepest level first, so an error found at a subcommand is the one reported. Only the last
    // level has no subcommand below it.
    for (std::size_t k = states_.size(); k-- > 0;) {
      if (auto error = validate(states_[k], k + 1 < states_.size())) return std::unexpected(std::move(*error));
    }
    // A global option given at several levels keeps the deepest value; it is
    // stored at the level that declares it.
    for (std::size_t k = 1; k < states_.size(); ++k) {
      for (const Arg* arg : states_[k].level.args) {
        if (!arg->is_global() || !states_[k].matches.contains(arg->id())) continue;
        for (std::size_t owner = 0; owner < k; ++owner) {
          // The owner is found by pointer identity: find_arg at that level returns the very Arg
          // the deeper level inherited. Removing the deeper entry leaves the value in one place
          // only.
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
    // Defaults cover only a command's own arguments and run after globals have moved. An inherited
    // global is therefore defaulted once, at its owner, and only when no level gave it. An unset
    // flag reads as false.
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
    // From the deepest level up, each level's Matches moves into its parent as the named
    // subcommand, leaving the root holding the whole chain.
    for (std::size_t k = states_.size(); k-- > 1;) {
      states_[k - 1].matches.set_subcommand(states_[k].level.cmd->name(), std::move(states_[k].matches));
    }
    return std::move(states_.front().matches);
  }

  const Command& root_;
  // Held by reference: the word list must outlive the Parser.
  const std::vector<std::string>& words_;
  // Starts at 1, so the first word is never parsed.
  std::size_t pos_ = 1;
  bool trailing_ = false;
  std::vector<LevelState> states_;
};

}  // namespace

// Each call uses a fresh Parser, so no state carries over between parses.
Outcome<Matches, ParseError> parse(const Command& root, const std::vector<std::string>& words) {
  return Parser(root, words).run();
}

}  // namespace zelk::cli
