#include "url/idna.hpp"

#include "unicode.hpp"
#include "url/idna_data.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <utf8proc.h>
#include <vector>

namespace zelk::url {

namespace {

namespace data = idna_data;

// Punycode as the URL Standard's reference implementation does it: integers
// bounded by 2^31 - 1.
constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72,
                        kInitialN = 128, kMaxInt = 0x7FFFFFFF;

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

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  return k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
}

char digit_char(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::uint32_t digit_value(char32_t c) {
  if (c >= U'a' && c <= U'z') return static_cast<std::uint32_t>(c - U'a');
  if (c >= U'A' && c <= U'Z') return static_cast<std::uint32_t>(c - U'A');
  if (c >= U'0' && c <= U'9') return static_cast<std::uint32_t>(c - U'0' + 26);
  return kBase;
}

bool is_ascii(std::u32string_view text) {
  return std::all_of(text.begin(), text.end(), [](char32_t cp) { return cp < 0x80; });
}

// Punycode decoding of code points; none for anything but ASCII letters and digits
// after the last "-", for overflow, and for a result beyond U+10FFFF.
std::optional<std::u32string> decode_punycode(std::u32string_view input) {
  std::u32string out;
  std::size_t basic = input.rfind(U'-');
  if (basic == std::u32string_view::npos) basic = 0;
  for (std::size_t j = 0; j < basic; ++j) {
    if (input[j] >= 0x80) return std::nullopt;
    out += input[j];
  }
  std::uint32_t n = kInitialN, bias = kInitialBias, i = 0;
  for (std::size_t pos = basic > 0 ? basic + 1 : 0; pos < input.size();) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (pos >= input.size()) return std::nullopt;
      const std::uint32_t digit = digit_value(input[pos++]);
      if (digit >= kBase) return std::nullopt;
      if (digit > (kMaxInt - i) / w) return std::nullopt;
      i += digit * w;
      const std::uint32_t t = threshold(k, bias);
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    const auto count = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, count, old_i == 0);
    if (i / count > kMaxInt - n) return std::nullopt;
    n += i / count;
    i %= count;
    if (n > 0x10FFFF) return std::nullopt;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

// A decoded label is read as UTF-16 by the reference implementation: a high and a
// low surrogate next to each other stand for one supplementary code point.
void join_surrogate_pairs(std::u32string& text) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    text[out++] = cp;
  }
  text.resize(out);
}

// Index of the run of `starts` (sorted, starting at 0) that holds cp.
template <std::size_t N>
std::size_t run_of(const std::uint32_t (&starts)[N], char32_t cp) {
  return static_cast<std::size_t>(std::upper_bound(std::begin(starts), std::end(starts), static_cast<std::uint32_t>(cp)) -
                                  std::begin(starts)) - 1;
}

struct Mapping {
  data::Status status;
  std::u32string_view to;  // the replacement of a mapped code point
};

Mapping mapping_of(char32_t cp) {
  if (cp > 0x10FFFF) return {data::kDisallowed, {}};
  const std::uint32_t value = data::kMapValues[run_of(data::kMapStarts, cp)];
  const auto status = static_cast<data::Status>(value & 7);
  if (status != data::kMapped) return {status, {}};
  return {status, std::u32string_view(data::kMapPool + (value >> 8), (value >> 3) & 31)};
}

std::uint32_t props(char32_t cp) { return cp > 0x10FFFF ? 0 : data::kPropValues[run_of(data::kPropStarts, cp)]; }

// NFC. None when the text holds what is not a Unicode scalar value.
// utf8proc's data is of Unicode 15.0, older than the mapping table: to it the
// code points assigned since have no decomposition and combining class 0. So
// the decomposed forms of the 20 composites added since (U+105C9, U+105E4,
// U+11383, U+11385, U+1138E, U+11391, U+113C5, U+113C7, U+113C8,
// U+16121-U+16128, U+16D68-U+16D6A) stay decomposed, and combining marks added
// since are not reordered; everything else is the same in every version.
std::optional<std::u32string> nfc(std::u32string_view text) {
  // Nothing below U+0300 decomposes or composes.
  if (std::all_of(text.begin(), text.end(), [](char32_t cp) { return cp < 0x300; })) return std::u32string(text);
  for (char32_t cp : text)
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return std::nullopt;
  std::string bytes = utf8_text(text);
  utf8proc_uint8_t* composed = nullptr;
  auto rc = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data()),
                         static_cast<utf8proc_ssize_t>(bytes.size()), &composed,
                         static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (rc < 0) return std::nullopt;
  std::u32string out =
      code_points(std::string_view(reinterpret_cast<const char*>(composed), static_cast<std::size_t>(rc)));
  std::free(composed);
  return out;
}

bool starts_with_ace(std::u32string_view label) { return label.starts_with(U"xn--"); }

// The ZWNJ context rule, as a search in label[lo, hi): some ZWNJ there has a
// joining letter (L or D) before it and one (R or D) after it, with only
// transparent characters between.
bool zwnj_in_context(std::u32string_view label, std::size_t lo, std::size_t hi) {
  for (std::size_t q = lo; q < hi; ++q) {
    if (label[q] != 0x200C) continue;
    bool before = false;
    for (std::size_t j = q; j > lo; --j) {
      const std::uint32_t p = props(label[j - 1]);
      if (p & data::kZwnjBefore) {
        before = true;
        break;
      }
      if (!(p & data::kZwnjTransparentBefore)) break;
    }
    if (!before) continue;
    for (std::size_t j = q + 1; j < hi; ++j) {
      const std::uint32_t p = props(label[j]);
      if (p & data::kZwnjAfter) return true;
      if (!(p & data::kZwnjTransparentAfter)) break;
    }
  }
  return false;
}

