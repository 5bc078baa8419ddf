/*
 * Finds the local image links of a Markdown text, reads and checks each linked file before
 * anything is sent, and later uploads the files and writes the returned addresses into the text.
 * find_image_links walks the text line by line, skipping fenced blocks, while scan_line collects
 * the byte ranges of link targets. Each target is opened relative to the base and read once per
 * file identity. It is then checked against the size limits and is_image, and named by upload_name
 * with its content_hash. upload_images takes the resulting ImageText and relies on its ranges
 * being in text order.
 */
#include "images.hpp"

#include "ado/operations.hpp"
#include "platform/files.hpp"
#include "text.hpp"
#include "unicode.hpp"

#include <fmt/format.h>

#include <bit>
#include <map>

namespace zelk {

namespace {

// Returns false rather than reading out of range when the bytes end before at plus the signature's
// length, so short inputs never match.
bool starts(std::string_view bytes, std::string_view signature, std::size_t at = 0) {
  return bytes.size() >= at + signature.size() && bytes.substr(at, signature.size()) == signature;
}

std::uint32_t little_endian32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  // Reads the four bytes from the highest down, so the byte at `at` lands lowest: 28 00 00 00
  // gives 40. The caller must already have checked that four bytes exist.
  for (std::size_t i = 4; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// An SVG document: after an optional byte order mark, white space, the XML
// declaration, processing instructions, comments and a DOCTYPE, the root
// element is <svg>.
bool is_svg(std::string_view text) {
  // A UTF-8 byte order mark is dropped so that the prolog check starts at the first real
  // character.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto skip_blanks = [&] {
    while (!text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\r' || text[0] == '\n'))
      text.remove_prefix(1);
  };
  auto skip_past = [&](std::string_view end) {
    const auto at = text.find(end);
    if (at == std::string_view::npos) return false;
    text.remove_prefix(at + end.size());
    return true;
  };
  // Each pass removes one prolog item; an item whose end marker never appears makes the text no
  // SVG.
  while (true) {
    skip_blanks();
    if (text.starts_with("<?")) {
      if (!skip_past("?>")) return false;
    } else if (text.starts_with("<!--")) {
      if (!skip_past("-->")) return false;
    } else if (text.starts_with("<!DOCTYPE")) {
      // A DOCTYPE with a bracketed internal subset is skipped past its ']' first, because the
      // subset may itself contain '>'.
      const auto bracket = text.find('[');
      const auto close = text.find('>');
      if (close == std::string_view::npos) return false;
      if (bracket != std::string_view::npos && bracket < close) {
        if (!skip_past("]")) return false;
      }
      if (!skip_past(">")) return false;
    } else {
      break;
    }
  }
  // The character after "<svg" must end the name, so "<svgx" is rejected; the size check keeps
  // text[4] in range.
  if (!text.starts_with("<svg") || text.size() < 5) return false;
  const char after = text[4];
  return after == ' ' || after == '\t' || after == '\r' || after == '\n' || after == '>' || after == '/';
}

// Where the target of one image link stands in the text.
struct Range {
  std::size_t start = 0;
  std::size_t end = 0;
};

bool opens_or_closes_fence(std::string_view line) {
  auto trimmed = trim_white_space(line);
  return trimmed.starts_with("```") || trimmed.starts_with("~~~");
}

// The target's length up to its first white-space character.
std::size_t until_white_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // The target is decoded by code point, so multibyte white space also ends it.
    Utf8Char c = decode_utf8(text, at);
    if (is_white_space(c.code)) break;
    at += c.size;
  }
  return at;
}

bool is_remote(std::string_view target) {
  return target.starts_with("http://") || target.starts_with("https://") || target.starts_with("data:") ||
         target.starts_with("//");
}

// The image targets of one line that are local files; `offset` is the line's place in the text.
// A link stands in inline code when an odd number of backticks come before it.
void scan_line(std::string_view line, std::size_t offset, std::vector<Range>& found) {
  std::size_t pos = 0;
  // Backticks are counted once across the line, resuming where the last link stopped, so in_code
  // is right for each later link.
  std::size_t counted = 0;  // backticks are counted up to here
  bool in_code = false;
  for (;;) {
    const auto bang = line.find("![", pos);
    if (bang == std::string_view::npos) return;
    for (; counted < bang; ++counted)
      if (line[counted] == '`') in_code = !in_code;
    const auto close = line.find("](", bang + 2);
    if (close == std::string_view::npos) return;
    const auto raw_start = close + 2;
    // The target ends at the first ')', so a parenthesis inside it cuts it short.
    const auto paren = line.find(')', raw_start);
    if (paren == std::string_view::npos) return;
    pos = paren;

    std::string_view raw = line.substr(raw_start, paren - raw_start);
    std::size_t start = raw_start;
    std::string_view target;
    // An angle-bracketed target may hold spaces; its range starts after '<' and ends before '>',
    // so only the path itself is replaced.
    if (raw.starts_with('<')) {
      const auto gt = raw.find('>', 1);
      if (gt == std::string_view::npos) continue;
      target = raw.substr(1, gt - 1);
      start += 1;
    } else {
      // A bare target stops at white space, which keeps a title such as `pic.png "t"` out of the
      // range.
      target = raw.substr(0, until_white_space(raw));
    }
    if (target.empty() || is_remote(target) || in_code) continue;
    // Adding the line's offset makes the range a position in the whole text.
    found.push_back(Range{offset + start, offset + start + target.size()});
  }
}

bool is_name_char(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'-' ||
         c == U'_' || c == U'.';
}

// Uploads one image and returns its address. The bytes go out as they are,
// then come back for the next link to the same file, so uploads hold each
// file once.
Result<std::string> upload_one(LocalImage& image, const Client& client, const PullRequest& pr) {
  // ZELK_TRY passes any upload failure on; an empty address becomes an external error naming the
  // file.
  auto address = ZELK_TRY(upload_pr_attachment(client, pr, image.file_name, *image.bytes));
  if (!address)
    return fail(ErrorKind::external, fmt::format("Azure DevOps didn't say where it put \"{}\".", image.file_name));
  return *address;
}

}  // namespace

