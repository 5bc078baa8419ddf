#include "url/idna.hpp"
#include "url/url.hpp"

#include "reference_script.hpp"
#include "unicode.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zelk::url {
namespace {

const std::string kSourceDir = ZELK_SOURCE_DIR;
const std::string kToolsDir = testing::kReferenceDir;
const std::string kHostsFile = kSourceDir + "/tests/unit/data/idna_hosts.txt";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string utf8(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

// The host of a special URL, or "!" when the URL does not parse.
std::string host_of(const std::string& input) {
  auto u = parse(input);
  return u ? u->host : "!";
}

TEST(IdnaTest, HostsAsTheStandardMapsThem) {
  struct Case {
    const char* input;
    const char* host;  // "!" for a refused URL
  };
  const Case cases[] = {
      // bidi and tag controls are refused, not dropped
      {"http://\u200E.com/", "!"},
      {"http://a\u202Eb/", "!"},
      {"http://a\U000E0041b/", "!"},
      // compatibility forms that hold a full stop are not label separators
      {"http://dev\u2024azure.com/", "!"},
      {"http://a\u2488b/", "!"},
      // capital sharp s maps to sharp s, which stays
      {"http://\u1E9E.de/", "xn--zca.de"},
      {"http://fa\u00DF.de/", "xn--fa-hia.de"},
      // joiners where their context allows them
      {"http://\u0915\u094D\u200D\u0937.com/", "xn--11b2ezcw70k.com"},
      {"http://\u0628\u200C\u0628.com/", "xn--ngba799q.com"},
      {"http://a\u200Cb/", "!"},
      {"http://\u200Dx/", "!"},
      // characters newer than the Unicode of the C library
      {"http://\u1C89.com/", "xn--d4f.com"},
      // the bidi rule in a domain with right-to-left text
      {"http://\u05D0\u05D1.com/", "xn--4dbc.com"},
      {"http://a.\u05D0/", "a.xn--4db"},
      {"http://1a.\u05D0/", "!"},
      {"http://\u05D0\u0661\u0031/", "!"},
      {"http://\u0661.1/", "!"},
      // "xn--" labels: decoded, checked, written again
      {"http://xn--MNCHEN-3YA.de/", "xn--mnchen-3ya.de"},
      {"http://\u00E4.xn--ls8h/", "xn--4ca.xn--ls8h"},
      {"http://\u00E4.xn--a/", "!"},
      {"http://\u00E4.xn---a/", "!"},
      // an all-ASCII domain is only lower-cased: the same labels pass unchecked
      {"http://a.xn--a/", "a.xn--a"},
      {"http://A.XN---A/", "a.xn---a"},
      {"http://xn--n/", "xn--n"},
      {"http://xn--1ug/", "xn--1ug"},
      {"http://e\u0301.com/", "xn--9ca.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_of(c.input), c.host) << c.input;
}

TEST(IdnaTest, PunycodeBoundsItsIntegersAt2To31) {
  // U+10FFFF after 2,000 basic code points needs a delta beyond 2^31 - 1.
  EXPECT_FALSE(punycode_encode(std::u32string(2000, U'a') + U'\U0010FFFF').has_value());
  EXPECT_EQ(punycode_encode(std::u32string(100, U'a') + U'\U0010FFFF'), std::string(100, 'a') + "-s30692g");
  EXPECT_EQ(punycode_encode(U"m\u00FCnchen"), "mnchen-3ya");
  EXPECT_EQ(punycode_encode(U"\u00E4"), "4ca");
  // In a domain that is not all ASCII, "xn--" labels are decoded, checked and
  // encoded again: a label decoded wrongly comes back different or refused.
  EXPECT_EQ(domain_to_ascii("\u00E4.xn--mnchen-3ya"), "xn--4ca.xn--mnchen-3ya");
  // A "-" in first place is no delimiter: "-4ca" is no encoding of "\u00E4".
  EXPECT_EQ(domain_to_ascii("\u00E4.xn---4ca"), std::nullopt);
}

// Every code point c of the committed range, in "http://a<c>b/", against the
// host the reference implementation gave.
TEST(IdnaTest, AgreesWithTheReferenceOnEveryCodePoint) {
  std::istringstream in(read_file(kHostsFile));
  std::string line;
  std::uint64_t want_hash = 0, hash = 0xcbf29ce484222325ull;
  std::size_t want_count = 0, count = 0, disagree = 0;
  std::string report;
  auto feed = [&hash](const std::string& text) {
    for (unsigned char c : text + "\n") {
      hash ^= c;
      hash *= 0x100000001b3ull;
    }
  };
  while (std::getline(in, line)) {
    if (line.starts_with("#fnv ")) {
      want_hash = std::stoull(line.substr(5), nullptr, 16);
      continue;
    }
    if (line.starts_with("#")) {
      auto colon = line.find(": ");
      if (colon != std::string::npos) want_count = std::stoul(line.substr(colon + 2));
      continue;
    }
    auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    std::string span = line.substr(0, space), result = line.substr(space + 1);
    auto dash = span.find('-');
    auto first = static_cast<char32_t>(std::stoul(span.substr(0, dash), nullptr, 16));
    auto last = dash == std::string::npos ? first : static_cast<char32_t>(std::stoul(span.substr(dash + 1), nullptr, 16));
    for (char32_t cp = first; cp <= last; ++cp) {
      std::string want = result;
      if (result == "=") want = "xn--" + punycode_encode(std::u32string{U'a', cp, U'b'}).value_or("?");
      feed(want);
      ++count;
      std::string got = host_of("http://a" + utf8(cp) + "b/");
      if (got != want && ++disagree <= 40) {
        char name[16];
        std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(cp));
        report += std::string(name) + ": want " + want + ", got " + got + "\n";
      }
    }
  }
  ASSERT_GT(want_count, 0u) << kHostsFile << " is missing or has no header";
  EXPECT_EQ(count, want_count);
  EXPECT_EQ(hash, want_hash) << "the expanded table is not what the reference gave";
  EXPECT_EQ(disagree, 0u) << disagree << " of " << count << " code points disagree:\n" << report;
}

// With the pinned npm packages installed (make test does), the committed data
// must be what the generators print today.
void expect_generated(const std::string& script, const std::string& committed) {
  auto run = testing::run_reference_script(kToolsDir + script);
  if (!run.skip_reason.empty()) GTEST_SKIP() << run.skip_reason;
  ASSERT_TRUE(run.spawned);
  ASSERT_EQ(run.result.exit_code, 0) << run.result.stderr_bytes;
  EXPECT_TRUE(run.result.stdout_bytes == read_file(committed)) << "regenerate " << committed << " with " << script;
}

TEST(IdnaTest, MappingDataIsWhatTheGeneratorWrites) {
  const std::string committed = kSourceDir + "/src/url/idna_data.hpp";
  expect_generated("generate_idna_data.js", committed);
  EXPECT_NE(read_file(committed).find("kUnicodeVersion[] = \"18.0.0\";"), std::string::npos);
}

TEST(IdnaTest, ReferenceHostsAreWhatTheReferenceGivesNow) { expect_generated("reference_hosts.js", kHostsFile); }

}  // namespace
}  // namespace zelk::url
