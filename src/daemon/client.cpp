#include "daemon/client.hpp"

#include "platform/system.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <system_error>
#include <thread>

namespace zelk {

Error lost_connection_error() {
  return make_error(ErrorKind::prereq, "Lost the connection to the zelk daemon.", {"Check: zelk daemon status"});
}

Error answered_something_else(DaemonMethod method, std::string_view why) {
  return make_error(ErrorKind::unexpected,
                    fmt::format("The zelk daemon answered {} with something else: {}", wire_name(method), why));
}

Error silent_daemon_error(std::optional<std::uint32_t> pid) {
  std::string who = pid && *pid != 0 ? fmt::format("The zelk daemon (pid {})", *pid) : "The zelk daemon";
  return make_error(ErrorKind::prereq, who + " does not answer.",
                    {"Stop it: zelk daemon stop", kSkipHint});
}

namespace {

// Whether the call may change something at the service (a request other than GET).
bool may_change(std::string_view method, const Json& params) {
  if (method != wire_name(DaemonMethod::ado_request) || !params.is_object()) return false;
  auto verb = params.find("method");
  return verb == params.end() || !verb->is_string() || verb->get_ref<const std::string&>() != "GET";
}

// What the daemon would refuse, and end the whole connection over, is the
// call's own error instead.
std::optional<Error> refused_before_sending(std::string_view method, const Json& params,
                                            std::optional<std::string_view> attachment) {
  if (attachment && attachment->size() > kMaxAttached)
    return make_error(ErrorKind::user, fmt::format("The request body is {} bytes, over the limit of {} MiB.",
                                                   attachment->size(), kMaxAttached >> 20));
  std::optional<std::uint64_t> attached;
  if (attachment) attached = attachment->size();
  std::string line = call_line(0, method, params, attached);
  if (line.size() - 1 > kMaxLine) {  // the line feed not counted
    return make_error(ErrorKind::user, fmt::format("The call {} is too long for the zelk daemon: {} bytes, over {}.",
                                                   method, line.size() - 1, kMaxLine));
  }
  return std::nullopt;
}

constexpr const char* kMayHaveHappened = "It may have been done all the same: look before you try again.";

using Clock = std::chrono::steady_clock;

}  // namespace

DaemonClient::~DaemonClient() {
  // Nobody can call any more: wake the reader so that the socket closes now.
  platform::shutdown_socket(socket_->fd.get());
}

bool DaemonClient::closed() const {
  std::lock_guard guard(pending_->lock);
  return pending_->closed;
}

std::optional<Error> DaemonClient::silence() const {
  std::lock_guard guard(pending_->lock);
  if (!pending_->silent) return std::nullopt;
  return silent_daemon_error(pid_.load());
}

void DaemonClient::fall_silent() {
  {
    std::lock_guard guard(pending_->lock);
    pending_->silent = true;
  }
  platform::shutdown_socket(socket_->fd.get());
}

DaemonClient::Exchange DaemonClient::exchange(std::string_view method, const Json& params,
                                              std::optional<std::string_view> attachment,
                                              std::optional<Clock::time_point> deadline) {
  std::uint64_t id = next_id_.fetch_add(1);
  std::promise<std::optional<Reply>> channel;
  auto reply = channel.get_future();
  // The end of a call whose connection is gone, or whose daemon fell silent.
  auto gone = [&](bool written) {
    std::lock_guard guard(pending_->lock);
    return Exchange{pending_->silent ? End::silent : End::lost, written, {}};
  };
  // A free slot first: the daemon reads no more calls of a connection than
  // that, and a call it does not read would look like a daemon that is gone.
  // Each call in flight ends by its own limits, so this wait ends too.
  switch (pending_->slots.take(deadline)) {
    case CallSlots::Taken::timed_out:
      return Exchange{End::deadline, false, {}};
    case CallSlots::Taken::closed:
      return gone(false);
    case CallSlots::Taken::yes:
      break;
  }
  struct Slot {
    PendingCalls& pending;
    std::uint64_t id;
    ~Slot() {
      {
        std::lock_guard guard(pending.lock);
        pending.waiters.erase(id);  // unless the reader already took it out
      }
      pending.slots.release();
    }
  } slot{*pending_, id};
  {
    std::unique_lock guard(pending_->lock);
    if (pending_->closed) {
      guard.unlock();
      return gone(false);
    }
    pending_->waiters.emplace(id, std::move(channel));
  }

  auto ended_silent = [&](bool written) {
    fall_silent();
    return Exchange{End::silent, written, {}};
  };
  std::optional<std::uint64_t> attached;
  if (attachment) attached = attachment->size();
  std::string line = call_line(id, method, params, attached);
  // A daemon that takes no byte of the call for the answer limit is not answering.
  auto sent = socket_->send(line, attachment.value_or(std::string_view()), kAnswerLimit);
  if (sent == platform::SendOutcome::stalled) return ended_silent(false);
  if (sent == platform::SendOutcome::failed) return gone(false);

  // Until the daemon has read the call, it must keep reading (the bytes left
  // unread go down) or it is not answering; once read, the call has the call
  // limit to come back.
  const auto call_limit = platform::env_milliseconds("ZELK_CALL_LIMIT_MS", kCallLimit);
  const auto end_by = [&](Clock::time_point limit) { return deadline ? std::min(limit, *deadline) : limit; };
  auto unread = platform::unread_by_peer(socket_->fd.get());
  bool taken = !unread || *unread == 0;
  auto give_up_at = Clock::now() + (taken ? call_limit : kAnswerLimit);
  for (;;) {
    auto wake = taken ? end_by(give_up_at) : end_by(std::min(give_up_at, Clock::now() + std::chrono::milliseconds(20)));
    if (reply.wait_until(wake) == std::future_status::ready) break;
    auto now = Clock::now();
    if (deadline && now >= *deadline) return Exchange{End::deadline, true, {}};
    if (!taken) {
      auto left = platform::unread_by_peer(socket_->fd.get());
      if (!left || *left == 0) {
        taken = true;
        give_up_at = now + call_limit;
        continue;
      }
      if (*left < *unread) give_up_at = now + kAnswerLimit;
      unread = left;
    }
    if (now >= give_up_at) return ended_silent(true);
  }
  std::optional<Reply> answer = reply.get();
  if (!answer) return gone(true);
  return Exchange{End::replied, true, std::move(answer)};
}

Result<Json> DaemonClient::call(std::string_view method, const Json& params,
                                std::optional<std::string_view> attachment) {
  if (auto refused = refused_before_sending(method, params, attachment)) return std::unexpected(std::move(*refused));
  Exchange done = exchange(method, params, attachment, std::nullopt);
  if (done.end == End::replied) return std::move(done.reply->outcome);
  Error error = done.end == End::silent ? silent_daemon_error(pid_.load()) : lost_connection_error();
  if (done.written && may_change(method, params)) error.hints.insert(error.hints.begin(), kMayHaveHappened);
  return std::unexpected(std::move(error));
}

std::optional<Result<Json>> DaemonClient::call_before(std::string_view method, const Json& params,
                                                      Clock::time_point deadline,
                                                      std::optional<std::string_view> attachment) {
  if (auto refused = refused_before_sending(method, params, attachment)) return std::unexpected(std::move(*refused));
  Exchange done = exchange(method, params, attachment, deadline);
  if (done.end == End::deadline || done.end == End::silent) return std::nullopt;
  if (done.end == End::lost) return std::unexpected(lost_connection_error());
  return std::move(done.reply->outcome);
}

namespace {

// Reads replies until the connection ends; throws std::bad_alloc when memory
// runs out outside a reply's body.
void read_replies_until_the_end(const std::shared_ptr<DaemonSocket>& socket,
                                const std::shared_ptr<PendingCalls>& pending) {
  MessageReader reader(socket->fd.get());
  while (auto reply = reader.next_reply()) {
    std::lock_guard guard(pending->lock);
    auto it = pending->waiters.find(reply->id);
    if (it == pending->waiters.end()) continue;
    it->second.set_value(std::move(*reply));
    pending->waiters.erase(it);
  }
}

}  // namespace

void read_replies(std::shared_ptr<DaemonSocket> socket, std::shared_ptr<PendingCalls> pending) {
  try {
    read_replies_until_the_end(socket, pending);
  } catch (const std::bad_alloc&) {
    // Out of memory: the connection ends, and its callers are told so.
  }
  {
    std::lock_guard guard(pending->lock);
    pending->closed = true;
    for (auto& [id, channel] : pending->waiters) channel.set_value(std::nullopt);
    pending->waiters.clear();
  }
  pending->slots.close();
}

Result<DaemonStatus> daemon_status(DaemonClient& client) {
  auto result = ZELK_TRY(client.call(DaemonMethod::daemon_status, nullptr));
  auto status = daemon_status_from_wire(result);
  if (!status) return std::unexpected(answered_something_else(DaemonMethod::daemon_status, status.error()));
  return std::move(*status);
}

Outcome<std::pair<SharedDaemonClient, DaemonStatus>, NoDaemon> connect_daemon(
    const std::string& socket_path, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto fd = platform::connect_unix(socket_path, limit);
  if (!fd) return std::unexpected(NoDaemon::absent);
  auto socket = std::make_shared<DaemonSocket>(std::move(*fd));
  auto pending = std::make_shared<PendingCalls>();
  auto client = std::make_shared<DaemonClient>(socket, pending);
  try {
    std::thread(read_replies, socket, pending).detach();
  } catch (const std::system_error&) {
    // Without its reader the connection cannot work; nothing is waiting yet.
    std::lock_guard guard(pending->lock);
    pending->closed = true;
    return std::unexpected(NoDaemon::absent);
  }
  auto result = client->call_before(DaemonMethod::daemon_status, nullptr, deadline);
  if (!result) return std::unexpected(NoDaemon::silent);
  if (!*result) return std::unexpected(NoDaemon::absent);
  auto status = daemon_status_from_wire(**result);
  if (!status) return std::unexpected(NoDaemon::absent);
  client->set_pid(status->pid);
  return std::pair{std::move(client), std::move(*status)};
}

}  // namespace zelk
