// Scenes, scene files, markers, optics, pattern images and the line scan.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <set>

#include "test_camera_support.h"

using namespace camera_test;

namespace {

// Checks the camera engine through its public calls: scenes are built in or parsed from JSON, a
// rig is made from a device description, and rendered frames are compared with geometry, codes and
// grey levels worked out in the tests. Where single values matter, noise is switched off first, so
// that differences come from geometry alone. The tests share no state and can run in any order;
// scene files go through a helper that writes them to the temp folder, and the test that loads a
// file also removes it. Comparisons that would pass on empty frames are paired with a minimum
// count of valid or decoded points.
std::string WriteTemp(const std::string& name, const std::string& text) {
  // The process id keeps test processes running side by side from overwriting each other's files;
  // within one process the name alone tells files apart.
  const auto path = std::filesystem::temp_directory_path() / ("oxl_camera_" + std::to_string(::getpid()) + "_" + name);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the path is handed out. Binary mode keeps zero bytes and newlines as given.
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

// One object of each kind, with varied spellings: grey as albedo, colour and color, and the pose
// as a normal, an axis or angles in degrees. The second marker gives its own radius, the first
// relies on the board's.
const char* kGoodScene = R"({
  "name": "bench",
  "objects": [
    {"type": "plane", "point": [0, 0, 800], "normal": [0, 0, -1], "albedo": 0.5},
    {"type": "box", "center": [-80, 0, 600], "size": [60, 50, 40], "rotation_deg": [0, 30, 0], "colour": [1, 0.5, 0]},
    {"type": "sphere", "center": [80, 0, 600], "radius": 40, "color": [0.2, 0.4, 0.9]},
    {"type": "cylinder", "center": [0, 90, 650], "radius": 25, "height": 80, "axis": [1, 0, 0]},
    {"type": "board", "center": [0, -90, 650], "size": [160, 80], "normal": [0, 0, -1], "marker_radius": 6,
     "marker_type": {"N": 10, "r1_to_r0_ratio": 2, "r2_to_r0_ratio": 3},
     "markers": [{"x": -40, "y": 0, "code": 7}, {"x": 40, "y": 0, "code": 37, "radius": 5}]}
  ]})";

}  // namespace

TEST(CameraScene, BuiltInScenesLieInTheWorkingRange) {
  const Rig rig = SmallRig(true);
  for (const char* name : {"default", "plane", "markers"}) {
    SCOPED_TRACE(name);
    Scene scene;
    ASSERT_TRUE(BuiltInScene(name, scene));
    EXPECT_EQ(scene.name, name);
    RenderSettings s;
    // Without noise the depth limits below test only where the surfaces lie.
    s.noise_scale = 0.0;
    const Frame f = Render(scene, rig, s);
    // At 320 x 256 pixels, more than 40960 must carry a depth, so the range check below cannot
    // pass on a nearly empty frame.
    EXPECT_GT(f.valid_points, f.width * f.height / 2);
    for (size_t i = 0; i < f.depth.size(); ++i)
      if (Valid(f, i)) {
        // Surfaces may lie up to 20 percent outside the nominal range. Pixels without depth hold
        // NaN, which would fail either comparison, hence the validity test first.
        EXPECT_GT(f.depth[i], 0.8 * rig.working_distance_near_mm);
        EXPECT_LT(f.depth[i], 1.2 * rig.working_distance_far_mm);
      }
  }
  Scene scene;
  EXPECT_FALSE(BuiltInScene("nothing", scene));
}

