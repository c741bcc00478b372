#pragma once
// Loosely typed values for the fuzz targets: what a server or a hand-edited file could put
// where the program expects a number, a colour or a list, and the times and lengths that sit
// on the edges of double and int64 arithmetic.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "devices/ddp.hpp"
#include "util/json.hpp"

namespace velarix::fuzz {

// A double that is often one of the values arithmetic trips over.
inline double edge_double(FuzzedDataProvider& in) {
  static const double EDGES[] = {0.0,
                                 -0.0,
                                 0.5,
                                 -0.5,
                                 1.0,
                                 -1.0,
                                 1e-300,
                                 -1e-300,
                                 4.9e-324,
                                 1e15,
                                 9007199254740993.0,
                                 9.2233720368547758e18,
                                 -9.2233720368547758e18,
                                 1e300,
                                 -1e300,
                                 std::numeric_limits<double>::max(),
                                 std::numeric_limits<double>::lowest(),
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN()};
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return EDGES[in.ConsumeIntegralInRange<std::size_t>(0, std::size(EDGES) - 1)];
    case 1: return in.ConsumeFloatingPoint<double>();
    case 2: return in.ConsumeFloatingPointInRange<double>(-1e6, 1e6);
    default: return static_cast<double>(in.ConsumeIntegral<std::int32_t>()) / 20.0;
  }
}

inline std::int64_t edge_int(FuzzedDataProvider& in) {
  // A segment of DDP_MAX_LEDS LEDs is the longest one datagram carries; one more is refused.
  static const std::int64_t EDGES[] = {0, 1, -1, 2, 3, 255, 256, 65535, devices::DDP_MAX_LEDS, devices::DDP_MAX_LEDS + 1,
                                       std::numeric_limits<std::int32_t>::max(),
                                       std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::int64_t>::max(),
                                       std::numeric_limits<std::int64_t>::min()};
  if (in.ConsumeBool()) return EDGES[in.ConsumeIntegralInRange<std::size_t>(0, std::size(EDGES) - 1)];
  return in.ConsumeIntegral<std::int64_t>();
}

// A text that is often a number, a colour or a blank in disguise.
inline std::string loose_text(FuzzedDataProvider& in) {
  static const char* WORDS[] = {"", " ", "0", "1", "-1", " 42 ", "1e400", "-1e400", "inf", "-Infinity", "NaN", "nan",
                                "1.5", "0x10", "#ff0000", "##00FF00", " #a1b2c3 ", "#12345", "#1234567", "zzzzzz",
                                "GRB", "bgr", "rgbw", "\xc2\xa0" "7" "\xe2\x80\x83", "+3", "1_000"};
  if (in.ConsumeBool()) return WORDS[in.ConsumeIntegralInRange<std::size_t>(0, std::size(WORDS) - 1)];
  return in.ConsumeRandomLengthString(24);
}

// Any JSON value, objects keyed from `keys` so the code under test finds what it looks for.
inline Json loose_value(FuzzedDataProvider& in, const std::vector<std::string>& keys, int depth = 0) {
  switch (in.ConsumeIntegralInRange<int>(0, depth >= 3 ? 6 : 8)) {
    case 0: return nullptr;
    case 1: return in.ConsumeBool();
    case 2: return edge_int(in);
    case 3: return in.ConsumeIntegral<std::uint64_t>();
    case 4: {
      // JSON text cannot hold NaN or infinity; the program only ever sees what a parser made.
      double d = edge_double(in);
      return std::isfinite(d) ? Json(d) : Json(loose_text(in));
    }
    case 5:
    case 6: return loose_text(in);
    case 7: {
      Json list = Json::array();
      for (int n = in.ConsumeIntegralInRange<int>(0, 5); n > 0; --n) list.push_back(loose_value(in, keys, depth + 1));
      return list;
    }
    default: {
      Json obj = Json::object();
      for (int n = in.ConsumeIntegralInRange<int>(0, 6); n > 0 && !keys.empty(); --n)
        obj[keys[in.ConsumeIntegralInRange<std::size_t>(0, keys.size() - 1)]] = loose_value(in, keys, depth + 1);
      return obj;
    }
  }
}

// A failed invariant: reported as a crash with its reason, so libFuzzer keeps the input.
[[noreturn]] inline void fail(const std::string& why) {
  std::fprintf(stderr, "invariant broken: %s\n", why.c_str());
  std::abort();
}

// Runs one pass of an engine or the render loop as their threads do (a failed pass is dropped
// and retried on the next one) and fails when it takes longer than `limit_sec`.
template <class F>
void timed_pass(const char* who, double limit_sec, F&& pass) {
  auto start = std::chrono::steady_clock::now();
  try {
    pass();
  } catch (const std::exception&) {
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (took.count() > limit_sec) fail(std::string(who) + ": a pass slower than the bound");
}

}  // namespace velarix::fuzz
