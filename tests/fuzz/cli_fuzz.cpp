// The command-line parser on any words: it never ends the process, a refusal
// always comes with its report, and a global flag put in front changes only
// that flag.
#include "fuzz.hpp"

#include "cli/cli.hpp"

using namespace zelk;
using zelk::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 2048) return 0;
  // The words are separated by NUL bytes; the program name comes first.
  std::vector<std::string> words{"zelk"};
  if (size > 0)
    for (auto& word : fuzz::split(fuzz::as_text(data, size), '\0')) words.push_back(std::move(word));
  if (words.size() > 40) return 0;

  auto parsed = cli::parse_cli(words);
  if (!parsed) {
    check(!parsed.error().text.empty(), "a refused command line has a report");
    if (!parsed.error().help_or_version)
      check(parsed.error().text.find("Usage: ") != std::string::npos, "a refusal shows the usage",
            parsed.error().text);
    return 0;
  }
  for (const auto& word : words)
    if (word == "--no-color") return 0;
  std::vector<std::string> flagged = words;
  flagged.insert(flagged.begin() + 1, "--no-color");
  auto again = cli::parse_cli(flagged);
  check(again.has_value(), "a global flag in front keeps the command line valid",
        again ? "" : again.error().text);
  check(again->no_color, "the global flag is read", again->no_color ? "" : "no_color false");
  again->no_color = parsed->no_color;
  check(*again == *parsed, "a global flag in front changes only that flag");
  return 0;
}
