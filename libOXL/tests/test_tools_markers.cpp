// Coded circle markers found in rendered images, measured against the
// renderer's exact marker placements; the transform between two cameras
// measured against the rig's poses.
#include <cstdlib>

#include <opencv2/imgcodecs.hpp>
#include <map>

#include "test_tools_support.h"
#include "tools/marker_detector.h"
#include "tools/rigid_transform.h"

namespace tools_test {
namespace {

// One row of the detection table. RenderCase turns it into a scene and an image, RunCase compares
// what the detector finds with the exact placements, and a Tally gathers the errors of many rows
// so that a test can set limits on the pooled result.
struct DetectionCase {
  const char* name;
  BoardSpec board;
  double k1 = 0.0;
  bool colour = false;
  // Applied by RunCase to the rendered pixels, not by RenderCase, so a test that calls RenderCase
  // directly gets an image without the gradient.
  bool gain_gradient = false;
};

// Errors and counts of a table of cases.
struct Tally {
  // Found minus expected centre, in pixels. RunCase splits the two lists at 46 degrees rather than
  // 45, so a marker of a 45 degree board whose computed tilt comes out slightly larger still lands
  // in the first list.
  std::vector<Eigen::Vector2d> errors_45, errors_60;  // tilt <= 45 deg, tilt > 45 deg
  double max_45 = 0.0;
  double max_cut = 0.0;  // markers cut by the image border (not in the goals)
  // readable counts the expected markers that lie wholly inside the image and have a minor value
  // of at least 3; read_readable counts those of them found with the right code, so it cannot
  // exceed readable.
  int readable = 0, read_readable = 0;
  int wrong_codes = 0, false_markers = 0;

