// Speed of the accuracy test (OXL::TestAccuracy) on one core, without
// Python: a chessboard rendered at 600 mm (default noise, anti-aliased
// image) on the 1280x1024 and 2448x2048 sensors, measured with and without
// intrinsics (goals: <= 30 ms and <= 90 ms).
//
//     build/<folder>/benchmarks/oxl_bench_accuracy_test [repeats]
//
// OpenCV is held to one thread. Figures are the best, median and worst of
// `repeats` calls in this one process, as CPU time of the process and as wall
// time (ms); run it in several fresh processes and judge by the worst.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <vector>

#include <opencv2/core.hpp>

#include "OXL/Error.h"
#include "OXL/Tools.h"
#include "camera/renderer.h"
#include "data/objects.h"
#include "system/device_description.h"

namespace {

using namespace oxl::camera;

double AccuracyWall() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double AccuracyCpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void Report(const char* what, std::vector<double> cpu, std::vector<double> wall, double goal) {
  std::sort(cpu.begin(), cpu.end());
  std::sort(wall.begin(), wall.end());
  std::printf("%-34s cpu best %6.1f median %6.1f worst %6.1f | wall best %6.1f median %6.1f worst %6.1f ms"
              " (goal %.0f ms)\n",
              what, 1e3 * cpu.front(), 1e3 * cpu[cpu.size() / 2], 1e3 * cpu.back(), 1e3 * wall.front(),
              1e3 * wall[wall.size() / 2], 1e3 * wall.back(), goal);
}

int Run(int width, int height, int repeats, double goal) {
  oxl::system::DeviceDescription d;
  d.resolution = {width, height};
  d.cameras = OXL::CameraID_0;
  Rig rig = MakeRig(d);
  Shape s;
  s.kind = ShapeKind::Board;
  s.size = {360.0, 300.0, 0.0};
  s.colour = Eigen::Vector3d::Constant(0.85);
  s.print = BoardPrint{BoardPrintKind::Chessboard, 10, 8, 30.0, 0.0, 0.0, 0.0};
  Eigen::Isometry3d camera_from_board = Eigen::Isometry3d::Identity();
  camera_from_board.linear() = Eigen::AngleAxisd(20.0 * std::numbers::pi / 180.0, Eigen::Vector3d::UnitY()).toRotationMatrix();
  camera_from_board.translation() = Eigen::Vector3d(0.0, 0.0, 600.0);
  s.world_from_object = rig.cameras[0].world_from_camera * camera_from_board;
  Scene scene;
  scene.shapes.push_back(s);
  RenderSettings settings;
  settings.antialias_2d = true;
  const Frame f = Render(scene, rig, settings);
  auto image_object = oxl::data::NewImage(OXL::ImageType::Mono8, {width, height});
  auto map_object = oxl::data::NewPointMap(OXL::PointMapType::PointsOnly, {width, height});
  if (!image_object || !map_object || f.images.empty()) return 1;
  std::memcpy(image_object->pixels, f.images[0].data(), f.images[0].size());
  std::memcpy(map_object->points, f.points.data(), f.points.size() * sizeof(double));
  const OXL::Image image = oxl::data::AddImage(image_object);
  const OXL::PointMap map = oxl::data::AddPointMap(map_object);
  std::vector<float> k, dist;
  for (double v : rig.cameras[0].intrinsics.CameraMatrix()) k.push_back(static_cast<float>(v));
  for (double v : rig.cameras[0].intrinsics.Distortion()) dist.push_back(static_cast<float>(v));
  const int rows = 7, cols = 9;
  std::vector<float> c2(2 * rows * cols), c3(3 * rows * cols);
  for (bool intrinsics : {true, false}) {
    std::vector<double> cpu, wall;
    float mean = 0.0f, max = 0.0f;
    for (int i = 0; i < repeats + 1; ++i) {
      const double c0 = AccuracyCpu(), w0 = AccuracyWall();
      const int n = OXL::TestAccuracy(image, map, intrinsics ? k.data() : nullptr, intrinsics ? dist.data() : nullptr,
                                      rows, cols, 30.0f, c2.data(), c3.data(), mean, max);
      const double c1 = AccuracyCpu(), w1 = AccuracyWall();
      if (n != rows * cols) {
        std::printf("TestAccuracy failed: %d %s\n", n, OXL::GetLastErrorMessage());
        return 1;
      }
      if (i > 0) {  // the first call warms caches and OpenCV's buffers
        cpu.push_back(c1 - c0);
        wall.push_back(w1 - w0);
      }
    }
    char what[96];
    std::snprintf(what, sizeof what, "%dx%d %s", width, height, intrinsics ? "with intrinsics" : "without intrinsics");
    Report(what, cpu, wall, goal);
    std::printf("%-34s mean %.4f mm, max %.4f mm\n", "", mean, max);
  }
  OXL::Image::Destroy(image, true);
  OXL::PointMap::Destroy(map, true);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  cv::setNumThreads(1);
  if (Run(1280, 1024, repeats, 30.0) != 0) return 1;
  if (Run(2448, 2048, repeats, 90.0) != 0) return 1;
  return 0;
}
