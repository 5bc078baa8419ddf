#include "rpc.hpp"

#include "ado/repo.hpp"
#include "commands/dispatch.hpp"
#include "backend_choice.hpp"
#include "platform/stdio.hpp"
#include "platform/system.hpp"
#include "text.hpp"
#include "unicode.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zelk {

RpcError rpc_error(const Error& error) {
  Json data = Json::object();
  data["kind"] = std::string(kind_name(error.kind));
  data["exitCode"] = exit_code_of(error.kind);
  data["hints"] = error.hints;
  return RpcError{-32000, error.message, std::move(data)};
}

Result<std::string> param_only_reader(const std::string& label) { return read_stdin_refused(label); }

AppContext ServerContext::context_from_params(const Json& params) const {
  RequestContextParts parts;
  parts.org = text_member(params, "org");
  parts.project = text_member(params, "project");
  parts.repo = text_member(params, "repo");
  if (auto cwd = text_member(params, "cwd")) parts.cwd = std::filesystem::path(*cwd);
  parts.env = env;
  parts.backend = backend;
  parts.read_stdin = param_only_reader;
  parts.prompt = false;
  parts.color = false;
  return finish_request_context(std::move(parts));
}

ServerContext make_server_context(const EnvMap& env) {
  ServerContext server;
  server.env = env;
  server.backend = make_backend(server.env, false);
  server.dispatch = run_command;
  return server;
}

namespace {

// Writes one whole line under the output lock; a failed write ends the server.
void write_line(LineOutput& out, std::string_view line) {
  std::lock_guard lock(out.mutex);
  if (out.write(line)) return;
  if (out.on_write_failure) {
    out.on_write_failure();
    return;
  }
  // The reader has gone: nobody is left to answer.
  std::_Exit(0);
}

Json error_object(const RpcError& error) {
  Json object = Json::object();
  object["code"] = error.code;
  object["message"] = error.message;
  if (error.data) object["data"] = *error.data;
  return object;
}

// The response line: the id's text goes in as it is, so an id keeps the very
// digits it was written with.
std::string response_line(std::string_view id_text, RpcResult&& result) {
  Json rest = Json::object();
  if (result)
    rest["result"] = std::move(*result);
  else
    rest["error"] = error_object(result.error());
  std::string body = dump_json(rest);
  std::string line = R"({"jsonrpc":"2.0","id":)";
  line.reserve(line.size() + id_text.size() + body.size() + 1);
  line += id_text;
  line += ',';
  line.append(body, 1);  // without its own opening brace
  line += '\n';
  return line;
}

// A request that could not get the memory or the thread it needed.
RpcError resource_error(std::string message) { return rpc_error(make_error(ErrorKind::unexpected, std::move(message))); }
RpcError out_of_memory() { return rpc_error(out_of_memory_error()); }
RpcError too_long(const LineTooLong& line) {
  return rpc_error(make_error(ErrorKind::user, "The request line is " + std::to_string(line.size) +
                                                   " bytes, over the limit of " + std::to_string(line.limit >> 20) +
                                                   " MiB."));
}
RpcError no_thread(const std::system_error& e) {
  return resource_error("zelk could not start a thread for this request: " + e.code().message());
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of the string token that starts at `at` (its opening quote).
std::size_t string_token_end(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\')
      ++at;
    else if (text[at] == '"')
      return at + 1;
  }
  return text.size();
}

// The end of the value that starts at `at`.
std::size_t value_token_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return string_token_end(text, at);
  if (text[at] != '[' && text[at] != '{') {
    while (at < text.size() && !is_json_space(text[at]) && text[at] != ',' && text[at] != '}' && text[at] != ']') ++at;
    return at;
  }
  int depth = 0;
  while (at < text.size()) {
    char c = text[at];
    if (c == '"') {
      at = string_token_end(text, at);
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    if ((c == ']' || c == '}') && --depth == 0) return at + 1;
    ++at;
  }
  return at;
}

// The member `key` of the JSON object `text` as it stands there (the last one
// when the key is repeated); none when there is none. `text` is an object the
// reader accepted.
std::optional<std::string_view> member_text(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  std::size_t at = 0;
  auto skip_space = [&] {
    while (at < text.size() && is_json_space(text[at])) ++at;
  };
  skip_space();
  if (at >= text.size() || text[at] != '{') return found;
  ++at;
  for (;;) {
    skip_space();
    if (at >= text.size() || text[at] != '"') return found;
    std::size_t key_end = string_token_end(text, at);
    std::string_view raw_key = text.substr(at, key_end - at);
    bool matches;
    if (raw_key.find('\\') == std::string_view::npos) {
      matches = raw_key.size() >= 2 && raw_key.substr(1, raw_key.size() - 2) == key;
    } else {
      auto decoded = parse_json(raw_key);
      matches = decoded && decoded->is_string() && decoded->get_ref<const std::string&>() == key;
    }
    at = key_end;
    skip_space();
    if (at >= text.size() || text[at] != ':') return found;
    ++at;
    skip_space();
    std::size_t value_end = value_token_end(text, at);
    if (matches) found = text.substr(at, value_end - at);
    at = value_end;
    skip_space();
    if (at >= text.size() || text[at] != ',') return found;
    ++at;
  }
}

}  // namespace