bool is_image(std::string_view bytes) {
  using namespace std::literals;
  if (starts(bytes, "\x89PNG\r\n\x1a\n"sv)) return true;
  if (starts(bytes, "\xFF\xD8\xFF"sv)) return true;
  if (starts(bytes, "GIF87a"sv) || starts(bytes, "GIF89a"sv)) return true;
  if (starts(bytes, "RIFF"sv) && starts(bytes, "WEBP"sv, 8)) return true;
  // BMP: "BM", then a known size of the header that follows the file header.
  if (starts(bytes, "BM"sv) && bytes.size() >= 18) {
    // The little-endian field at offset 14 is the size of the header after the 14-byte file
    // header, and only the listed sizes count.
    switch (little_endian32(bytes, 14)) {
      case 12: case 40: case 52: case 56: case 64: case 108: case 124: return true;
      default: break;
    }
  }
  if (starts(bytes, "II*\0"sv) || starts(bytes, "MM\0*"sv) || starts(bytes, "II+\0"sv) || starts(bytes, "MM\0+"sv))
    return true;
  // ICO: reserved 0, type 1, at least one image.
  if (starts(bytes, "\0\0\1\0"sv) && bytes.size() >= 6 && (bytes[4] != 0 || bytes[5] != 0)) return true;
  // ISO-BMFF: a "ftyp" box whose major brand is an image one.
  if (starts(bytes, "ftyp"sv, 4) && bytes.size() >= 12) {
    // The major brand is the four bytes after "ftyp", at offset 8.
    const std::string_view brand = bytes.substr(8, 4);
    for (auto image : {"avif"sv, "avis"sv, "heic"sv, "heix"sv, "heim"sv, "heis"sv, "hevc"sv, "hevx"sv, "mif1"sv,
                       "msf1"sv})
      if (brand == image) return true;
  }
  // Anything without a binary signature is accepted only as SVG text.
  return is_svg(bytes);
}