TEST(CameraScene, SceneFilesLoadAndRoundTrip) {
  Scene scene;
  std::string error;
  const std::string path = WriteTemp("good.json", kGoodScene);
  ASSERT_TRUE(LoadScene(path, scene, error)) << error;
  std::filesystem::remove(path);
  EXPECT_EQ(scene.name, "bench");
  ASSERT_EQ(scene.shapes.size(), 5u);
  EXPECT_EQ(scene.shapes[0].kind, ShapeKind::Plane);
  // A single albedo fills all three channels; 0.5 is exact in binary, so plain equality is fine.
  EXPECT_EQ(scene.shapes[0].colour, Eigen::Vector3d::Constant(0.5));
  // A normal becomes the object's z axis, which is column 2 of the rotation.
  EXPECT_NEAR(scene.shapes[0].world_from_object.linear().col(2).z(), -1.0, 1e-12);
  EXPECT_EQ(scene.shapes[1].kind, ShapeKind::Box);
  // A turn of 30 degrees about y puts sin(30) = 0.5 into row 0, column 2. The sign also fixes the
  // direction of rotation.
  EXPECT_NEAR(scene.shapes[1].world_from_object.linear()(0, 2), std::sin(std::numbers::pi / 6), 1e-12);
  EXPECT_EQ(scene.shapes[2].colour, Eigen::Vector3d(0.2, 0.4, 0.9));
  EXPECT_EQ(scene.shapes[3].kind, ShapeKind::Cylinder);
  EXPECT_NEAR(scene.shapes[3].world_from_object.linear().col(2).x(), 1.0, 1e-12);
  const Shape& board = scene.shapes[4];
  ASSERT_EQ(board.markers.size(), 2u);
  EXPECT_EQ(board.marker_type.N, 10);
  // The first marker has no radius and takes the board's marker_radius of 6; the second keeps its
  // own 5.
  EXPECT_EQ(board.markers[0].radius, 6.0);
  EXPECT_EQ(board.markers[1].radius, 5.0);
  EXPECT_EQ(board.markers[1].code, 37);

  // Written out and read back, the scene renders the same.
  Scene again;
  ASSERT_TRUE(ParseScene(SceneToJson(scene), again, error)) << error;
  const Rig rig = SmallRig(false);
  // Noise is not switched off here, so the comparison also requires that equal scenes and settings
  // render the same way twice.
  RenderSettings s;
  const Frame a = Render(scene, rig, s), b = Render(again, rig, s);
  EXPECT_GT(a.valid_points, 1000);
  EXPECT_EQ(a.images[0], b.images[0]);
  // Missing points may hold NaN, which never equals itself, so the bytes are compared instead of
  // the values.
  EXPECT_TRUE(SameBits(a.points, b.points));
}

