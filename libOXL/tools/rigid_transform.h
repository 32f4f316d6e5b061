// Rigid transforms from matched 3D points: RANSAC over 3-point samples and
// Umeyama's least-squares fit without scale.
#pragma once

#include <string>
#include <vector>

#include <Eigen/Geometry>

namespace oxl::tools {

struct RigidFit {
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
  std::vector<int> inliers;  // indices into the matches
  double rms = 0.0;          // residual of the inliers (same unit as the points)
};

// Whether the points `pts[use[i]]` spread in at least two directions: the
// second singular value of the centred points is at least `fraction` of the
// first (false for fewer than 3 points).
bool RigidSpread(const std::vector<Eigen::Vector3d>& pts, const std::vector<int>& use, double fraction);

// The motion that maps `from[i]` onto `to[i]` (to = R from + t), robust to
// wrong matches. `limit`: the residual up to which a match counts as right.
// False with `error` set for fewer than 3 matches, fewer than 3 consistent
// ones, or a near-collinear set.
bool FitRigidRobust(const std::vector<Eigen::Vector3d>& from, const std::vector<Eigen::Vector3d>& to, double limit,
                    RigidFit& fit, std::string& error);

}  // namespace oxl::tools
