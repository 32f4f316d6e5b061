#include "data/float_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace oxl::data {
namespace {

// The plain range as float bits (positive floats order as their bits do).
constexpr std::uint32_t kFloatTextLowBits = 0x3727c5acu;   // 1e-5f
constexpr std::uint32_t kFloatTextHighBits = 0x49742400u;  // 1e6f
static_assert(std::bit_cast<std::uint32_t>(1e-5f) == kFloatTextLowBits);
static_assert(std::bit_cast<std::uint32_t>(1e6f) == kFloatTextHighBits);

constexpr std::uint64_t kFloatTextPow10[20] = {1ull,
                                               10ull,
                                               100ull,
                                               1000ull,
                                               10000ull,
                                               100000ull,
                                               1000000ull,
                                               10000000ull,
                                               100000000ull,
                                               1000000000ull,
                                               10000000000ull,
                                               100000000000ull,
                                               1000000000000ull,
                                               10000000000000ull,
                                               100000000000000ull,
                                               1000000000000000ull,
                                               10000000000000000ull,
                                               100000000000000000ull,
                                               1000000000000000000ull,
                                               10000000000000000000ull};

// For a float m / 2^k (m of 24 bits): the fewest decimals p with 10^p > 2^k,
// so that the decimal nearest to the float (at most 10^-p / 2 away) lies
// inside its interval (2^-(k+1) to either side), see PutFloatText.
constexpr std::array<std::int8_t, 64> kFloatTextStart = [] {
  std::array<std::int8_t, 64> start{};
  for (int k = 0; k < 64; ++k) {
    int p = 0;
    while (p < 19 && kFloatTextPow10[p] <= (std::uint64_t{1} << k)) ++p;
    start[static_cast<std::size_t>(k)] = static_cast<std::int8_t>(p);
  }
  return start;
}();

constexpr char kFloatTextPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The decimal n / 10^p nearest to the float m / 2^k (4 <= k <= 40), and
// whether it lies inside the float's interval with a margin.
//
// Measured in units of 1 / (2^(k+1) 10^p), the float is A = 2m 10^p, the
// decimal T = n 2^(k+1), and T - A = 2 (n 2^k - m 10^p) = +-2 diff. The
// interval reaches 10^p to either side (the float's neighbours are 2^-k
// away), or 10^p / 2 below a power of two (`boundary`: the neighbour below is
// half as far). The text is accepted only if the decimal also stays farther
// than 10^p / 2^28 from the interval's ends: a reader that parses it to the
// nearest double first (half a double step off, 2^-(k+29) at most) still
// lands strictly inside the interval and then rounds to the same float.
// Everything is exact integer arithmetic: m 10^p < 2^24 10^14 < 2^71.
struct FloatTextTrial {
  std::uint32_t n;
  bool inside;
};

inline FloatTextTrial FloatTextTry(std::uint64_t m, int k, int p, bool boundary) {
  using U128 = unsigned __int128;
  const std::uint64_t pow = kFloatTextPow10[p];
  const U128 x = static_cast<U128>(m) * pow;
  const U128 n = (x + (U128{1} << (k - 1))) >> k;
  const U128 at = n << k;
  const bool below = at < x;  // the decimal lies below the float
  const std::uint64_t diff = static_cast<std::uint64_t>(below ? x - at : at - x);  // <= 2^(k-1)
  const std::uint64_t margin = (pow >> 27) + 1;                                    // > 10^p / 2^27
  const std::uint64_t reach = below && boundary ? pow : 2 * pow;                   // twice the half-width
  return {static_cast<std::uint32_t>(n), 4 * diff + 2 * margin < reach};
}

[[gnu::noinline]] char* FloatTextFallback(char* out, float value) {
  if (std::isnan(value)) {
    std::memcpy(out, "nan", 3);
    return out + 3;
  }
  return std::to_chars(out, out + kFloatTextMax, value).ptr;
}

// The text of any float of the plain range (see PutFloatText, which takes
// the common cases itself).
[[gnu::noinline]] char* FloatTextGeneral(char* out, float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t abits = bits & 0x7fffffffu;
  // |value| = m / 2^k with a 24-bit m; 4 <= k <= 40 in the plain range.
  const std::uint64_t m = (abits & 0x7fffffu) | 0x800000u;
  const int k = 150 - static_cast<int>(abits >> 23);
  const bool boundary = (abits & 0x7fffffu) == 0;
  int p = kFloatTextStart[static_cast<std::size_t>(k)];
  FloatTextTrial t = FloatTextTry(m, k, p, boundary);
  if (t.inside) {
    // Fewer decimals while the nearest decimal still fits (one fewer fits
    // for about half of all floats, two fewer for about a twentieth).
    while (p > 0) {
      const FloatTextTrial fewer = FloatTextTry(m, k, p - 1, boundary);
      if (!fewer.inside) break;
      t = fewer;
      --p;
    }
  } else {
    // Only below a power of two (half the room on one side): one more decimal.
    for (int extra = 0; extra < 2 && !t.inside; ++extra) t = FloatTextTry(m, k, ++p, boundary);
    if (!t.inside) return FloatTextFallback(out, value);
  }
  // t.n / 10^p as plain decimal text without trailing zeros: the digits of n
  // right-aligned in `room` (n < 2^32: at most ten digits), then copied in
  // 16-byte pieces (the caller's room is kFloatTextMax bytes).
  char room[32];
  char* const digits_end = room + 16;
  char* digits = digits_end;
  std::uint32_t n = t.n;
  while (n >= 100) {
    const std::uint32_t r = n % 100;
    n /= 100;
    digits -= 2;
    std::memcpy(digits, kFloatTextPairs + 2 * r, 2);
  }
  if (n >= 10) {
    digits -= 2;
    std::memcpy(digits, kFloatTextPairs + 2 * n, 2);
  } else {
    *--digits = static_cast<char>('0' + n);
  }
  int count = static_cast<int>(digits_end - digits);
  while (p > 0 && digits[count - 1] == '0') --count, --p;  // (rare: the shortest decimal was not the nearest)
  if (bits >> 31) *out++ = '-';
  const int whole = count - p;  // digits before the point
  if (whole > 0) {
    std::memcpy(out, digits, 16);
    if (p == 0) return out + count;
    out += whole;
    *out++ = '.';
    std::memcpy(out, digits + whole, 16);
    return out + p;
  }
  // Below 1: "0." and -whole zeros (at most 4: n >= 10^(p-5) as |value| >= 1e-5).
  std::memcpy(out, "0.000000000", 11);
  out += 2 - whole;
  std::memcpy(out, digits, 16);
  return out + count;
}

// For the trials in 64 bits below (not below a power of two): the nearest
// decimal with p decimals fits when |m 10^p - n 2^k| < kFloatTextReach[p],
// the condition of FloatTextTry (4 diff + 2 margin < 2 10^p) solved for diff;
// with no decimals, the float's own value (an integer: diff 0) fits too.
constexpr std::array<std::uint64_t, 13> kFloatTextReach = [] {
  std::array<std::uint64_t, 13> reach{};
  for (int p = 0; p < 13; ++p) {
    const std::uint64_t pow = kFloatTextPow10[p], margin = (pow >> 27) + 1;
    reach[static_cast<std::size_t>(p)] = std::max<std::uint64_t>(1, (2 * pow - 2 * margin + 3) / 4);
  }
  return reach;
}();

// The number of decimal digits of n.
constexpr std::uint8_t kFloatTextDigitGuess[33] = {1, 1, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 4, 5, 5,
                                                   5, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10};
[[gnu::always_inline]] inline int FloatTextDigitCount(std::uint32_t n) {
  // From the bit length: the count, or one more (n >= 10^guess).
  const int guess = kFloatTextDigitGuess[32 - std::countl_zero(n | 1u)];
  return guess + (guess < 10 && n >= kFloatTextPow10[guess]);
}

constexpr std::uint64_t kFloatTextZeros = 0x3030303030303030u;  // "00000000"

// The eight decimal digits of n < 10^8 as bytes 0..9 (the first digit in
// the lowest byte), by splitting into halves, quarters and digits with
// multiplications in all lanes at once.
[[gnu::always_inline]] inline std::uint64_t FloatTextEightDigits(std::uint32_t n) {
  const std::uint64_t halves = (n / 10000u) | (std::uint64_t{n % 10000u} << 32);
  const std::uint64_t hundreds_high = ((halves * 10486u) >> 20) & ((std::uint64_t{0x7f} << 32) | 0x7f);  // / 100
  const std::uint64_t quarters = ((halves - 100u * hundreds_high) << 16) + hundreds_high;
  std::uint64_t tens = ((quarters * 103u) >> 10) & ((std::uint64_t{0xf} << 48) | (std::uint64_t{0xf} << 32) |
                                                    (std::uint64_t{0xf} << 16) | 0xf);  // / 10
  tens += (quarters - 10u * tens) << 8;
  return tens;
}

// The text of n / 10^p (n < 2^24 10: at most nine digits, no trailing zero
// after the point), "-" first if `negative`, from `text`: the last eight
// digits of n as characters, the first in the lowest byte. Built in
// registers and stored in overlapping pieces.
[[gnu::always_inline]] inline char* FloatTextCompose(char* out, std::uint32_t negative, std::uint32_t n, int p,
                                                     std::uint64_t text) {
  *out = '-';
  out += negative;
  const std::uint32_t lead = n >= 100000000u;  // the ninth digit from the right: 0 or 1
  const int count = FloatTextDigitCount(n);
  if (count > p) {  // digits before the point
    int whole = count - p;
    int shown = count;
    if (count == 9) {
      *out++ = static_cast<char>('0' + lead);
      --whole, shown = 8;
    } else {
      text >>= 8 * (8 - count);
    }
    // The digits, then the point after the whole ones and the decimals after
    // it (with p = 0 both land past the end and are left there).
    std::memcpy(out, &text, 8);
    out[whole] = '.';
    const std::uint64_t decimals = text >> (8 * whole);  // whole <= 6
    std::memcpy(out + whole + 1, &decimals, 8);
    return out + shown + (p > 0);
  }
  std::memcpy(out, "0.", 2);  // below 1: p decimals with leading zeros
  out += 2;
  if (p <= 8) {
    text >>= 8 * (8 - p);
    std::memcpy(out, &text, 8);
    return out + p;
  }
  const std::uint64_t head = (FloatTextEightDigits(lead) + kFloatTextZeros) >> (8 * (16 - p));  // p <= 11
  std::memcpy(out, &head, 8);
  std::memcpy(out + (p - 8), &text, 8);
  return out + p;
}

// The text of any float: the common cases here (inlined into the loops
// below), the rest through the functions above.
[[gnu::always_inline]] inline char* FloatTextPut(char* out, float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t abits = bits & 0x7fffffffu;
  if (abits - kFloatTextLowBits >= kFloatTextHighBits - kFloatTextLowBits) return FloatTextFallback(out, value);
  // |value| = m / 2^k with a 24-bit m; 4 <= k <= 40 in the plain range.
  const std::uint64_t m = (abits & 0x7fffffu) | 0x800000u;
  const int k = 150 - static_cast<int>(abits >> 23);
  const bool boundary = (abits & 0x7fffffu) == 0;
  if (k > 36) return FloatTextGeneral(out, value);  // below 2^-13: decimals beyond 64-bit trials
  // The nearest decimals with p0, p0 - 1 and p0 - 2 decimals side by side
  // (p0 >= 2 here); the one with the fewest that fits is the text. p0 fits
  // for every float that is not a power of two (10^p0 > 1.16 2^k: the
  // nearest is at most 2^k / 2 away, the room 10^p0 minus a margin far below
  // 0.16 2^k); p0 - 1 fits for about half of all floats, p0 - 2 for about a
  // twentieth (then fewer are tried too). In 64 bits: m 10^p0 < 2^24 10^11.
  if (boundary) [[unlikely]] return FloatTextGeneral(out, value);
  const int p0 = kFloatTextStart[static_cast<std::size_t>(k)];
  const std::uint64_t half = std::uint64_t{1} << (k - 1);
  const std::uint64_t x2 = m * kFloatTextPow10[p0 - 2], x1 = 10 * x2, x0 = 10 * x1;
  const std::uint64_t n2 = (x2 + half) >> k, n1 = (x1 + half) >> k, n0 = (x0 + half) >> k;
  // |x - n 2^k| < reach, as one unsigned comparison.
  const auto fits = [k](std::uint64_t x, std::uint64_t n, int p) {
    const std::uint64_t reach = kFloatTextReach[static_cast<std::size_t>(p)];
    return x - (n << k) + (reach - 1) < 2 * reach - 1;
  };
  int p;
  std::uint32_t n;
  if (fits(x2, n2, p0 - 2)) [[unlikely]] {
    p = p0 - 2, n = static_cast<std::uint32_t>(n2);
    for (std::uint64_t x = x2 / 10; p > 0; x /= 10) {  // (x2 is a multiple of 10^(p0-2))
      const std::uint64_t fewer = (x + half) >> k;
      if (!fits(x, fewer, p - 1)) break;
      n = static_cast<std::uint32_t>(fewer), --p;
    }
  } else {
    const bool one_fewer = fits(x1, n1, p0 - 1);  // a coin toss: chosen by a mask, not a branch
    p = p0 - one_fewer;
    n = static_cast<std::uint32_t>(n0 ^ ((n0 ^ n1) & (0 - static_cast<std::uint64_t>(one_fewer))));
  }
  if (p > 0 && n % 10 == 0) [[unlikely]] {  // (the shortest decimal was not the nearest) no trailing zeros
    do n /= 10, --p;
    while (p > 0 && n % 10 == 0);
  }
  return FloatTextCompose(out, bits >> 31, n, p, FloatTextEightDigits(n % 100000000u) + kFloatTextZeros);
}

#if defined(__x86_64__)
// The first decimals tried for a float m / 2^k: kFloatTextStart[k], which
// for the k of the common case (4..36) is floor(k log10 2) + 1.
constexpr bool FloatTextStartFormulaHolds() {
  for (int k = 4; k <= 36; ++k)
    if (((k * 1233) >> 12) + 1 != kFloatTextStart[static_cast<std::size_t>(k)]) return false;
  return true;
}
static_assert(FloatTextStartFormulaHolds());

// The decimals of four floats worked out at once (AVX2): the common case of
// FloatTextPut, with its integer arithmetic in 64-bit lanes (a float of any
// other case is left to FloatTextPut); FloatTextCompose writes the texts.
struct FloatTextLanes {
  alignas(32) std::uint64_t text[4];  // the last eight digits of n as characters, the first in the lowest byte
  alignas(32) std::uint32_t n_p[8];   // n and p of each float
  int common;                         // a bit per float of the common case
};

// Whether |x - n 2^k| < reach in each lane, as in FloatTextPut: one
// unsigned comparison (signed, after flipping the top bits).
__attribute__((target("avx2"), always_inline)) inline __m256i FloatTextFitsAvx2(__m256i x, __m256i n, __m256i k,
                                                                                 __m256i reach) {
  const __m256i one = _mm256_set1_epi64x(1);
  const __m256i sign = _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ull));
  const __m256i d = _mm256_add_epi64(_mm256_sub_epi64(x, _mm256_sllv_epi64(n, k)), _mm256_sub_epi64(reach, one));
  const __m256i limit = _mm256_sub_epi64(_mm256_add_epi64(reach, reach), one);
  return _mm256_cmpgt_epi64(_mm256_xor_si256(limit, sign), _mm256_xor_si256(d, sign));
}

