// The external-camera tools measured against the renderer's truth: a second
// rig placed in the scene (camera_model "pose") plays the external camera;
// its true pose gives the expected extrinsic matrix, and its own render of
// the scene the expected point map.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>

#include "test_tools_support.h"
#include "tools/external_point_map.h"

namespace tools_test {
namespace {

constexpr double kRadToDeg = 180.0 / std::numbers::pi;

// The external camera: a one-camera unit standing right of the 3D camera,
// turned towards the middle of the scene, with its own size and lens.
struct ExternalSpec {
  int width = 1280, height = 1024;
  double fx = 1500.0, k1 = -0.08, k2 = 0.02;
  std::array<double, 3> translation{150.0, -30.0, 20.0};
  std::array<double, 3> rotation{2.0, -12.0, 1.5};
};

// An external camera close to the 3D camera's left, with its own sensor and lens.
ExternalSpec NearLeftExternal() {
  ExternalSpec near_left;
  near_left.translation = {-90.0, 25.0, 40.0};
  near_left.rotation = {-1.0, 7.0, -2.0};
  near_left.width = 1600;
  near_left.height = 1200;
  near_left.fx = 1900.0;
  return near_left;
}

Rig ExternalRig(const ExternalSpec& e) {
  oxl::system::DeviceDescription d;
  d.resolution = {e.width, e.height};
  d.cameras = OXL::CameraID_0;
  d.camera_model = {{"fx", e.fx},
                    {"fy", e.fx},
                    {"k1", e.k1},
                    {"k2", e.k2},
                    {"pose", {{"translation_mm", e.translation}, {"rotation_deg", e.rotation}}}};
  std::string warnings;
  Rig rig = MakeRig(d, &warnings);
  EXPECT_EQ(warnings, "");
  return rig;
}

// The 3D camera's frame -> the external camera's frame.
Eigen::Isometry3d TruthExtrinsic(const Rig& rig3d, const Rig& external) {
  return external.cameras[0].world_from_camera.inverse() * rig3d.cameras[0].world_from_camera;
}

struct Intrinsics32 {
  std::array<float, 9> K{};
  std::array<float, 5> dist{};
};

Intrinsics32 IntrinsicsOf(const Rig& rig) {
  Intrinsics32 out;
  const auto K = rig.cameras[0].intrinsics.CameraMatrix();
  const auto d = rig.cameras[0].intrinsics.Distortion();
  for (size_t i = 0; i < 9; ++i) out.K[i] = static_cast<float>(K[i]);
  for (size_t i = 0; i < 5; ++i) out.dist[i] = static_cast<float>(d[i]);
  return out;
}

std::array<float, 16> MatrixOf(const Eigen::Isometry3d& pose) {
  std::array<float, 16> m{};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m[static_cast<size_t>(4 * r + c)] = static_cast<float>(pose.matrix()(r, c));
  return m;
}

// One view of a board: the 3D camera's image and point map (library
// handles) and the external camera's grey image.
struct View {
  OXL::Image image;
  OXL::PointMap points;
  std::vector<std::uint8_t> external;
};

std::vector<BoardSpec> ThreeBoards() {
  BoardSpec near, middle, far;
  near.distance = 480.0;
  near.tilt_deg = -20.0;
  middle.distance = 620.0;
  middle.tilt_deg = 12.0;
  middle.spin_deg = 5.0;
  middle.first_code = 3;
  far.distance = 760.0;
  far.tilt_deg = 28.0;
  far.offset_y = 20.0;
  far.first_code = 7;
  return {near, middle, far};
}

View RenderView(const Rig& rig3d, const Rig& external, const BoardSpec& board, double noise) {
  Scene scene;
  scene.shapes.push_back(MarkerBoard(rig3d, 0, board));
  RenderSettings s;
  s.noise_scale = noise;
  s.antialias_2d = true;
  const Frame frame = Render(scene, rig3d, s);
  View v;
  v.image = MakeImage(frame.images[0], frame.width, frame.height, 1);
  v.points = MakePointMap(frame.points, frame.width, frame.height);
  v.external = Render2D(scene, external, s, 0);
  return v;
}

void Release(std::vector<View>& views) {
  for (View& v : views) {
    OXL::Image::Destroy(v.image, true);
    OXL::PointMap::Destroy(v.points, true);
  }
}

struct Solved {
  int result = 0;
  std::array<float, 16> matrix{};
  double rms = -1.0;
  double rotation_deg = 0.0, translation_mm = 0.0;
};

Solved Solve(const std::vector<View>& v, const Rig& rig3d, const Rig& external) {
  const Intrinsics32 in = IntrinsicsOf(external);
  Solved s;
  s.result = OXL::GetExternalCameraExtrinsicMatrix(
      v[0].image, v[0].points, v[0].external.data(), v[1].image, v[1].points, v[1].external.data(), v[2].image,
      v[2].points, v[2].external.data(), external.cameras[0].intrinsics.width, external.cameras[0].intrinsics.height,
      in.K.data(), in.dist.data(), s.matrix.data(), s.rms);
  Eigen::Matrix3d R;
  Eigen::Vector3d T;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) R(r, c) = s.matrix[static_cast<size_t>(4 * r + c)];
    T(r) = s.matrix[static_cast<size_t>(4 * r + 3)];
  }
  const Eigen::Isometry3d truth = TruthExtrinsic(rig3d, external);
  s.rotation_deg = Eigen::AngleAxisd(R.transpose() * truth.linear()).angle() * kRadToDeg;
  s.translation_mm = (T - truth.translation()).norm();
  return s;
}

