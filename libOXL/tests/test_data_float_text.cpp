// Decimal text of floats in point files: exact round trip, near-shortest.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "data/float_text.h"

namespace {

using oxl::data::kFloatTextMax;
using oxl::data::PutFloatText;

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
int SignificantDigits(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c == 'e' || c == 'E') break;
    if (c >= '0' && c <= '9') digits += c;
  }
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 1;
  const auto last = digits.find_last_not_of('0');
  return static_cast<int>(last - first + 1);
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

}  // namespace
