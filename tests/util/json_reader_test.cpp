/*
 * Feeds JSON texts to read_json and checks the value that comes back or that JsonError is thrown.
 * Limits are the defaults unless a JsonLimits is passed. The depth and member limits are tried on
 * both sides of the edge, at the limit and one past it.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/json_reader.hpp"

using velarix::Json;
using velarix::JsonError;
using velarix::JsonLimits;
using velarix::read_json;

TEST(JsonReader, ReadsOrdinaryJsonKeepingKeyOrder) {
  Json v = read_json(R"({"b":1,"a":[true,null,"x"],"c":{"d":2.5}})");
  EXPECT_EQ(v.dump(), R"({"b":1,"a":[true,null,"x"],"c":{"d":2.5}})");
  EXPECT_THROW(read_json("{"), JsonError);
  EXPECT_THROW(read_json(""), JsonError);
}

TEST(JsonReader, DepthIsBoundedWithoutRecursion) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THROW(read_json(deep), JsonError);
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_NO_THROW(read_json(ok));
  // One more pair of brackets makes 129 levels, so 128 is the deepest nesting the defaults accept.
  EXPECT_THROW(read_json("[" + ok + "]"), JsonError);
  // Brackets inside texts do not count.
  EXPECT_NO_THROW(read_json("\"" + std::string(1000, '[') + "\""));
  try {
    read_json(deep);
  } catch (const JsonError& e) {
    EXPECT_STREQ(e.what(), "JSON demasiado anidado");
  }
}

TEST(JsonReader, SizeAndMemberLimits) {
  JsonLimits small;
  small.max_bytes = 10;
  EXPECT_THROW(read_json("[1,2,3,4,5,6]", small), JsonError);
  JsonLimits few;
  few.max_members = 3;
  // The limit applies to each object apart: outer and inner hold 3 members each, and their 6
  // together still pass.
  EXPECT_NO_THROW(read_json(R"({"a":1,"b":2,"c":{"x":1,"y":2,"z":3}})", few));
  EXPECT_THROW(read_json(R"({"a":1,"b":2,"c":3,"d":4})", few), JsonError);
  EXPECT_NO_THROW(read_json("[1,2,3,4,5,6,7]", few));  // lists are not objects
}

TEST(JsonReader, LoneSurrogatesReadAsReplacementCharacter) {
  // The literal is split before b, which would otherwise be read as another hex digit of \xBD.
  EXPECT_EQ(read_json(R"("a\ud800b")").get<std::string>(), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(read_json(R"("\udc00")").get<std::string>(), "\xEF\xBF\xBD");
  EXPECT_EQ(read_json(R"("\ud800\ud800")").get<std::string>(), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // A proper pair stays one character; an escaped backslash before "u" is no escape.
  EXPECT_EQ(read_json(R"("\ud83d\ude00")").get<std::string>(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(read_json(R"("\\ud800")").get<std::string>(), "\\ud800");
  EXPECT_EQ(read_json(R"({"k\ud800":1})").begin().key(), "k\xEF\xBF\xBD");
}
