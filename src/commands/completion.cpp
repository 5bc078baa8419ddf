/*
 * Prints the shell completion scripts and answers the `__complete` calls those scripts make.
 * completion_command picks a script from the fixed table by shell name. complete_command passes
 * the typed words to completion_candidates, which walks them through the cli command tree and
 * offers option values, option names or subcommand names that begin with the word being typed.
 * Both commands give newline-joined text and a JSON value.
 */
#include "commands/completion.hpp"

#include "cli/tree.hpp"

#include <array>
#include <string_view>

namespace zelk {

namespace {

// One shell's name and its whole script, both views of string literals, so the table can be
// constexpr.
struct ShellScript {
  std::string_view shell;
  std::string_view script;
};

// zsh reads a slice length that begins with a letter as a history modifier
// ("unrecognized modifier `C'"), so the zsh script spells it $CURRENT-1.
// Each script hands the typed words to `zelk __complete` after "--", so that a
// word beginning with "-" arrives as a word and not as an option of __complete.
constexpr std::array<ShellScript, 4> kScripts = {{
    {"bash",
     "_zelk() { COMPREPLY=($(zelk __complete -- \"${COMP_WORDS[@]:1:COMP_CWORD}\")); }\n"
     "complete -F _zelk zelk\n"},
    {"zsh",
     "#compdef zelk\n"
     "_zelk() { compadd -- $(zelk __complete -- \"${words[@]:1:$CURRENT-1}\") }\n"
     "if [ \"$funcstack[1]\" = \"_zelk\" ]; then _zelk \"$@\"; else compdef _zelk zelk; fi\n"},
    {"fish", "complete -c zelk -f -a '(zelk __complete -- (commandline -opc)[2..] \"$(commandline -ct)\")'\n"},
    {"powershell",
     "Register-ArgumentCompleter -Native -CommandName zelk -ScriptBlock {\n"
     "    param($word, $ast)\n"
     "    $words = @($ast.CommandElements | Select-Object -Skip 1 | ForEach-Object { \"$_\" })\n"
     "    # PowerShell drops empty arguments, so a word not yet started is announced with a flag instead.\n"
     "    if ($word -eq '') { zelk __complete --new-word -- @words } else { zelk __complete -- @words }\n"
     "}\n"},
}};

std::string join_texts(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// The accepted values of the option named by `word` ("--state") when it is one
// of `command`'s own arguments, takes a value and declares some.
const std::vector<std::string>* option_values(const cli::Command& command, std::string_view word) {
  if (word.size() < 2 || !word.starts_with("--")) return nullptr;
  std::string_view name = word.substr(2);
  for (const cli::Arg& arg : command.args()) {
    // Arguments without a long name are skipped. The first match decides: a flag, or an option
    // with no declared values, gives null, and the caller then falls back to other candidates.
    if (arg.long_name().empty() || arg.long_name() != name) continue;
    if (arg.takes_value() && !arg.possible_values().empty()) return &arg.possible_values();
    return nullptr;
  }
  return nullptr;
}

}  // namespace

Result<CommandOutput> completion_command(const cli::Completion& args, const AppContext&) {
  for (const ShellScript& entry : kScripts) {
    if (entry.shell != args.shell) continue;
    std::string_view script = entry.script;
    // Trailing white space is trimmed for the text output only; the JSON keeps the script whole,
    // final newline included.
    std::string_view trimmed = script.substr(0, script.find_last_not_of(" \t\r\n\f\v") + 1);
    CommandOutput out;
    out.text = std::string(trimmed);
    out.json = Json(std::string(script));
    return out;
  }
  // For an unknown shell, every supported name is listed in table order as the hint.
  std::vector<std::string> names;
  for (const ShellScript& entry : kScripts) names.emplace_back(entry.shell);
  return fail(ErrorKind::user, "No completion for \"" + args.shell + "\".", {"Supported: " + join_texts(names, ", ")});
}

std::vector<std::string> completion_candidates(const cli::Command& root, std::vector<std::string> words,
                                               bool new_word) {
  // With new_word the word under the cursor is empty, so every candidate matches it.
  if (new_word) words.emplace_back();
  std::string typed;
  // Only the words before the cursor steer the walk; the last one is the prefix being completed.
  if (!words.empty()) {
    typed = std::move(words.back());
    words.pop_back();
  }

  const cli::Command* current = &root;
  bool missed = false;
  // Options are skipped. Once a word names no subcommand, the walk stays at the deepest command
  // found. For words "pr", "bogus" and typed "cr", it stays at `pr` with missed set, so no
  // subcommand names are offered. An option's value counts as such a word too.
  for (const std::string& word : words) {
    if (word.starts_with("-") || missed) continue;
    const cli::Command* next = current->find_subcommand(word);
    if (next != nullptr) current = next;
    else missed = true;
  }

  std::vector<std::string> candidates;
  const std::vector<std::string>* values = nullptr;
  // When the word before the cursor is an option with declared values, such as `--state`, those
  // values are offered whatever the typed word looks like.
  if (!words.empty()) values = option_values(*current, words.back());
  if (values != nullptr) {
    candidates = *values;
  } else if (typed.starts_with("-")) {
    candidates.emplace_back("--help");
    for (const cli::Arg& arg : current->args())
      if (!arg.long_name().empty() && !arg.is_global()) candidates.push_back("--" + arg.long_name());
    for (const cli::Arg& arg : root.args())
      if (!arg.long_name().empty() && arg.is_global()) candidates.push_back("--" + arg.long_name());
  } else if (!missed) {
    for (const cli::Command& sub : current->subcommands())
      if (!sub.is_hidden()) candidates.push_back(sub.name());
  }

  // Every list is narrowed to entries that begin with the typed word; for example, typed "--st"
  // keeps "--state".
  std::erase_if(candidates, [&](const std::string& c) { return !c.starts_with(typed); });
  return candidates;
}

Result<CommandOutput> complete_command(const cli::Complete& args, const AppContext&) {
  std::vector<std::string> candidates = completion_candidates(cli::cli_command(), args.words, args.new_word);
  CommandOutput out;
  out.text = join_texts(candidates, "\n");
  Json list = Json::array();
  for (const std::string& c : candidates) list.push_back(c);
  out.json = std::move(list);
  return out;
}

}  // namespace zelk
