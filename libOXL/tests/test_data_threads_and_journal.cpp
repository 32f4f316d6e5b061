// Images and maps used from many threads; journal entries and scripted results.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "OXL/Image.h"
#include "OXL/Maps.h"
#include "OXL/PointMap.h"
#include "core/handle_access.h"
#include "data/internal.h"
#include "testing/test_interface.h"
#include "testing/test_maps.h"

namespace core = oxl::core;

// Each thread checks its own objects strictly and other threads' objects loosely, because those
// may vanish at any moment.
TEST(DataThreads, CreateFindCloneAndDestroyFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  // Sizes are compared with these starting values and not with zero, since earlier tests in the
  // same process may have left objects registered.
  const std::size_t images_before = oxl::data::Images().Size();
  const std::size_t maps_before = oxl::data::PointMaps().Size();
  // Entries start at 0, so a thread may read slot 0 with generation 0 before anything has been
  // published there.
  std::vector<std::atomic<std::uint64_t>> published(64);  // handles other threads poke at
  std::atomic<int> wrong{0};

  auto work = [&](int id) {
    // Seeding with the thread's id makes each thread's choice of entries repeatable, although the
    // interleaving of threads is not.
    std::mt19937 random(id);
    for (int round = 0; round < kRounds; ++round) {
      // Ids 1 to 4 give the separate ranges 50-99, 100-149, 150-199 and 200-249. All fit in a
      // byte, and a pixel written by another thread shows up as a foreign mark.
      const unsigned char mark = static_cast<unsigned char>(id * 50 + round % 50);
      // Heights cycle through 8, 9 and 10 at a fixed width of 16. The check on foreign sizes below
      // depends on exactly these numbers.
      OXL::Image image = OXL::Image::Create(OXL::ImageType::Mono8, {16, 8 + round % 3}, nullptr, true);
      std::fill_n(image.GetDataPtr(), 16 * (8 + round % 3), mark);
      OXL::Image copy = image.Clone();
      OXL::PointMap map = OXL::PointMap::Create(OXL::PointMapType::PointsNormals, {4, 4}, nullptr, true);
      map.GetPointDataPtr()[0] = mark;
      const auto id_words = core::IdOf(copy);
      // Slot and generation travel in one 64-bit atomic, slot in the upper half, so a reader can
      // never combine the slot of one image with the generation of another.
      published[random() % published.size()] = (std::uint64_t{id_words.slot} << 32) | id_words.generation;

      // Someone else's image, possibly destroyed meanwhile: asking about it is
      // always safe (sanitizer builds check the memory side) and answers
      // either nothing or that image.
      const std::uint64_t other = published[random() % published.size()];
      const auto foreign = core::MakeHandle<OXL::Image>({static_cast<std::uint32_t>(other >> 32),
                                                          static_cast<std::uint32_t>(other)});
      const OXL::Size size = foreign.GetSize();
      // The size is fetched once and judged as a pair: 0 x 0 means the image is gone, 16 x 8 to 16
      // x 10 means it was alive. A mix such as 16 x 0 counts as wrong.
      if (!(size.width == 0 && size.height == 0) && !(size.width == 16 && size.height >= 8 && size.height <= 10))
        ++wrong;
      // These two results are ignored because the owner may destroy the image between the calls,
      // so no particular answer can be expected.
      foreign.IsValid();
      foreign.GetDataPtr();

      // Index 127 is the last pixel of the smallest image, 16 x 8, and therefore lies inside every
      // height used here.
      if (copy.GetDataPtr()[16 * 8 - 1] != mark || image.GetDataPtr()[0] != mark) ++wrong;
      if (map.GetPointDataPtr()[0] != mark || map.GetNormalDataPtr() == nullptr) ++wrong;
      // The differing divisors run through all four flag combinations for the image and its clone
      // within six rounds; the map gets the opposite flag to the image.
      OXL::Image::Destroy(image, round % 2 == 0);
      OXL::Image::Destroy(copy, round % 3 == 0);
      OXL::PointMap::Destroy(map, round % 2 == 1);
      if (copy.IsValid() || map.IsValid()) ++wrong;
    }
  };
  std::vector<std::thread> threads;
  // Ids start at 1, which keeps every mark at 50 or above, so memory that is merely zeroed cannot
  // pass for a marked pixel.
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(work, i + 1);
  for (auto& t : threads) t.join();
  // Workers only count mismatches; the verdict is read after the joins, when no thread can still
  // add to it.
  EXPECT_EQ(wrong.load(), 0);
  // Every round destroys the three objects it made, so any difference here is a leaked or doubly
  // removed entry.
  EXPECT_EQ(oxl::data::Images().Size(), images_before);
  EXPECT_EQ(oxl::data::PointMaps().Size(), maps_before);
}

