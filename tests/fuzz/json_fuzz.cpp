// The JSON readers on any text: parse_json, parse_json_line and the daemon's
// Call, Reply and Error line readers. A small scanner of its own says which
// texts are JSON, how deep they nest and which keys the outermost object
// holds; the readers must accept exactly the JSON texts within the nesting
// bound (never one with a NUL byte, a line never one with a byte-order mark),
// a line reader must refuse exactly the lines that repeat one of its record's
// keys at the top, and what is accepted must be written and read back as the
// same value.
#include "fuzz.hpp"

#include "daemon/protocol.hpp"
#include "json.hpp"
#include "unicode.hpp"

#include <algorithm>
#include <array>

using namespace zelk;
using zelk::fuzz::check;

namespace {

// The keys of the three records the daemon's lines carry.
constexpr std::string_view kRecordKeys[] = {"id",   "method",  "params", "result", "error",
                                            "kind", "message", "hints",  "tenant", "attached"};
constexpr std::size_t kKeyCount = std::size(kRecordKeys);
// The keys of the records that sit inside a line (request, response, sign-in
// and daemon status, error): given twice there, they fault their record.
constexpr std::string_view kInnerKeys[] = {
    "method",    "url",      "body",   "contentType", "text",    "base64",  "status",
    "signedIn",  "account",  "tenant", "expiresAt",   "error",   "pid",     "build",
    "startedAt", "requests", "socket", "log",         "kind",    "message", "hints"};

// What the scanner finds in a text.
struct Scanned {
  bool json = false;  // one JSON value with only blanks around it
  int depth = 0;      // the deepest nesting of arrays and objects
  std::array<int, kKeyCount> top_keys{};  // how often the outermost object holds each record key
  bool inner_repeat = false;  // an object below the outermost holds one of kInnerKeys twice
};

// A JSON scanner after RFC 8259, without recursion: strings must be UTF-8
// without unescaped control characters (a \u escape of a lone surrogate is
// read as U+FFFD), numbers follow the grammar (one beyond a double's range is
// read as the largest double), and blanks are space, tab, CR and LF.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  Scanned scan(bool bom_allowed) {
    Scanned out;
    if (bom_allowed && text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
    out.json = value_then_end(out);
    return out;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::string stack_;  // '[' or '{' per open container
  std::string key_;    // the key being read, decoded
  std::vector<std::vector<std::string>> inner_keys_;  // per open object, its kInnerKeys so far

  void open_container(char c) {
    stack_ += c;
    if (c == '{') inner_keys_.emplace_back();
  }
  void close_container() {
    if (stack_.back() == '{') inner_keys_.pop_back();
    stack_.pop_back();
  }

  int peek() const { return at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : -1; }
  void blanks() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n') ++at_;
  }
  bool take(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  bool digits() {
    std::size_t start = at_;
    while (peek() >= '0' && peek() <= '9') ++at_;
    return at_ > start;
  }
  bool number() { return number_grammar(); }
  bool number_grammar() {
    take('-');
    if (take('0')) {
    } else if (peek() >= '1' && peek() <= '9') {
      digits();
    } else {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }
  int hex4() {
    int value = 0;
    for (int k = 0; k < 4; ++k) {
      int c = peek(), d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return -1;
      value = value * 16 + d;
      ++at_;
    }
    return value;
  }
  static void append(std::string* out, char c) {
    if (out) *out += c;
  }
  // A string from its opening quote; `decoded`, if given, gets its value.
  bool string(std::string* decoded) {
    if (!take('"')) return false;
    for (;;) {
      int c = peek();
      if (c < 0x20) return false;  // the end of the text, or a control character
      ++at_;
      if (c == '"') return true;
      if (c == '\\') {
        int e = peek();
        ++at_;
        switch (e) {
          case '"': case '\\': case '/': append(decoded, static_cast<char>(e)); break;
          case 'b': append(decoded, '\b'); break;
          case 'f': append(decoded, '\f'); break;
          case 'n': append(decoded, '\n'); break;
          case 'r': append(decoded, '\r'); break;
          case 't': append(decoded, '\t'); break;
          case 'u': {
            int unit = hex4();
            if (unit < 0) return false;
            char32_t cp = static_cast<char32_t>(unit);
            if (unit >= 0xDC00 && unit <= 0xDFFF) cp = 0xFFFD;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
              // A pair only when a low surrogate's escape follows at once.
              const std::size_t after = at_;
              const int low = literal("\\u") ? hex4() : -1;
              if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
              } else {
                at_ = after;
                cp = 0xFFFD;
              }
            }
            if (decoded) append_utf8(*decoded, cp);
            break;
          }
          default: return false;
        }
        continue;
      }
      append(decoded, static_cast<char>(c));
      if (c < 0x80) continue;
      // The rest of a UTF-8 sequence: no overlong form, no surrogate, nothing past U+10FFFF.
      int extra;
      char32_t cp, least;
      if (c >= 0xC2 && c <= 0xDF) extra = 1, cp = c & 0x1F, least = 0x80;
      else if (c >= 0xE0 && c <= 0xEF) extra = 2, cp = c & 0x0F, least = 0x800;
      else if (c >= 0xF0 && c <= 0xF4) extra = 3, cp = c & 0x07, least = 0x10000;
      else return false;
      for (int k = 0; k < extra; ++k) {
        int d = peek();
        if (d < 0 || (d & 0xC0) != 0x80) return false;
        cp = (cp << 6) | static_cast<char32_t>(d & 0x3F);
        append(decoded, static_cast<char>(d));
        ++at_;
      }
      if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    }
  }
  // An object's key and its colon; the outermost object's record keys are counted.
  bool key(Scanned& out) {
    const bool top = stack_.size() == 1;
    key_.clear();
    if (!string(&key_)) return false;
    if (top) {
      for (std::size_t k = 0; k < kKeyCount; ++k)
        if (key_ == kRecordKeys[k]) ++out.top_keys[k];
    } else if (std::find(std::begin(kInnerKeys), std::end(kInnerKeys), key_) != std::end(kInnerKeys)) {
      auto& seen = inner_keys_.back();
      if (std::find(seen.begin(), seen.end(), key_) != seen.end()) out.inner_repeat = true;
      seen.push_back(key_);
    }
    blanks();
    return take(':');
  }
  bool value_then_end(Scanned& out) {
    for (;;) {
      // A value.
      blanks();
      int c = peek();
      if (c == '[' || c == '{') {
        ++at_;
        open_container(static_cast<char>(c));
        out.depth = std::max(out.depth, static_cast<int>(stack_.size()));
        blanks();
        if (take(c == '[' ? ']' : '}')) {
          close_container();
        } else {
          if (c == '{' && !key(out)) return false;
          continue;
        }
      } else if (c == '"') {
        if (!string(nullptr)) return false;
      } else if (c == 't' || c == 'f' || c == 'n') {
        if (!literal("true") && !literal("false") && !literal("null")) return false;
      } else if (!number()) {
        return false;
      }
      // What follows a value: closing brackets, then a comma or the end.
      for (;;) {
        blanks();
        if (stack_.empty()) return at_ == text_.size();
        char open = stack_.back();
        if (take(',')) {
          if (open == '{') {
            blanks();
            if (!key(out)) return false;
          }
          break;
        }
        if (!take(open == '[' ? ']' : '}')) return false;
        close_container();
      }
    }
  }
};