// Each JSON case must fail, name the offending key or value in its message and leave the caller's
// scene alone. Text that is not JSON at all can only be tried through LoadScene, further down.
TEST(CameraScene, MalformedScenesAreRefusedWithAReason) {
  struct Bad {
    const char* json;
    const char* mentions;
  };
  // Some limits are numeric: code 4096 needs 13 bits where 12 sectors hold 0 to 4095, and the
  // matrix with diagonal 1, 2, 1 has determinant 2, so it is no rotation.
  const Bad cases[] = {
      {"[]", "object"},
      {"{}", "objects"},
      {R"({"objects": 3})", "objects"},
      {R"({"objects": [], "extra": 1})", "extra"},
      {R"({"objects": [5]})", "objects[0]"},
      {R"({"objects": [{"type": "cone"}]})", "cone"},
      {R"({"objects": [{"radius": 3}]})", "type"},
      {R"({"objects": [{"type": "sphere", "radius": -1}]})", "radius"},
      {R"({"objects": [{"type": "sphere", "radius": "big"}]})", "radius"},
      {R"({"objects": [{"type": "sphere"}]})", "radius"},
      {R"({"objects": [{"type": "sphere", "radius": 1, "center": [1, 2]}]})", "center"},
      {R"({"objects": [{"type": "sphere", "radius": 1, "center": [1, 2, null]}]})", "center"},
      {R"({"objects": [{"type": "sphere", "radius": 1, "colour": [2, 0, 0]}]})", "colour"},
      {R"({"objects": [{"type": "plane", "point": [0, 0, 1], "normal": [0, 0, 0]}]})", "normal"},
      {R"({"objects": [{"type": "plane", "normal": [0, 0, 1]}]})", "point"},
      {R"({"objects": [{"type": "box", "size": [1, 1, 1], "normal": [0, 0, 1], "rotation_deg": [0, 0, 0]}]})", "only one"},
      {R"({"objects": [{"type": "box", "size": [1, 1, 1], "rotation_matrix": [[1, 0, 0], [0, 2, 0], [0, 0, 1]]}]})",
       "rotation"},
      {R"({"objects": [{"type": "box", "size": [1, 0, 1]}]})", "size"},
      {R"({"objects": [{"type": "box", "size": [1, 1, 1], "wobble": 1}]})", "wobble"},
      {R"({"objects": [{"type": "cylinder", "radius": 1}]})", "height"},
      {R"({"objects": [{"type": "board", "size": [10, 10], "markers": [{"x": 0, "y": 0}]}]})", "code"},
      {R"({"objects": [{"type": "board", "size": [10, 10], "markers": [{"x": 0, "y": 0, "code": 4096}]}]})", "code"},
      {R"({"objects": [{"type": "board", "size": [10, 10], "markers": [{"x": 0, "y": 0, "code": 1.5}]}]})", "code"},
      {R"({"objects": [{"type": "board", "size": [10, 10], "marker_type": {"N": 2}}]})", "N"},
      {R"({"objects": [{"type": "board", "size": [10, 10], "marker_type": {"r1_to_r0_ratio": 3, "r2_to_r0_ratio": 2}}]})",
       "r1_to_r0_ratio"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.json);
    // Starting from a filled scene makes a partly applied parse visible as a changed shape count.
    Scene scene = DefaultScene();
    std::string error;
    // This call throws on bad syntax, so the table may hold only well-formed JSON.
    const nlohmann::json json = nlohmann::json::parse(c.json);
    EXPECT_FALSE(ParseScene(json, scene, error));
    EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    EXPECT_EQ(scene.shapes.size(), DefaultScene().shapes.size()) << "the scene is left as it was";
  }
  // Files: missing, not JSON, empty, valid JSON of the wrong shape; and no name at all.
  Scene scene;
  std::string error;
  EXPECT_FALSE(LoadScene("/nonexistent/dir/scene.json", scene, error));
  EXPECT_NE(error.find("no readable file"), std::string::npos);
  // The binary case passes its length of 3 because the text begins with a zero byte; without the
  // length the string would be empty and repeat the empty-file case.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"broken.json", "{\"objects\": [ {"}, {"empty.json", ""}, {"binary.json", std::string("\0\xff\xfe", 3)},
           {"shape.json", "{\"objects\": [{\"type\": \"sphere\"}]}"}}) {
    const std::string path = WriteTemp(name, text);
    // Cleared so that the message checked below must come from this load.
    error.clear();
    EXPECT_FALSE(LoadScene(path, scene, error)) << name;
    EXPECT_NE(error.find(path), std::string::npos) << error;
    std::filesystem::remove(path);
  }
  EXPECT_FALSE(LoadScene("", scene, error));
}

TEST(CameraScene, MarkerCodesAreReadRotationFree) {
  // The canonical code is the smallest value among the rotations of the ring: turning
  // 0b100000000011 left by one place brings the top bit round to give 0b000000000111.
  EXPECT_EQ(CanonicalMarkerCode(0b000000000111, 12), 0b000000000111);
  EXPECT_EQ(CanonicalMarkerCode(0b111000000000, 12), 0b000000000111);
  EXPECT_EQ(CanonicalMarkerCode(0b100000000011, 12), 0b000000000111);
  // Steps of 37 sample 111 codes, from 1 to 4071, spread over the 12-bit range.
  for (int code = 1; code < (1 << 12); code += 37) {
    const int canonical = CanonicalMarkerCode(code, 12);
    EXPECT_LE(canonical, code);
    EXPECT_EQ(CanonicalMarkerCode(canonical, 12), canonical);
    // Rotates left by 5 within 12 bits: the shift right by 7 brings the top five bits back in at
    // the bottom, and the mask drops what ran past bit 11. Code 1 becomes 32.
    const int rotated = ((code << 5) | (code >> 7)) & 0xfff;
    EXPECT_EQ(CanonicalMarkerCode(rotated, 12), canonical);
  }
  // Built-in boards carry distinct codes in canonical form.
  for (const char* name : {"default", "markers"}) {
    Scene scene;
    ASSERT_TRUE(BuiltInScene(name, scene));
    std::set<int> codes;
    for (const MarkerPlacement& m : MarkerPlacements(scene)) {
      EXPECT_EQ(CanonicalMarkerCode(m.code, 12), m.code);
      // The insert reports false for a code already present, so a duplicate on the boards fails
      // here.
      EXPECT_TRUE(codes.insert(m.code).second);
    }
    EXPECT_GE(codes.size(), 8u);
  }
}

