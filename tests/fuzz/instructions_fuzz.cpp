// The instruction-block editor: on any file content, writing the block twice
// gives what writing it once gives, the block is always there, and text outside
// the block is kept.
#include "fuzz.hpp"

#include "commands/instructions.hpp"

using namespace zelk;
using zelk::fuzz::check;

namespace {

// The block's place by its definition, searched for the slow way: the first
// end marker with a start marker before it, from the nearest such start marker.
std::string by_definition(const std::string& content) {
  const std::string start_marker = "<!-- zelk:start -->", end_marker = "<!-- zelk:end -->";
  for (std::size_t end = content.find(end_marker); end != std::string::npos; end = content.find(end_marker, end + 1)) {
    std::size_t start = content.rfind(start_marker, end);
    if (start == std::string::npos) continue;
    std::size_t after = end + end_marker.size();
    if (after < content.size() && content[after] == '\n') ++after;
    return content.substr(0, start) + instructions_block() + content.substr(after);
  }
  std::size_t kept = content.find_last_not_of('\n');
  if (kept == std::string::npos) return instructions_block();
  return content.substr(0, kept + 1) + "\n\n" + instructions_block();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const std::string existing(fuzz::as_text(data, size));
  const std::string block = instructions_block();
  for (std::string_view prefix : {std::string_view(), std::string_view("---\napplyTo: '**'\n---\n")}) {
    const std::string once = instructions_content(existing, prefix);
    check(once == by_definition(existing), "the block is where its markers are", once, existing);
    check(once.find(block) != std::string::npos, "the written content holds the block", once);
    const std::string twice = instructions_content(once, prefix);
    check(twice == once, "writing the block is idempotent", twice, once);

    // Whatever came before the block is kept as it was, but for line feeds
    // before an added block.
    const std::size_t at = once.find(block);
    std::string before = once.substr(0, at);
    if (existing.compare(0, before.size(), before) != 0) {
      while (!before.empty() && before.back() == '\n') before.pop_back();
      check(existing.compare(0, before.size(), before) == 0, "the text before the block is kept", once, existing);
    }
  }
  check(instructions_content(std::nullopt, "P\n") == "P\n" + block, "a new file is the prefix and the block");
  return 0;
}
