// The geometry trace shaded stage by stage over each batch of rays gives the
// same geometry as the plain loop, bit for bit, for a table of scenes and rigs.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "camera/render_internal.h"
#include "test_camera_support.h"

using namespace camera_test;

namespace {

// Traces the same rays through the staged shading and through the plain loop and demands identical
// bits from both. A scope object turns the plain loop on for its lifetime; the choice is a global
// switch, not part of the render context, so plain calls must sit inside such a scope and staged
// ones outside it. The cases combine built-in scenes and one crowded scene of posed shapes with
// one and two cameras. For each, whole images are compared first, then scattered single rays.
struct PlainTracingScope {
  PlainTracingScope() { UsePlainTracingForTesting(true); }
  // Switches to staged tracing outright instead of restoring the earlier state, so scopes must not
  // be nested.
  ~PlainTracingScope() { UsePlainTracingForTesting(false); }
};

Eigen::Isometry3d Posed(const Eigen::Vector3d& centre, double rx_deg, double ry_deg, double rz_deg) {
  const double k = std::numbers::pi / 180.0;
  Eigen::Isometry3d m = Eigen::Isometry3d::Identity();
  // The rightmost factor acts first: the shape turns about x, then y, then z, all fixed world
  // axes. The result has no scale, so the pose stays rigid.
  m.linear() = (Eigen::AngleAxisd(rz_deg * k, Eigen::Vector3d::UnitZ()) *
                Eigen::AngleAxisd(ry_deg * k, Eigen::Vector3d::UnitY()) *
                Eigen::AngleAxisd(rx_deg * k, Eigen::Vector3d::UnitX()))
                   .toRotationMatrix();
  m.translation() = centre;
  return m;
}

// Which measures count depends on the kind: a sphere uses only the radius, a box only the size,
// and a cylinder the radius with its height in size z. Callers pass zero for the rest.
Shape MakeShape(ShapeKind kind, const Eigen::Isometry3d& pose, const Eigen::Vector3d& size, double radius,
                const Eigen::Vector3d& colour) {
  Shape s;
  s.kind = kind;
  s.world_from_object = pose;
  s.size = size;
  s.radius = radius;
  s.colour = colour;
  s.marker_colour = Eigen::Vector3d::Constant(0.05);
  return s;
}

// Shapes in awkward poses: cut by the image border, seen on end, close to
// and behind the camera, casting shadows on each other, boards with prints
// and markers, a shape without extent.
Scene PosedScene() {
  Scene scene;
  scene.shapes.push_back(MakeShape(ShapeKind::Plane, Posed({0, 0, 900}, 15, -10, 0), Eigen::Vector3d::Zero(), 0, {0.6, 0.6, 0.6}));
  scene.shapes.push_back(MakeShape(ShapeKind::Box, Posed({-60, -20, 480}, 35, 40, 10), {90, 60, 120}, 0, {0.8, 0.4, 0.2}));
  scene.shapes.push_back(MakeShape(ShapeKind::Box, Posed({240, 0, 520}, 0, 0, 30), {200, 300, 40}, 0, {0.3, 0.3, 0.9}));
  // Unturned, the axis runs along world z, so the camera looks at the end cap.
  scene.shapes.push_back(MakeShape(ShapeKind::Cylinder, Posed({40, 90, 560}, 0, 0, 0), {0, 0, 140}, 45, {0.3, 0.8, 0.3}));
  scene.shapes.push_back(MakeShape(ShapeKind::Cylinder, Posed({-150, 120, 620}, 70, 20, 0), {0, 0, 200}, 30, {0.9, 0.9, 0.2}));
  scene.shapes.push_back(MakeShape(ShapeKind::Sphere, Posed({10, -60, 150}, 0, 0, 0), Eigen::Vector3d::Zero(), 60, {0.2, 0.7, 0.9}));
  scene.shapes.push_back(MakeShape(ShapeKind::Sphere, Posed({0, 0, -300}, 0, 0, 0), Eigen::Vector3d::Zero(), 80, {1, 1, 1}));  // behind
  // Reaches from z = -15 to z = 25, so the plane z = 0 cuts through it.
  scene.shapes.push_back(MakeShape(ShapeKind::Box, Posed({0, 0, 5}, 0, 0, 0), {40, 40, 40}, 0, {0.5, 0.5, 0.5}));  // around the camera plane
  // Zero width in x leaves two faces in the same plane, an edge case for the box intersection.
  scene.shapes.push_back(MakeShape(ShapeKind::Box, Posed({0, 50, 600}, 0, 0, 0), {0, 50, 50}, 0, {1, 0, 0}));  // no extent
  Shape chess = MakeShape(ShapeKind::Board, Posed({-100, 150, 700}, -30, 25, 5), {260, 180, 0}, 0, {0.85, 0.85, 0.85});
  chess.print = {BoardPrintKind::Chessboard, 9, 6, 25.0, 0.0, 10.0, -5.0};
  scene.shapes.push_back(chess);
  Shape markers = MakeShape(ShapeKind::Board, Posed({120, -140, 650}, 10, -50, 0), {240, 110, 0}, 0, {0.9, 0.9, 0.9});
  // Markers sit at x = -80, -30, 20 and 70, with distinct codes from 4660 upwards, each wider than
  // 12 bits.
  for (int i = 0; i < 4; ++i) markers.markers.push_back({-80.0 + 50.0 * i, 0.0, 0x1234 + 77 * i, 10.0});
  scene.shapes.push_back(markers);
  return scene;
}

struct TraceCase {
  std::string name;
  Scene scene;
  // Selects the rig and is also passed on to the trace itself.
  bool two_cameras;
};

std::vector<TraceCase> TraceCases() {
  std::vector<TraceCase> cases;
  for (const char* name : {"default", "plane", "markers"}) {
    Scene scene;
    // The ASSERT macros return without a value and cannot be used in a function that returns one,
    // hence EXPECT.
    EXPECT_TRUE(BuiltInScene(name, scene)) << name;
    cases.push_back({std::string("built-in ") + name + ", one camera", scene, false});
    cases.push_back({std::string("built-in ") + name + ", two cameras", scene, true});
  }
  cases.push_back({"posed shapes, one camera", PosedScene(), false});
  cases.push_back({"posed shapes, two cameras", PosedScene(), true});
  return cases;
}

TEST(CameraTrace, StagedShadingMatchesThePlainLoopBitForBit) {
  for (const TraceCase& c : TraceCases()) {
    SCOPED_TRACE(c.name);
    const Rig rig = SmallRig(c.two_cameras, 256, 200);
    const RenderSettings settings;
    // One context serves both runs, so the tracing path is the only thing that differs between
    // them.
    const render::Context ctx = render::MakeContext(c.scene, rig, settings, Eigen::Vector3d::Zero());
    for (int camera = 0; camera < rig.CameraCount(); ++camera) {
      const int h = rig.cameras[static_cast<size_t>(camera)].intrinsics.height;
      const auto staged = render::TraceGeometry(ctx, camera, 0, h, c.two_cameras);
      std::shared_ptr<const render::Geometry> plain;
      {
        // The inner block ends the scope before the next camera, whose staged trace would
        // otherwise run through the plain loop as well.
        PlainTracingScope scope;
        plain = render::TraceGeometry(ctx, camera, 0, h, c.two_cameras);
      }
      EXPECT_TRUE(SameBits(staged->t, plain->t)) << "camera " << camera;
      EXPECT_TRUE(SameBits(staged->cos_view, plain->cos_view)) << "camera " << camera;
      EXPECT_TRUE(SameBits(staged->light, plain->light)) << "camera " << camera;
      EXPECT_TRUE(SameBits(staged->code, plain->code)) << "camera " << camera;
      // Not a comparison of empty frames: several surfaces are seen and lit.
      std::set<std::uint32_t> surfaces;
      int lit = 0;
      for (size_t i = 0; i < plain->code.size(); ++i) {
        // Only the low 24 bits tell surfaces apart here; the top 8 are masked off so that they
        // cannot inflate the count.
        surfaces.insert(plain->code[i] & 0xffffffu);
        lit += plain->light[i] > 0.0f;
      }
      EXPECT_GE(surfaces.size(), c.scene.shapes.size() > 1 ? 3u : 1u) << "camera " << camera;
      // At 256 x 200 pixels, more than 12800 must receive light.
      EXPECT_GT(lit, static_cast<int>(plain->code.size() / 4)) << "camera " << camera;
    }
    // Single rays anywhere, also outside the image and nearly sideways.
    std::vector<double> x, y;
    for (int i = 0; i < 700; ++i) {
      // 37 and 53 share no factor with 700, so x and y each take 700 different values, in a
      // jumping order that gives neighbouring rays very different directions. Ray 1 lies near
      // (-2.68, -1.70), after (-3, -2) for ray 0.
      x.push_back(-3.0 + 6.0 * ((i * 37) % 700) / 700.0);
      y.push_back(-2.0 + 4.0 * ((i * 53) % 700) / 700.0);
    }
    std::vector<std::uint32_t> surface_staged(x.size()), surface_plain(x.size());
    std::vector<float> light_staged(x.size()), light_plain(x.size());
    // 700 is not a multiple of 8, so batches of 8, 16 or more by powers of two would end with a
    // partly filled one.
    render::TraceRays(ctx, 0, static_cast<int>(x.size()), x.data(), y.data(), surface_staged.data(),
                      light_staged.data());
    {
      PlainTracingScope scope;
      render::TraceRays(ctx, 0, static_cast<int>(x.size()), x.data(), y.data(), surface_plain.data(),
                        light_plain.data());
    }
    EXPECT_TRUE(SameBits(surface_staged, surface_plain));
    EXPECT_TRUE(SameBits(light_staged, light_plain));
  }
}

}  // namespace
