// Board prints (chessboard, circle grid) and anti-aliased 2D images.
#include <chrono>
#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "test_camera_support.h"

namespace camera_test {
namespace {

// Checks how board prints appear in rendered images and survive scene files. BoardWith poses one
// board in front of camera 0, Image2D renders that camera without noise, and Pixel projects a
// board point through the same rig and pose, so a known position on the print can be compared with
// the grey level or corner found in the image. BoardPrintDark and BoardPrintPoints supply the
// expected pattern. The pixel loops index rows by a width of 1280, so they depend on the image
// size given to the rig here.
struct PrintScene {
  Rig rig = SmallRig(false, 1280, 1024);
  Scene scene;
  int board = 0;
};

// A board 600 mm in front of the camera, turned by `tilt_deg` about y.
PrintScene BoardWith(const BoardPrint& print, double tilt_deg) {
  PrintScene p;
  Shape s;
  s.kind = ShapeKind::Board;
  s.size = {360.0, 280.0, 0.0};
  s.colour = Eigen::Vector3d::Constant(0.8);
  s.print = print;
  Eigen::Isometry3d camera_from_board = Eigen::Isometry3d::Identity();
  camera_from_board.linear() = Eigen::AngleAxisd(tilt_deg * std::numbers::pi / 180.0, Eigen::Vector3d::UnitY()).toRotationMatrix();
  camera_from_board.translation() = Eigen::Vector3d(5.0, -3.0, 600.0);
  // The board pose is chosen in the camera's frame and then carried into the world, so the board
  // sits at the same place in the image wherever the rig puts camera 0.
  s.world_from_object = p.rig.cameras[0].world_from_camera * camera_from_board;
  p.scene.shapes.push_back(s);
  return p;
}

// Board coordinates are millimetres in the board's own plane, hence z = 0. The result is a
// fractional pixel position; callers round it themselves and must check that it lies inside the
// image.
Eigen::Vector2d Pixel(const PrintScene& p, double x, double y) {
  return p.rig.ProjectWorld(0, p.scene.shapes[0].world_from_object * Eigen::Vector3d(x, y, 0.0));
}

std::vector<std::uint8_t> Image2D(const PrintScene& p, bool antialias) {
  RenderSettings s;
  s.noise_scale = 0.0;
  s.antialias_2d = antialias;
  return Render2D(p.scene, p.rig, s, 0);
}

TEST(CameraPrints, PrintsAreDarkWhereTheyShouldBeForATableOfPrints) {
  BoardPrint chess{BoardPrintKind::Chessboard, 9, 6, 25.0, 0.0, 10.0, -5.0};
  BoardPrint circles{BoardPrintKind::CircleGrid, 7, 5, 35.0, 8.0, 0.0, 0.0};
  // Sampled points reach 160 mm by 120 mm from the centre, inside the board's half size of 180 mm
  // by 140 mm, so a light reading comes from the board and not from what lies beyond it.
  for (const BoardPrint& print : {chess, circles}) {
    SCOPED_TRACE(print.kind == BoardPrintKind::Chessboard ? "chessboard" : "circle grid");
    const PrintScene p = BoardWith(print, 25.0);
    const std::vector<std::uint8_t> image = Image2D(p, false);
    int dark = 0, light = 0;
    // Sample a grid of board points away from the print's edges.
    for (double y = -120.0; y <= 120.0; y += 2.5) {
      for (double x = -160.0; x <= 160.0; x += 2.5) {
        bool near_edge = false;
        for (double dx : {-1.2, 1.2})
          for (double dy : {-1.2, 1.2})
            near_edge = near_edge || BoardPrintDark(print, x + dx, y + dy) != BoardPrintDark(print, x, y);
        // Rounding to a pixel moves the sampled spot slightly, so a point is skipped when a
        // diagonal neighbour 1.2 mm away in x and y has the other shade.
        if (near_edge) continue;
        const Eigen::Vector2d px = Pixel(p, x, y);
        const int u = static_cast<int>(std::lround(px.x())), v = static_cast<int>(std::lround(px.y()));
        // This has to be an ASSERT, because u and v index the image on the next line.
        ASSERT_TRUE(u >= 0 && v >= 0 && u < 1280 && v < 1024);
        const int value = image[static_cast<size_t>(v) * 1280 + u];
        // The limits leave a gap: a value from 40 to 70 fails for either shade, so a washed-out
        // print cannot pass.
        if (BoardPrintDark(print, x, y)) {
          EXPECT_LT(value, 40) << x << ", " << y;
          ++dark;
        } else {
          EXPECT_GT(value, 70) << x << ", " << y;
          ++light;
        }
      }
    }
    // Both shades need enough samples; otherwise a print that is missing, or skipped as edges,
    // could pass unnoticed.
    EXPECT_GT(dark, 200);
    EXPECT_GT(light, 200);
  }
}

TEST(CameraPrints, PrintsGoThroughSceneFiles) {
  const nlohmann::json j = nlohmann::json::parse(R"({"objects": [{"type": "board", "center": [0, 0, 600],
      "size": [300, 200], "print": {"kind": "circle_grid", "cols": 4, "rows": 3, "pitch": 30, "radius": 6,
      "x": 5, "y": -2}}]})");
  Scene scene;
  std::string error;
  ASSERT_TRUE(ParseScene(j, scene, error)) << error;
  const BoardPrint& print = scene.shapes.at(0).print;
  EXPECT_EQ(print.kind, BoardPrintKind::CircleGrid);
  EXPECT_EQ(print.cols, 4);
  EXPECT_EQ(print.rows, 3);
  EXPECT_EQ(print.pitch, 30.0);
  EXPECT_EQ(print.radius, 6.0);
  EXPECT_EQ(print.x, 5.0);
  EXPECT_EQ(print.y, -2.0);
  Scene again;
  // Writing the parsed scene and reading it back shows that the writer keeps the print and uses a
  // form the parser accepts.
  ASSERT_TRUE(ParseScene(SceneToJson(scene), again, error)) << error;
  EXPECT_EQ(again.shapes.at(0).print.kind, BoardPrintKind::CircleGrid);
  EXPECT_EQ(again.shapes.at(0).print.radius, 6.0);
  // In turn: an unknown kind, a fractional column count, a missing pitch and an unknown key. The
  // rest of the scene is the one accepted above, so the print is what causes the rejection, and
  // the message has to mention it.
  for (const char* bad : {R"({"kind": "stripes", "cols": 2, "rows": 2, "pitch": 10})",
                          R"({"kind": "chessboard", "cols": 2.5, "rows": 2, "pitch": 10})",
                          R"({"kind": "chessboard", "cols": 2, "rows": 2})",
                          R"({"kind": "chessboard", "cols": 2, "rows": 2, "pitch": 10, "colour": 1})"}) {
    nlohmann::json b = j;
    b["objects"][0]["print"] = nlohmann::json::parse(bad);
    Scene untouched;
    EXPECT_FALSE(ParseScene(b, untouched, error)) << bad;
    EXPECT_NE(error.find("print"), std::string::npos) << error;
  }
}

