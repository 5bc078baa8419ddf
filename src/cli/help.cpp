/*
 * Builds the text a user sees from a command tree: help pages, usage lines, error reports, and the
 * Jaro scoring that picks the "similar ... exists" tips. make_level gathers what one command
 * accepts: its own arguments, inherited globals, and the shared help and version flags. usage_of,
 * help_of and error_at all render from that Level, and the parser builds the same levels as it
 * descends. Command, argument and option lists go through write_section, which aligns specs in one
 * column and wraps help text to the command's width with wrap_words.
 */
#include "cli/help.hpp"

#include "unicode.hpp"

#include <algorithm>

namespace zelk::cli {

// Matches each character of a to the first unused equal character of b no more than window
// positions away. It then counts matched pairs that differ when both sides are read in order, and
// half that count is the transposition number. For MARTHA against MARHTA: window 2, six matches,
// two out-of-order pairs, so (6/6 + 6/6 + (6 - 1)/6) / 3 ≈ 0.944.
double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  if (a.size() == 1 && b.size() == 1) return a[0] == b[0] ? 1.0 : 0.0;
  // The window is max(len)/2 - 1, floored at zero; for lengths 6 and 6 it is 2.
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
  // Without a match the final formula would divide by zero.
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  std::size_t j = 0;
  // j walks b's matched characters in order, skipping unmatched ones. Both sides hold the same
  // number of matches, so j stays in range.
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

// Keeps the first candidate with the highest score strictly above 0.7, so ties go to the earlier
// candidate. An empty list, or no score over 0.7, yields nothing.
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

// Puts sep between items; {"a", "b"} with ", " gives "a, b".
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

namespace {

// Splits on single spaces and drops empty words, so runs of spaces collapse. Words are packed
// greedily by display width. A word wider than width sits alone on an over-long line rather than
// being broken. At least one line comes back, empty when text has no words, which write_section
// relies on when it reads front().
std::vector<std::string> wrap_words(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_width = 0;
  std::size_t pos = 0;
  // The <= lets the final word, which has no space after it, be read with end set to text.size();
  // pos then passes the end and the loop stops.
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

// A function-local static, so the pointer each Level stores stays valid for the rest of the
// program.
const Arg& help_arg() {
  static const Arg arg = Arg::flag("help").short_name('h').help("Print help").action(ArgAction::help);
  return arg;
}

// Same lifetime as help_arg; make_level adds it only for commands that have a version.
const Arg& version_arg() {
  static const Arg arg = Arg::flag("version").short_name('V').help("Print version").action(ArgAction::version);
  return arg;
}

// One row of a section: the left-column spec and the help text wrapped beside it.
struct Entry {
  std::string spec;
  std::string help;
};

// An empty section prints nothing, not even its heading. The help column starts after a two-space
// indent, the longest spec (at least 2) and a two-space gap. At width 80 with a 20-wide spec, that
// is column 24 with 56 columns of help; when fewer than 11 would remain, the help still gets 10.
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
      // Pads the spec out to the help column; continuation lines are indented by the full column
      // instead.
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

// Appends the default and the possible values as bracketed notes; a flag's default is left out.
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

// With a short name the spec starts "-x, "; without one, four spaces stand in so long names line
// up. After "--name", the rest of display() beyond its first 2 + long-name characters is appended,
// which assumes display() begins with the long option. An argument with no long name shows
// display() unchanged.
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

}  // namespace

// Arguments come in this order: the command's own, then inherited globals it does not redeclare by
// id, then help, then version when the command has one. Globals accumulate down the path: each
// level passes on its parent's globals plus its own. The path is the parent's path, a space and
// the name.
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
    // The version line always names the root, even when the version belongs to a subcommand.
    level.version_line = root.name() + " " + cmd.version() + "\n";
  }
  return level;
}

// [OPTIONS] appears when this level has any visible non-positional argument, inherited globals and
// help included. <COMMAND> appears when a subcommand is required, [COMMAND] otherwise.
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

// Sections come in a fixed order: about, usage, Commands, Arguments, then one options section per
// help heading.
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

  // The unnamed heading is seeded first, so it prints as "Options" ahead of the named headings,
  // which follow in the order arguments first use them. A heading whose arguments are all hidden
  // gives an empty section, which write_section skips.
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

// The report holds the message, an optional tip, the usage line and a pointer to --help. message
// is moved into the result only after text has been built from it.
ParseError error_at(const Level& level, ParseErrorKind kind, std::string message, std::optional<std::string> tip) {
  std::string text = "error: " + message + "\n\n";
  if (tip) text += "  tip: " + *tip + "\n\n";
  text += "Usage: " + usage_of(level) + "\n\nFor more information, try '--help'.\n";
  return ParseError{kind, std::move(message), std::move(text)};
}

// Lets code holding only the root Command produce a report in the same layout as a parse error.
ParseError make_root_error(const Command& root, ParseErrorKind kind, std::string message) {
  return error_at(make_level(root, nullptr, root), kind, std::move(message));
}

}  // namespace zelk::cli