  // Takes the length of the error vector, not one axis: a single error of (0.03, 0.04) gives 0.05.
  // An empty list gives 0 and would pass an upper limit, which is why the noise-free test also
  // checks how many errors were collected.
  static double Rms(const std::vector<Eigen::Vector2d>& e) {
    double s = 0.0;
    for (const auto& v : e) s += v.squaredNorm();
    return e.empty() ? 0.0 : std::sqrt(s / static_cast<double>(e.size()));
  }
  // Mean error vector over both tilt groups. Opposite errors cancel, so (0.1, 0) and (-0.1, 0)
  // give a bias of 0 but an RMS of 0.1; what remains is a shift common to the markers.
  Eigen::Vector2d Bias() const {
    Eigen::Vector2d s = Eigen::Vector2d::Zero();
    for (const auto& v : errors_45) s += v;
    for (const auto& v : errors_60) s += v;
    const size_t n = errors_45.size() + errors_60.size();
    return n ? Eigen::Vector2d(s / static_cast<double>(n)) : s;
  }
};

// The order matters: NoisyBlurredImagesMeetTheGoals copies the entry at index 1 as the base of its
// gain gradient case, so a row inserted before it changes that test.
std::vector<DetectionCase> DetectionCases() {
  std::vector<DetectionCase> cases;
  // The optional arguments come in the order k1, colour, spin, so a row that sets a spin has to
  // spell out 0.0 and false first.
  const auto add = [&](const char* name, double r0, int N, double distance, double tilt, double k1 = 0.0,
                       bool colour = false, double spin = 0.0) {
    DetectionCase c;
    c.name = name;
    c.board.r0 = r0;
    c.board.N = N;
    c.board.distance = distance;
    c.board.tilt_deg = tilt;
    c.board.spin_deg = spin;
    c.k1 = k1;
    c.colour = colour;
    cases.push_back(c);
  };
  add("r3 N12 300mm head-on", 3.0, 12, 300.0, 0.0);
  add("r5 N12 600mm head-on", 5.0, 12, 600.0, 0.0, 0.0, false, 7.0);
  add("r8 N12 900mm head-on", 8.0, 12, 900.0, 0.0);
  add("r3 N8 450mm 20deg", 3.0, 8, 450.0, 20.0);
  add("r5 N8 600mm 30deg", 5.0, 8, 600.0, 30.0, 0.0, false, 11.0);
  add("r5 N16 600mm 45deg", 5.0, 16, 600.0, 45.0);
  add("r8 N16 400mm 45deg", 8.0, 16, 400.0, 45.0);
  add("r3 N16 700mm 10deg", 3.0, 16, 700.0, 10.0);
  add("r8 N12 300mm 35deg", 8.0, 12, 300.0, 35.0);
  // This row and the next differ in nothing but the sign of k1, so an error that depends on the
  // direction of the distortion shows up in one of them.
  add("r5 N12 600mm 20deg k1 +0.1", 5.0, 12, 600.0, 20.0, 0.1);
  add("r5 N12 600mm 20deg k1 -0.1", 5.0, 12, 600.0, 20.0, -0.1);
  add("r5 N12 500mm 30deg colour", 5.0, 12, 500.0, 30.0, 0.0, true);
  // The three rows from here on have a board tilt beyond the 46 degree split in RunCase. They are
  // there to fill errors_60, from which the noise-free test wants more than 10 entries.
  add("r5 N12 450mm 60deg", 5.0, 12, 450.0, 60.0);
  add("r8 N12 600mm 60deg", 8.0, 12, 600.0, 60.0);
  add("r8 N8 800mm 60deg", 8.0, 8, 800.0, 60.0);
  return cases;
}

// A case's board seen by the 1280x1024 tools rig, and its 2D image.
struct RenderedCase {
  Rig rig;
  Scene scene;
  // Owns the image memory. The cv::Mat headers built by the tests point into this vector without
  // copying, so the RenderedCase has to outlive them.
  std::vector<std::uint8_t> pixels;
  int w = 0, h = 0;
};

// The board is placed relative to camera 0 of the rig, so the rig is built first and then passed
// to MarkerBoard. Both come back with the pixels because RunCase computes the expected centres
// from the same scene and rig.
RenderedCase RenderCase(const DetectionCase& c, double noise, bool antialias) {
  RenderedCase r{ToolsRig(false, 1280, 1024, c.colour, c.k1), Scene{}, {}, 0, 0};
  r.scene.shapes.push_back(MarkerBoard(r.rig, 0, c.board));
  RenderSettings settings;
  settings.noise_scale = noise;
  settings.antialias_2d = antialias;
  r.pixels = Render2D(r.scene, r.rig, settings, 0);
  r.w = r.rig.cameras[0].intrinsics.width;
  r.h = r.rig.cameras[0].intrinsics.height;
  return r;
}

// Renders a case, detects, and adds the comparison to the tally.
void RunCase(const DetectionCase& c, double noise, double blur, Tally& tally, bool antialias = true) {
  SCOPED_TRACE(c.name);
  RenderedCase rendered = RenderCase(c, noise, antialias);
  const Rig& rig = rendered.rig;
  const Scene& scene = rendered.scene;
  // A reference, not a copy: the cv::Mat below wraps this same memory, so the gain and the blur
  // applied through it also change the pixels handed to MakeImage.
  std::vector<std::uint8_t>& pixels = rendered.pixels;
  const int w = rendered.w, h = rendered.h;
  const int channels = rig.colour ? 3 : 1;
  cv::Mat image(h, w, channels == 3 ? CV_8UC3 : CV_8UC1, pixels.data());
  if (c.gain_gradient) {
    for (int v = 0; v < h; ++v)
      for (int u = 0; u < w * channels; ++u) {
        // The integer division turns the sample index into a column, so the three samples of a
        // colour pixel share one gain. The gain rises from 0.6 at the left edge to just under 1.2
        // at the right; column 640 of 1280 gets 0.9. Values above 255 are clipped by
        // saturate_cast.
        const double gain = 0.6 + 0.6 * (u / channels) / static_cast<double>(w);
        image.ptr<std::uint8_t>(v)[u] = cv::saturate_cast<std::uint8_t>(image.ptr<std::uint8_t>(v)[u] * gain);
      }
  }
  // With a zero kernel size OpenCV derives the size from sigma, which is the blur value in pixels.
  // Source and destination have the same size and type, so the result is written back into the
  // pixels vector.
  if (blur > 0.0) cv::GaussianBlur(image, image, cv::Size(0, 0), blur);
  // The variable holds a directory. The case name becomes the file name, and the image is saved
  // after gain and blur, just as the detector sees it.
  if (const char* dir = std::getenv("OXL_MARKER_DEBUG_SAVE")) cv::imwrite(std::string(dir) + "/" + c.name + ".png", image);
  const OXL::Image handle = MakeImage(pixels, w, h, channels);
  const auto found = Detect(handle, TypeOf(c.board.N, c.board.r1_ratio, c.board.r2_ratio));
  // The handle can go as soon as Detect has returned, because the comparison below works on the
  // returned list and on the scene.
  OXL::Image::Destroy(handle, true);
  const std::vector<ExpectedMarker> expected = Expected(scene, rig, 0);
  // One flag per found marker. Those still unset after the matching loop are counted as false
  // markers.
  std::vector<char> used(found.size(), 0);
  for (const ExpectedMarker& e : expected) {
    int best = -1;
    // The starting distance doubles as the search radius: a detection 3 px or more from an
    // expected centre is not matched to it, and if no other expected marker claims it, it counts
    // as false.
    double dist = 3.0;
    for (size_t i = 0; i < found.size(); ++i) {
      const double d = (Eigen::Vector2d(found[i].x, found[i].y) - e.centre).norm();
      if (d < dist) {
        dist = d;
        best = static_cast<int>(i);
      }
    }
    // Evaluated before the check for a match, so a marker that should have been read but was not
    // found still raises the readable count and lowers the share that was read.
    const bool readable = e.inside && e.minor >= 3.0;
    if (readable) ++tally.readable;
    if (best < 0) continue;
    // Set before the code is compared, so that a misread marker counts once as a wrong code and
    // not again as a false marker.
    used[static_cast<size_t>(best)] = 1;
    const OXL::CodedCircleMarker& f = found[static_cast<size_t>(best)];
    if (f.code != e.code) {
      ++tally.wrong_codes;
      ADD_FAILURE() << "code " << f.code << " read for " << e.code << " at " << f.x << ", " << f.y;
      continue;
    }
    // Reached with the right code alone. A marker cut by the border has readable false, so it adds
    // to neither count even when its code is right.
    if (readable) ++tally.read_readable;
    const Eigen::Vector2d err = Eigen::Vector2d(f.x, f.y) - e.centre;
    // The accuracy goals are for whole markers (surround up to 1.3 r2 in the
    // image); one cut by the image border is only recorded.
    if (!e.inside) {
      tally.max_cut = std::max(tally.max_cut, err.norm());
      continue;
    }
    if (e.tilt_deg <= 46.0) {
      tally.errors_45.push_back(err);
      tally.max_45 = std::max(tally.max_45, err.norm());
    } else {
      tally.errors_60.push_back(err);
    }
  }
  if (std::getenv("OXL_MARKER_DEBUG")) {
    for (const ExpectedMarker& e : expected) {
      // The listing looks for the nearest detection without a radius, so a marker printed as
      // MISSING still shows the offset to the closest detection, which tells a near miss from a
      // real gap. The 3 px limit decides just the word printed.
      double dist = 1e9;
      const OXL::CodedCircleMarker* near = nullptr;
      for (const auto& f : found)
        if ((Eigen::Vector2d(f.x, f.y) - e.centre).norm() < dist) {
          dist = (Eigen::Vector2d(f.x, f.y) - e.centre).norm();
          near = &f;
        }
      std::printf("  %s: expected %d at %.2f %.2f minor %.1f tilt %.0f inside %d: %s %.3f %.3f\n", c.name, e.code,
                  e.centre.x(), e.centre.y(), e.minor, e.tilt_deg, e.inside, near && dist < 3 ? "found" : "MISSING",
                  near ? near->x - e.centre.x() : 0.0, near ? near->y - e.centre.y() : 0.0);
    }
  }
  // A second detection of the same printed marker ends here too: the matching loop takes the
  // nearest one for each expected marker and leaves the other unflagged.
  for (size_t i = 0; i < found.size(); ++i)
    if (!used[i]) {
      ++tally.false_markers;
      ADD_FAILURE() << "false marker " << found[i].code << " at " << found[i].x << ", " << found[i].y;
    }
}

// One tally pools the whole table, so the RMS limits hold for the table as a whole while max_45
// bounds the single worst marker. Markers cut by the border are printed but have no limit.
TEST(ToolsMarkers, NoiseFreeImagesMeetTheGoals) {
  Tally tally;
  for (const DetectionCase& c : DetectionCases()) RunCase(c, 0.0, 0.0, tally);
  const double rms45 = Tally::Rms(tally.errors_45), rms60 = Tally::Rms(tally.errors_60);
  std::printf("noise-free: %zu markers <= 45 deg: RMS %.4f px, max %.4f px; %zu at 60 deg: RMS %.4f px; bias %.4f px; "
              "read %d of %d; cut by the border: max %.4f px\n",
              tally.errors_45.size(), rms45, tally.max_45, tally.errors_60.size(), rms60, tally.Bias().norm(),
              tally.read_readable, tally.readable, tally.max_cut);
  // Without these counts an empty tally would meet the accuracy limits, since Rms and Bias return
  // 0 when there are no errors.
  EXPECT_GT(tally.errors_45.size(), 100u);
  EXPECT_GT(tally.errors_60.size(), 10u);
  EXPECT_LE(rms45, 0.08);
  EXPECT_LE(tally.max_45, 0.25);
  EXPECT_LE(rms60, 0.12);
  EXPECT_LE(tally.Bias().norm(), 0.03);
  // Without noise there is no allowance for misses: each whole marker that is large enough must be
  // found and read, unlike the 98 % accepted by the noisy and point-sampled tests.
  EXPECT_EQ(tally.read_readable, tally.readable);
  EXPECT_EQ(tally.wrong_codes, 0);
  EXPECT_EQ(tally.false_markers, 0);
}

// The same markers, to the last bit.
void ExpectSameMarkers(const std::vector<oxl::tools::DetectedMarker>& got,
                       const std::vector<oxl::tools::DetectedMarker>& want) {
  // Stops this helper before the loop indexes past the shorter list; the calling test carries on.
  // The comparison goes index by index, so the two searches must also return their markers in the
  // same order.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const oxl::tools::DetectedMarker &g = got[i], &w = want[i];
    EXPECT_EQ(g.code, w.code) << i;
    // Plain equality without a tolerance is intended. A NaN in one of these fields would fail as
    // well, since NaN does not equal itself.
    EXPECT_TRUE(g.x == w.x && g.y == w.y && g.ellipse_x == w.ellipse_x && g.ellipse_y == w.ellipse_y &&
                g.a == w.a && g.b == w.b && g.angle == w.angle && g.contrast == w.contrast)
        << "code " << w.code << " at " << w.x << ", " << w.y << " found at " << g.x << ", " << g.y;
  }
}

// The quicker searches checked against the full search on the whole table,
// noise-free and noisy.
// - The search for dots in an image reduced by 2 (as the compensator's
//   Update and the external camera's extrinsics use for large dots) gives
//   the markers of the full search: the same codes on every case whose dots
//   measure at least 6 px across their smaller semi-axis; on the others no
//   marker the full search does not find. The centres agree to 0.06 px, less
//   than the detector's own RMS goal (0.08 px): the ellipse refinement starts
//   from the other search's first guess and samples the edge along other
//   rays.
// - Leaving out the candidates that lie in the code band of a marker already
//   found (as the extrinsics do) changes nothing, in either search: every
//   marker is found and measured exactly as without it.
TEST(ToolsMarkers, TheQuickerSearchesFindTheFullSearchsMarkers) {
  int compared = 0, large_cases = 0;
  double worst_large = 0.0, worst_small = 0.0;
  for (const DetectionCase& c : DetectionCases()) {
    for (double noise : {0.0, 1.0}) {
      SCOPED_TRACE(std::string(c.name) + (noise > 0.0 ? ", noisy" : ", noise-free"));
      RenderedCase r = RenderCase(c, noise, true);
      // For a colour case cvtColor gives grey its own memory; otherwise grey is a header over
      // r.pixels, which stays valid because r lives until the end of the loop body.
      cv::Mat grey;
      if (r.rig.colour)
        cv::cvtColor(cv::Mat(r.h, r.w, CV_8UC3, r.pixels.data()), grey, cv::COLOR_BGR2GRAY);
      else
        grey = cv::Mat(r.h, r.w, CV_8UC1, r.pixels.data());
      const OXL::CodedCircleMarkerType type = TypeOf(c.board.N, c.board.r1_ratio, c.board.r2_ratio);
      const auto full = oxl::tools::DetectMarkers(grey, type);
      const auto reduced = oxl::tools::DetectMarkers(grey, type, 2);
      // Needed by the size test below: with no markers, smallest would stay at 1e9 and the case
      // would pass as one with large dots.
      ASSERT_FALSE(full.empty());
      for (const int reduction : {1, 2}) {
        SCOPED_TRACE("code bands skipped, reduction " + std::to_string(reduction));
        oxl::tools::MarkerSearch search;
        search.reduction = reduction;
        search.skip_code_bands = true;
        // Skipping code bands is compared with the search at the same reduction. The full and the
        // reduced search may differ slightly from each other, so one common reference would not
        // allow an exact comparison.
        ExpectSameMarkers(oxl::tools::DetectMarkers(grey, type, search), reduction == 1 ? full : reduced);
      }
      double smallest = 1e9;
      // One small marker is enough to put the whole case among the small ones, because the promise
      // of equal counts depends on the smallest dot in the image.
      for (const auto& m : full) smallest = std::min(smallest, m.b);
      const bool large = smallest >= 6.0;
      large_cases += large;
      if (large) {
        ASSERT_EQ(reduced.size(), full.size());
      } else {
        // Finding fewer markers is accepted for small dots. Together with the loop below, which
        // requires a partner in the full search for each reduced one, this rules out extra markers
        // without demanding the missing ones.
        ASSERT_LE(reduced.size(), full.size());
      }
      // Inside this loop r is a detected marker and hides the RenderedCase of the same name.
      for (const auto& r : reduced) {
        const auto same = std::find_if(full.begin(), full.end(), [&](const oxl::tools::DetectedMarker& f) {
          // The 1 px radius just finds the partner; the accuracy limit comes afterwards. A marker
          // 0.5 px off is paired and then fails the 0.06 limit with its distance shown, while one
          // 1.5 px off fails as having no partner.
          return f.code == r.code && std::hypot(f.x - r.x, f.y - r.y) < 1.0;
        });
        ASSERT_NE(same, full.end()) << "code " << r.code << " at " << r.x << ", " << r.y;
        const double d = std::hypot(same->x - r.x, same->y - r.y);
        EXPECT_LE(d, 0.06);
        (large ? worst_large : worst_small) = std::max(large ? worst_large : worst_small, d);
        ++compared;
      }
    }
  }
  std::printf("reduced search: %d markers compared; centres within %.4f px (large dots), %.4f px (others)\n", compared,
              worst_large, worst_small);
  // Keeps the strict branch from being skipped unnoticed. The 15 rows run twice, with and without
  // noise, so 8 large runs mean at least 4 different rows with large dots.
  EXPECT_GE(large_cases, 8);
  EXPECT_GT(compared, 300);
}

// Point-sampled images (one ray per pixel) carry no sub-pixel information
// at printed edges; the goals are for anti-aliased images, as a lens and
// sensor give. Measured here for the record; codes must still be right.
TEST(ToolsMarkers, PointSampledImagesGiveRightCodes) {
  Tally tally;
  // The last argument turns off antialias_2d and leaves the rest as in the noise-free test. The
  // maximum error, the bias and the RMS at 60 degrees are printed without a limit.
  for (const DetectionCase& c : DetectionCases()) RunCase(c, 0.0, 0.0, tally, false);
  std::printf("point-sampled: %zu markers <= 45 deg: RMS %.4f px, max %.4f px; %zu at 60 deg: RMS %.4f px; bias %.4f px; "
              "read %d of %d\n",
              tally.errors_45.size(), Tally::Rms(tally.errors_45), tally.max_45, tally.errors_60.size(),
              Tally::Rms(tally.errors_60), tally.Bias().norm(), tally.read_readable, tally.readable);
  EXPECT_LE(Tally::Rms(tally.errors_45), 0.12);
  // Two in a hundred may be missed: with 200 readable markers at least 196 must be read. A wrong
  // code or a false marker is still not accepted.
  EXPECT_GE(tally.read_readable, 0.98 * tally.readable);
  EXPECT_EQ(tally.wrong_codes, 0);
  EXPECT_EQ(tally.false_markers, 0);
}

TEST(ToolsMarkers, NoisyBlurredImagesMeetTheGoals) {
  Tally tally;
  std::vector<DetectionCase> cases = DetectionCases();
  // A copy, not a reference: push_back below may move the vector's elements, which would leave a
  // reference dangling.
  DetectionCase gradient = cases[1];
  gradient.name = "gain gradient";
  gradient.gain_gradient = true;
  cases.push_back(gradient);
  // Noise is added while rendering and the 0.7 px blur afterwards, so the blur also smooths the
  // noise. The gain, where set, is applied between the two.
  for (const DetectionCase& c : cases) RunCase(c, 2.0, 0.7, tally);
  const double rms45 = Tally::Rms(tally.errors_45), rms60 = Tally::Rms(tally.errors_60);
  std::printf("noisy: %zu markers <= 45 deg: RMS %.4f px, max %.4f px; %zu at 60 deg: RMS %.4f px; bias %.4f px; "
              "read %d of %d\n",
              tally.errors_45.size(), rms45, tally.max_45, tally.errors_60.size(), rms60, tally.Bias().norm(),
              tally.read_readable, tally.readable);
  EXPECT_LE(rms45, 0.12);
  EXPECT_LE(rms60, 0.2);
  EXPECT_GE(tally.read_readable, 0.98 * tally.readable);
  EXPECT_EQ(tally.wrong_codes, 0);
  EXPECT_EQ(tally.false_markers, 0);
}

// RunCase compares codes with those that Expected gives for a board seen from the back, so zero
// wrong codes means that the detector and the placement agree on how a code reads in mirror image.
TEST(ToolsMarkers, BoardSeenFromBehindGivesMirroredCodes) {
  Tally tally;
  DetectionCase c;
  c.name = "back";
  c.board.back = true;
  c.board.tilt_deg = 15.0;
  RunCase(c, 0.0, 0.0, tally);
  EXPECT_GT(tally.read_readable, 10);
  EXPECT_EQ(tally.read_readable, tally.readable);
  EXPECT_EQ(tally.wrong_codes, 0);
  // The codes used are not mirror-symmetric, so a front reading would be wrong.
  int asymmetric = 0;
  // Checks that the test can tell the two readings apart. A code that equals its own mirror image
  // would pass either way, so more than five of the codes must change when mirrored.
  for (int code : DistinctCodes(tally.readable, 12))
    asymmetric += oxl::tools::MirroredCode(static_cast<unsigned>(code), 12) != code;
  EXPECT_GT(asymmetric, 5);
}

// Allows misses but not mistakes: the loop runs over the found markers and asks that each one
// agree with a real marker, while covered markers may be absent.
TEST(ToolsMarkers, PartlyCoveredMarkersAreAbsentOrRight) {
  const Rig rig = ToolsRig(false);
  BoardSpec b;
  b.cols = 5;
  b.rows = 3;
  Scene scene;
  scene.shapes.push_back(MarkerBoard(rig, 0, b));
  // Dark and light bars across the board, in front of it, each covering
  // parts of markers.
  for (int k = 0; k < 4; ++k) {
    Shape bar;
    bar.kind = ShapeKind::Box;
    // The bars get wider with k: 6, 10, 14 and 18. Their colour alternates from dark to light, so
    // that both kinds of false edge cross the markers.
    bar.size = {6.0 + 4.0 * k, 400.0, 4.0};
    bar.colour = Eigen::Vector3d::Constant(k % 2 ? 0.9 : 0.05);
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    // Given in the coordinates of camera 0 and taken to the world on the next line. The four bars
    // stand at x = -110, -35, 40 and 115, at a depth of 560.
    pose.translation() = Eigen::Vector3d(-110.0 + 75.0 * k, 0.0, 560.0);
    bar.world_from_object = rig.cameras[0].world_from_camera * pose;
    scene.shapes.push_back(bar);
  }
  const std::vector<std::uint8_t> pixels = Render2D(scene, rig, RenderSettings{}, 0);
  // The size is written out here, so it has to agree with the image size that ToolsRig gives by
  // default.
  const OXL::Image handle = MakeImage(pixels, 1280, 1024, 1);
  const auto found = Detect(handle, TypeOf(12));
  OXL::Image::Destroy(handle, true);
  const auto expected = Expected(scene, rig, 0);
  int matched = 0;
  for (const auto& f : found) {
    bool right = false;
    for (const auto& e : expected)
      right = right || (f.code == e.code && (Eigen::Vector2d(f.x, f.y) - e.centre).norm() < 0.3);
    EXPECT_TRUE(right) << "marker " << f.code << " at " << f.x << ", " << f.y;
    matched += right;
  }
  EXPECT_GT(matched, 3);                                  // the uncovered ones are found
  // Expected lists the markers of the scene whether or not a bar hides them, so fewer detections
  // than entries shows that the bars did cover some.
  EXPECT_LT(found.size(), expected.size());               // and some covered ones are not
}

TEST(ToolsMarkers, ScenesWithoutMarkersGiveNone) {
  for (const char* name : {"plane", "default-without-board"}) {
    SCOPED_TRACE(name);
    Scene scene;
    // name is a plain character pointer, so it is wrapped in a string to compare the text and not
    // the addresses.
    if (std::string(name) == "plane") {
      ASSERT_TRUE(BuiltInScene("plane", scene));
    } else {
      scene = DefaultScene();
      // Removes the boards alone; the other shapes stay, so that their edges and shading give the
      // detector something to reject.
      std::erase_if(scene.shapes, [](const Shape& s) { return s.kind == ShapeKind::Board; });
    }
    const Rig rig = ToolsRig(false);
    RenderSettings settings;
    settings.noise_scale = 2.0;
    const std::vector<std::uint8_t> pixels = Render2D(scene, rig, settings, 0);
    const OXL::Image handle = MakeImage(pixels, 1280, 1024, 1);
    bool ok = false;
    // An empty list could also come from a call that failed, so ok starts as false and must come
    // back true.
    EXPECT_TRUE(Detect(handle, TypeOf(12), &ok).empty());
    EXPECT_TRUE(ok);
    OXL::Image::Destroy(handle, true);
  }
}

TEST(ToolsMarkers, MoreThanAThousandMarkersFillTheBlockAndNoMore) {
  const Rig rig = ToolsRig(false);
  BoardSpec b;
  b.r0 = 1.8;
  b.N = 16;
  // 36 x 30 gives 1080 markers, more than the 1000 the block may receive.
  b.cols = 36;
  b.rows = 30;
  b.pitch = 13.0;
  b.distance = 550.0;
  Scene scene;
  scene.shapes.push_back(MarkerBoard(rig, 0, b));
  RenderSettings settings;
  settings.noise_scale = 0.0;
  const std::vector<std::uint8_t> pixels = Render2D(scene, rig, settings, 0);
  const OXL::Image handle = MakeImage(pixels, 1280, 1024, 1);
  // One entry more than the limit. The last one, at index 1000, holds marker values that would
  // change if the detector wrote a 1001st result. The library function is called directly because
  // the test needs to see the raw block.
  std::vector<OXL::CodedCircleMarker> block(1001);
  block[1000] = {-7.0, -8.0, -9};
  int count = -1;
  ASSERT_TRUE(OXL::DetectCodedCircleMarker(handle, TypeOf(16), &count, block.data()));
  OXL::Image::Destroy(handle, true);
  EXPECT_EQ(count, 1000);
  EXPECT_EQ(block[1000].x, -7.0);
  EXPECT_EQ(block[1000].y, -8.0);
  EXPECT_EQ(block[1000].code, -9);
  // Ordered by code, then y, then x.
  for (int i = 1; i < 1000; ++i) {
    const auto& p = block[static_cast<size_t>(i - 1)];
    const auto& q = block[static_cast<size_t>(i)];
    // Compares neighbours by code, then y, then x. The last comparison accepts equal values, so
    // two entries that agree in all three do not break the order.
    EXPECT_TRUE(p.code < q.code || (p.code == q.code && (p.y < q.y || (p.y == q.y && p.x <= q.x)))) << i;
  }
}

TEST(ToolsMarkers, ColourOrderIsHonoured) {
  // The same scene as BGR8 and, with the channels swapped, as RGB8: the
  // same markers at the same places.
  const Rig rig = ToolsRig(false, 1280, 1024, true);
  BoardSpec b;
  Scene scene;
  Shape board = MarkerBoard(rig, 0, b);
  board.colour = {0.9, 0.2, 0.2};  // red board: dark in blue, light in red
  board.marker_colour = {0.05, 0.05, 0.05};
  scene.shapes.push_back(board);
  const std::vector<std::uint8_t> bgr = Render2D(scene, rig, RenderSettings{}, 0);
  std::vector<std::uint8_t> rgb(bgr.size());
  // Swaps the first and third byte of each pixel and keeps the middle one, so both buffers hold
  // the same picture once each is read in its own channel order.
  for (size_t i = 0; i < bgr.size(); i += 3) {
    rgb[i] = bgr[i + 2];
    rgb[i + 1] = bgr[i + 1];
    rgb[i + 2] = bgr[i];
  }
  const OXL::Image as_bgr = MakeImage(bgr, 1280, 1024, 3, OXL::ImageType::BGR8);
  const OXL::Image as_rgb = MakeImage(rgb, 1280, 1024, 3, OXL::ImageType::RGB8);
  // The control: RGB bytes declared as BGR. If this gave the same result as the correct handles,
  // the comparison of the other two would prove nothing about the channel order.
  const OXL::Image rgb_as_bgr = MakeImage(rgb, 1280, 1024, 3, OXL::ImageType::BGR8);
  const auto a = Detect(as_bgr, TypeOf(12));
  const auto c = Detect(as_rgb, TypeOf(12));
  const auto wrong = Detect(rgb_as_bgr, TypeOf(12));
  ASSERT_GT(a.size(), 5u);
  // Must stop the test on a mismatch, because the loop below indexes both lists with the same
  // counter.
  ASSERT_EQ(a.size(), c.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].code, c[i].code);
    EXPECT_NEAR(a[i].x, c[i].x, 1e-9);
    EXPECT_NEAR(a[i].y, c[i].y, 1e-9);
  }
  // Read in the wrong order, the grey image differs (a red board weighs
  // more than a blue one), so the positions are not identical.
  bool differs = wrong.size() != a.size();
  for (size_t i = 0; i < std::min(a.size(), wrong.size()); ++i) differs = differs || wrong[i].x != a[i].x;
  EXPECT_TRUE(differs);
  for (const OXL::Image& i : {as_bgr, as_rgb, rgb_as_bgr}) OXL::Image::Destroy(i, true);
}