class DataJournal : public ::testing::Test {
 protected:
  void SetUp() override { oxl_test_reset(); }
  // The reset drops leftover scripts and entries. Switching off comes last because SetUp relies on
  // the reset alone to have the journal running.
  void TearDown() override {
    oxl_test_reset();
    oxl_test_enable(0);
  }
  // Returns only the arguments of matching calls, in journal order, so index 0 is the earliest
  // call. No match gives an empty array, so check the size before indexing.
  static nlohmann::json Entries(const std::string& call) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : nlohmann::json::parse(oxl_test_journal()))
      if (e["call"] == call) out.push_back(e["args"]);
    return out;
  }
  // A failed ASSERT here leaves only this helper; the test itself carries on without the script.
  static void Script(const char* call, const nlohmann::json& script) {
    ASSERT_EQ(oxl_test_script(call, script.dump().c_str()), 0) << oxl_test_error();
  }
};

TEST_F(DataJournal, EntriesRecordTheirArguments) {
  OXL::Image image = OXL::Image::Create(OXL::ImageType::RGB8, {3, 2}, nullptr, true);
  OXL::PointMap map = OXL::PointMap::Create(OXL::PointMapType::PointsOnly, {3, 2}, nullptr, true);
  // The result is ignored: the entry has to appear even though the target folder is not there.
  map.Save("/nonexistent-folder/m.pcd", OXL::PointMapUnit::Meter, false, image);
  OXL::Image::Destroy(image, false);
  OXL::PointMap::Destroy(map, true);

  unsigned char pixel = 0;
  // The temporary image makes the second entry for both Create and Destroy, with the caller's
  // pixel and the opposite flags to the first.
  OXL::Image::Destroy(OXL::Image::Create(OXL::ImageType::Mono8, {1, 1}, &pixel, false), true);
  EXPECT_TRUE(Entries("ImageType::GetPixelSize").empty());  // the library's own work leaves no entries

  const auto create = Entries("Image::Create");
  ASSERT_EQ(create.size(), 2u);
  EXPECT_EQ(create[1]["data"], true);
  EXPECT_EQ(create[1]["allocate"], false);
  // The whole object is compared, so an added, missing or renamed argument fails here, unlike in
  // the single-field checks above.
  EXPECT_EQ(create[0], (nlohmann::json{{"type", 2}, {"size", {{"width", 3}, {"height", 2}}}, {"data", false},
                                       {"allocate", true}}));
  // The image is already destroyed, but the handle still holds the slot and generation that the
  // entries name.
  const auto handle = core::IdOf(image);
  const auto save = Entries("PointMap::Save");
  ASSERT_EQ(save.size(), 1u);
  EXPECT_EQ(save[0]["path"], "/nonexistent-folder/m.pcd");
  EXPECT_EQ(save[0]["unit"], 0);
  EXPECT_EQ(save[0]["binary"], false);
  EXPECT_EQ(save[0]["image"], nlohmann::json::array({handle.slot, handle.generation}));
  const auto destroy = Entries("Image::Destroy");
  ASSERT_EQ(destroy.size(), 2u);
  EXPECT_EQ(destroy[0]["image"], nlohmann::json::array({handle.slot, handle.generation}));
  EXPECT_EQ(destroy[0]["no_reuse"], false);
  EXPECT_EQ(destroy[1]["no_reuse"], true);
  EXPECT_EQ(Entries("PointMap::Destroy")[0]["no_reuse"], true);
}

