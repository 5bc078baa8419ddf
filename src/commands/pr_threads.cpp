// Review thread summaries and their listing under "Threads".
#include "commands/pr.hpp"
#include "commands/pr_internal.hpp"
#include "ado/operations.hpp"
#include "text.hpp"
#include "urls.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zelk {

// Builds review thread summaries, renders them as the "Threads" listing, and holds the thread
// commands comment, thread, reply, amend and resolve. summarize_threads moves each thread's fields
// into a summary and puts unresolved ones first, and print_threads turns summaries into lines for
// the pull request view and for status. Every command finds its pull request through resolve_pr.
// reply, amend and resolve check the thread id first, and reply and resolve also check the status
// word, before that lookup. New text goes through comment_text, which reads it via text_or_stdin
// and uploads local images before anything is posted.
std::vector<ThreadSummary> summarize_threads(std::vector<ReviewThread> threads) {
  std::vector<ThreadSummary> summaries;
  summaries.reserve(threads.size());
  for (auto& thread : threads) {
    ThreadSummary summary;
    summary.id = thread.id;
    summary.status = std::move(thread.status);
    summary.unresolved = thread.unresolved;
    summary.location = std::move(thread.location);
    // The full count is kept while only the last comment's author and text are moved over. A
    // thread without comments leaves both empty.
    summary.comment_count = thread.comments.size();
    if (!thread.comments.empty()) {
      auto& last = thread.comments.back();
      summary.last_author = std::move(last.author);
      summary.last_comment = std::move(last.text);
    }
    summaries.push_back(std::move(summary));
  }
  // stable_partition keeps the given order inside each group: unresolved 1, resolved 2, unresolved
  // 3 become 1, 3, 2.
  std::stable_partition(summaries.begin(), summaries.end(),
                        [](const ThreadSummary& summary) { return summary.unresolved; });
  return summaries;
}

std::vector<std::string> print_threads(bool color, std::uint64_t pr_id, const std::vector<ThreadSummary>& summaries,
                                       bool full) {
  // Resolved is everything not open, so the two counts in the heading always add up to the number
  // of summaries.
  const auto open = static_cast<std::size_t>(
      std::count_if(summaries.begin(), summaries.end(), [](const ThreadSummary& s) { return s.unresolved; }));
  std::vector<std::string> lines;
  lines.push_back(styled(color, "1", "Threads") +
                  dim(color, fmt::format(" ({} open, {} resolved)", open, summaries.size() - open)));
  for (const auto& summary : summaries) {
    // An empty line comes before each thread block.
    lines.emplace_back();
    // A location prints as file:line; a thread without one prints a dimmed "(general)".
    std::string where = summary.location
                            ? safe_line(fmt::format("{}:{}", summary.location->file, summary.location->line))
                            : dim(color, "(general)");
    lines.push_back(fmt::format("{}  {}  {}  {}", styled(color, "1", fmt::format("#{}", summary.id)),
                                summary.unresolved ? styled(color, "33", "open") : dim(color, "resolved"), where,
                                safe_line(summary.last_author.value_or("?"))));

    // Whitespace is trimmed before cutting, so the 600-character limit counts visible text. A
    // missing comment is treated as empty text.
    std::string_view comment = summary.last_comment ? trim_white_space(*summary.last_comment) : "";
    TruncatedText shown{std::string(comment), false};
    // With full the text is kept whole and truncated stays false, so no "truncated" note appears.
    if (!full) shown = truncate_chars(comment, 600);
    for (const auto& line : text_lines(safe_text(shown.text))) lines.push_back("  " + line);

    std::vector<std::string> notes;
    if (shown.truncated) notes.emplace_back("truncated");
    // Counts the comments before the shown last one: a thread of 4 comments notes "3 earlier", and
    // a single comment adds no note.
    if (summary.comment_count >= 2) notes.push_back(fmt::format("{} earlier", summary.comment_count - 1));
    if (!notes.empty()) {
      std::string joined = notes[0];
      for (std::size_t i = 1; i < notes.size(); ++i) joined += ", " + notes[i];
      // The note names the pr thread command with this pull request and thread id, which prints
      // every comment of the thread.
      lines.push_back(dim(color, fmt::format("  … {} — zelk pr thread {} {}", joined, pr_id, summary.id)));
    }
  }
  return lines;
}

}  // namespace zelk

// ---- the review thread commands ----