TEST(ToolsMarkers, BadInputFailsAndWritesNothing) {
  const OXL::Image image = MakeImage(std::vector<std::uint8_t>(64 * 48, 200), 64, 48, 1);
  // Created and then destroyed, so this handle once referred to a real image, unlike the zero
  // handle in the table.
  const OXL::Image destroyed = MakeImage(std::vector<std::uint8_t>(64 * 48, 200), 64, 48, 1);
  OXL::Image::Destroy(destroyed, true);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each row spoils one argument and leaves the others usable, so the reported error belongs to
  // that argument. Bad handles give -2 and bad parameters -3, and words is a part of the message
  // that must name the problem.
  struct Case {
    const char* name;
    OXL::Image image;
    OXL::CodedCircleMarkerType type;
    bool null_count, null_markers;
    int code;
    const char* words;
  } cases[] = {
      {"zero handle", OXL::Image{}, TypeOf(12), false, false, -2, "invalid image"},
      {"destroyed handle", destroyed, TypeOf(12), false, false, -2, "invalid image"},
      {"N too small", image, TypeOf(2), false, false, -3, "N must"},
      {"N too large", image, TypeOf(31), false, false, -3, "N must"},
      {"r1 ratio too small", image, TypeOf(12, 1.0, 3.0), false, false, -3, "r1_to_r0_ratio"},
      {"r2 below r1", image, TypeOf(12, 2.0, 1.5), false, false, -3, "r2_to_r0_ratio"},
      {"NaN ratio", image, TypeOf(12, nan, 3.0), false, false, -3, "finite"},
      {"null count", image, TypeOf(12), true, false, -3, "null"},
      {"null markers", image, TypeOf(12), false, true, -3, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The block and the count start with recognisable values, 1.5, 2.5, 7 and 77, so that a
    // refused call that still wrote a result or a zero count would be noticed.
    std::vector<OXL::CodedCircleMarker> block(1000, OXL::CodedCircleMarker{1.5, 2.5, 7});
    int count = 77;
    EXPECT_FALSE(OXL::DetectCodedCircleMarker(c.image, c.type, c.null_count ? nullptr : &count,
                                              c.null_markers ? nullptr : block.data()));
    EXPECT_EQ(OXL::GetLastError(), c.code);
    EXPECT_NE(std::string(OXL::GetLastErrorMessage()).find(c.words), std::string::npos) << OXL::GetLastErrorMessage();
    EXPECT_EQ(count, 77);
    EXPECT_EQ(block[0].code, 7);
  }
  OXL::Image::Destroy(image, true);
}

// ---- two cameras

struct TwoCameraScene {
  Rig rig = ToolsRig(true);
  Scene scene;
  Frame first, second;  // reference camera 0 and 1, points in their frames
};

// Renders the scene twice with the same settings except for the reference camera, so the two
// frames show the same boards and each has its points in the frame of its own camera.
TwoCameraScene RenderTwoCameras(const std::vector<BoardSpec>& boards, double noise) {
  TwoCameraScene t;
  for (const BoardSpec& b : boards) {
    t.scene.shapes.push_back(MarkerBoard(t.rig, 0, b));  // camera 0 looks at the middle of the range
  }
  RenderSettings s;
  s.noise_scale = noise;
  s.antialias_2d = true;
  s.reference_camera = 0;
  t.first = Render(t.scene, t.rig, s);
  s.reference_camera = 1;
  t.second = Render(t.scene, t.rig, s);
  return t;
}

// result is the library's return value: the number of markers behind the transform, or 0 when it
// refuses. The two errors mean something only when result is not 0.
struct TwoCameraResult {
  int result = 0;
  double rotation_error_deg = 0.0, residual_rms_mm = 0.0;
};

TwoCameraResult SolveTwoCameras(const TwoCameraScene& t, int N) {
  const int w = t.first.width, h = t.first.height;
  const OXL::PointMap p1 = MakePointMap(t.first.points, w, h), p2 = MakePointMap(t.second.points, w, h);
  // images is indexed by camera, so the second frame uses entry 1: image and point map must come
  // from the same camera for a marker centre to pick the right 3D point.
  const OXL::Image i1 = MakeImage(t.first.images[0], w, h, 1), i2 = MakeImage(t.second.images[1], w, h, 1);
  std::array<double, 9> r{};
  std::array<double, 3> tr{};
  TwoCameraResult out;
  out.result = OXL::GetTwoCameraTransformByCodedCircleMarker(p1, i1, p2, i2, TypeOf(N), r.data(), tr.data());
  // The refusal test reads GetLastError after these calls, so it relies on a successful Destroy
  // leaving the last error as it was.
  OXL::PointMap::Destroy(p1, true);
  OXL::PointMap::Destroy(p2, true);
  OXL::Image::Destroy(i1, true);
  OXL::Image::Destroy(i2, true);
  Eigen::Matrix3d R;
  // The nine values are stored row by row, so r[5] is R(1, 2).
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) R(i, j) = r[static_cast<size_t>(3 * i + j)];
  const Eigen::Vector3d T(tr[0], tr[1], tr[2]);
  // Takes a point from the frame of camera 0 to the world and then into the frame of camera 1, the
  // same direction as the transform being tested.
  const Eigen::Isometry3d truth = t.rig.cameras[1].world_from_camera.inverse() * t.rig.cameras[0].world_from_camera;
  // For a perfect result the product is the identity. Otherwise its angle is the single turn that
  // separates the two rotations, whatever its axis.
  out.rotation_error_deg = Eigen::AngleAxisd(R.transpose() * truth.linear()).angle() * 180.0 / std::numbers::pi;
  double sum = 0.0;
  int n = 0;
  // Measures the error at the true marker centres instead of comparing translations. The
  // translation is the shift at the camera's origin, where a small rotation error counts for much:
  // 0.01 degrees over 600 mm is about 0.1 mm, although the fit may be good at the board.
  for (const MarkerPlacement& m : MarkerPlacements(t.scene)) {
    const Eigen::Vector3d c0 = t.rig.cameras[0].world_from_camera.inverse() * m.centre_world;
    sum += (R * c0 + T - truth * c0).squaredNorm();
    ++n;
  }
  out.residual_rms_mm = n ? std::sqrt(sum / n) : 0.0;
  return out;
}

