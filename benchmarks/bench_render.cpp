// Speed of the renderer behind a capture, without Python: the geometry
// trace of a new unit, and the steady-state render of every capture setting
// against the default one and against filling the same bytes.
//
//     build/<folder>/benchmarks/oxl_bench_render [width height [repeats [setting | trace | threads]]]
//
// With "threads": two units rendered on two threads at once against one
// unit on one thread (throughput, over `repeats` alternating turns of 9
// renders a unit), beside the same for filling as many bytes as a render
// writes (with plain stores, and with the streaming stores a render writes
// its maps with) and for copying them (reading as many as it writes): what
// the machine's memory gives a second thread, without Python.
//
// Figures are the best and median of `repeats` renders in this one process,
// as CPU time of the process (not counting time the machine gave to other
// processes; the trace runs over all cores, so its CPU time is the sum of
// its threads) and as wall time. The capture settings are those of a unit's
// default options (one camera: X1; two cameras: X2); each other setting is
// given as the ratio of its median to its default's median (goal: <= 1.3x).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "camera/render_internal.h"
#include "core/large_pages.h"
#include "system/device_description.h"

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
  void Add(double c, double w) {
    cpu.push_back(c);
    wall.push_back(w);
  }
  static double Best(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }
  static double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

template <typename Fn>
void Measure(Times& t, Fn&& fn) {
  const double c0 = Cpu(), w0 = Wall();
  fn();
  t.Add(Cpu() - c0, Wall() - w0);
}

Rig MakeBenchRig(int w, int h, bool two, bool colour) {
  oxl::system::DeviceDescription d;
  d.resolution = {w, h};
  d.cameras = two ? OXL::CameraID_Both : OXL::CameraID_0;
  d.colour_cameras = colour;
  d.baseline_mm = two ? 200.0 : 0.0;
  return MakeRig(d);
}

// Arrays a capture renders into, kept between renders (as a unit keeps its
// results, in huge pages where the system gives them).
struct Target {
  std::vector<double> points, normals, depth, confidence, correspondence;
  std::vector<std::vector<std::uint8_t>> images;
  FrameTarget Of(const Rig& rig, const RenderSettings& s) {
    const Intrinsics& in = rig.cameras[0].intrinsics;
    const size_t n = static_cast<size_t>(in.width) * in.height;
    oxl::core::ResizeLarge(points, 3 * n);
    oxl::core::ResizeLarge(depth, n);
    oxl::core::ResizeLarge(confidence, n);
    if (s.calc_normals) oxl::core::ResizeLarge(normals, 3 * n);
    oxl::core::ResizeLarge(correspondence, 2 * n);
    images.resize(rig.cameras.size());
    FrameTarget t;
    t.points = points.data();
    t.normals = s.calc_normals ? normals.data() : nullptr;
    t.depth = depth.data();
    t.confidence = confidence.data();
    t.correspondence = RendersCorrespondence(rig, s) ? correspondence.data() : nullptr;
    t.images.assign(rig.cameras.size(), nullptr);
    for (int cam : ImageCameras(rig, s)) {
      oxl::core::ResizeLarge(images[static_cast<size_t>(cam)], n * (rig.colour ? 3 : 1));
      t.images[static_cast<size_t>(cam)] = images[static_cast<size_t>(cam)].data();
    }
    return t;
  }
};

struct Setting {
  std::string name;
  bool two, colour;
  std::function<void(RenderSettings&)> set;
};

// The bytes of the default capture's results at n pixels, in doubles:
// points (3), depth and confidence (1 each) and a mono image (1/8).
size_t ResultDoubles(size_t n) { return 5 * n + n / 8; }

// Writes v over `to` with streaming (non-temporal) stores, as a render
// writes its maps; plain stores where the processor has none.
void StreamFill(std::vector<double>& to, double v) {
#if defined(__SSE2__)
  double* p = to.data();
  const size_t n = to.size();
  size_t i = 0;
  if (n > 0 && (reinterpret_cast<std::uintptr_t>(p) & 15u) != 0) p[i++] = v;
  const __m128d pair = _mm_set1_pd(v);
  for (; i + 2 <= n; i += 2) _mm_stream_pd(p + i, pair);
  for (; i < n; ++i) p[i] = v;
  _mm_sfence();
#else
  std::fill(to.begin(), to.end(), v);
#endif
}

