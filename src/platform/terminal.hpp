// Terminal checks, colour support, size and raw mode.
#pragma once

#include "platform/failure.hpp"

#include <optional>
#include <string>

namespace zelk::platform {

bool is_terminal(int fd);

// Whether a stream may be coloured: a terminal whose TERM is not "dumb" and
// CLICOLOR not "0", or else CLICOLOR_FORCE set to anything but "0". Decided
// once per stream (1 or 2) and process.
bool color_supported(int fd);

// The rule behind color_supported, given the stream's terminal check and the
// process environment's TERM, CLICOLOR and CLICOLOR_FORCE.
bool color_rule(bool is_tty, const std::optional<std::string>& term, const std::optional<std::string>& clicolor,
                const std::optional<std::string>& clicolor_force);

struct TerminalSize {
  int rows = 0;
  int cols = 0;
};
std::optional<TerminalSize> terminal_size(int fd);

// Installs the handlers that, before the usual termination signals end the
// process, put a terminal left in raw mode back and remove the copies of files
// being replaced (see StagedFile); otherwise they end it as the default would.
// Signal dispositions are the whole process's: call this once at start-up,
// before any other thread runs.
void clean_up_on_signals();

// Puts a terminal into raw mode (no echo, no line buffering, no signals from
// keys) and restores its settings on destruction, on exit and (with the
// handlers above) on the usual termination signals.
class RawMode {
 public:
  // Fails with the system's error when `fd` is no terminal or its settings
  // cannot be changed; the terminal is then left as it was.
  static SystemResult<RawMode> enter(int fd);
  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&&) = delete;
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  explicit RawMode(int fd) : fd_(fd) {}
  int fd_ = -1;  // -1 once moved from
};

}  // namespace zelk::platform
