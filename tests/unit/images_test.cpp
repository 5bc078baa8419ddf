#include "images.hpp"

#include "base64.hpp"

#include "pr_env.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing::FakeBackend;
using testing::write_file;

TEST(ImagesTest, SipHashAndBase64) {
  // Reference values: the low 32 bits of Python's bytes hash (SipHash-1-3)
  // with PYTHONHASHSEED=0, i.e. the key (0, 0), of the length's 8 bytes
  // followed by the content: a last block of 3, 7, 0, 1 and 0 bytes.
  EXPECT_EQ(content_hash("abc"), "4416e6c9");
  EXPECT_EQ(content_hash("1234567"), "b62a3dfa");
  EXPECT_EQ(content_hash("12345678"), "c2cbc5df");
  EXPECT_EQ(content_hash("0123456789abcdef0"), "b6c25e58");
  std::string bytes;
  for (int i = 0; i < 64; ++i) bytes += static_cast<char>(i);
  EXPECT_EQ(content_hash(bytes), "b5b62e62");

  const std::pair<std::string, std::string> b64[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
  for (auto& [bytes, text] : b64) EXPECT_EQ(decode_base64_strict(text), bytes) << text;
  EXPECT_EQ(decode_base64_strict("+wA="), std::string("\xfb\x00", 2));
}

TEST(ImagesTest, UploadNames) {
  const std::string png("PNG\x89\x00" "data", 9);
  const std::pair<std::string, std::string> cases[] = {
      {"My Shot.png", "My-Shot-54260d84.png"},
      {"docs/img/My Shot.png", "My-Shot-54260d84.png"},
      {"docs\\img\\x.tar.gz", "x.tar-54260d84.gz"},
      {".hidden", ".hidden-54260d84"},
      {"noext", "noext-54260d84"},
      {"caf\xc3\xa9+1.png", "caf--1-54260d84.png"},
      {"shot.", "shot-54260d84."},
  };
  for (auto& [target, name] : cases) EXPECT_EQ(upload_name(target, content_hash(png)), name) << target;
  EXPECT_EQ(upload_name("a.png", content_hash("abc")), "a-4416e6c9.png");
  EXPECT_EQ(upload_name("a.png", content_hash("")), "a-58c79e45.png");
}

// A sparse PNG file of `size` bytes.
void write_sized_png(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  out << "\x89PNG\r\n\x1a\n";
  out.seekp(static_cast<std::streamoff>(size - 1));
  out << 'x';
}

class FindImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto name : {"shot.png", "my shot.png", "b.png"}) write_file(dir_.path() / name, std::string("GIF89a of ") + name);
    fs::create_directories(dir_.path() / "folder");
  }
  // The link targets found in the text, as text.
  std::vector<std::string> targets(const std::string& text) {
    auto found = find_image_links(text, dir_.path());
    EXPECT_TRUE(found) << text << ": " << (found ? "" : found.error().message);
    std::vector<std::string> out;
    if (!found) return out;
    EXPECT_EQ(found->text, text);
    for (auto& image : found->images) out.push_back(text.substr(image.start, image.end - image.start));
    return out;
  }
  testing::TempDir dir_;
};

TEST_F(FindImagesTest, WhichTargetsAreLocalImages) {
  using T = std::vector<std::string>;
  const std::pair<std::string, T> cases[] = {
      {"![a](shot.png)", T{"shot.png"}},
      {"see ![a](<shot.png>) here", T{"shot.png"}},
      {"![a](<my shot.png>)", T{"my shot.png"}},
      {"![a](shot.png \"Title\")", T{"shot.png"}},
      {"![a](https://x/x.png) ![b](http://x) ![c](data:image/png;base64,AA) ![d](//x/x.png) ![e]()", T{}},
      {"![a](<b.png) ![b](b.png)", T{"b.png"}},
      {"![b](b.png) ![a](shot.png", T{"b.png"}},  // ")" missing: the line ends the search
      {"![a](shot.png\n![b](b.png)", T{"b.png"}},
      {"`![a](shot.png)` ![b](b.png)", T{"b.png"}},
      {"`x` ![a](shot.png)", T{"shot.png"}},
      {"`![a](b.png)` ![b](b.png) `c` `![c](b.png) ` ![d](<my shot.png>) `![e](b.png)",
       T{"b.png", "my shot.png"}},
      {"![a](shot.png) and ![b](b.png)\n![c](<my shot.png>)", T{"shot.png", "b.png", "my shot.png"}},
      {"```\n![a](shot.png)\n~~~\n![b](b.png)\n ~~~ \n![c](b.png)", T{"b.png"}},
      {"~~~\n![a](shot.png)\n```\n![b](b.png)", T{"b.png"}},
      {"no images at all", T{}},
  };
  for (auto& [text, want] : cases) EXPECT_EQ(targets(text), want) << text;

  auto found = find_image_links("x ![a](<my shot.png>)", dir_.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->images.at(0).start, 8u);
  EXPECT_EQ(found->images.at(0).end, 19u);
  EXPECT_EQ(*found->images.at(0).bytes, "GIF89a of my shot.png");
  EXPECT_EQ(found->images.at(0).file_name, upload_name("my shot.png", content_hash("GIF89a of my shot.png")));
}

