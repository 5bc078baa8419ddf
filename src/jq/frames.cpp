/*
 * Moves tagged frames over a socket: a nine-byte header (one tag byte, then the payload size as
 * eight bytes, low byte first) followed by the payload. Sending writes the header then the
 * payload; receiving reads the header, then exactly that many payload bytes, and gives nullopt if
 * the stream ends early.
 */
#include "jq/frames.hpp"

#include <algorithm>

#include "platform/system.hpp"
#include "platform/unix_socket.hpp"

namespace zelk {

namespace {
constexpr std::size_t kJqFrameHeaderSize = 9;
}  // namespace

bool send_jq_frame(int fd, JqFrameTag tag, std::string_view payload) {
  char header[kJqFrameHeaderSize];
  header[0] = static_cast<char>(tag);
  // For example, a 300-byte payload gives the size bytes 0x2c, 0x01, then six zeros.
  for (int i = 0; i < 8; ++i) header[1 + i] = static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  return platform::send_all(fd, std::string_view(header, sizeof header)) && platform::send_all(fd, payload);
}

std::optional<JqFrameHeader> receive_jq_frame_header(int fd) {
  unsigned char bytes[kJqFrameHeaderSize];
  // A stream that ends before nine bytes arrive gives nullopt.
  if (!platform::read_exact(fd, reinterpret_cast<char*>(bytes), sizeof bytes)) return std::nullopt;
  JqFrameHeader header{static_cast<JqFrameTag>(bytes[0]), 0};
  for (int i = 0; i < 8; ++i) header.size |= static_cast<std::uint64_t>(bytes[1 + i]) << (8 * i);
  return header;
}

// The payload grows with the bytes that arrive, not with the size the header
// announces; no room for it is a broken frame, not the end of the process.
std::optional<std::string> receive_jq_frame_payload(int fd, std::uint64_t size) {
  // Reading at most 1 MiB per step means memory is only taken as data arrives.
  constexpr std::uint64_t kStep = 1 << 20;
  std::string payload;
  try {
    while (payload.size() < size) {
      const std::size_t have = payload.size();
      const std::size_t more = static_cast<std::size_t>(std::min(size - have, kStep));
      payload.resize(have + more);
      if (!platform::read_exact(fd, payload.data() + have, more)) return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return payload;
}

std::optional<JqFrame> receive_jq_frame(int fd) {
  auto header = receive_jq_frame_header(fd);
  if (!header) return std::nullopt;
  // The tag is not checked here; the caller decides what each tag means.
  auto payload = receive_jq_frame_payload(fd, header->size);
  if (!payload) return std::nullopt;
  return JqFrame{header->tag, std::move(*payload)};
}

}  // namespace zelk
