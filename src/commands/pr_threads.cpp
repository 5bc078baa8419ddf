// Review thread summaries and their listing under "Threads".
#include "commands/pr.hpp"
#include "commands/pr_internal.hpp"
#include "text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zelk {

std::vector<ThreadSummary> summarize_threads(std::vector<ReviewThread> threads) {
  std::vector<ThreadSummary> summaries;
  summaries.reserve(threads.size());
  for (auto& thread : threads) {
    ThreadSummary summary;
    summary.id = thread.id;
    summary.status = std::move(thread.status);
    summary.unresolved = thread.unresolved;
    summary.location = std::move(thread.location);
    summary.comment_count = thread.comments.size();
    if (!thread.comments.empty()) {
      auto& last = thread.comments.back();
      summary.last_author = std::move(last.author);
      summary.last_comment = std::move(last.text);
    }
    summaries.push_back(std::move(summary));
  }
  std::stable_partition(summaries.begin(), summaries.end(),
                        [](const ThreadSummary& summary) { return summary.unresolved; });
  return summaries;
}

std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string> print_threads(bool color, std::uint64_t pr_id, const std::vector<ThreadSummary>& summaries,
                                       bool full) {
  const auto open = static_cast<std::size_t>(
      std::count_if(summaries.begin(), summaries.end(), [](const ThreadSummary& s) { return s.unresolved; }));
  std::vector<std::string> lines;
  lines.push_back(styled(color, "1", "Threads") +
                  dim(color, fmt::format(" ({} open, {} resolved)", open, summaries.size() - open)));
  for (const auto& summary : summaries) {
    lines.emplace_back();
    std::string where = summary.location
                            ? fmt::format("{}:{}", summary.location->file, summary.location->line)
                            : dim(color, "(general)");
    lines.push_back(fmt::format("{}  {}  {}  {}", styled(color, "1", fmt::format("#{}", summary.id)),
                                summary.unresolved ? styled(color, "33", "open") : dim(color, "resolved"), where,
                                summary.last_author.value_or("?")));

    std::string_view comment = summary.last_comment ? trim_white_space(*summary.last_comment) : "";
    TruncatedText shown{std::string(comment), false};
    if (!full) shown = truncate_chars(comment, 600);
    for (const auto& line : text_lines(shown.text)) lines.push_back("  " + line);

    std::vector<std::string> notes;
    if (shown.truncated) notes.emplace_back("truncated");
    if (summary.comment_count >= 2) notes.push_back(fmt::format("{} earlier", summary.comment_count - 1));
    if (!notes.empty()) {
      std::string joined = notes[0];
      for (std::size_t i = 1; i < notes.size(); ++i) joined += ", " + notes[i];
      lines.push_back(dim(color, fmt::format("  … {} — zelk pr thread {} {}", joined, pr_id, summary.id)));
    }
  }
  return lines;
}

}  // namespace zelk