// The reach of kFloatTextReach for the power of ten in each lane (up to
// 10^10): max(1, (2 pow - 2 margin + 3) / 4) with margin = pow / 2^27 + 1.
__attribute__((target("avx2"), always_inline)) inline __m256i FloatTextReachAvx2(__m256i pow) {
  const __m256i one = _mm256_set1_epi64x(1);
  const __m256i margins = _mm256_srli_epi64(pow, 27);
  const __m256i twice = _mm256_sub_epi64(_mm256_add_epi64(pow, pow), _mm256_add_epi64(margins, margins));
  const __m256i reach = _mm256_srli_epi64(_mm256_add_epi64(twice, one), 2);
  return _mm256_or_si256(reach, _mm256_and_si256(_mm256_cmpeq_epi64(reach, _mm256_setzero_si256()), one));
}

__attribute__((target("avx2"))) inline void FloatTextLanesAvx2(const float* values, int used, FloatTextLanes& lanes) {
  const __m256i one = _mm256_set1_epi64x(1);
  // Only the values asked for are read (no read past the caller's array).
  const __m128i wanted = _mm_cmpgt_epi32(_mm_set1_epi32(used), _mm_setr_epi32(0, 1, 2, 3));
  const __m256i bits = _mm256_cvtepu32_epi64(_mm_castps_si128(_mm_maskload_ps(values, wanted)));
  const __m256i abits = _mm256_and_si256(bits, _mm256_set1_epi64x(0x7fffffff));
  const __m256i fraction = _mm256_and_si256(abits, _mm256_set1_epi64x(0x7fffff));
  const __m256i m = _mm256_or_si256(fraction, _mm256_set1_epi64x(0x800000));
  const __m256i k = _mm256_sub_epi64(_mm256_set1_epi64x(150), _mm256_srli_epi64(abits, 23));
  // The common case: in the plain range, k <= 36 and not a power of two.
  __m256i common = _mm256_and_si256(_mm256_cmpgt_epi64(abits, _mm256_set1_epi64x(kFloatTextLowBits - 1)),
                                    _mm256_cmpgt_epi64(_mm256_set1_epi64x(kFloatTextHighBits), abits));
  common = _mm256_andnot_si256(_mm256_cmpgt_epi64(k, _mm256_set1_epi64x(36)), common);
  common = _mm256_andnot_si256(_mm256_cmpeq_epi64(fraction, _mm256_setzero_si256()), common);
  // p0 - 2 (0..9 in the common case; kept inside the tables for the others),
  // and 10^(p0-2) < 2^30 from two tables of 32-bit powers (low half of each lane).
  const __m256i k_used = _mm256_max_epi32(_mm256_min_epi32(k, _mm256_set1_epi64x(36)), _mm256_set1_epi64x(4));
  const __m256i p2 = _mm256_sub_epi64(_mm256_srli_epi64(_mm256_mul_epu32(k_used, _mm256_set1_epi64x(1233)), 12), one);
  const __m256i low_powers = _mm256_setr_epi32(1, 10, 100, 1000, 10000, 100000, 1000000, 10000000);
  const __m256i high_powers = _mm256_setr_epi32(100000000, 1000000000, 0, 0, 0, 0, 0, 0);
  const __m256i pow2 = _mm256_and_si256(
      _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(low_powers, p2), _mm256_permutevar8x32_epi32(high_powers, p2),
                         _mm256_cmpgt_epi64(p2, _mm256_set1_epi64x(7))),
      _mm256_set1_epi64x(0xffffffff));
  const __m256i pow1 = _mm256_add_epi64(_mm256_slli_epi64(pow2, 3), _mm256_slli_epi64(pow2, 1));
  // The nearest decimals with p0 - 2, p0 - 1 and p0 decimals.
  const __m256i x2 = _mm256_mul_epu32(m, pow2);  // m < 2^24, 10^(p0-2) < 2^30
  const __m256i x1 = _mm256_add_epi64(_mm256_slli_epi64(x2, 3), _mm256_slli_epi64(x2, 1));
  const __m256i x0 = _mm256_add_epi64(_mm256_slli_epi64(x1, 3), _mm256_slli_epi64(x1, 1));
  const __m256i half = _mm256_sllv_epi64(one, _mm256_sub_epi64(k, one));
  const __m256i n2 = _mm256_srlv_epi64(_mm256_add_epi64(x2, half), k);
  const __m256i n1 = _mm256_srlv_epi64(_mm256_add_epi64(x1, half), k);
  const __m256i n0 = _mm256_srlv_epi64(_mm256_add_epi64(x0, half), k);
  // (Two fewer decimals fit: rare, left to FloatTextPut.)
  common = _mm256_andnot_si256(FloatTextFitsAvx2(x2, n2, k, FloatTextReachAvx2(pow2)), common);
  const __m256i one_fewer = FloatTextFitsAvx2(x1, n1, k, FloatTextReachAvx2(pow1));
  const __m256i n = _mm256_blendv_epi8(n0, n1, one_fewer);  // n < 2^28
  const __m256i p = _mm256_add_epi64(_mm256_add_epi64(p2, _mm256_set1_epi64x(2)), one_fewer);
  // A trailing zero (rare) is left to FloatTextPut too.
  const __m256i tenth = _mm256_srli_epi64(_mm256_mul_epu32(n, _mm256_set1_epi64x(0xCCCCCCCD)), 35);
  const __m256i last_digit = _mm256_sub_epi64(n, _mm256_mul_epu32(tenth, _mm256_set1_epi64x(10)));
  common = _mm256_andnot_si256(_mm256_cmpeq_epi64(last_digit, _mm256_setzero_si256()), common);
  // The last eight digits: halves of four, quarters of two, digits, in
  // 16-bit words (as FloatTextEightDigits does in one register).
  const __m256i lead = _mm256_and_si256(_mm256_cmpgt_epi64(n, _mm256_set1_epi64x(99999999)), one);
  const __m256i last = _mm256_sub_epi64(n, _mm256_mul_epu32(lead, _mm256_set1_epi64x(100000000)));
  const __m256i high4 = _mm256_srli_epi64(_mm256_mul_epu32(last, _mm256_set1_epi64x(0xD1B71759)), 45);
  const __m256i low4 = _mm256_sub_epi64(last, _mm256_mul_epu32(high4, _mm256_set1_epi64x(10000)));
  __m256i words = _mm256_or_si256(high4, _mm256_slli_epi64(low4, 32));  // 32-bit: high4, low4
  words = _mm256_or_si256(words, _mm256_slli_epi32(words, 16));        // 16-bit: high4, high4, low4, low4
  const __m256i hundreds = _mm256_srli_epi16(_mm256_mulhi_epu16(words, _mm256_set1_epi16(5243)), 3);
  const __m256i rest = _mm256_sub_epi16(words, _mm256_mullo_epi16(hundreds, _mm256_set1_epi16(100)));
  const __m256i pairs = _mm256_blend_epi16(hundreds, rest, 0xAA);  // two digits a word, first first
  const __m256i tens = _mm256_mulhi_epu16(pairs, _mm256_set1_epi16(6554));
  const __m256i units = _mm256_sub_epi16(pairs, _mm256_mullo_epi16(tens, _mm256_set1_epi16(10)));
  const __m256i digits = _mm256_add_epi8(_mm256_or_si256(tens, _mm256_slli_epi16(units, 8)), _mm256_set1_epi8('0'));
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes.text), digits);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes.n_p), _mm256_or_si256(n, _mm256_slli_epi64(p, 32)));
  lanes.common = _mm256_movemask_pd(_mm256_castsi256_pd(common)) & ((1 << used) - 1);
}