namespace {

// SipHash-1-3 with the key (0, 0) over `head` followed by `tail`, without
// putting them together (the tail may be a whole image).
std::uint64_t siphash13_of(std::string_view head, std::string_view tail) {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  };
  auto compress = [&](std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  };
  // head and tail are read as one stream through byte_at, so the image need not be copied behind
  // its length.
  const std::size_t total = head.size() + tail.size();
  auto byte_at = [&](std::size_t i) -> std::uint64_t {
    return static_cast<unsigned char>(i < head.size() ? head[i] : tail[i - head.size()]);
  };
  const std::size_t whole = total / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    std::uint64_t m = 0;
    // A block lying wholly in tail is read directly; blocks overlapping head go through byte_at.
    // Either way the block's first byte ends up lowest.
    if (at >= head.size()) {
      for (int i = 7; i >= 0; --i)
        m = (m << 8) | static_cast<unsigned char>(tail[at - head.size() + static_cast<std::size_t>(i)]);
    } else {
      for (int i = 7; i >= 0; --i) m = (m << 8) | byte_at(at + static_cast<std::size_t>(i));
    }
    compress(m);
  }
  // The final block holds the total length's low byte in its top byte and the 0 to 7 leftover
  // bytes below. With empty content, total is 8, so this block is 8 << 56 with no leftovers.
  std::uint64_t last = static_cast<std::uint64_t>(total) << 56;
  for (std::size_t i = whole; i < total; ++i) last |= byte_at(i) << (8 * (i - whole));
  compress(last);
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