TEST(CameraScene, MarkersArePrintedAsSpecified) {
  Scene scene;
  ASSERT_TRUE(BuiltInScene("markers", scene));
  // A larger image than in the other tests, so that a sector covers more pixels and a sample
  // rounded to a pixel stays inside it.
  const Rig rig = SmallRig(false, 1280, 1024);
  RenderSettings s;
  s.noise_scale = 0.0;
  const std::vector<std::uint8_t> image = Render2D(scene, rig, s, 0);
  const int w = rig.cameras[0].intrinsics.width;
  // Reads the pixel nearest to a projected world point, row by row with one byte per pixel, as the
  // rig is not a colour one. There is no bounds check, so points must project inside the image.
  const auto level = [&](const Eigen::Vector3d& world) {
    const Eigen::Vector2d px = rig.ProjectWorld(0, world);
    return image[static_cast<size_t>(std::lround(px.y())) * w + std::lround(px.x())];
  };
  const Shape& board = scene.shapes[1];
  const auto placements = MarkerPlacements(scene);
  ASSERT_EQ(placements.size(), 12u);
  for (size_t k = 0; k < placements.size(); ++k) {
    const MarkerPlacement& m = placements[k];
    // Placements and the board's markers are paired by index, so both lists must keep the same
    // order and the other shapes must add no markers.
    const Marker& marker = board.markers[k];
    const double r0 = marker.radius;
    // The gap between centre dot and code ring gives the paper level next to this marker, so
    // uneven lighting over the board does not upset the thresholds. With paper at 200, dark means
    // below 66 and bright above 180.
    const std::uint8_t paper = level(board.world_from_object * Eigen::Vector3d(marker.x + 1.5 * r0, marker.y, 0));
    EXPECT_LT(level(m.centre_world), paper / 3) << "dark centre dot";
    // At 4.3 radii the sample lies beyond the code ring and must be bare paper again.
    EXPECT_GT(level(m.centre_world + board.world_from_object.linear() * Eigen::Vector3d(0, 4.3 * r0, 0)), paper * 9 / 10);
    for (int sector = 0; sector < 12; ++sector) {
      // Samples the middle of each 30 degree sector, from 15 degrees for sector 0 to 345 for
      // sector 11, turning from the board's x axis towards its y axis.
      const double a = (sector + 0.5) * 2.0 * std::numbers::pi / 12.0;
      const Eigen::Vector3d p(marker.x + 2.5 * r0 * std::cos(a), marker.y + 2.5 * r0 * std::sin(a), 0.0);
      // Bit 0 belongs to sector 0, and a set bit is printed dark: code 0b111 darkens sectors 0 to
      // 2.
      const bool dark = (m.code >> sector) & 1;
      const std::uint8_t got = level(board.world_from_object * p);
      if (dark)
        EXPECT_LT(got, paper / 3) << "marker " << k << " sector " << sector;
      else
        EXPECT_GT(got, paper * 9 / 10) << "marker " << k << " sector " << sector;
    }
  }
}

