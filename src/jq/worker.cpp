// The --jq filter's child: the interpreter itself, serving the parent over a
// socket on standard input.
#include "jq.hpp"

#include "jq/frames.hpp"
#include "jq/prelude.hpp"
#include "jq/regex.hpp"
#include "jq/worker.hpp"
#include "platform/system.hpp"

extern "C" {
#include <jq.h>
#include <jv.h>
}

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <variant>

namespace zelk {

namespace {

extern "C" void drop_message(void*, jv message) { jv_free(message); }

// Out of memory inside the interpreter: tell the parent and end at once (the
// interpreter cannot go on). Nothing here allocates.
extern "C" void out_of_memory(void*) {
  static constexpr std::string_view kMessage = "out of memory";
  send_jq_frame(STDIN_FILENO, JqFrameTag::Failed, kMessage);
  std::_Exit(1);
}

// The interpreter's callbacks: nothing it reports reaches a stream, and the
// only input is the prelude's matches.
void silence(jq_state* jq, JqMatchChannel& matches) {
  jq_set_nomem_handler(jq, out_of_memory, nullptr);
  jq_set_error_cb(jq, drop_message, nullptr);
  matches.attach(jq);
}

// The interpreter imports ~/.jq from $HOME while compiling. The child has no
// other thread, so HOME is simply taken out of its environment for the compile
// and put back for the filter's env.
bool compile_without_home(jq_state* jq, const std::string& program) {
  std::optional<std::string> saved = platform::process_env("HOME");
  if (saved) platform::unset_process_env("HOME");
  int compiled = jq_compile(jq, program.c_str());
  if (saved) platform::set_process_env("HOME", *saved);
  return compiled != 0;
}

std::string jv_text(jv string) {
  std::string text(jv_string_value(string), static_cast<std::size_t>(jv_string_length_bytes(jv_copy(string))));
  jv_free(string);
  return text;
}

// The text of an error raised by the filter: a string as it is, any other
// value as compact JSON.
std::string error_text(jv message) {
  if (jv_get_kind(message) == JV_KIND_STRING) return jv_text(message);
  return jv_text(jv_dump_string(message, 0)) + " (not a string)";
}

// One output: the interpreter's compact text read back as JSON; a string
// prints bare, other values indented by two, and a text that is not JSON as
// it is.
std::string render_output(jv value) {
  std::string compact = jv_text(jv_dump_string(value, 0));
  auto parsed = parse_json(compact);
  if (!parsed) return compact;
  if (parsed->is_string()) return parsed->get<std::string>();
  return dump_json(*parsed, 2);
}

std::variant<jv, std::string> parse_input(const std::string& text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::string("the value is too large");
  jv_parser* parser = jv_parser_new(0);
  jv_parser_set_buf(parser, text.data(), static_cast<int>(text.size()), 0);
  jv result = jv_parser_next(parser);
  jv rest = jv_parser_next(parser);
  jv_parser_free(parser);
  bool extra = jv_is_valid(rest) || jv_invalid_has_msg(jv_copy(rest));
  jv_free(rest);
  if (jv_is_valid(result) && !extra) return result;
  if (jv_is_valid(result)) {
    jv_free(result);
    return std::string("the value could not be read");
  }
  if (!jv_invalid_has_msg(jv_copy(result))) {
    jv_free(result);
    return std::string("the value could not be read");
  }
  return error_text(jv_invalid_get_msg(result));
}

int halt_exit_code(jq_state* jq) {
  jv code = jq_get_exit_code(jq);
  jv_free(jq_get_error_message(jq));
  int exit_code = 0;
  if (!jv_is_valid(code)) {
    exit_code = 0;
  } else if (jv_get_kind(code) == JV_KIND_NUMBER) {
    double number = jv_number_value(code);
    exit_code = std::isfinite(number) && number >= INT_MIN && number <= INT_MAX ? static_cast<int>(number) : 5;
  } else {
    exit_code = 5;
  }
  jv_free(code);
  return exit_code;
}

JqFrame run_filter(jq_state* jq, const std::string& json_text) {
  auto input = parse_input(json_text);
  if (auto* message = std::get_if<std::string>(&input)) return {JqFrameTag::Failed, *message};
  jq_start(jq, std::get<jv>(input), 0);

  std::string text;
  bool first = true;
  while (true) {
    jv output = jq_next(jq);
    if (jv_is_valid(output)) {
      if (!first) text += '\n';
      first = false;
      text += render_output(output);
      continue;
    }
    if (jq_halted(jq)) {
      jv_free(output);
      return {JqFrameTag::Halted, std::to_string(halt_exit_code(jq))};
    }
    if (jv_invalid_has_msg(jv_copy(output))) return {JqFrameTag::Failed, error_text(jv_invalid_get_msg(output))};
    jv_free(output);
    return {JqFrameTag::Text, std::move(text)};
  }
}

// The child's address space is bounded, so that a runaway filter (unbounded
// recursion, a huge array) fails with "out of memory" soon instead of
// exhausting the machine: a fixed allowance plus room for the value it runs on.
// (The interpreter's own stack stops at 2 GiB with an abort; below that, a
// failed allocation reaches its out-of-memory handler.) Sanitizers reserve
// vast address ranges: a sanitized child is bounded in worker_options (filter.cpp).
#ifndef ZELK_JQ_SANITIZED
constexpr std::uint64_t kMemoryAllowance = std::uint64_t{1} << 30;
constexpr std::uint64_t kMemoryPerInputByte = 32;

// The address space the child had when it started (a copy of its parent's
// when forked).
std::uint64_t starting_size() {
  static const std::uint64_t size = platform::address_space_size();
  return size;
}

void limit_memory(std::uint64_t input_size) {
  std::uint64_t wanted = starting_size() + kMemoryAllowance;
  if (input_size < (std::uint64_t{1} << 40)) wanted += input_size * kMemoryPerInputByte;
  platform::limit_address_space(wanted);
}
#else
void limit_memory(std::uint64_t) {}
#endif

}  // namespace

int run_jq_worker() {
  const int socket = STDIN_FILENO;
  limit_memory(0);
  auto header = receive_jq_frame_header(socket);
  if (!header || header->tag != JqFrameTag::Compile) return 2;
  auto expression = receive_jq_frame_payload(socket, header->size);
  if (!expression) return 2;

  JqMatchChannel matches;
  jq_state* jq = jq_init();
  bool compiled = false;
  if (jq != nullptr) {
    silence(jq, matches);
    jq_set_attr(jq, jv_string("JQ_LIBRARY_PATH"), jv_array());
    compiled = compile_without_home(jq, jq_prelude() + *expression);
  }
  if (!send_jq_frame(socket, compiled ? JqFrameTag::Compiled : JqFrameTag::Invalid, "") || !compiled) return 0;

  while (true) {
    header = receive_jq_frame_header(socket);
    if (!header) return 0;
    if (header->tag != JqFrameTag::Run) return 2;
    limit_memory(header->size);
    auto input = receive_jq_frame_payload(socket, header->size);
    if (!input) return 2;
    silence(jq, matches);
    JqFrame reply = run_filter(jq, *input);
    if (!send_jq_frame(socket, reply.tag, reply.payload)) return 0;
  }
}

}  // namespace zelk
