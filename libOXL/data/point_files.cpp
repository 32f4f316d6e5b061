/*
 * Writes point maps to PLY and PCD files and reads them back, as text or binary. For writing, a
 * per-format function builds the header and hands a record maker to a shared block writer, which
 * formats on several threads but writes in point order. For reading, the header is parsed and
 * checked against the requested size and the bytes present before a map is allocated; values then
 * pass as doubles through one filler that scales and places them. PLY drops invalid points and
 * stores each pixel's index, whereas PCD keeps every pixel and marks invalid ones with NaN. The
 * two entry points at the end turn exceptions that reach them into a last error.
 */
#include "data/point_files.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/last_error.h"
#include "data/file_io.h"
#include "data/float_text.h"
#include "data/internal.h"

namespace oxl::data {
namespace {

// Reading depends on this too: Load takes unswapped bytes to be little-endian, so on another byte
// order both directions would be wrong.
static_assert(std::endian::native == std::endian::little, "binary point files are written in host order");

// ---------------------------------------------------------------- writing

bool IsValidPoint(const double* p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// Colour of point i from an image of the map's size.
struct Colours {
  // Borrowed, not owned: the image must outlive the write, and its width and height must equal the
  // map's, since a point index is used directly as a pixel index.
  const ImageObject* image = nullptr;
  // Gives red, green, blue order whatever the image type. Point 2 of a BGR8 image starts at byte
  // 6, and bytes 6, 7, 8 come out as blue, green, red swapped into place; Mono8 repeats its one
  // byte three times.
  void At(std::size_t i, unsigned char rgb[3]) const {
    const unsigned char* p = image->pixels;
    switch (image->type) {
      case OXL::ImageType::Mono8:
        rgb[0] = rgb[1] = rgb[2] = p[i];
        return;
      case OXL::ImageType::RGB8:
        p += 3 * i;
        rgb[0] = p[0], rgb[1] = p[1], rgb[2] = p[2];
        return;
      default:  // BGR8
        p += 3 * i;
        rgb[0] = p[2], rgb[1] = p[1], rgb[2] = p[0];
        return;
    }
  }
  // Puts the colour in the low 24 bits of a float, the usual PCD form of rgb. Red 255, green 128,
  // blue 0 give the bits 0x00FF8000. The top byte is zero, so the exponent cannot be all ones and
  // the result is never NaN or infinite. The value is a bit pattern, not a quantity to calculate
  // with.
  float Packed(std::size_t i) const {
    unsigned char rgb[3];
    At(i, rgb);
    const std::uint32_t bits = (std::uint32_t{rgb[0]} << 16) | (std::uint32_t{rgb[1]} << 8) | rgb[2];
    return std::bit_cast<float>(bits);
  }
};

char* PutUnsigned(char* out, std::uint32_t value) { return PutUnsignedText(out, value); }

// Copies with memcpy because records are packed: after three colour bytes the next value is not on
// a four-byte boundary.
char* PutBytes(char* out, const void* data, std::size_t n) {
  std::memcpy(out, data, n);
  return out + n;
}

// Room for one text record: up to 10 numbers of at most 48 characters.
constexpr std::size_t kTextRecord = 10 * 49 + 2;
// Room for one binary record: up to 7 four-byte values, 3 colour bytes and the index.
constexpr std::size_t kBinaryRecord = 7 * 4 + 3 + 4;

// Writes the records of points [0, count): `records(begin, end, out)` puts
// the records of points [begin, end) at `out` (at most `room` bytes a
// point) and returns their end (a point may have no record). Text records
// take longer to make than to write, so blocks of points are formatted by
// helper threads (one per core) into a ring of buffers while this thread
// writes the finished blocks in order. Each helper takes the next block not
// yet taken, once its buffer is free (the block as many places before it was
// written); this thread, when the block it is to write next is not ready,
// takes and formats the next block itself rather than wait (the only thread
// there is if no helper can be started). Blocks are about a megabyte of
// binary records or a third of one of text (buffers of 2 to 4 MB).
template <std::size_t room, typename Records>
void WriteRecordsInBlocks(FileWriter& file, std::size_t count, const Records& records) {
  // The block size follows from the template argument, so a binary caller has to pass exactly
  // kBinaryRecord. A million points make 16 binary blocks or 123 text blocks, the last one partly
  // filled.
  constexpr std::size_t kBlock = room == kBinaryRecord ? 65536 : 8192;  // points per block
  const std::size_t blocks = (count + kBlock - 1) / kBlock;
  if (blocks == 0) return;
  // This thread formats too, so one helper fewer than there are blocks is enough.
  // hardware_concurrency may return 0 when the count is unknown; then there are no helpers and
  // this thread does all the work.
  const std::size_t helpers = std::min<std::size_t>({8, std::thread::hardware_concurrency(), blocks - 1});
  // Two buffers per helper let it start on another block while an earlier one waits to be written,
  // and two more serve this thread. With 8 helpers and 123 blocks the ring has 18 buffers.
  const std::size_t ring = std::min(blocks, 2 * helpers + 2);
  struct Slot {
    std::unique_ptr<char[]> data;
    std::size_t used = 0;
    // Holding block + 1 rather than a flag tells apart the blocks that share a slot. In a ring of
    // 18, slot 3 reads 4 for block 3 and 22 for block 21, so a leftover value from the earlier
    // block is not mistaken for the new one.
    std::atomic<std::size_t> ready{0};  // block + 1 once that block's records are in
  };
  const std::unique_ptr<Slot[]> slots(new Slot[ring]);
  // new char[] leaves the memory uninitialised, which saves clearing megabytes that the records
  // overwrite; only the first used bytes are handed to the file.
  for (std::size_t s = 0; s < ring; ++s) slots[s].data.reset(new char[kBlock * room]);
  std::atomic<std::size_t> next{0};     // the first block nobody has taken
  std::atomic<std::size_t> written{0};  // blocks written (all, after a failure: no more to come)
  std::atomic<bool> stop{false};
  // Runs on a helper or on the writing thread. Nobody else touches the slot meanwhile, because a
  // block is taken by one thread only and its buffer was freed first.
  const auto format = [&](std::size_t block) {
    Slot& slot = slots[block % ring];
    char* const start = slot.data.get();
    const char* const end = records(block * kBlock, std::min(count, (block + 1) * kBlock), start);
    slot.used = static_cast<std::size_t>(end - start);
    // Stored after the records and the used length: this is what publishes them to the writing
    // thread, which reads both once it sees the number.
    slot.ready.store(block + 1);
    slot.ready.notify_all();
  };
  const auto help = [&] {
    for (;;) {
      // Taking a number by fetch_add hands out each block once. The counter may run past blocks
      // when several helpers find no more work, hence the comparisons with blocks here and below.
      const std::size_t b = next.fetch_add(1);
      if (b >= blocks) return;
      // Block b reuses the buffer of block b - ring, so at least b - ring + 1 blocks must be
      // written. With a ring of 18, block 20 waits until 3 blocks are out, that is until block 2
      // has left the slot. The sum form avoids subtracting below zero for the first blocks.
      for (std::size_t w = written.load(); w + ring < b + 1; w = written.load()) written.wait(w);  // buffer free
      // Tested after the wait, since a failed write releases waiting helpers by raising written
      // although their buffers were not really freed.
      if (stop.load()) return;
      format(b);
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (std::size_t h = 0; h < helpers; ++h) {
    // Failing to start a thread is no error: the threads already running are kept, and this thread
    // formats whatever they do not take.
    try {
      threads.emplace_back(help);
    } catch (...) {  // no (more) threads to be had
      break;
    }
  }
  // Blocks are written strictly in ascending order, and the loop ends early once the file has
  // failed.
  for (std::size_t b = 0; b < blocks && file.ok(); ++b) {
    Slot& slot = slots[b % ring];
    // Block b has been taken by someone or is the next to take, because every earlier block is
    // already done. So either this thread can take a block here, or b is in a helper's hands and
    // will become ready.
    for (std::size_t r = slot.ready.load(); r != b + 1; r = slot.ready.load()) {
      std::size_t c = next.load();
      // The exchange fails if a helper took block c first; this thread then sleeps until the slot
      // changes. The block it wins may lie beyond b, in which case the loop goes on looking for b.
      if (c < blocks && c < b + ring && next.compare_exchange_strong(c, c + 1)) {
        format(c);  // its buffer is free: block c - ring < b was written
      } else {
        slot.ready.wait(r);
      }
    }
    file.Write(slot.data.get(), slot.used);
    // Raised only after the write has used the buffer, as this lets a helper overwrite it.
    written.store(b + 1);
    written.notify_all();
  }
  // Has to be set before written is raised: a helper woken by the large value then sees stop and
  // leaves without formatting into a buffer.
  stop.store(true);
  // Half the maximum rather than the maximum, so that w + ring in the waiting condition cannot
  // wrap round to a small number.
  written.store(std::numeric_limits<std::size_t>::max() / 2);  // wakes helpers that wait for a buffer
  written.notify_all();
  // The helpers use this function's locals by reference, so they must all have ended before it
  // returns.
  for (std::thread& t : threads) t.join();
}

// The records of points [begin, end) one by one: `record(i, out)` puts
// point i's record at `out` and returns its end.
template <typename Record>
auto EachRecord(const Record& record) {
  // The returned function keeps a reference to record, which therefore has to outlive it; both
  // writers pass a local that lasts through the whole write.
  return [&record](std::size_t begin, std::size_t end, char* out) {
    for (std::size_t i = begin; i < end; ++i) out = record(i, out);
    return out;
  };
}

// Text records of points [begin, end), `numbers` of them a point (at most
// FloatTextBatch::kCapacity), made for groups of points at once:
// `take(i, values)` puts point i's numbers in `values` and returns false for
// a point without a record; `finish(i, out, texts, first)` puts the record,
// its numbers' texts from texts.Put(out, first + n), and returns its end.
template <typename Take, typename Finish>
char* PutTextRecords(std::size_t begin, std::size_t end, char* out, int numbers, const Take& take,
                     const Finish& finish) {
  // Groups hold whole points only, so a point's numbers are not split between two batches.
  const int most = FloatTextBatch::kCapacity / numbers;  // points a group
  FloatTextBatch texts;
  float values[FloatTextBatch::kCapacity];
  std::size_t taken[FloatTextBatch::kCapacity];
  for (std::size_t i = begin; i < end;) {
    int group = 0;
    // Points without a record are skipped without using up a place in the group, and taken
    // remembers which point each place belongs to. With points 0, 1, 2 and point 1 invalid, taken
    // holds 0 and 2, and their values lie next to each other.
    for (; i < end && group < most; ++i)
      if (take(i, values + group * numbers)) taken[group++] = i;
    texts.Make(values, group * numbers);
    for (int g = 0; g < group; ++g) out = finish(taken[g], out, texts, g * numbers);
  }
  return out;
}

// The comparisons are exact, so only the literal factors 1.0 and 0.001 get a unit name. The text
// goes into a header comment, which the readers skip: scale has to be supplied again when the file
// is read.
std::string UnitText(double scale) { return scale == 1.0 ? "millimetre" : scale == 0.001 ? "metre" : "scaled"; }

// Only points whose three coordinates are finite become vertices; the index stored with each one
// lets the reader put it back at its pixel. Normals are written as they are, without scaling, and
// are not part of the validity test.
bool WritePly(const char* call, const char* path, bool binary, const PointMapObject& map, double scale,
              const Colours* colours) {
  const std::size_t count = static_cast<std::size_t>(map.size.width) * map.size.height;
  const double* points = map.points;
  const double* normals = map.normals.empty() ? nullptr : map.normals.data();
  std::size_t valid = 0;
  // A separate pass is needed because the header, written first, must state the exact number of
  // vertices that follow.
  for (std::size_t i = 0; i < count; ++i) valid += IsValidPoint(points + 3 * i);

  std::string header = "ply\nformat ";
  header += binary ? "binary_little_endian 1.0\n" : "ascii 1.0\n";
  header += "comment OXL point map, unit " + UnitText(scale) + "\n";
  header += "obj_info width " + std::to_string(map.size.width) + "\n";
  header += "obj_info height " + std::to_string(map.size.height) + "\n";
  header += "element vertex " + std::to_string(valid) + "\n";
  header += "property float x\nproperty float y\nproperty float z\n";
  if (normals) header += "property float nx\nproperty float ny\nproperty float nz\n";
  if (colours) header += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
  header += "property uint pixel_index\nend_header\n";

  FileWriter file(call, path);
  file.Write(header);
  if (!file.ok()) return file.Finish();
  // The exact size of a binary file; about 11 bytes a number and 8 for the
  // index of a text file (the writer reserves more as needed).
  const std::size_t numbers = 3 + (normals ? 3 : 0) + (colours ? 3 : 0);
  // With normals and colours a binary record takes 24 + 3 + 4 = 31 bytes, with coordinates alone
  // 16. A plain text record is estimated at 3 x 11 + 8 = 41.
  file.Preallocate(valid * (binary ? 4 * (3 + (normals ? 3 : 0)) + (colours ? 3 : 0) + 4 : 11 * numbers + 8));
  // Shared by the binary and text paths, so both leave out the same points. That must also be the
  // test used for the count above, or the header would announce a wrong number.
  const auto take = [&](std::size_t i, float* values) {
    const double* p = points + 3 * i;
    if (!IsValidPoint(p)) return false;
    values[0] = static_cast<float>(p[0] * scale);
    values[1] = static_cast<float>(p[1] * scale);
    values[2] = static_cast<float>(p[2] * scale);
    if (normals) {
      const double* q = normals + 3 * i;
      values[3] = static_cast<float>(q[0]), values[4] = static_cast<float>(q[1]), values[5] = static_cast<float>(q[2]);
    }
    return true;
  };
  // Returning out unmoved is how an invalid point takes no room. The fields have to go out in the
  // order of the header's property lines: coordinates, normals, colour, index.
  const auto record = [&](std::size_t i, char* out) {
    float values[6];
    if (!take(i, values)) return out;
    unsigned char rgb[3] = {0, 0, 0};
    if (colours) colours->At(i, rgb);
    const std::uint32_t index = static_cast<std::uint32_t>(i);
    out = PutBytes(out, values, normals ? 24 : 12);
    if (colours) out = PutBytes(out, rgb, sizeof rgb);
    return PutBytes(out, &index, sizeof index);
  };
  // Text: the numbers, the colour, the index.
  const auto finish = [&](std::size_t i, char* out, const FloatTextBatch& texts, int first) {
    for (int n = 0; n < (normals ? 6 : 3); ++n) out = texts.Put(out, first + n), *out++ = ' ';
    if (colours) {
      unsigned char rgb[3];
      colours->At(i, rgb);
      for (unsigned char c : rgb) out = PutUnsigned(out, c), *out++ = ' ';
    }
    out = PutUnsigned(out, static_cast<std::uint32_t>(i));
    *out++ = '\n';
    return out;
  };
  // Binary records are made one at a time, text in groups, because number formatting works on
  // batches. Both go through the same block writer, so the order in the file is the same.
  if (binary) {
    WriteRecordsInBlocks<kBinaryRecord>(file, count, EachRecord(record));
  } else {
    WriteRecordsInBlocks<kTextRecord>(file, count, [&](std::size_t begin, std::size_t end, char* out) {
      return PutTextRecords(begin, end, out, normals ? 6 : 3, take, finish);
    });
  }
  return file.Finish();
}

// Every pixel gets a record, invalid ones with NaN coordinates, so width and height can describe
// an organised cloud and a point's place in the file is its pixel. No index is stored, in contrast
// to PLY.
bool WritePcd(const char* call, const char* path, bool binary, const PointMapObject& map, double scale,
              const Colours* colours) {
  const std::size_t count = static_cast<std::size_t>(map.size.width) * map.size.height;
  const double* points = map.points;
  const double* normals = map.normals.empty() ? nullptr : map.normals.data();
  // Colour counts as one field here, since the three bytes are packed into a single float; the
  // largest record is 7 fields or 28 bytes.
  const int fields = 3 + (normals ? 3 : 0) + (colours ? 1 : 0);

  std::string header = "# .PCD v0.7 - Point Cloud Data file format\n# OXL point map, unit " + UnitText(scale) +
                       "\nVERSION 0.7\nFIELDS x y z";
  if (normals) header += " normal_x normal_y normal_z";
  if (colours) header += " rgb";
  std::string size = "\nSIZE", type = "\nTYPE", number = "\nCOUNT";
  // One entry per field keeps the SIZE, TYPE and COUNT lines as long as FIELDS, which the reader
  // insists on.
  for (int f = 0; f < fields; ++f) size += " 4", type += " F", number += " 1";
  header += size + type + number;
  header += "\nWIDTH " + std::to_string(map.size.width) + "\nHEIGHT " + std::to_string(map.size.height);
  header += "\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + std::to_string(count);
  header += binary ? "\nDATA binary\n" : "\nDATA ascii\n";

  FileWriter file(call, path);
  file.Write(header);
  if (!file.ok()) return file.Finish();
  file.Preallocate(count * (binary ? 4 * fields : 11 * fields));  // (text: about 11 bytes a number)
  const auto take = [&](std::size_t i, float* values) {
    const double* p = points + 3 * i;
    if (IsValidPoint(p)) {
      values[0] = static_cast<float>(p[0] * scale);
      values[1] = static_cast<float>(p[1] * scale);
      values[2] = static_cast<float>(p[2] * scale);
    } else {
      // Set for all three even if only one coordinate was not finite, so an invalid point looks
      // the same throughout the file. Its normal and colour are still written below.
      values[0] = values[1] = values[2] = std::numeric_limits<float>::quiet_NaN();
    }
    int k = 3;
    if (normals)
      for (int c = 0; c < 3; ++c) values[k++] = static_cast<float>(normals[3 * i + c]);
    if (colours) values[k++] = colours->Packed(i);
    return true;
  };
  // The result of take is not needed: here it returns true for every point, whereas the text path
  // uses it to decide on a record.
  const auto record = [&](std::size_t i, char* out) {
    float values[7];
    take(i, values);
    return PutBytes(out, values, sizeof(float) * static_cast<std::size_t>(fields));
  };
  // Text: the numbers, each followed by a space, the last one made the line's end.
  const auto finish = [&](std::size_t, char* out, const FloatTextBatch& texts, int first) {
    for (int n = 0; n < fields; ++n) out = texts.Put(out, first + n), *out++ = ' ';
    // Replaces the space after the last number; there are at least three fields, so a character to
    // replace exists.
    out[-1] = '\n';
    return out;
  };
  if (binary) {
    WriteRecordsInBlocks<kBinaryRecord>(file, count, EachRecord(record));
  } else {
    WriteRecordsInBlocks<kTextRecord>(file, count, [&](std::size_t begin, std::size_t end, char* out) {
      return PutTextRecords(begin, end, out, fields, take, finish);
    });
  }
  return file.Finish();
}

// ---------------------------------------------------------------- reading

enum class Scalar { I8, U8, I16, U16, I32, U32, I64, U64, F32, F64 };

// The default covers the 8-byte kinds I64, U64 and F64. Strides, skips and bounds checks rest on
// these sizes, so a new kind needs its proper size here.
std::size_t SizeOf(Scalar s) {
  switch (s) {
    case Scalar::I8:
    case Scalar::U8: return 1;
    case Scalar::I16:
    case Scalar::U16: return 2;
    case Scalar::I32:
    case Scalar::U32:
    case Scalar::F32: return 4;
    default: return 8;
  }
}

// Reads through an unsigned integer of the same size, so the bytes can be reversed before they are
// taken as T. memcpy is used because values in a file record need not be aligned. The caller must
// make sure sizeof(T) bytes are there.
template <typename T>
[[gnu::always_inline]] inline T LoadRaw(const char* p, bool swap) {
  using Bits = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                                  std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                     std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
  Bits bits;
  std::memcpy(&bits, p, sizeof bits);
  if (swap) {
    if constexpr (sizeof(T) == 2) bits = __builtin_bswap16(bits);
    if constexpr (sizeof(T) == 4) bits = __builtin_bswap32(bits);
    if constexpr (sizeof(T) == 8) bits = __builtin_bswap64(bits);
  }
  return std::bit_cast<T>(bits);
}

// Widens any stored kind to double, which is exact except for 64-bit integers beyond 2^53, which
// are rounded. Bounds are the caller's business, and swap is true only for big-endian PLY data.
[[gnu::always_inline]] inline double Load(Scalar s, const char* p, bool swap) {
  if (s == Scalar::F32 && !swap) return LoadRaw<float>(p, false);  // the common case first
  switch (s) {
    case Scalar::I8: return LoadRaw<std::int8_t>(p, swap);
    case Scalar::U8: return LoadRaw<std::uint8_t>(p, swap);
    case Scalar::I16: return LoadRaw<std::int16_t>(p, swap);
    case Scalar::U16: return LoadRaw<std::uint16_t>(p, swap);
    case Scalar::I32: return LoadRaw<std::int32_t>(p, swap);
    case Scalar::U32: return LoadRaw<std::uint32_t>(p, swap);
    case Scalar::I64: return static_cast<double>(LoadRaw<std::int64_t>(p, swap));
    case Scalar::U64: return static_cast<double>(LoadRaw<std::uint64_t>(p, swap));
    case Scalar::F32: return LoadRaw<float>(p, swap);
    case Scalar::F64: return LoadRaw<double>(p, swap);
  }
  return kNaN;
}

// A fixed set, independent of the locale and valid for negative char values, for which
// std::isspace is undefined.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The words are views into the line, here the file's own bytes, so they stay usable after the loop
// moves to the next line. Runs of spaces give no empty words, and a blank line gives an empty
// vector.
std::vector<std::string_view> Split(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The whole word has to be a number: "1.5x" and an empty word fail, as does a value out of range.
// from_chars refuses a leading plus, so it is dropped first. It accepts "nan", which is how
// invalid points in a text PCD come through.
bool ParseDouble(std::string_view text, double& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Stricter than ParseDouble in that a plus sign is refused. For an unsigned type "-1" fails rather
// than wrapping, and "640.0" fails because the text is not used up.
template <typename Int>
bool ParseInt(std::string_view text, Int& value) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Whitespace-separated numbers of a text body.
class TextNumbers {
 public:
  TextNumbers(const char* begin, const char* end) : p_(begin), end_(end) {}
  // False at the end of the data or on a word that is no number.
  bool Next(double& value) {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
    // Leaves cut_ as it was, so running out of data does not change what is known about the last
    // word.
    if (p_ == end_) return false;
    const char* start = p_;
    while (p_ < end_ && !IsSpace(*p_)) ++p_;
    // Reaching the end without a separator is only noted, not refused, because the caller alone
    // knows whether this was the last value expected.
    cut_ = p_ == end_;
    return ParseDouble(std::string_view(start, static_cast<std::size_t>(p_ - start)), value);
  }
  // The last word read ran up to the end of the data: a file cut inside its
  // last number ("243.25" cut to "243") would otherwise read as a number.
  bool EndedInsideWord() const { return cut_; }
  // Skips white space; true if nothing else follows.
  bool OnlySpaceLeft() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
    return p_ == end_;
  }

 private:
  const char* p_;
  const char* end_;
  bool cut_ = false;
};

// Reads a header line by line, never past the data.
class HeaderLines {
 public:
  // Keeps a view only, so the file bytes must outlive both this object and the lines it returns.
  explicit HeaderLines(std::string_view bytes) : bytes_(bytes) {}
  std::optional<std::string_view> Next() {
    // The limit applies to where a line starts, which stops the parse of a large file that merely
    // looks like a header. The callers see it as a missing end_header or DATA line.
    if (pos_ >= bytes_.size() || pos_ >= kMaxHeader) return std::nullopt;
    const std::size_t nl = bytes_.find('\n', pos_);
    if (nl == std::string::npos) return std::nullopt;  // a header line always ends with a newline
    std::string_view line(bytes_.data() + pos_, nl - pos_);
    // Accepts headers with Windows line ends; one carriage return is removed, so the "ply" line
    // still compares equal.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = nl + 1;
    return line;
  }
  // The first byte after the line returned last. Once the closing header line has been read, this
  // is where the body begins.
  std::size_t Position() const { return pos_; }

 private:
  static constexpr std::size_t kMaxHeader = std::size_t{1} << 20;
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Returns null so that a reader can report and leave in one statement. MapFiller::Put calls it
// just for the error and returns false itself.
std::shared_ptr<PointMapObject> Malformed(const char* call, const std::string& what) {
  core::SetError(core::kFormatError, std::string(call) + ": " + what);
  return nullptr;
}

std::string SizeText(std::uint64_t w, std::uint64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// Where the values of one file point go.
struct PointFields {
  // Positions count values, not bytes, and -1 means the file does not have the field. A PLY list
  // counts as one value, a PCD field as its COUNT.
  int x = -1, y = -1, z = -1;     // value positions in the point's record
  int nx = -1, ny = -1, nz = -1;  // all three or none
  int index = -1;                 // pixel index (PLY only)
  bool HasNormals() const { return nx >= 0 && ny >= 0 && nz >= 0; }
};

// Puts file points into a new map of `size`.
class MapFiller {
 public:
  // NewPointMap fills the map with NaN, so pixels the file does not mention stay invalid without
  // further work. If allocation fails the map is null, and the caller has to check ok() before
  // calling Put.
  MapFiller(const char* call, OXL::Size size, const PointFields& fields, double scale)
      : call_(call), fields_(fields), scale_(scale) {
    map_ = NewPointMap(fields.HasNormals() ? OXL::PointMapType::PointsNormals : OXL::PointMapType::PointsOnly, size,
                       call);
    if (map_) count_ = map_->owned_points.size() / 3;
    if (map_ && fields.index >= 0) {
      try {
        // One flag per pixel is needed only when points name their own pixel; without an index the
        // ordinals cannot repeat.
        filled_.assign(count_, false);
      } catch (const std::exception&) {
        core::SetError(core::kOutOfMemory, std::string(call) + ": out of memory reading the file");
        map_.reset();
      }
    }
  }
  bool ok() const { return map_ != nullptr; }

  // The point's record values; false (with the last error set) for a bad pixel index.
  bool Put(std::uint64_t ordinal, const double* values) {
    // Without an index the point goes to the pixel of its own ordinal, so the caller must have
    // checked that the file holds no more points than the map. Point 5 of an indexed file with
    // index 900 goes to pixel 900 instead.
    std::uint64_t target = ordinal;
    if (fields_.index >= 0) {
      const double index = values[fields_.index];
      // Written as a negated condition so that NaN, for which every comparison is false, is
      // refused as well. The range is tested before the cast to an integer, which would be
      // undefined for a value that does not fit.
      if (!(index >= 0 && index < static_cast<double>(count_) && index == std::floor(index))) {
        Malformed(call_, "point " + std::to_string(ordinal) + " has pixel index " + std::to_string(index) +
                             ", outside the " + std::to_string(count_) + " pixels of the map");
        return false;
      }
      target = static_cast<std::uint64_t>(index);
      // A repeated index would silently overwrite an earlier point, so the whole file is refused.
      if (filled_[target]) {
        Malformed(call_, "point " + std::to_string(ordinal) + " repeats pixel index " + std::to_string(target) +
                             " of an earlier point");
        return false;
      }
      filled_[target] = true;
    }
    // Three doubles per pixel: pixel 900 starts at element 2700. An invalid point stays invalid,
    // since NaN times the scale is NaN.
    double* p = map_->points + 3 * target;
    p[0] = values[fields_.x] * scale_;
    p[1] = values[fields_.y] * scale_;
    p[2] = values[fields_.z] * scale_;
    // Normals are directions and so are stored without the scale, as the writers do.
    if (fields_.HasNormals()) {
      double* n = map_->normals.data() + 3 * target;
      n[0] = values[fields_.nx], n[1] = values[fields_.ny], n[2] = values[fields_.nz];
    }
    return true;
  }

  // Hands the finished map over and leaves the filler empty; ok() is false from then on, and Put
  // must not be called again.
  std::shared_ptr<PointMapObject> Take() { return std::move(map_); }
  std::uint64_t Capacity() const { return count_; }

 private:
  const char* call_;
  PointFields fields_;
  double scale_;
  std::shared_ptr<PointMapObject> map_;
  std::uint64_t count_ = 0;
  std::vector<bool> filled_;  // pixels given by a pixel index so far
};

// ---- PLY

struct PlyProperty {
  std::string name;
  Scalar type = Scalar::F32;
  bool list = false;
  // Used only when list is true; type is then the kind of the list's items.
  Scalar count_type = Scalar::U8;
};

// Properties keep the order of the header, which is also the order of the values in each item and
// in the array that PlyItems::Read fills.
struct PlyElement {
  std::string name;
  std::uint64_t count = 0;
  std::vector<PlyProperty> properties;
  bool HasList() const {
    for (const auto& p : properties)
      if (p.list) return true;
    return false;
  }
  // The bytes of one binary item. It holds only if HasList is false, since a list's length differs
  // from item to item.
  std::size_t Stride() const {
    std::size_t s = 0;
    for (const auto& p : properties) s += SizeOf(p.type);
    return s;
  }
};

// Both the classic names and those with a bit width are in use, so each kind has two. There is no
// 64-bit integer among them, and an unknown name fails the file.
std::optional<Scalar> PlyScalar(std::string_view name) {
  if (name == "char" || name == "int8") return Scalar::I8;
  if (name == "uchar" || name == "uint8") return Scalar::U8;
  if (name == "short" || name == "int16") return Scalar::I16;
  if (name == "ushort" || name == "uint16") return Scalar::U16;
  if (name == "int" || name == "int32") return Scalar::I32;
  if (name == "uint" || name == "uint32") return Scalar::U32;
  if (name == "float" || name == "float32") return Scalar::F32;
  if (name == "double" || name == "float64") return Scalar::F64;
  return std::nullopt;
}

// Reads items of one element, as a record of one value per property (lists
// give NaN), from a text or binary body; never past its end.
class PlyItems {
 public:
  enum class Encoding { Text, Little, Big };
  // Both cursors start at the body, but only one of them moves: text_ for text, p_ for the binary
  // encodings. One object has to serve all elements in turn, as each begins where the one before
  // ended.
  PlyItems(Encoding encoding, const char* begin, const char* end)
      : encoding_(encoding), text_(begin, end), p_(begin), end_(end) {}

  // values needs room for one double per property. False means the data ended or a value was bad;
  // the entries before it are then already overwritten.
  bool Read(const PlyElement& element, double* values) {
    for (std::size_t j = 0; j < element.properties.size(); ++j) {
      const PlyProperty& prop = element.properties[j];
      if (prop.list) {
        double n;
        if (!Value(prop.count_type, n)) return false;
        // The count arrives as a double, so NaN, negative and fractional counts are sorted out
        // before the cast. A count within the limit but beyond the data fails when an item is
        // missing.
        if (!(n >= 0 && n == std::floor(n) && n <= 1e9)) return false;
        double ignored;
        // The items are of no use for a point map but have to be read to get to the next property.
        for (std::uint64_t k = 0; k < static_cast<std::uint64_t>(n); ++k)
          if (!Value(prop.type, ignored)) return false;
        values[j] = kNaN;
      } else if (!Value(prop.type, values[j])) {
        return false;
      }
    }
    return true;
  }

  // Binary elements without lists: skips `count` items if they are all there.
  bool SkipFixed(const PlyElement& element) {
    // Dividing what is left avoids the product count * stride, which could overflow with a huge
    // count from the header. With 100 bytes left and a stride of 12, 8 items fit and a count of 9
    // is refused before the pointer moves.
    const std::size_t stride = element.Stride();
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    if (stride != 0 && element.count > left / stride) return false;
    p_ += element.count * stride;
    return true;
  }

  bool IsText() const { return encoding_ == Encoding::Text; }
  // After the last element: the data must end with its last value, which
  // must not be cut (text: only white space may follow it).
  std::optional<std::string> CheckEnd() {
    // A text file must therefore have white space after its last number, normally the final
    // newline. "243" at the very end is refused, because it cannot be told from a cut "243.25".
    if (encoding_ == Encoding::Text) {
      if (text_.EndedInsideWord()) return "the PLY file ends inside a value (cut off?)";
      if (!text_.OnlySpaceLeft()) return "the PLY file holds more data than its header announces";
      return std::nullopt;
    }
    if (p_ != end_)
      return "the PLY file holds " + std::to_string(end_ - p_) + " bytes more than its header announces";
    return std::nullopt;
  }
  bool IsBigEndian() const { return encoding_ == Encoding::Big; }
  // Meaningful for binary data only; in text mode p_ stays at the start of the body.
  std::size_t BinaryLeft() const { return static_cast<std::size_t>(end_ - p_); }
  // The next `n` binary bytes, which the caller has checked are there.
  const char* Take(std::size_t n) {
    const char* at = p_;
    p_ += n;
    return at;
  }

 private:
  bool Value(Scalar type, double& value) {
    // Text numbers are parsed as doubles whatever the declared type, which matters only for the
    // width of binary values.
    if (encoding_ == Encoding::Text) return text_.Next(value);
    const std::size_t n = SizeOf(type);
    // Compared before the load, so a cut file ends in false and not in a read past the buffer.
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    value = Load(type, p_, encoding_ == Encoding::Big);
    p_ += n;
    return true;
  }

  Encoding encoding_;
  TextNumbers text_;
  const char* p_;
  const char* end_;
};

// The steps build on each other: header, layout of the vertex values, checks of counts against map
// and data, elements before the vertices, the vertices, elements after them, and last the check
// for an exact end. The map is handed out only if all succeed; until then it belongs to the filler
// and goes with it.
std::shared_ptr<PointMapObject> ReadPly(const char* call, std::string_view bytes, OXL::Size size, double scale) {
  HeaderLines lines(bytes);
  auto first = lines.Next();
  if (!first || *first != "ply") return Malformed(call, "not a PLY file (no 'ply' line)");
  std::optional<PlyItems::Encoding> encoding;
  std::vector<PlyElement> elements;
  // Optional because only some writers give the grid. When present, it must match the requested
  // size; otherwise only the number of points is checked.
  std::optional<std::int64_t> grid_width, grid_height;
  bool ended = false;
  while (auto line = lines.Next()) {
    const auto words = Split(*line);
    if (words.empty()) continue;
    const std::string_view key = words[0];
    if (key == "end_header") {
      ended = true;
      break;
    }
    if (key == "comment") continue;
    if (key == "format") {
      if (words.size() != 3 || words[2] != "1.0") return Malformed(call, "bad PLY format line");
      if (words[1] == "ascii") encoding = PlyItems::Encoding::Text;
      else if (words[1] == "binary_little_endian") encoding = PlyItems::Encoding::Little;
      else if (words[1] == "binary_big_endian") encoding = PlyItems::Encoding::Big;
      else return Malformed(call, "unknown PLY format '" + std::string(words[1]) + "'");
    } else if (key == "obj_info") {
      std::int64_t value = 0;
      // Other obj_info lines are free text and are passed over; a width or height that does not
      // parse is an error, as the size check depends on it.
      if (words.size() == 3 && (words[1] == "width" || words[1] == "height")) {
        if (!ParseInt(words[2], value) || value < 1) return Malformed(call, "bad PLY obj_info " + std::string(words[1]));
        (words[1] == "width" ? grid_width : grid_height) = value;
      }
    } else if (key == "element") {
      PlyElement element;
      // The count is only parsed here, and nothing is allocated for it; it is compared with the
      // map and the data later.
      if (words.size() != 3 || !ParseInt(words[2], element.count)) return Malformed(call, "bad PLY element line");
      element.name = words[1];
      elements.push_back(std::move(element));
    } else if (key == "property") {
      // A property belongs to the element line before it, so the order of the header lines carries
      // meaning.
      if (elements.empty()) return Malformed(call, "PLY property before any element");
      PlyProperty prop;
      if (words.size() == 5 && words[1] == "list") {
        auto count_type = PlyScalar(words[2]);
        auto item_type = PlyScalar(words[3]);
        if (!count_type || !item_type) return Malformed(call, "bad PLY list property");
        prop.list = true, prop.count_type = *count_type, prop.type = *item_type, prop.name = words[4];
      } else if (words.size() == 3) {
        auto type = PlyScalar(words[1]);
        if (!type) return Malformed(call, "unknown PLY property type '" + std::string(words[1]) + "'");
        prop.type = *type, prop.name = words[2];
      } else {
        return Malformed(call, "bad PLY property line");
      }
      elements.back().properties.push_back(std::move(prop));
    } else {
      return Malformed(call, "unknown PLY header line '" + std::string(*line).substr(0, 40) + "'");
    }
  }
  if (!ended) return Malformed(call, "the PLY header has no end_header line");
  if (!encoding) return Malformed(call, "the PLY header has no format line");
  if (grid_width.has_value() != grid_height.has_value())
    return Malformed(call, "the PLY header names only one of width and height");
  if (grid_width && (*grid_width != size.width || *grid_height != size.height))
    return Malformed(call, "the file holds a " + SizeText(*grid_width, *grid_height) + " point map, not " +
                               SizeText(size.width, size.height));

  std::size_t v = 0;
  while (v < elements.size() && elements[v].name != "vertex") ++v;
  if (v == elements.size()) return Malformed(call, "the PLY file has no vertex element");
  const PlyElement& vertex = elements[v];
  PointFields fields;
  for (std::size_t j = 0; j < vertex.properties.size(); ++j) {
    const PlyProperty& prop = vertex.properties[j];
    // A list has no single value to use, so even one named "x" does not count as a coordinate.
    if (prop.list) continue;
    const int k = static_cast<int>(j);
    const std::string& n = prop.name;
    if (n == "x") fields.x = k;
    else if (n == "y") fields.y = k;
    else if (n == "z") fields.z = k;
    else if (n == "nx" || n == "normal_x") fields.nx = k;
    else if (n == "ny" || n == "normal_y") fields.ny = k;
    else if (n == "nz" || n == "normal_z") fields.nz = k;
    else if (n == "pixel_index") fields.index = k;
  }
  if (fields.x < 0 || fields.y < 0 || fields.z < 0)
    return Malformed(call, "the PLY vertices have no x, y and z properties");
  // Two normal components are of no use, so an incomplete set is treated as none. All three
  // positions are cleared so that the loading loop below does not pick up the leftovers.
  if (!fields.HasNormals()) fields.nx = fields.ny = fields.nz = -1;

  const std::uint64_t capacity = static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height);
  // Holds with a pixel index too, since each pixel can be given only once. The product above
  // cannot overflow, because ReadPointFile has already limited the size.
  if (vertex.count > capacity)
    return Malformed(call, "the file holds " + std::to_string(vertex.count) + " points, more than the " +
                               std::to_string(capacity) + " of a " + SizeText(size.width, size.height) + " map");

  const char* body = bytes.data() + lines.Position();
  PlyItems items(*encoding, body, bytes.data() + bytes.size());
  std::vector<double> values;
  // Elements lie one after the other in the body, so those ahead of the vertices must be consumed
  // to find where the vertices start.
  for (std::size_t e = 0; e < v; ++e) {  // elements before the vertices
    const PlyElement& element = elements[e];
    // Such items take no bytes. Without this, a large count would keep the loop below busy for no
    // data, and SkipFixed would work with a stride of 0.
    if (element.properties.empty()) continue;  // nothing stored, however many items
    if (!items.IsText() && !element.HasList()) {
      if (!items.SkipFixed(element)) return Malformed(call, "the PLY file is cut off in its " + element.name + " data");
      continue;
    }
    values.assign(element.properties.size(), 0.0);
    for (std::uint64_t i = 0; i < element.count; ++i)
      if (!items.Read(element, values.data()))
        return Malformed(call, "the PLY file is cut off or malformed in its " + element.name + " data");
  }
  // Comes before the map is allocated, so a short file with a large count costs no memory. It also
  // makes the unchecked Take below valid.
  if (!items.IsText() && !vertex.HasList() && vertex.count > items.BinaryLeft() / std::max<std::size_t>(1, vertex.Stride()))
    return Malformed(call, "the PLY file is cut off: " + std::to_string(vertex.count) + " vertices announced");

  MapFiller filler(call, size, fields, scale);
  if (!filler.ok()) return nullptr;
  values.assign(vertex.properties.size(), 0.0);
  if (!items.IsText() && !vertex.HasList()) {
    // Records of one size, all present (checked above): read only the properties used.
    std::vector<std::pair<std::size_t, std::size_t>> used;  // property, offset in the record
    // Offsets add up over all properties, used or not. For float x, y, z, three uchar colours and
    // a uint pixel_index they are 0, 4, 8 and 15, with a stride of 19.
    std::size_t offset = 0;
    for (std::size_t j = 0; j < vertex.properties.size(); ++j) {
      const int k = static_cast<int>(j);
      if (k == fields.x || k == fields.y || k == fields.z || k == fields.nx || k == fields.ny || k == fields.nz ||
          k == fields.index)
        used.emplace_back(j, offset);
      offset += SizeOf(vertex.properties[j].type);
    }
    const std::size_t stride = vertex.Stride();
    const bool swap = items.IsBigEndian();
    const char* record = items.Take(vertex.count * stride);
    for (std::uint64_t i = 0; i < vertex.count; ++i, record += stride) {
      // Entries of unused properties keep the 0.0 they were given; Put looks only at the positions
      // in fields, so they have no effect.
      for (const auto& [j, at] : used) values[j] = Load(vertex.properties[j].type, record + at, swap);
      if (!filler.Put(i, values.data())) return nullptr;
    }
  } else {
    // Text values and records with lists have no fixed place, so each vertex is read property by
    // property, and a shortage shows up only at the vertex where it occurs.
    for (std::uint64_t i = 0; i < vertex.count; ++i) {
      if (!items.Read(vertex, values.data()))
        return Malformed(call, "the PLY file is cut off or malformed at vertex " + std::to_string(i));
      if (!filler.Put(i, values.data())) return nullptr;
    }
  }
  // Their values are dropped, but reading them is what shows that the file is complete and lets
  // CheckEnd find the true end.
  for (std::size_t e = v + 1; e < elements.size(); ++e) {  // elements after the vertices
    const PlyElement& element = elements[e];
    if (element.properties.empty()) continue;
    if (!items.IsText() && !element.HasList()) {
      if (!items.SkipFixed(element)) return Malformed(call, "the PLY file is cut off in its " + element.name + " data");
      continue;
    }
    values.assign(element.properties.size(), 0.0);
    for (std::uint64_t i = 0; i < element.count; ++i)
      if (!items.Read(element, values.data()))
        return Malformed(call, "the PLY file is cut off or malformed in its " + element.name + " data");
  }
  if (auto problem = items.CheckEnd()) return Malformed(call, *problem);
  return filler.Take();
}

// ---- PCD

struct PcdField {
  // A field may hold several values, for example a descriptor with a COUNT of 33, and then takes
  // that many places in the record.
  std::string name;
  Scalar type = Scalar::F32;
  std::size_t count = 1;
};

// Type letter and size together give the kind: F with 8 is a double, U with 2 an unsigned 16-bit
// integer. Pairs such as F with 2, and sizes of more than one digit, give nothing.
std::optional<Scalar> PcdScalar(std::string_view type, std::string_view size) {
  if (size.size() != 1) return std::nullopt;
  const char s = size[0];
  if (type == "F") {
    if (s == '4') return Scalar::F32;
    if (s == '8') return Scalar::F64;
  } else if (type == "I" || type == "U") {
    const bool u = type == "U";
    if (s == '1') return u ? Scalar::U8 : Scalar::I8;
    if (s == '2') return u ? Scalar::U16 : Scalar::I16;
    if (s == '4') return u ? Scalar::U32 : Scalar::I32;
    if (s == '8') return u ? Scalar::U64 : Scalar::I64;
  }
  return std::nullopt;
}

// Works like ReadPly, but the body is one run of equal records without an index, so a point's
// ordinal decides its pixel. All header checks come before the map is allocated.
std::shared_ptr<PointMapObject> ReadPcd(const char* call, std::string_view bytes, OXL::Size size, double scale) {
  HeaderLines lines(bytes);
  std::vector<std::string_view> names, sizes, types, counts;
  std::optional<std::uint64_t> width, height, points;
  std::optional<std::string_view> data;
  while (auto line = lines.Next()) {
    const auto words = Split(*line);
    if (words.empty() || words[0].front() == '#') continue;
    const std::string_view key = words[0];
    const std::vector<std::string_view> rest(words.begin() + 1, words.end());
    // Takes exactly one unsigned number and leaves out unset on failure, so a missing line and a
    // bad line can be reported differently.
    auto number = [&](std::optional<std::uint64_t>& out) {
      std::uint64_t value;
      if (rest.size() != 1 || !ParseInt(rest[0], value)) return false;
      out = value;
      return true;
    };
    if (key == "VERSION" || key == "VIEWPOINT") continue;
    if (key == "FIELDS") names = rest;
    else if (key == "SIZE") sizes = rest;
    else if (key == "TYPE") types = rest;
    else if (key == "COUNT") counts = rest;
    else if (key == "WIDTH") {
      if (!number(width)) return Malformed(call, "bad PCD WIDTH line");
    } else if (key == "HEIGHT") {
      if (!number(height)) return Malformed(call, "bad PCD HEIGHT line");
    } else if (key == "POINTS") {
      if (!number(points)) return Malformed(call, "bad PCD POINTS line");
    } else if (key == "DATA") {
      if (rest.size() != 1) return Malformed(call, "bad PCD DATA line");
      data = rest[0];
      // DATA closes the header: reading another line would move Position() into the body.
      break;
    } else {
      return Malformed(call, "unknown PCD header line '" + std::string(*line).substr(0, 40) + "'");
    }
  }
  if (!data) return Malformed(call, "not a PCD file (no DATA line)");
  if (*data == "binary_compressed") {
    core::SetError(core::kNotSupported, std::string(call) + ": compressed PCD data is not supported");
    return nullptr;
  }
  if (*data != "ascii" && *data != "binary") return Malformed(call, "unknown PCD data kind '" + std::string(*data) + "'");
  // The lines are matched by position further down, so unequal lengths would index past the
  // shorter one. COUNT may be left out, and each field then has one value.
  if (names.empty() || sizes.size() != names.size() || types.size() != names.size() ||
      (!counts.empty() && counts.size() != names.size()))
    return Malformed(call, "the PCD FIELDS, SIZE, TYPE and COUNT lines do not match");
  if (!width || !height) return Malformed(call, "the PCD header has no WIDTH or HEIGHT");
  // With both at most 2^31 the product below is at most 2^62 and fits; without the limit it could
  // wrap to a small number and pass the later checks.
  if (*width > (std::uint64_t{1} << 31) || *height > (std::uint64_t{1} << 31))
    return Malformed(call, "the PCD WIDTH or HEIGHT is out of range");
  const std::uint64_t total = *width * *height;
  if (points && *points != total)
    return Malformed(call, "PCD POINTS " + std::to_string(*points) + " is not WIDTH x HEIGHT " + std::to_string(total));

  std::vector<PcdField> fields;
  PointFields where;
  int position = 0;  // of the field's first value in a point's record
  std::size_t stride = 0;
  for (std::size_t f = 0; f < names.size(); ++f) {
    PcdField field;
    field.name = names[f];
    auto type = PcdScalar(types[f], sizes[f]);
    if (!type) return Malformed(call, "bad PCD type " + std::string(types[f]) + std::string(sizes[f]));
    field.type = *type;
    if (!counts.empty() && (!ParseInt(counts[f], field.count) || field.count < 1 || field.count > 4096))
      return Malformed(call, "bad PCD COUNT for field " + field.name);
    // Only single values can be coordinates or normals. A longer field is carried along just for
    // its size and its places in the record.
    if (field.count == 1) {
      const std::string& n = field.name;
      if (n == "x") where.x = position;
      else if (n == "y") where.y = position;
      else if (n == "z") where.z = position;
      else if (n == "normal_x") where.nx = position;
      else if (n == "normal_y") where.ny = position;
      else if (n == "normal_z") where.nz = position;
    }
    // Position counts values and stride counts bytes. Float x, y, z followed by a 33-value float
    // field ends at position 36 and stride 144.
    position += static_cast<int>(field.count);
    stride += SizeOf(field.type) * field.count;
    // Checked for each field, before the next one is added, so the int stays small however many
    // fields the header lists.
    if (position > 4096) return Malformed(call, "the PCD points have more than 4096 values each");
    fields.push_back(std::move(field));
  }
  if (where.x < 0 || where.y < 0 || where.z < 0) return Malformed(call, "the PCD file has no x, y and z fields");
  if (!where.HasNormals()) where.nx = where.ny = where.nz = -1;

  const std::uint64_t capacity = static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height);
  // A height of 1 means an unorganised cloud, which may have fewer points than the map: a 1000 x 1
  // file read as 640 x 480 fills the first 1000 pixels and leaves the others NaN. With more rows,
  // the grid has to match exactly.
  if (*height > 1 && (*width != static_cast<std::uint64_t>(size.width) || *height != static_cast<std::uint64_t>(size.height)))
    return Malformed(call, "the file holds a " + SizeText(*width, *height) + " organised point map, not " +
                               SizeText(size.width, size.height));
  if (total > capacity)
    return Malformed(call, "the file holds " + std::to_string(total) + " points, more than the " +
                               std::to_string(capacity) + " of a " + SizeText(size.width, size.height) + " map");

  const char* body = bytes.data() + lines.Position();
  const char* end = bytes.data() + bytes.size();
  // Division again avoids an overflowing product. The stride is at least 3 here, because x, y and
  // z were found, so it cannot be zero.
  if (*data == "binary" && total > static_cast<std::uint64_t>(end - body) / stride)
    return Malformed(call, "the PCD file is cut off: " + std::to_string(total) + " points of " +
                               std::to_string(stride) + " bytes announced");

  MapFiller filler(call, size, where, scale);
  if (!filler.ok()) return nullptr;
  // One point's values, reused for each point; text and binary fill it in the same order, so where
  // applies to both.
  std::vector<double> values(static_cast<std::size_t>(position));
  TextNumbers text(body, end);
  const char* p = body;
  for (std::uint64_t i = 0; i < total; ++i) {
    if (*data == "ascii") {
      for (double& value : values)
        if (!text.Next(value))
          return Malformed(call, "the PCD file is cut off or malformed at point " + std::to_string(i));
    } else {
      std::size_t k = 0;
      // Steps through every value, including those not used, so p ends exactly one stride further.
      // No bounds test is needed after the check of total above.
      for (const PcdField& field : fields)
        for (std::size_t c = 0; c < field.count; ++c, p += SizeOf(field.type)) values[k++] = Load(field.type, p, false);
    }
    // The result can be ignored, because Put fails only for a bad pixel index and a PCD file has
    // none; total is no more than the map's capacity.
    filler.Put(i, values.data());
  }
  if (*data == "ascii") {
    // Done after the last point, when the last word read is the file's last expected value; only
    // then does touching the end of the data mean that it may be cut.
    if (total > 0 && text.EndedInsideWord()) return Malformed(call, "the PCD file ends inside a value (cut off?)");
    if (!text.OnlySpaceLeft()) return Malformed(call, "the PCD file holds more points than its header announces");
  } else if (p != end) {
    return Malformed(call, "the PCD file holds " + std::to_string(end - p) + " bytes more than its header announces");
  }
  return filler.Take();
}

}  // namespace

// The image, if given, must have the map's width and height, as nothing here compares them. Null
// leaves the colour fields out of the file.
bool WritePointFile(const char* call, const char* path, PointFileFormat format, bool binary, const PointMapObject& map,
                    double scale, const ImageObject* image) {
  Colours colours{image};
  const Colours* c = image ? &colours : nullptr;
  try {
    return format == PointFileFormat::Ply ? WritePly(call, path, binary, map, scale, c)
                                          : WritePcd(call, path, binary, map, scale, c);
  } catch (const std::exception&) {  // out of memory: nothing leaves the library
    return core::Fail(false, core::kOutOfMemory, std::string(call) + ": out of memory writing the file");
  }
}

// Bytes must stay alive during the call only, since the map holds copies of the values. The result
// is not yet registered; null means failure, with the last error set.
std::shared_ptr<PointMapObject> ReadPointFile(const char* call, std::string_view bytes, PointFileFormat format,
                                              OXL::Size size, double scale) {
  // Refuses sizes below 1 and maps beyond the buffer limit before parsing, so the readers can
  // multiply width and height without checking again.
  if (!ElementCount(call, size, 3, sizeof(double))) return nullptr;
  try {
    return format == PointFileFormat::Ply ? ReadPly(call, bytes, size, scale) : ReadPcd(call, bytes, size, scale);
  } catch (const std::exception&) {  // out of memory: nothing leaves the library
    core::SetError(core::kOutOfMemory, std::string(call) + ": out of memory reading the file");
    return nullptr;
  }
}

}  // namespace oxl::data
