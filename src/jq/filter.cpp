// The --jq filter's parent side: starting the child and talking to it.
#include "jq.hpp"

#include "jq/frames.hpp"
#include "jq/worker.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

#include <cstdlib>
#include <optional>
#include <utility>

namespace zelk {

namespace {

Error invalid_expression(const std::string& expression) {
  return make_error(ErrorKind::user, "Invalid --jq expression: " + expression);
}

Error jq_failed(std::string_view detail) {
  return make_error(ErrorKind::user, "--jq failed: " + std::string(detail));
}

// A child that ended without an answer.
Error worker_died(platform::Child& child) {
  platform::SpawnResult status = child.wait();
  std::string detail = "the jq interpreter crashed";
  if (status.signal != 0) detail += " (" + platform::signal_description(status.signal) + ")";
  return jq_failed(detail);
}

}  // namespace

struct JqFilter::Worker {
  std::string expression;
  platform::Child child;

  int socket() { return child.socket().get(); }

  // The child's answer, or the error for a child that ended without one (it
  // is then reaped and forgotten).
  std::variant<JqFrame, Error> receive() {
    auto frame = receive_jq_frame(socket());
    if (!frame) return worker_died(child);
    return std::move(*frame);
  }

  // Sends a frame and reads the answer. A send fails only when the child has
  // ended, and the read then reports how.
  std::variant<JqFrame, Error> ask(JqFrameTag tag, std::string_view payload) {
    send_jq_frame(socket(), tag, payload);
    return receive();
  }
};

namespace {

// How the child is started: this program again with the worker argument, its
// standard input a socket to this process, its other streams on /dev/null,
// and killed when this process ends, so that a filter that never ends does
// not outlive the command that ran it.
platform::SpawnOptions worker_options() {
  platform::SpawnOptions options;
  options.args = {"zelk", std::string(kJqWorkerArgument)};
  options.stdin_mode = platform::StreamMode::Socket;
  options.stdout_mode = platform::StreamMode::Null;
  options.stderr_mode = platform::StreamMode::Null;
  options.end_with_parent = true;
#ifdef ZELK_JQ_SANITIZED
  // The memory bound of a sanitized child: its resident size, and no single
  // allocation over 512 MiB (the interpreter's stack doubles towards its cap).
  // Such a child needs its own options, so it is never a plain copy.
  std::string asan = platform::process_env("ASAN_OPTIONS").value_or("");
  if (!asan.empty()) asan += ':';
  asan += "soft_rss_limit_mb=3072:max_allocation_size_mb=512:allocator_may_return_null=1";
  options.env_overrides.emplace_back("ASAN_OPTIONS", asan);
#else
  // A copy of this process needs no program loaded: it serves at once.
  options.copy_entry = run_jq_worker;
#endif
  return options;
}

// Starts the child and has it compile the expression: the worker, an invalid
// expression (nullopt), or an error when the child could not be started.
std::variant<std::unique_ptr<JqFilter::Worker>, std::nullopt_t, Error> start_worker(const std::string& expression) {
  auto started = platform::start_child(worker_options());
  if (!started) return jq_failed("could not start the jq interpreter: " + started.error().message);
  auto worker = std::make_unique<JqFilter::Worker>();
  worker->expression = expression;
  worker->child = std::move(*started);

  auto answer = worker->ask(JqFrameTag::Compile, expression);
  if (auto* error = std::get_if<Error>(&answer)) return *error;
  if (std::get<JqFrame>(answer).tag != JqFrameTag::Compiled) return std::nullopt;
  return worker;
}

}  // namespace

JqFilter::JqFilter(std::unique_ptr<Worker> worker) : worker_(std::move(worker)) {}

JqFilter::~JqFilter() = default;

Result<CompiledJq> compile_jq(const std::string& expression) {
  if (jq_uses_refused_feature(expression)) return std::unexpected(invalid_expression(expression));
  auto started = start_worker(expression);
  if (auto* error = std::get_if<Error>(&started)) return std::unexpected(*error);
  if (std::holds_alternative<std::nullopt_t>(started)) return std::unexpected(invalid_expression(expression));
  return std::make_unique<JqFilter>(std::move(std::get<std::unique_ptr<JqFilter::Worker>>(started)));
}

std::variant<std::string, Error, JqHalt> apply_jq(const JqFilter& filter, const Json& value) {
  JqFilter::Worker& worker = filter.worker();
  if (!worker.child.running()) {
    // The last run ended the child: start a new one.
    auto started = start_worker(worker.expression);
    if (auto* error = std::get_if<Error>(&started)) return *error;
    if (std::holds_alternative<std::nullopt_t>(started)) return jq_failed("the expression no longer compiles");
    worker.child = std::move(std::get<std::unique_ptr<JqFilter::Worker>>(started)->child);
  }

  auto answer = worker.ask(JqFrameTag::Run, dump_json(value));
  if (auto* error = std::get_if<Error>(&answer)) return *error;
  JqFrame& reply = std::get<JqFrame>(answer);
  switch (reply.tag) {
    case JqFrameTag::Text:
      return std::move(reply.payload);
    case JqFrameTag::Halted:
      return JqHalt{std::atoi(reply.payload.c_str())};
    default:
      return jq_failed(reply.payload);
  }
}

}  // namespace zelk
