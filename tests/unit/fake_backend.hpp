// A Backend for unit tests: records every request (with the thread that sent
// it) and answers from a script, never from the network. A test fails when a
// scripted answer is never asked for, or when a request reaches no route.
#pragma once

#include "backend.hpp"
#include "json.hpp"

#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <ranges>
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

  // One scripted answer. A test fails when one of its routes never answered,
  // unless the route was marked as one that may stay unused.
  class Route {
   public:
    // For a route the test sets up on purpose without expecting it to be asked
    // for (a standing answer of a fixture, a request the code must not send).
    void may_stay_unused() { optional_ = true; }

   private:
    friend class FakeBackend;
    HttpMethod method_;
    std::string url_;
    Handler answer_;
    std::vector<Result<Response>> turns_;  // answers given in turn, when not empty
    std::size_t uses_ = 0;
    bool optional_ = false;
  };

  FakeBackend() = default;
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;
  ~FakeBackend() override { verify(); }

  // Answers requests with this method whose URL has the route's path (a path
  // ending in `*` stands for every path it begins) and carries every query
  // parameter the route's URL names. The latest matching route answers; a
  // request no route matches gets a 404 and fails the test (see `verify`): a
  // test that wants a 404 scripts it, e.g. with `not_found`.
  Route& route(std::string_view method, std::string url, Json body, std::uint16_t status = 200) {
    return route(method, std::move(url), [answer = Response{status, "application/json", dump_json(body)}](const Request&) {
      return Result<Response>(answer);
    });
  }
  // The same with an answer worked out from the request.
  Route& route(std::string_view method, std::string url, Handler handler) {
    return add(method, std::move(url), std::move(handler), {});
  }
  // Answers the requests this route matches with these answers in turn, one
  // each; once every answer is given the route no longer matches. Each answer
  // must be asked for.
  Route& route_in_turn(std::string_view method, std::string url, std::vector<Result<Response>> answers) {
    return add(method, std::move(url), Handler{}, std::move(answers));
  }
  // A route giving the 404 an unrouted request gets: for a test whose code
  // must ask for something that is not there.
  Route& not_found(std::string_view method, std::string url) {
    return route(method, std::move(url), [](const Request&) { return Result<Response>(no_route()); });
  }
  // An answer for `route_in_turn` or a handler.
  static Response reply(std::uint16_t status, std::string body,
                        std::optional<std::string> content_type = "application/json") {
    return Response{status, std::move(content_type), std::move(body)};
  }
  static Response reply_json(const Json& body, std::uint16_t status = 200) { return reply(status, dump_json(body)); }

  // Stops answering from the routes so far (each must still have been used).
  void clear_routes() {
    std::lock_guard lock(mutex_);
    for (auto& r : routes_) retired_.push_back(std::move(r));
    routes_.clear();
  }

  // Whether the request is one the route (method and URL as for `route`) would answer.
  static bool matches(const Request& request, std::string_view method, std::string_view url) {
    if (method_name(request.method) != method) return false;
    auto [path, query] = split(request.url);
    auto [want_path, want_query] = split(url);
    if (want_path.ends_with('*') ? !path.starts_with(want_path.substr(0, want_path.size() - 1)) : path != want_path)
      return false;
    const std::string have = "&" + std::string(query) + "&";
    for (auto piece : want_query | std::views::split('&')) {
      std::string_view param(piece.begin(), piece.end());
      if (!param.empty() && have.find("&" + std::string(param) + "&") == std::string::npos) return false;
    }
    return true;
  }

  std::vector<SentRequest> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  // Fails the running test for every request no route answered, and for
  // every route that never answered (or left answers in turn unused); runs at
  // the latest when the fake goes away.
  void verify() {
    std::lock_guard lock(mutex_);
    if (verified_) return;
    verified_ = true;
    for (const auto& r : unrouted_)
      ADD_FAILURE() << "request no route answered (it got a 404): " << method_name(r.method) << " " << r.url;
    for (const auto* list : {&retired_, &routes_}) {
      for (const auto& r : *list) {
        if (r.optional_) continue;
        if (r.uses_ == 0)
          ADD_FAILURE() << "scripted answer never asked for: " << method_name(r.method_) << " " << r.url_;
        else if (r.uses_ < r.turns_.size())
          ADD_FAILURE() << r.turns_.size() - r.uses_ << " of " << r.turns_.size()
                        << " answers in turn never asked for: " << method_name(r.method_) << " " << r.url_;
      }
    }
  }

  std::string name() const override { return "fake"; }
  Result<Response> send(const Request& request) override {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      sent_.push_back({request, std::this_thread::get_id()});
      for (auto r = routes_.rbegin(); r != routes_.rend(); ++r) {
        if (!r->turns_.empty() && r->uses_ >= r->turns_.size()) continue;
        if (matches(request, method_name(r->method_), r->url_)) {
          if (!r->turns_.empty()) return r->turns_[r->uses_++];
          ++r->uses_;
          handler = r->answer_;
          break;
        }
      }
    }
    if (!handler) {
      std::lock_guard lock(mutex_);
      unrouted_.push_back(request);
      return no_route();
    }
    return handler(request);
  }
  Result<std::string> token(const std::string&) override { return std::string("token"); }
  // Not signed in, with no reason given, unless the test says otherwise.
  Result<AuthStatus> auth_status() override {
    std::lock_guard lock(mutex_);
    return auth_status_;
  }
  void set_auth_status(AuthStatus status) {
    std::lock_guard lock(mutex_);
    auth_status_ = std::move(status);
  }

 private:
  // Adds the route whole, so that no request sees it half made.
  Route& add(std::string_view method, std::string url, Handler handler, std::vector<Result<Response>> turns) {
    std::lock_guard lock(mutex_);
    auto& added = routes_.emplace_back();
    added.method_ = *method_from_name(method);
    added.url_ = std::move(url);
    added.answer_ = std::move(handler);
    added.turns_ = std::move(turns);
    return added;
  }

  static Response no_route() { return reply(404, R"({"message":"no route","typeKey":"NotFound"})"); }

  static std::pair<std::string_view, std::string_view> split(std::string_view url) {
    auto q = url.find('?');
    if (q == std::string_view::npos) return {url, {}};
    return {url.substr(0, q), url.substr(q + 1)};
  }

  mutable std::mutex mutex_;
  std::deque<Route> routes_;
  std::deque<Route> retired_;
  std::vector<SentRequest> sent_;
  std::vector<Request> unrouted_;
  AuthStatus auth_status_;
  bool verified_ = false;
};

