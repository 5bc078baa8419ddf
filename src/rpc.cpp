#include "rpc.hpp"

#include "bridge.hpp"
#include "commands/misc.hpp"
#include "daemon/backend.hpp"
#include "platform/system.hpp"
#include "text.hpp"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace zelk {

ServerContext make_server_context(const EnvMap& env) {
  ServerContext server;
  server.env = env;
  server.backend = make_backend(server.env, false);
  server.dispatch = run_command;
  return server;
}

void write_json_line(LineOutput& out, const Json& value) {
  std::string line = dump_json(value);
  line += '\n';
  std::lock_guard lock(out.mutex);
  if (out.write(line)) return;
  if (out.on_write_failure) {
    out.on_write_failure();
    return;
  }
  // The reader has gone: nobody is left to answer.
  std::_Exit(0);
}

void run_request(const ServerContext& server, LineOutput& out, const Json& request, const RpcHandler& handler) {
  const bool has_id = request.contains("id");
  Json id = has_id ? request.at("id") : Json();
  std::string method;
  if (auto it = request.find("method"); it != request.end() && it->is_string()) method = it->get<std::string>();
  Json params = Json::object();
  if (auto it = request.find("params"); it != request.end() && it->is_object()) params = *it;

  RpcResult result = handler(server, method, params, !has_id);
  if (!has_id) return;

  Json response = Json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = std::move(id);
  if (result) {
    response["result"] = std::move(*result);
  } else {
    Json error = Json::object();
    error["code"] = result.error().code;
    error["message"] = result.error().message;
    if (result.error().data) error["data"] = *result.error().data;
    response["error"] = std::move(error);
  }
  write_json_line(out, response);
}

namespace {

// Decodes one UTF-8 sequence at `i`; none when it is not well formed.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  int extra;
  char32_t cp;
  char32_t min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + extra >= text.size()) return std::nullopt;
  for (int k = 1; k <= extra; ++k) {
    unsigned char c = byte(i + k);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += extra + 1;
  return cp;
}

// The threads of the running requests. A finished thread is joined when the
// next one starts, so a long-lived server does not collect them.
class RequestScope {
 public:
  RequestScope() = default;
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;
  ~RequestScope() { wait(); }

  // Runs the work on a thread of its own; the system's reason when no thread
  // could be started.
  std::optional<std::string> spawn(std::function<void()> work) {
    reap();
    std::uint64_t key = next_++;
    std::lock_guard lock(mutex_);
    try {
      threads_.emplace(key, std::thread([this, key, work = std::move(work)] {
        work();
        std::lock_guard done(mutex_);
        finished_.push_back(key);
      }));
    } catch (const std::system_error& e) {
      return e.code().message();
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

  std::mutex mutex_;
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
  for (std::size_t i = 0; i < line.size();)
    if (!next_code_point(line, i)) return std::nullopt;
  return line;
}

bool is_blank_line(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (!next_code_point(text, i)) return false;
  return trim_white_space(text).empty();
}

std::optional<Json> parse_request_line(std::string_view text) {
  // The parser walks nested values without recursion; the depth is checked
  // as each array or object opens (the outermost one is at depth 0).
  bool too_deep = false;
  auto check = [&](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) && depth >= 127)
      too_deep = true;
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), check, false);
  if (value.is_discarded() || too_deep) return std::nullopt;
  return value;
}

void serve_lines(const ServerContext& server, const LineSource& source, LineOutput& out, const RpcHandler& handler) {
  RequestScope scope;
  while (auto raw = source()) {
    auto line = decode_line(std::move(*raw));
    if (!line) break;  // not UTF-8: the input ends here
    if (is_blank_line(*line)) continue;
    auto request = parse_request_line(*line);
    if (!request || !request->is_object()) {
      write_json_line(out, Json{{"jsonrpc", "2.0"},
                                {"id", nullptr},
                                {"error", Json{{"code", -32700}, {"message", "Parse error"}}}});
      continue;
    }
    auto shared = std::make_shared<const Json>(std::move(*request));
    auto refused = scope.spawn([&server, &out, &handler, shared] { run_request(server, out, *shared, handler); });
    // Without a thread the request is answered with the reason at once.
    if (refused && shared->contains("id")) {
      Error error = make_error(ErrorKind::unexpected, "zelk could not start a thread for this request: " + *refused);
      RpcError rpc = rpc_error(error);
      write_json_line(out, Json{{"jsonrpc", "2.0"},
                                {"id", shared->at("id")},
                                {"error", Json{{"code", rpc.code}, {"message", rpc.message}, {"data", *rpc.data}}}});
    }
  }
  scope.wait();
}

namespace {

// Lines of a descriptor, read in blocks; a line may be of any length.
class FdLines {
 public:
  explicit FdLines(int fd) : fd_(fd) {}

  std::optional<std::string> next() {
    for (;;) {
      if (auto lf = buffer_.find('\n', scanned_); lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf + 1);
        buffer_.erase(0, lf + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      if (ended_) {
        if (buffer_.empty()) return std::nullopt;
        std::string line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return line;
      }
      char block[65536];
      ssize_t n = ::read(fd_, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;  // a read failure ends the input at once
      if (n == 0) {
        ended_ = true;
        continue;
      }
      buffer_.append(block, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

}  // namespace

Result<CommandOutput> serve_stdio(const AppContext& ctx, const RpcHandler& handler) {
  ServerContext server = make_server_context(ctx.env);
  LineOutput out;
  out.write = [](std::string_view line) { return platform::write_all(STDOUT_FILENO, line); };
  FdLines lines(STDIN_FILENO);
  serve_lines(server, [&lines] { return lines.next(); }, out, handler);
  return CommandOutput{};
}

}  // namespace zelk
