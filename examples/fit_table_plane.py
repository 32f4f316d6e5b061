"""Fits the plane of the table under the objects in a 3D capture.

    python examples/fit_table_plane.py [SERIAL]

Captures once with a one-camera unit (the first camera found, or the one with
serial number SERIAL), reads the point map as a numpy array and fits the
table plane: RANSAC on a sample of the valid points, then least squares on
every point within the inlier distance. Prints the plane, its tilt against
the camera axis, the residual, and how far the objects rise above it.
"""
import sys

import numpy as np
import numpy.typing as npt

import PyOXL as oxl

INLIER_MM = 2.0     # a point this close to a candidate plane supports it
ITERATIONS = 300    # RANSAC trials
SAMPLE = 20000      # points RANSAC looks at


def fit_plane_least_squares(points: npt.NDArray[np.float64]) -> tuple[npt.NDArray[np.float64], float]:
    """Unit normal n and offset d of the plane n.p + d = 0 closest to the points."""
    centre = points.mean(axis=0)
    _, _, vt = np.linalg.svd(points - centre, full_matrices=False)
    normal = vt[-1]
    if normal[2] > 0:  # face the camera (which looks along +z)
        normal = -normal
    return normal, -normal @ centre


def fit_plane_ransac(
    points: npt.NDArray[np.float64], rng: np.random.Generator
) -> tuple[npt.NDArray[np.float64], float, npt.NDArray[np.bool_]]:
    """The plane that most sampled points lie near, refined by least squares."""
    sample = points[rng.choice(len(points), size=min(SAMPLE, len(points)), replace=False)]
    best_count, best = -1, None
    for _ in range(ITERATIONS):
        a, b, c = sample[rng.choice(len(sample), size=3, replace=False)]
        normal = np.cross(b - a, c - a)
        norm = np.linalg.norm(normal)
        if norm < 1e-9:
            continue
        normal /= norm
        count = np.count_nonzero(np.abs((sample - a) @ normal) < INLIER_MM)
        if count > best_count:
            best_count, best = count, (normal, -normal @ a)
    if best is None:
        raise SystemExit("No plane found: the points are degenerate")
    normal, d = best
    inliers = np.abs(points @ normal + d) < INLIER_MM
    for _ in range(2):  # refine, then take the refined plane's inliers once more
        normal, d = fit_plane_least_squares(points[inliers])
        inliers = np.abs(points @ normal + d) < INLIER_MM
    return normal, d, inliers


def capture_points(serial: str | None) -> npt.NDArray[np.float64]:
    if serial:
        device = oxl.SystemFindDevice(serial)
        reason = oxl.GetLastErrorMessage()  # before another call replaces it
        if not device.IsValid():
            raise SystemExit(f"No camera {serial}: {reason}")
    else:
        result, devices = oxl.SystemListDevices(oxl.SystemListDeviceTypeEnum.All)
        if result != 0 or not devices:
            raise SystemExit(f"No camera found: {oxl.GetLastErrorMessage()}")
        device = devices[0]
    x1 = oxl.X1.Create(device)
    try:
        if not x1.Open():
            raise SystemExit(f"Open failed: {oxl.GetLastErrorMessage()}")
        try:
            if not x1.Capture(oxl.X1_CaptureOptions()):
                raise SystemExit(f"Capture failed: {oxl.GetLastErrorMessage()}")
            points = x1.GetPointMap()
            xyz = np.array(points, copy=True)  # our own copy: the unit reuses its memory
        finally:
            x1.Close()
    finally:
        oxl.X1.Destroy(x1)
    return xyz


def main(serial: str | None = None) -> None:
    if not oxl.SystemInit():
        raise SystemExit(f"SystemInit failed: {oxl.GetLastErrorMessage()}")
    try:
        xyz = capture_points(serial)
    finally:
        oxl.SystemShutdown()

    valid = np.isfinite(xyz).all(axis=2)
    points = xyz[valid]
    if len(points) < 3:
        raise SystemExit("Too few valid points to fit a plane")
    normal, d, inliers = fit_plane_ransac(points, np.random.default_rng(0))

    residual = points[inliers] @ normal + d
    height = points[~inliers] @ normal + d  # above the table: towards the camera (the normal faces it)
    tilt = np.degrees(np.arccos(min(1.0, abs(normal[2]))))
    print(f"Points: {len(points)} valid of {valid.size}")
    print(f"Table plane: {normal[0]:+.4f} x {normal[1]:+.4f} y {normal[2]:+.4f} z {d:+.2f} = 0 (mm)")
    print(f"Distance from the camera: {abs(d):.1f} mm, tilt against the camera axis: {tilt:.1f} degrees")
    print(f"Inliers: {np.count_nonzero(inliers)} ({100.0 * inliers.mean():.1f} %), "
          f"RMS residual {np.sqrt(np.mean(residual ** 2)):.3f} mm, largest {np.abs(residual).max():.3f} mm")
    above = height[height > INLIER_MM]
    if len(above):
        print(f"Objects: {len(above)} points above the table, up to {above.max():.1f} mm high")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else None)
