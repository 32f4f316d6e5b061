// Speed of the external-camera tools, without Python: the extrinsic matrix
// from three board views, and the external camera's point map of the
// default scene, with the 3D camera and the external camera both at the
// given size.
//
//     build/<folder>/benchmarks/oxl_bench_external_camera [width height [repeats [which]]]
//
// `which` is "all" (the default), "extrinsics" or "map".
//
// Figures are the best, median and worst of `repeats` calls in this one
// process (the point map also with its plain loops only, without AVX2), as CPU time of the process (the tools run on the calling thread
// alone) and as wall time. Renders are made once, outside the timing.
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "OXL/Tools.h"
#include "camera/renderer.h"
#include "data/objects.h"
#include "system/device_description.h"
#include "tools/external_point_map.h"
#include "tools/marker_centres.h"
#include "tools/marker_detector.h"

namespace {

using namespace oxl::camera;

double Wall() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double Cpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Times {
  std::vector<double> cpu, wall;
  template <typename Fn>
  void Measure(Fn&& fn) {
    const double c0 = Cpu(), w0 = Wall();
    fn();
    cpu.push_back(Cpu() - c0);
    wall.push_back(Wall() - w0);
  }
  static void Print(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("    %-5s best %7.1f  median %7.1f  worst %7.1f ms\n", what, v.front() * 1e3, v[v.size() / 2] * 1e3,
                v.back() * 1e3);
  }
  void Report(const char* name) const {
    std::printf("  %s (%zu runs)\n", name, cpu.size());
    Print("CPU", cpu);
    Print("wall", wall);
  }
};

Rig BenchRig(int w, int h, const nlohmann::json& model) {
  oxl::system::DeviceDescription d;
  d.resolution = {w, h};
  d.cameras = OXL::CameraID_0;
  d.camera_model = model;
  return MakeRig(d);
}

// A board of markers `distance` in front of the 3D camera, tilted about its y axis.
Shape BenchBoard(const Rig& rig, double distance, double tilt_deg, int first_code) {
  Shape s;
  s.kind = ShapeKind::Board;
  s.colour = Eigen::Vector3d::Constant(0.85);
  const double r0 = 5.0, pitch = 2.8 * 3.0 * r0;
  std::vector<int> codes;
  for (int c = 1; c < 4096 && static_cast<int>(codes.size()) < first_code + 42; ++c) {
    if (oxl::tools::CanonicalCode(static_cast<unsigned>(c), 12) != c) continue;
    const int bits = __builtin_popcount(static_cast<unsigned>(c));
    bool symmetric = false;
    for (int k = 1; k < 12 && !symmetric; ++k)
      symmetric = (((static_cast<unsigned>(c) >> k) | (static_cast<unsigned>(c) << (12 - k))) & 4095u) ==
                  static_cast<unsigned>(c);
    if (bits >= 3 && bits <= 9 && !symmetric) codes.push_back(c);
  }
  int k = first_code;
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 7; ++c) {
      Marker m;
      m.x = (c - 3.0) * pitch;
      m.y = (r - 2.5) * pitch;
      m.code = codes[static_cast<size_t>(k++) % codes.size()];
      m.radius = r0;
      s.markers.push_back(m);
    }
  s.size = {7 * pitch + 30.0, 6 * pitch + 30.0, 0.0};
  Eigen::Isometry3d camera_from_board = Eigen::Isometry3d::Identity();
  camera_from_board.linear() = Eigen::AngleAxisd(tilt_deg * 3.14159265358979 / 180.0, Eigen::Vector3d::UnitY()).toRotationMatrix();
  camera_from_board.translation() = Eigen::Vector3d(0.0, 0.0, distance);
  s.world_from_object = rig.cameras[0].world_from_camera * camera_from_board;
  return s;
}

OXL::Image ImageOf(const std::vector<std::uint8_t>& pixels, int w, int h) {
  auto object = oxl::data::NewImage(OXL::ImageType::Mono8, {w, h});
  std::copy(pixels.begin(), pixels.end(), object->pixels);
  return oxl::data::AddImage(object);
}

