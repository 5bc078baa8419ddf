#include "json.hpp"

#include <gtest/gtest.h>

namespace zelk {
namespace {

std::string arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }
std::string objects(int levels) {
  std::string text;
  for (int i = 1; i < levels; ++i) text += "{\"a\":";
  text += "{}";
  text += std::string(levels - 1, '}');
  return text;
}

TEST(JsonTest, EveryReaderBoundsNestingAndRefusesNul) {
  static_assert(kMaxJsonDepth == 127);
  struct Case {
    std::string text;
    bool readable;
  };
  const std::string nul(1, '\0');
  const Case cases[] = {
      {arrays(kMaxJsonDepth), true},
      {arrays(kMaxJsonDepth + 1), false},
      {objects(kMaxJsonDepth), true},
      {objects(kMaxJsonDepth + 1), false},
      {arrays(100000), false},
      {std::string(100000, '['), false},
      {"[" + arrays(kMaxJsonDepth - 1) + ",{\"b\":" + arrays(kMaxJsonDepth - 1) + "}]", false},
      {"[" + arrays(kMaxJsonDepth - 1) + "," + arrays(kMaxJsonDepth - 1) + "]", true},
      // Brackets and escaped quotes inside strings are text, not nesting.
      {"[\"" + std::string(500, '[') + "\"]", true},
      {"[\"\\\"" + std::string(500, '{') + "\"]", true},
      {"[\"\\\\\"," + arrays(kMaxJsonDepth - 1) + "]", true},
      {"{\"a\":1}" + nul, false},
      {"{\"a\":1}" + nul + "garbage", false},
      {"[\"a" + nul + "\"]", false},
      {"[\"\\" + nul + "\"]", false},
      {nul + "{}", false},
      {" \t\r\n{} \n", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json(c.text).has_value(), c.readable) << c.text.substr(0, 300);
    EXPECT_EQ(parse_json_line(c.text).has_value(), c.readable) << c.text.substr(0, 300);
    EXPECT_EQ(parse_json_line(c.text, {"a"}).has_value(), c.readable) << c.text.substr(0, 300);
  }
}

TEST(JsonTest, LinesRefuseAByteOrderMarkAndRepeatedNamedKeys) {
  EXPECT_TRUE(parse_json("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(parse_json_line("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(parse_json_line(" \xEF\xBB\xBF{}"));

  EXPECT_FALSE(parse_json_line(R"({"a":1,"b":2,"a":3})", {"a"}));
  EXPECT_EQ(parse_json_line(R"({"a":1,"b":2,"b":3})", {"a"}), (Json{{"a", 1}, {"b", 3}}));
  EXPECT_EQ(parse_json_line(R"({"a":{"a":1,"a":2}})", {"a"}), (Json{{"a", {{"a", 2}}}}));
  EXPECT_EQ(parse_json_line(R"([{"a":1,"a":2}])", {"a"}), Json::array({Json{{"a", 2}}}));
  EXPECT_EQ(parse_json_line(R"({"a":1,"a":2})"), (Json{{"a", 2}}));
}

}  // namespace
}  // namespace zelk
