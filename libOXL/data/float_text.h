// Decimal text of single-precision numbers that reads back exactly.
#pragma once

#include <cstdint>
#include <cstring>

namespace oxl::data {

// Room PutFloatText may use.
inline constexpr int kFloatTextMax = 48;

// Writes `value` at `out` and returns the end of the text: a plain decimal
// (no exponent, at most nine significant digits) with the fewest decimals whose
// nearest decimal to `value` lies inside the interval of reals that round to
// `value` as a float, with a margin that also holds when a reader parses it
// as a double first and then rounds to float. It is written in its one
// canonical spelling: "-" for negatives, no leading zero but the "0" before
// the point of values below 1, no trailing zero after the point, no point
// without decimals. Values far from 1 (beyond 1e-5f .. 1e6f), zeros,
// infinities and NaN ("nan") are written as std::to_chars writes them; those
// texts read back exactly too. The digits are those of the shortest
// round-trip text of std::to_chars, or one more where that text lies within
// the margin of the edge of the float's interval (it may rely on the
// reader's rounding of ties to even; this text never does). Of two decimals
// equally near, the larger in magnitude is written. Up to kFloatTextMax
// bytes at `out` may be written (past the text's end too).
char* PutFloatText(char* out, float value);

// The longest text PutFloatText writes.
inline constexpr int kFloatTextLongest = 16;

// The texts of PutFloatText for up to kCapacity values made at once, then
// put where they go: faster than one by one (processors with AVX2 work out
// four at a time).
class FloatTextBatch {
 public:
  static constexpr int kCapacity = 64;
  // Makes the texts of values[0, count), count <= kCapacity.
  void Make(const float* values, int count);
  // Puts the text of value i at `out` and returns its end (kFloatTextLongest
  // bytes at `out` may be written).
  char* Put(char* out, int i) const {
    std::memcpy(out, slots_[i], kFloatTextLongest);
    return out + lengths_[i];
  }

 private:
  char slots_[kCapacity][kFloatTextMax];
  std::uint8_t lengths_[kCapacity];
};

// PutFloatText for `count` values, each followed by a space (room:
// count * (kFloatTextMax + 1) bytes).
char* PutFloatTexts(char* out, const float* values, int count);

// Room PutUnsignedText may use.
inline constexpr int kUnsignedTextMax = 16;

// Writes the decimal digits of `value` at `out` and returns their end.
char* PutUnsignedText(char* out, std::uint32_t value);

}  // namespace oxl::data
