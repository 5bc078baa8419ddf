// A fixture for the work item and branch link commands: a real git clone of an
// Azure Repos remote, a recording fake Backend that serves a small set of work
// items through the batch endpoint, and scripted answers for everything else.
#pragma once

#include "app.hpp"
#include "fake_backend.hpp"
#include "git_env.hpp"
#include "service_records.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelk::testing {

inline constexpr const char* kWiOrgUrl = "https://dev.azure.com/fabrikam";

class WiEnvTest : public GitEnvTest {
 protected:
  void SetUp() override {
    GitEnvTest::SetUp();
    repo_ = make_repo("clone");
    git(repo_, {"remote", "add", "origin", "https://dev.azure.com/fabrikam/Fabrikam%20Web/_git/web"});
    serve_item_store();
  }

  // The work item store behind the batch reader and WIQL: standing routes that
  // many tests never reach, so they may stay unused.
  void serve_item_store() {
    backend_->route("POST", std::string(kWiOrgUrl) + "/_apis/wit/workitemsbatch",
                    [this](const Request& request) { return serve_batch(request); })
        .may_stay_unused();
    backend_->route("POST", std::string(kWiOrgUrl) + "/_apis/wit/wiql",
                    [this](const Request& request) { return serve_wiql(request); })
        .may_stay_unused();
  }

  void add_item(const Json& item) { items_[item["id"].get<std::uint64_t>()] = item; }
  void add_item(std::uint64_t id, const std::string& title, const std::string& type = "Task",
                const std::string& state = "Active") {
    add_item(work_item_json(id, title, type, state));
  }
  void checkout(const std::string& branch) { git(repo_, {"checkout", "-q", "-b", branch}); }

  AppContext context() {
    AppContext ctx;
    ctx.cwd = repo_;
    ctx.git = runner_.runner();
    ctx.backend = backend_;
    ctx.read_stdin = read_stdin_refused;
    ctx.pick = pick_one(false);
    return ctx;
  }

  std::string config(const std::string& key) {
    auto out = run_git({"config", "--get", key}, repo_, {});
    return out && out->success ? out->stdout_text : std::string("<unset>");
  }

  std::vector<Request> requests() const {
    std::vector<Request> out;
    for (const auto& sent : backend_->sent()) out.push_back(sent.request);
    return out;
  }
  // The query text of every WIQL request, in order.
  std::vector<std::string> wiql_queries() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      if (r.url.find("/_apis/wit/wiql?") == std::string::npos) continue;
      out.push_back(Json::parse(*r.body)["query"].get<std::string>());
    }
    return out;
  }
  // The ids of every batch request, in order.
  std::vector<std::vector<std::uint64_t>> batches() const {
    std::vector<std::vector<std::uint64_t>> out;
    for (const auto& r : requests()) {
      if (r.url.find("/_apis/wit/workitemsbatch") == std::string::npos) continue;
      out.push_back(Json::parse(*r.body)["ids"].get<std::vector<std::uint64_t>>());
    }
    return out;
  }

  Result<Response> serve_batch(const Request& request) {
    Json value = Json::array();
    const Json body = Json::parse(*request.body);
    for (const auto& id : body["ids"]) {
      auto it = items_.find(id.get<std::uint64_t>());
      value.push_back(it == items_.end() ? Json(nullptr) : it->second);
    }
    return Response{200, "application/json", dump_json(Json{{"count", value.size()}, {"value", value}})};
  }
  Result<Response> serve_wiql(const Request& request) {
    const std::string query = Json::parse(*request.body)["query"].get<std::string>();
    Json refs = Json::array();
    if (auto it = wiql_.find(query); it != wiql_.end()) {
      for (auto id : it->second) refs.push_back(Json{{"id", id}, {"url", "x"}});
    }
    return Response{200, "application/json",
                    dump_json(Json{{"queryType", "flat"}, {"asOf", "2024-01-01T00:00:00Z"}, {"workItems", refs}})};
  }

  std::filesystem::path repo_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  RecordingRunner runner_;
  std::map<std::uint64_t, Json> items_;
  std::map<std::string, std::vector<std::uint64_t>> wiql_;  // query text -> ids answered
};

}  // namespace zelk::testing
