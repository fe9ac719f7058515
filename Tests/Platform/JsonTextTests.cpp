/*
 * Pins the JSON text layer in both directions: the exact bytes the writers emit, and which input
 * parse accepts. A refused write returns an empty optional with its reason in an error string,
 * whereas dumpSorted throws. A refused parse is an empty optional too, so callers must test the
 * result before using it.
 */
#include "Platform/Json/JsonText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvina::json {
namespace {

TEST(JsonTextTest, WritesCompactWithSortedKeys) {
  Json value = {{"zeta", 1}, {"alpha", {{"b", true}, {"a", nullptr}}}, {"mid", "x/y"}};
  EXPECT_EQ(dumpSorted(value), R"({"alpha":{"a":null,"b":true},"mid":"x/y","zeta":1})");
}

TEST(JsonTextTest, EscapesSlashesAndKeepsFixedOrderWhenAsked) {
  OrderedJson value;
  // The keys go in unsorted, so the expected text proves insertion order; sorted output would
  // start with id.
  value["url"] = "https://a/b";
  value["id"] = 3;
  value["list"] = {1.5, "q\"\\\n\t\x01"};
  EXPECT_EQ(write(value, {.escapeSlashes = true}).value(),
            R"({"url":"https:\/\/a\/b","id":3,"list":[1.5,"q\"\\\n\t\u0001"]})");
}

TEST(JsonTextTest, KeepsNonAsciiTextAsUtf8) {
  EXPECT_EQ(write(Json("上传 é")).value(), "\"上传 é\"");
}

TEST(JsonTextTest, RefusesWhatCannotBeWrittenFaithfully) {
  struct Case {
    const char* name;
    Json value;
    const char* reason;
  };
  // Each reason ends in the path of the offending value: /a/1 is the second element of the array
  // under a, and / is the root. A bad key is reported at the object holding it.
  const Case cases[] = {
      {"nan", Json{{"a", {1, std::nan("")}}}, "non-finite number at /a/1"},
      {"infinity", Json(std::numeric_limits<double>::infinity()), "non-finite number at /"},
      {"bad string", Json{{"s", std::string("\xC3\x28")}}, "invalid UTF-8 in string at /s"},
      {"bad key", Json{{std::string("\xFF"), 1}}, "invalid UTF-8 in key at /"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(write(c.value, {}, &error).has_value()) << c.name;
    EXPECT_EQ(error, c.reason) << c.name;
  }
  EXPECT_THROW(dumpSorted(Json(std::nan(""))), std::invalid_argument);
}

TEST(JsonTextTest, ParseReportsNoneForBrokenText) {
  EXPECT_FALSE(parse("{\"a\":").has_value());
  EXPECT_FALSE(parse("").has_value());
  EXPECT_EQ(parse(R"({"a":"b"})").value()["a"], "b");
  EXPECT_EQ(stringMember(*parse(R"({"a":"b","n":1})"), "a"), "b");
  EXPECT_EQ(stringMember(*parse(R"({"a":"b","n":1})"), "n"), std::nullopt);
  EXPECT_EQ(stringMember(Json::array(), "a"), std::nullopt);
}

TEST(JsonTextTest, ParseRefusesAnythingButWhiteSpaceAfterTheValue) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes from an embedded NUL on; a plain literal would be cut there,
  // leaving valid JSON in the second and third cases.
  const struct {
    const char* name;
    std::string text;
    bool parses;
  } cases[] = {
      {"trailing white space", "{\"id\":1} \t\r\n", true},
      {"NUL then garbage", "{\"id\":1,\"action\":\"probe\"}\0garbage"s, false},
      {"NUL alone", "{\"id\":1}\0"s, false},
      {"NUL inside a string", "{\"a\":\"x\0y\"}"s, false},
      {"escaped NUL inside a string", R"({"a":"x\u0000y"})", true},
      {"a second value", "{} {}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.parses) << c.name;
}

TEST(JsonTextTest, ParseRefusesNestingDeeperThanTheLimit) {
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(parse(nested(kMaxParseDepth)).has_value());
  EXPECT_FALSE(parse(nested(kMaxParseDepth + 1)).has_value());
  EXPECT_FALSE(parse(nested(200000)).has_value());
  // The object counts as a level as well, which puts this one past the limit.
  EXPECT_FALSE(parse(R"({"a":)" + nested(kMaxParseDepth) + "}").has_value());
  // Depth is the nesting of one value, not a count of every array and object met.
  const auto deepest = nested(kMaxParseDepth - 1);
  // Each branch just reaches the limit: the outer array adds one to kMaxParseDepth - 1, and the
  // outer array plus the object add two to kMaxParseDepth - 2.
  EXPECT_TRUE(parse("[" + deepest + "," + deepest + R"(,{"a":)" + nested(kMaxParseDepth - 2) + "}]").has_value());
}

}  // namespace
}  // namespace orvina::json
