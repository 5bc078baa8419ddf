// A per-test folder holding a link to the fake Azure CLI (tests/e2e/fakes/az),
// its configuration and its log of calls.
#pragma once

#include "json.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace zelk::testing {

// Unpadded base64url, as the parts of an access token are written.
inline std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// An unsigned access token carrying these claims.
inline std::string jwt(const Json& claims) { return "eyJhbGciOiJub25lIn0." + base64url(dump_json(claims)) + ".sig"; }

// What the process's standard output and error received while `body` ran,
// child processes included.
struct Captured {
  std::string out, err;
};
inline Captured capture_std_streams(const std::function<void()>& body) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  body();
  std::string out = ::testing::internal::GetCapturedStdout();
  return {std::move(out), ::testing::internal::GetCapturedStderr()};
}

class FakeAzFolder {
 public:
  FakeAzFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelk-fake-az-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    std::filesystem::create_symlink(std::filesystem::path(ZELK_SOURCE_DIR) / "tests/e2e/fakes/az", dir_ / "az");
  }
  ~FakeAzFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeAzFolder(const FakeAzFolder&) = delete;
  FakeAzFolder& operator=(const FakeAzFolder&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // A PATH value that finds this folder's az first and nothing else.
  std::string path_value() const { return dir_.string(); }

  void configure(const Json& config) const { write(dir_ / "config.json", dump_json(config)); }

  // Every call's arguments, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : log_lines()) out.push_back(line["args"].get<std::vector<std::string>>());
    return out;
  }
  std::vector<Json> log_lines() const {
    std::vector<Json> out;
    std::ifstream in(dir_ / "calls.log");
    std::string line;
    while (std::getline(in, line))
      if (auto value = parse_json(line)) out.push_back(*value);
    return out;
  }

  static void write(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace zelk::testing