TEST_F(FindImagesTest, UnreadableImages) {
  const std::pair<std::string, std::string> cases[] = {
      {"![a](HTTP://x)", "Could not read the image \"HTTP://x\": No such file or directory"},
      {"![a](missing.png)", "Could not read the image \"missing.png\": No such file or directory"},
      {"![a](shot.png) ![b](folder)", "Could not read the image \"folder\": Is a directory"},
      {"![a](/dev/null)", "Could not read the image \"/dev/null\": not a regular file"},
      {"![a](x(1).png)", "Could not read the image \"x(1\": No such file or directory"},
  };
  for (auto& [text, message] : cases) {
    auto found = find_image_links(text, dir_.path());
    ASSERT_FALSE(found) << text;
    EXPECT_EQ(found.error(), make_error(ErrorKind::user, message));
  }
  // An absolute target stands for itself.
  auto found = find_image_links("![a](" + (dir_.path() / "b.png").string() + ")", "/nonexistent");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found->images.at(0).bytes, "GIF89a of b.png");
}

// Only images leave the machine: a link written by someone else must not
// upload a key, a password file or the process environment.
TEST_F(FindImagesTest, OnlyImagesAreRead) {
  write_file(dir_.path() / "id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  write_file(dir_.path() / "notes.svg", "<svgish>not svg</svgish>");
  const std::string hint = "Only PNG, JPEG, GIF, WebP, BMP, TIFF, ICO, AVIF, HEIC and SVG files are uploaded.";
  for (const std::string target : {"id_rsa", "notes.svg", "/proc/self/environ", "/etc/passwd"}) {
    auto found = find_image_links("![x](" + target + ")", dir_.path());
    ASSERT_FALSE(found) << target;
    EXPECT_EQ(found.error(), make_error(ErrorKind::user, "\"" + target + "\" is not an image.", {hint}));
  }
  // A file over 25 MiB is refused before it is read.
  write_sized_png(dir_.path() / "big.png", kMaxImageBytes + 1);
  auto found = find_image_links("![x](big.png)", dir_.path());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(),
            make_error(ErrorKind::user, "\"big.png\" is too big to upload: 26214401 bytes, over the limit of 25 MiB."));
  // A named pipe is refused at once, not waited on.
  ASSERT_EQ(::mkfifo((dir_.path() / "pipe.png").c_str(), 0600), 0);
  found = find_image_links("![x](pipe.png)", dir_.path());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), make_error(ErrorKind::user, "Could not read the image \"pipe.png\": not a regular file"));
}

// Every link to one file, whatever path names it, shares one copy of its
// bytes; another file with the same content has its own.
TEST_F(FindImagesTest, EachFileIsReadOnce) {
  const fs::path dir = dir_.path();
  write_file(dir / "twin.png", "GIF89a of shot.png");
  fs::create_hard_link(dir / "shot.png", dir / "hard.png");
  fs::create_symlink("shot.png", dir / "soft.png");
  auto found = find_image_links(
      "![a](shot.png) ![b](./shot.png) ![c](hard.png) ![d](soft.png) ![e](folder/../shot.png) ![f](" +
          (dir / "shot.png").string() + ") ![g](twin.png) ![h](b.png)",
      dir);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->images.size(), 8u);
  const auto& images = found->images;
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(images[i].bytes, images[0].bytes) << i;
    EXPECT_EQ(*images[i].bytes, "GIF89a of shot.png");
  }
  EXPECT_NE(images[6].bytes, images[0].bytes);
  EXPECT_EQ(*images[6].bytes, *images[0].bytes);
  EXPECT_EQ(*images[7].bytes, "GIF89a of b.png");
  // Names still come from each link's own target.
  EXPECT_EQ(images[2].file_name, upload_name("hard.png", content_hash("GIF89a of shot.png")));
  EXPECT_EQ(images[6].file_name, upload_name("twin.png", content_hash("GIF89a of shot.png")));
}

