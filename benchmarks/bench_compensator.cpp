// Speed of the fixed-marker compensator on one processor core, without
// Python: Update (marker detection, 3D centres, robust rigid fit) and Apply
// (moving a whole point map) on captures of the built-in marker scene (a
// board of 12 coded markers at 600 mm before a wall), at 1280x1024 and
// 2448x2048, the second capture made with the rig moved a little.
//
//     build/<folder>/benchmarks/oxl_bench_compensator [repeats]
//
// The process pins itself to one core first. Figures are the best, median
// and worst of `repeats` calls, as CPU time of the calling thread and as wall
// time (ms). Goals: Update <= 25 / 70 ms,
// Apply <= 4 / 15 ms. Run it in several fresh processes and judge by the
// worst.
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <opencv2/core.hpp>

#include "OXL/Error.h"
#include "OXL/Tools.h"
#include "camera/renderer.h"
#include "data/objects.h"
#include "system/device_description.h"
#include "tools/marker_centres.h"

namespace {

using namespace oxl::camera;

double NowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU time of the calling thread (the calls run on it alone), which other
// processes on the machine do not inflate.
double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return 1e3 * static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_nsec);
}

struct Stats {
  std::vector<double> cpu, wall;
  template <typename Fn>
  void Measure(Fn&& fn) {
    const double c0 = CpuMs(), w0 = NowMs();
    fn();
    cpu.push_back(CpuMs() - c0);
    wall.push_back(NowMs() - w0);
  }
  static void Line(const char* kind, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("  %s best %7.2f  median %7.2f  worst %7.2f ms", kind, v.front(), v[v.size() / 2], v.back());
  }
  void Print(const char* what, int w, int h, double goal) {
    if (goal > 0.0)
      std::printf("%dx%d %s (goal %.0f ms)\n", w, h, what, goal);
    else
      std::printf("%dx%d %s\n", w, h, what);
    Line("CPU ", cpu);
    std::printf("\n");
    Line("wall", wall);
    std::printf("\n");
  }
};

struct Capture {
  OXL::PointMap points;
  OXL::Image image;
};

Capture Shoot(const Scene& scene, const Rig& rig) {
  RenderSettings s;
  s.noise_scale = 1.0;
  s.antialias_2d = true;
  const Frame f = Render(scene, rig, s);
  auto map = oxl::data::NewPointMap(OXL::PointMapType::PointsOnly, {f.width, f.height});
  std::copy(f.points.begin(), f.points.end(), map->points);
  auto image = oxl::data::NewImage(f.channels == 3 ? OXL::ImageType::BGR8 : OXL::ImageType::Mono8, {f.width, f.height});
  std::copy(f.images[0].begin(), f.images[0].end(), image->pixels);
  return {oxl::data::AddPointMap(map), oxl::data::AddImage(image)};
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = std::max(3, argc > 1 ? std::atoi(argv[1]) : 15);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &allowed)) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof(one), &one);
        break;
      }
  }
  cv::setNumThreads(1);
  Scene scene;
  BuiltInScene("markers", scene);
  const struct {
    int w, h;
    double update_goal, apply_goal;
  } sizes[] = {{1280, 1024, 25.0, 4.0}, {2448, 2048, 70.0, 15.0}};
  for (const auto& size : sizes) {
    oxl::system::DeviceDescription d;
    d.resolution = {size.w, size.h};
    d.cameras = OXL::CameraID_0;
    const Rig rig = MakeRig(d);
    Rig moved = rig;
    Eigen::Isometry3d motion = Eigen::Isometry3d::Identity();
    motion.linear() = Eigen::AngleAxisd(0.001, Eigen::Vector3d(0.3, 1.0, 0.2).normalized()).toRotationMatrix();
    motion.translation() = Eigen::Vector3d(0.4, -0.3, 0.6);
    for (CameraModel& c : moved.cameras) c.world_from_camera = motion * c.world_from_camera;
    moved.projector.world_from_projector = motion * moved.projector.world_from_projector;
    const Capture reference = Shoot(scene, rig), drifted = Shoot(scene, moved);

    OXL::Compensator_FixedMarkers compensator;
    const int markers = compensator.Initialize(reference.points, reference.image, 3);
    double drift = 0.0;
    const int agreeing = compensator.Update(drifted.points, drifted.image, drift);
    if (markers <= 0 || agreeing <= 0) {
      std::printf("%dx%d: the compensator failed: %s\n", size.w, size.h, OXL::GetLastErrorMessage());
      return 1;
    }
    std::printf("%dx%d: %d reference markers, %d agree, drift %.3f mm\n", size.w, size.h, markers, agreeing, drift);
    Stats update, apply, detect, detect_reduced, centres;
    // For comparison: the marker detection alone, and with the 3D centres.
    oxl::tools::MarkerSide side;
    oxl::tools::MarkerSideOf("bench", drifted.points, drifted.image, "drifted", side);
    for (int i = 0; i < repeats; ++i) detect.Measure([&] { oxl::tools::DetectMarkers(side.grey, OXL::CodedCircleMarkerType{}); });
    for (int i = 0; i < repeats; ++i)
      detect_reduced.Measure([&] { oxl::tools::DetectMarkers(side.grey, OXL::CodedCircleMarkerType{}, 2); });
    std::printf("markers found: %zu by the full search, %zu by the reduced one\n",
                oxl::tools::DetectMarkers(side.grey, OXL::CodedCircleMarkerType{}).size(),
                oxl::tools::DetectMarkers(side.grey, OXL::CodedCircleMarkerType{}, 2).size());
    for (int i = 0; i < repeats; ++i) centres.Measure([&] { oxl::tools::MarkerCentres(side, OXL::CodedCircleMarkerType{}); });
    for (int i = 0; i < repeats; ++i) update.Measure([&] { compensator.Update(drifted.points, drifted.image, drift); });
    OXL::PointMap target = drifted.points.Clone();
    for (int i = 0; i < repeats; ++i) apply.Measure([&] { compensator.Apply(target); });
    detect.Print("(detection alone)", size.w, size.h, 0.0);
    detect_reduced.Print("(detection alone, dots searched at half size)", size.w, size.h, 0.0);
    centres.Print("(detection and 3D centres)", size.w, size.h, 0.0);
    update.Print("update", size.w, size.h, size.update_goal);
    apply.Print("apply", size.w, size.h, size.apply_goal);
    for (const OXL::PointMap& p : {reference.points, drifted.points, target}) OXL::PointMap::Destroy(p, true);
    for (const OXL::Image& i : {reference.image, drifted.image}) OXL::Image::Destroy(i, true);
  }
  return 0;
}
