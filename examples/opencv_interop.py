"""OpenCV interop: project the point map with the camera's own intrinsics and
distortion, and undistort its image.

    python examples/opencv_interop.py OUTPUT_FOLDER

The point map of a one-camera unit is in the camera's frame (x right, y down,
z along the optical axis, millimetres) when transform_to_camera is on (the
default). X1.GetIntrinsicParameters gives the 3x3 camera matrix (row-major)
and the five distortion coefficients k1, k2, p1, p2, k3 in OpenCV's order,
so cv2.projectPoints with a zero pose maps every valid point back onto its
own pixel. The example prints that reprojection error, then writes into
OUTPUT_FOLDER:

- overlay.png      the 2D image with one point of every 16 x 16 pixels drawn
                   where it projects, coloured by depth (near red, far blue)
- undistorted.png  the 2D image through cv2.undistort

Needs opencv-python.
"""
import argparse
import os

import cv2
import numpy as np
import numpy.typing as npt

import PyOXL as oxl


def fail(what: str) -> SystemExit:
    return SystemExit(f"{what} failed: {oxl.GetLastErrorMessage()} (error {oxl.GetLastError()})")


def capture(
    x1: oxl.X1,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.uint8], npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Points (mm), image (BGR), camera matrix (3x3) and distortion (5), all copies."""
    options = oxl.X1_CaptureOptions()
    options.transform_to_camera = True  # the default: points in the camera's frame
    if not x1.Capture(options):
        raise fail("Capture")
    ok, matrix, distortion = x1.GetIntrinsicParameters()
    if not ok:
        raise fail("GetIntrinsicParameters")
    points = np.array(x1.GetPointMap())
    image = np.array(x1.GetImage())
    if image.ndim == 2:  # Mono8 cameras
        image = cv2.cvtColor(image, cv2.COLOR_GRAY2BGR)
    return points, image, np.array(matrix).reshape(3, 3), np.array(distortion)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", help="folder for overlay.png and undistorted.png")
    args = parser.parse_args()
    os.makedirs(args.output, exist_ok=True)
    if not oxl.SystemInit():
        raise fail("SystemInit")
    try:
        result, devices = oxl.SystemListDevices(oxl.SystemListDeviceTypeEnum.All)
        if result != 0 or not devices:
            raise fail("Finding a camera")
        x1 = oxl.X1.Create(devices[0])
        if not x1.Open():
            raise fail("Open")
        try:
            points, image, camera_matrix, distortion = capture(x1)
        finally:
            x1.Close()
            oxl.X1.Destroy(x1)
    finally:
        oxl.SystemShutdown()

    print("Camera matrix:\n" + np.array2string(camera_matrix, precision=2, suppress_small=True))
    print("Distortion k1 k2 p1 p2 k3: " + np.array2string(distortion, precision=5))

    valid = np.isfinite(points).all(axis=2)
    rows, cols = np.nonzero(valid)
    xyz = points[valid]
    projected, _ = cv2.projectPoints(xyz, np.zeros(3), np.zeros(3), camera_matrix, distortion)
    pixels = projected.reshape(-1, 2)
    error = np.hypot(pixels[:, 0] - cols, pixels[:, 1] - rows)
    print(f"Reprojection of {len(xyz)} valid points onto their own pixels: "
          f"RMS {np.sqrt(np.mean(error ** 2)):.4f} px, largest {error.max():.4f} px")

    overlay = image.copy()
    z = xyz[:, 2]
    near, far = np.percentile(z, [2, 98])
    shade = np.clip((z - near) / max(far - near, 1e-9), 0.0, 1.0)
    grid = (rows % 16 == 0) & (cols % 16 == 0)  # one point in 16 x 16 pixels
    for (u, v), t in zip(pixels[grid], shade[grid]):
        colour = (int(255 * t), 64, int(255 * (1.0 - t)))  # BGR: near red, far blue
        cv2.circle(overlay, (int(round(u)), int(round(v))), 2, colour, -1)
    undistorted = cv2.undistort(image, camera_matrix, distortion)
    for name, picture in (("overlay.png", overlay), ("undistorted.png", undistorted)):
        path = os.path.join(args.output, name)
        if not cv2.imwrite(path, picture):
            raise SystemExit(f"Could not write {path}")
        print(f"Wrote {os.path.abspath(path)}")


if __name__ == "__main__":
    main()
