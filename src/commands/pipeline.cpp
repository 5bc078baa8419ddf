#include "commands/pipeline.hpp"

#include "ado/operations.hpp"
#include "overloaded.hpp"
#include "par.hpp"
#include "platform/system.hpp"
#include "text.hpp"
#include "urls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <unistd.h>

namespace zelk {

namespace {

// A run's result when it has one, else its status.
std::string state_text(const PipelineRun& run) { return run.result.value_or(run.status); }

// One progress line on standard error, made safe, in one write so lines of
// concurrent server requests do not interleave. Progress that cannot be shown
// is dropped.
void progress_line(std::string_view line) {
  (void)platform::write_all(STDERR_FILENO, fmt::format("{}\n", safe_line(line)));
}

std::string join_names(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

}  // namespace

Result<ResolvedRun> resolve_run(const AppContext& ctx, const std::optional<std::string>& run_text,
                                const std::optional<std::string>& branch) {
  auto context = ZELK_TRY(resolve_repo_context(ctx, RepoHint{}));
  Client client = new_client(context.org_url, ctx.backend);

  if (run_text) {
    auto id = parse_id(*run_text);
    if (!id) return fail(ErrorKind::user, fmt::format("\"{}\" isn't a run id.", *run_text));
    auto run = ZELK_TRY(get_run(client, context.project, *id));
    return ResolvedRun{std::move(context), std::move(client), std::move(run)};
  }

  const std::optional<std::string>& chosen = branch ? branch : context.branch;
  if (!chosen)
    return std::unexpected(needs_clone_error(
        context, make_error(ErrorKind::user, "No run id, and not on a branch.", {"Pass a run id or --branch."})));
  auto runs = ZELK_TRY(runs_for_branch(client, context.project, context.repo, *chosen, 1));
  if (runs.empty()) return fail(ErrorKind::not_found, fmt::format("No pipeline runs for branch \"{}\".", *chosen));
  PipelineRun run = std::move(runs.front());
  return ResolvedRun{std::move(context), std::move(client), std::move(run)};
}

Result<CommandOutput> pipeline_list(const cli::pipeline::List& args, const AppContext& ctx) {
  auto context = ZELK_TRY(resolve_repo_context(ctx, RepoHint{}));
  Client client = new_client(context.org_url, ctx.backend);
  const std::optional<std::string>& branch = args.branch ? args.branch : context.branch;
  if (!branch)
    return std::unexpected(needs_clone_error(context, make_error(ErrorKind::user, "Not on a branch — pass --branch.")));
  auto runs = ZELK_TRY(runs_for_branch(client, context.project, context.repo, *branch, 10));

  const bool color = ctx.color;
  CommandOutput out;
  if (runs.empty()) {
    out.text = dim(color, safe_line(fmt::format("No runs for \"{}\".", *branch)));
  } else {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(runs.size());
    for (const PipelineRun& run : runs) {
      rows.push_back({std::to_string(run.id), safe_line(run.name), status_colour(color, safe_line(state_text(run))),
                      safe_line(run.queued_at.value_or("?"))});
    }
    out.text = render_table({"Run", "Pipeline", "Result", "Queued"}, rows);
  }
  Json list = Json::array();
  for (const PipelineRun& run : runs) list.push_back(pipeline_run_to_json(run));
  Json json = Json::object();
  json["branch"] = *branch;
  json["runs"] = std::move(list);
  out.json = std::move(json);
  return out;
}

Result<CommandOutput> pipeline_watch(const cli::pipeline::Watch& args, const AppContext& ctx, const Sleeper& sleep) {
  auto resolved = ZELK_TRY(resolve_run(ctx, args.run, args.branch));
  PipelineRun run = std::move(resolved.run);
  progress_line(fmt::format("Watching #{} {} — {}", run.id, run.name, run.url));

  std::string last_state;
  while (true) {
    std::string state = state_text(run);
    if (state != last_state) {
      progress_line("  " + state);
      last_state = std::move(state);
    }
    if (run.status == "completed") break;
    sleep(kWatchPollInterval);
    run = ZELK_TRY(get_run(resolved.client, resolved.context.project, run.id));
  }

  if (run.result != "succeeded") {
    return fail(ErrorKind::external, fmt::format("Run #{} finished: {}.", run.id, run.result.value_or("completed")));
  }
  CommandOutput out;
  out.text = fmt::format("{} {}", styled(ctx.color, "1", "Finished:"), status_colour(ctx.color, safe_line(*run.result)));
  out.json = pipeline_run_to_json(run);
  return out;
}

// ---- pipeline log ----

std::vector<TimelineRecord> timeline_records(const Json& timeline) {
  std::vector<TimelineRecord> out;
  const Json& records = json_member(timeline, "records");
  if (!records.is_array()) return out;
  out.reserve(records.size());
  for (const Json& record : records) {
    TimelineRecord r;
    if (const Json& name = json_member(record, "name"); name.is_string()) r.name = name.get<std::string>();
    if (const Json& result = json_member(record, "result"); result.is_string()) r.result = result.get<std::string>();
    if (const Json& start = json_member(record, "startTime"); start.is_string()) r.start_time = start.get<std::string>();
    r.log_id = whole_number(json_member(json_member(record, "log"), "id"));
    if (const Json& issues = json_member(record, "issues"); issues.is_array()) {
      for (const Json& issue : issues) {
        const Json& type = json_member(issue, "type");
        const Json& message = json_member(issue, "message");
        if (type.is_string() && type.get_ref<const std::string&>() == "error" && message.is_string()) {
          r.errors.push_back(message.get<std::string>());
        }
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<TimelineRecord> failed_tasks(const std::vector<TimelineRecord>& records) {
  std::vector<TimelineRecord> failed;
  for (const TimelineRecord& r : records) {
    if (r.result == "failed" && r.log_id) failed.push_back(r);
  }
  // An absent start time sorts before every present one (optional's ordering);
  // texts compare byte by byte.
  std::ranges::stable_sort(failed, {}, &TimelineRecord::start_time);
  return failed;
}

std::vector<std::string> timeline_errors(const std::vector<TimelineRecord>& records) {
  std::vector<std::string> errors;
  for (const TimelineRecord& r : records) {
    for (const std::string& message : r.errors) {
      if (errors.empty() || errors.back() != message) errors.push_back(message);
    }
  }
  return errors;
}

LogTail log_tail(std::string_view log, std::size_t limit) {
  const std::size_t total = static_cast<std::size_t>(std::ranges::count(log, '\n')) + 1;
  if (total <= limit) return {log, total, false};
  // The tail starts after the (total - limit)-th line end.
  std::size_t skip = total - limit;
  std::size_t pos = 0;
  while (skip > 0) {
    pos = log.find('\n', pos) + 1;
    --skip;
  }
  return {log.substr(pos), total, true};
}

namespace {

constexpr std::size_t kLogTailLines = 200;

// The log of one task, whole, as fetched.
struct TaskLog {
  std::string task;
  std::string text;
};

// What `pipeline log` learned about a run; its text and its JSON are both made from this.
struct PipelineLogReport {
  PipelineRun run;
  std::vector<std::string> errors;
  // The names of every failed task, in failed-task order.
  std::vector<std::string> failed_tasks;
  // The logs of the selected tasks, in selection order.
  std::vector<TaskLog> logs;
};

// The run's timeline; a run the service does not know is named in the error.
Result<Json> fetch_timeline(const Client& client, const std::string& project, std::uint64_t run_id) {
  auto segment = ZELK_TRY(encode_path_segment("project", project));
  auto timeline =
      request_json(client, HttpMethod::GET, fmt::format("{}/_apis/build/builds/{}/timeline", segment, run_id));
  if (!timeline && timeline.error().kind == ErrorKind::not_found) {
    return fail(ErrorKind::not_found, fmt::format("Pipeline run #{} was not found.", run_id));
  }
  return timeline;
}

// The failed tasks whose logs are shown: those --task names (ASCII case
// ignored), else all of them with --all, else the first.
Result<std::vector<const TimelineRecord*>> select_tasks(const cli::pipeline::Log& args,
                                                        const std::vector<TimelineRecord>& failed,
                                                        const PipelineLogReport& report) {
  std::vector<const TimelineRecord*> selected;
  if (args.task) {
    const std::string wanted = ascii_lower(*args.task);
    for (const TimelineRecord& r : failed) {
      if (ascii_lower(r.name) == wanted) selected.push_back(&r);
    }
    if (selected.empty()) {
      const std::vector<std::string>& names = report.failed_tasks;
      return fail(ErrorKind::not_found,
                  fmt::format("No failed task \"{}\" in run #{}.", *args.task, report.run.id),
                  {fmt::format("Failed: {}", names.empty() ? std::string("none") : join_names(names))});
    }
  } else if (args.all) {
    for (const TimelineRecord& r : failed) selected.push_back(&r);
  } else if (!failed.empty()) {
    selected.push_back(&failed.front());
  }
  return selected;
}

Result<PipelineLogReport> fetch_pipeline_log(const cli::pipeline::Log& args, const AppContext& ctx) {
  auto resolved = ZELK_TRY(resolve_run(ctx, args.run, args.branch));
  const Client& client = resolved.client;
  const std::string& project = resolved.context.project;
  PipelineLogReport report;
  report.run = std::move(resolved.run);

  auto timeline = ZELK_TRY(fetch_timeline(client, project, report.run.id));
  const std::vector<TimelineRecord> records = timeline_records(timeline);
  const std::vector<TimelineRecord> failed = failed_tasks(records);
  report.errors = timeline_errors(records);
  report.failed_tasks.reserve(failed.size());
  for (const TimelineRecord& r : failed) report.failed_tasks.push_back(r.name);

  auto selected = ZELK_TRY(select_tasks(args, failed, report));
  auto fetched = parallel_map(selected, [&](const TimelineRecord* task) {
    return fetch_build_log(client, project, report.run.id, task->log_id);
  });
  report.logs.reserve(fetched.size());
  for (std::size_t i = 0; i < fetched.size(); ++i) {
    auto log = ZELK_TRY(std::move(fetched[i]));
    report.logs.push_back({selected[i]->name, std::move(log)});
  }
  return report;
}

// One line of the text: made already, or a log still to be made safe.
struct Line {
  std::string text;
  std::optional<std::string_view> log;
};

// The errors, then each log (its tail unless `full`), then the failed tasks
// not shown and the run's address. The text is made at its full size at
// once, with room for the line end after it: the logs in it may be large.
std::string print_pipeline_log(const PipelineLogReport& report, bool color, bool full) {
  std::vector<Line> lines;
  auto add = [&](std::string line) { lines.push_back({std::move(line), std::nullopt}); };
  if (!report.errors.empty()) {
    add(styled(color, "1", "Errors"));
    for (const std::string& message : report.errors) add(styled(color, "31", "  " + safe_line(message)));
    add({});
  }
  if (report.logs.empty() && report.errors.empty()) {
    add(dim(color, safe_line(fmt::format("Nothing failed in run #{} ({}).", report.run.id, state_text(report.run)))));
  }
  for (const TaskLog& log : report.logs) {
    add(styled(color, "1", safe_line(log.task)));
    if (full) {
      lines.push_back({{}, log.text});
    } else {
      LogTail tail = log_tail(log.text, kLogTailLines);
      lines.push_back({{}, tail.text});
      if (tail.cut) add(dim(color, fmt::format("… last {} of {} lines — --full for all", kLogTailLines, tail.total_lines)));
    }
    add({});
  }
  std::vector<std::string> others;
  for (const std::string& name : report.failed_tasks) {
    if (std::ranges::none_of(report.logs, [&](const TaskLog& shown) { return shown.task == name; })) {
      others.push_back(name);
    }
  }
  if (!others.empty()) {
    add(styled(color, "33", safe_line(fmt::format("{} more failed: {} (--all, or --task <name>)", others.size(),
                                                  join_names(others)))));
  }
  add(dim(color, safe_line(report.run.url)));

  // A log is never the last line, so a line feed follows each.
  std::size_t size = lines.size();  // the line ends
  for (const Line& line : lines) size += line.log ? safe_log_size(*line.log, color, true) : line.text.size();
  std::string text;
  text.reserve(size);
  for (const Line& line : lines) {
    if (&line != &lines.front()) text += '\n';
    if (line.log) {
      append_safe_log(text, *line.log, color, true);
    } else {
      text += line.text;
    }
  }
  return text;
}

// The report as JSON; the logs are moved into it, not copied.
Json pipeline_log_to_json(PipelineLogReport&& report) {
  Json json = Json::object();
  json["run"] = pipeline_run_to_json(report.run);
  json["errors"] = report.errors;
  json["failedTasks"] = report.failed_tasks;
  Json logs = Json::array();
  for (TaskLog& log : report.logs) {
    Json entry = Json::object();
    entry["task"] = std::move(log.task);
    entry["text"] = std::move(log.text);
    logs.push_back(std::move(entry));
  }
  json["logs"] = std::move(logs);
  return json;
}

}  // namespace

Result<CommandOutput> pipeline_log(const cli::pipeline::Log& args, const AppContext& ctx) {
  auto report = ZELK_TRY(fetch_pipeline_log(args, ctx));
  CommandOutput out;
  // The text is made only when it is printed: a log's text is several times its size.
  if (!ctx.json_only) out.text = print_pipeline_log(report, ctx.color, args.full);
  out.json = pipeline_log_to_json(std::move(report));
  return out;
}

Result<CommandOutput> pipeline_command(const cli::PipelineCommand& args, const AppContext& ctx) {
  return std::visit(
      Overloaded{
          [&](const cli::pipeline::List& list) { return pipeline_list(list, ctx); },
          [&](const cli::pipeline::Log& log) { return pipeline_log(log, ctx); },
          [&](const cli::pipeline::Watch& watch) {
            return pipeline_watch(watch, ctx,
                                  [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); });
          },
      },
      args);
}

}  // namespace zelk
