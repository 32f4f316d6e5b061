#include "data/float_text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>

namespace oxl::data {
namespace {

// Powers of ten that doubles hold exactly: 1e0 .. 1e22.
constexpr double kFloatTextPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr char kFloatTextPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Decimal digits of n (n < 2^32) ending at `end` (at least 10 bytes after
// the start of the room); returns their start.
inline char* FloatTextDigits(std::uint32_t n, char* end) {
  char* p = end;
  while (n >= 100) {
    const std::uint32_t r = n % 100;
    n /= 100;
    p -= 2;
    std::memcpy(p, kFloatTextPairs + 2 * r, 2);
  }
  if (n >= 10) {
    p -= 2;
    std::memcpy(p, kFloatTextPairs + 2 * n, 2);
  } else {
    *--p = static_cast<char>('0' + n);
  }
  return p;
}

inline char* FloatTextFallback(char* out, float value) {
  if (std::isnan(value)) {
    std::memcpy(out, "nan", 3);
    return out + 3;
  }
  return std::to_chars(out, out + kFloatTextMax, value).ptr;
}

}  // namespace

char* PutFloatText(char* out, float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value) & 0x7fffffffu;
  const double a = std::bit_cast<float>(bits);  // |value|, exactly
  if (!(a >= static_cast<double>(1e-5f) && a < static_cast<double>(1e6f))) return FloatTextFallback(out, value);
  // The interval of reals that round to the float, as the smaller of its two
  // half-widths (exact in double: the neighbours are floats).
  const double below = std::bit_cast<float>(bits - 1), above = std::bit_cast<float>(bits + 1);
  const double half = 0.5 * std::min(a - below, above - a);
  // Decimal exponent: 10^k <= a < 10^(k+1) (k off by one only changes how
  // many digits a trial yields, never the result's correctness).
  const int e2 = static_cast<int>(bits >> 23) - 127;  // a normal float here: 2^e2 <= a < 2^(e2 + 1)
  int k = (e2 * 78913) >> 18;                          // floor(e2 * log10(2))
  if (k >= 0 ? a >= kFloatTextPow10[k + 1] : a * kFloatTextPow10[-k - 1] >= 1.0) ++k;
  // A trial with d significant digits scales by 10^p, p = d - 1 - k (0 <= p <= 22,
  // so the power is exact and the scaled value x carries a single rounding).
  // Its integer n is accepted only if n / 10^p lies inside the interval with a
  // margin far beyond the rounding errors of x and of the scaled half-width.
  const auto trial = [&](int d, std::uint64_t& n_out, int& p_out) {
    const int q = d - 1 - k;  // >= 0 here (k <= 5 and d >= 6, or the trials below stop)
    const double x = a * kFloatTextPow10[q], h = half * kFloatTextPow10[q];
    const double r = (x + 0x1p52) - 0x1p52;  // nearest integer (x < 2^52)
    n_out = static_cast<std::uint64_t>(r);
    p_out = q;
    return std::abs(r - x) <= h * (1.0 - 1e-6) - x * 1e-15;
  };
  // Trials of 6 to 9 digits side by side (a decimal that fits the interval
  // stays inside it with more digits, so the valid trials are the longest
  // ones); fewer digits only if six already fit.
  std::uint64_t ns[4];  // below 10^9 + 1 (k is exact)
  int ps[4];
  int valid = 0;
  for (int j = 0; j < 4; ++j) valid += trial(6 + j, ns[j], ps[j]) ? 1 : 0;
  if (valid == 0) return FloatTextFallback(out, value);
  std::uint64_t n = ns[4 - valid];
  int p = ps[4 - valid];
  if (valid == 4) {
    std::uint64_t n_less = 0;
    int p_less = 0;
    for (int d = 5; d >= 1 && d - 1 - k >= 0 && trial(d, n_less, p_less); --d) n = n_less, p = p_less;
  }
  // n * 10^-p as plain decimal text without trailing zeros. Pieces are
  // copied 16 bytes at a time (the room is kFloatTextMax bytes).
  char room[32];
  char* const digits_end = room + 16;
  const char* digits = FloatTextDigits(static_cast<std::uint32_t>(n), digits_end);
  int count = static_cast<int>(digits_end - digits);
  while (count > 1 && p > 0 && digits[count - 1] == '0') {
    --count;
    --p;
  }
  if (std::signbit(value)) *out++ = '-';
  const int whole = count - p;  // digits before the point
  if (whole > 0) {
    std::memcpy(out, digits, 16);
    if (p == 0) return out + count;
    out += whole;
    *out++ = '.';
    std::memcpy(out, digits + whole, 16);
    return out + p;
  }
  std::memcpy(out, "0.00000000", 10);  // -whole <= 8 zeros after the point
  out += 2 - whole;
  std::memcpy(out, digits, 16);
  return out + count;
}

}  // namespace oxl::data