bool repeats_one_of(const Scanned& scanned, std::initializer_list<std::string_view> record) {
  for (std::size_t k = 0; k < kKeyCount; ++k)
    if (scanned.top_keys[k] > 1 && std::find(record.begin(), record.end(), kRecordKeys[k]) != record.end())
      return true;
  return false;
}

// Whether a text may name one of the record's keys (a key may be spelt with escapes).
bool may_name(std::string_view text, std::initializer_list<std::string_view> record) {
  if (text.find('\\') != std::string_view::npos) return true;
  for (std::string_view name : record)
    if (text.find(name) != std::string_view::npos) return true;
  return false;
}

// A line reader on a line that is read as `value` when the record's keys may
// be repeated: it refuses exactly a line that repeats one of them at the top,
// reads any other as the record reader reads the value, and what it reads is
// written and read back as itself.
template <class Read, class FromJson, class Write, class Same>
void check_line_reader(std::string_view text, const Json& value, const Scanned& scanned, std::string_view name,
                       std::initializer_list<std::string_view> record, Read read, FromJson from_json, Write write,
                       Same same_record) {
  if (!may_name(text, record)) return;
  auto property = [&](std::string_view what) { return std::string(name) + " line: " + std::string(what); };
  auto read_line = read(text);
  if (repeats_one_of(scanned, record)) {
    check(!read_line && !parse_json_line(text, record), property("a repeated key of the record is refused"), text);
    return;
  }
  // A record inside the line that repeats one of its keys is refused where it
  // is read, which the value alone no longer shows; so are bytes announced
  // after the line, which the value's reader does not take.
  if (scanned.inner_repeat || (value.is_object() && value.contains("attached"))) return;
  auto read_value = from_json(value);
  check(read_line.has_value() == read_value.has_value() &&
            (read_line ? same_record(*read_line, *read_value) : read_line.error() == read_value.error()),
        property("read as its value is"), text);
  if (!read_line) return;
  std::string written = write(*read_line);
  check(!written.empty() && written.back() == '\n', property("a record is written as a line"), written);
  written.pop_back();
  auto again = read(written);
  check(again && same_record(*again, *read_line), property("a record written is read back as itself"), written,
        text);
}