// FloatTextBatch::Make with AVX2.
__attribute__((target("avx2"))) void FloatTextsMakeAvx2(const float* values, int count, char (*slots)[kFloatTextMax],
                                                         std::uint8_t* lengths) {
  FloatTextLanes lanes;
  for (int i = 0; i < count; i += 4) {
    const int used = std::min(4, count - i);
    FloatTextLanesAvx2(values + i, used, lanes);
    for (int j = 0; j < used; ++j) {
      char* const slot = slots[i + j];
      char* end;
      if (lanes.common >> j & 1) [[likely]] {
        const std::uint32_t negative = std::bit_cast<std::uint32_t>(values[i + j]) >> 31;
        end = FloatTextCompose(slot, negative, lanes.n_p[2 * j], static_cast<int>(lanes.n_p[2 * j + 1]), lanes.text[j]);
      } else {
        end = FloatTextPut(slot, values[i + j]);
      }
      lengths[i + j] = static_cast<std::uint8_t>(end - slot);
    }
  }
}

#endif

}  // namespace

char* PutFloatText(char* out, float value) { return FloatTextPut(out, value); }

void FloatTextBatch::Make(const float* values, int count) {
#if defined(__x86_64__)
  if (core::CpuHasAvx2()) return FloatTextsMakeAvx2(values, count, slots_, lengths_);
#endif
  for (int i = 0; i < count; ++i) lengths_[i] = static_cast<std::uint8_t>(FloatTextPut(slots_[i], values[i]) - slots_[i]);
}

char* PutFloatTexts(char* out, const float* values, int count) {
  FloatTextBatch batch;
  for (int first = 0; first < count; first += FloatTextBatch::kCapacity) {
    const int made = std::min(FloatTextBatch::kCapacity, count - first);
    batch.Make(values + first, made);
    for (int i = 0; i < made; ++i) out = batch.Put(out, i), *out++ = ' ';
  }
  return out;
}

char* PutUnsignedText(char* out, std::uint32_t value) {
  const int count = FloatTextDigitCount(value);
  if (count > 8) {  // one or two digits first
    const std::uint32_t lead = value / 100000000u;
    value -= lead * 100000000u;
    std::memcpy(out, kFloatTextPairs + 2 * lead + (lead < 10), 2);
    out += count - 8;
  }
  const std::uint64_t text = (FloatTextEightDigits(value) + kFloatTextZeros) >> (8 * (8 - std::min(count, 8)));
  std::memcpy(out, &text, 8);
  return out + std::min(count, 8);
}

}  // namespace oxl::data
