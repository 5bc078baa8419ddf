#include "daemon/client.hpp"

#include <fmt/format.h>
#include <system_error>
#include <thread>

namespace zelk {

Error lost_connection_error() {
  return make_error(ErrorKind::prereq, "Lost the connection to the zelk daemon.", {"Check: zelk daemon status"});
}

Error answered_something_else(std::string_view method, std::string_view why) {
  return make_error(ErrorKind::unexpected, fmt::format("The zelk daemon answered {} with something else: {}", method, why));
}

DaemonClient::~DaemonClient() {
  // Nobody can call any more: wake the reader so that the socket closes now.
  platform::shutdown_socket(socket_->fd.get());
}

bool DaemonClient::closed() const {
  std::lock_guard guard(pending_->lock);
  return pending_->closed;
}

Result<Json> DaemonClient::call(std::string_view method, const Json& params,
                                std::optional<std::string_view> attachment) {
  return *call_before(method, params, std::chrono::steady_clock::time_point::max(), attachment);
}

std::optional<Result<Json>> DaemonClient::call_before(std::string_view method, const Json& params,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      std::optional<std::string_view> attachment) {
  // What the daemon would refuse, and end the whole connection over, is the
  // call's own error instead.
  if (attachment && attachment->size() > kMaxAttached)
    return fail(ErrorKind::user, fmt::format("The request body is {} bytes, over the limit of {} MiB.",
                                             attachment->size(), kMaxAttached >> 20));
  std::optional<std::uint64_t> attached;
  if (attachment) attached = attachment->size();
  std::uint64_t id = next_id_.fetch_add(1);
  std::string line = call_line(id, method, params, attached);
  if (line.size() - 1 > kMaxLine) {
    return fail(ErrorKind::user, fmt::format("The call {} is too long for the zelk daemon: {} bytes, over {}.",
                                             method, line.size() - 1, kMaxLine));
  }
  std::promise<std::optional<Reply>> channel;
  auto reply = channel.get_future();
  {
    std::lock_guard guard(pending_->lock);
    if (pending_->closed) return std::unexpected(lost_connection_error());
    pending_->waiters.emplace(id, std::move(channel));
  }
  bool written;
  {
    // The attached bytes follow their line before any other call's.
    std::lock_guard guard(socket_->write_lock);
    written = platform::send_all(socket_->fd.get(), line) &&
              (!attachment || platform::send_all(socket_->fd.get(), *attachment));
  }
  if (!written) return std::unexpected(lost_connection_error());
  if (deadline != std::chrono::steady_clock::time_point::max() &&
      reply.wait_until(deadline) == std::future_status::timeout) {
    std::lock_guard guard(pending_->lock);
    // Unless the reply arrived meanwhile, nobody waits for it any more.
    if (pending_->waiters.erase(id) != 0) return std::nullopt;
  }
  std::optional<Reply> answer = reply.get();
  if (!answer) return std::unexpected(lost_connection_error());
  return std::move(answer->outcome);
}

namespace {

// Reads replies until the connection ends; throws std::bad_alloc when memory
// runs out outside a reply's body.
void read_replies_until_the_end(const std::shared_ptr<DaemonSocket>& socket,
                                const std::shared_ptr<PendingCalls>& pending) {
  platform::LineReader reader(socket->fd.get(), kMaxLine);
  std::string line;
  while (reader.next(line)) {
    auto reply = read_reply_line(line);
    if (!reply) return;
    if (reply->attached) {
      const auto count = static_cast<std::size_t>(*reply->attached);
      std::string body;
      if (reader.read_bytes(count, body)) {
        (*reply->outcome)["body"] = Json(std::move(body));
      } else if (reader.out_of_memory()) {
        // No room for this answer: it is this call's failure, and the
        // connection goes on after its bytes.
        reply->outcome = fail(ErrorKind::unexpected,
                              fmt::format("Ran out of memory for the zelk daemon's answer of {} bytes.", count));
      } else {
        return;
      }
    }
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
  std::lock_guard guard(pending->lock);
  pending->closed = true;
  for (auto& [id, channel] : pending->waiters) channel.set_value(std::nullopt);
  pending->waiters.clear();
}

Result<DaemonStatus> daemon_status(DaemonClient& client) {
  auto result = client.call("daemon.status", nullptr);
  if (!result) return std::unexpected(std::move(result.error()));
  auto status = daemon_status_from_wire(*result);
  if (!status) return std::unexpected(answered_something_else("daemon.status", status.error()));
  return std::move(*status);
}

std::expected<std::pair<SharedDaemonClient, DaemonStatus>, NoDaemon> connect_daemon(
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
  auto result = client->call_before("daemon.status", nullptr, deadline);
  if (!result) return std::unexpected(NoDaemon::silent);
  if (!*result) return std::unexpected(NoDaemon::absent);
  auto status = daemon_status_from_wire(**result);
  if (!status) return std::unexpected(NoDaemon::absent);
  return std::pair{std::move(client), std::move(*status)};
}

}  // namespace zelk