namespace zelk {

Result<std::string> thread_status(std::string_view word) {
  // The word is lowered before matching and resolved maps to the same value as fixed. For example,
  // "WontFix" gives "wontFix" and "Resolved" gives "fixed".
  static constexpr std::pair<std::string_view, std::string_view> kStatuses[] = {
      {"resolved", "fixed"}, {"fixed", "fixed"},   {"active", "active"},
      {"wontfix", "wontFix"}, {"closed", "closed"}, {"pending", "pending"},
  };
  const std::string lower = ascii_lower(word);
  for (const auto& [name, value] : kStatuses)
    if (lower == name) return std::string(value);
  // The error quotes the word as typed, not lowered.
  return fail(ErrorKind::user, fmt::format("Unknown thread status \"{}\".", word),
              {"Use one of: resolved, active, wontfix, closed, pending."});
}

std::string now_suffix(const std::optional<std::string>& status, std::string_view fallback) {
  // Status "fixed" gives ", now fixed"; without a status the fallback is returned as given.
  return status ? ", now " + *status : std::string(fallback);
}

namespace {

Result<std::uint64_t> thread_id(const std::string& text) {
  if (auto id = parse_id(text)) return *id;
  // Any text parse_id rejects fails as a user error.
  return fail(ErrorKind::user, fmt::format("\"{}\" isn't a thread id.", text));
}

CommandOutput done(std::string text, Json json) {
  CommandOutput out;
  out.text = std::move(text);
  out.json = std::move(json);
  return out;
}

// The comment text, its local images uploaded to the pull request.
Result<std::string> comment_text(const AppContext& ctx, const ResolvedPr& target, const std::optional<std::string>& given,
                                 const std::string& label) {
  auto text = ZELK_TRY(text_or_stdin(ctx, given, label));
  return upload_pr_images(ctx.cwd, target.client, target.pr, std::move(text));
}

}  // namespace

Result<CommandOutput> pr_comment(const cli::pr::Comment& args, const AppContext& ctx) {
  auto target = ZELK_TRY(resolve_pr(ctx, args.pr));
  auto text = ZELK_TRY(comment_text(ctx, target, args.text, "comment"));
  // A new thread is posted with the text, and the message reports the thread id from the answer.
  auto thread = ZELK_TRY(post_thread(target.client, target.pr, text));
  return done(fmt::format("{} thread #{} on PR #{}.", green(ctx.color, "Posted"), thread.id, target.pr.id),
              Json{{"prId", target.pr.id}, {"threadId", thread.id}});
}

Result<CommandOutput> pr_thread(const cli::pr::ThreadArgs& args, const AppContext& ctx) {
  auto target = ZELK_TRY(resolve_pr(ctx, args.pr));
  // The thread id is checked only after resolve_pr succeeds, unlike the commands below.
  auto id = ZELK_TRY(thread_id(args.thread));
  auto thread = ZELK_TRY(get_thread(target.client, target.pr, id));

  const bool color = ctx.color;
  std::vector<std::string> lines;
  // The heading carries thread id, pull request id and status; the status is styled 33 while
  // unresolved and dimmed otherwise.
  lines.push_back(fmt::format("{} on PR #{} · {}", styled(color, "1", fmt::format("Thread #{}", thread.id)),
                              target.pr.id,
                              thread.unresolved ? styled(color, "33", safe_line(thread.status))
                                                : dim(color, safe_line(thread.status))));
  lines.push_back(thread.location ? safe_line(fmt::format("{}:{}", thread.location->file, thread.location->line))
                                  : dim(color, "(general comment)"));
  Json comments = Json::array();
  for (const auto& comment : thread.comments) {
    lines.emplace_back();
    std::string who = comment.author.value_or("unknown");
    // The publication time is appended only when the comment has one.
    if (comment.published_at) who += " · " + *comment.published_at;
    lines.push_back(styled(color, "1", safe_line(who)));
    for (auto& line : text_lines(safe_text(comment.text))) lines.push_back("  " + line);
    comments.push_back(thread_comment_to_json(comment));
  }

  Json json = Json::object();
  json["prId"] = target.pr.id;
  json["id"] = thread.id;
  json["status"] = thread.status;
  json["unresolved"] = thread.unresolved;
  // comment_position_to_json adds the location keys to this same object.
  comment_position_to_json(thread.location, json);
  json["comments"] = std::move(comments);
  return done(join_lines(lines), std::move(json));
}

Result<CommandOutput> pr_reply(const cli::pr::Reply& args, const AppContext& ctx) {
  // The thread id and status word are checked before the pull request is looked up, so bad input
  // fails before any lookup.
  auto id = ZELK_TRY(thread_id(args.thread));
  std::optional<std::string> status;
  if (args.resolve) status = ZELK_TRY(thread_status(*args.resolve));
  auto target = ZELK_TRY(resolve_pr(ctx, args.pr));
  auto text = ZELK_TRY(comment_text(ctx, target, args.text, "reply"));
  // The reply is posted before the status change; if setting the status fails, the reply has
  // already been posted.
  ZELK_TRY(reply_to_thread(target.client, target.pr, id, text));
  if (status) ZELK_TRY(set_thread_status(target.client, target.pr, id, *status));
  return done(fmt::format("{} in thread #{} on PR #{}{}.", green(ctx.color, "Replied"), id, target.pr.id,
                          now_suffix(status, "")),
              Json{{"prId", target.pr.id}, {"threadId", id}, {"status", status ? Json(*status) : Json(nullptr)}});
}

Result<CommandOutput> pr_amend(const cli::pr::Amend& args, const AppContext& ctx) {
  auto id = ZELK_TRY(thread_id(args.thread));
  auto target = ZELK_TRY(resolve_pr(ctx, args.pr));
  auto text = ZELK_TRY(comment_text(ctx, target, args.text, "comment"));
  // amend_comment's result is reported as commentId.
  auto comment = ZELK_TRY(amend_comment(target.client, target.pr, id, text));
  return done(fmt::format("{} your comment in thread #{} on PR #{}.", green(ctx.color, "Amended"), id, target.pr.id),
              Json{{"prId", target.pr.id}, {"threadId", id}, {"commentId", comment}});
}

Result<CommandOutput> pr_resolve(const cli::pr::Resolve& args, const AppContext& ctx) {
  auto id = ZELK_TRY(thread_id(args.thread));
  // The status word is mapped before the pull request is looked up, so an unknown word fails
  // first.
  auto status = ZELK_TRY(thread_status(args.status));
  auto target = ZELK_TRY(resolve_pr(ctx, args.pr));
  ZELK_TRY(set_thread_status(target.client, target.pr, id, status));
  // The message shows the value sent, so "resolved" reports "to fixed".
  return done(fmt::format("{} thread #{} on PR #{} to {}.", green(ctx.color, "Set"), id, target.pr.id, status),
              Json{{"prId", target.pr.id}, {"threadId", id}, {"status", status}});
}

}  // namespace zelk