TEST(ToolsExternalCamera, PosedDeviceRendersFromItsPose) {
  // A device placed with "pose" sees a marker where the pose, applied to
  // the unplaced device's optics, projects it; its points lie on the board.
  ExternalSpec e;
  const Rig placed = ExternalRig(e);
  ExternalSpec unplaced_spec = e;
  unplaced_spec.translation = {0.0, 0.0, 0.0};
  unplaced_spec.rotation = {0.0, 0.0, 0.0};
  const Rig unplaced = ExternalRig(unplaced_spec);
  const Eigen::Isometry3d pose =
      Eigen::Translation3d(150.0, -30.0, 20.0) *
      Eigen::AngleAxisd(1.5 / kRadToDeg, Eigen::Vector3d::UnitZ()) *
      Eigen::AngleAxisd(-12.0 / kRadToDeg, Eigen::Vector3d::UnitY()) *
      Eigen::AngleAxisd(2.0 / kRadToDeg, Eigen::Vector3d::UnitX());
  const Eigen::Isometry3d expected_camera = pose * unplaced.cameras[0].world_from_camera;
  EXPECT_LE((placed.cameras[0].world_from_camera.matrix() - expected_camera.matrix()).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_LE((placed.projector.world_from_projector.matrix() -
             (pose * unplaced.projector.world_from_projector).matrix())
                .cwiseAbs()
                .maxCoeff(),
            1e-9);

  BoardSpec b;
  b.distance = 600.0;
  Scene scene;
  scene.shapes.push_back(MarkerBoard(placed, 0, b));
  RenderSettings s;
  s.noise_scale = 0.0;
  s.antialias_2d = true;
  const Frame frame = Render(scene, placed, s);
  const OXL::Image image = MakeImage(frame.images[0], frame.width, frame.height, 1);
  const auto found = Detect(image, TypeOf(12));
  OXL::Image::Destroy(image, true);
  const Intrinsics& in = unplaced.cameras[0].intrinsics;
  int matched = 0;
  for (const MarkerPlacement& m : MarkerPlacements(scene)) {
    const Eigen::Vector2d truth = in.Project(expected_camera.inverse() * m.centre_world);
    for (const auto& f : found) {
      if ((Eigen::Vector2d(f.x, f.y) - truth).norm() < 0.1) {
        ++matched;
        break;
      }
    }
  }
  EXPECT_GE(matched, 20) << found.size() << " markers found";
  // Points (camera frame) moved into the scene lie on the board's plane.
  const Shape& board = scene.shapes[0];
  const Eigen::Vector3d normal = board.world_from_object.linear().col(2);
  double worst = 0.0;
  int valid = 0;
  for (size_t i = 0; i + 2 < frame.points.size(); i += 3) {
    const Eigen::Vector3d p(frame.points[i], frame.points[i + 1], frame.points[i + 2]);
    if (!p.allFinite()) continue;
    ++valid;
    worst = std::max(worst, std::abs(normal.dot(expected_camera * p - board.world_from_object.translation())));
  }
  EXPECT_GT(valid, 100000);
  EXPECT_LE(worst, 1e-6);
}

TEST(ToolsExternalCamera, ExtrinsicsMatchTheTruePose) {
  struct Case {
    const char* name;
    ExternalSpec external;
    double noise, max_rms_px, max_rotation_deg, max_translation_mm;
    int min_correspondences = 30;
  };
  ExternalSpec big;
  big.width = 2048;
  big.height = 1536;
  big.fx = 2300.0;
  big.k1 = 0.05;
  big.k2 = -0.02;
  big.translation = {-140.0, 40.0, -10.0};
  big.rotation = {-3.0, 10.0, -2.0};
  // A wide lens on a small sensor: dots of 3 to 5 px radius, a third of
  // which a search at half size alone misses (84 correspondences instead of
  // 126): the extrinsics must search those images in full.
  ExternalSpec wide;
  wide.width = 800;
  wide.height = 640;
  wide.fx = 500.0;
  const Case cases[] = {
      {"noise-free", ExternalSpec{}, 0.0, 0.1, 0.01, 0.1},
      {"noise-free, larger camera on the left", big, 0.0, 0.1, 0.01, 0.1},
      {"noisy", ExternalSpec{}, 1.0, 0.25, 0.03, 0.3},
      {"noise-free, small dots", wide, 0.0, 0.1, 0.01, 0.1, 110},
  };
  const Rig rig3d = ToolsRig(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rig external = ExternalRig(c.external);
    std::vector<View> views;
    for (const BoardSpec& b : ThreeBoards()) views.push_back(RenderView(rig3d, external, b, c.noise));
    const Solved s = Solve(views, rig3d, external);
    Release(views);
    std::printf("%s: %d correspondences, RMS %.4f px, rotation error %.5f deg, translation error %.4f mm\n", c.name,
                s.result, s.rms, s.rotation_deg, s.translation_mm);
    ASSERT_GE(s.result, c.min_correspondences) << OXL::GetLastErrorMessage();
    EXPECT_LE(s.rms, c.max_rms_px);
    EXPECT_LE(s.rotation_deg, c.max_rotation_deg);
    EXPECT_LE(s.translation_mm, c.max_translation_mm);
    EXPECT_EQ(s.matrix[12], 0.0f);
    EXPECT_EQ(s.matrix[15], 1.0f);
  }
}

TEST(ToolsExternalCamera, AViewThatDisagreesIsRefused) {
  // The third view's external image is taken after the external camera was
  // knocked (a few millimetres and a fraction of a degree).
  const Rig rig3d = ToolsRig(false);
  const ExternalSpec e;
  ExternalSpec knocked = e;
  knocked.translation[0] += 6.0;
  knocked.rotation[1] += 0.6;
  const Rig external = ExternalRig(e), moved = ExternalRig(knocked);
  const std::vector<BoardSpec> boards = ThreeBoards();
  for (int bad = 0; bad < 3; ++bad) {
    SCOPED_TRACE("view " + std::to_string(bad + 1));
    std::vector<View> views;
    for (int i = 0; i < 3; ++i)
      views.push_back(RenderView(rig3d, i == bad ? moved : external, boards[static_cast<size_t>(i)], 0.0));
    Solved s;
    s.matrix.fill(7.0f);
    s.rms = 7.0;
    const Intrinsics32 in = IntrinsicsOf(external);
    s.result = OXL::GetExternalCameraExtrinsicMatrix(views[0].image, views[0].points, views[0].external.data(),
                                                     views[1].image, views[1].points, views[1].external.data(),
                                                     views[2].image, views[2].points, views[2].external.data(), 1280,
                                                     1024, in.K.data(), in.dist.data(), s.matrix.data(), s.rms);
    Release(views);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(OXL::GetLastError(), -3);
    const std::string message = OXL::GetLastErrorMessage();
    EXPECT_NE(message.find("view " + std::to_string(bad + 1) + " disagrees"), std::string::npos) << message;
    EXPECT_EQ(s.matrix[0], 7.0f);
    EXPECT_EQ(s.rms, 7.0);
  }
}

TEST(ToolsExternalCamera, ExtrinsicsRefuseBadInputAndWriteNothing) {
  const Rig rig3d = ToolsRig(false);
  const Rig external = ExternalRig(ExternalSpec{});
  std::vector<View> views;
  for (const BoardSpec& b : ThreeBoards()) views.push_back(RenderView(rig3d, external, b, 0.0));
  const Intrinsics32 good = IntrinsicsOf(external);
  const OXL::Image destroyed = MakeImage(std::vector<std::uint8_t>(64 * 48, 200), 64, 48, 1);
  OXL::Image::Destroy(destroyed, true);
  const OXL::Image small_image = MakeImage(std::vector<std::uint8_t>(640 * 512, 200), 640, 512, 1);
  const OXL::PointMap small_points = MakePointMap(std::vector<double>(640 * 512 * 3, 500.0), 640, 512);
  const std::vector<std::uint8_t> blank(1280 * 1024, 200);
  const float nan = std::numeric_limits<float>::quiet_NaN();

  struct Case {
    const char* name;
    std::function<void(std::array<View, 3>&, Intrinsics32&, int& w, int& h, bool& null_out)> change;
    int code;
    const char* words;
  };
  const std::vector<Case> cases = {
      {"zero point map", [](auto& v, auto&, int&, int&, bool&) { v[1].points = OXL::PointMap{}; }, -2,
       "view 2 point map"},
      {"destroyed image", [&](auto& v, auto&, int&, int&, bool&) { v[2].image = destroyed; }, -2, "view 3 image"},
      {"null external image", [](auto& v, auto&, int&, int&, bool&) { v[0].external.clear(); }, -3,
       "external image of view 1 is null"},
      {"null camera matrix", [](auto&, auto& in, int&, int&, bool&) { in.K[0] = -12345.0f; }, -3, "null"},
      {"null extrinsic", [](auto&, auto&, int&, int&, bool& null_out) { null_out = true; }, -3, "extrinsic pointer"},
      {"NaN focal length", [&](auto&, auto& in, int&, int&, bool&) { in.K[4] = nan; }, -3, "not finite"},
      {"NaN distortion", [&](auto&, auto& in, int&, int&, bool&) { in.dist[1] = nan; }, -3, "not finite"},
      {"zero focal length", [](auto&, auto& in, int&, int&, bool&) { in.K[0] = 0.0f; }, -3, "positive"},
      {"negative focal length", [](auto&, auto& in, int&, int&, bool&) { in.K[4] = -1500.0f; }, -3, "positive"},
      {"not a camera matrix", [](auto&, auto& in, int&, int&, bool&) { in.K[8] = 0.0f; }, -3, "0 0 1"},
      {"zero width", [](auto&, auto&, int& w, int&, bool&) { w = 0; }, -3, "not positive"},
      {"negative height", [](auto&, auto&, int&, int& h, bool&) { h = -1024; }, -3, "not positive"},
      {"overflowing size", [](auto&, auto&, int& w, int& h, bool&) { w = h = std::numeric_limits<int>::max(); }, -3,
       "too large"},
      {"views of different sizes",
       [&](auto& v, auto&, int&, int&, bool&) {
         v[1].image = small_image;
         v[1].points = small_points;
       },
       -3, "views differ in size"},
      {"image and point map differ", [&](auto& v, auto&, int&, int&, bool&) { v[0].points = small_points; }, -3,
       "view 1 image and point map differ"},
      {"no markers in an external image", [&](auto& v, auto&, int&, int&, bool&) { v[1].external = blank; }, -4,
       "view 2: only 0 markers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<View, 3> v{views[0], views[1], views[2]};
    Intrinsics32 in = good;
    int w = 1280, h = 1024;
    bool null_out = false;
    c.change(v, in, w, h, null_out);
    const bool null_matrix = in.K[0] == -12345.0f;
    std::array<float, 16> matrix;
    matrix.fill(7.0f);
    double rms = 7.0;
    const auto ext = [](const View& view) { return view.external.empty() ? nullptr : view.external.data(); };
    const int result = OXL::GetExternalCameraExtrinsicMatrix(
        v[0].image, v[0].points, ext(v[0]), v[1].image, v[1].points, ext(v[1]), v[2].image, v[2].points, ext(v[2]),
        w, h, null_matrix ? nullptr : in.K.data(), in.dist.data(), null_out ? nullptr : matrix.data(), rms);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(OXL::GetLastError(), c.code);
    EXPECT_NE(std::string(OXL::GetLastErrorMessage()).find(c.words), std::string::npos) << OXL::GetLastErrorMessage();
    for (float m : matrix) EXPECT_EQ(m, 7.0f);
    EXPECT_EQ(rms, 7.0);
  }
  OXL::Image::Destroy(small_image, true);
  OXL::PointMap::Destroy(small_points, true);
  Release(views);
}

// ---- the external camera's point map

// A render of the scene from the external camera's own place, lit from
// there too (so that it has no projector shadows of its own): what the
// external camera sees, exactly.
Frame DirectRender(const Scene& scene, const Rig& external) {
  Rig direct = external;
  direct.projector.world_from_projector = direct.cameras[0].world_from_camera;
  direct.projector.fov_x_deg = direct.projector.fov_y_deg = 150.0;
  direct.radiometry.max_incidence_deg = 89.0;
  RenderSettings s;
  s.noise_scale = 0.0;
  s.enable_2d = false;
  s.auto_noise_removal = false;
  s.contrast_threshold = 0;
  return Render(scene, direct, s);
}

struct MapComparison {
  int compared = 0;          // valid in both, outside the edge bands
  double worst_mm = 0.0;     // over `compared`
  int expected = 0;          // of every fourth pixel outside the bands: valid in the direct render, and
                             // knowable to the 3D camera (point measured, space before it seen empty)
  int found = 0;             // of `expected`, valid in the external point map
  int extra = 0;             // valid in the external point map only, outside the bands
  int see_through = 0;       // anywhere: the point map shows a hidden surface (5 mm or more behind the one seen)
  int silhouette_see_through = 0;  // the same where the seen point lies within a sample of the 3D camera's silhouette
  double Overlap() const { return expected ? static_cast<double>(found) / expected : 0.0; }
};

MapComparison CompareMaps(const std::vector<double>& ours, const Frame& direct, const Frame& frame3d,
                          const Rig& rig3d, const Eigen::Isometry3d& extrinsic) {
  const int w = direct.width, h = direct.height;
  const auto at = [&](const std::vector<double>& pts, int width, int u, int v) {
    const size_t i = 3 * (static_cast<size_t>(v) * width + u);
    return Eigen::Vector3d(pts[i], pts[i + 1], pts[i + 2]);
  };
  // Depth-edge pixels of the direct render: a valid pixel next to an
  // invalid one, to a depth step or on a crease; bands reach 2 pixels from them.
  std::vector<std::uint8_t> edge(static_cast<size_t>(w) * h, 0), band(static_cast<size_t>(w) * h, 0);
  for (int v = 0; v < h; ++v)
    for (int u = 0; u < w; ++u) {
      const Eigen::Vector3d p = at(direct.points, w, u, v);
      for (const auto& [du, dv] : {std::pair{1, 0}, std::pair{0, 1}}) {
        if (u + du >= w || v + dv >= h) continue;
        const Eigen::Vector3d q = at(direct.points, w, u + du, v + dv);
        const bool step = p.allFinite() != q.allFinite() ||
                          (p.allFinite() && std::abs(p.z() - q.z()) > 2.0 + 0.01 * p.z());
        if (step) edge[static_cast<size_t>(v) * w + u] = edge[static_cast<size_t>(v + dv) * w + u + du] = 1;
      }
    }
  // Creases (box edges): the surface bends, and a triangulated grid cuts
  // the corner.
  for (int v = 1; v + 1 < h; ++v)
    for (int u = 1; u + 1 < w; ++u) {
      const Eigen::Vector3d p = at(direct.points, w, u, v);
      if (!p.allFinite()) continue;
      for (const auto& [du, dv] : {std::pair{1, 0}, std::pair{0, 1}}) {
        const Eigen::Vector3d a = at(direct.points, w, u - du, v - dv), b = at(direct.points, w, u + du, v + dv);
        if (a.allFinite() && b.allFinite() && std::abs(a.z() - 2.0 * p.z() + b.z()) > 0.05)
          edge[static_cast<size_t>(v) * w + u] = 1;
      }
    }
  for (int v = 0; v < h; ++v)
    for (int u = 0; u < w; ++u) {
      if (!edge[static_cast<size_t>(v) * w + u]) continue;
      for (int y = std::max(0, v - 2); y <= std::min(h - 1, v + 2); ++y)
        for (int x = std::max(0, u - 2); x <= std::min(w - 1, u + 2); ++x) band[static_cast<size_t>(y) * w + x] = 1;
    }
  const Eigen::Isometry3d camera3d_from_external = extrinsic.inverse();
  const Intrinsics& in3d = rig3d.cameras[0].intrinsics;
  MapComparison c;
  for (int v = 0; v < h; ++v)
    for (int u = 0; u < w; ++u) {
      const Eigen::Vector3d truth = at(direct.points, w, u, v), mine = at(ours, w, u, v);
      const bool t = truth.allFinite(), m = mine.allFinite();
      if (t && m && mine.z() > truth.z() + 5.0) {
        // Where the true point lies between the 3D camera's last sample of
        // a surface and the first sample behind it (its silhouette, less
        // than a sample wide), the 3D camera could not tell; anywhere else a
        // hidden surface must never show.
        const Eigen::Vector3d p3 = extrinsic.inverse() * truth;
        const Eigen::Vector2d px = rig3d.cameras[0].intrinsics.Project(p3);
        const int pu = static_cast<int>(std::lround(px.x())), pv = static_cast<int>(std::lround(px.y()));
        bool on_surface = false, behind = false;
        for (int y = pv - 1; y <= pv + 1; ++y)
          for (int x = pu - 1; x <= pu + 1; ++x) {
            if (x < 0 || y < 0 || x >= frame3d.width || y >= frame3d.height) continue;
            const Eigen::Vector3d q = at(frame3d.points, frame3d.width, x, y);
            if (!q.allFinite()) continue;
            on_surface = on_surface || q.z() <= p3.z() + 3.0;
            behind = behind || q.z() > p3.z() + 3.0;
          }
        const bool silhouette = on_surface && behind;
        if (std::getenv("OXL_EXTCAM_DEBUG") && (c.see_through + c.silhouette_see_through) % 50 == 0)
          std::printf("see-through at %d, %d: truth z %.2f, point map z %.2f (3D pixel %.2f %.2f)%s\n", u, v,
                      truth.z(), mine.z(), px.x(), px.y(), silhouette ? " at a silhouette" : "");
        ++(silhouette ? c.silhouette_see_through : c.see_through);
      }
      if (band[static_cast<size_t>(v) * w + u]) continue;
      if (t && m) {
        ++c.compared;
        if ((mine - truth).norm() > c.worst_mm && std::getenv("OXL_EXTCAM_DEBUG"))
          std::printf("worst so far at %d, %d: truth %.3f %.3f %.3f, point map %.3f %.3f %.3f\n", u, v, truth.x(),
                      truth.y(), truth.z(), mine.x(), mine.y(), mine.z());
        c.worst_mm = std::max(c.worst_mm, (mine - truth).norm());
      }
      if (m && !t) ++c.extra;
      if (!t || u % 2 != 0 || v % 2 != 0) continue;  // every fourth pixel is checked for the overlap
      // Could the 3D camera know that this pixel sees this point: did it
      // measure the point, and see the space along the pixel's ray in front
      // of it empty (where that space lies in its field)?
      const Eigen::Vector3d p3 = camera3d_from_external * truth;
      const Eigen::Vector2d px = in3d.Project(p3);
      const int pu = static_cast<int>(std::lround(px.x())), pv = static_cast<int>(std::lround(px.y()));
      if (pu < 1 || pv < 1 || pu >= frame3d.width - 1 || pv >= frame3d.height - 1) continue;
      bool seen = true;
      for (int y = pv - 1; y <= pv + 1 && seen; ++y)
        for (int x = pu - 1; x <= pu + 1 && seen; ++x) {
          const Eigen::Vector3d q = at(frame3d.points, frame3d.width, x, y);
          seen = q.allFinite() && std::abs(q.z() - p3.z()) < 3.0;
        }
      const Eigen::Vector3d eye = camera3d_from_external.translation();
      for (int k = 1; k < 150 && seen; ++k) {
        const Eigen::Vector3d sample = eye + (p3 - eye) * (k / 150.0);
        if (sample.z() < 100.0) continue;
        const Eigen::Vector2d sp = in3d.Project(sample);
        const int su = static_cast<int>(std::lround(sp.x())), sv = static_cast<int>(std::lround(sp.y()));
        if (su < 0 || sv < 0 || su >= frame3d.width || sv >= frame3d.height) continue;  // outside the field
        const Eigen::Vector3d q = at(frame3d.points, frame3d.width, su, sv);
        seen = q.allFinite() && q.z() > sample.z() - 1.0;
      }
      if (!seen) continue;
      ++c.expected;
      if (m) ++c.found;
    }
  return c;
}

// A wall with a tilted box and a thin post before it (flat faces only), or
// with a sphere and a cylinder (curved ones).
Scene OccluderScene(bool curved) {
  Scene scene;
  Shape wall;
  wall.kind = ShapeKind::Box;
  wall.size = {1400.0, 1200.0, 20.0};
  wall.world_from_object = Eigen::Translation3d(0.0, 0.0, 830.0) * Eigen::AngleAxisd(0.15, Eigen::Vector3d::UnitY());
  scene.shapes.push_back(wall);
  if (curved) {
    Shape sphere;
    sphere.kind = ShapeKind::Sphere;
    sphere.radius = 60.0;
    sphere.world_from_object = Eigen::Isometry3d(Eigen::Translation3d(-20.0, 10.0, 600.0));
    Shape pole;
    pole.kind = ShapeKind::Cylinder;
    pole.radius = 30.0;
    pole.size = {0.0, 0.0, 280.0};
    pole.world_from_object =
        Eigen::Translation3d(110.0, 0.0, 470.0) * Eigen::AngleAxisd(std::numbers::pi / 2, Eigen::Vector3d::UnitX());
    scene.shapes.push_back(sphere);
    scene.shapes.push_back(pole);
  } else {
    Shape box;
    box.kind = ShapeKind::Box;
    box.size = {140.0, 110.0, 90.0};
    box.world_from_object = Eigen::Translation3d(-30.0, 10.0, 560.0) *
                            Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitY()) *
                            Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX());
    Shape post;
    post.kind = ShapeKind::Box;
    post.size = {20.0, 280.0, 20.0};
    post.world_from_object = Eigen::Translation3d(90.0, 0.0, 470.0) * Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY());
    scene.shapes.push_back(box);
    scene.shapes.push_back(post);
  }
  return scene;
}

