#include "daemon/client.hpp"

#include <fmt/format.h>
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

Result<Json> DaemonClient::call(std::string_view method, const Json& params) {
  std::uint64_t id = next_id_.fetch_add(1);
  std::promise<std::optional<Reply>> channel;
  auto reply = channel.get_future();
  {
    std::lock_guard guard(pending_->lock);
    if (pending_->closed) return std::unexpected(lost_connection_error());
    pending_->waiters.emplace(id, std::move(channel));
  }
  std::string line = call_line(id, method, params);
  bool written;
  {
    std::lock_guard guard(socket_->write_lock);
    written = platform::send_all(socket_->fd.get(), line);
  }
  if (!written) return std::unexpected(lost_connection_error());
  std::optional<Reply> answer = reply.get();
  if (!answer) return std::unexpected(lost_connection_error());
  return std::move(answer->outcome);
}

void read_replies(std::shared_ptr<DaemonSocket> socket, std::shared_ptr<PendingCalls> pending) {
  platform::LineReader reader(socket->fd.get());
  std::string line;
  while (reader.next(line)) {
    auto reply = read_reply_line(line);
    if (!reply) break;
    std::lock_guard guard(pending->lock);
    auto it = pending->waiters.find(reply->id);
    if (it == pending->waiters.end()) continue;
    it->second.set_value(std::move(*reply));
    pending->waiters.erase(it);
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

std::optional<std::pair<SharedDaemonClient, DaemonStatus>> connect_daemon(const std::string& socket_path) {
  auto fd = platform::connect_unix(socket_path);
  if (!fd) return std::nullopt;
  auto socket = std::make_shared<DaemonSocket>(std::move(*fd));
  auto pending = std::make_shared<PendingCalls>();
  auto client = std::make_shared<DaemonClient>(socket, pending);
  std::thread(read_replies, socket, pending).detach();
  auto status = daemon_status(*client);
  if (!status) return std::nullopt;
  return std::pair{std::move(client), std::move(*status)};
}

}  // namespace zelk
