#include "json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zelk {
namespace {

std::string arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// What reading a JSON text tells its value takes, the copy it was read from included.
std::size_t cost_of(std::string_view text) {
  std::size_t cost = 0;
  EXPECT_TRUE(read_json(text, SIZE_MAX, cost)) << text.substr(0, 100);
  return cost;
}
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

// A lone surrogate escape reads as U+FFFD and a number beyond a double's range
// as the largest double of its sign, in every reader, keys included; what
// breaks JSON's grammar stays unreadable.
TEST(JsonTest, LoneSurrogatesAndHugeNumbersReadAsJqReadsThem) {
  const std::string fffd = "\xEF\xBF\xBD";
  const double max = std::numeric_limits<double>::max();
  struct Case {
    std::string text;
    std::optional<Json> value;
  };
  const Case cases[] = {
      {R"(["\ud800"])", Json::array({fffd})},
      {R"(["a\uDBFFb"])", Json::array({"a" + fffd + "b"})},
      {R"(["a\udc00b"])", Json::array({"a" + fffd + "b"})},
      {R"(["\ud800\ud800\udc00"])", Json::array({fffd + "\xF0\x90\x80\x80"})},
      {R"(["\udc00\ud800"])", Json::array({fffd + fffd})},
      {R"(["\ud83d\ude00"])", Json::array({"\xF0\x9F\x98\x80"})},
      {R"(["\\ud800"])", Json::array({"\\ud800"})},
      {R"(["\\\ud800"])", Json::array({"\\" + fffd})},
      {R"("\ud800")", Json(fffd)},
      {R"({"\ud800":1})", Json{{fffd, 1}}},
      {R"(["\ud800\u00e9"])", Json::array({fffd + "\xC3\xA9"})},
      {"[1e400,-1e400,1E+400,-0.5e310]", Json::array({max, -max, max, -max})},
      {"[1" + std::string(400, '0') + "]", Json::array({max})},
      {"[1.7976931348623157e308,1.7976931348623158e308,1.7976931348623159e308]", Json::array({max, max, max})},
      {"[1.8e308,0.001e312,1e308,1e-400,0e999999,-0.0e500]", Json::array({max, max, 1e308, 0.0, 0.0, -0.0})},
      {"[1e99999999999999999999999]", Json::array({max})},
      {R"({"n":1e400,"s":"\udfff"})", Json{{"n", max}, {"s", fffd}}},
      // Still not JSON.
      {"[1e400e5]", std::nullopt},
      {"[01e400]", std::nullopt},
      {"[+1e400]", std::nullopt},
      {"[1e]", std::nullopt},
      {"[.5e400]", std::nullopt},
      {R"(["\ud80"])", std::nullopt},
      {R"(["\ud800)", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json(c.text), c.value) << c.text.substr(0, 100);
    EXPECT_EQ(parse_json_line(c.text, {"n"}), c.value) << c.text.substr(0, 100);
    if (c.value) {
      EXPECT_EQ(parse_json(dump_json(*c.value)), c.value) << c.text.substr(0, 100);
    }
  }
  EXPECT_EQ(dump_json(*parse_json("[-1e400]")), "[-1.7976931348623157e+308]");
}

// A text whose value would take more than the budget is refused as too large,
// with the estimate, before anything is built; at the budget it is read. The
// estimate grows with the pieces, not with the bytes.
TEST(JsonTest, TheMemoryBudgetRefusesTextsOfTinyPieces) {
  std::string tiny = "[";
  for (int i = 0; i < 1000; ++i) tiny += i ? ",{}" : "{}";
  tiny += "]";
  const std::size_t cost = cost_of(tiny);
  EXPECT_GE(cost, 16 * tiny.size());
  auto refused = read_json(tiny, cost - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, JsonRefusal::Reason::too_large);
  EXPECT_EQ(refused.error().estimate, cost);
  auto read = read_json(tiny, cost);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 1000u);

  const std::string text = "[\"" + std::string(100000, 'x') + "\"]";
  EXPECT_LT(cost_of(text), text.size() + 512);
  EXPECT_EQ(read_json("[1,", 1000).error().reason, JsonRefusal::Reason::malformed);
  EXPECT_EQ(read_json(arrays(kMaxJsonDepth + 1), SIZE_MAX).error().reason, JsonRefusal::Reason::malformed);

