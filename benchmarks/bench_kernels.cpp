// Speed of the renderer's row-finishing loops against where their arrays lie.
//
//     build/<folder>/benchmarks/oxl_bench_kernels [width height [repeats]]
//
// A capture finishes each row of the maps from arrays it reads (the row's
// depth, the rows above and below, the confidence, the ray x and y, and the
// row buffers that are copied out) into the maps it writes (points, depth,
// confidence). Processors guess whether a load depends on an earlier store
// from the low 12 bits of the two addresses; a load that trails a store by a
// few cache lines modulo 4 KiB can therefore wait for that store, and stores
// that bypass the caches leave the store queue late. The time of a loop then
// depends on where the allocator happened to put its arrays.
//
// This benchmark runs the finishing loops of a full frame with every read
// array placed, for every row, a given number of bytes before the row's
// output (modulo 4 KiB): a sweep over the dangerous offsets (-256..+256 B)
// and the safe ones (1, 2 and 3 KiB). For each loop it prints the best frame
// time per offset and the ratio of the worst offset to the best safe one
// (goal: within 1.5x). Figures are best-of-N frame times in one process, in
// CPU time of the thread.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "camera/render_internal.h"

namespace {

using oxl::camera::render::ChosenKernels;
using oxl::camera::render::FinishStreaming;
using oxl::camera::render::Kernels;
using oxl::camera::render::RowFinish;
using oxl::camera::render::RowFinishDirect;
using oxl::camera::render::StreamDoubles;

constexpr std::uintptr_t kPage = 4096;

// Memory aligned to a page, released with std::free.
struct PageBuffer {
  explicit PageBuffer(size_t doubles) {
    const size_t bytes = (doubles * sizeof(double) + kPage - 1) / kPage * kPage;
    data = static_cast<double*>(std::aligned_alloc(kPage, bytes));
    std::fill(data, data + bytes / sizeof(double), 0.0);
  }
  ~PageBuffer() { std::free(data); }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  double* data = nullptr;
};

// A read array that can be placed anywhere modulo 4 KiB: `n` doubles of
// content repeated so that any window of n doubles starting in the first
// page holds plausible values.
struct Arena {
  Arena(size_t n, const std::function<double(size_t)>& value) : buffer(n + kPage / sizeof(double)) {
    for (size_t i = 0; i < n + kPage / sizeof(double); ++i) buffer.data[i] = value(i);
  }
  // The window whose address lies `behind` bytes before `target`, modulo 4 KiB.
  double* Before(const void* target, int behind) const {
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(buffer.data);
    const std::uintptr_t want = (reinterpret_cast<std::uintptr_t>(target) - static_cast<std::intptr_t>(behind)) % kPage;
    return reinterpret_cast<double*>(base + (want - base % kPage) % kPage);
  }
  PageBuffer buffer;
};

// CPU time of this thread: time the machine gave to other processes does not count.
double Seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Frame {
  int w, h;
  PageBuffer points, depth, confidence;
  Frame(int width, int height)
      : w(width), h(height), points(3 * size_t(width) * height), depth(size_t(width) * height),
        confidence(size_t(width) * height) {}
};

// The read arrays of the loops.
struct Inputs {
  Arena depth, up, down, conf, x, y, out_points, out_depth, out_confidence;
  std::vector<std::int64_t> drop;
  explicit Inputs(int w)
      : depth(w, [](size_t i) { return i % 37 == 5 ? NAN : 600.0 + 0.01 * double(i % 101); }),
        up(w, [](size_t i) { return i % 41 == 7 ? NAN : 600.2 + 0.01 * double(i % 97); }),
        down(w, [](size_t i) { return i % 43 == 3 ? NAN : 599.8 + 0.01 * double(i % 89); }),
        conf(w, [](size_t i) { return 0.5 + 0.001 * double(i % 300); }),
        x(w, [w](size_t i) { return (double(i % size_t(w)) - w / 2.0) / 1370.0; }),
        y(w, [](size_t) { return 0.125; }),
        out_points(3 * size_t(w), [](size_t i) { return double(i); }),
        out_depth(w, [](size_t i) { return 600.0 + double(i % 7); }),
        out_confidence(w, [](size_t) { return 0.7; }),
        drop(size_t(w), 0) {}
};

// One frame of the one-pass finishing (the kernel that writes the maps
// directly), every read array `behind` bytes before the row's depth output.
int FinishDirectFrameWith(const Kernels& k, Frame& f, Inputs& in, int behind, bool transform) {
  int valid = 0;
  for (int r = 0; r < f.h; ++r) {
    const size_t base = size_t(r) * f.w;
    double* depth_out = f.depth.data + base;
    RowFinishDirect d;
    d.n = f.w;
    d.x = in.x.Before(depth_out, behind);
    d.y = in.y.Before(depth_out, behind);
    d.depth = in.depth.Before(depth_out, behind);
    d.up = in.up.Before(depth_out, behind);
    d.down = in.down.Before(depth_out, behind);
    d.conf = in.conf.Before(depth_out, behind);
    d.fx = 1370.0;
    d.noise_limit = 1.0;
    d.z_min = -1e300;
    d.z_max = 1e300;
    d.points = f.points.data + 3 * base;
    d.depth_out = depth_out;
    d.confidence_out = f.confidence.data + base;
    d.transform = transform;
    if (transform) {  // a rotation about y and a translation
      const double c = std::cos(0.3), s = std::sin(0.3);
      const double m[12] = {c, 0.0, s, 10.0, 0.0, 1.0, 0.0, -20.0, -s, 0.0, c, 30.0};
      std::copy(m, m + 12, d.m);
    }
    valid += k.finish_direct(d);
  }
  FinishStreaming();
  return valid;
}

int FinishDirectFrame(const Kernels& k, Frame& f, Inputs& in, int behind) {
  return FinishDirectFrameWith(k, f, in, behind, false);
}

// The same with an affine output transform.
int FinishDirectTransformFrame(const Kernels& k, Frame& f, Inputs& in, int behind) {
  return FinishDirectFrameWith(k, f, in, behind, true);
}

// One frame of the general finishing: outlier removal and the finish into
// row buffers, then the copy of the row buffers to the maps; every read
// array `behind` bytes before the row's output.
int FinishCopyFrame(const Kernels& k, Frame& f, Inputs& in, int behind) {
  int valid = 0;
  for (int r = 0; r < f.h; ++r) {
    const size_t base = size_t(r) * f.w;
    double* depth_out = f.depth.data + base;
    double* confidence_out = f.confidence.data + base;
    double* points_out = f.points.data + 3 * base;
    const double* z = in.depth.Before(depth_out, behind);
    k.noise_row(z, in.up.Before(depth_out, behind), in.down.Before(depth_out, behind), f.w, 1370.0, 1.0,
                in.drop.data());
    RowFinish d;
    d.n = f.w;
    d.x = in.x.Before(depth_out, behind);
    d.y = in.y.Before(depth_out, behind);
    d.depth = z;
    d.conf = in.conf.Before(depth_out, behind);
    d.drop = in.drop.data();
    d.z_min = -1e300;
    d.z_max = 1e300;
    d.points = in.out_points.Before(points_out, behind);
    d.depth_out = in.out_depth.Before(depth_out, behind);
    d.confidence_out = in.out_confidence.Before(confidence_out, behind);
    valid += k.finish(d);
    StreamDoubles(points_out, d.points, 3 * size_t(f.w));
    StreamDoubles(depth_out, d.depth_out, size_t(f.w));
    StreamDoubles(confidence_out, d.confidence_out, size_t(f.w));
  }
  FinishStreaming();
  return valid;
}

// Only the copy of row buffers to the maps.
int CopyFrame(const Kernels&, Frame& f, Inputs& in, int behind) {
  for (int r = 0; r < f.h; ++r) {
    const size_t base = size_t(r) * f.w;
    double* depth_out = f.depth.data + base;
    double* confidence_out = f.confidence.data + base;
    double* points_out = f.points.data + 3 * base;
    StreamDoubles(points_out, in.out_points.Before(points_out, behind), 3 * size_t(f.w));
    StreamDoubles(depth_out, in.out_depth.Before(depth_out, behind), size_t(f.w));
    StreamDoubles(confidence_out, in.out_confidence.Before(confidence_out, behind), size_t(f.w));
  }
  FinishStreaming();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int w = argc > 2 ? std::atoi(argv[1]) : 1280;
  const int h = argc > 2 ? std::atoi(argv[2]) : 1024;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 7;
  if (w < 16 || h < 1 || repeats < 1) {
    std::fprintf(stderr, "usage: %s [width height [repeats]]\n", argv[0]);
    return 2;
  }
  Frame frame(w, h);
  Inputs inputs(w);
  std::vector<int> offsets;
  for (int d = -256; d <= 256; d += 16) offsets.push_back(d);
  const std::vector<int> safe = {1024, 2048, 3072};
  offsets.insert(offsets.end(), safe.begin(), safe.end());

  struct Loop {
    const char* name;
    int (*run)(const Kernels&, Frame&, Inputs&, int);
    const Kernels* kernels;
  };
  static const Kernels plain;
  const Kernels& chosen = ChosenKernels();
  std::vector<Loop> loops;
  if (chosen.finish_direct) {
    loops.push_back({"finish, direct to the maps (processor kernel)", FinishDirectFrame, &chosen});
    loops.push_back({"finish with an output transform, direct to the maps (processor kernel)",
                     FinishDirectTransformFrame, &chosen});
  }
  loops.push_back({"finish into row buffers + copy (processor kernels)", FinishCopyFrame, &chosen});
  loops.push_back({"finish into row buffers + copy (plain loops)", FinishCopyFrame, &plain});
  loops.push_back({"copy of row buffers to the maps only", CopyFrame, &chosen});

  std::printf("Row finishing of a %dx%d frame, read arrays placed B bytes before the row's output (mod 4 KiB);\n"
              "best of %d frames, ms of thread CPU time\n\n",
              w, h, repeats);
  int failures = 0;
  for (const Loop& loop : loops) {
    std::printf("%s\n", loop.name);
    double worst = 0.0, best_safe = 1e300;
    int worst_at = 0;
    // Interleave the offsets over the repeats so that a burst of load on the
    // machine does not land on one offset only.
    std::vector<double> best(offsets.size(), 1e300);
    for (int rep = 0; rep < repeats; ++rep) {
      for (size_t i = 0; i < offsets.size(); ++i) {
        const double t0 = Seconds();
        loop.run(*loop.kernels, frame, inputs, offsets[i]);
        best[i] = std::min(best[i], Seconds() - t0);
      }
    }
    for (size_t i = 0; i < offsets.size(); ++i) {
      const bool is_safe = std::find(safe.begin(), safe.end(), offsets[i]) != safe.end();
      std::printf("  %5d B %7.2f%s", offsets[i], best[i] * 1e3, (i % 4 == 3 || i + 1 == offsets.size()) ? "\n" : "");
      if (is_safe) {
        best_safe = std::min(best_safe, best[i]);
      } else if (best[i] > worst) {
        worst = best[i];
        worst_at = offsets[i];
      }
    }
    const double ratio = worst / best_safe;
    std::printf("  worst dangerous offset %d B: %.2f ms; best safe %.2f ms; ratio %.2fx (goal <= 1.50x)%s\n\n",
                worst_at, worst * 1e3, best_safe * 1e3, ratio, ratio <= 1.5 ? "" : "  MISSED");
    failures += ratio > 1.5;
  }
  return failures == 0 ? 0 : 1;
}