TEST(CameraScene, RigsFollowTheDevice) {
  oxl::system::DeviceDescription d;
  d.cameras = OXL::CameraID_Both;
  d.baseline_mm = 300.0;
  d.resolution = {2448, 2048};
  const Rig big = MakeRig(d);
  ASSERT_EQ(big.CameraCount(), 2);
  EXPECT_NEAR((big.cameras[1].world_from_camera.translation() - big.cameras[0].world_from_camera.translation()).norm(),
              300.0, 1e-9);
  EXPECT_EQ(big.cameras[0].intrinsics.width, 2448);
  ASSERT_TRUE(big.cameras[0].rays);
  // An x and a y for each pixel: 2448 x 2048 x 2 = 10027008 numbers.
  EXPECT_EQ(big.cameras[0].rays->xy.size(), 2448u * 2048u * 2u);
  // Same optics, same ray table: made once while some rig holds it.
  EXPECT_EQ(big.cameras[0].rays, big.cameras[1].rays);
  // Compares the pointers, not the contents. The first rig is still alive here and keeps the table
  // in existence for the second to find.
  EXPECT_EQ(MakeRig(d).cameras[1].rays, big.cameras[0].rays);
  // Both optical axes meet in the middle of the working range.
  for (const auto& c : big.cameras) {
    const Eigen::Vector3d axis = c.world_from_camera.linear().col(2);
    // Both vectors have unit length, so their dot product is 1 only when the camera looks straight
    // at the point 600 mm out.
    const Eigen::Vector3d to_aim = Eigen::Vector3d(0, 0, 600) - c.world_from_camera.translation();
    EXPECT_NEAR(axis.dot(to_aim.normalized()), 1.0, 1e-12);
  }

  d.cameras = OXL::CameraID_0;
  // The width must come out as 2448 and the height as 16; each is corrected separately and the rig
  // is still made.
  d.resolution = {99999, -4};
  d.colour_cameras = true;
  // Overrides are taken entry by entry: the bad k1 costs only itself, and the cameras list sets
  // values for a single camera by position.
  d.camera_model = nlohmann::json::parse(
      R"({"fx": 900, "k1": "strong", "cameras": [{"cy": 7.5}], "projector_fov_deg": [80, 70], "noise_mm_at_1m": 0.5})");
  std::string warnings;
  const Rig odd = MakeRig(d, &warnings);
  ASSERT_EQ(odd.CameraCount(), 1);
  EXPECT_TRUE(odd.colour);
  EXPECT_EQ(odd.cameras[0].intrinsics.width, 2448);
  EXPECT_EQ(odd.cameras[0].intrinsics.height, 16);
  EXPECT_EQ(odd.cameras[0].intrinsics.fx, 900.0);
  EXPECT_EQ(odd.cameras[0].intrinsics.cy, 7.5);
  EXPECT_EQ(odd.cameras[0].intrinsics.k1, -0.06);  // the wrong-typed entry is skipped
  EXPECT_EQ(odd.projector.fov_x_deg, 80.0);
  EXPECT_EQ(odd.radiometry.noise_mm_at_1m, 0.5);
  EXPECT_NE(warnings.find("k1"), std::string::npos);
  EXPECT_NE(warnings.find("resolution"), std::string::npos);

  d.camera_model = "not an object";
  // The distances are given in reverse order; the rig must report the smaller one, 300, as near.
  d.working_distance_near_mm = 900;
  d.working_distance_far_mm = 300;
  const Rig fallback = MakeRig(d, &warnings);
  EXPECT_EQ(fallback.working_distance_near_mm, 300.0);
  EXPECT_NE(warnings.find("camera_model"), std::string::npos);
}

TEST(CameraScene, DistortionInvertsExactly) {
  Intrinsics in;
  // Radial and tangential terms are all non-zero, so a mistake in any one of them shows in the
  // round trip.
  in.k1 = -0.2;
  in.k2 = 0.08;
  in.p1 = 1e-3;
  in.p2 = -2e-3;
  in.k3 = 0.01;
  for (double u = 0; u < in.width; u += 97.3) {
    for (double v = 0; v < in.height; v += 71.9) {
      const Eigen::Vector2d xy = in.Unproject(u, v);
      // Unproject gives the ray at depth 1. Scaling it to depth 500 also tests the division by
      // depth in Project.
      const Eigen::Vector2d back = in.Project({xy.x() * 500.0, xy.y() * 500.0, 500.0});
      EXPECT_NEAR(back.x(), u, 1e-7);
      EXPECT_NEAR(back.y(), v, 1e-7);
    }
  }
  const auto k = in.CameraMatrix();
  // The matrix is stored row by row: cx sits at index 2, where column order would have put it at
  // 6.
  EXPECT_EQ(k[0], in.fx);
  EXPECT_EQ(k[2], in.cx);
  EXPECT_EQ(k[8], 1.0);
  EXPECT_EQ(in.Distortion()[4], 0.01);
}