std::string content_hash(std::string_view bytes) {
  char length_bytes[8];
  auto length = static_cast<std::uint64_t>(bytes.size());
  // The length goes first as 8 little-endian bytes: 300 bytes give 2C 01 00 00 00 00 00 00.
  for (std::size_t i = 0; i < 8; ++i) length_bytes[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  // Only the low 32 bits are kept, printed as 8 zero-padded hex digits.
  return fmt::format("{:08x}", static_cast<std::uint32_t>(siphash13_of(std::string_view(length_bytes, 8), bytes)));
}

std::string upload_name(std::string_view target, std::string_view hash) {
  // Both '/' and '\' split path parts, so "img\a.png" and "img/a.png" both become "a.png".
  if (auto slash = target.find_last_of("/\\"); slash != std::string_view::npos) target.remove_prefix(slash + 1);
  std::string name;
  for (std::size_t at = 0; at < target.size();) {
    Utf8Char c = decode_utf8(target, at);
    // Each code point, not each byte, becomes one character, so "é" gives a single '-'.
    if (is_name_char(c.code)) name += static_cast<char>(c.code);
    else name += '-';
    at += c.size;
  }

  const auto dot = name.rfind('.');
  // With no dot, or only a leading one as in ".png", the hash goes at the end: ".png-" followed by
  // the hash.
  if (dot == std::string::npos || dot == 0) return name + "-" + std::string(hash);
  // For "My-Shot.png" the last dot is at 7, giving "My-Shot-", the hash, then ".png".
  return name.substr(0, dot) + "-" + std::string(hash) + name.substr(dot);
}

namespace {

// A file read for the links of one text.
struct HeldFile {
  std::shared_ptr<std::string> bytes;
  std::string hash;
};

}  // namespace

Result<ImageText> find_image_links(std::string text, const std::filesystem::path& base) {
  std::vector<Range> ranges;
  bool fenced = false;
  const std::string_view all = text;
  // Each line keeps its newline, and offset is the line's first byte in text, which scan_line adds
  // to its ranges.
  for (std::size_t offset = 0; offset < all.size();) {
    auto newline = all.find('\n', offset);
    const std::size_t end = newline == std::string_view::npos ? all.size() : newline + 1;
    const std::string_view line = all.substr(offset, end - offset);
    // Any line that starts with ``` or ~~~ after trimming toggles the fence, whichever marker
    // opened it, and fence lines themselves are never scanned.
    if (opens_or_closes_fence(line)) fenced = !fenced;
    else if (!fenced) scan_line(line, offset, ranges);
    offset = end;
  }

  ImageText found;
  // Files are keyed by identity, not path, so two spellings of one file are read once.
  std::map<platform::FileIdentity, HeldFile> held;
  std::uint64_t total = 0;
  for (const auto& range : ranges) {
    const std::string target = text.substr(range.start, range.end - range.start);
    // The target is joined as written; under std::filesystem's operator/, an absolute target
    // replaces base.
    const std::filesystem::path path = base / target;
    auto file = platform::OpenRegularFile::open(path);
    if (!file)
      return fail(ErrorKind::user, fmt::format("Could not read the image \"{}\": {}", target, file.error().message));
    auto too_big = [&](std::uint64_t size) {
      return fail(ErrorKind::user,
                  fmt::format("\"{}\" is too big to upload: {} bytes, over the limit of {} MiB.", target, size,
                              kMaxImageBytes >> 20));
    };
    auto over_total = [&] {
      return fail(ErrorKind::user,
                  fmt::format("\"{}\" would take the images of this text over {} MiB, the most one text may upload.",
                              target, kMaxImagesTotalBytes >> 20),
                  {"Every link uploads its file, also a file linked more than once."});
    };
    auto seen = held.find(file->identity());
    if (seen == held.end()) {
      // Both limits are checked from the reported size before reading. kMaxImagesTotalBytes -
      // total cannot underflow, because total never passes that limit.
      if (file->size() > kMaxImageBytes) return too_big(file->size());
      if (file->size() > kMaxImagesTotalBytes - total) return over_total();
      // The read is still capped, so a file that grew past the cap after its size was taken fails
      // as too big.
      auto read = file->read(kMaxImageBytes);
      if (!read && read.error().too_big) return too_big(read.error().size);
      if (!read)
        return fail(ErrorKind::user,
                    fmt::format("Could not read the image \"{}\": {}", target, read.error().error.message));
      // Content is checked only on the first read; later links to the same file reuse the held
      // bytes.
      if (!is_image(*read))
        return fail(ErrorKind::user, fmt::format("\"{}\" is not an image.", target),
                    {"Only PNG, JPEG, GIF, WebP, BMP, TIFF, ICO, AVIF, HEIC and SVG files are uploaded."});
      std::string hash = content_hash(*read);
      seen = held.emplace(file->identity(), HeldFile{std::make_shared<std::string>(std::move(*read)),
                                                    std::move(hash)})
                 .first;
    }
    const HeldFile& content = seen->second;
    // Every link counts its file toward the total, repeats included, using the bytes actually
    // read. A 20 MiB file linked six times fails on the sixth link, when 100 MiB are already
    // counted.
    if (content.bytes->size() > kMaxImagesTotalBytes - total) return over_total();
    total += content.bytes->size();
    found.images.push_back(
        LocalImage{upload_name(target, content.hash), range.start, range.end, content.bytes});
  }
  // The text is moved only at the end, because the view `all` above points into it.
  found.text = std::move(text);
  return found;
}

Result<std::string> upload_images(ImageText found, const Client& client, const PullRequest& pr) {
  std::string text = std::move(found.text);
  // Replacing from the last link backwards keeps every earlier link's start and end valid, since
  // only text after them changes length.
  for (auto it = found.images.rbegin(); it != found.images.rend(); ++it) {
    // The first failing upload returns its error and no text.
    auto address = ZELK_TRY(upload_one(*it, client, pr));
    text.replace(it->start, it->end - it->start, address);
  }
  return text;
}

}  // namespace zelk
