/*
 * Provides the command line's hooks for reading the environment, choosing from a list, reading
 * standard input and opening a browser. pick_one either fails at once with the choices listed, or
 * puts the terminal in raw mode and runs a ListView. The ListView draws one page of items on
 * standard error and acts on keys that KeyReader decodes from standard input, until an item is
 * chosen or the list is cancelled. read_stdin_text reads piped input up to a limit and normalizes
 * its line ends.
 */
#include "app.hpp"

#include "ascii.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "platform/terminal.hpp"
#include "text.hpp"

#include <unistd.h>

namespace zelk {

// Returns the value, or none when the name is absent; an empty value counts as present.
std::optional<std::string> env_get(const EnvMap& env, const std::string& name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

bool env_switch_on(const EnvMap& env, const std::string& name) {
  auto it = env.find(name);
  return it != env.end() && it->second != "0";
}

namespace {

constexpr const char* kNoTerminal = "(No terminal, so zelk cannot ask.)";
constexpr const char* kPipeHint = "Pipe it in, e.g. … - <<'EOF'";

// Every way out of the picker other than a choice, including a missing terminal, ends in this same
// user error.
std::unexpected<Error> cancelled() { return fail(ErrorKind::user, "Cancelled."); }

// The text made safe and cut to at most `width` columns, so that a list line
// never wraps.
std::string fit(std::string_view text, std::size_t width) { return std::string(fit_columns(safe_line(text), width)); }

// None is any key with no meaning here; Closed is end of input or a failed read.
enum class PickerKey { None, Next, Previous, PageBack, PageForward, Choose, Cancel, Closed };

// Reads key presses from the terminal; keys typed quickly arrive together and
// are taken apart one by one.
class KeyReader {
 public:
  explicit KeyReader(int fd) : fd_(fd) {}

  // Reads more only when nothing is pending, and then waits with no limit. j and Tab move down, k
  // moves up, h and l turn pages, and Enter, newline or space choose; any other byte is dropped as
  // None.
  PickerKey next() {
    if (pending_.empty() && !fill(std::nullopt)) return PickerKey::Closed;
    char first = pending_[0];
    if (first == '\x1b') return escape();
    pending_.erase(0, 1);
    switch (first) {
      case 'j': case '\t': return PickerKey::Next;
      case 'k': return PickerKey::Previous;
      case 'h': return PickerKey::PageBack;
      case 'l': return PickerKey::PageForward;
      case '\r': case '\n': case ' ': return PickerKey::Choose;
      case '\x03': return PickerKey::Cancel;  // Ctrl-C: raw mode turns it into a key
      default: return PickerKey::None;
    }
  }

 private:
  // An escape sequence (ESC [ or ESC O, parameters, a final byte), or Escape alone.
  PickerKey escape() {
    // Waits up to kSequenceGap for the byte after ESC. If none comes, or it is neither '[' nor
    // 'O', only the ESC is dropped, so Escape alone does nothing.
    if (pending_.size() < 2) fill(kSequenceGap);
    if (pending_.size() < 2 || (pending_[1] != '[' && pending_[1] != 'O')) {
      pending_.erase(0, 1);
      return PickerKey::None;
    }
    std::size_t end = 2;
    // Skips parameter bytes up to a final byte in 0x40–0x7e, waiting again whenever the pending
    // text runs out. If the sequence never finishes, everything pending is dropped.
    for (;;) {
      while (end < pending_.size() && !(pending_[end] >= 0x40 && pending_[end] <= 0x7e)) ++end;
      if (end < pending_.size() || !fill(kSequenceGap)) break;
    }
    char final_byte = end < pending_.size() ? pending_[end] : '\0';
    pending_.erase(0, std::min(end + 1, pending_.size()));
    // Up and down move the highlight, and right and left turn pages; any other sequence is
    // ignored.
    switch (final_byte) {
      case 'A': return PickerKey::Previous;
      case 'B': return PickerKey::Next;
      case 'C': return PickerKey::PageForward;
      case 'D': return PickerKey::PageBack;
      default: return PickerKey::None;
    }
  }

  // How long the rest of an escape sequence may take to arrive.
  static constexpr std::chrono::milliseconds kSequenceGap{30};

  // Reads what is there, waiting at most `limit` (none: until something
  // comes); false when nothing came in time, at the end of input or on failure.
  bool fill(std::optional<std::chrono::milliseconds> limit) {
    char block[64];
    auto n = platform::read_some(fd_, block, sizeof block, limit);
    if (!n || *n == 0) return false;
    pending_.append(block, *n);
    return true;
  }

  int fd_;
  std::string pending_;
};

class ListView {
 public:
  ListView(int in, int out, std::string question, const std::vector<std::string>& items, std::size_t page_size,
           std::size_t width)
      : keys_(in), out_(out), question_(std::move(question)), items_(items), page_size_(page_size), width_(width) {}

  // Hides the cursor and draws the first page with nothing highlighted. A failed write counts as a
  // cancel, which clears the list.
  Result<std::string> choose() {
    if (!write("\x1b[?25l") || !draw()) return finish_cancelled();
    for (;;) {
      std::size_t count = items_.size();
      std::size_t pages = (count + page_size_ - 1) / page_size_;
      PickerKey key = keys_.next();
      switch (key) {
        case PickerKey::Next:
          // The highlight wraps: with 5 items, Next on item 4 goes to 0, and Previous with nothing
          // highlighted goes to 4. The page follows the highlight.
          highlight_ = highlight_ ? (*highlight_ + 1) % count : 0;
          page_ = *highlight_ / page_size_;
          break;
        case PickerKey::Previous:
          highlight_ = highlight_ ? (*highlight_ + count - 1) % count : count - 1;
          page_ = *highlight_ / page_size_;
          break;
        case PickerKey::PageBack:
        case PickerKey::PageForward:
          // With a single page, page keys do nothing and the list is not redrawn.
          if (pages < 2) continue;
          turn(key == PickerKey::PageForward);
          break;
        case PickerKey::Choose:
          // Choose is ignored until an item is highlighted.
          if (!highlight_) continue;
          return finish_chosen();
        case PickerKey::Cancel:
        case PickerKey::Closed:
          return finish_cancelled();
        case PickerKey::None:
          continue;
      }
      if (!draw()) return finish_cancelled();
    }
  }

  // Turns to the previous or next page, wrapping, and highlights its first item.
  void turn(bool forward) {
    // With 3 pages, going back from page 0 gives page 2, and going forward from page 2 gives page
    // 0.
    std::size_t pages = (items_.size() + page_size_ - 1) / page_size_;
    page_ = forward ? (page_ + 1) % pages : (page_ + pages - 1) % pages;
    highlight_ = page_ * page_size_;
  }

 private:
  bool write(std::string_view text) { return platform::write_all(out_, text).has_value(); }

  bool draw() {
    std::string frame;
    // Moves the cursor up over the previous frame and clears to the end of the screen, so each
    // frame replaces the last in place. Items are cut to width - 2 to leave room for the "> " or "
    // " marker.
    if (drawn_lines_ > 0) frame += "\r\x1b[" + std::to_string(drawn_lines_) + "A";
    frame += "\r\x1b[J" + fit(question_ + ":", width_) + "\r\n";
    std::size_t first = page_ * page_size_;
    std::size_t last = std::min(items_.size(), first + page_size_);
    for (std::size_t i = first; i < last; ++i) {
      frame += (highlight_ && *highlight_ == i) ? "> " : "  ";
      frame += fit(items_[i], width_ > 2 ? width_ - 2 : 0);
      frame += "\r\n";
    }
    // One line for the question plus one per shown item; the next draw or erase moves up over
    // exactly these.
    drawn_lines_ = 1 + (last - first);
    return write(frame);
  }

  void erase() {
    std::string frame;
    if (drawn_lines_ > 0) frame += "\r\x1b[" + std::to_string(drawn_lines_) + "A";
    frame += "\r\x1b[J";
    write(frame);
    drawn_lines_ = 0;
  }

  Result<std::string> finish_chosen() {
    erase();
    const std::string& item = items_[*highlight_];
    // Leaves one line recording the answer and shows the cursor again.
    write(safe_line(question_ + ": " + item) + "\r\n\x1b[?25h");
    return item;
  }

  std::unexpected<Error> finish_cancelled() {
    erase();
    write("\x1b[?25h");
    return cancelled();
  }

  KeyReader keys_;
  int out_;
  std::string question_;
  const std::vector<std::string>& items_;
  std::size_t page_size_;
  std::size_t width_;
  std::optional<std::size_t> highlight_;
  std::size_t page_ = 0;
  std::size_t drawn_lines_ = 0;
};

}  // namespace

Picker pick_one(bool prompting) {
  return [prompting](const std::string& question, const std::vector<std::string>& items,
                     const std::string& hint) -> Result<std::string> {
    if (!prompting) {
      std::string available = "Available: ";
      for (std::size_t i = 0; i < items.size(); ++i) available += (i ? ", " : "") + items[i];
      return fail(ErrorKind::user, question, {hint, available, kNoTerminal});
    }
    // Needs a terminal on standard error and at least one item, since the list is drawn there and
    // the key handling divides by the item count.
    if (!platform::is_terminal(STDERR_FILENO) || items.empty()) return cancelled();
    auto size = platform::terminal_size(STDERR_FILENO);
    // At least three rows: the question line, rows - 2 items per page and one spare row.
    if (!size || size->rows < 3) return cancelled();
    auto raw = platform::RawMode::enter(STDIN_FILENO);
    if (!raw) return cancelled();
    // One column is held back so that a full-width line does not wrap; a reported width of 0 falls
    // back to 80.
    std::size_t width = size->cols > 0 ? static_cast<std::size_t>(size->cols) - 1 : 80;
    ListView view(STDIN_FILENO, STDERR_FILENO, question, items, static_cast<std::size_t>(size->rows - 2), width);
    return view.choose();
  };
}

Result<std::string> read_stdin_text(const std::string& label) {
  if (platform::is_terminal(STDIN_FILENO)) return fail(ErrorKind::user, "No " + label + " given.", {kPipeHint});
  // Input over the limit gives a successful result holding none, which is checked apart from a
  // read failure.
  auto read = platform::read_all_within(STDIN_FILENO, kMaxBodyFileBytes);
  if (!read) return fail(ErrorKind::user, "Could not read the " + label + ": " + read.error().message);
  if (!*read)
    return fail(ErrorKind::user, "Could not read the " + label + ": it is larger than the limit of " +
                                     std::to_string(kMaxBodyFileBytes >> 20) + " MiB");
  const std::optional<std::string>& bytes = *read;
  std::string text = nlohmann::json(*bytes).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Round trip through the JSON writer replaces invalid UTF-8 with U+FFFD.
  text = nlohmann::json::parse(text).get<std::string>();
  std::string normalized;
  normalized.reserve(text.size());
  // Turns each CRLF into LF, then strips trailing newlines: "a\r\nb\r\n\n" becomes "a\nb". A lone
  // CR stays, and input of only newlines counts as empty.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized += text[i];
  }
  while (!normalized.empty() && normalized.back() == '\n') normalized.pop_back();
  if (normalized.empty()) return fail(ErrorKind::user, "No " + label + " given — stdin was empty.", {kPipeHint});
  return normalized;
}

Result<std::string> read_stdin_refused(const std::string& label) {
  return fail(ErrorKind::user, "No " + label + " given — pass it as a param.");
}

Status open_in_browser(const std::string& url) {
  const std::string lower = ascii_lower(std::string_view(url).substr(0, 8));
  if (!lower.starts_with("https://") && !lower.starts_with("http://"))
    return fail(ErrorKind::external, "Could not open the browser: only http and https addresses are opened.");
  auto launcher = platform::find_on_path("xdg-open", platform::process_path());
  if (!launcher) return fail(ErrorKind::external, "Could not open the browser: xdg-open is not installed or not on PATH.");
  platform::SpawnOptions options;
  options.program = *launcher;
  options.args = {"xdg-open", url};
  options.stdout_mode = platform::StreamMode::Null;
  // Standard error is captured to serve as the failure reason; standard output is discarded.
  options.stderr_mode = platform::StreamMode::Capture;
  auto ran = platform::spawn_and_wait(options);
  if (!ran) return fail(ErrorKind::external, "Could not open the browser: " + ran.error().message);
  const platform::SpawnResult& result = *ran;
  if (result.exit_code != 0) {
    std::string why = result.stderr_bytes;
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    // When xdg-open wrote no message, its exit code is reported instead.
    if (why.empty()) why = "xdg-open exited with code " + std::to_string(result.exit_code) + ".";
    return fail(ErrorKind::external, "Could not open the browser: " + why);
  }
  return {};
}

}  // namespace zelk
