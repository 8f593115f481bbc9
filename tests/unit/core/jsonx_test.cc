#include "core/jsonx.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace corvida::jsonx {
namespace {

struct Track {
  std::string tag;
  int64_t size = 0;
};
void to_json(nlohmann::json& j, const Track& t) { j = {{"tag", t.tag}, {"size", t.size}}; }
void from_json(const nlohmann::json& j, Track& t) {
  j.at("tag").get_to(t.tag);
  j.at("size").get_to(t.size);
}

struct Unencodable {};
void to_json(nlohmann::json&, const Unencodable&) { throw std::runtime_error("cannot encode"); }

TEST(JsonxTest, RoundTrip) {
  const std::string text = MustMarshal(Track{"en-us", 42});
  EXPECT_EQ(text, R"({"size":42,"tag":"en-us"})");
  Track back;
  MustUnmarshal(text, back);
  EXPECT_EQ(back.tag, "en-us");
  EXPECT_EQ(back.size, 42);
}

TEST(JsonxTest, InvalidUtf8IsReplacedNotFatal) {
  EXPECT_EQ(MustMarshal(nlohmann::json("a\xff" "b")), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(JsonxDeathTest, FailuresStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(MustMarshal(Unencodable{}), "jsonx\\.MustMarshal failed: cannot encode");
  Track t;
  EXPECT_DEATH(MustUnmarshal("{\"tag\":", t), "jsonx\\.MustUnmarshal failed: .*parse error");
  EXPECT_DEATH(MustUnmarshal(R"({"tag":"en","size":"big"})", t), "jsonx\\.MustUnmarshal failed: .*type");
}

}  // namespace
}  // namespace corvida::jsonx

TEST(JsonxTest, OutsideInputNestingIsBounded) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_NO_THROW(corvida::jsonx::ParseOutside(nested(corvida::jsonx::kMaxOutsideDepth)));
  EXPECT_THROW(corvida::jsonx::ParseOutside(nested(corvida::jsonx::kMaxOutsideDepth + 1)),
               nlohmann::json::parse_error);
  // A hostile frame nesting 100,000 levels is refused without recursing.
  EXPECT_THROW(corvida::jsonx::ParseOutside(std::string(100000, '[')), nlohmann::json::parse_error);
  EXPECT_THROW(corvida::jsonx::ParseOutside(R"({"a":)" + nested(70) + "}"), nlohmann::json::parse_error);
  EXPECT_EQ(corvida::jsonx::ParseOutside(R"({"a":[1,{"b":2}]})")["a"][1]["b"], 2);
  EXPECT_THROW(corvida::jsonx::ParseOutside("{"), nlohmann::json::parse_error);
}
