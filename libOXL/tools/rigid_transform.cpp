// Rigid transforms from matched 3D points (see rigid_transform.h).
#include "tools/rigid_transform.h"

#include <algorithm>
#include <array>
#include <string>
#include <cmath>
#include <cstdint>

#include <Eigen/Dense>
#include <Eigen/SVD>

namespace oxl::tools {

// Finds the rotation and translation between two matched point sets when some of the matches are
// wrong. FitRigidRobust first rejects sets that are too small or too line-like, then fits a motion
// to many three-point samples and keeps the largest group of matches agreeing with one of them.
// That group is refitted, checked again for spread and reported with its residual. RigidSpread
// guards each stage, because points on one line leave the turn about that line undetermined, and
// RigidUmeyama does the least-squares fits.
bool RigidSpread(const std::vector<Eigen::Vector3d>& pts, const std::vector<int>& use, double fraction) {
  if (use.size() < 3) return false;
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (int i : use) mean += pts[static_cast<size_t>(i)];
  mean /= static_cast<double>(use.size());
  Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
  for (int i : use) {
    const Eigen::Vector3d d = pts[static_cast<size_t>(i)] - mean;
    cov += d * d.transpose();
  }
  // The eigenvalues are squared singular values of the centred points, hence the square root
  // below. Points at (10,0,0), (-10,0,0), (0,1,0) and (0,-1,0) give 200 and 2, a ratio of 0.1.
  // Testing s(2) first avoids dividing by zero when all points coincide.
  const Eigen::Vector3d s = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(cov).eigenvalues();  // ascending
  return s(2) > 0.0 && std::sqrt(std::max(0.0, s(1)) / s(2)) >= fraction;
}

namespace {

bool RigidUmeyama(const std::vector<Eigen::Vector3d>& from, const std::vector<Eigen::Vector3d>& to,
                  const std::vector<int>& use, Eigen::Matrix3d& r, Eigen::Vector3d& t) {
  Eigen::Matrix3Xd a(3, static_cast<Eigen::Index>(use.size())), b(3, static_cast<Eigen::Index>(use.size()));
  for (size_t k = 0; k < use.size(); ++k) {
    a.col(static_cast<Eigen::Index>(k)) = from[static_cast<size_t>(use[k])];
    b.col(static_cast<Eigen::Index>(k)) = to[static_cast<size_t>(use[k])];
  }
  // The last argument switches scaling off, so the upper left block is a pure rotation.
  const Eigen::Matrix4d m = Eigen::umeyama(a, b, false);
  if (!m.allFinite()) return false;
  r = m.block<3, 3>(0, 0);
  t = m.block<3, 1>(0, 3);
  return true;
}

}  // namespace

bool FitRigidRobust(const std::vector<Eigen::Vector3d>& from, const std::vector<Eigen::Vector3d>& to, double limit,
                    RigidFit& fit, std::string& error) {
  // Matches pair up by index; surplus points in the longer list are ignored.
  const int n = static_cast<int>(std::min(from.size(), to.size()));
  if (n < 3) {
    error = "fewer than 3 markers seen in both images (" + std::to_string(n) + ")";
    return false;
  }
  std::vector<int> all(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) all[static_cast<size_t>(i)] = i;
  if (!RigidSpread(from, all, 1e-3) || !RigidSpread(to, all, 1e-3)) {
    error = "the markers seen in both images lie (nearly) on one line";
    return false;
  }
  // Samples: every triple for few matches, else a fixed pseudo-random set
  // (the result does not depend on a seed or on threads).
  std::vector<std::array<int, 3>> triples;
  // The cast comes first so that the product is formed in 64 bits. 14 matches give 364 triples and
  // are tried in full; 15 give 455 and are sampled.
  const long long combos = static_cast<long long>(n) * (n - 1) * (n - 2) / 6;
  if (combos <= 400) {
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j)
        for (int k = j + 1; k < n; ++k) triples.push_back({i, j, k});
  } else {
    // The state must not be zero, since the shifts and xors would then yield zero for ever. Being
    // local, it restarts with each call and gives the same samples for the same n.
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    const auto next = [&]() {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return static_cast<int>(state % static_cast<std::uint64_t>(n));
    };
    while (triples.size() < 400) {
      const int i = next(), j = next(), k = next();
      if (i == j || j == k || i == k) continue;
      triples.push_back({i, j, k});
    }
  }
  std::vector<int> best;
  double best_cost = 1e300;
  for (const auto& tri : triples) {
    const std::vector<int> sample(tri.begin(), tri.end());
    // Much stricter than the 1e-3 for whole sets: a thin triple would magnify measurement noise
    // into a large rotation error.
    if (!RigidSpread(from, sample, 0.05)) continue;
    Eigen::Matrix3d r;
    Eigen::Vector3d t;
    if (!RigidUmeyama(from, to, sample, r, t)) continue;
    // The distances of the sample itself must agree (a rigid motion keeps them).
    std::vector<int> inliers;
    double cost = 0.0;
    for (int i = 0; i < n; ++i) {
      const double d = (r * from[static_cast<size_t>(i)] + t - to[static_cast<size_t>(i)]).norm();
      if (d <= limit) {
        inliers.push_back(i);
        cost += d * d;
      } else {
        // A wrong match costs a fixed amount, so between samples with equally many inliers only
        // the inliers' own residuals decide.
        cost += limit * limit;
      }
    }
    if (inliers.size() > best.size() || (inliers.size() == best.size() && cost < best_cost)) {
      best = inliers;
      best_cost = cost;
    }
  }
  if (best.size() < 3) {
    error = "fewer than 3 markers agree on one rigid motion";
    return false;
  }
  // Refit on the inliers, then take the inliers of the refit once more.
  Eigen::Matrix3d r;
  Eigen::Vector3d t;
  for (int round = 0; round < 2; ++round) {
    if (!RigidUmeyama(from, to, best, r, t)) {
      error = "the rigid fit failed";
      return false;
    }
    std::vector<int> again;
    for (int i = 0; i < n; ++i)
      if ((r * from[static_cast<size_t>(i)] + t - to[static_cast<size_t>(i)]).norm() <= limit) again.push_back(i);
    // On leaving here, r and t are the fit to exactly the matches in best.
    if (again.size() < 3 || again == best) break;
    best = again;
  }
  if (!RigidSpread(from, best, 1e-3)) {
    error = "the markers that agree on one rigid motion lie (nearly) on one line";
    return false;
  }
  double sum = 0.0;
  for (int i : best) sum += (r * from[static_cast<size_t>(i)] + t - to[static_cast<size_t>(i)]).squaredNorm();
  // The output is written only after the last check, so a failed call leaves fit as it was.
  fit.rotation = r;
  fit.translation = t;
  fit.inliers = best;
  fit.rms = std::sqrt(sum / static_cast<double>(best.size()));
  return true;
}

}  // namespace oxl::tools
