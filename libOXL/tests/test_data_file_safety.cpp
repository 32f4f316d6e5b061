// Files are replaced only when complete, only regular files are read or
// replaced, and every reader has its limits: sizes, nesting, pixels, cut or
// inconsistent bodies. Failure reasons are always valid UTF-8.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-enum-enum-conversion"
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#pragma GCC diagnostic pop

#include "OXL/Image.h"
#include "OXL/PointMap.h"
#include "core/last_error.h"
#include "data/codec.h"
#include "data/file_io.h"
#include "test_data_support.h"

using oxl_data_test::LastFailure;
using oxl_data_test::ReadBytes;
using oxl_data_test::ScratchDir;
using oxl_data_test::WriteBytes;
namespace core = oxl::core;
namespace fs = std::filesystem;

namespace {

// Python decodes messages strictly: they must be well-formed UTF-8.
bool IsUtf8(const std::string& s) {
  // Walks the text one character at a time: the lead byte gives the length n, the bytes after it
  // must be continuations, and the second byte is then checked against the ranges that some lead
  // bytes narrow.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // A length of 0 marks a byte that cannot start a character: a stray continuation (0x80 to
    // 0xBF), 0xC0 and 0xC1, which could only begin overlong forms, and 0xF5 upwards, which lie
    // beyond U+10FFFF.
    const std::size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                                                      : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    // The length is checked before the continuation bytes are read, so a character cut at the end
    // of the text, such as e2 82 with n = 3, is refused without indexing past the string.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    if (n > 1) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // After E0 or F0 a low second byte would be an overlong form, after ED a high one is a
      // surrogate, and after F4 a high one exceeds U+10FFFF. ED A0 80, for example, would be
      // U+D800 and is refused.
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
          (c == 0xF4 && c1 >= 0x90))
        return false;
    }
    i += n;
  }
  return true;
}

// The pixels are pseudo-random so that PNG can hardly compress them: 256 x 256 stays near 64 KiB,
// where a flat image would shrink to almost nothing. The fixed seed gives the same pixels on each
// run, and the caller destroys the image.
OXL::Image NoiseImage(OXL::Size size) {
  OXL::Image image = OXL::Image::Create(OXL::ImageType::Mono8, size, nullptr, true);
  unsigned state = 12345;
  for (int i = 0; i < size.width * size.height; ++i) {
    state = state * 1103515245u + 12345u;
    // Bits 23 to 30 of the state become the pixel, since the low bits of a generator of this kind
    // repeat after short periods.
    image.GetDataPtr()[i] = static_cast<unsigned char>(state >> 23);
  }
  return image;
}

// Fills the three coordinates of the points as one run of rising values, so that neighbours
// differ: value i is 100 + 0.37 i, and a 4 x 3 map ends with value 35 at 112.95. The caller
// destroys the map.
OXL::PointMap RampMap(OXL::Size size) {
  OXL::PointMap map = OXL::PointMap::Create(OXL::PointMapType::PointsOnly, size, nullptr, true);
  for (int i = 0; i < size.width * size.height * 3; ++i) map.GetPointDataPtr()[i] = 100.0 + i * 0.37;
  return map;
}

// Files in the folder other than `keep` (temporary files left behind).
std::vector<std::string> OtherFiles(const ScratchDir& dir, const std::vector<std::string>& keep) {
  std::vector<std::string> others;
  // Lists direct entries without descending, so a subfolder counts as one name whatever it holds.
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    const std::string name = entry.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) others.push_back(name);
  }
  return others;
}

// Makes writes beyond `bytes` fail (EFBIG) while it lives, as a full disk would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // The default action of SIGXFSZ ends the process. It has to be ignored before the limit is
    // set, so that a write past the limit returns an error to the code under test instead.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Starting from the old limits keeps the hard limit as it was. Only the soft one drops, which
    // lets the destructor raise it again without special rights.
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  // Undoes the constructor in reverse: the limit goes first, so the signal is still ignored for as
  // long as the low limit applies.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

}  // namespace