void write_json_line(LineOutput& out, const Json& value) {
  std::string line = dump_json(value);
  line += '\n';
  write_line(out, line);
}

void run_request(const ServerContext& server, LineOutput& out, const Json& request, const RpcHandler& handler,
                 std::optional<std::string> id_text) {
  const bool has_id = request.contains("id");
  // Running out of memory or threads fails this request alone. Its error is
  // made after the handler, where running out again is caught too.
  std::optional<std::system_error> no_thread_error;
  try {
    std::string method = text_member_or(request, "method", "");
    Json params = Json::object();
    if (auto it = request.find("params"); it != request.end() && it->is_object()) params = *it;
    RpcResult result = handler(server, method, params, !has_id);
    if (!has_id) return;
    if (!id_text) id_text = dump_json(request.at("id"));
    write_line(out, response_line(*id_text, std::move(result)));
    return;
  } catch (const std::bad_alloc&) {
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::resource_unavailable_try_again) throw;
    no_thread_error = e;
  }
  if (!has_id) return;
  try {
    RpcResult result = std::unexpected(no_thread_error ? no_thread(*no_thread_error) : out_of_memory());
    if (!id_text) id_text = dump_json(request.at("id"));
    write_line(out, response_line(*id_text, std::move(result)));
  } catch (const std::bad_alloc&) {
    // Not even the error fits: this one request goes unanswered.
  }
}

namespace {

// The threads of the running requests, at most `limit` at once. A finished
// thread is joined when the next one starts, so a long-lived server does not
// collect them.
class RequestScope {
 public:
  explicit RequestScope(std::size_t limit) : limit_(limit) {}
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;
  ~RequestScope() { wait(); }

  // Waits until fewer than the limit are running.
  void wait_for_room() {
    {
      std::unique_lock lock(mutex_);
      finished_one_.wait(lock, [&] { return threads_.size() - finished_.size() < limit_; });
    }
    reap();
  }

  // Runs the work on a thread of its own; the request's error when no thread
  // could be started.
  std::optional<RpcError> spawn(std::function<void()> work) {
    reap();
    std::uint64_t key = next_++;
    std::lock_guard lock(mutex_);
    try {
      threads_.emplace(key, std::thread([this, key, work = std::move(work)] {
        work();
        {
          std::lock_guard done(mutex_);
          finished_.push_back(key);
        }
        finished_one_.notify_one();
      }));
    } catch (const std::system_error& e) {
      return no_thread(e);
    } catch (const std::bad_alloc&) {
      return out_of_memory();
    }
    return std::nullopt;
  }

