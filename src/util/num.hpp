#pragma once
// Pixel arithmetic has to come out byte-exact, so the few rounding and modulo rules the
// renderers rely on live here, once.
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace velarix::num {

// Truncation toward zero, as an integer.
inline std::int64_t trunc_int(double x) { return static_cast<std::int64_t>(std::trunc(x)); }

// Nearest integer, ties to even (the default floating-point rounding mode).
inline double round_half_even(double x) { return std::nearbyint(x); }
inline std::int64_t round_int(double x) { return static_cast<std::int64_t>(std::nearbyint(x)); }

struct DivisionByZero : std::domain_error {
  DivisionByZero() : std::domain_error("modulo por cero") {}
};

// Floor modulo: the result takes the sign of the divisor.
inline double fmod_floor(double a, double b) {
  if (b == 0.0) throw DivisionByZero();
  double r = std::fmod(a, b);
  if (r != 0.0 && ((r < 0.0) != (b < 0.0))) r += b;
  return r;
}

inline std::int64_t mod_floor(std::int64_t a, std::int64_t b) {
  if (b == 0) throw DivisionByZero();
  std::int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

inline std::int64_t div_floor(std::int64_t a, std::int64_t b) {
  if (b == 0) throw DivisionByZero();
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace velarix::num