// What one text uploads is capped in total: every link counts, a file linked
// twice included, and the text is refused before the file over the cap is read.
TEST_F(FindImagesTest, TotalUploadIsCapped) {
  const fs::path dir = dir_.path();
  const std::uint64_t big = 24ULL << 20;
  write_sized_png(dir / "big.png", big);
  write_sized_png(dir / "other.png", big);
  write_sized_png(dir / "fits.png", kMaxImagesTotalBytes - 4 * big);
  const std::string hint = "Every link uploads its file, also a file linked more than once.";
  auto over = [&](const std::string& target) {
    return make_error(ErrorKind::user,
                      "\"" + target + "\" would take the images of this text over 100 MiB, the most one text may upload.",
                      {hint});
  };
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "![a](big.png)\n";
  struct Case {
    std::string text;
    std::optional<Error> error;  // none: accepted
  };
  const Case cases[] = {
      {forty, over("big.png")},
      {"![a](big.png) ![b](other.png) ![c](big.png) ![d](other.png) ![e](fits.png)", std::nullopt},
      {"![a](big.png) ![b](other.png) ![c](big.png) ![d](other.png) ![e](fits.png) ![f](shot.png)", over("shot.png")},
      {"![a](big.png) ![b](./big.png) ![c](big.png) ![d](big.png) ![e](fits.png) ![f](b.png) ![g](missing.png)",
       over("b.png")},
  };
  for (const auto& c : cases) {
    auto found = find_image_links(c.text, dir);
    if (!c.error) {
      EXPECT_TRUE(found) << c.text << ": " << found.error().message;
      continue;
    }
    ASSERT_FALSE(found) << c.text;
    EXPECT_EQ(found.error(), *c.error) << c.text;
  }
  EXPECT_EQ(kMaxImagesTotalBytes, 100ULL << 20);
}

// One long line of links, each but the last inside inline code: the scan
// goes through it once (counting backticks from the line's start for every
// link would take minutes here).
TEST_F(FindImagesTest, LongLineIsScannedOnce) {
  std::string text;
  for (int i = 0; i < 600'000; ++i) text += "`![a](b.png)` ";
  text += "![b](shot.png)";
  auto found = find_image_links(text, dir_.path());
  ASSERT_TRUE(found);
  ASSERT_EQ(found->images.size(), 1u);
  EXPECT_EQ(found->images[0].start, text.size() - 9);
  EXPECT_EQ(*found->images[0].bytes, "GIF89a of shot.png");
}

TEST(ImagesTest, IsImage) {
  using namespace std::literals;
  const std::pair<std::string_view, bool> cases[] = {
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv, true},
      {"\x89PNG\r\n\0"sv, false},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"sv, true},
      {"GIF87a"sv, true},
      {"GIF89a..."sv, true},
      {"GIF90a"sv, false},
      {"RIFF\x24\0\0\0WEBPVP8 "sv, true},
      {"RIFF\x24\0\0\0WAVEfmt "sv, false},
      {"BM\x36\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0"sv, true},
      {"BMW text that begins with BM"sv, false},
      {"II*\0\x08\0\0\0"sv, true},
      {"MM\0*\0\0\0\x08"sv, true},
      {"\0\0\1\0\1\0\x10\x10"sv, true},
      {"\0\0\1\0\0\0"sv, false},
      {"\0\0\0\x1c" "ftypavif\0\0\0\0"sv, true},
      {"\0\0\0\x18" "ftypheic\0\0\0\0"sv, true},
      {"\0\0\0\x18" "ftypmif1\0\0\0\0"sv, true},
      {"\0\0\0\x18" "ftypisom\0\0\0\0"sv, false},  // a video
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>"sv, true},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- drawn -->\n<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
       "\"x.dtd\" [ <!ENTITY a \"b\"> ]>\n<svg>"sv,
       true},
      {"<svg>"sv, true},
      {"<svgx>"sv, false},
      {"<html><svg></svg></html>"sv, false},
      {"<?xml version=\"1.0\"?><!-- <svg> -->"sv, false},
      {"root:x:0:0:root:/root:/bin/bash\n"sv, false},
      {""sv, false},
      {"PATH=/usr/bin\0HOME=/root\0"sv, false},
  };
  for (auto [bytes, image] : cases) EXPECT_EQ(is_image(bytes), image) << bytes;
}