  void wait() {
    std::map<std::uint64_t, std::thread> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(threads_);
      finished_.clear();
    }
    for (auto& [key, thread] : all) thread.join();
  }

 private:
  void reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mutex_);
      for (std::uint64_t key : finished_) {
        auto it = threads_.find(key);
        if (it == threads_.end()) continue;
        done.push_back(std::move(it->second));
        threads_.erase(it);
      }
      finished_.clear();
    }
    for (auto& thread : done) thread.join();
  }

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable finished_one_;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> finished_;
  std::uint64_t next_ = 0;
};

}  // namespace

std::optional<std::string> decode_line(std::string line) {
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  if (!is_valid_utf8(line)) return std::nullopt;
  return line;
}

bool is_blank_line(std::string_view text) {
  return is_valid_utf8(text) && trim_white_space(text).empty();
}

void serve_lines(const ServerContext& server, const LineSource& source, LineOutput& out, const RpcHandler& handler) {
  RequestScope scope(kRequestsInFlight);
  for (;;) {
    // A client that does not read its answers holds up its own requests, and
    // then this loop: input waits until a request has finished.
    scope.wait_for_room();
    std::shared_ptr<const Json> shared;
    std::optional<std::string> id_text;
    try {
      auto raw = source();
      if (!raw) break;
      auto line = decode_line(std::move(*raw));
      if (!line) break;  // not UTF-8: the input ends here
      if (is_blank_line(*line)) continue;
      auto request = parse_json_line(*line);
      if (!request || !request->is_object()) {
        write_json_line(out, Json{{"jsonrpc", "2.0"},
                                  {"id", nullptr},
                                  {"error", Json{{"code", -32700}, {"message", "Parse error"}}}});
        continue;
      }
      // A number or string id goes back in the very characters it came in:
      // a number keeps digits beyond what a 64-bit integer or a double
      // holds, a string keeps escapes that read as no character (a lone
      // surrogate), which a value read and written anew would change.
      if (auto given = request->find("id"); given != request->end() && (given->is_number() || given->is_string())) {
        auto id = member_text(*line, "id");
        if (id && !id->empty() &&
            (id->front() == '-' || id->front() == '"' || (id->front() >= '0' && id->front() <= '9')))
          id_text = std::string(*id);
      }
      shared = std::make_shared<const Json>(std::move(*request));
    } catch (const LineTooLong& line) {
      // Whose it was cannot be known: its id was passed over with the rest.
      write_line(out, response_line("null", std::unexpected(too_long(line))));
      continue;
    } catch (const std::bad_alloc&) {
      // A line that memory could not hold, or not read: whose it was cannot be known.
      write_line(out, response_line("null", std::unexpected(out_of_memory())));
      continue;
    }
    auto refused = scope.spawn([&server, &out, &handler, shared, id_text] {
      run_request(server, out, *shared, handler, id_text);
    });
    // Without a thread the request is answered with the reason at once.
    if (refused) {
      RpcHandler refuse = [&](const ServerContext&, const std::string&, const Json&, bool) -> RpcResult {
        return std::unexpected(*refused);
      };
      run_request(server, out, *shared, refuse, id_text);
    }
  }
  scope.wait();
}

namespace {

// Lines of a descriptor, read in blocks. A line that outlasts its block is
// held in pieces mapped from the system while it arrives, and made whole once
// its line feed has come, so that a line over `limit` bytes (its line feed
// not counted) is held no further than the limit: from there on it is only
// counted, to its line feed or the end of input, and then reported with
// LineTooLong. Pieces let go return to the system at once. A line that memory
// cannot hold throws std::bad_alloc once, and the rest of it is passed over.
class FdLines {
 public:
  FdLines(int fd, std::size_t limit) : fd_(fd), limit_(limit) {}

  std::optional<std::string> next() {
    try {
      return take();
    } catch (const std::bad_alloc&) {
      let_go();
      std::string_view rest = unread();
      if (auto lf = rest.find('\n'); lf != std::string_view::npos) {
        at_ += lf + 1;
      } else {
        at_ = filled_;
        dropping_ = !ended_;
      }
      throw;
    }
  }