  // Far past the budget: refused by the real budget, the text itself never held in a tree.
  std::string huge = "[";
  huge.reserve(3 * (kJsonMemoryBudget / 48) + 2);
  for (std::size_t i = 0; i < kJsonMemoryBudget / 48; ++i) huge += "{},";
  huge.back() = ']';
  auto too_large = read_json(huge);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().reason, JsonRefusal::Reason::too_large);
  EXPECT_FALSE(parse_json(huge));
  EXPECT_FALSE(parse_json_line(huge));
}

// Numbers beyond a double's range and lone surrogate escapes are read from a
// rewritten copy of the text, which counts in the cost. The estimating pass
// stops at the first piece it finds past the budget: what lies beyond (here a
// NUL byte, which alone makes a text unreadable) is never looked at, and the
// refusal's estimate is what the pass found, scaled up to the whole text.
TEST(JsonTest, TheEstimateCountsTheCopyAndStopsPastTheBudget) {
  const auto numbers = [](std::string_view number, int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) text.append(number).append(",");
    text.back() = ']';
    return text;
  };
  const std::string beyond = numbers("1e309", 1000);
  const std::string within = numbers("1e300", 1000);
  ASSERT_EQ(beyond.size(), within.size());
  EXPECT_GE(cost_of(beyond), cost_of(within) + beyond.size());
  const std::string lone = "[\"" + std::string(1000, 'x') + "\\udc00\"]";
  const std::string paired = "[\"" + std::string(1000, 'x') + "\\u00e9\"]";
  EXPECT_GE(cost_of(lone), cost_of(paired) + lone.size());
  // A copy that would take the cost past the budget is not begun: the pass
  // stops at the first number beyond range.
  auto no_copy = read_json(beyond, beyond.size());
  ASSERT_FALSE(no_copy);
  EXPECT_EQ(no_copy.error().reason, JsonRefusal::Reason::too_large);
  EXPECT_EQ(no_copy.error().scanned, 1u);

  std::string pieces = "[";
  for (int i = 0; i < 10000; ++i) pieces += "{},";
  pieces.back() = ']';
  const std::size_t whole = cost_of(pieces);
  std::string with_nul = pieces;
  with_nul.insert(with_nul.size() - 1, 1, '\0');
  EXPECT_EQ(read_json(with_nul, SIZE_MAX).error().reason, JsonRefusal::Reason::malformed);
  auto refused = read_json(with_nul, whole / 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, JsonRefusal::Reason::too_large);
  EXPECT_LT(refused.error().scanned, with_nul.size() / 5);
  EXPECT_GT(refused.error().estimate, whole - whole / 100);
  EXPECT_LT(refused.error().estimate, whole + whole / 100);
}

// A repeated key keeps its first place and its last value, at every level.
TEST(JsonTest, RepeatedKeysKeepTheirFirstPlaceAndLastValue) {
  struct Case {
    std::string text;
    std::string read;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"b":1,"a":2,"b":3,"c":4,"a":5,"b":6})", R"({"b":6,"a":5,"c":4})"},
      {R"({"a":[1],"a":{"x":1,"x":[2]},"z":0})", R"({"a":{"x":[2]},"z":0})"},
      {R"([{"k":1},{"k":2,"k":{}}])", R"([{"k":1},{"k":{}}])"},
      {R"({"":1,"":2})", R"({"":2})"},
  };
  for (const auto& c : cases) {
    auto value = parse_json(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(dump_json(*value), c.read) << c.text;
  }
  // Many distinct keys keep their order.
  std::string text = "{";
  for (int i = 0; i < 5000; ++i) text += (i ? ",\"" : "\"") + std::to_string((i * 7919) % 5000) + "\":" + std::to_string(i);
  text += ",\"17\":true}";
  auto many = parse_json(text);
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 5000u);
  EXPECT_EQ(many->begin().key(), "0");
  EXPECT_EQ(std::next(many->begin()).key(), "2919");
  EXPECT_EQ((*many)["17"], true);
}

TEST(JsonTest, ReleaseEmptiesEveryLevel) {
  Json value = *parse_json(R"({"a":[[1,2],{"b":[3]}],"c":"d"})");
  release_json(value);
  EXPECT_EQ(value, Json::object());
  Json array = *parse_json("[[[]],[1]]");
  release_json(array);
  EXPECT_EQ(array, Json::array());
}

}  // namespace
}  // namespace zelk
