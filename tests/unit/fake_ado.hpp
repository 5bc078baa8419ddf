// The fake Azure DevOps service (tests/e2e/fakeado.py) as a child process of a
// unit test: scripted through its routes.json, read back through its request log.
#pragma once

#include "json.hpp"

#include <string>
#include <sys/types.h>
#include <vector>

namespace zelk::testing {

class FakeAdo {
 public:
  // One fake per test process, started on first use and stopped at exit.
  static FakeAdo& shared();

  FakeAdo(const FakeAdo&) = delete;
  FakeAdo& operator=(const FakeAdo&) = delete;
  ~FakeAdo();

  int port() const { return port_; }
  std::string proxy_url() const;
  // The same proxy over TLS (an https:// address; its certificate is the test CA's).
  const std::string& tls_proxy_url() const { return tls_proxy_url_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& dir() const { return dir_; }

  // Replaces routes.json ({"routes": [...], "latency", "connect_latency",
  // "proxy_auth"}) and empties the request log. Every route must answer a request
  // before the test ends or the next set_config replaces it, unless it is
  // "optional": true; else the test that set it fails, naming the route. A
  // request no route answers gets a 404 and fails the test that sent it, so a
  // test that wants that 404 scripts it (a route with "status": 404).
  void set_config(const Json& config);
  // Shorthand: these routes and no other settings.
  void set_routes(const Json& routes) { set_config(Json{{"routes", routes}}); }

  // Fails the current test, naming each route of the last set_config, not
  // optional, that has answered no request, and each request since the last
  // check that no route answered; then these count as checked. Runs by itself
  // at the end of every test that did not already fail or skip.
  void verify();
  // "METHOD path" of each of those routes.
  std::vector<std::string> unused_routes() const;
  // "METHOD target" of each of those requests.
  std::vector<std::string> unrouted_requests() const;
  // The routes and requests count as checked without a check (the test failed already).
  void forget_routes();

  // The recorded entries since the last set_config, in order.
  std::vector<Json> records() const;
  std::vector<Json> requests() const;  // "kind": "request"
  std::vector<Json> connects() const;  // "kind": "connect"
  std::vector<Json> closes() const;    // "kind": "closed": a tunnel it served ended

  // Sends this process's new transports to the fake: HTTPS_PROXY and
  // SSL_CERT_FILE set, every other proxy variable removed. Call before threads start.
  void use_in_environment() const;

 private:
  FakeAdo();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  std::string dir_;
  std::string ca_file_;
  std::string tls_proxy_url_;
  std::string config_;
  std::string log_;
  Json routes_ = Json::array();  // of the last set_config, until checked
  std::size_t log_checked_ = 0;  // bytes of the request log already checked for unrouted requests

  // The whole lines of the request log past `log_checked_`, and where they end.
  std::pair<std::string, std::size_t> unchecked_log() const;
  // "METHOD target" of each request in these lines of the log that no route answered.
  static std::vector<std::string> unrouted_in(const std::string& log);
};

}  // namespace zelk::testing