 private:
  static constexpr std::size_t kBlock = 65536;
  static constexpr std::size_t kPiece = std::size_t{1} << 20;

  std::string_view unread() const { return std::string_view(block_.data() + at_, filled_ - at_); }

  // Lets go of the line held so far.
  void let_go() {
    pieces_.clear();
    count_ = 0;
  }

  // Keeps bytes of the current line, each piece filled before the next is
  // mapped: a client that writes a byte at a time costs no more than one
  // that writes blocks.
  void hold(std::string_view bytes) {
    while (!bytes.empty()) {
      if (pieces_.empty() || in_last_ == kPiece) {
        pieces_.emplace_back(kPiece);
        in_last_ = 0;
      }
      const std::size_t n = std::min(bytes.size(), kPiece - in_last_);
      std::copy_n(bytes.data(), n, pieces_.back().data() + in_last_);
      in_last_ += n;
      bytes.remove_prefix(n);
    }
  }

  // The bytes held and then `end`, as one line; each piece is let go once
  // copied.
  std::string whole(std::string_view end) {
    std::string line;
    line.reserve(count_ + end.size());
    for (platform::MappedBytes& piece : pieces_) {
      line.append(piece.data(), &piece == &pieces_.back() ? in_last_ : kPiece);
      platform::MappedBytes copied = std::move(piece);
    }
    line += end;
    let_go();
    return line;
  }

  std::optional<std::string> take() {
    for (;;) {
      std::string_view rest = unread();
      if (auto lf = rest.find('\n'); lf != std::string_view::npos) {
        if (dropping_) {  // the end of a line that memory could not hold
          dropping_ = false;
          at_ += lf + 1;
          continue;
        }
        const std::uint64_t size = count_ + lf;
        if (size > limit_) {
          let_go();
          at_ += lf + 1;
          throw LineTooLong{size, limit_};
        }
        std::string line = whole(rest.substr(0, lf + 1));
        at_ += lf + 1;
        return line;
      }
      // No line feed in what is left of the block: all of it belongs to the
      // current line, which is held up to the limit and only counted past it.
      if (!dropping_) {
        const bool was_over = count_ > limit_;
        count_ += rest.size();
        if (count_ > limit_) {
          if (!was_over) pieces_.clear();
        } else {
          hold(rest);
        }
      }
      at_ = filled_;
      if (ended_) {
        dropping_ = false;
        if (count_ > limit_) {
          const std::uint64_t size = count_;
          let_go();
          throw LineTooLong{size, limit_};
        }
        if (count_ == 0) return std::nullopt;
        return whole({});
      }
      auto n = platform::read_some(fd_, block_.data(), block_.size());
      if (!n) return std::nullopt;  // a read failure ends the input at once
      at_ = 0;
      filled_ = *n;
      if (*n == 0) ended_ = true;
    }
  }

  int fd_;
  std::size_t limit_;
  std::array<char, kBlock> block_;
  std::size_t at_ = 0;      // where the unread bytes of the block begin
  std::size_t filled_ = 0;  // where they end
  bool ended_ = false;
  bool dropping_ = false;  // passing over the rest of a line memory could not hold
  // The current line: its bytes so far, counted; held while within the limit.
  std::vector<platform::MappedBytes> pieces_;
  std::size_t in_last_ = 0;  // bytes in the last piece
  std::uint64_t count_ = 0;
};

}  // namespace

Result<CommandOutput> serve_stdio(const AppContext& ctx, const RpcHandler& handler) {
  ServerContext server = make_server_context(ctx.env);
  LineOutput out;
  out.write = [](std::string_view line) { return platform::write_stdout(line).has_value(); };
  FdLines lines(platform::kStandardInput, kMaxRequestLine);
  serve_lines(server, [&lines] { return lines.next(); }, out, handler);
  return CommandOutput{};
}

}  // namespace zelk
