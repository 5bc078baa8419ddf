// The pipeline commands: list, log and watch.
#pragma once

#include "ado/client.hpp"
#include "ado/records.hpp"
#include "ado/repo.hpp"
#include "app.hpp"
#include "cli/commands.hpp"
#include "error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

Result<CommandOutput> pipeline_command(const cli::PipelineCommand& args, const AppContext& ctx);

// The run a command is about, with the context and client to ask more of it.
struct ResolvedRun {
  RepoContext context;
  Client client;
  PipelineRun run;
};

// The run given by id (which wins over the branch), else the newest queued run
// of the branch given, else of the current branch.
Result<ResolvedRun> resolve_run(const AppContext& ctx, const std::optional<std::string>& run_text,
                                const std::optional<std::string>& branch);

// `pipeline list`: the newest 10 runs of a branch.
Result<CommandOutput> pipeline_list(const cli::pipeline::List& args, const AppContext& ctx);

// How `pipeline watch` waits between polls; the command line's sleeps for real.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
inline constexpr std::chrono::milliseconds kWatchPollInterval{5000};

// `pipeline watch`: polls the run until it has completed; fails unless it
// succeeded. Progress lines go straight to standard error, one write each.
Result<CommandOutput> pipeline_watch(const cli::pipeline::Watch& args, const AppContext& ctx, const Sleeper& sleep);

// One record of a build's timeline, as far as `pipeline log` reads it.
struct TimelineRecord {
  std::string name;
  std::optional<std::string> result;
  std::optional<std::string> start_time;
  std::optional<std::uint64_t> log_id;
  std::vector<std::string> errors;

  bool operator==(const TimelineRecord&) const = default;
};

// The records of a timeline answer, in its order; none when it has no array.
std::vector<TimelineRecord> timeline_records(const Json& timeline);
// Records with the result exactly "failed" and a log, stably sorted by start
// time (none first, then byte order of the text).
std::vector<TimelineRecord> failed_tasks(const std::vector<TimelineRecord>& records);
// Every record's errors in timeline order, a repeat of the message just before dropped.
std::vector<std::string> timeline_errors(const std::vector<TimelineRecord>& records);

// The last `limit` lines of a log (lines end at "\n"; a final "\n" starts an
// empty last line) and the number of lines of the whole log; the log unchanged
// when it has no more lines than that.
struct LogTail {
  std::string_view text;
  std::size_t total_lines = 0;
  bool cut = false;
};
LogTail log_tail(std::string_view log, std::size_t limit);

// `pipeline log`: why a run failed: its errors and the logs of failed tasks.
Result<CommandOutput> pipeline_log(const cli::pipeline::Log& args, const AppContext& ctx);

}  // namespace zelk