// Two units (each its own cache and arrays, as two opened units) rendered
// on two threads against one on one thread, in alternating turns; then the
// same for filling a render's bytes (with plain and with streaming stores)
// and for copying them.
int TwoThreads(const Scene& scene, int w, int h, int turns) {
  constexpr int kFrames = 9;  // renders a unit in a turn
  const Rig rig = MakeBenchRig(w, h, false, false);
  const RenderSettings s = SettingsFromOptions(OXL::X1::CaptureOptions{}, 0);
  Target targets[2];
  RenderCache caches[2];
  FrameTarget frames[2];
  const size_t n = static_cast<size_t>(w) * h;
  std::vector<double> from[2], to[2];
  for (int i = 0; i < 2; ++i) {
    frames[i] = targets[i].Of(rig, s);
    RenderInto(scene, rig, s, &caches[i], frames[i]);  // trace once
    oxl::core::AssignLarge(from[i], ResultDoubles(n), 1.0);  // touched
    oxl::core::AssignLarge(to[i], from[i].size(), 0.0);
  }
  struct Kind {
    const char* name;
    std::function<void(int)> work;  // one turn's work of unit i
  };
  const Kind kinds[] = {
      {"render (X1 default)",
       [&](int i) {
         for (int k = 0; k < kFrames; ++k) RenderInto(scene, rig, s, &caches[i], frames[i]);
       }},
      {"fill of a render's bytes",
       [&](int i) {
         for (int k = 0; k < kFrames; ++k) std::fill(to[i].begin(), to[i].end(), static_cast<double>(k));
       }},
      {"streamed fill (as renders)",
       [&](int i) {
         for (int k = 0; k < kFrames; ++k) StreamFill(to[i], static_cast<double>(k));
       }},
      {"copy of a render's bytes",
       [&](int i) {
         for (int k = 0; k < kFrames; ++k) std::copy(from[i].begin(), from[i].end(), to[i].begin());
       }},
  };
  struct Totals {  // seconds of the turns, and each turn's ratio
    double alone = 0.0, together = 0.0;
    std::vector<double> ratios;
  } totals[std::size(kinds)];
  for (int turn = 0; turn < turns; ++turn)
    for (size_t k = 0; k < std::size(kinds); ++k) {
      const double w0 = Wall();
      kinds[k].work(0);
      const double w1 = Wall();
      std::thread second(kinds[k].work, 1);
      kinds[k].work(0);
      second.join();
      const double w2 = Wall();
      totals[k].alone += w1 - w0;
      totals[k].together += w2 - w1;
      totals[k].ratios.push_back(2.0 * (w1 - w0) / (w2 - w1));
    }
  std::printf("%dx%d, two units on two threads / one unit on one thread (throughput; %d turns of %d renders a unit)\n",
              w, h, turns, kFrames);
  std::printf("%-28s %8s %8s %8s %10s   %s\n", "", "overall", "worst", "median", "best turn",
              "ms a unit's turn alone / together");
  for (size_t k = 0; k < std::size(kinds); ++k) {
    std::vector<double>& r = totals[k].ratios;
    std::sort(r.begin(), r.end());
    std::printf("%-28s %8.2f %8.2f %8.2f %10.2f   %.1f / %.1f\n", kinds[k].name,
                2.0 * totals[k].alone / totals[k].together, r.front(), r[r.size() / 2], r.back(),
                totals[k].alone / turns * 1e3, totals[k].together / turns * 1e3);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int w = argc > 2 ? std::atoi(argv[1]) : 1280;
  const int h = argc > 2 ? std::atoi(argv[2]) : 1024;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 15;
  const std::string only = argc > 4 ? argv[4] : "";  // settings whose name holds this (and the defaults)
  const bool trace_only = only == "trace";              // the geometry trace alone
  const Scene scene = DefaultScene();
  if (only == "threads") return TwoThreads(scene, w, h, repeats);

  // The geometry trace of a new unit (the first capture's extra cost).
  if (only.empty() || trace_only) {
    const Rig rig = MakeBenchRig(w, h, false, false);
    const RenderSettings s = SettingsFromOptions(OXL::X1::CaptureOptions{}, 0);
    Times t;
    Target target;
    const FrameTarget ft = target.Of(rig, s);
    Times steady;
    for (int i = 0; i < std::max(3, repeats / 3); ++i) {
      RenderCache cache;
      Measure(t, [&] { RenderInto(scene, rig, s, &cache, ft); });
      Measure(steady, [&] { RenderInto(scene, rig, s, &cache, ft); });
    }
    Times trace;
    const render::Context ctx = render::MakeContext(scene, rig, s, Eigen::Vector3d::Zero());
    for (int i = 0; i < std::max(3, repeats / 3); ++i)
      Measure(trace, [&] { render::TraceGeometry(ctx, 0, 0, h, false); });
    std::printf("%dx%d, first capture of a new unit (trace + render): best %.1f ms wall, %.1f ms CPU\n"
                "  geometry trace alone: best %.1f / median %.1f ms wall, best %.1f ms CPU (all threads)\n",
                w, h, Times::Best(t.wall) * 1e3, Times::Best(t.cpu) * 1e3, Times::Best(trace.wall) * 1e3,
                Times::Median(trace.wall) * 1e3, Times::Best(trace.cpu) * 1e3);
    if (trace_only) return 0;
  }

  const auto x1 = [](RenderSettings& s) { s = SettingsFromOptions(OXL::X1::CaptureOptions{}, 0); };
  const auto x2 = [](RenderSettings& s) { s = SettingsFromOptions(OXL::X2::CaptureOptions{}); };
  std::vector<Setting> settings = {
      {"X1 default", false, false, x1},
      {"X1 colour camera", false, true, x1},
      {"X1 colour camera, 2D gamma 0.6", false, true,
       [&](RenderSettings& s) {
         x1(s);
         s.exposure_2d.gamma = 0.6;
       }},
      {"X1 2D gamma 0.6", false, false,
       [&](RenderSettings& s) {
         x1(s);
         s.exposure_2d.gamma = 0.6;
       }},
      {"X1 HDR (3 exposures)", false, false,
       [&](RenderSettings& s) {
         x1(s);
         s.hdr_3d = {{3.0, 0.0, 1.0, 240, 1}, {11.0, 0.0, 1.0, 240, 1}, {30.0, 6.0, 1.0, 240, 1}};
       }},
      {"X1 custom transform", false, false,
       [&](RenderSettings& s) {
         x1(s);
         s.custom_transform.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY()).toRotationMatrix();
         s.custom_transform.block<3, 1>(0, 3) = Eigen::Vector3d(10, -20, 30);
       }},
      {"X1 projector frame", false, false,
       [&](RenderSettings& s) {
         x1(s);
         s.custom_transform(0, 3) = -60.0;  // a translation only
       }},
      {"X1 truncation", false, false,
       [&](RenderSettings& s) {
         x1(s);
         s.truncate_z_min = 400.0;
         s.truncate_z_max = 800.0;
       }},
      {"X1 no image", false, false,
       [&](RenderSettings& s) {
         x1(s);
         s.enable_2d = false;
       }},
      {"X2 default (correspondence, both images)", true, false, x2},
      {"X2 without correspondence", true, false,
       [&](RenderSettings& s) {
         x2(s);
         s.correspondence = false;
       }},
      {"X2 right camera frame", true, false,
       [&](RenderSettings& s) {
         x2(s);
         s.coordinate_camera = 1;
       }},
      {"X2 colour cameras", true, true, x2},
  };

  if (!only.empty())
    std::erase_if(settings, [&](const Setting& st) {
      return st.name.find(only) == std::string::npos && st.name != "X1 default";
    });
  // Filling the bytes of the default capture's results, for scale.
  const size_t n = static_cast<size_t>(w) * h;
  std::vector<double> fill;
  oxl::core::AssignLarge(fill, ResultDoubles(n), 1.0);
  Times fill_times;

  std::vector<Times> times(settings.size());
  std::vector<Rig> rigs;
  std::vector<RenderSettings> rs;
  std::vector<RenderCache> caches(settings.size());
  std::vector<Target> targets(settings.size());
  std::vector<FrameTarget> fts;
  for (const Setting& st : settings) {
    rigs.push_back(MakeBenchRig(w, h, st.two, st.colour));
    RenderSettings s;
    st.set(s);
    rs.push_back(s);
  }
  for (size_t i = 0; i < settings.size(); ++i) {
    fts.push_back(targets[i].Of(rigs[i], rs[i]));
    RenderInto(scene, rigs[i], rs[i], &caches[i], fts[i]);  // trace once
  }
  // Rounds over all settings, so that a burst of load hits them alike.
  for (int rep = 0; rep < repeats; ++rep) {
    Measure(fill_times, [&] { std::fill(fill.begin(), fill.end(), static_cast<double>(rep)); });
    for (size_t i = 0; i < settings.size(); ++i)
      Measure(times[i], [&] { RenderInto(scene, rigs[i], rs[i], &caches[i], fts[i]); });
  }
  std::printf("\n%dx%d, %d renders each; ms best / median (CPU), ms best / median (wall)\n", w, h, repeats);
  std::printf("%-44s %7.2f %7.2f   %7.2f %7.2f\n", "fill of the same bytes (std::fill)", Times::Best(fill_times.cpu) * 1e3,
              Times::Median(fill_times.cpu) * 1e3, Times::Best(fill_times.wall) * 1e3,
              Times::Median(fill_times.wall) * 1e3);
  for (size_t i = 0; i < settings.size(); ++i) {
    size_t base = 0;
    for (size_t k = 0; k < settings.size(); ++k)
      if (settings[k].name == (settings[i].two ? "X2 default (correspondence, both images)" : "X1 default")) base = k;
    const double ratio = Times::Median(times[i].cpu) / Times::Median(times[base].cpu);
    std::printf("%-44s %7.2f %7.2f   %7.2f %7.2f   x%.2f of %s\n", settings[i].name.c_str(),
                Times::Best(times[i].cpu) * 1e3, Times::Median(times[i].cpu) * 1e3, Times::Best(times[i].wall) * 1e3,
                Times::Median(times[i].wall) * 1e3, ratio, settings[base].name.c_str());
  }
  std::printf("X1 default / fill (CPU medians): %.2fx\n",
              Times::Median(times[0].cpu) / Times::Median(fill_times.cpu));
  return 0;
}