TEST_F(DataJournal, ScriptedResultsReplaceTheWork) {
  // The script carries only the address of this buffer, as an integer, so the vector must stay
  // alive and must not be resized while the pointer is in use.
  std::vector<double> values(6, 2.5);
  Script("DepthMap::GetDataPtr", {{"return", reinterpret_cast<std::uintptr_t>(values.data())}});
  Script("DepthMap::GetSize", {{"return", {{"width", 3}, {"height", 2}}}});
  Script("Image::GetType", {{"return", 3}});
  // A scripted handle is written as slot then generation. No image is created for it, so there is
  // nothing to destroy afterwards.
  Script("Image::Create", {{"return", {5, 6}}});
  Script("PointMap::GetNormalDataPtr", {{"return", 0}});
  Script("PointMap::Save", {{"return", true}});

  // With an empty handle, any useful answer below can only have come from a script.
  OXL::DepthMap depth;  // no map at all behind it
  EXPECT_EQ(depth.GetDataPtr(), values.data());
  EXPECT_EQ(depth.GetSize().width, 3);
  EXPECT_EQ(depth.GetDataPtr(), nullptr);  // the script served once
  EXPECT_EQ(OXL::Image{}.GetType(), OXL::ImageType::BGR8);
  const auto made = core::IdOf(OXL::Image::Create(OXL::ImageType::Mono8, {1, 1}, nullptr, true));
  EXPECT_EQ(made.slot, 5u);
  EXPECT_EQ(made.generation, 6u);

  OXL::PointMap map = OXL::PointMap::Create(OXL::PointMapType::PointsNormals, {2, 2}, nullptr, true);
  // The scripted 0 arrives as a null pointer on the first call; the second call reaches the real
  // map, which does have normals.
  EXPECT_EQ(map.GetNormalDataPtr(), nullptr);
  EXPECT_NE(map.GetNormalDataPtr(), nullptr);
  // Saving to this folder could not succeed by itself, so true shows that the script replaced the
  // work.
  EXPECT_TRUE(map.Save("/nonexistent-folder/x.ply", OXL::PointMapUnit::Meter, true, OXL::Image{}));

  // A scripted Destroy does nothing else.
  Script("PointMap::Destroy", {{"return", nullptr}});
  // This first call uses up the script and leaves the map alive; the second one really destroys
  // it, which also cleans up after the test.
  OXL::PointMap::Destroy(map, true);
  EXPECT_TRUE(map.IsValid());
  OXL::PointMap::Destroy(map, true);
  EXPECT_FALSE(map.IsValid());
}

TEST_F(DataJournal, MadeMapsServeScriptedDeviceResults) {
  // What a Python test does: make a map, then hand its words out from a scripted getter.
  const double values[4] = {1, 2, 3, 4};
  unsigned slot = 0, generation = 0;
  ASSERT_EQ(oxl_test_make_value_map(OXL_TEST_CONFIDENCE_MAP, 2, 2, values, &slot, &generation), 0);
  EXPECT_EQ(nlohmann::json::parse(oxl_test_journal()).size(), 0u);  // makers are no library calls
  // The two words are all that is needed to rebuild a working handle, which is why a script can
  // pass a made map on.
  auto map = core::MakeHandle<OXL::ConfidenceMap>({slot, generation});
  EXPECT_EQ(map.GetDataPtr()[3], 4);
  // Unlike the maker, a getter called through the handle is journaled.
  EXPECT_EQ(Entries("ConfidenceMap::GetDataPtr").size(), 1u);
  EXPECT_EQ(oxl_test_remove_value_map(OXL_TEST_CONFIDENCE_MAP, slot, generation), 0);
  EXPECT_FALSE(map.IsValid());
}
