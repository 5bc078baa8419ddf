/*
 * Checks the URL parser and form-encoding helpers against a table that a reference implementation
 * produced. The committed JSON is loaded, and each entry goes through parse,
 * form_urlencoded_parse, form_urlencoded_serialize or percent_encode. describe turns a parsed Url
 * into the same fields that the reference prints, and disagreements collects one readable line per
 * mismatch. When the environment allows it, another test reruns the generating script and requires
 * the committed table to equal its fresh output. The remaining tests pin down the fields of parsed
 * URLs, query appending, percent decoding and lossy UTF-8 decoding.
 */
#include "url/url.hpp"

#include "json.hpp"
#include "reference_script.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace zelk::url {
namespace {

const std::string kCasesDir = std::string(ZELK_SOURCE_DIR) + "/tests/unit/data/";

// A missing or unparsable file yields a default-constructed Json instead of failing here, and the
// test's is_object assertion reports it.
Json load_committed_table() {
  std::ifstream in(kCasesDir + "url_cases.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto table = parse_json(text.str());
  return table ? *table : Json();
}

// The URL as the reference's accessors show it.
Json describe(const Url& u) {
  const std::string port = u.port ? std::to_string(*u.port) : "";
  return Json{{"href", u.href()},
              {"origin", u.origin()},
              {"protocol", u.scheme + ":"},
              {"username", u.username},
              {"password", u.password},
              {"host", port.empty() ? u.host : u.host + ":" + port},
              {"hostname", u.host},
              {"port", port},
              {"pathname", u.pathname()},
              {"search", u.query && !u.query->empty() ? "?" + *u.query : ""},
              {"hash", u.fragment && !u.fragment->empty() ? "#" + *u.fragment : ""}};
}

// Compares the parser with every entry of a table that the reference
// implementation produced; returns one line per disagreement.
std::vector<std::string> disagreements(const Json& table) {
  std::vector<std::string> out;
  for (const auto& c : table.at("urls")) {
    std::string input = c.at("input");
    std::optional<Url> got;
    std::string where = dump_json(input);
    // The base is parsed first; if it fails, the case is reported and skipped rather than
    // compared.
    if (c.contains("base")) {
      auto base = parse(c.at("base").get<std::string>());
      if (!base) {
        out.push_back("base does not parse: " + dump_json(c.at("base")));
        continue;
      }
      got = parse(input, *base);
      where += " against " + dump_json(c.at("base"));
    } else {
      got = parse(input);
    }
    // A failed parse is compared as null, so an input the reference rejects must have a null
    // result in the table.
    Json mine = got ? describe(*got) : Json(nullptr);
    if (mine != c.at("result")) out.push_back(where + ": reference " + dump_json(c.at("result")) + " mine " + dump_json(mine));
  }
  // Pairs are compared as an array of [name, value] arrays, in order.
  for (const auto& c : table.at("searchParams")) {
    std::string input = c.at("input");
    // The URLSearchParams constructor drops one leading "?".
    Pairs pairs = form_urlencoded_parse(input.starts_with('?') ? input.substr(1) : input);
    Json mine = Json::array();
    for (const auto& [k, v] : pairs) mine.push_back(Json::array({k, v}));
    if (mine != c.at("pairs")) out.push_back("params " + dump_json(input) + ": reference " + dump_json(c.at("pairs")) + " mine " + dump_json(mine));
  }
  for (const auto& c : table.at("serialize")) {
    Pairs pairs;
    for (const auto& p : c.at("pairs")) pairs.emplace_back(p.at(0), p.at(1));
    std::string mine = form_urlencoded_serialize(pairs);
    if (mine != c.at("text")) out.push_back("serialize " + dump_json(c.at("pairs")) + ": reference " + dump_json(c.at("text")) + " mine " + mine);
  }
  // Each text is encoded with the component set and compared with the reference's encoding.
  for (const auto& c : table.at("component")) {
    std::string mine = percent_encode(c.at("text").get<std::string>(), kComponentSet);
    if (mine != c.at("encoded")) out.push_back("component " + dump_json(c.at("text")) + ": reference " + dump_json(c.at("encoded")) + " mine " + mine);
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  // Every line gets a trailing newline, so the failure message lists one disagreement per line.
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(UrlTest, AgreesWithReferenceTable) {
  Json table = load_committed_table();
  ASSERT_TRUE(table.is_object()) << "tests/unit/data/url_cases.json is missing or broken";
  // Requiring more than 100 URL cases keeps a truncated table from passing.
  ASSERT_GT(table.at("urls").size(), 100u);
  auto diffs = disagreements(table);
  EXPECT_TRUE(diffs.empty()) << joined(diffs);
}

// With node and the pinned packages there, the script is run afresh: the
// committed table must be what it prints, and the parser must agree with it.
TEST(UrlTest, AgreesWithReferenceNow) {
  auto run = testing::run_reference_script(kCasesDir + "url_cases.js");
  // A non-empty skip reason means the script can't run here, and the test is skipped rather than
  // failed.
  if (!run.skip_reason.empty()) GTEST_SKIP() << run.skip_reason;
  ASSERT_TRUE(run.spawned);
  ASSERT_EQ(run.result.exit_code, 0) << run.result.stderr_bytes;
  auto fresh = parse_json(run.result.stdout_bytes);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, load_committed_table()) << "regenerate tests/unit/data/url_cases.json";
  auto diffs = disagreements(*fresh);
  EXPECT_TRUE(diffs.empty()) << joined(diffs);
}

TEST(UrlTest, FieldsOfAParsedUrl) {
  // The special scheme lower-cases the host but keeps the username's case. The path keeps its
  // percent escapes and its trailing empty segment, and the query and fragment are stored without
  // "?" and "#".
  auto u = parse("https://User:Pw@Dev.Example.COM:8443/Org/My%20P/?a=1#top");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "User");
  EXPECT_EQ(u->password, "Pw");
  EXPECT_TRUE(u->has_credentials());
  EXPECT_EQ(u->host_kind, HostKind::domain);
  EXPECT_EQ(u->host, "dev.example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, (std::vector<std::string>{"Org", "My%20P", ""}));
  EXPECT_EQ(u->query, "a=1");
  EXPECT_EQ(u->fragment, "top");

  auto ssh = parse("ssh://git@SSH.Host/v3/o");
  ASSERT_TRUE(ssh);
  EXPECT_EQ(ssh->host_kind, HostKind::opaque);
  EXPECT_EQ(ssh->host, "SSH.Host");  // non-special hosts keep their case

  auto mail = parse("mailto:a@b");
  ASSERT_TRUE(mail);
  EXPECT_FALSE(mail->has_host());
  EXPECT_TRUE(mail->has_opaque_path);
  EXPECT_EQ(parse("file:///x")->host_kind, HostKind::empty);
  EXPECT_EQ(parse("http://[::1]/")->host_kind, HostKind::ipv6);
  EXPECT_EQ(parse("http://1.2.3.4/")->host_kind, HostKind::ipv4);
}

// New pairs are form-encoded ("$" to %24, "/" to %2F, space to "+", non-ASCII to UTF-8 escapes)
// and joined to an existing query with "&". An empty query gets no leading "&", and no pairs leave
// the URL unchanged. Existing escapes such as %7e are left alone, and the fragment stays after the
// query.
TEST(UrlTest, AppendingQueryPairsKeepsTheExistingQuery) {
  struct Case {
    std::string url;
    Pairs pairs;
    std::string href;
  };
  const Case cases[] = {
      {"https://h/o/_apis/wit/wiql", {{"$top", "1000"}, {"api-version", "7.1"}},
       "https://h/o/_apis/wit/wiql?%24top=1000&api-version=7.1"},
      {"https://h/o/x?api-version=7.1-preview.1", {}, "https://h/o/x?api-version=7.1-preview.1"},
      {"https://h/o/x?a=%7e+b", {{"ref", "refs/heads/main"}}, "https://h/o/x?a=%7e+b&ref=refs%2Fheads%2Fmain"},
      {"https://h/o/x?", {{"k", "a b"}}, "https://h/o/x?k=a+b"},
      {"https://h/o/x#f", {{"k", "ä"}}, "https://h/o/x?k=%C3%A4#f"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.url);
    ASSERT_TRUE(u) << c.url;
    append_query_pairs(*u, c.pairs);
    EXPECT_EQ(u->href(), c.href);
  }
}

TEST(UrlTest, PercentDecodingAndLossyUtf8) {
  // Invalid or short escapes pass through literally, and "+" is not turned into a space; only %2B
  // decodes to "+".
  EXPECT_EQ(percent_decode("%41%zz%4%"), "A%zz%4%");
  EXPECT_EQ(percent_decode("a+b%2B"), "a+b+");
  // Each maximal invalid subsequence gives one U+FFFD, as browsers decode.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xE2\x82x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                // overlong
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace zelk::url
