#pragma once
// Pixel arithmetic has to come out byte-exact, so the few rounding and modulo rules the game
// builders and the renderers rely on live here, once. Every helper is total: an input that has
// no integer answer (not-a-number, infinity, a value past 64 bits, a division by zero, an
// overflowing quotient) throws instead of reaching undefined behaviour.
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace velarix::num {

struct DivisionByZero : std::domain_error {
  DivisionByZero() : std::domain_error("módulo por cero") {}
};

struct OutOfRange : std::domain_error {
  using std::domain_error::domain_error;
};

// 2^63 exactly: the first double that no int64 can hold.
inline constexpr double INT64_LIMIT = 9223372036854775808.0;

// An integer-valued double as int64, or an error when it is not finite or past 64 bits.
inline std::int64_t checked_int(double whole) {
  if (std::isnan(whole)) throw OutOfRange("número inválido (nan)");
  if (!(whole < INT64_LIMIT && whole >= -INT64_LIMIT)) throw OutOfRange("número fuera de rango");
  return static_cast<std::int64_t>(whole);
}

// Truncation toward zero, as an integer.
inline std::int64_t trunc_int(double x) { return checked_int(std::trunc(x)); }

// Nearest integer, ties to even (the default floating-point rounding mode).
inline double round_half_even(double x) { return std::nearbyint(x); }
inline std::int64_t round_int(double x) { return checked_int(std::nearbyint(x)); }

// Floor modulo of reals: the result takes the sign of the divisor and lies inside [0, b) for
// b > 0 and (b, 0] for b < 0. A tiny remainder of the other sign would round to b itself
// (-1e-18 mod 1.0 is 1 - 1e-18, which is 1.0 in doubles); the largest value inside the range is
// returned instead, so an index computed from it never reaches the length.
inline double fmod_floor(double a, double b) {
  if (b == 0.0) throw DivisionByZero();
  if (!std::isfinite(a) || !std::isfinite(b)) throw OutOfRange("módulo de un número no finito");
  if (b == 1.0) {
    // The commonest modulus (hues, phases). a - floor(a) is the same single rounding of the same
    // exact value as fmod plus the divisor, and much cheaper than glibc's fmod for large a; a
    // zero keeps the sign fmod gives it.
    double f = a - std::floor(a);
    if (f == 0.0) return std::copysign(0.0, a);
    return f == 1.0 ? std::nextafter(1.0, 0.0) : f;
  }
  double r = std::fmod(a, b);
  if (r != 0.0 && ((r < 0.0) != (b < 0.0))) {
    r += b;
    if (r == b) r = std::nextafter(b, 0.0);
  }
  return r;
}

// Floor modulo of integers. INT64_MIN mod -1 is 0 (the C++ remainder would overflow).
inline std::int64_t mod_floor(std::int64_t a, std::int64_t b) {
  if (b == 0) throw DivisionByZero();
  if (b == -1) return 0;
  std::int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// Floor division of integers; INT64_MIN div -1 has no int64 answer and fails.
inline std::int64_t div_floor(std::int64_t a, std::int64_t b) {
  if (b == 0) throw DivisionByZero();
  if (b == -1 && a == std::numeric_limits<std::int64_t>::min()) throw OutOfRange("división fuera de rango");
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// a + b, or an error when the sum leaves int64.
inline std::int64_t checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) throw OutOfRange("suma fuera de rango");
  return out;
}

}  // namespace velarix::num