TEST(CameraScene, PatternImagesEncodeTheProjectorColumn) {
  const Rig rig = SmallRig(false);
  RenderSettings s;
  s.noise_scale = 0.0;
  const Frame f = Render(DefaultScene(), rig, s);
  const auto images = EncodePatternImages(f, 0);
  ASSERT_EQ(images.size(), 15u);
  const PatternData& p = f.patterns[0];
  int decoded = 0;
  for (size_t i = 0; i < p.column.size(); ++i) {
    for (const auto& img : images) ASSERT_EQ(img.size(), p.column.size());
    // Columns below 0 have no code to compare. With a modulation under 20 the threshold, half the
    // modulation above the offset, leaves fewer than 10 levels of margin, too little for a
    // reliable bit.
    if (std::isnan(p.column[i]) || p.column[i] < 0.0f || p.modulation[i] < 20) continue;
    unsigned gray = 0;
    // The first 11 images carry the Gray code, highest bit first, enough for 2048 columns.
    for (int bit = 0; bit < 11; ++bit)
      gray = (gray << 1) | (images[static_cast<size_t>(bit)][i] > p.offset[i] + p.modulation[i] / 2 ? 1u : 0u);
    unsigned column = gray;
    // Turns Gray code into binary by folding in shifts of 1, 2, 4 and 8, which together reach
    // across all 11 bits. Gray 0b110 becomes 0b101, then 0b100, which is column 4.
    for (unsigned shift = 1; shift < 11; shift <<= 1) column ^= column >> shift;
    EXPECT_EQ(static_cast<long>(column), std::lround(p.column[i]));
    ++decoded;
  }
  EXPECT_GT(decoded, 10000);
  // Lit points are exactly those with a column.
  for (size_t i = 0; i < f.depth.size(); ++i)
    if (Valid(f, i)) { EXPECT_FALSE(std::isnan(p.column[i])); }
  // The rig has one camera, so index 1 has no patterns and gives an empty list rather than an
  // error.
  EXPECT_TRUE(EncodePatternImages(f, 1).empty());
  RenderSettings none = s;
  none.keep_pattern_data = false;
  EXPECT_TRUE(EncodePatternImages(Render(DefaultScene(), rig, none), 0).empty());
}

TEST(CameraScene, LineScanBandsAssembleTheStillScene) {
  const Scene scene = DefaultScene();
  const Rig rig = SmallRig(false);
  RenderSettings s;
  s.noise_scale = 0.0;
  const Eigen::Isometry3d wfc = rig.cameras[0].world_from_camera;
  int points = 0;
  for (const double sweep : {-150.0, -40.0, 0.0, 75.0}) {
    const Frame band = RenderLineScanBand(scene, rig, s, sweep, 4);
    ASSERT_EQ(band.height, 4);
    ASSERT_EQ(band.width, 320);
    for (size_t i = 0; i < band.depth.size(); ++i) {
      if (!Valid(band, i)) continue;
      // Points are in camera coordinates and are moved to the world first. At each sweep position
      // they must lie on the unmoved scene, so the sweep has to be already taken out of them.
      EXPECT_LT(NearestShape(scene, wfc * Point(band, i)).second, 1e-6);
      ++points;
    }
  }
  EXPECT_GT(points, 1000);
  // Position 0: the middle rows of the full frame.
  const Frame full = Render(scene, rig, s);
  const Frame band = RenderLineScanBand(scene, rig, s, 0.0, 4);
  // Four rows centred in 256 start at row 126, so the band's pixel 0 is pixel 40320 of the full
  // frame.
  const size_t first = static_cast<size_t>((256 - 4) / 2) * 320;
  int compared = 0;
  for (size_t i = 0; i < band.depth.size(); ++i) {
    if (!Valid(band, i)) continue;
    // If the full frame had NaN here the distance would be NaN and the check would fail, so a
    // valid band pixel needs a matching valid one.
    EXPECT_LT((Point(band, i) - Point(full, first + i)).norm(), 1e-9);
    ++compared;
  }
  EXPECT_GT(compared, 320);  // of the 4 x 320 pixels of the band
  // No rows, or a sweep position that is not a number, gives an empty frame.
  EXPECT_EQ(RenderLineScanBand(scene, rig, s, 0.0, 0).width, 0);
  EXPECT_EQ(RenderLineScanBand(scene, rig, s, std::nan(""), 4).width, 0);
}