TEST(ToolsExternalCamera, PointMapMatchesADirectRender) {
  struct Case {
    const char* name;
    Scene scene;
    ExternalSpec external;
    double max_surface_mm;
  };
  Scene tilted;
  {
    Shape plane;
    plane.kind = ShapeKind::Box;
    plane.size = {900.0, 700.0, 10.0};
    plane.world_from_object = Eigen::Translation3d(0.0, 0.0, 640.0) * Eigen::AngleAxisd(-0.35, Eigen::Vector3d::UnitY());
    tilted.shapes = {plane};
  }
  const ExternalSpec near_left = NearLeftExternal();
  const Case cases[] = {
      {"tilted plane", tilted, ExternalSpec{}, 0.01},
      {"occluders before a wall", OccluderScene(false), ExternalSpec{}, 0.01},
      {"occluders before a wall, camera on the left", OccluderScene(false), near_left, 0.01},
      // Flat triangles between the samples of a curved surface cut its
      // chords (sagitta s^2 / 8R, under 0.001 mm here), seen obliquely
      // by the external camera several times that along its rays.
      {"curved occluders before a wall, camera on the left", OccluderScene(true), near_left, 0.03},
  };
  const Rig rig3d = ToolsRig(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rig external = ExternalRig(c.external);
    RenderSettings s;
    s.noise_scale = 0.0;
    const Frame frame3d = Render(c.scene, rig3d, s);
    const Frame direct = DirectRender(c.scene, external);
    const Eigen::Isometry3d extrinsic = TruthExtrinsic(rig3d, external);
    const Intrinsics32 in = IntrinsicsOf(external);
    const std::array<float, 16> m = MatrixOf(extrinsic);
    const OXL::PointMap source = MakePointMap(frame3d.points, frame3d.width, frame3d.height);
    const OXL::PointMap made =
        OXL::GetExternalCameraPointMap(source, direct.width, direct.height, in.K.data(), in.dist.data(), m.data());
    OXL::PointMap::Destroy(source, true);
    ASSERT_TRUE(made.IsValid()) << OXL::GetLastErrorMessage();
    OXL::PointMap copy = made;
    EXPECT_EQ(copy.GetSize().width, direct.width);
    EXPECT_EQ(copy.GetSize().height, direct.height);
    const double* data = copy.GetPointDataPtr();
    const std::vector<double> ours(data, data + 3 * static_cast<size_t>(direct.width) * direct.height);
    OXL::PointMap::Destroy(made, true);
    const MapComparison r = CompareMaps(ours, direct, frame3d, rig3d, extrinsic);
    std::printf("%s: %d compared, worst %.5f mm, overlap %.4f (%d of %d), %d extra, %d see-through, %d at silhouettes\n",
                c.name, r.compared, r.worst_mm, r.Overlap(), r.found, r.expected, r.extra, r.see_through,
                r.silhouette_see_through);
    EXPECT_GT(r.expected, 100000);
    EXPECT_LE(r.worst_mm, c.max_surface_mm);
    EXPECT_GE(r.Overlap(), 0.99);
    EXPECT_LE(r.extra, r.compared / 100);
    EXPECT_EQ(r.see_through, 0);
    EXPECT_EQ(r.silhouette_see_through, 0);
  }
}

