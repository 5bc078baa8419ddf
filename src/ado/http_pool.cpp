/*
 * Keeps finished curl handles in an oldest-first list under one mutex, hands them out again by
 * host-and-port key, and closes those idle for idle_for or longer, both when a request takes a
 * handle and from a reaper thread started by the first give_back. Handles leave the list under the
 * lock but are cleaned up after it is released. The destructor stops and joins the reaper before
 * closing what is left and freeing the certificate store.
 */
#include "ado/http_pool.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <system_error>

namespace zelk {

HttpAgent::~HttpAgent() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Wakes the reaper from either wait so it sees stopping_ and returns before the join.
  idle_changed_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  for (auto& idle : idle_) lazy_curl::easy_cleanup(idle.handle);
  if (store_ != nullptr) X509_STORE_free(store_);
}

CURL* HttpAgent::take(const std::string& key) {
  std::vector<CURL*> expired;
  CURL* handle = nullptr;
  {
    std::lock_guard lock(mutex_);
    expired = take_expired(std::chrono::steady_clock::now());
    // Searches from the back, so the newest idle handle of the key is reused; std::next(it).base()
    // turns the reverse iterator into the one naming that element.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->key == key) {
        handle = it->handle;
        idle_.erase(std::next(it).base());
        break;
      }
    }
  }
  for (CURL* old : expired) lazy_curl::easy_cleanup(old);
  // With no idle handle for the key, a fresh handle is made.
  return handle != nullptr ? handle : lazy_curl::easy_init();
}

void HttpAgent::give_back(const std::string& key, CURL* handle) {
  CURL* dropped = nullptr;
  {
    std::lock_guard lock(mutex_);
    // With 3 idle handles of this key, its oldest is dropped; otherwise, with 10 in all, the
    // oldest overall goes, so both limits hold after the push.
    auto same = std::count_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.key == key; });
    if (static_cast<std::size_t>(same) >= kIdlePerHost) {
      auto oldest = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.key == key; });
      dropped = oldest->handle;
      idle_.erase(oldest);
    } else if (idle_.size() >= kIdleTotal) {
      dropped = idle_.front().handle;
      idle_.erase(idle_.begin());
    }
    idle_.push_back({key, handle, std::chrono::steady_clock::now()});
    start_reaper();
  }
  idle_changed_.notify_one();
  if (dropped != nullptr) lazy_curl::easy_cleanup(dropped);
}

X509_STORE* HttpAgent::store() {
  std::call_once(store_once_, [this] {
    X509_STORE* store = X509_STORE_new();
    if (store != nullptr && X509_STORE_set_default_paths(store) != 1) {
      X509_STORE_free(store);
      store = nullptr;
    }
    // Clears the OpenSSL error queue a failed build leaves; store_ then stays nullptr.
    ERR_clear_error();
    store_ = store;
  });
  return store_;
}

std::vector<CURL*> HttpAgent::take_expired(std::chrono::steady_clock::time_point now) {
  std::vector<CURL*> expired;
  std::erase_if(idle_, [&](const Idle& idle) {
    // A handle idle exactly idle_for counts as expired.
    if (now - idle.since < settings_.idle_for) return false;
    expired.push_back(idle.handle);
    return true;
  });
  return expired;
}

void HttpAgent::start_reaper() {
  // At most one reaper; after a failed start none is tried again.
  if (reaper_.joinable() || reaper_failed_) return;
  try {
    reaper_ = std::thread([this] { reap(); });
  } catch (const std::system_error&) {
    reaper_failed_ = true;  // idle connections then close on the next request
  }
}

void HttpAgent::reap() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (idle_.empty()) {
      idle_changed_.wait(lock);
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    auto due = idle_.front().since + settings_.idle_for;  // the oldest is due first
    if (now < due) {
      idle_changed_.wait_until(lock, due);
      continue;
    }
    auto expired = take_expired(now);
    // Releases the lock while closing so take and give_back are not held up.
    lock.unlock();
    for (CURL* old : expired) lazy_curl::easy_cleanup(old);
    lock.lock();
  }
}

std::shared_ptr<HttpAgent> new_http_agent(HttpAgentSettings settings) {
  return std::make_shared<HttpAgent>(std::move(settings));
}

}  // namespace zelk