// Saves over an existing file twice, first with the size limit and then without. The second save
// shows that the limit, not the path or the data, made the first one fail.
TEST(DataFileSafety, AFailedSaveLeavesTheTargetAsItWasAndNoTemporaryFile) {
  ScratchDir dir;
  OXL::Image image = NoiseImage({256, 256});  // encodes to far more than the limit below
  OXL::PointMap map = RampMap({64, 64});
  const std::string before = "the file that was here before\n";
  struct Case {
    const char* name;
    // Wrapping the saves as functions of a path lets images and point maps share one loop. The
    // lambdas hold image and map by reference, so both are destroyed only after the loop.
    std::function<bool(const char*)> save;
  };
  const Case cases[] = {
      {"image.png", [&](const char* p) { return image.SaveImage(p); }},
      {"image.bmp", [&](const char* p) { return image.SaveImage(p); }},
      {"points.ply", [&](const char* p) { return map.Save(p, OXL::PointMapUnit::Millimeter, false, OXL::Image{}); }},
      {"points.pcd", [&](const char* p) { return map.Save(p, OXL::PointMapUnit::Millimeter, true, OXL::Image{}); }},
  };
  for (const Case& c : cases) {
    const std::string path = dir.File(c.name);
    WriteBytes(path, before);
    {
      // The limit lives in this inner block, so it is lifted before the same save is tried again
      // below.
      FileSizeLimit limit(4096);
      // Clears the stored error, so the code read afterwards must come from this save and not from
      // an earlier case.
      core::SetError(0, "");
      EXPECT_FALSE(c.save(path.c_str())) << c.name;
    }
    const auto failure = LastFailure();
    EXPECT_EQ(failure.code, core::kFileError) << c.name << ": " << failure.message;
    EXPECT_EQ(ReadBytes(path), before) << c.name;
    // Without the limit the same save replaces the file.
    EXPECT_TRUE(c.save(path.c_str())) << c.name << ": " << OXL::GetLastErrorMessage();
    // A result of 4096 bytes or less would have fitted under the limit, and the failure above
    // would then have had another cause.
    EXPECT_GT(fs::file_size(path), 4096u) << c.name;
  }
  // Checked once after the loop, this covers temporary files of the failed saves as well as the
  // successful ones.
  EXPECT_EQ(OtherFiles(dir, {"image.png", "image.bmp", "points.ply", "points.pcd"}), std::vector<std::string>{});
  OXL::Image::Destroy(image, true);
  OXL::PointMap::Destroy(map, true);
}