// With AVX2 the common grid cells are rasterised eight at a time; the map
// must be the same to the bit as the plain loops' (on a processor without
// AVX2 both runs take the plain loops).
TEST(ToolsExternalCamera, PointMapIsTheSameWithAndWithoutAvx2) {
  struct Case {
    const char* name;
    Scene scene;
    ExternalSpec external;
    double noise;
  };
  const ExternalSpec near_left = NearLeftExternal();
  const Case cases[] = {
      {"default scene, noisy", DefaultScene(), ExternalSpec{}, 1.0},
      {"curved occluders before a wall, camera on the left", OccluderScene(true), near_left, 0.0},
  };
  const Rig rig3d = ToolsRig(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rig external = ExternalRig(c.external);
    RenderSettings s;
    s.noise_scale = c.noise;
    s.enable_2d = false;
    const Frame frame3d = Render(c.scene, rig3d, s);
    const Intrinsics32 in = IntrinsicsOf(external);
    const std::array<float, 16> m = MatrixOf(TruthExtrinsic(rig3d, external));
    const OXL::PointMap source = MakePointMap(frame3d.points, frame3d.width, frame3d.height);
    const int w = external.cameras[0].intrinsics.width, h = external.cameras[0].intrinsics.height;
    std::vector<double> maps[2];
    for (int plain = 0; plain < 2; ++plain) {
      oxl::tools::UsePlainExternalPointMap(plain == 1);
      const OXL::PointMap made = OXL::GetExternalCameraPointMap(source, w, h, in.K.data(), in.dist.data(), m.data());
      oxl::tools::UsePlainExternalPointMap(false);
      ASSERT_TRUE(made.IsValid()) << OXL::GetLastErrorMessage();
      OXL::PointMap copy = made;
      const double* p = copy.GetPointDataPtr();
      maps[plain].assign(p, p + 3 * static_cast<size_t>(w) * h);
      OXL::PointMap::Destroy(made, true);
    }
    OXL::PointMap::Destroy(source, true);
    int valid = 0, differing = 0;
    for (size_t i = 0; i < maps[0].size(); i += 3) {
      valid += std::isfinite(maps[0][i + 2]);
      for (size_t k = i; k < i + 3; ++k)
        differing += !(std::memcmp(&maps[0][k], &maps[1][k], sizeof(double)) == 0 ||
                       (std::isnan(maps[0][k]) && std::isnan(maps[1][k])));
    }
    EXPECT_GT(valid, 500000);
    EXPECT_EQ(differing, 0);
  }
}

