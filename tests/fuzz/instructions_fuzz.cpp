// The instruction-block editor: on any file content, writing the block twice
// gives what writing it once gives, the block is always there, and text outside
// the block is kept.
#include "fuzz.hpp"

#include "commands/instructions.hpp"

using namespace zelk;
using zelk::fuzz::check;

namespace {

// The line ends a file uses: CRLF when its first line ends so, or when it has
// no line feed yet and ends in a carriage return.
bool uses_crlf(const std::string& content) {
  const std::size_t first_break = content.find('\n');
  if (first_break == std::string::npos) return !content.empty() && content.back() == '\r';
  return first_break > 0 && content[first_break - 1] == '\r';
}

// The block as written into a file with these contents.
std::string block_for(const std::string& content) {
  std::string block;
  for (char c : instructions_block()) block += c == '\n' && uses_crlf(content) ? std::string("\r\n") : std::string(1, c);
  return block;
}

// The block's place by its definition, searched for the slow way: the first
// end marker with a start marker before it, from the nearest such start marker.
std::string by_definition(const std::string& content) {
  const std::string start_marker = "<!-- zelk:start -->", end_marker = "<!-- zelk:end -->";
  const std::string block = block_for(content);
  const bool crlf = uses_crlf(content);
  for (std::size_t end = content.find(end_marker); end != std::string::npos; end = content.find(end_marker, end + 1)) {
    std::size_t start = content.rfind(start_marker, end);
    if (start == std::string::npos) continue;
    std::size_t after = end + end_marker.size();
    if (content.compare(after, 2, "\r\n") == 0) after += 2;
    else if (after < content.size() && content[after] == '\n') ++after;
    return content.substr(0, start) + block + content.substr(after);
  }
  std::string kept = content;
  while (!kept.empty() && kept.back() == '\n') {
    kept.pop_back();
    if (crlf && !kept.empty() && kept.back() == '\r') kept.pop_back();
  }
  if (kept.empty()) return block;
  const std::string eol = crlf ? "\r\n" : "\n";
  return kept + eol + eol + block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const std::string existing(fuzz::as_text(data, size));
  const std::string block = block_for(existing);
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
      while (!before.empty() && (before.back() == '\n' || before.back() == '\r')) before.pop_back();
      check(existing.compare(0, before.size(), before) == 0, "the text before the block is kept", once, existing);
    }
  }
  check(instructions_content(std::nullopt, "P\n") == "P\n" + instructions_block(), "a new file is the prefix and the block");
  return 0;
}