TEST(DataFileSafety, OnlyRegularFilesAreReplacedAndLinksStay) {
  ScratchDir dir;
  OXL::Image image = NoiseImage({8, 8});
  // Devices, folders and pipes are refused and stay.
  ASSERT_EQ(::mkfifo(dir.File("pipe.png").c_str(), 0600), 0);
  fs::create_directory(dir.Path() / "folder.png");
  fs::create_symlink("/dev/null", dir.Path() / "null.png");
  // Nobody reads the pipe, so a plain open for writing would wait for a reader. Getting past this
  // loop already shows that the save did not do that.
  for (const std::string& path : {dir.File("pipe.png"), dir.File("folder.png"), dir.File("null.png")}) {
    core::SetError(0, "");
    EXPECT_FALSE(image.SaveImage(path.c_str())) << path;
    const auto failure = LastFailure();
    EXPECT_EQ(failure.code, core::kFileError) << path << ": " << failure.message;
    EXPECT_NE(failure.message.find("not a regular file"), std::string::npos) << failure.message;
  }
  // Replacing a file by renaming a finished one over it would turn these entries into regular
  // files, so their kinds are checked again after the refusals.
  EXPECT_TRUE(fs::is_fifo(dir.File("pipe.png")));
  EXPECT_TRUE(fs::is_directory(dir.File("folder.png")));
  EXPECT_TRUE(fs::is_symlink(dir.File("null.png")));

  // A device node under an image name is refused as such.
  fs::create_symlink("/dev/full", dir.Path() / "full.png");
  // Writes to /dev/full fail for lack of space. Asking for the "not a regular file" message tells
  // a refusal by kind from a write that was tried and failed.
  core::SetError(0, "");
  EXPECT_FALSE(image.SaveImage(dir.File("full.png").c_str()));
  EXPECT_EQ(LastFailure().code, core::kFileError);
  EXPECT_NE(LastFailure().message.find("not a regular file"), std::string::npos) << LastFailure().message;
  EXPECT_TRUE(fs::is_symlink(dir.File("full.png")));
  EXPECT_TRUE(fs::is_character_file("/dev/full"));

  // Through a link to a regular file: the file is replaced, the link stays.
  fs::create_directory(dir.Path() / "real");
  WriteBytes(dir.File("real/target.png"), "old");
  ::chmod(dir.File("real/target.png").c_str(), 0640);
  // The link's relative target is resolved from the folder that holds the link, not from the
  // working directory, so the save has to do the same.
  fs::create_symlink("real/target.png", dir.Path() / "link.png");
  ASSERT_TRUE(image.SaveImage(dir.File("link.png").c_str())) << OXL::GetLastErrorMessage();
  EXPECT_TRUE(fs::is_symlink(dir.File("link.png")));
  EXPECT_EQ(fs::read_symlink(dir.File("link.png")), fs::path("real/target.png"));
  // Reads by the real path, not through the link, to show that the new image arrived in the target
  // itself.
  const cv::Mat back = cv::imread(dir.File("real/target.png"), cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(back.cols, 8);
  struct stat info {};
  ASSERT_EQ(::stat(dir.File("real/target.png").c_str(), &info), 0);
  // 0640 differs from 0600, usual for private temporary files, and from the common default 0644,
  // so a match means the mode was carried over.
  EXPECT_EQ(info.st_mode & 0777, 0640u);  // the replaced file's permissions
  EXPECT_EQ(OtherFiles(dir, {"pipe.png", "folder.png", "null.png", "full.png", "real", "link.png"}),
            std::vector<std::string>{});

  // A link to nothing is left alone.
  fs::create_symlink("missing/target.png", dir.Path() / "dangling.png");
  // Neither the target nor its folder "missing" exists, so the link leads to no file that could be
  // replaced.
  EXPECT_FALSE(image.SaveImage(dir.File("dangling.png").c_str()));
  EXPECT_EQ(LastFailure().code, core::kFileError);
  EXPECT_TRUE(fs::is_symlink(dir.File("dangling.png")));
  OXL::Image::Destroy(image, true);
}

// Opening a pipe without a writer normally blocks, and /dev/zero has no end, so a reader that
// skipped the check of the file's kind could hang on these inputs.
TEST(DataFileSafety, ReadersTakeOnlyRegularFilesAndNeverBlock) {
  ScratchDir dir;
  ASSERT_EQ(::mkfifo(dir.File("pipe.png").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(dir.File("pipe.ply").c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  struct Case {
    std::string path;
    std::function<bool(const char*)> read;
  };
  auto image = [](const char* p) { return OXL::Image::CreateFromFile(p).IsValid(); };
  auto points = [](const char* p) {
    return OXL::PointMap::CreateFromFile(p, {4, 4}, OXL::PointMapUnit::Millimeter).IsValid();
  };
  // /dev/null reads as an empty file, so the message check below matters: it tells a refusal by
  // kind from a complaint about empty content.
  const Case cases[] = {{dir.File("pipe.png"), image}, {dir.File("pipe.ply"), points}, {"/dev/zero", image},
                        {"/dev/null", image}};
  for (const Case& c : cases) {
    core::SetError(0, "");
    EXPECT_FALSE(c.read(c.path.c_str())) << c.path;
    const auto failure = LastFailure();
    EXPECT_EQ(failure.code, core::kFileError) << c.path << ": " << failure.message;
    EXPECT_NE(failure.message.find("not a regular file"), std::string::npos) << failure.message;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // The size limit is checked before anything is read.
  WriteBytes(dir.File("big.json"), std::string(3000, ' '));
  // 3000 bytes against a limit of 2048 is refused, while a limit of exactly 3000 passes further
  // down: the limit is the largest size allowed, not the first one refused.
  EXPECT_FALSE(oxl::data::ReadFile("Test", dir.File("big.json").c_str(), 2048));
  EXPECT_EQ(LastFailure().code, core::kFileError);
  EXPECT_NE(LastFailure().message.find("larger than"), std::string::npos) << LastFailure().message;
  EXPECT_TRUE(oxl::data::ReadFile("Test", dir.File("big.json").c_str(), 3000));
}

TEST(DataFileSafety, JsonDocumentsHaveLimitedNestingAndNoRepeatedKeys) {
  struct Case {
    const char* what;
    std::string text;
    const char* problem;  // "" for a document that parses
  };
  std::string deep_object;
  // The 40 objects are left unclosed. The expected problem is a path of keys, so the depth has to
  // be noticed while reading, before the missing ends matter.
  for (int i = 0; i < 40; ++i) deep_object += "{\"a\":";
  const Case cases[] = {
      {"deep array", std::string(100000, '['), "nested deeper than 32 levels"},
      {"deep object", deep_object, "a.a.a"},
      {"32 levels", std::string(32, '[') + std::string(32, ']'), ""},
      {"33 levels", std::string(33, '[') + std::string(33, ']'), "[0]: arrays and objects are nested deeper"},
      {"repeated key", R"({"a": 1, "b": {"c": 1, "c": 2}})", "b: the key \"c\" appears more than once"},
      {"repeated key in an array", R"({"list": [{}, {"k": 1, "k": 1}]})", "list[1]: the key \"k\""},
      {"same key in two objects", R"({"a": {"k": 1}, "b": {"k": 2}})", ""},
      {"foreign bytes", "{\"\xff\": 1}", "not valid JSON"},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto doc = oxl::data::ParseJson(c.text, false, error);
    // An empty problem text means the document must parse; any other means it must not.
    EXPECT_EQ(doc.has_value(), *c.problem == '\0') << c.what << ": " << error;
    // Searching for an empty string succeeds at position 0, so this check is met by the documents
    // that parse and needs no separate branch.
    EXPECT_NE(error.find(c.problem), std::string::npos) << c.what << ": " << error;
    // Passes the parser's message through the error store, as the foreign byte 0xff from the
    // document could otherwise end up in it.
    core::SetError(core::kFormatError, error);
    EXPECT_TRUE(IsUtf8(core::LastErrorMessage())) << c.what;
  }
}

TEST(DataFileSafety, MessagesAreValidUtf8CutAtCharacterBoundaries) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    std::string in;
    std::string out;
  };
  // A byte that is not part of a valid character is written as a four-character escape, and valid
  // ones pass unchanged. The zero byte is escaped too, as it would end a C string early; its case
  // gives the length 12 because the string constructor would otherwise stop at that byte.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad \xff byte", "bad \\xff byte"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},           // a character cut in half
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},  // not a character
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {std::string("nul \0 inside", 12), "nul \\x00 inside"},
  };
  for (const Case& c : cases) {
    core::SetError(core::kFormatError, c.in);
    EXPECT_EQ(std::string(core::LastErrorMessage()), c.out);
    EXPECT_TRUE(IsUtf8(core::LastErrorMessage()));
  }
  // Long messages are cut at a character boundary.
  std::string long_text;
  while (long_text.size() < 2 * core::kMaxMessageBytes) long_text += euro;
  // The leading "x" moves the three-byte characters to offsets 1, 4, 7 and so on, so their
  // boundaries are not multiples of three.
  core::SetError(core::kFormatError, "x" + long_text);
  const std::string kept = core::LastErrorMessage();
  // The three extra bytes are the dots that mark the cut; they come on top of the limit.
  EXPECT_LE(kept.size(), core::kMaxMessageBytes + 3);
  EXPECT_TRUE(IsUtf8(kept));
  EXPECT_EQ(kept.substr(kept.size() - 3), "...");
  // Excerpts of file text are short, escaped and whole characters.
  EXPECT_EQ(core::Excerpt("line\nbreak\t\x01"), "line\\nbreak\\t\\x01");
  // With a limit of 10, three characters take 9 bytes and a fourth would need 12, so the cut falls
  // at 9. The dots are not counted in the limit.
  const std::string excerpt = core::Excerpt(long_text, 10);
  EXPECT_EQ(excerpt, euro + euro + euro + "...");
}

TEST(DataFileSafety, ImageLoadsCheckTheDeclaredSizeAndSampleKind) {
  ScratchDir dir;
  OXL::Image small = NoiseImage({16, 8});
  ASSERT_TRUE(small.SaveImage(dir.File("small.png").c_str()));
  ASSERT_TRUE(small.SaveImage(dir.File("small.jpg").c_str()));
  ASSERT_TRUE(small.SaveImage(dir.File("small.bmp").c_str()));
  OXL::Image::Destroy(small, true);

  // A PNG header declaring 30000 x 30000 pixels: refused before decoding.
  std::string bomb = ReadBytes(dir.File("small.png"));
  // In a PNG the width is at byte 16 and the height at 20, both big-endian: 0x7530 is 30000. The
  // header's checksum is left unchanged, yet the expected message names the size.
  std::memcpy(bomb.data() + 16, "\x00\x00\x75\x30\x00\x00\x75\x30", 8);
  // A BMP declaring 9000 x 9000 pixels (81 M, above the 64 Mi limit).
  std::string big_bmp = ReadBytes(dir.File("small.bmp"));
  // In a BMP the width is at byte 18 and the height at 22, both little-endian, so 28 23 is 0x2328,
  // or 9000.
  std::memcpy(big_bmp.data() + 18, "\x28\x23\x00\x00\x28\x23\x00\x00", 8);
  // Floating-point samples.
  cv::Mat floats(4, 5, CV_32FC1, cv::Scalar(0.5));
  ASSERT_TRUE(cv::imwrite(dir.File("float.tif"), floats));
  // A JPEG declaring 40000 pixels across.
  std::string wide_jpg = ReadBytes(dir.File("small.jpg"));
  // FF C0 starts the baseline frame header. Two marker bytes, two of length, one of precision and
  // two of height come before the width, which puts it at offset 7. The height stays 8.
  const std::size_t sof = wide_jpg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  std::memcpy(wide_jpg.data() + sof + 7, "\x9c\x40", 2);
  struct Case {
    const char* name;
    std::string bytes;
    int code;
    const char* problem;
  };
  const Case cases[] = {
      {"bomb.png", bomb, core::kNotSupported, "30000x30000"},
      {"big.bmp", big_bmp, core::kNotSupported, "9000x9000"},
      {"wide.jpg", wide_jpg, core::kNotSupported, "40000x8"},
      {"float.tif", ReadBytes(dir.File("float.tif")), core::kNotSupported, "floating-point samples are not supported"},
  };
  // The 40000 x 8 image has just 320,000 pixels, far below the pixel limit, so its refusal shows
  // that the length of a side is limited as well.
  for (const Case& c : cases) {
    WriteBytes(dir.File(c.name), c.bytes);
    core::SetError(0, "");
    EXPECT_FALSE(OXL::Image::CreateFromFile(dir.File(c.name).c_str()).IsValid()) << c.name;
    EXPECT_EQ(LastFailure().code, c.code) << c.name << ": " << LastFailure().message;
    EXPECT_NE(LastFailure().message.find(c.problem), std::string::npos) << c.name << ": " << LastFailure().message;
  }

  // A JPEG followed by padding is whole; one cut before its end is not.
  const std::string jpg = ReadBytes(dir.File("small.jpg"));
  WriteBytes(dir.File("padded.jpg"), jpg + std::string(4096, '\0'));
  OXL::Image padded = OXL::Image::CreateFromFile(dir.File("padded.jpg").c_str());
  ASSERT_TRUE(padded.IsValid()) << OXL::GetLastErrorMessage();
  EXPECT_EQ(padded.GetSize().width, 16);
  OXL::Image::Destroy(padded, true);
  // The last two bytes of a JPEG are its end marker. Zeros are added after removing it, so the
  // file is longer than the whole one and its size does not reveal the cut.
  WriteBytes(dir.File("cut.jpg"), jpg.substr(0, jpg.size() - 2) + std::string(4096, '\0'));
  EXPECT_FALSE(OXL::Image::CreateFromFile(dir.File("cut.jpg").c_str()).IsValid());
  EXPECT_NE(LastFailure().message.find("cut off"), std::string::npos) << LastFailure().message;
}

TEST(DataFileSafety, CutOrInconsistentPointFileBodiesAreRefused) {
  ScratchDir dir;
  OXL::PointMap map = RampMap({4, 3});
  // Index 35 is the z of the twelfth point (4 x 3 x 3 values). 243.25 is exact in binary, so it
  // can be compared with == after a round trip, and its several digits leave room to cut inside
  // the number.
  map.GetPointDataPtr()[35] = 243.25;  // the last value of the files
  ASSERT_TRUE(map.Save(dir.File("text.pcd").c_str(), OXL::PointMapUnit::Millimeter, false, OXL::Image{}));
  ASSERT_TRUE(map.Save(dir.File("text.ply").c_str(), OXL::PointMapUnit::Millimeter, false, OXL::Image{}));
  ASSERT_TRUE(map.Save(dir.File("binary.ply").c_str(), OXL::PointMapUnit::Millimeter, true, OXL::Image{}));
  ASSERT_TRUE(map.Save(dir.File("binary.pcd").c_str(), OXL::PointMapUnit::Millimeter, true, OXL::Image{}));
  OXL::PointMap::Destroy(map, true);
  const std::string pcd = ReadBytes(dir.File("text.pcd"));
  const std::string ply = ReadBytes(dir.File("text.ply"));
  // The cases below cut by counting bytes from the end, so these two checks pin the endings they
  // rely on.
  ASSERT_EQ(pcd.substr(pcd.size() - 8), " 243.25\n");
  ASSERT_EQ(ply.substr(ply.size() - 4), " 11\n");  // the last point's pixel index
  // A hand-written header for two points with a pixel index, used where the test needs to choose
  // the indices itself.
  const std::string head = "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\n"
                           "property float z\nproperty int pixel_index\nend_header\n";
  struct Case {
    const char* name;
    std::string bytes;
    const char* problem;
  };
  // Cutting index 11 to 1 collides with the earlier point that has index 1, so the repeat is
  // reported. In cut_last_index.ply the 1 is still free, and the missing line end is what shows
  // the cut.
  const Case cases[] = {
      {"cut_number.pcd", pcd.substr(0, pcd.size() - 4), "ends inside a value"},        // 243.25 -> 243.
      {"cut_number2.pcd", pcd.substr(0, pcd.size() - 5), "ends inside a value"},       // 243.25 -> 243
      {"cut_index.ply", ply.substr(0, ply.size() - 2), "point 11 repeats pixel index 1"},  // 11 -> 1
      {"cut_last_index.ply", head + "1 2 3 0\n4 5 6 1", "ends inside a value"},  // e.g. 10 cut to 1
      {"extra_point.pcd", pcd + "1 2 3\n", "more points than its header"},
      {"extra_point.ply", ply + "1 2 3 0\n", "more data than its header"},
      {"extra_bytes.ply", ReadBytes(dir.File("binary.ply")) + "xy", "2 bytes more than its header"},
      {"extra_bytes.pcd", ReadBytes(dir.File("binary.pcd")) + "z", "1 bytes more than its header"},
      {"repeated_index.ply", head + "1 2 3 5\n4 5 6 5\n", "repeats pixel index 5"},
  };
  for (const Case& c : cases) {
    WriteBytes(dir.File(c.name), c.bytes);
    core::SetError(0, "");
    EXPECT_FALSE(
        OXL::PointMap::CreateFromFile(dir.File(c.name).c_str(), {4, 3}, OXL::PointMapUnit::Millimeter).IsValid())
        << c.name;
    EXPECT_EQ(LastFailure().code, core::kFormatError) << c.name << ": " << LastFailure().message;
    EXPECT_NE(LastFailure().message.find(c.problem), std::string::npos) << c.name << ": " << LastFailure().message;
  }
  // Whole files still read, with the last value exact; trailing blank lines are fine.
  WriteBytes(dir.File("blank_lines.pcd"), pcd + "\n\n");
  for (const char* name : {"text.pcd", "text.ply", "binary.ply", "binary.pcd", "blank_lines.pcd"}) {
    OXL::PointMap back =
        OXL::PointMap::CreateFromFile(dir.File(name).c_str(), {4, 3}, OXL::PointMapUnit::Millimeter);
    ASSERT_TRUE(back.IsValid()) << name << ": " << OXL::GetLastErrorMessage();
    // Exact equality is meant here: text and binary files must both give back the same value,
    // without a tolerance.
    EXPECT_EQ(back.GetPointDataPtr()[35], 243.25) << name;
    OXL::PointMap::Destroy(back, true);
  }
}