// A Backend that a test hands over but expects never to be used: each call
// fails the test.
class UnusedBackend final : public Backend {
 public:
  std::string name() const override { return "unused"; }
  Result<Response> send(const Request& request) override {
    ADD_FAILURE() << "request sent to a backend that must stay unused: " << request.url;
    return unused();
  }
  Result<std::string> token(const std::string&) override {
    ADD_FAILURE() << "token asked of a backend that must stay unused";
    return unused();
  }
  Result<AuthStatus> auth_status() override {
    ADD_FAILURE() << "sign-in state asked of a backend that must stay unused";
    return unused();
  }

 private:
  static std::unexpected<Error> unused() { return fail(ErrorKind::unexpected, "unused backend"); }
};

// The answer body of one of the service examples in tests/fixtures/ado-examples.
// A path or status that names no example fails the test (and gives null).
inline Json fixture_body(const std::string& relative, const std::string& status = "200") {
  std::ifstream in(std::string(ZELK_SOURCE_DIR) + "/tests/fixtures/ado-examples/" + relative);
  if (!in) {
    ADD_FAILURE() << "no such service example: " << relative;
    return Json(nullptr);
  }
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = parse_json(text.str());
  if (!parsed) {
    ADD_FAILURE() << "service example is not JSON: " << relative;
    return Json(nullptr);
  }
  const Json& example = *parsed;
  if (!example.contains("responses") || !example["responses"].contains(status) ||
      !example["responses"][status].contains("body")) {
    ADD_FAILURE() << "service example " << relative << " has no answer body for status " << status;
    return Json(nullptr);
  }
  return example["responses"][status]["body"];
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
