// The image-link scanner on any Markdown text, with a folder holding a few
// image files: the links found are local targets in text order that name
// those files, nothing inside a fenced block counts, and the upload names use
// only safe characters.
#include "fuzz.hpp"

#include "images.hpp"
#include "platform/system.hpp"

#include <filesystem>
#include <fstream>

#include <unistd.h>

using namespace zelk;
using zelk::fuzz::check;
namespace fs = std::filesystem;

namespace {

// Built once per process; the pid in the name keeps parallel fuzzing processes apart. The names
// cover a space, a sub-folder and a "%" so targets with those must still resolve.
const fs::path& folder() {
  static const fs::path path = [] {
    fs::path dir = fs::temp_directory_path() / ("zelk-fuzz-images-" + std::to_string(::getpid()));
    fs::create_directories(dir / "dir");
    for (const char* name : {"a.png", "shot.png", "My Shot.png", "dir/x.png", "%41.png"})
      std::ofstream(dir / name, std::ios::binary) << "\x89PNG\r\n\x1a\n" << "bytes of " << name;
    // The error code keeps a failed removal from throwing at exit.
    std::atexit([] { std::error_code ec; fs::remove_all(folder(), ec); });
    return dir;
  }();
  return path;
}

// Only ASCII letters, digits, "-", "_" and "." pass; an empty name fails.
bool is_safe_name(std::string_view name) {
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  return !name.empty();
}

void check_scan(const std::string& text) {
  auto found = find_image_links(text, folder());
  if (!found) {
    const std::string& message = found.error().message;
    // A refusal must be one of the image reports, each of which quotes or names the image.
    check(message.starts_with("Could not read the image \"") ||
              (message.starts_with("\"") &&
               (message.ends_with("\" is not an image.") ||
                message.find("\" is too big to upload: ") != std::string::npos ||
                message.ends_with("\" would take the images of this text over 100 MiB, the most one text may upload."))),
          "a failure names the image", message);
    return;
  }
  check(found->text == text, "the text is kept", found->text, text);
  std::size_t last = 0;
  for (const auto& image : found->images) {
    // Comparing with the previous end lets links touch but never overlap, and each span must lie
    // inside the text.
    check(image.start >= last && image.start < image.end && image.end <= text.size(),
          "image links are in text order and do not overlap", text);
    last = image.end;
    // The span is the target exactly as written, read relative to the folder, so it must name a
    // file there without decoding.
    std::string target = text.substr(image.start, image.end - image.start);
    check(!target.starts_with("http://") && !target.starts_with("https://") && !target.starts_with("data:") &&
              !target.starts_with("//"),
          "a remote target is not an image file", target);
    std::string why;
    auto bytes = platform::read_file((folder() / target).string(), why);
    // A target that cannot be read fails here too, since bytes is then none.
    check(bytes && *bytes == *image.bytes, "an image holds its file's bytes", target);
    check(is_safe_name(image.file_name), "an upload name has only safe characters", image.file_name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string text(fuzz::as_text(data, size));
  check_scan(text);
  // The fence is added only when the input has no fence marker, which could otherwise close or
  // reopen it.
  if (text.find("```") == std::string::npos && text.find("~~~") == std::string::npos) {
    auto fenced = find_image_links("```\n" + text + "\n```\n", folder());
    check(fenced && fenced->images.empty(), "nothing in a fenced block is an image", text);
  }
  return 0;
}