OXL::PointMap PointMapOf(const std::vector<double>& points, int w, int h) {
  auto object = oxl::data::NewPointMap(OXL::PointMapType::PointsOnly, {w, h});
  std::copy(points.begin(), points.end(), object->points);
  return oxl::data::AddPointMap(object);
}

}  // namespace

int main(int argc, char** argv) {
  const int w = argc > 2 ? std::atoi(argv[1]) : 1280;
  const int h = argc > 2 ? std::atoi(argv[2]) : 1024;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 9;
  const char* which = argc > 4 ? argv[4] : "all";
  const bool all = std::strcmp(which, "all") == 0;
  const double f = 1.07 * w;
  const Rig rig3d = BenchRig(w, h, nlohmann::json::object());
  const Rig external = BenchRig(w, h, {{"fx", 1.15 * f}, {"fy", 1.15 * f}, {"k1", -0.08},
                                       {"pose", {{"translation_mm", {150.0, -30.0, 20.0}},
                                                 {"rotation_deg", {2.0, -12.0, 1.5}}}}});
  std::array<float, 9> K{};
  std::array<float, 5> dist{};
  for (size_t i = 0; i < 9; ++i) K[i] = static_cast<float>(external.cameras[0].intrinsics.CameraMatrix()[i]);
  for (size_t i = 0; i < 5; ++i) dist[i] = static_cast<float>(external.cameras[0].intrinsics.Distortion()[i]);
  std::printf("%dx%d (3D camera and external camera)\n", w, h);

  // Extrinsics from three board views.
  if (all || std::strcmp(which, "extrinsics") == 0) {
    RenderSettings s;
    s.antialias_2d = true;
    std::array<OXL::Image, 3> images;
    std::array<OXL::PointMap, 3> maps;
    std::array<std::vector<std::uint8_t>, 3> ext;
    const double distances[] = {480.0, 620.0, 760.0}, tilts[] = {-20.0, 12.0, 28.0};
    for (int v = 0; v < 3; ++v) {
      Scene scene;
      scene.shapes.push_back(BenchBoard(rig3d, distances[v], tilts[v], 3 * v));
      const Frame frame = Render(scene, rig3d, s);
      images[static_cast<size_t>(v)] = ImageOf(frame.images[0], w, h);
      maps[static_cast<size_t>(v)] = PointMapOf(frame.points, w, h);
      ext[static_cast<size_t>(v)] = Render2D(scene, external, s, 0);
    }
    Times t;
    int result = 0;
    double rms = 0.0;
    std::array<float, 16> m{};
    for (int i = 0; i < repeats; ++i)
      t.Measure([&] {
        result = OXL::GetExternalCameraExtrinsicMatrix(images[0], maps[0], ext[0].data(), images[1], maps[1],
                                                       ext[1].data(), images[2], maps[2], ext[2].data(), w, h,
                                                       K.data(), dist.data(), m.data(), rms);
      });
    std::printf("  extrinsic matrix: %d correspondences, RMS %.3f px\n", result, rms);
    t.Report("GetExternalCameraExtrinsicMatrix");
    // Where the time goes: the marker search in the 3D camera's images and
    // in the external images, in full and as the extrinsics search (dots
    // looked for at half size, pieces of code bands skipped), and the
    // markers' 3D centres from every ring pixel and from the extrinsics'
    // coarser grid; the pose fit is the rest.
    {
      const OXL::CodedCircleMarkerType type{};
      oxl::tools::MarkerSearch quick;
      quick.reduction = 2;
      quick.skip_code_bands = true;
      std::array<oxl::tools::MarkerSide, 3> sides;
      std::array<cv::Mat, 6> greys;
      for (size_t v = 0; v < 3; ++v) {
        oxl::tools::MarkerSideOf("bench", maps[v], images[v], "view", sides[v]);
        greys[v] = sides[v].grey;
        greys[v + 3] = cv::Mat(h, w, CV_8UC1, ext[v].data());
      }
      std::array<std::vector<oxl::tools::DetectedMarker>, 6> found;
      Times search_full[2], search_quick[2], centres_all, centres_coarse;
      size_t n_full[2] = {0, 0}, n_quick[2] = {0, 0};
      for (int i = 0; i < repeats; ++i)
        for (int k = 0; k < 2; ++k) {  // 3D camera, external
          search_full[k].Measure([&] {
            n_full[k] = 0;
            for (size_t v = 0; v < 3; ++v) {
              found[3 * k + v] = oxl::tools::DetectMarkers(greys[3 * k + v], type);
              n_full[k] += found[3 * k + v].size();
            }
          });
          search_quick[k].Measure([&] {
            n_quick[k] = 0;
            for (size_t v = 0; v < 3; ++v)
              n_quick[k] += oxl::tools::DetectMarkers(greys[3 * k + v], type, quick).size();
          });
        }
      for (int i = 0; i < repeats; ++i)
        for (const int cap : {0, 1000}) {
          (cap == 0 ? centres_all : centres_coarse).Measure([&] {
            for (size_t v = 0; v < 3; ++v)
              for (const oxl::tools::DetectedMarker& m : found[v]) {
                Eigen::Vector3d c;
                oxl::tools::MarkerCentre3D(m, type, sides[v].map->points, w, h, c, cap);
              }
          });
        }
      std::printf("  stages: markers found in full %zu (3D camera), %zu (external); "
                  "as the extrinsics search %zu, %zu\n",
                  n_full[0], n_full[1], n_quick[0], n_quick[1]);
      search_full[0].Report("search in full, 3D camera's images");
      search_quick[0].Report("search as the extrinsics, 3D camera's images");
      search_full[1].Report("search in full, external images");
      search_quick[1].Report("search as the extrinsics, external images");
      centres_all.Report("3D centres of the 3D camera's markers, every ring pixel");
      centres_coarse.Report("3D centres of the 3D camera's markers, at most about 1000 ring pixels");
    }
    for (int v = 0; v < 3; ++v) {
      OXL::Image::Destroy(images[static_cast<size_t>(v)], true);
      OXL::PointMap::Destroy(maps[static_cast<size_t>(v)], true);
    }
  }

  // The external camera's point map of the default scene.
  if (all || std::strcmp(which, "map") == 0) {
    RenderSettings s;
    s.enable_2d = false;
    const Frame frame = Render(DefaultScene(), rig3d, s);
    const OXL::PointMap source = PointMapOf(frame.points, w, h);
    Eigen::Isometry3d extrinsic = external.cameras[0].world_from_camera.inverse() * rig3d.cameras[0].world_from_camera;
    std::array<float, 16> m{};
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) m[static_cast<size_t>(4 * r + c)] = static_cast<float>(extrinsic.matrix()(r, c));
    Times t;
    for (int i = 0; i < repeats; ++i) {
      OXL::PointMap made;
      t.Measure([&] { made = OXL::GetExternalCameraPointMap(source, w, h, K.data(), dist.data(), m.data()); });
      if (!made.IsValid()) {
        std::printf("  external point map failed\n");
        return 1;
      }
      OXL::PointMap::Destroy(made, true);
    }
    std::printf("  external point map: %d valid points in the source\n", frame.valid_points);
    t.Report("GetExternalCameraPointMap");
    // The same with the plain loops only (no AVX2), for the ratio.
    Times plain;
    oxl::tools::UsePlainExternalPointMap(true);
    for (int i = 0; i < repeats; ++i) {
      OXL::PointMap made;
      plain.Measure([&] { made = OXL::GetExternalCameraPointMap(source, w, h, K.data(), dist.data(), m.data()); });
      OXL::PointMap::Destroy(made, true);
    }
    oxl::tools::UsePlainExternalPointMap(false);
    plain.Report("GetExternalCameraPointMap, plain loops");
    OXL::PointMap::Destroy(source, true);
  }
  return 0;
}
