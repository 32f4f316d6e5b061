// Decimal text of floats in point files: exact round trip, near-shortest.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "data/float_text.h"

namespace {

using oxl::data::kFloatTextMax;
using oxl::data::PutFloatText;
using oxl::data::PutFloatTexts;
using oxl::data::PutUnsignedText;

std::string Text(float v) {
  char buffer[kFloatTextMax];
  return std::string(buffer, PutFloatText(buffer, v));
}

std::string Shortest(float v) {
  char buffer[kFloatTextMax];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
}

// Significant digits of a decimal text (sign, point, exponent, leading and
// trailing zeros left out).
int SignificantDigits(std::string_view text) {
  int count = 0, first = -1, last = -1;
  for (char c : text) {
    if (c == 'e' || c == 'E') break;
    if (c < '0' || c > '9') continue;
    if (c != '0') {
      if (first < 0) first = count;
      last = count;
    }
    ++count;
  }
  return first < 0 ? 1 : last - first + 1;
}

// Whether the shortest text of v is exactly half-way to a neighbouring float.
bool OnEdge(float v) {
  const double shortest = std::strtod(Shortest(v).c_str(), nullptr), a = v;
  const double below = std::nextafter(v, -std::numeric_limits<float>::infinity());
  const double above = std::nextafter(v, std::numeric_limits<float>::infinity());
  return shortest == 0.5 * (a + below) || shortest == 0.5 * (a + above);
}

// The text reads back as `v` both directly as a float and through a double
// (as readers that parse doubles and store floats do); inside 1e-5 .. 1e6 it
// is a plain decimal; it has at most one digit more than the shortest text
// unless that lies exactly half-way between two floats.
void ExpectExact(float v) {
  const std::string text = Text(v);
  SCOPED_TRACE("value bits " + std::to_string(std::bit_cast<std::uint32_t>(v)) + " written as \"" + text + "\"");
  float back = 0.0f;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
  ASSERT_EQ(ec, std::errc());
  ASSERT_EQ(end, text.data() + text.size());
  const float via_double = static_cast<float>(std::strtod(text.c_str(), nullptr));
  if (std::isnan(v)) {
    EXPECT_EQ(text, "nan");
    EXPECT_TRUE(std::isnan(back));
    return;
  }
  EXPECT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(v));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(via_double), std::bit_cast<std::uint32_t>(v));
  const float a = std::abs(v);
  if (a >= 1e-5f && a < 1e6f) {
    EXPECT_EQ(text.find_first_not_of("-0123456789."), std::string::npos);
    if (!OnEdge(v)) {
      EXPECT_LE(SignificantDigits(text), SignificantDigits(Shortest(v)) + 1) << "shortest: " << Shortest(v);
    }
  }
}

TEST(FloatText, EdgeValuesReadBackExactly) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float values[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.1f, -0.1f, 0.3f, 2.5f, 10.0f, 100.0f, 123.456f, -654.321f,
                          999.99994f, 1000.0f, 1e-5f, 9.99999e-6f, 1.00001e-5f, 1e16f, 9.99999e15f, 1.5e16f,
                          16777216.0f, 16777218.0f, 0x1p-10f, 0x1p20f, 0x1.fffffep19f, 0.99999994f, 1.0000001f,
                          std::numeric_limits<float>::max(), std::numeric_limits<float>::min(),
                          std::numeric_limits<float>::denorm_min(), kInf, -kInf,
                          std::numeric_limits<float>::quiet_NaN(), 3.4028e30f, 1234567.9f, 0.00012345678f};
  for (float v : values) ExpectExact(v);
  EXPECT_EQ(Text(0.5f), "0.5");
  EXPECT_EQ(Text(-2.0f), "-2");
  EXPECT_EQ(Text(100.0f), "100");
  EXPECT_EQ(Text(0.001f), "0.001");
  EXPECT_EQ(Text(123.456f), "123.456");
  EXPECT_EQ(Text(kInf), Shortest(kInf));
  EXPECT_EQ(Text(-0.0f), "-0");
}

// Random bit patterns over the whole range, and runs of neighbouring floats
// around the values point maps hold (millimetres, unit normals, metres).
TEST(FloatText, EveryValueOfLargeSamplesReadsBackExactly) {
  std::mt19937 random(20261217u);
  int longer = 0, count = 0;
  const auto check = [&](float v) {
    ExpectExact(v);
    const float a = std::abs(v);
    if (a >= 1e-5f && a < 1e6f && std::isfinite(v)) {
      ++count;
      longer += SignificantDigits(Text(v)) > SignificantDigits(Shortest(v));
    }
  };
  for (int i = 0; i < 300000 && !testing::Test::HasFailure(); ++i) check(std::bit_cast<float>(static_cast<std::uint32_t>(random())));
  for (float centre : {0.0f, 0.001f, 0.5f, 1.0f, 0.7071068f, 12.5f, 650.0f, 1000.0f, 2047.5f, 0.65f, 8192.0f}) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(centre) - 20000;
    for (int i = 0; i < 40000 && !testing::Test::HasFailure(); ++i, ++bits) check(std::bit_cast<float>(bits));
  }
  std::uniform_real_distribution<double> mm(-3000.0, 3000.0);
  for (int i = 0; i < 300000 && !testing::Test::HasFailure(); ++i) check(static_cast<float>(mm(random)));
  // A digit more than the shortest text only where the decimal lies close to
  // the edge of the float's interval: rare.
  EXPECT_LT(longer, count / 100) << longer << " of " << count << " values took a digit more than the shortest";
}