TEST(ToolsTwoCameras, TransformMatchesTheRigForATableOfBoards) {
  struct Case {
    const char* name;
    std::vector<BoardSpec> boards;
    double noise, max_rotation_deg, max_residual_mm;
  };
  BoardSpec flat;
  flat.distance = 600.0;
  BoardSpec tilted = flat;
  tilted.tilt_deg = 30.0;
  tilted.distance = 500.0;
  BoardSpec near_left = flat, far_right = flat;
  near_left.distance = 450.0;
  near_left.cols = 2;
  near_left.rows = 3;
  near_left.offset_x = -80.0;
  near_left.tilt_deg = -20.0;
  far_right.distance = 750.0;
  far_right.cols = 2;
  far_right.rows = 3;
  far_right.offset_x = 120.0;
  far_right.tilt_deg = 25.0;
  // near_left has 2 x 3 = 6 markers, and far_right starts at 6 so that the boards can carry
  // different codes; the markers of the two views are matched by code.
  far_right.first_code = 6;
  // The noise-free rows allow 0.01 degrees and 0.03 mm, the noisy ones 0.03 degrees and 0.1 mm.
  const Case cases[] = {
      {"flat board, noise-free", {flat}, 0.0, 0.01, 0.03},
      {"tilted board, noise-free", {tilted}, 0.0, 0.01, 0.03},
      {"two boards in depth, noise-free", {near_left, far_right}, 0.0, 0.01, 0.03},
      {"flat board, noisy", {flat}, 2.0, 0.03, 0.1},
      {"two boards in depth, noisy", {near_left, far_right}, 2.0, 0.03, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TwoCameraScene t = RenderTwoCameras(c.boards, c.noise);
    const TwoCameraResult r = SolveTwoCameras(t, 12);
    std::printf("%s: %d markers, rotation error %.5f deg, residual %.4f mm\n", c.name, r.result, r.rotation_error_deg,
                r.residual_rms_mm);
    EXPECT_GE(r.result, 6) << OXL::GetLastErrorMessage();
    EXPECT_LE(r.rotation_error_deg, c.max_rotation_deg);
    EXPECT_LE(r.residual_rms_mm, c.max_residual_mm);
  }
}

TEST(ToolsTwoCameras, RobustFitToleratesWrongMatches) {
  // True centres of a spread set, noise of 0.03 mm, 30 % of the matches wrong.
  const Eigen::Isometry3d motion = Eigen::Translation3d(-200.0, 3.0, 10.0) *
                                   Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.1, 1.0, 0.05).normalized());
  std::vector<Eigen::Vector3d> from, to;
  cv::RNG rng(5);
  for (int i = 0; i < 30; ++i) {
    const Eigen::Vector3d p(rng.uniform(-150.0, 150.0), rng.uniform(-120.0, 120.0), rng.uniform(450.0, 750.0));
    from.push_back(p);
    to.push_back(motion * p + Eigen::Vector3d(rng.gaussian(0.03), rng.gaussian(0.03), rng.gaussian(0.03)));
  }
  // Swaps the partners of points 0 and 1, 3 and 4, up to 24 and 25. Each swap spoils two matches,
  // so 18 of the 30 are wrong; right ones remain at 2, 5, up to 26, and at 27, 28 and 29, which
  // makes 12.
  for (int i = 0; i < 9; ++i) std::swap(to[static_cast<size_t>(3 * i)], to[static_cast<size_t>(3 * i + 1)]);
  oxl::tools::RigidFit fit;
  std::string error;
  ASSERT_TRUE(oxl::tools::FitRigidRobust(from, to, 1.5, fit, error)) << error;
  const double angle = Eigen::AngleAxisd(fit.rotation.transpose() * motion.linear()).angle() * 180.0 / std::numbers::pi;
  double sum = 0.0;
  // Compares the fit with the true motion, not with the noisy points in to, so the noise does not
  // count as an error of the fit.
  for (const auto& p : from) sum += (fit.rotation * p + fit.translation - motion * p).squaredNorm();
  EXPECT_LE(angle, 0.03);
  EXPECT_LE(std::sqrt(sum / from.size()), 0.1);
  EXPECT_EQ(fit.inliers.size(), 12u);  // the 18 swapped ones are out
}

