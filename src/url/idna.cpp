#include "url/idna.hpp"

#include <cstdint>
#include <cstdlib>
#include <utf8proc.h>
#include <vector>

namespace zelk::url {

namespace {

constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72,
                        kInitialN = 128;

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char digit_char(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::optional<std::uint32_t> digit_value(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 26);
  return std::nullopt;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    out += static_cast<char32_t>(cp);
    p += n;
    left -= n;
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  utf8proc_uint8_t buf[4];
  for (char32_t cp : text) {
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

// NFKC with case folding and default-ignorable characters removed.
std::optional<std::u32string> fold(std::u32string_view chunk) {
  if (chunk.empty()) return std::u32string();
  std::string bytes = encode_utf8(chunk);
  utf8proc_uint8_t* mapped = nullptr;
  auto rc = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data()),
                         static_cast<utf8proc_ssize_t>(bytes.size()), &mapped,
                         static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_COMPOSE |
                                                        UTF8PROC_CASEFOLD | UTF8PROC_IGNORE));
  if (rc < 0) return std::nullopt;
  std::u32string out = decode_utf8(std::string_view(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(rc)));
  std::free(mapped);
  return out;
}

// The domain mapping: full stops unified, everything else folded, except the
// deviation characters sharp s and final sigma, which stay.
std::optional<std::u32string> map_domain(std::u32string_view text) {
  std::u32string out, chunk;
  for (char32_t cp : text) {
    if (cp == 0x200C || cp == 0x200D) return std::nullopt;  // joiners: refused
    if (cp == 0x3002 || cp == 0xFF0E || cp == 0xFF61) cp = U'.';
    if (cp == 0xDF || cp == 0x3C2 || cp == U'.') {
      auto folded = fold(chunk);
      if (!folded) return std::nullopt;
      out += *folded;
      chunk.clear();
      out += cp;
    } else {
      chunk += cp;
    }
  }
  auto folded = fold(chunk);
  if (!folded) return std::nullopt;
  out += *folded;
  return out;
}

bool allowed(char32_t cp) {
  if (cp < 0x80) return true;  // ASCII is checked by the URL parser itself
  if (cp == 0xFFFD) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_CS: case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_ZS: case UTF8PROC_CATEGORY_ZL: case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

bool starts_with_ace(std::u32string_view label) {
  return label.size() >= 4 && (label[0] == U'x' || label[0] == U'X') && (label[1] == U'n' || label[1] == U'N') &&
         label[2] == U'-' && label[3] == U'-';
}

}  // namespace

std::optional<std::string> punycode_encode(std::u32string_view input) {
  std::string out;
  for (char32_t cp : input)
    if (cp < 0x80) out += static_cast<char>(cp);
  const std::uint32_t basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  if (basic > 0) out += '-';
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  const std::uint64_t total = input.size();
  while (handled < total) {
    std::uint32_t m = 0xFFFFFFFF;
    for (char32_t cp : input)
      if (cp >= n && cp < m) m = cp;
    if (static_cast<std::uint64_t>(m - n) * (handled + 1) + delta > 0xFFFFFFFFull) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t cp : input) {
      if (cp < n && ++delta == 0) return std::nullopt;
      if (cp == n) {
        std::uint32_t q = delta;
        for (std::uint32_t k = kBase;; k += kBase) {
          std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
          if (q < t) break;
          out += digit_char(t + (q - t) % (kBase - t));
          q = (q - t) / (kBase - t);
        }
        out += digit_char(q);
        bias = adapt(delta, handled + 1, handled == basic);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

std::optional<std::u32string> punycode_decode(std::string_view input) {
  std::u32string out;
  std::size_t start = 0;
  auto dash = input.rfind('-');
  if (dash != std::string_view::npos) {
    for (std::size_t i = 0; i < dash; ++i) {
      if (static_cast<unsigned char>(input[i]) >= 0x80) return std::nullopt;
      out += static_cast<char32_t>(input[i]);
    }
    start = dash + 1;
  }
  std::uint32_t n = kInitialN, bias = kInitialBias;
  std::uint64_t i = 0;
  for (std::size_t pos = start; pos < input.size();) {
    std::uint64_t old_i = i, w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (pos >= input.size()) return std::nullopt;
      auto digit = digit_value(input[pos++]);
      if (!digit) return std::nullopt;
      i += *digit * w;
      if (i > 0xFFFFFFFFull) return std::nullopt;
      std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
      if (*digit < t) break;
      w *= kBase - t;
      if (w > 0xFFFFFFFFull) return std::nullopt;
    }
    auto count = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(static_cast<std::uint32_t>(i - old_i), count, old_i == 0);
    if (n + i / count > 0x10FFFF) return std::nullopt;
    n += static_cast<std::uint32_t>(i / count);
    i %= count;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

namespace {

int bidi(char32_t cp) { return utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->bidi_class; }

bool is_mark(char32_t cp) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC || cat == UTF8PROC_CATEGORY_ME;
}

bool rtl_label(std::u32string_view label) {
  for (char32_t cp : label) {
    int b = bidi(cp);
    if (b == UTF8PROC_BIDI_CLASS_R || b == UTF8PROC_BIDI_CLASS_AL || b == UTF8PROC_BIDI_CLASS_AN) return true;
  }
  return false;
}

// The six conditions of the bidi rule for labels of a domain that holds right-to-left text.
bool bidi_rule_holds(std::u32string_view label) {
  if (label.empty()) return true;
  int first = bidi(label.front());
  if (first != UTF8PROC_BIDI_CLASS_L && first != UTF8PROC_BIDI_CLASS_R && first != UTF8PROC_BIDI_CLASS_AL)
    return false;
  std::size_t last = label.size();
  while (last > 0 && bidi(label[last - 1]) == UTF8PROC_BIDI_CLASS_NSM) --last;
  if (last == 0) return false;
  int end = bidi(label[last - 1]);
  if (first == UTF8PROC_BIDI_CLASS_L) {
    for (char32_t cp : label) {
      switch (bidi(cp)) {
        case UTF8PROC_BIDI_CLASS_L: case UTF8PROC_BIDI_CLASS_EN: case UTF8PROC_BIDI_CLASS_ES:
        case UTF8PROC_BIDI_CLASS_CS: case UTF8PROC_BIDI_CLASS_ET: case UTF8PROC_BIDI_CLASS_ON:
        case UTF8PROC_BIDI_CLASS_BN: case UTF8PROC_BIDI_CLASS_NSM:
          break;
        default:
          return false;
      }
    }
    return end == UTF8PROC_BIDI_CLASS_L || end == UTF8PROC_BIDI_CLASS_EN;
  }
  bool en = false, an = false;
  for (char32_t cp : label) {
    switch (bidi(cp)) {
      case UTF8PROC_BIDI_CLASS_EN: en = true; break;
      case UTF8PROC_BIDI_CLASS_AN: an = true; break;
      case UTF8PROC_BIDI_CLASS_R: case UTF8PROC_BIDI_CLASS_AL: case UTF8PROC_BIDI_CLASS_ES:
      case UTF8PROC_BIDI_CLASS_CS: case UTF8PROC_BIDI_CLASS_ET: case UTF8PROC_BIDI_CLASS_ON:
      case UTF8PROC_BIDI_CLASS_BN: case UTF8PROC_BIDI_CLASS_NSM:
        break;
      default:
        return false;
    }
  }
  if (en && an) return false;
  return end == UTF8PROC_BIDI_CLASS_R || end == UTF8PROC_BIDI_CLASS_AL || end == UTF8PROC_BIDI_CLASS_EN ||
         end == UTF8PROC_BIDI_CLASS_AN;
}

bool is_ascii(std::u32string_view text) {
  for (char32_t cp : text)
    if (cp >= 0x80) return false;
  return true;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::u32string text = decode_utf8(domain);
  if (is_ascii(text)) {
    bool ace = false;
    std::size_t label_start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == U'.') {
        if (starts_with_ace(std::u32string_view(text).substr(label_start, i - label_start))) ace = true;
        label_start = i + 1;
      }
    }
    if (!ace) {
      std::string out(domain);
      for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return out;
    }
  }

  auto mapped = map_domain(text);
  if (!mapped) return std::nullopt;

  // Each label as written (ASCII form kept for "xn--" labels) and in Unicode.
  struct Label {
    std::u32string written;
    std::u32string unicode;
  };
  std::vector<Label> labels;
  std::size_t label_start = 0;
  for (std::size_t i = 0; i <= mapped->size(); ++i) {
    if (i != mapped->size() && (*mapped)[i] != U'.') continue;
    Label label;
    label.written = mapped->substr(label_start, i - label_start);
    label_start = i + 1;
    if (starts_with_ace(label.written)) {
      if (!is_ascii(label.written)) return std::nullopt;
      auto decoded = punycode_decode(encode_utf8(std::u32string_view(label.written).substr(4)));
      if (!decoded || decoded->empty()) return std::nullopt;
      auto remapped = map_domain(*decoded);
      if (!remapped || *remapped != *decoded) return std::nullopt;
      label.unicode = *decoded;
    } else {
      label.unicode = label.written;
    }
    for (char32_t cp : label.unicode)
      if (!allowed(cp)) return std::nullopt;
    if (!label.unicode.empty() && is_mark(label.unicode.front())) return std::nullopt;
    labels.push_back(std::move(label));
  }

  bool bidi_domain = false;
  for (const auto& label : labels)
    if (rtl_label(label.unicode)) bidi_domain = true;
  if (bidi_domain)
    for (const auto& label : labels)
      if (!bidi_rule_holds(label.unicode)) return std::nullopt;

  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += '.';
    if (is_ascii(labels[i].written)) {
      out += encode_utf8(labels[i].written);
    } else {
      auto encoded = punycode_encode(labels[i].written);
      if (!encoded) return std::nullopt;
      out += "xn--" + *encoded;
    }
  }
  return out;
}

}  // namespace zelk::url
