// Messages between the --jq filter and its child: a tag byte, the payload's
// length (8 bytes, little-endian) and the payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

enum class JqFrameTag : char {
  Compile = 'C',   // to the child, once and first: the expression
  Run = 'R',       // to the child: the JSON text of a value to run the filter on
  Compiled = 'O',  // from the child: the expression compiled
  Invalid = 'I',   // from the child: it did not
  Text = 'T',      // from the child: the text of a run's outputs
  Failed = 'E',    // from the child: the text of a run's error
  Halted = 'H',    // from the child: the exit code a run halted with (decimal)
};

struct JqFrame {
  JqFrameTag tag;
  std::string payload;
};

// Sends one frame; allocates nothing, so that it serves when memory ran out.
bool send_jq_frame(int fd, JqFrameTag tag, std::string_view payload);

struct JqFrameHeader {
  JqFrameTag tag;
  std::uint64_t size = 0;
};

// A frame's header, then its payload; none when the stream ends or fails.
std::optional<JqFrameHeader> receive_jq_frame_header(int fd);
std::optional<std::string> receive_jq_frame_payload(int fd, std::uint64_t size);

// A whole frame.
std::optional<JqFrame> receive_jq_frame(int fd);

}  // namespace zelk
