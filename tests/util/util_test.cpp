/*
 * Pins down the exact results of small helpers for JSON values, numbers, time and log text, mostly
 * through tables of inputs and wanted outputs. The table rows are independent of each other except
 * in the RepeatFold tests, where one fold carries its counts and times from call to call, so the
 * order of the steps is part of the case. A failing row is named by the input streamed after the
 * check.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/clock.hpp"
#include "util/json_rules.hpp"
#include "util/num.hpp"

using velarix::Json;

TEST(JsonRules, EmptyValues) {
  for (const char* text : {"null", "\"\"", "0", "0.0", "false", "[]", "{}"})
    EXPECT_TRUE(velarix::is_empty(Json::parse(text))) << text;
  // Emptiness looks only at the outermost value: a list holding 0 or an object holding null counts
  // as filled, and so do the texts " " and "0".
  for (const char* text : {"\" \"", "1", "-1", "0.5", "true", "[0]", "{\"a\":null}", "\"0\""})
    EXPECT_FALSE(velarix::is_empty(Json::parse(text))) << text;
}

TEST(JsonRules, IntegerConversion) {
  struct Case {
    const char* json;
    std::int64_t want;
  } cases[] = {{"5", 5},         {"-7", -7},      {"2.9", 2},          {"-2.9", -2},  {"\" 42 \"", 42},
               {"\"-3\"", -3},   {"\"+8\"", 8},   {"1e3", 1000},       {"-0.5", 0}};
  // Numbers lose their fraction towards zero, so -2.9 gives -2, not -3. Texts may carry a sign and
  // outer spaces but must spell a whole number: 2.9 converts, while the text "4.5" throws below.
  for (const auto& c : cases) EXPECT_EQ(velarix::to_int(Json::parse(c.json)), c.want) << c.json;

  for (const char* bad : {"\"4.5\"", "\"abc\"", "\"\"", "\" \"", "null", "true", "[1]", "{}", "\"1 2\"",
                          "\"99999999999999999999\""})
    EXPECT_THROW(velarix::to_int(Json::parse(bad)), std::runtime_error) << bad;
}

TEST(JsonRules, TextFormReadsLikePythonLogs) {
  struct Case {
    Json value;
    const char* want;
  } cases[] = {
      {Json(nullptr), "None"},
      {Json(true), "True"},
      {Json(false), "False"},
      {Json(12), "12"},
      {Json(1.0), "1.0"},
      {Json(0.1), "0.1"},
      {Json(123.9), "123.9"},
      {Json(1e16), "1e+16"},
      {Json(1e-5), "1e-05"},
      {Json(0.0001), "0.0001"},
      {Json(-2.5), "-2.5"},
      {Json(1234567890123456.0), "1234567890123456.0"},
      {Json("plain text"), "plain text"},
      {Json::parse(R"({"message":"not authorized","data":{"code":4}})"),
       "{'message': 'not authorized', 'data': {'code': 4}}"},
      {Json::parse(R"(["a", 1, null, true, 2.0])"), "['a', 1, None, True, 2.0]"},
      {Json::parse(R"(["it's"])"), "[\"it's\"]"},
  };
  // A text is bare on its own but quoted inside a list or object, with double quotes once it holds
  // an apostrophe. Whole reals keep their ".0", which sets 1.0 apart from the integer 1, and
  // exponents appear at 1e16 and at 1e-05 but not yet at 0.0001.
  for (const auto& c : cases) EXPECT_EQ(velarix::text_form(c.value), c.want) << c.value.dump();
  EXPECT_EQ(velarix::real_text(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(velarix::real_text(std::nan("")), "nan");
}

TEST(Numbers, TruncRoundModDiv) {
  using namespace velarix::num;
  EXPECT_EQ(trunc_int(2.7), 2);
  EXPECT_EQ(trunc_int(-2.7), -2);
  struct R {
    double x, want;
  } rounds[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {-0.5, -0.0}, {-1.5, -2}, {2.4999, 2}, {2.5001, 3}};
  // Ties go to the even neighbour, so 0.5 gives 0 and 1.5 gives 2. The -0.0 row does not check the
  // sign, because -0.0 == 0.0.
  for (const auto& r : rounds) EXPECT_EQ(round_half_even(r.x), r.want) << r.x;

  struct M {
    double a, b, want;
  } fmods[] = {{5.5, 2, 1.5}, {-1, 256, 255}, {-0.5, 1, 0.5}, {7, -3, -2}, {6, 3, 0}};
  // The remainder takes the sign of the divisor, unlike std::fmod: 7 mod -3 is -2, since 7 = -3 *
  // -3 - 2.
  for (const auto& m : fmods) EXPECT_DOUBLE_EQ(fmod_floor(m.a, m.b), m.want) << m.a << " mod " << m.b;

  struct I {
    std::int64_t a, b, mod, div;
  } ints[] = {{7, 3, 1, 2}, {-7, 3, 2, -3}, {7, -3, -2, -3}, {-7, -3, -1, 2}, {256, 256, 0, 1}, {-1, 256, 255, -1}};
  // Quotient and remainder must fit together as a = div * b + mod: for -7 and 3 that is -3 * 3 +
  // 2.
  for (const auto& i : ints) {
    EXPECT_EQ(mod_floor(i.a, i.b), i.mod) << i.a << " mod " << i.b;
    EXPECT_EQ(div_floor(i.a, i.b), i.div) << i.a << " div " << i.b;
  }
  EXPECT_THROW(mod_floor(1, 0), DivisionByZero);
  EXPECT_THROW(div_floor(1, 0), DivisionByZero);
  EXPECT_THROW(fmod_floor(1.0, 0.0), DivisionByZero);
}

TEST(Clock, ManualClockAndMilliseconds) {
  velarix::ManualClock clock(1000.0009);
  // 1000.0009 s is 1000000.9 ms, and the part below a millisecond is dropped, not rounded up.
  EXPECT_EQ(clock.now_ms(), 1000000);
  clock.advance(0.5);
  EXPECT_EQ(clock.now_ms(), 1000500);
  EXPECT_GT(velarix::system_clock().now_ms(), 1'600'000'000'000);
}

TEST(Numbers, HelpersFailInsteadOfUndefinedBehaviour) {
  using namespace velarix::num;
  // The last value is 2^63, one above INT64_MAX and the smallest positive double that no longer
  // fits. Its negative does fit, and is INT64_MIN exactly.
  for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY), 1e19, -1e19, 9223372036854775808.0}) {
    EXPECT_THROW(trunc_int(bad), OutOfRange) << bad;
    EXPECT_THROW(round_int(bad), OutOfRange) << bad;
  }
  EXPECT_EQ(trunc_int(-9223372036854775808.0), INT64_MIN);
  EXPECT_EQ(round_int(2.5), 2);
  // The quotient here would be 2^63, which overflows, and C++ leaves even the built-in % undefined
  // for this pair. The remainder is still plainly 0, so only the division throws.
  EXPECT_EQ(mod_floor(INT64_MIN, -1), 0);
  EXPECT_THROW(div_floor(INT64_MIN, -1), OutOfRange);
  EXPECT_THROW(checked_add(INT64_MAX, 1), OutOfRange);
  EXPECT_EQ(checked_add(2, 3), 5);
  // A tiny negative value stays inside [0, 1) instead of rounding to the modulus itself.
  double r = fmod_floor(-1e-18, 1.0);
  EXPECT_GE(r, 0.0);
  EXPECT_LT(r, 1.0);
  EXPECT_LT(fmod_floor(-1e-300, 7.0), 7.0);
  // With a negative modulus the range is (-1, 0], and adding -1 to 1e-18 would round to the
  // excluded end.
  EXPECT_GT(fmod_floor(1e-18, -1.0), -1.0);
  EXPECT_THROW(fmod_floor(INFINITY, 1.0), OutOfRange);
  EXPECT_THROW(fmod_floor(1.0, std::nan("")), OutOfRange);
}

TEST(Numbers, ModuloByOneMatchesTheGeneralPath) {
  // The fast path for a modulus of 1 must give the very bits the general one gives.
  auto general = [](double a) {
    double r = std::fmod(a, 1.0);
    // std::fmod keeps the sign of a, so a negative remainder is moved up by 1. For -1e-18 that sum
    // rounds to 1.0, hence the step down to the double just below it.
    if (r != 0.0 && r < 0.0) {
      r += 1.0;
      if (r == 1.0) r = std::nextafter(1.0, 0.0);
    }
    return r;
  };
  for (double a : {0.0, -0.0, 0.25, -0.25, 3.0, -3.0, 1e-18, -1e-18, 12345.678, -12345.678, 3.0e6 + 0.1, -7.5e15,
                   4503599627370497.0, -1e300, 0.9999999999999999, -0.9999999999999999}) {
    double got = velarix::num::fmod_floor(a, 1.0), want = general(a);
    // Equality alone would let 0.0 pass for -0.0, which is what -3.0 gives here.
    EXPECT_EQ(std::signbit(got), std::signbit(want)) << a;
    EXPECT_EQ(got, want) << a;
  }
}

#include "util/log_text.hpp"

TEST(LogText, OutsideTextStaysOnOneLine) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"plain text, acentos: á", "plain text, acentos: á"},
               {"zzz\nFAKE Estado: conectado", "zzz\\nFAKE Estado: conectado"},
               {"a\r\nb\tc\x01\x7f", "a\\r\\nb\\tc\\x01\\x7f"},
               {"next\xc2\x85line", "next\\x85line"},
               {"sep\xe2\x80\xa8par\xe2\x80\xa9", "sep\\u2028par\\u2029"},
               {"bad \xff utf8", "bad \xff utf8"}};
  // Control characters and the Unicode line breaks turn into visible escapes, while accented
  // letters and the invalid byte \xff pass through unchanged.
  for (const auto& c : cases) EXPECT_EQ(velarix::one_line(c.in), c.out) << c.in;
}

TEST(LogText, LongValuesAreCutOnACharacterWithAMark) {
  const std::string mb(1 << 20, 'x');
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},  // exactly the bound: unchanged
      {"abcde", 4, "abcd... (5 bytes)"},
      {"ab\xc3\xa1z", 3, "ab... (5 bytes)"},              // a 2-byte letter across the bound stays whole
      {"ab\xc3\xa1z", 4, "ab\xc3\xa1... (5 bytes)"},       // or ends right at it
      {"a\xe2\x82\xacz", 3, "a... (5 bytes)"},              // 3-byte euro sign
      {"a\xf0\x9f\x98\x80z", 4, "a... (6 bytes)"},         // 4-byte emoji, cut after its third byte
      {"\x80\x80\x80\x80\x80\x80", 4, "\x80\x80\x80\x80... (6 bytes)"},  // no lead byte: cut where it falls
      {mb, velarix::LOG_VALUE_MAX_BYTES, std::string(velarix::LOG_VALUE_MAX_BYTES, 'x') + "... (1048576 bytes)"},
  };
  // The bound covers only the bytes kept, not the mark: "abcde" cut at 4 comes out 17 bytes long.
  // The mark reports the size before the cut.
  for (const auto& c : cases) EXPECT_EQ(velarix::cut_for_log(c.in, c.max), c.out) << c.in.substr(0, 16);
}

#include "util/repeat_fold.hpp"

TEST(RepeatFold, FirstAtOnceThenOneCountedLinePerIntervalAndAtOnceWhenTheLineChanges) {
  velarix::RepeatFold fold(5.0);
  using Lines = std::vector<std::string>;
  struct Step {
    const char* key;
    const char* line;
    double t;
    Lines out;
  } steps[] = {
      {"a", "x", 10.0, {"x"}},
      {"a", "x", 10.1, {}},
      {"b", "x", 10.2, {"x"}},  // another key is on its own
      {"a", "x", 14.9, {}},
      {"a", "x", 15.0, {"x (repetido 3 veces)"}},  // 5 s after the last line
      {"a", "x", 19.0, {}},
      {"a", "y", 19.5, {"x (repetido 1 veces)", "y"}},  // a new reason: the count held back, then it
      {"a", "y", 19.6, {}},
      {"a", "y", 3.0, {"y (repetido 2 veces)"}},  // a clock set back does not silence it
      {"a", "y", 3.1, {}},
  };
  // The count includes the line being offered: at 15.0 it covers those of 10.1, 14.9 and 15.0
  // itself. When the line changes, it covers only the ones held back, here that of 19.0.
  for (const auto& s : steps) EXPECT_EQ(fold.offer(s.key, s.line, s.t), s.out) << s.key << " " << s.line << " " << s.t;
  EXPECT_EQ(fold.end("a"), std::optional<std::string>("y (repetido 1 veces)"));
  EXPECT_EQ(fold.end("a"), std::nullopt);
  EXPECT_EQ(fold.offer("a", "y", 3.2), Lines{"y"});  // after its end a line is new again
  // Keys for which the predicate holds are kept. "b" is ended, but it had no repeats held back, so
  // no line comes out and only "a" remains.
  EXPECT_EQ(fold.end_unless([](const std::string& k) { return k == "a"; }), Lines{});
  EXPECT_EQ(fold.keys(), 1u);
}

TEST(RepeatFold, WithoutAnIntervalFoldsConsecutiveRepeatsInItsOwnWords) {
  // As a terminal tool would: a line equal to the one before is only counted.
  velarix::RepeatFold fold(std::numeric_limits<double>::infinity(), [](const std::string&, long long n) {
    return "(the line above came " + std::to_string(n) + " more times)";
  });
  using Lines = std::vector<std::string>;
  EXPECT_EQ(fold.offer("", "a", 0.0), Lines{"a"});
  // An infinite interval never runs out, so however far the time moves, the count waits for a
  // different line or for end.
  for (int i = 1; i <= 50; ++i) EXPECT_EQ(fold.offer("", "a", 1e9 * i), Lines{});
  EXPECT_EQ(fold.offer("", "b", 1e12), (Lines{"(the line above came 50 more times)", "b"}));
  EXPECT_EQ(fold.offer("", "b", 1e12), Lines{});
  EXPECT_EQ(fold.end(""), std::optional<std::string>("(the line above came 1 more times)"));
}