// What the text of a float must be, checked without the cost of the test
// macros (for millions of values): reads back exactly as a float and
// through a double; inside 1e-5 .. 1e6 a plain decimal in its one canonical
// spelling (no leading zero but the one before the point of values below 1,
// no trailing zero after the point, no point without decimals) and no longer
// than the shortest text plus one digit. Empty when all holds, else why not.
std::string Fault(float v) {
  char buffer[kFloatTextMax + 16];
  char* const end = PutFloatText(buffer, v);
  *end = '\0';
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  if (std::isnan(v)) return text == "nan" ? "" : "NaN not written as nan";
  float back = 0.0f;
  const auto [stop, ec] = std::from_chars(buffer, end, back);
  if (ec != std::errc() || stop != end) return "not a number to from_chars";
  if (std::bit_cast<std::uint32_t>(back) != std::bit_cast<std::uint32_t>(v)) return "reads back as another float";
  if (std::bit_cast<std::uint32_t>(static_cast<float>(std::strtod(buffer, nullptr))) != std::bit_cast<std::uint32_t>(v))
    return "reads back as another float through a double";
  const float a = std::abs(v);
  if (!(a >= 1e-5f && a < 1e6f)) return "";
  if (text.find_first_not_of("-0123456789.") != std::string_view::npos) return "not a plain decimal";
  const std::string_view digits = text.substr(text.front() == '-' ? 1 : 0);
  const std::size_t point = digits.find('.');
  if (digits.size() > 1 && digits[0] == '0' && point != 1) return "a leading zero";
  if (point != std::string_view::npos && (point + 1 == digits.size() || digits.back() == '0'))
    return "a trailing zero or point";
  char shortest[kFloatTextMax];
  const std::string_view short_text(shortest, static_cast<std::size_t>(
                                                  std::to_chars(shortest, shortest + sizeof shortest, v).ptr - shortest));
  if (SignificantDigits(text) > SignificantDigits(short_text) + 1 && !OnEdge(v))
    return "two digits longer than " + std::string(short_text);
  return "";
}

// Checks floats by bit pattern in [first, last) with a step; stops at the
// first few faults and names them.
// (The sign only puts a minus in front: both signs of sampled values, the
// positive ones of whole ranges.)
void ExpectNoFaults(std::uint32_t first, std::uint32_t last, std::uint32_t step = 1) {
  int faults = 0;
  for (std::uint64_t bits = first; bits < last && faults < 5; bits += step) {
    const float value = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    for (float v : {value, bits % 7 == 0 ? -value : value}) {
      const std::string fault = Fault(v);
      if (fault.empty()) continue;
      char text[kFloatTextMax];
      ADD_FAILURE() << "value bits " << std::bit_cast<std::uint32_t>(v) << " written as \""
                    << std::string(text, PutFloatText(text, v)) << "\": " << fault;
      ++faults;
    }
  }
}

std::uint32_t Bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Every float of the first eighth of a binade of millimetres (512 .. 576)
// and of unit normals (0.5 .. 0.5625); in every binade of the plain range
// the first and last 4096 floats (powers of two, where the room below is
// half) and every 509th float in between; every power of two of the whole
// float range with its neighbours.
TEST(FloatText, EveryFloatOfSampledBinadesIsExactAndCanonical) {
  ExpectNoFaults(Bits(512.0f), Bits(576.0f));
  ExpectNoFaults(Bits(0.5f), Bits(0.5625f));
  for (int e = -17; e <= 20; ++e) {
    const std::uint32_t start = Bits(std::ldexp(1.0f, e)), end = Bits(std::ldexp(1.0f, e + 1));
    ExpectNoFaults(start, start + 4096);
    ExpectNoFaults(start + 4096, end - 4096, 509);
    ExpectNoFaults(end - 4096, end);
  }
  for (int e = -149; e <= 127; ++e) {
    const std::uint32_t power = Bits(std::ldexp(1.0f, e));
    ExpectNoFaults(power - std::min<std::uint32_t>(power, 3), power + 4);
  }
  ExpectNoFaults(Bits(1e-5f) - 1000, Bits(1e-5f) + 1000);  // the ends of the plain range
  ExpectNoFaults(Bits(1e6f) - 1000, Bits(1e6f) + 1000);
  ExpectNoFaults(Bits(std::numeric_limits<float>::max()) - 10, Bits(std::numeric_limits<float>::infinity()) + 1);
}

