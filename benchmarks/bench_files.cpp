// Speed of writing point-map files, without Python: ASCII and binary PLY and
// PCD of a camera-sized point map (points only and with normals), against a
// plain write of the same bytes to a file in the same folder.
//
//     build/<folder>/benchmarks/oxl_bench_files [folder [width height [runs [only]]]]
//
// `only`, when given, runs just the files whose name contains it ("ASCII").
// Each file is written `runs` times (default 7, taking turns with the plain
// write); the table gives the best, median and worst run in wall time (ms)
// with the median CPU time of the process (all threads), and the plain
// write's median for the same bytes. Goals: ASCII files of a
// 2448x2048 map in <= 300 ms; binary files within reach of the plain write.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "data/objects.h"
#include "data/point_files.h"

namespace {

double Cpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct Spread {
  std::vector<double> v;
  double At(double q) const {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s[static_cast<size_t>(q * static_cast<double>(s.size() - 1) + 0.5)];
  }
};

// A surface as a camera sees it: a tilted plane with a bump, 3% of the points invalid.
void FillMap(oxl::data::PointMapObject& map, bool with_normals) {
  const int w = map.size.width, h = map.size.height;
  const size_t n = static_cast<size_t>(w) * h;
  map.owned_points.resize(3 * n);
  map.points = map.owned_points.data();
  if (with_normals) map.normals.resize(3 * n);
  const double f = 1.1 * w;
  for (int v = 0; v < h; ++v)
    for (int u = 0; u < w; ++u) {
      const size_t i = static_cast<size_t>(v) * w + u;
      const double x = (u - 0.5 * w) / f, y = (v - 0.5 * h) / f;
      const double z = 650.0 + 120.0 * y + 35.0 * std::exp(-40.0 * (x * x + y * y));
      double* p = map.points + 3 * i;
      if ((i * 2654435761u) % 97 < 3) {
        p[0] = p[1] = p[2] = std::nan("");
      } else {
        p[0] = x * z;
        p[1] = y * z;
        p[2] = z;
      }
      if (with_normals) {
        const double nx = 0.1 * x, ny = -0.18 + 0.05 * y, nz = -std::sqrt(1.0 - nx * nx - ny * ny);
        map.normals[3 * i] = nx, map.normals[3 * i + 1] = ny, map.normals[3 * i + 2] = nz;
      }
    }
}

double PlainWrite(const std::string& path, const std::vector<char>& bytes) {
  const double t0 = Now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  size_t done = 0;
  while (fd >= 0 && done < bytes.size()) {
    const ssize_t k = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (k <= 0) break;
    done += static_cast<size_t>(k);
  }
  if (fd >= 0) ::close(fd);
  return Now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const int w = argc > 3 ? std::atoi(argv[2]) : 2448;
  const int h = argc > 3 ? std::atoi(argv[3]) : 2048;
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 7;
  const std::string only = argc > 5 ? argv[5] : "";
  using oxl::data::PointFileFormat;
  struct Case {
    const char* name;
    PointFileFormat format;
    bool binary, normals;
  };
  const Case cases[] = {
      {"PLY ASCII, points", PointFileFormat::Ply, false, false},
      {"PCD ASCII, points", PointFileFormat::Pcd, false, false},
      {"PLY ASCII, points and normals", PointFileFormat::Ply, false, true},
      {"PLY binary, points", PointFileFormat::Ply, true, false},
      {"PCD binary, points", PointFileFormat::Pcd, true, false},
      {"PCD binary, points and normals", PointFileFormat::Pcd, true, true},
  };
  oxl::data::PointMapObject plain, with_normals;
  plain.type = OXL::PointMapType::PointsOnly;
  with_normals.type = OXL::PointMapType::PointsNormals;
  plain.size = with_normals.size = OXL::Size{w, h};
  FillMap(plain, false);
  FillMap(with_normals, true);
  const std::string path = folder + "/oxl_bench_points", copy = folder + "/oxl_bench_plain";
  std::printf("%dx%d point map, %d runs each; wall ms best / median / worst; plain write of the same bytes (median)\n",
              w, h, runs);
  std::printf("%-32s %8s %8s %8s %10s %10s %8s\n", "file", "best", "median", "worst", "CPU median", "plain", "MB");
  for (const Case& c : cases) {
    if (!only.empty() && std::string(c.name).find(only) == std::string::npos) continue;
    const auto& map = c.normals ? with_normals : plain;
    Spread file_times, file_cpu, plain_times;
    std::vector<char> bytes;
    for (int r = 0; r < runs; ++r) {
      const double t0 = Now(), c0 = Cpu();
      if (!oxl::data::WritePointFile("bench", path.c_str(), c.format, c.binary, map, 1.0, nullptr)) {
        std::fprintf(stderr, "writing %s failed\n", path.c_str());
        return 1;
      }
      file_times.v.push_back(Now() - t0);
      file_cpu.v.push_back(Cpu() - c0);
      if (bytes.empty()) {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        bytes.resize(static_cast<size_t>(in.tellg()));
        in.seekg(0);
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      }
      plain_times.v.push_back(PlainWrite(copy, bytes));
    }
    std::printf("%-32s %8.1f %8.1f %8.1f %10.1f %10.1f %8.1f\n", c.name, file_times.At(0) * 1e3,
                file_times.At(0.5) * 1e3, file_times.At(1) * 1e3, file_cpu.At(0.5) * 1e3, plain_times.At(0.5) * 1e3,
                static_cast<double>(bytes.size()) / 1e6);
  }
  ::unlink(path.c_str());
  ::unlink(copy.c_str());
  return 0;
}