TEST(ToolsTwoCameras, RefusalsGiveZeroAndAReason) {
  // Five markers in one row are enough in number, but points on a line leave the turn about that
  // line undetermined, so the transform has to be refused.
  BoardSpec row;
  row.cols = 5;
  row.rows = 1;
  const TwoCameraScene line = RenderTwoCameras({row}, 0.0);
  const TwoCameraResult collinear = SolveTwoCameras(line, 12);
  EXPECT_EQ(collinear.result, 0);
  // Read before the next solve, because the last error belongs to the latest failure.
  EXPECT_EQ(OXL::GetLastError(), -4);
  EXPECT_NE(std::string(OXL::GetLastErrorMessage()).find("line"), std::string::npos) << OXL::GetLastErrorMessage();

  BoardSpec two;
  two.cols = 2;
  two.rows = 1;
  const TwoCameraResult few = SolveTwoCameras(RenderTwoCameras({two}, 0.0), 12);
  EXPECT_EQ(few.result, 0);
  EXPECT_NE(std::string(OXL::GetLastErrorMessage()).find("fewer than 3"), std::string::npos)
      << OXL::GetLastErrorMessage();

  // Bad arguments: nothing written.
  const OXL::Image small = MakeImage(std::vector<std::uint8_t>(64 * 48, 100), 64, 48, 1);
  // 80 columns against the 64 of the image, for the row where the sizes differ. The map named
  // fitting has the size of the image, so the other rows get past that check.
  const OXL::PointMap map = MakePointMap(std::vector<double>(80 * 48 * 3, 1.0), 80, 48);
  const OXL::PointMap fitting = MakePointMap(std::vector<double>(64 * 48 * 3, 1.0), 64, 48);
  // The rows vary the first camera's map and image, the type and the rotation pointer; the second
  // camera gets the valid pair throughout.
  struct Case {
    const char* name;
    OXL::PointMap p1;
    OXL::Image i1;
    OXL::CodedCircleMarkerType type;
    bool null_rotation;
    int code;
    const char* words;
  } cases[] = {
      {"sizes differ", map, small, TypeOf(12), false, -3, "differ in size"},
      {"invalid point map", OXL::PointMap{}, small, TypeOf(12), false, -2, "point map"},
      {"invalid image", fitting, OXL::Image{}, TypeOf(12), false, -2, "image"},
      {"bad type", fitting, small, TypeOf(40), false, -3, "N must"},
      {"null rotation", fitting, small, TypeOf(12), true, -3, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<double, 9> r;
    r.fill(5.0);
    std::array<double, 3> t{5.0, 5.0, 5.0};
    EXPECT_EQ(OXL::GetTwoCameraTransformByCodedCircleMarker(c.p1, c.i1, fitting, small, c.type,
                                                           c.null_rotation ? nullptr : r.data(), t.data()),
              0);
    EXPECT_EQ(OXL::GetLastError(), c.code);
    EXPECT_NE(std::string(OXL::GetLastErrorMessage()).find(c.words), std::string::npos) << OXL::GetLastErrorMessage();
    EXPECT_EQ(r[0], 5.0);
    EXPECT_EQ(t[2], 5.0);
  }
  OXL::Image::Destroy(small, true);
  OXL::PointMap::Destroy(map, true);
  OXL::PointMap::Destroy(fitting, true);
}

}  // namespace
}  // namespace tools_test
