// Local images shown in Markdown texts (pull request descriptions, review
// comments): found and read before anything is sent, then uploaded as
// attachments of a pull request, with the links rewritten to the uploads.
#pragma once

#include "ado/client.hpp"
#include "ado/records.hpp"
#include "error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// One local image of a text.
struct LocalImage {
  std::string file_name;  // the upload name
  std::size_t start = 0;  // byte range of the link target in the text
  std::size_t end = 0;
  // The file's content, one copy shared by every link to the same file.
  std::shared_ptr<std::string> bytes;
};

// A text and its local images, in text order.
struct ImageText {
  std::string text;
  std::vector<LocalImage> images;
};

// The largest file uploaded as an image.
inline constexpr std::uint64_t kMaxImageBytes = 25ULL * 1024 * 1024;
// The most that the images of one text may upload together, each link counted.
inline constexpr std::uint64_t kMaxImagesTotalBytes = 100ULL * 1024 * 1024;

// True when the bytes are an image: they begin with the signature of PNG,
// JPEG, GIF, WebP, BMP, TIFF, ICO or an ISO-BMFF image (AVIF, HEIC), or they
// are the text of an SVG document (its root element is <svg>).
bool is_image(std::string_view bytes);

// Finds the Markdown images `![alt](target)` whose target is a local file
// (not http(s), data: or //, not inside fenced blocks or inline code) and
// reads each file, relative to `base`, once however many links name it (the
// same file: same device and inode). The first file that fails the whole
// call, before any request: user "Could not read the image \"{target}\":
// {reason}" when it cannot be read (or is no regular file), "\"{target}\" is
// too big to upload ..." over kMaxImageBytes, "\"{target}\" would take the
// images of this text over ..." when the links so far upload more than
// kMaxImagesTotalBytes (checked before the file is read), "\"{target}\" is
// not an image." when its content is no image (text written by someone else
// must not send a secret file as an attachment).
Result<ImageText> find_image_links(std::string text, const std::filesystem::path& base);

// Uploads the images to the pull request, last first, and returns the text with
// each link target replaced by the uploaded address. An upload that the service
// refuses because the same name already exists takes the address from the
// pull request's attachment list.
Result<std::string> upload_images(ImageText found, const Client& client, const PullRequest& pr);

// The content's part of an upload name: 8 hex digits, the low 32 bits of
// SipHash-1-3 with the key (0, 0) over the content's length (8 bytes,
// little-endian) followed by the content.
std::string content_hash(std::string_view bytes);

// The name a file is uploaded under: the target's last path part with every
// character but ASCII letters, digits, "-", "_" and "." made "-", and the
// content's hash (content_hash) before the extension: "My Shot.png" ->
// "My-Shot-1a2b3c4d.png".
std::string upload_name(std::string_view target, std::string_view hash);

}  // namespace zelk
