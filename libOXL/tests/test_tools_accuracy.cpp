// The accuracy test measured against the renderer's truth: chessboards
// rendered in front of a camera, the corners' true pixels and 3D places
// known from the scene, scale errors injected into the point map.
#include <limits>
#include <numbers>

#include <Eigen/Geometry>

#include "test_tools_support.h"
#include "testing/test_interface.h"

namespace tools_test {
namespace {

struct AccuracyBoard {
  double distance = 600.0;
  double tilt_deg = 0.0;   // about the camera's y axis
  // About the board normal. A board set up by hand is never square to the
  // pixel grid to a hundredth of a degree; one that is shows the renderer's
  // edge quantisation (see the last goal case).
  double roll_deg = 5.0;
  int squares_x = 10, squares_y = 8;
  double pitch = 30.0;
};

struct AccuracyScene {
  Rig rig;
  Scene scene;
  BoardPrint print;
  Eigen::Isometry3d camera_from_board = Eigen::Isometry3d::Identity();
  int width = 0, height = 0, channels = 1;
  Frame frame;
};

AccuracyScene RenderBoard(const AccuracyBoard& b, double noise, int width = 1280, int height = 1024,
                          double k1 = 0.0) {
  AccuracyScene a;
  a.rig = ToolsRig(false, width, height, false, k1);
  a.print = BoardPrint{BoardPrintKind::Chessboard, b.squares_x, b.squares_y, b.pitch, 0.0, 0.0, 0.0};
  Shape s;
  s.kind = ShapeKind::Board;
  s.name = "chessboard";
  s.size = {(b.squares_x + 2) * b.pitch, (b.squares_y + 2) * b.pitch, 0.0};
  s.colour = Eigen::Vector3d::Constant(0.85);
  s.print = a.print;
  const double d2r = std::numbers::pi / 180.0;
  a.camera_from_board.linear() = (Eigen::AngleAxisd(b.tilt_deg * d2r, Eigen::Vector3d::UnitY()) *
                                  Eigen::AngleAxisd(b.roll_deg * d2r, Eigen::Vector3d::UnitZ()))
                                     .toRotationMatrix();
  a.camera_from_board.translation() = Eigen::Vector3d(4.0, -3.0, b.distance);
  s.world_from_object = a.rig.cameras[0].world_from_camera * a.camera_from_board;
  a.scene.shapes.push_back(s);
  RenderSettings settings;
  settings.noise_scale = noise;
  settings.antialias_2d = true;
  a.frame = Render(a.scene, a.rig, settings);
  a.width = a.frame.width;
  a.height = a.frame.height;
  a.channels = a.frame.channels;
  return a;
}

// The board's inner corners in the camera's frame (mm) and in the image (px).
std::vector<Eigen::Vector3d> TrueCorners3D(const AccuracyScene& a) {
  std::vector<Eigen::Vector3d> out;
  for (const Eigen::Vector2d& p : BoardPrintPoints(a.print)) out.push_back(a.camera_from_board * Eigen::Vector3d(p.x(), p.y(), 0.0));
  return out;
}

// Mean and largest distance between points and the rigidly fitted ideal
// grid (the points given in the grid's order).
std::pair<double, double> GridFitErrors(const std::vector<Eigen::Vector3d>& points, int rows, int cols,
                                        double pitch) {
  Eigen::Matrix3Xd from(3, rows * cols), to(3, rows * cols);
  for (int i = 0; i < rows * cols; ++i) {
    from.col(i) = Eigen::Vector3d((i % cols) * pitch, (i / cols) * pitch, 0.0);
    to.col(i) = points[static_cast<size_t>(i)];
  }
  const Eigen::Matrix4d m = Eigen::umeyama(from, to, false);
  double sum = 0.0, largest = 0.0;
  for (int i = 0; i < rows * cols; ++i) {
    const double e = (m.block<3, 3>(0, 0) * from.col(i) + m.block<3, 1>(0, 3) - to.col(i)).norm();
    sum += e;
    largest = std::max(largest, e);
  }
  return {sum / (rows * cols), largest};
}

struct AccuracyRun {
  int result = 0;
  std::vector<float> corners2d, corners3d;
  float mean = -1.0f, max = -1.0f;
};

AccuracyRun RunAccuracy(const AccuracyScene& a, const std::vector<double>& points, bool intrinsics, int rows,
                        int cols, double pitch) {
  const OXL::Image image = MakeImage(a.frame.images[0], a.width, a.height, a.channels);
  const OXL::PointMap map = MakePointMap(points, a.width, a.height);
  std::vector<float> k, d;
  for (double v : a.rig.cameras[0].intrinsics.CameraMatrix()) k.push_back(static_cast<float>(v));
  for (double v : a.rig.cameras[0].intrinsics.Distortion()) d.push_back(static_cast<float>(v));
  AccuracyRun run;
  run.corners2d.assign(static_cast<size_t>(2 * rows * cols), -7.0f);
  run.corners3d.assign(static_cast<size_t>(3 * rows * cols), -7.0f);
  run.result = OXL::TestAccuracy(image, map, intrinsics ? k.data() : nullptr, intrinsics ? d.data() : nullptr, rows,
                                 cols, static_cast<float>(pitch), run.corners2d.data(), run.corners3d.data(), run.mean,
                                 run.max);
  OXL::Image::Destroy(image, true);
  OXL::PointMap::Destroy(map, true);
  return run;
}

struct AccuracyCheck {
  double max_2d_px = 0.0, max_3d_mm = 0.0;
  std::vector<Eigen::Vector3d> truth_in_found_order;
};

// Matches each reported corner to the nearest true one and measures the
// differences; also checks that every true corner is reported once.
AccuracyCheck CompareWithTruth(const AccuracyScene& a, const AccuracyRun& run) {
  AccuracyCheck c;
  const std::vector<Eigen::Vector3d> truth = TrueCorners3D(a);
  std::vector<int> taken(truth.size(), 0);
  for (size_t i = 0; i < truth.size(); ++i) {
    const Eigen::Vector2d found(run.corners2d[2 * i], run.corners2d[2 * i + 1]);
    size_t best = 0;
    double dist = 1e300;
    for (size_t j = 0; j < truth.size(); ++j) {
      const double e = (a.rig.cameras[0].intrinsics.Project(truth[j]) - found).norm();
      if (e < dist) {
        dist = e;
        best = j;
      }
    }
    ++taken[best];
    c.max_2d_px = std::max(c.max_2d_px, dist);
    const Eigen::Vector3d measured(run.corners3d[3 * i], run.corners3d[3 * i + 1], run.corners3d[3 * i + 2]);
    c.max_3d_mm = std::max(c.max_3d_mm, (measured - truth[best]).norm());
    c.truth_in_found_order.push_back(truth[best]);
  }
  for (int t : taken) EXPECT_EQ(t, 1);
  return c;
}

struct GoalCase {
  const char* name;
  AccuracyBoard board;
  double noise;
  double k1;
  double mean_limit, max_limit;
};

// The goals at 600 mm: noise-free mean <= 0.03 mm and max <= 0.08 mm; with
// the default noise mean <= 0.05 mm and max <= 0.15 mm. Both overloads, a
// head-on and tilted boards, with and without lens distortion.
TEST(ToolsAccuracy, MeetsTheGoalsAt600mmForATableOfBoards) {
  std::vector<GoalCase> cases;
  const auto add = [&](const char* name, double tilt, double roll, double noise, double k1, double mean_limit = 0.0,
                       double max_limit = 0.0) {
    GoalCase c{name, {}, noise, k1, noise > 0.0 ? 0.05 : 0.03, noise > 0.0 ? 0.15 : 0.08};
    if (mean_limit > 0.0) c.mean_limit = mean_limit;
    if (max_limit > 0.0) c.max_limit = max_limit;
    c.board.tilt_deg = tilt;
    c.board.roll_deg = roll;
    cases.push_back(c);
  };
  add("head-on, noise-free", 0.0, 5.0, 0.0, 0.0);
  add("30 deg, noise-free", 30.0, -7.0, 0.0, 0.0);
  add("25 deg, rolled, stronger distortion, noise-free", 25.0, 12.0, 0.0, -0.08);
  add("head-on, noisy", 0.0, 5.0, 1.0, 0.0);
  add("30 deg, rolled, other distortion, noisy", 30.0, -10.0, 1.0, 0.06);
  // Edges square to the pixel grid: the renderer's 4 x 4 regular sub-pixel
  // rays place them only to a quarter pixel (about 0.11 mm here), so the
  // corners carry up to about 0.18 px of error that no detector can remove;
  // measured for the record, with limits that say so.
  add("head-on, square to the pixels, noise-free", 0.0, 0.0, 0.0, 0.0, 0.06, 0.12);
  for (const GoalCase& c : cases) {
    const AccuracyScene a = RenderBoard(c.board, c.noise, 1280, 1024, c.k1);
    const int rows = c.board.squares_y - 1, cols = c.board.squares_x - 1;
    for (bool intrinsics : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (intrinsics ? ", with intrinsics" : ", without intrinsics"));
      const AccuracyRun run = RunAccuracy(a, a.frame.points, intrinsics, rows, cols, c.board.pitch);
      ASSERT_EQ(run.result, rows * cols) << OXL::GetLastErrorMessage();
      const AccuracyCheck check = CompareWithTruth(a, run);
      std::printf("%s, %s: mean %.4f mm, max %.4f mm; corners off by <= %.3f px, <= %.4f mm\n", c.name,
                  intrinsics ? "intrinsics" : "no intrinsics", run.mean, run.max, check.max_2d_px, check.max_3d_mm);
      EXPECT_LE(run.mean, c.mean_limit);
      EXPECT_LE(run.max, c.max_limit);
      EXPECT_GE(run.max, run.mean);
      EXPECT_LE(check.max_2d_px, 0.3);
      EXPECT_LE(check.max_3d_mm, c.noise > 0.0 ? 0.25 : 0.12);
      // The measures are those of the reported corners.
      std::vector<Eigen::Vector3d> reported;
      for (int i = 0; i < rows * cols; ++i)
        reported.emplace_back(run.corners3d[3 * static_cast<size_t>(i)], run.corners3d[3 * static_cast<size_t>(i) + 1],
                              run.corners3d[3 * static_cast<size_t>(i) + 2]);
      const auto [mean, max] = GridFitErrors(reported, rows, cols, c.board.pitch);
      EXPECT_NEAR(run.mean, mean, 1e-4);
      EXPECT_NEAR(run.max, max, 1e-4);
    }
  }
}

// A camera whose points are 0.1 % too large (scaled about its centre, as a
// device's "scale_error" makes them) shows that error: the reported measures
// lie within 10 % of those of the scaled true corners, with and without
// intrinsics. A rigidly fitted ideal grid leaves a board scaled by s with
// residuals (s - 1) |g - g0| (g a grid point, g0 the grid's centre; the best
// rotation of a scaled copy is none), so the truth is known in closed form:
// a max of 0.001 x 150 mm for 9 x 7 corners 30 mm apart.
TEST(ToolsAccuracy, ReportsAnInjectedScaleError) {
  constexpr double kScale = 1.001;
  for (double noise : {0.0, 1.0}) {
    AccuracyBoard board;
    board.tilt_deg = 20.0;
    const AccuracyScene a = RenderBoard(board, noise);
    std::vector<double> scaled = a.frame.points;
    for (double& v : scaled) v *= kScale;
    const int rows = board.squares_y - 1, cols = board.squares_x - 1;
    double closed_mean = 0.0, closed_max = 0.0;
    for (int i = 0; i < rows * cols; ++i) {
      const double r = (kScale - 1.0) * std::hypot((i % cols - (cols - 1) / 2.0) * board.pitch,
                                                   (i / cols - (rows - 1) / 2.0) * board.pitch);
      closed_mean += r / (rows * cols);
      closed_max = std::max(closed_max, r);
    }
    EXPECT_NEAR(closed_max, 0.15, 1e-12);
    for (bool intrinsics : {true, false}) {
      SCOPED_TRACE(std::string(noise > 0.0 ? "noisy" : "noise-free") + (intrinsics ? ", intrinsics" : ", none"));
      const AccuracyRun run = RunAccuracy(a, scaled, intrinsics, rows, cols, board.pitch);
      ASSERT_EQ(run.result, rows * cols) << OXL::GetLastErrorMessage();
      const AccuracyCheck check = CompareWithTruth(a, run);
      std::vector<Eigen::Vector3d> truth = check.truth_in_found_order;
      for (Eigen::Vector3d& p : truth) p *= kScale;
      const auto [mean, max] = GridFitErrors(truth, rows, cols, board.pitch);
      std::printf("scale 1.001, %s: reported mean %.4f max %.4f, truth mean %.4f max %.4f (corners <= %.3f px, %.4f mm)\n",
                  intrinsics ? "intrinsics" : "none", run.mean, run.max, mean, max, check.max_2d_px, check.max_3d_mm);
      // The scaled true corners measure what the closed form says.
      EXPECT_NEAR(mean, closed_mean, 1e-6);
      EXPECT_NEAR(max, closed_max, 1e-6);
      EXPECT_NEAR(run.mean, mean, 0.1 * mean);
      EXPECT_NEAR(run.max, max, 0.1 * max);
    }
  }
}

// The large sensor.
TEST(ToolsAccuracy, MeasuresOnTheLargeSensor) {
  AccuracyBoard board;
  board.tilt_deg = 15.0;
  board.squares_x = 12;
  board.squares_y = 9;
  board.pitch = 25.0;
  const AccuracyScene a = RenderBoard(board, 0.0, 2448, 2048);
  const int rows = board.squares_y - 1, cols = board.squares_x - 1;
  const AccuracyRun run = RunAccuracy(a, a.frame.points, true, rows, cols, board.pitch);
  ASSERT_EQ(run.result, rows * cols) << OXL::GetLastErrorMessage();
  const AccuracyCheck check = CompareWithTruth(a, run);
  std::printf("2448x2048: mean %.4f mm, max %.4f mm, corners <= %.3f px\n", run.mean, run.max, check.max_2d_px);
  EXPECT_LE(run.mean, 0.03);
  EXPECT_LE(run.max, 0.08);
}

// Corners whose surroundings have no valid points are reported as NaN and
// left out of the fit; with too few left the call fails.
TEST(ToolsAccuracy, CornersWithoutPointsAreLeftOut) {
  const AccuracyBoard board;
  const AccuracyScene a = RenderBoard(board, 0.0);
  const int rows = board.squares_y - 1, cols = board.squares_x - 1;
  std::vector<double> holes = a.frame.points;
  // Remove the points around the image's left third (whole columns of corners).
  for (int v = 0; v < a.height; ++v)
    for (int u = 0; u < a.width / 3 + 40; ++u)
      for (int k = 0; k < 3; ++k) holes[3 * (static_cast<size_t>(v) * a.width + u) + k] = std::nan("");
  const AccuracyRun run = RunAccuracy(a, holes, true, rows, cols, board.pitch);
  ASSERT_GT(run.result, 0) << OXL::GetLastErrorMessage();
  ASSERT_LT(run.result, rows * cols);
  int nan = 0;
  for (int i = 0; i < rows * cols; ++i) {
    const bool missing = std::isnan(run.corners3d[3 * static_cast<size_t>(i)]);
    nan += missing;
    if (missing) {
      EXPECT_LT(run.corners2d[2 * static_cast<size_t>(i)], a.width / 3 + 60.0);
    }
  }
  EXPECT_EQ(nan, rows * cols - run.result);
  EXPECT_LE(run.max, 0.08);

  std::vector<double> none(a.frame.points.size(), std::nan(""));
  const AccuracyRun failed = RunAccuracy(a, none, false, rows, cols, board.pitch);
  EXPECT_EQ(failed.result, OXL::GetLastError());
  EXPECT_EQ(failed.result, -4);
  EXPECT_EQ(failed.corners3d.front(), -7.0f);
}

// Bad input: a failure code (the last error's), a message, nothing written.
TEST(ToolsAccuracy, RefusesBadInputAndWritesNothing) {
  const AccuracyBoard board;
  const AccuracyScene a = RenderBoard(board, 0.0, 640, 512);
  const int rows = board.squares_y - 1, cols = board.squares_x - 1;
  const OXL::Image image = MakeImage(a.frame.images[0], a.width, a.height, 1);
  const OXL::PointMap map = MakePointMap(a.frame.points, a.width, a.height);
  const OXL::PointMap small_map = MakePointMap(a.frame.points, a.width / 2, a.height);
  const OXL::Image colour_image = MakeImage(std::vector<std::uint8_t>(static_cast<size_t>(a.width) * a.height * 3, 128),
                                            a.width, a.height, 3);
  const OXL::Image blank = MakeImage(std::vector<std::uint8_t>(static_cast<size_t>(a.width) * a.height, 200), a.width,
                                     a.height, 1);
  const OXL::Image stale = MakeImage(a.frame.images[0], a.width, a.height, 1);
  OXL::Image::Destroy(stale, true);
  std::vector<std::uint8_t> rgb;
  for (std::uint8_t g : a.frame.images[0]) rgb.insert(rgb.end(), {g, g, g});
  const OXL::Image colour_board = MakeImage(rgb, a.width, a.height, 3, OXL::ImageType::RGB8);
  std::vector<float> k, d;
  for (double v : a.rig.cameras[0].intrinsics.CameraMatrix()) k.push_back(static_cast<float>(v));
  for (double v : a.rig.cameras[0].intrinsics.Distortion()) d.push_back(static_cast<float>(v));
  std::vector<float> k_nan = k, k_zero = k, d_inf = d, k_skew_row = k;
  k_nan[2] = std::numeric_limits<float>::quiet_NaN();
  k_zero[0] = 0.0f;
  d_inf[4] = std::numeric_limits<float>::infinity();
  k_skew_row[7] = 3.0f;
  // Exactly 9 and 5 values each, so that a read past them would show under sanitizers.
  auto k_exact = std::make_unique<float[]>(9);
  auto d_exact = std::make_unique<float[]>(5);
  std::copy(k.begin(), k.end(), k_exact.get());
  std::copy(d.begin(), d.end(), d_exact.get());
  ASSERT_EQ(OXL::TestAccuracy(image, map, k_exact.get(), d_exact.get(), rows, cols, 30.0f,
                              std::vector<float>(static_cast<size_t>(2 * rows * cols)).data(),
                              std::vector<float>(static_cast<size_t>(3 * rows * cols)).data(),
                              *std::make_unique<float>(), *std::make_unique<float>()),
            rows * cols)
      << OXL::GetLastErrorMessage();

  struct BadCase {
    const char* name;
    OXL::Image image;
    OXL::PointMap points;
    const float* k;
    const float* d;
    int rows, cols;
    float spacing;
    bool null_out;
    int code;
    const char* words;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const BadCase cases[] = {
      {"zero image", OXL::Image{}, map, nullptr, nullptr, rows, cols, 30.0f, false, -2, "image"},
      {"stale image", stale, map, nullptr, nullptr, rows, cols, 30.0f, false, -2, "image"},
      {"zero point map", image, OXL::PointMap{}, nullptr, nullptr, rows, cols, 30.0f, false, -2, "point map"},
      {"sizes differ", image, small_map, nullptr, nullptr, rows, cols, 30.0f, false, -3, "differ in size"},
      {"no board in the image", blank, map, nullptr, nullptr, rows, cols, 30.0f, false, -4, "no chessboard"},
      {"grey colour image", colour_image, map, nullptr, nullptr, rows, cols, 30.0f, false, -4, "no chessboard"},
      {"board of another size", image, map, nullptr, nullptr, rows + 1, cols, 30.0f, false, -4, "no chessboard"},
      {"rows 0, null outputs", image, map, nullptr, nullptr, 0, cols, 30.0f, true, -3, "at least 3"},
      {"both 0, null outputs", image, map, nullptr, nullptr, 0, 0, 30.0f, true, -3, "at least 3"},
      {"negative rows", image, map, nullptr, nullptr, -rows, cols, 30.0f, false, -3, "at least 3"},
      {"rows 2", image, map, nullptr, nullptr, 2, cols, 30.0f, false, -3, "at least 3"},
      {"overflowing size", image, map, nullptr, nullptr, 65536, 65536, 30.0f, true, -3, "too many"},
      {"null outputs", image, map, nullptr, nullptr, rows, cols, 30.0f, true, -3, "null"},
      {"spacing 0", image, map, nullptr, nullptr, rows, cols, 0.0f, false, -3, "spacing"},
      {"negative spacing", image, map, nullptr, nullptr, rows, cols, -30.0f, false, -3, "spacing"},
      {"NaN spacing", image, map, nullptr, nullptr, rows, cols, nan, false, -3, "spacing"},
      {"infinite spacing", image, map, nullptr, nullptr, rows, cols, std::numeric_limits<float>::infinity(), false, -3,
       "spacing"},
      {"NaN camera matrix", image, map, k_nan.data(), d.data(), rows, cols, 30.0f, false, -3, "not finite"},
      {"zero focal length", image, map, k_zero.data(), d.data(), rows, cols, 30.0f, false, -3, "focal"},
      {"bad last row", image, map, k_skew_row.data(), d.data(), rows, cols, 30.0f, false, -3, "focal"},
      {"infinite distortion", image, map, k.data(), d_inf.data(), rows, cols, 30.0f, false, -3, "distortion"},
      {"distortion alone", image, map, nullptr, d.data(), rows, cols, 30.0f, false, -3, "distortion"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> c2(static_cast<size_t>(2 * rows * cols), -7.0f), c3(static_cast<size_t>(3 * rows * cols), -7.0f);
    float mean = -7.0f, max = -7.0f;
    const int result = OXL::TestAccuracy(c.image, c.points, c.k, c.d, c.rows, c.cols, c.spacing,
                                         c.null_out ? nullptr : c2.data(), c.null_out ? nullptr : c3.data(), mean, max);
    EXPECT_EQ(result, c.code);
    EXPECT_EQ(OXL::GetLastError(), c.code);
    EXPECT_NE(std::string(OXL::GetLastErrorMessage()).find(c.words), std::string::npos) << OXL::GetLastErrorMessage();
    EXPECT_NE(std::string(OXL::GetLastErrorMessage()).find("TestAccuracy"), std::string::npos);
    EXPECT_EQ(mean, -7.0f);
    EXPECT_EQ(max, -7.0f);
    for (float v : c2) ASSERT_EQ(v, -7.0f);
    for (float v : c3) ASSERT_EQ(v, -7.0f);
  }
  // A camera matrix without distortion counts as one with zero distortion.
  std::vector<float> c2(static_cast<size_t>(2 * rows * cols)), c3(static_cast<size_t>(3 * rows * cols));
  std::vector<float> z2(c2.size()), z3(c3.size());
  const float zeros[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  float mean = -1.0f, max = -1.0f, zero_mean = -2.0f, zero_max = -2.0f;
  EXPECT_EQ(OXL::TestAccuracy(image, map, k.data(), nullptr, rows, cols, 30.0f, c2.data(), c3.data(), mean, max),
            rows * cols);
  EXPECT_EQ(OXL::TestAccuracy(image, map, k.data(), zeros, rows, cols, 30.0f, z2.data(), z3.data(), zero_mean,
                              zero_max),
            rows * cols);
  EXPECT_EQ(c3, z3);
  EXPECT_EQ(mean, zero_mean);
  EXPECT_EQ(max, zero_max);
  // A colour image of the board (RGB8) is measured on its grey levels.
  EXPECT_EQ(OXL::TestAccuracy(colour_board, map, k.data(), d.data(), rows, cols, 30.0f, c2.data(), c3.data(), mean, max),
            rows * cols);
  for (OXL::Image i : {image, colour_image, blank, colour_board}) OXL::Image::Destroy(i, true);
  for (OXL::PointMap m : {map, small_map}) OXL::PointMap::Destroy(m, true);
}

// The journal records the arguments (the 9 and 5 values, null lists as
// null); a script answers instead, writing only what fits the sizes given.
TEST(ToolsAccuracy, JournalAndScriptedResults) {
  oxl_test_reset();
  struct Off {
    ~Off() { oxl_test_enable(0); }
  } off;
  const float k[9] = {1000.0f, 0.0f, 320.0f, 0.0f, 1001.0f, 240.0f, 0.0f, 0.0f, 1.0f};
  const float d[5] = {0.1f, -0.2f, 0.0f, 0.0f, 0.5f};
  ASSERT_EQ(oxl_test_script("TestAccuracy", R"({"return": 5, "out": {"corners2d": [1, 2, 3, 4, 5, 6, 7, 8, 9],
      "corners3d": "wrong kind", "mean_error": 0.25, "max_error": 0.5}})"),
            0);
  std::vector<float> c2(10, -7.0f), c3(12, -7.0f);
  float mean = -7.0f, max = -7.0f;
  EXPECT_EQ(OXL::TestAccuracy(OXL::Image{}, OXL::PointMap{}, k, d, 2, 2, 12.5f, c2.data(), c3.data(), mean, max), 5);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c2[static_cast<size_t>(i)], i + 1.0f);
  EXPECT_EQ(c2[8], -7.0f);  // beyond 2 x 2 x 2 values
  for (float v : c3) EXPECT_EQ(v, -7.0f);
  EXPECT_EQ(mean, 0.25f);
  EXPECT_EQ(max, 0.5f);
  // A script for a negative size writes no list value; a null list is not written.
  ASSERT_EQ(oxl_test_script("TestAccuracy", R"({"return": -3, "out": {"corners2d": [1, 2], "corners3d": [1]}})"), 0);
  EXPECT_EQ(OXL::TestAccuracy(OXL::Image{}, OXL::PointMap{}, nullptr, nullptr, -1, 4, 1.0f, c2.data(), nullptr, mean,
                              max),
            -3);
  EXPECT_EQ(c2[0], 1.0f);  // unchanged from the first script
  const nlohmann::json journal = nlohmann::json::parse(oxl_test_journal());
  std::vector<nlohmann::json> calls;
  for (const auto& entry : journal)
    if (entry["call"] == "TestAccuracy") calls.push_back(entry["args"]);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["camera_matrix"].size(), 9u);
  EXPECT_EQ(calls[0]["camera_matrix"][4].get<double>(), 1001.0);
  EXPECT_EQ(calls[0]["distortion"].size(), 5u);
  EXPECT_EQ(calls[0]["distortion"][4].get<double>(), 0.5);
  EXPECT_EQ(calls[0]["rows"], 2);
  EXPECT_EQ(calls[0]["spacing_mm"].get<double>(), 12.5);
  EXPECT_EQ(calls[0]["corners2d"], true);
  EXPECT_TRUE(calls[1]["camera_matrix"].is_null());
  EXPECT_TRUE(calls[1]["distortion"].is_null());
  EXPECT_EQ(calls[1]["rows"], -1);
  EXPECT_EQ(calls[1]["corners3d"], false);
}

}  // namespace
}  // namespace tools_test
