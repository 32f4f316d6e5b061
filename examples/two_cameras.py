"""Two cameras: one 3D capture with a two-camera unit, both images side by
side with the correspondence between them, and the point cloud.

    python examples/two_cameras.py [OUTPUT_FOLDER] [--frame left|right] [--serial SERIAL]

Captures with the first device that can run as a two-camera unit (or the one
with serial number SERIAL) and writes into OUTPUT_FOLDER (default: the
current folder):
  - two_cameras.png: the left and the right image side by side, with lines
    joining a sample of left pixels to the right pixels that see the same
    surface point (the correspondence map);
  - two_cameras.ply: the point cloud coloured by the left image, in the
    left or the right camera's frame (--frame; millimetres).
Prints the baseline and the shift between the two views.
"""
import argparse
import os
from typing import NoReturn, Optional, Tuple

import numpy as np
import numpy.typing as npt

import PyOXL as oxl

LINES = 40  # correspondence lines drawn


def fail(what: str) -> NoReturn:
    raise SystemExit(f"{what} failed: {oxl.GetLastErrorMessage()} (error {oxl.GetLastError()})")


def find_two_camera_device(serial: Optional[str]) -> oxl.Device:
    if serial:
        device = oxl.SystemFindDevice(serial)
        if not device.IsValid():
            fail(f"Finding {serial}")
        return device
    result, devices = oxl.SystemListDevices(oxl.SystemListDeviceTypeEnum.All)
    if result != 0:
        fail("Listing the devices")
    for device in devices:
        ok, info = device.GetDeviceInfo()
        if ok and info.support_x2:
            print(f"Using {info.name} ({info.sn})")
            return device
    raise SystemExit("No device can run as a two-camera unit")


def as_bgr(pixels: npt.NDArray[np.uint8]) -> npt.NDArray[np.uint8]:
    """An image's pixels as height x width x 3 (BGR)."""
    return np.repeat(pixels[..., None], 3, axis=2) if pixels.ndim == 2 else pixels[..., :3]


def draw_line(canvas: npt.NDArray[np.uint8], start: Tuple[float, float], end: Tuple[float, float],
              colour: npt.NDArray[np.uint8]) -> None:
    """A straight line of single pixels from start to end ((x, y) pairs)."""
    steps = int(max(abs(end[0] - start[0]), abs(end[1] - start[1]))) + 1
    xs = np.rint(np.linspace(start[0], end[0], steps)).astype(int)
    ys = np.rint(np.linspace(start[1], end[1], steps)).astype(int)
    keep = (xs >= 0) & (ys >= 0) & (xs < canvas.shape[1]) & (ys < canvas.shape[0])
    canvas[ys[keep], xs[keep]] = colour


def side_by_side(left: npt.NDArray[np.uint8], right: npt.NDArray[np.uint8],
                 correspondence: npt.NDArray[np.float64], path: str) -> bool:
    """Both images in one picture with a sample of correspondences drawn; the
    library saves it."""
    height, width = left.shape[:2]
    picture = oxl.ImageCreate(oxl.BGR8, oxl.Size(2 * width, height))
    try:
        canvas = np.asarray(picture)  # the library's pixels, written in place
        canvas[:, :width] = as_bgr(left)
        canvas[:, width:] = as_bgr(right)
        rows, cols = np.nonzero(np.isfinite(correspondence).all(axis=2))
        rng = np.random.default_rng(7)
        for i in rng.choice(len(rows), size=min(LINES, len(rows)), replace=False):
            u_right, v_right = correspondence[rows[i], cols[i]]
            colour = rng.integers(64, 256, size=3, dtype=np.uint8)
            draw_line(canvas, (cols[i], rows[i]), (width + u_right, v_right), colour)
        return picture.SaveImage(path)
    finally:
        oxl.ImageDestroy(picture)


def capture_and_save(x2: oxl.X2, frame: str, out_dir: str) -> None:
    opts = oxl.X2_CaptureOptions()
    opts.transform_to_camera = oxl.CameraID_Right if frame == "right" else oxl.CameraID_Left
    opts.correspond2d = True  # ask for the correspondence map
    if not x2.Capture(opts):
        fail("Capture")
    left, right = x2.GetImage(oxl.CameraID_Left), x2.GetImage(oxl.CameraID_Right)
    points, correspondence = x2.GetPointMap(), x2.GetCorrespondMap()
    if not all(result.IsValid() for result in (left, right, points, correspondence)):
        fail("Reading the capture")

    xyz = np.asarray(points)  # millimetres, in the chosen camera's frame
    corr = np.asarray(correspondence)  # right (u, v) for each left pixel, NaN where none
    valid = np.isfinite(xyz).all(axis=2)
    print(f"{valid.sum()} valid points in the {frame} camera's frame")
    ok, matrix = x2.GetExtrinsicMatrix(oxl.CameraID_Right)  # left camera frame -> right camera frame
    if ok:
        print(f"Baseline: {np.linalg.norm(np.reshape(matrix, (4, 4))[:3, 3]):.1f} mm")
    matched = np.isfinite(corr).all(axis=2)
    if matched.any():
        shift = corr[..., 0][matched] - np.nonzero(matched)[1]
        print(f"Shift between the views: {np.median(shift):.1f} px (from {shift.min():.1f} to {shift.max():.1f})")

    paths = {"picture": os.path.join(out_dir, "two_cameras.png"), "cloud": os.path.join(out_dir, "two_cameras.ply")}
    if not side_by_side(np.asarray(left), np.asarray(right), corr, paths["picture"]):
        fail("Saving the picture")
    if not points.SaveWithImage(paths["cloud"], left):
        fail("Saving the point cloud")
    for path in paths.values():
        print(f"Wrote {os.path.abspath(path)}")


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n")[0])
    parser.add_argument("out_dir", nargs="?", default=os.curdir)
    parser.add_argument("--frame", choices=("left", "right"), default="left")
    parser.add_argument("--serial")
    args = parser.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)
    if not oxl.SystemInit():
        fail("SystemInit")
    try:
        x2 = oxl.X2.Create(find_two_camera_device(args.serial))
        if not x2.IsValid():
            fail("X2.Create")
        try:
            if not x2.Open():
                fail("Open")
            try:
                x2.OpenProtectiveCover()  # where the unit has one; fails harmlessly otherwise
                capture_and_save(x2, args.frame, args.out_dir)
            finally:
                x2.Close()
        finally:
            oxl.X2.Destroy(x2)
    finally:
        oxl.SystemShutdown()


if __name__ == "__main__":
    main()