bool same_reply(const Reply& a, const Reply& b) { return a.id == b.id && a.outcome == b.outcome; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view text = fuzz::as_text(data, size);
  const bool has_nul = text.find('\0') != std::string_view::npos;
  const bool has_bom = text.starts_with("\xEF\xBB\xBF");

  Scanned scanned = Scanner(text).scan(/*bom_allowed=*/true);
  const bool within = scanned.json && scanned.depth <= kMaxJsonDepth;

  // parse_json differs from parse_json_line only in taking a byte-order mark;
  // it is run on such texts and on every text written below.
  auto line = parse_json_line(text);
  check(line.has_value() == (within && !has_bom),
        within ? "a JSON text within the nesting bound is read" : "a text that is not JSON or nests too deep is refused",
        text);
  if (has_bom) {
    auto any = parse_json(text);
    check(any.has_value() == within, "a text may start with a byte-order mark", text);
    check(!any || *any == *parse_json_line(text.substr(3)), "a byte-order mark is skipped", text);
  }
  check(!(has_nul && line), "a text with a NUL byte is refused", text);
  if (!line) return 0;

  const std::string written = dump_json(*line);
  auto again = parse_json(written);
  check(again && *again == *line, "a value written is read back as itself", written, text);

  check_line_reader(
      text, *line, scanned, "call", {"id", "method", "params", "attached"}, read_call_line, call_from_json,
      [](const Call& call) { return call_line(call.id, call.method, call.params); },
      [](const Call& a, const Call& b) { return a == b; });
  check_line_reader(
      text, *line, scanned, "reply", {"id", "result", "error", "attached"}, read_reply_line, reply_from_json,
      [](const Reply& reply) { return reply_line(reply.id, reply.outcome); }, same_reply);
  check_line_reader(
      text, *line, scanned, "error", {"kind", "message", "hints", "tenant"}, read_error_line, error_from_wire,
      [](const Error& error) { return dump_json(error_to_json(error)) + "\n"; },
      [](const Error& a, const Error& b) { return a == b; });
  return 0;
}
