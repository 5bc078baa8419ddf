/*
 * Checks the helpers that read repository remotes and links: Unicode trimming, link detection, id
 * parsing, rewriting scp-like remotes as ssh URLs, decoding path segments, splitting a hosted URL
 * into organisation and remaining segments, recognising work item links and choosing the API host.
 * parse_remote produces a url::Url. ado_url_parts and parse_work_item_link then read its decoded
 * path segments.
 */
#include "urls.hpp"

#include <gtest/gtest.h>

namespace zelk {
namespace {

using Segments = std::vector<std::string>;

TEST(UrlsTest, TrimUsesUnicodeWhiteSpace) {
  // NBSP, ideographic space, the line separator and NEL are trimmed like ASCII blanks.
  EXPECT_EQ(trim_white_space("\xC2\xA0\xE3\x80\x80 a b\t\r\n\xE2\x80\xA8\xC2\x85"), "a b");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // U+200B is not White_Space
  EXPECT_EQ(trim_end_white_space(" x \xE2\x80\x8A"), " x");
  EXPECT_EQ(trim_white_space(" \n "), "");
}

TEST(UrlsTest, LooksLikeLink) {
  // Only http and https followed by "//" count, case-insensitively and after leading blanks;
  // nothing has to follow the "//".
  EXPECT_TRUE(looks_like_link("  HTTPS://x"));
  EXPECT_TRUE(looks_like_link("http://"));
  EXPECT_FALSE(looks_like_link("http:/x"));
  EXPECT_FALSE(looks_like_link("ftp://x"));
  EXPECT_FALSE(looks_like_link("x.y/z"));
  EXPECT_FALSE(looks_like_link("123"));
}

TEST(UrlsTest, ParseId) {
  // An id is ASCII decimal digits with at most one "#" directly before them, and white space may
  // surround it. Leading zeros are allowed, but the value must lie from 1 to 2^64−1, so 0 and
  // "18446744073709551616" give nullopt. Signs, separators, inner spaces and non-ASCII digits also
  // give nullopt.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"123", 123}, {"#123", 123}, {" #123 ", 123}, {"007", 7}, {"\t42\n", 42},
      {"18446744073709551615", 18446744073709551615ull},
      {"", std::nullopt}, {"   ", std::nullopt}, {"#", std::nullopt}, {"0", std::nullopt}, {"#0", std::nullopt},
      {"##1", std::nullopt}, {"# 1", std::nullopt}, {"+5", std::nullopt}, {"12a", std::nullopt},
      {"1,000", std::nullopt}, {"-1", std::nullopt}, {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt}, {"1 2", std::nullopt}, {"١٢", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_id(text), want) << '"' << text << '"';
}

TEST(UrlsTest, ParseRemote) {
  // Rewritten scp-like forms, and texts that go to the URL parser unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"git@ssh.dev.azure.com:v3/org/proj/repo", "ssh://git@ssh.dev.azure.com/v3/org/proj/repo"},
      {"  git@ssh.dev.azure.com:v3/o/p/r\n", "ssh://git@ssh.dev.azure.com/v3/o/p/r"},
      {"git@host:/abs/path", "ssh://git@host//abs/path"},
      {"https://dev.azure.com/o/p/_git/r", "https://dev.azure.com/o/p/_git/r"},
      {"ssh://git@host:22/x@y:z", "ssh://git@host:22/x@y:z"},  // holds "://": never rewritten
      {"host:path", "host:path"},                               // no user: a URL with scheme "host"
  };
  for (const auto& [text, href] : cases) {
    auto u = parse_remote(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(u->href(), href) << text;
  }
  // The part after the colon becomes the path behind one added "/".
  EXPECT_EQ(parse_remote("git@ssh.dev.azure.com:v3/org/proj/repo")->pathname(), "/v3/org/proj/repo");
  // Texts with no user, host or path, a blank in the user, or no "@" at all never become ssh URLs;
  // some of them may still parse as other URLs.
  for (const char* text : {"@host:path", "user@host:", "user@:path", "a b@host:path", "/local/path", "", "C:\\x"})
    EXPECT_FALSE(parse_remote(text) && parse_remote(text)->scheme == "ssh") << text;
  // These two hold an "@" before the colon yet fail to parse at all.
  EXPECT_FALSE(parse_remote("@host:path"));
  EXPECT_FALSE(parse_remote("a b@host:path"));
}

TEST(UrlsTest, PathSegments) {
  // Each segment is decoded on its own, so an encoded "/" stays inside its segment. "+" and
  // invalid escapes stay literal, invalid UTF-8 becomes U+FFFD, and empty segments are dropped.
  // The query and fragment are not read.
  const std::pair<const char*, Segments> cases[] = {
      {"https://h/org//My%20Project/", {"org", "My Project"}},
      {"https://h/%41/a+b", {"A", "a+b"}},
      {"https://h/%zz/%", {"%zz", "%"}},
      {"https://h/%FF", {"\xEF\xBF\xBD"}},
      {"https://h/a%2Fb?x=/y#/z", {"a/b"}},
      {"https://h", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(path_segments(*url::parse(text)), want) << text;
}

TEST(UrlsTest, AdoUrlParts) {
  struct Case {
    const char* text;
    std::optional<std::string> org;
    Segments segments;
  };
  // dev.azure.com over http, https or ssh takes the first segment as the organisation.
  // ssh.dev.azure.com needs a lower-case "v3" first segment. A single-label subdomain of
  // visualstudio.com gives the lower-cased label and drops a leading DefaultCollection in any
  // case. Other hosts, deeper subdomains and look-alike domains give nothing.
  const Case cases[] = {
      {"https://ORG@dev.azure.com/ORG/PROJECT/_git/REPO", "ORG", {"PROJECT", "_git", "REPO"}},
      {"https://dev.azure.com/ORG/PROJECT/_workitems/edit/12", "ORG", {"PROJECT", "_workitems", "edit", "12"}},
      {"ssh://git@ssh.dev.azure.com/v3/ORG/PROJECT/REPO", "ORG", {"PROJECT", "REPO"}},
      {"git@ssh.dev.azure.com:v3/ORG/PROJECT/REPO", "ORG", {"PROJECT", "REPO"}},
      {"ssh://git@SSH.DEV.AZURE.COM/v3/ORG/P/R", "ORG", {"P", "R"}},
      {"https://ORG.visualstudio.com/DefaultCollection/PROJECT/_git/REPO", "org", {"PROJECT", "_git", "REPO"}},
      {"https://Org.VisualStudio.com/defaultcollection/P", "org", {"P"}},
      {"https://ORG.visualstudio.com/PROJECT/_git/REPO", "org", {"PROJECT", "_git", "REPO"}},
      {"https://org.visualstudio.com/P/DefaultCollection", "org", {"P", "DefaultCollection"}},
      {"https://org.visualstudio.com", "org", {}},
      {"http://dev.azure.com/o/p", "o", {"p"}},
      {"ssh://dev.azure.com/o/p", "o", {"p"}},
      {"https://dev.azure.com/My%20Org/P%C3%A4", "My Org", {"Pä"}},
      {"https://dev.azure.com/", std::nullopt, {}},
      {"ssh://git@ssh.dev.azure.com/V3/o/p/r", std::nullopt, {}},
      {"ssh://git@ssh.dev.azure.com/v3", std::nullopt, {}},
      {"https://a.b.visualstudio.com/p", std::nullopt, {}},
      {"https://visualstudio.com/p", std::nullopt, {}},
      {"https://dev.azure.com.evil.example/o/p", std::nullopt, {}},
      {"https://github.com/o/p", std::nullopt, {}},
      {"https://dev.azure.com/DefaultCollection/p", "DefaultCollection", {"p"}},
      {"mailto:x@dev.azure.com", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto u = parse_remote(c.text);
    ASSERT_TRUE(u) << c.text;
    auto parts = ado_url_parts(*u);
    if (!c.org) {
      EXPECT_FALSE(parts) << c.text;
      continue;
    }
    ASSERT_TRUE(parts) << c.text;
    EXPECT_EQ(parts->org, *c.org) << c.text;
    EXPECT_EQ(parts->segments, c.segments) << c.text;
  }
}

TEST(UrlsTest, ParseWorkItemLink) {
  const std::string base = "https://dev.azure.com/ORG/";
  // A link needs a project segment before a case-sensitive "_workitems", and the project is every
  // segment before it joined with "/". "/edit/<id>" takes the id from the path, and a non-numeric
  // id there is not rescued by the query. Otherwise the first "id" query parameter is used, with
  // "#" or a leading "+" allowed, and the fragment is ignored.
  const std::pair<std::string, std::optional<WorkItemLink>> cases[] = {
      {base + "PROJECT/_workitems/edit/123", WorkItemLink{"ORG", "PROJECT", 123}},
      {base + "PROJECT/_workitems/edit/123/", WorkItemLink{"ORG", "PROJECT", 123}},
      {base + "PROJECT/_workitems/edit/123/more?id=9", WorkItemLink{"ORG", "PROJECT", 123}},
      {base + "_workitems/edit/5", std::nullopt},
      {base + "A/B/_workitems/edit/7", WorkItemLink{"ORG", "A/B", 7}},
      {base + "P/_workitems?id=42", WorkItemLink{"ORG", "P", 42}},
      {base + "P/_workitems/edit?id=42", WorkItemLink{"ORG", "P", 42}},
      {base + "P/_workitems/edit/abc?id=42", std::nullopt},
      {base + "P/_workitems?id=%2342", WorkItemLink{"ORG", "P", 42}},
      {base + "P/_workitems?id=+42", WorkItemLink{"ORG", "P", 42}},
      {base + "P/_workitems?&x=1&id=3&id=4#id=5", WorkItemLink{"ORG", "P", 3}},
      {base + "P/_workitems?ID=42", std::nullopt},
      {base + "P/_workitems?id=0", std::nullopt},
      {base + "P/_workitems", std::nullopt},
      {base + "P/_WorkItems/edit/1", std::nullopt},
      {base + "P/_workitems/edit/1/_workitems/edit/2", WorkItemLink{"ORG", "P", 1}},
      {"https://dev.azure.com/O/My%20Project/_workitems/edit/9", WorkItemLink{"O", "My Project", 9}},
      {"https://Contoso.visualstudio.com/DefaultCollection/P/_workitems/edit/8", WorkItemLink{"contoso", "P", 8}},
      {"git@ssh.dev.azure.com:v3/ORG/P/_workitems/edit/6", WorkItemLink{"ORG", "P", 6}},
      {"https://example.com/ORG/P/_workitems/edit/1", std::nullopt},
      {"not a link", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_work_item_link(text), want) << text;
}

TEST(UrlsTest, ApiHost) {
  // Only https counts. The host must be exactly dev.azure.com or end in visualstudio.com with at
  // least one label before it, and it is returned lower-cased without user or port.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://DEV.Azure.com/o/p/_git/r", "dev.azure.com"},
      {"https://user@dev.azure.com:8443/o", "dev.azure.com"},
      {"http://dev.azure.com/o", std::nullopt},
      {"https://a.b.visualstudio.com/x", "a.b.visualstudio.com"},
      {"https://Org.VisualStudio.com/", "org.visualstudio.com"},
      {"https://visualstudio.com/", std::nullopt},
      {"https://ssh.dev.azure.com/v3/o", std::nullopt},
      {"https://evildev.azure.com/o", std::nullopt},
      {"git@ssh.dev.azure.com:v3/o/p/r", std::nullopt},
      {" https://dev.azure.com/o", "dev.azure.com"},  // the URL parser drops leading blanks itself
      {"nonsense", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(api_host(text), want) << text;
}

}  // namespace
}  // namespace zelk