// ZWJ only after a virama; ZWNJ after a virama or in a joining context.
bool joiners_allowed(std::u32string_view label) {
  std::size_t last = 0;
  for (std::size_t i = 0; i < label.size(); ++i) {
    const char32_t cp = label[i];
    if (cp != 0x200C && cp != 0x200D) continue;
    if (i > 0) {
      if (props(label[i - 1]) & data::kVirama) continue;
      if (cp == 0x200C) {
        std::size_t next = label.find(U'\u200C', i + 1);
        if (next == std::u32string_view::npos) next = label.size();
        if (zwnj_in_context(label, last, next)) {
          last = i + 1;
          continue;
        }
      }
    }
    return false;
  }
  return true;
}

// Whether the label ends with a character of `end` followed only by ones of `trail`.
bool ends_with(std::u32string_view label, std::uint32_t end, std::uint32_t trail) {
  for (std::size_t k = label.size(); k > 0; --k) {
    const std::uint32_t p = props(label[k - 1]);
    if (p & end) return true;
    if (!(p & trail)) return false;
  }
  return false;
}

bool all_have(std::u32string_view label, std::uint32_t bit) {
  return std::all_of(label.begin(), label.end(), [bit](char32_t cp) { return (props(cp) & bit) != 0; });
}

bool any_has(std::u32string_view label, std::uint32_t bit) {
  return std::any_of(label.begin(), label.end(), [bit](char32_t cp) { return (props(cp) & bit) != 0; });
}

// The six conditions of the bidi rule, for a label of a domain that holds right-to-left text.
bool bidi_rule_holds(std::u32string_view label) {
  const std::uint32_t first = props(label.front());
  if (first & data::kLtrFirst)
    return all_have(label, data::kLtrAllowed) && ends_with(label, data::kLtrEnd, data::kLtrTrail);
  if (first & data::kRtlFirst)
    return all_have(label, data::kRtlAllowed) && ends_with(label, data::kRtlEnd, data::kRtlTrail) &&
           !(any_has(label, data::kEuropeanNumber) && any_has(label, data::kArabicNumber));
  return false;
}

// The checks on one label (in Unicode) of a mapped, normalised domain.
bool label_valid(std::u32string_view label, bool bidi_domain) {
  if (label.empty()) return true;
  auto normal = nfc(label);
  if (!normal || *normal != label) return false;
  if (starts_with_ace(label) || label.find(U'.') != std::u32string_view::npos) return false;
  if (props(label.front()) & data::kMark) return false;
  for (char32_t cp : label) {
    auto status = mapping_of(cp).status;
    if (status != data::kValid && status != data::kDeviation) return false;
  }
  if (!joiners_allowed(label)) return false;
  return !bidi_domain || bidi_rule_holds(label);
}

}  // namespace

std::optional<std::string> punycode_encode(std::u32string_view input) {
  std::string out;
  for (char32_t cp : input)
    if (cp < 0x80) out += static_cast<char>(cp);
  const auto basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  if (basic > 0) out += '-';
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (handled < input.size()) {
    std::uint32_t m = kMaxInt;
    for (char32_t cp : input)
      if (cp >= n && cp < m) m = cp;
    if (m - n > (kMaxInt - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t cp : input) {
      if (cp < n && ++delta > kMaxInt) return std::nullopt;
      if (cp == n) {
        std::uint32_t q = delta;
        for (std::uint32_t k = kBase;; k += kBase) {
          const std::uint32_t t = threshold(k, bias);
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

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::u32string text = code_points(domain);
  // An ASCII domain is only lower-cased, whatever its labels hold ("xn--"
  // ones included): browsers reach such hosts as they are written.
  if (is_ascii(text)) {
    std::string lowered(domain);
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered;
  }

  // Map, normalise, break into labels.
  std::u32string mapped;
  mapped.reserve(text.size());
  for (char32_t cp : text) {
    auto m = mapping_of(cp);
    if (m.status == data::kMapped)
      mapped += m.to;
    else if (m.status != data::kIgnored)
      mapped += cp;
  }
  auto normal = nfc(mapped);
  if (!normal) return std::nullopt;
  std::vector<std::u32string> labels;
  for (std::size_t start = 0;;) {
    std::size_t dot = normal->find(U'.', start);
    labels.push_back(normal->substr(start, dot == std::u32string::npos ? std::u32string::npos : dot - start));
    if (dot == std::u32string::npos) break;
    start = dot + 1;
  }

  // A bidi domain holds a right-to-left character or an Arabic digit in some
  // label, "xn--" labels read decoded.
  bool bidi_domain = false;
  for (const auto& label : labels) {
    if (starts_with_ace(label)) {
      auto decoded = decode_punycode(std::u32string_view(label).substr(4));
      if (decoded) {
        join_surrogate_pairs(*decoded);
        if (any_has(*decoded, data::kBidiDomain)) bidi_domain = true;
      }
    } else if (any_has(label, data::kBidiDomain)) {
      bidi_domain = true;
    }
  }

  for (auto& label : labels) {
    if (starts_with_ace(label)) {
      if (!is_ascii(label)) return std::nullopt;
      auto decoded = decode_punycode(std::u32string_view(label).substr(4));
      if (!decoded) return std::nullopt;
      join_surrogate_pairs(*decoded);
      if (decoded->empty() || is_ascii(*decoded)) return std::nullopt;
      label = std::move(*decoded);
    }
    if (!label_valid(label, bidi_domain)) return std::nullopt;
  }

  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += '.';
    if (is_ascii(labels[i])) {
      out += utf8_text(labels[i]);
    } else {
      auto encoded = punycode_encode(labels[i]);
      if (!encoded) return std::nullopt;
      out += "xn--" + *encoded;
    }
  }
  return out;
}

}  // namespace zelk::url
