"""From a capture to a coloured Open3D point cloud, with a plane fit.

    python examples/to_open3d.py OUTPUT_FOLDER [--show]

Captures once with a one-camera unit of the first device (the built-in
virtual device when no camera is attached), turns the point map into an
Open3D point cloud (millimetres to metres, invalid points dropped, each point
coloured by its pixel of the 2D image), thins it with a 5 mm voxel grid and
fits the table plane with RANSAC. Writes cloud.ply (all valid points,
coloured) and table.ply (the plane's inliers) into OUTPUT_FOLDER; --show
opens a viewer with the objects in colour and the table in grey.

Needs the optional package open3d (pip install open3d).
"""
import argparse
import os
import pathlib

import numpy as np
import numpy.typing as npt
import open3d as o3d

import PyOXL as oxl


def fail(what: str) -> SystemExit:
    return SystemExit(f"{what} failed: {oxl.GetLastErrorMessage()} (error {oxl.GetLastError()})")


def capture() -> tuple[npt.NDArray[np.float64], npt.NDArray[np.uint8]]:
    """Points (H x W x 3, mm, NaN where invalid) and the image as RGB (H x W x 3), both copies."""
    result, devices = oxl.SystemListDevices(oxl.SystemListDeviceTypeEnum.All)
    if result != 0 or not devices:
        raise fail("Finding a camera")
    x1 = oxl.X1.Create(devices[0], oxl.CameraID_Left)
    if not x1.Open():
        raise fail("Open")
    try:
        options = oxl.X1_CaptureOptions()
        options.enable_2d_in_capture = True  # the image of the same moment, for the colours
        if not x1.Capture(options):
            raise fail("Capture")
        # np.array copies: the views read the unit's memory, which the next
        # capture overwrites and X1.Destroy frees.
        points = np.array(x1.GetPointMap(), dtype=np.float64)
        image = x1.GetImage()
        pixels = np.array(image, dtype=np.uint8)
        if image.GetType() == oxl.Mono8:
            rgb = np.repeat(pixels[:, :, None], 3, axis=2)  # grey cameras: grey colours
        elif image.GetType() == oxl.BGR8:
            rgb = pixels[:, :, ::-1].copy()
        else:
            rgb = pixels
        return points, rgb
    finally:
        x1.Close()
        oxl.X1.Destroy(x1)


def to_point_cloud(points_mm: npt.NDArray[np.float64], rgb: npt.NDArray[np.uint8]) -> o3d.geometry.PointCloud:
    """Valid points only, in metres, coloured 0..1."""
    valid = np.isfinite(points_mm).all(axis=2)
    cloud = o3d.geometry.PointCloud()
    cloud.points = o3d.utility.Vector3dVector(points_mm[valid] / 1000.0)
    cloud.colors = o3d.utility.Vector3dVector(rgb[valid].astype(np.float64) / 255.0)
    return cloud


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", help="folder for cloud.ply and table.ply")
    parser.add_argument("--show", action="store_true", help="open a viewer window")
    args = parser.parse_args()
    os.makedirs(args.output, exist_ok=True)

    if not oxl.SystemInit():
        raise fail("SystemInit")
    try:
        points, rgb = capture()
    finally:
        oxl.SystemShutdown()

    cloud = to_point_cloud(points, rgb)
    print(f"Point cloud: {len(cloud.points)} valid points of {points.shape[0] * points.shape[1]}")
    thin = cloud.voxel_down_sample(voxel_size=0.005)  # 5 mm
    print(f"Voxel grid 5 mm: {len(thin.points)} points")
    plane, inliers = thin.segment_plane(distance_threshold=0.003, ransac_n=3, num_iterations=500)
    a, b, c, d = plane
    print(f"Table plane: {a:+.4f} x {b:+.4f} y {c:+.4f} z {d:+.4f} = 0 (metres), "
          f"{len(inliers)} inliers of {len(thin.points)}, {abs(d) * 1000.0:.1f} mm from the camera")

    table = thin.select_by_index(inliers)
    objects = thin.select_by_index(inliers, invert=True)
    for name, geometry in (("cloud.ply", cloud), ("table.ply", table)):
        path = pathlib.Path(args.output, name).absolute()
        if not o3d.io.write_point_cloud(path, geometry):
            raise SystemExit(f"Could not write {path}")
        print(f"Wrote {path}")
    if args.show:
        table.paint_uniform_color([0.6, 0.6, 0.6])
        o3d.visualization.draw_geometries([objects, table])


if __name__ == "__main__":
    main()
