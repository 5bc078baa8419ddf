// A Backend for unit tests: records every request (with the thread that sent
// it) and answers from a script, never from the network.
#pragma once

#include "backend.hpp"
#include "json.hpp"

#include <deque>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zelk::testing {

struct SentRequest {
  Request request;
  std::thread::id thread;
};

class FakeBackend : public Backend {
 public:
  using Handler = std::function<Result<Response>(const Request&)>;

  // Answers each request with the handler's result once the queue is empty.
  void on_request(Handler handler) { handler_ = std::move(handler); }
  // Queues answers, used in order before the handler.
  void answer(std::uint16_t status, std::string body, std::optional<std::string> content_type = "application/json") {
    std::lock_guard lock(mutex_);
    queue_.push_back(Response{status, std::move(content_type), std::move(body)});
  }
  void answer_json(const Json& body, std::uint16_t status = 200) { answer(status, dump_json(body)); }
  void answer_error(Error error) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::unexpected(std::move(error)));
  }

  std::vector<SentRequest> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  std::string name() const override { return "fake"; }
  Result<Response> send(const Request& request) override {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      sent_.push_back({request, std::this_thread::get_id()});
      if (!queue_.empty()) {
        auto next = std::move(queue_.front());
        queue_.pop_front();
        return next;
      }
      if (!handler_) return std::unexpected(make_error(ErrorKind::unexpected, "no scripted answer"));
      handler = handler_;
    }
    return handler(request);
  }
  Result<std::string> token(const std::string&) override { return std::string("token"); }
  Result<AuthStatus> auth_status() override { return AuthStatus{}; }

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  std::deque<Result<Response>> queue_;
  std::vector<SentRequest> sent_;
};

// The answer body of one of the service examples in tests/fixtures/ado-examples.
inline Json fixture_body(const std::string& relative, const std::string& status = "200") {
  std::ifstream in(std::string(ZELK_SOURCE_DIR) + "/tests/fixtures/ado-examples/" + relative);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = parse_json(text.str());
  if (!parsed) return Json(nullptr);
  return (*parsed)["responses"][status]["body"];
}

// The organization every scripted answer belongs to.
inline const std::string kOrgUrl = "https://dev.azure.com/fabrikam";

// A GET request for `url`.
inline Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

}  // namespace zelk::testing