TEST(ToolsExternalCamera, PointMapRefusesBadInput) {
  const OXL::PointMap source = MakePointMap(std::vector<double>(64 * 48 * 3, 500.0), 64, 48);
  const OXL::PointMap destroyed = MakePointMap(std::vector<double>(64 * 48 * 3, 500.0), 64, 48);
  OXL::PointMap::Destroy(destroyed, true);
  const std::array<float, 9> K{600.0f, 0.0f, 31.5f, 0.0f, 600.0f, 23.5f, 0.0f, 0.0f, 1.0f};
  const std::array<float, 5> dist{};
  std::array<float, 16> eye{};
  eye[0] = eye[5] = eye[10] = eye[15] = 1.0f;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    OXL::PointMap points;
    int w, h;
    int change;  // 0 none; 1 null K; 2 null dist; 3 null extrinsic; 4 NaN fx; 5 fx 0; 6 NaN in extrinsic; 7 bad last row
    int code;
    const char* words;
  } cases[] = {
      {"zero handle", OXL::PointMap{}, 64, 48, 0, -2, "invalid point map"},
      {"destroyed handle", destroyed, 64, 48, 0, -2, "invalid point map"},
      {"zero width", source, 0, 48, 0, -3, "not positive"},
      {"negative height", source, 64, -1, 0, -3, "not positive"},
      {"overflowing size", source, std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), 0, -3,
       "too large"},
      {"null camera matrix", source, 64, 48, 1, -3, "null"},
      {"null distortion", source, 64, 48, 2, -3, "null"},
      {"null extrinsic", source, 64, 48, 3, -3, "null"},
      {"NaN focal length", source, 64, 48, 4, -3, "not finite"},
      {"zero focal length", source, 64, 48, 5, -3, "positive"},
      {"NaN in the extrinsic matrix", source, 64, 48, 6, -3, "not finite"},
      {"projective extrinsic matrix", source, 64, 48, 7, -3, "last row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<float, 9> k = K;
    std::array<float, 16> e = eye;
    if (c.change == 4) k[0] = nan;
    if (c.change == 5) k[0] = 0.0f;
    if (c.change == 6) e[7] = nan;
    if (c.change == 7) e[14] = 0.5f;
    const OXL::PointMap made = OXL::GetExternalCameraPointMap(c.points, c.w, c.h, c.change == 1 ? nullptr : k.data(),
                                                              c.change == 2 ? nullptr : dist.data(),
                                                              c.change == 3 ? nullptr : e.data());
    EXPECT_FALSE(made.IsValid());
    EXPECT_EQ(OXL::GetLastError(), c.code);
    EXPECT_NE(std::string(OXL::GetLastErrorMessage()).find(c.words), std::string::npos) << OXL::GetLastErrorMessage();
  }
  // A flat map at 500 mm seen by the same camera: the same points back (to
  // single precision: small cells are worked out in it).
  std::vector<double> flat;
  for (int v = 0; v < 48; ++v)
    for (int u = 0; u < 64; ++u) {
      const double z = 500.0;
      flat.insert(flat.end(), {(u - 31.5) / 600.0 * z, (v - 23.5) / 600.0 * z, z});
    }
  const OXL::PointMap wall = MakePointMap(flat, 64, 48);
  OXL::PointMap made = OXL::GetExternalCameraPointMap(wall, 64, 48, K.data(), dist.data(), eye.data());
  ASSERT_TRUE(made.IsValid()) << OXL::GetLastErrorMessage();
  const double* p = made.GetPointDataPtr();
  for (size_t i = 0; i < flat.size(); ++i) EXPECT_NEAR(p[i], flat[i], 1e-4) << i;
  OXL::PointMap::Destroy(made, true);
  OXL::PointMap::Destroy(wall, true);
  OXL::PointMap::Destroy(source, true);
}

