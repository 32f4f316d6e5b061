// A plane fitted to measured points, robust to points off it.
#include "tools/robust_plane.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Eigenvalues>

namespace oxl::tools {

// Fits a plane by alternating between a principal-axis fit to the kept points and a new choice of
// which points to keep. Each round takes the mean and scatter of the kept points, derives the
// axes, and sets a distance limit from the median distance. It stops when the choice repeats or
// the rounds run out.
bool FitRobustPlane(const std::vector<Eigen::Vector3d>& pts, int rounds, std::size_t min_points,
                    std::vector<char>& use, RobustPlane& plane) {
  if (pts.size() < min_points) return false;
  use.assign(pts.size(), 1);
  for (int round = 0; round < rounds; ++round) {
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    std::size_t used = 0;
    for (std::size_t i = 0; i < pts.size(); ++i)
      if (use[i]) {
        mean += pts[i];
        ++used;
      }
    if (used < min_points) return false;
    mean /= static_cast<double>(used);
    Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
    for (std::size_t i = 0; i < pts.size(); ++i)
      if (use[i]) cov += (pts[i] - mean) * (pts[i] - mean).transpose();
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(cov);
    plane.origin = mean;
    plane.normal = eig.eigenvectors().col(0);
    plane.e1 = eig.eigenvectors().col(2);
    plane.e2 = plane.normal.cross(plane.e1);
    std::vector<double> d;
    d.reserve(used);
    for (std::size_t i = 0; i < pts.size(); ++i)
      if (use[i]) d.push_back(std::abs((pts[i] - plane.origin).dot(plane.normal)));
    std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2), d.end());
    // For normally distributed noise, 1.4826 times the median distance estimates sigma. A median
    // of 0.01 gives a limit of 0.059; 0.003 would give 0.018, so 0.02 applies.
    const double limit = std::max(0.02, 4.0 * 1.4826 * d[d.size() / 2]);
    bool changed = false;
    for (std::size_t i = 0; i < pts.size(); ++i) {
      // Dropped points are tested too, so one can return.
      const char keep = std::abs((pts[i] - plane.origin).dot(plane.normal)) <= limit ? 1 : 0;
      changed = changed || keep != use[i];
      use[i] = keep;
    }
    if (!changed) break;
  }
  return true;
}

}  // namespace oxl::tools