class UploadImagesTest : public testing::PrEnvTest {
 protected:
  PullRequest pr() { return pr_from_json(testing::pr_answer(42), testing::kOrgUrl, "", ""); }
  Client client() { return new_client(testing::kOrgUrl, backend_); }
  ImageText two_images() {
    auto dir = make_dir("files");
    write_file(dir / "a.png", kA);
    write_file(dir / "b b.png", kB);
    auto found = find_image_links("![x](a.png) then ![y](<b b.png> \"t\")", dir);
    EXPECT_TRUE(found);
    return *found;
  }
  const std::string attachments = testing::kRepoApi + "/pullRequests/42/attachments";
  const std::string kA = "GIF89aAAA", kB = "GIF89aBB";
};

TEST_F(UploadImagesTest, UploadsLastFirstAndRewritesTargets) {
  auto images = two_images();
  const std::string a = upload_name("a.png", content_hash(kA)), b = upload_name("b b.png", content_hash(kB));
  ASSERT_EQ(b.substr(0, 4), "b-b-");
  route("POST", attachments + "/" + a, Json{{"url", "https://files/a"}}, 201);
  route("POST", attachments + "/" + b, Json{{"url", "https://files/b"}}, 201);
  auto text = upload_images(images, client(), pr());
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "![x](https://files/a) then ![y](<https://files/b> \"t\")");

  auto requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, attachments + "/" + b + "?api-version=7.1-preview.1");
  EXPECT_EQ(requests[0].method, HttpMethod::POST);
  // The file's bytes as they are: no base64 copy of them.
  EXPECT_EQ(requests[0].body, kB);
  EXPECT_EQ(requests[0].content_type, "application/octet-stream");
  EXPECT_FALSE(requests[0].base64);
  EXPECT_FALSE(requests[0].text);
  EXPECT_EQ(requests[1].body, kA);
}

TEST_F(UploadImagesTest, ExistingAttachmentIsLookedUp) {
  auto dir = make_dir("files");
  write_file(dir / "a.png", kA);
  auto found = find_image_links("![1](a.png) ![2](./a.png)", dir);
  ASSERT_TRUE(found);
  const std::string name = upload_name("a.png", content_hash(kA));
  // The later image goes first and succeeds; the service then refuses the same name.
  backend_->route_in_turn("POST", attachments + "/" + name,
                          {FakeBackend::reply_json(Json{{"url", "https://files/new"}}, 201),
                           FakeBackend::reply_json(Json{{"message", "TF401309: Attachment a already exists."}}, 409)});
  route("GET", attachments, Json{{"value", Json::array({Json{{"displayName", "other.png"}, {"url", "https://files/o"}},
                                                         Json{{"displayName", name}, {"url", "https://files/old"}}})}});
  auto text = upload_images(*found, client(), pr());
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "![1](https://files/old) ![2](https://files/new)");
  EXPECT_EQ(sent_lines().back(), "GET " + attachments + "?api-version=7.1-preview.1");

  // Listed, but not under this name.
  backend_->route_in_turn("POST", attachments + "/" + name,
                          {FakeBackend::reply_json(Json{{"message", "already exists"}}, 409)});
  route("GET", attachments, Json{{"value", Json::array()}});
  found = find_image_links("![1](a.png)", dir);
  text = upload_images(*found, client(), pr());
  EXPECT_EQ(text.error(), make_error(ErrorKind::external, "Azure DevOps didn't say where it put \"" + name + "\"."));
}

TEST_F(UploadImagesTest, Failures) {
  auto images = two_images();
  // Each upload stops at its first image, the later one, which fails.
  backend_->route_in_turn("POST", attachments + "/" + upload_name("b b.png", content_hash(kB)),
                          {FakeBackend::reply_json(Json{{"id", "no url"}}, 201), FakeBackend::reply(201, "not json"),
                           FakeBackend::reply_json(Json{{"message", "Too big."}}, 413)});
  EXPECT_EQ(upload_images(images, client(), pr()).error().kind, ErrorKind::external);

  EXPECT_EQ(upload_images(images, client(), pr()).error().message.substr(0, 35),
            "Azure DevOps didn't say where it pu");

  auto failed = upload_images(images, client(), pr());
  EXPECT_EQ(failed.error().message, "Azure DevOps returned 413 for POST /fabrikam/Fiber%20Project/_apis/git/"
                                    "repositories/web/pullRequests/42/attachments/" +
                                        upload_name("b b.png", content_hash(kB)) + ": Too big.");
  const auto before = sent().size();
  EXPECT_EQ(before, 3u);
  auto plain = upload_images(ImageText{"no images", {}}, client(), pr());
  EXPECT_EQ(*plain, "no images");
  EXPECT_EQ(sent().size(), before);
}

}  // namespace
}  // namespace zelk