// Anti-aliasing puts sub-pixel edge information into the image: chessboard
// corners come out to a small fraction of a pixel, which point sampling
// cannot give; away from edges the image is unchanged.
TEST(CameraPrints, AntialiasingGivesSubPixelCorners) {
  // The print covers 11 × 20 = 220 mm by 8 × 20 = 160 mm, which fits on the board. Its inner
  // corners number 10 × 7 = 70, the count asserted below.
  BoardPrint chess{BoardPrintKind::Chessboard, 11, 8, 20.0, 0.0, 0.0, 0.0};
  for (double tilt : {0.0, 30.0}) {
    SCOPED_TRACE(tilt);
    const PrintScene p = BoardWith(chess, tilt);
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<std::uint8_t> plain = Image2D(p, false);
    const auto t1 = std::chrono::steady_clock::now();
    const std::vector<std::uint8_t> smooth = Image2D(p, true);
    const auto t2 = std::chrono::steady_clock::now();
    // The timings are printed for information and are not tested, so a slow machine cannot fail
    // the test.
    std::printf("tilt %.0f: 2D render %.1f ms plain, %.1f ms anti-aliased\n", tilt,
                std::chrono::duration<double, std::milli>(t1 - t0).count(),
                std::chrono::duration<double, std::milli>(t2 - t1).count());
    // Unchanged away from edges: every changed pixel has a neighbour of another level in the plain image.
    int changed = 0;
    // The outermost rows and columns are left out so that the 3 × 3 neighbourhood below stays
    // inside the image.
    for (int v = 1; v < 1023; ++v)
      for (int u = 1; u < 1279; ++u) {
        const size_t i = static_cast<size_t>(v) * 1280 + u;
        if (plain[i] == smooth[i]) continue;
        ++changed;
        // The spread is the largest grey difference to a neighbour in the plain image. A changed
        // pixel needs at least 3 levels, which flat areas do not have.
        int spread = 0;
        for (int dv = -1; dv <= 1; ++dv)
          for (int du = -1; du <= 1; ++du)
            spread = std::max(spread, std::abs(static_cast<int>(plain[i]) - plain[i + dv * 1280 + du]));
        EXPECT_GT(spread, 2) << u << ", " << v;
      }
    EXPECT_GT(changed, 1000);
    // Corners: refined from their true place rounded to a pixel.
    const std::vector<Eigen::Vector2d> board = BoardPrintPoints(chess);
    ASSERT_EQ(board.size(), 70u);
    for (int antialias = 0; antialias < 2; ++antialias) {
      // The Mat borrows the vector's memory without copying, so plain and smooth must outlive it.
      // The const_cast is needed by the constructor; cornerSubPix reads the image and does not
      // write to it.
      cv::Mat image(1024, 1280, CV_8UC1, const_cast<std::uint8_t*>(antialias ? smooth.data() : plain.data()));
      std::vector<cv::Point2f> corners;
      std::vector<Eigen::Vector2d> truth;
      for (const Eigen::Vector2d& b : board) {
        const Eigen::Vector2d px = Pixel(p, b.x(), b.y());
        truth.push_back(px);
        // Starting from the rounded truth leaves at most half a pixel of error per axis, so the
        // refinement starts at the right corner and the test measures precision, not detection.
        corners.emplace_back(static_cast<float>(std::round(px.x())), static_cast<float>(std::round(px.y())));
      }
      // The size is a half width, so 5 gives an 11 × 11 pixel window; (-1, -1) means that no
      // central zone is left out.
      cv::cornerSubPix(image, corners, cv::Size(5, 5), cv::Size(-1, -1),
                       cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 50, 1e-4));
      double sum = 0.0;
      for (size_t k = 0; k < corners.size(); ++k)
        sum += (Eigen::Vector2d(corners[k].x, corners[k].y) - truth[k]).squaredNorm();
      // This is the root mean square of the full 2D distance, not of one axis: errors of 0.3 and
      // 0.4 px in x and y count as 0.5 px.
      const double rms = std::sqrt(sum / static_cast<double>(corners.size()));
      std::printf("tilt %.0f, %s: chessboard corner RMS %.3f px\n", tilt, antialias ? "anti-aliased" : "point-sampled",
                  rms);
      if (antialias) {
        EXPECT_LT(rms, 0.15);
      } else {
        EXPECT_GT(rms, 0.3);  // what point sampling leaves
      }
    }
  }
}

}  // namespace
}  // namespace camera_test