// Decimal texts that read back to floats near what they say: the texts a
// point file holds after a round trip through a reader (the nearest float
// to "650.1" and so on), whose shortest form is the short text itself.
TEST(FloatText, ShortDecimalsComeBackAsWritten) {
  std::mt19937 random(77u);
  std::uniform_int_distribution<int> digits(1, 7), places(0, 6);
  for (int i = 0; i < 200000; ++i) {
    const int d = digits(random), p = std::min(places(random), d);
    const std::int64_t n = std::uniform_int_distribution<std::int64_t>(1, static_cast<std::int64_t>(std::pow(10, d)) - 1)(random);
    const std::string source = std::to_string(n / static_cast<std::int64_t>(std::pow(10, p))) +
                               (p ? "." + std::to_string(n % static_cast<std::int64_t>(std::pow(10, p)) + static_cast<std::int64_t>(std::pow(10, p))).substr(1) : "");
    float v = 0.0f;
    std::from_chars(source.data(), source.data() + source.size(), v);
    if (!(std::abs(v) >= 1e-5f && std::abs(v) < 1e6f)) continue;
    ASSERT_EQ(Fault(v), "") << source;
    ASSERT_LE(SignificantDigits(Text(v)), SignificantDigits(source)) << source << " came back as " << Text(v);
  }
}

// Several values in a row, each followed by a space, exactly as one by one.
TEST(FloatText, RowsMatchSingleValues) {
  std::mt19937 random(5u);
  std::vector<char> row(64 * (kFloatTextMax + 1));
  for (int round = 0; round < 2000; ++round) {
    std::vector<float> values(static_cast<std::size_t>(random() % 200));  // (batches of 64 inside)
    for (float& v : values) {
      const std::uint32_t kind = random() % 4;
      v = kind == 0 ? std::bit_cast<float>(static_cast<std::uint32_t>(random()))
          : kind == 1 ? std::numeric_limits<float>::quiet_NaN()
                      : static_cast<float>(std::uniform_real_distribution<double>(-2000.0, 2000.0)(random));
    }
    std::string expected;
    for (float v : values) expected += Text(v) + " ";
    char* const end = PutFloatTexts(row.data(), values.data(), static_cast<int>(values.size()));
    ASSERT_EQ(std::string(row.data(), end), expected);
  }
}

// Texts made in batches (four at a time with AVX2, the rare cases one by
// one) are those of single values, in every binade of both signs, in
// batches of every size and with every position of a value in its group of
// four; none is longer than kFloatTextLongest.
TEST(FloatText, BatchesMakeTheTextsOfSingleValues) {
  std::vector<float> values;
  std::mt19937 random(1217u);
  for (int e = -149; e <= 127; ++e) {
    const std::uint32_t start = std::bit_cast<std::uint32_t>(std::ldexp(1.0f, e));
    for (std::uint32_t i = 0; i < 64; ++i) values.push_back(std::bit_cast<float>(start + i));  // powers of two, neighbours
    for (int i = 0; i < 400; ++i) values.push_back(std::bit_cast<float>(start + (static_cast<std::uint32_t>(random()) & 0x7fffffu)));
  }
  for (int i = 0; i < 20000; ++i) {  // short decimals: trailing zeros and fewer digits than the first try
    const int places = static_cast<int>(random() % 5);
    values.push_back(static_cast<float>(static_cast<double>(random() % 2000000) / std::pow(10.0, places)));
  }
  for (float v : {0.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 1e-5f, 1e6f,
                  0x1p-13f, 0x1.fffffep-14f, 0x1p-14f, 99999999.0f, 0.1f, 0.99999994f})
    values.push_back(v);
  for (std::size_t i = 0, n = values.size(); i < n; ++i) values.push_back(-values[i]);
  std::shuffle(values.begin(), values.end(), random);
  oxl::data::FloatTextBatch batch;
  char text[oxl::data::kFloatTextLongest + kFloatTextMax];
  for (std::size_t first = 0; first < values.size();) {
    const int count = std::min<int>(static_cast<int>(random() % (oxl::data::FloatTextBatch::kCapacity + 1)),
                                    static_cast<int>(values.size() - first));
    batch.Make(values.data() + first, count);
    for (int i = 0; i < count; ++i) {
      const float v = values[first + static_cast<std::size_t>(i)];
      const std::string made(text, batch.Put(text, i));
      ASSERT_EQ(made, Text(v)) << "value bits " << std::bit_cast<std::uint32_t>(v) << " in a batch of " << count;
      ASSERT_LE(made.size(), static_cast<std::size_t>(oxl::data::kFloatTextLongest)) << made;
    }
    first += static_cast<std::size_t>(std::max(count, 1));
  }
}

TEST(FloatText, UnsignedNumbersAsDigits) {
  std::vector<std::uint32_t> values = {0u, 1u, 9u, 10u, 99u, 100u, 9999999u, 10000000u, 99999999u, 100000000u,
                                       123456789u, 999999999u, 1000000000u, 4294967295u};
  std::mt19937 random(9u);
  for (int i = 0; i < 100000; ++i) values.push_back(static_cast<std::uint32_t>(random()) >> (random() % 32));
  for (std::uint32_t v : values) {
    char text[oxl::data::kUnsignedTextMax + 8];
    ASSERT_EQ(std::string(text, PutUnsignedText(text, v)), std::to_string(v));
  }
}

}  // namespace