// A point with one coordinate that is not finite is unmeasured, as if all
// three were NaN: the same map comes back, and it holds neither that point
// nor surfaces made with it.
TEST(ToolsExternalCamera, PointMapTakesPartlyNonFinitePointsAsUnmeasured) {
  const std::array<float, 9> K{600.0f, 0.0f, 31.5f, 0.0f, 600.0f, 23.5f, 0.0f, 0.0f, 1.0f};
  const std::array<float, 5> dist{};
  std::array<float, 16> eye{};
  eye[0] = eye[5] = eye[10] = eye[15] = 1.0f;
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  std::vector<double> wall;
  for (int v = 0; v < 48; ++v)
    for (int u = 0; u < 64; ++u) wall.insert(wall.end(), {(u - 31.5) / 600.0 * 500.0, (v - 23.5) / 600.0 * 500.0, 500.0});
  const auto made_from = [&](const std::vector<double>& points) {
    const OXL::PointMap source = MakePointMap(points, 64, 48);
    const OXL::PointMap made = OXL::GetExternalCameraPointMap(source, 64, 48, K.data(), dist.data(), eye.data());
    EXPECT_TRUE(made.IsValid()) << OXL::GetLastErrorMessage();
    OXL::PointMap copy = made;
    const double* p = copy.GetPointDataPtr();
    std::vector<double> out(p, p + wall.size());
    OXL::PointMap::Destroy(made, true);
    OXL::PointMap::Destroy(source, true);
    return out;
  };
  // Unmeasured blocks wider than any bridged run, and one pixel alone.
  const struct Hole {
    int u0, u1, v0, v1;
  } holes[] = {{0, 63, 20, 21}, {10, 10, 5, 5}};
  std::vector<double> all_nan = wall;
  std::array<std::vector<double>, 3> one_bad{wall, wall, wall};
  for (const Hole& h : holes)
    for (int v = h.v0; v <= h.v1; ++v)
      for (int u = h.u0; u <= h.u1; ++u) {
        const size_t i = 3 * (static_cast<size_t>(v) * 64 + u);
        all_nan[i] = all_nan[i + 1] = all_nan[i + 2] = nan;
        one_bad[0][i] = nan;      // x alone
        one_bad[1][i + 1] = inf;  // y alone
        one_bad[2][i + 2] = -inf; // z alone
      }
  const std::vector<double> expected = made_from(all_nan);
  // Around the single hole the wall is bridged; the two rows are not.
  EXPECT_TRUE(std::isnan(expected[3 * (20 * 64 + 30) + 2]));
  EXPECT_NEAR(expected[3 * (5 * 64 + 30) + 2], 500.0, 1e-4);
  for (size_t k = 0; k < one_bad.size(); ++k) {
    SCOPED_TRACE(k);
    const std::vector<double> got = made_from(one_bad[k]);
    ASSERT_EQ(got.size(), expected.size());
    int differing = 0;
    for (size_t i = 0; i < got.size(); ++i)
      differing += !(got[i] == expected[i] || (std::isnan(got[i]) && std::isnan(expected[i])));
    EXPECT_EQ(differing, 0);
  }
}

}  // namespace
}  // namespace tools_test
