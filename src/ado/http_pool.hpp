// The HTTP transport's pool: an agent keeps the connections of finished
// answers, per host and port, for the next request; a thread closes those
// idle for too long. Included only by the transport's own sources, so that
// curl's and OpenSSL's declarations stay there.
#pragma once

#include "ado/curl_loader.hpp"
#include "ado/http.hpp"

#include <openssl/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace zelk {

class HttpAgent {
 public:
  explicit HttpAgent(HttpAgentSettings settings) : settings_(std::move(settings)) {}
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  ~HttpAgent();

  const HttpAgentSettings& settings() const { return settings_; }

  // An idle handle for this host and port (its connection kept), or a new one.
  CURL* take(const std::string& key);

  // Keeps a handle whose answer was read to its end, within the idle limits
  // (the oldest idle one goes first).
  void give_back(const std::string& key, CURL* handle);

  // The certificate store of the system's default verify paths, built once
  // and shared by every TLS context of this agent.
  X509_STORE* store();

 private:
  struct Idle {
    std::string key;
    CURL* handle;
    std::chrono::steady_clock::time_point since;
  };

  // Takes out the handles idle for too long. Called under the lock.
  std::vector<CURL*> take_expired(std::chrono::steady_clock::time_point now);

  // The thread that closes idle connections when their time is up, also
  // when no request comes; started with the first kept connection, so a
  // process that sends nothing never has it. Called under the lock.
  void start_reaper();

  void reap();

  HttpAgentSettings settings_;
  std::mutex mutex_;
  std::condition_variable idle_changed_;
  bool stopping_ = false;
  bool reaper_failed_ = false;
  std::thread reaper_;
  std::vector<Idle> idle_;  // oldest first
  std::once_flag store_once_;
  X509_STORE* store_ = nullptr;
};

}  // namespace zelk
