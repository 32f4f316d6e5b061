"""Quick start: find the cameras, print what each can do, capture one 3D frame
with a one-camera unit and save what it saw.

    python examples/quickstart.py [OUTPUT_FOLDER]

Writes capture.ply (coloured points), capture.png (the 2D image) and
capture_depth.png (the depth, colour-mapped) into OUTPUT_FOLDER (default:
the current folder).
"""
import os
import sys
import time
from typing import NoReturn

import numpy as np
import numpy.typing as npt

import PyOXL as oxl

CAPTURES = 3  # frames timed for the "time per capture" figure, after the first

# Colour map anchors from near (blue) to far (red), as BGR.
_ANCHORS_BGR = np.array([
    [128, 0, 0], [255, 96, 0], [255, 255, 0], [0, 255, 0], [0, 255, 255], [0, 96, 255], [0, 0, 160],
], dtype=np.float64)


def colour_map(depth: npt.NDArray[np.float64]) -> npt.NDArray[np.uint8]:
    """BGR picture of a depth map: near blue to far red, black where invalid."""
    picture = np.zeros(depth.shape + (3,), dtype=np.uint8)
    valid = np.isfinite(depth)
    if not valid.any():
        return picture
    near, far = np.percentile(depth[valid], [1, 99])
    t = np.clip((depth[valid] - near) / max(far - near, 1e-9), 0.0, 1.0) * (len(_ANCHORS_BGR) - 1)
    low = np.minimum(t.astype(int), len(_ANCHORS_BGR) - 2)
    frac = (t - low)[:, None]
    picture[valid] = np.round(_ANCHORS_BGR[low] * (1 - frac) + _ANCHORS_BGR[low + 1] * frac).astype(np.uint8)
    return picture


def save_depth_picture(depth: npt.NDArray[np.float64], path: str) -> bool:
    """Colour-maps the depth into a library image and has the library save it."""
    height, width = depth.shape
    picture = oxl.ImageCreate(oxl.BGR8, oxl.Size(width, height))
    try:
        np.asarray(picture)[...] = colour_map(depth)  # writes the library's pixels in place
        return picture.SaveImage(path)
    finally:
        oxl.ImageDestroy(picture)


def flag_names(value: int, flags: dict[str, int]) -> str:
    """The names of the flags set in a bit field, e.g. "Red, Green"; "none" for 0."""
    names = [name for name, bit in flags.items() if value & bit]
    return ", ".join(names) if names else "none"


# The single-bit members of the enumerations that DeviceInfo uses as bit fields.
CAMERAS = {"left": int(oxl.CameraID_0), "right": int(oxl.CameraID_1), "extra": int(oxl.CameraID_2),
           "camera 3": int(oxl.CameraID_3)}
COLOURS = {name.removeprefix("ProjectorColor_"): int(member)
           for name, member in oxl.ProjectorColor.__members__.items() if int(member)}
MODES = {name.removeprefix("CaptureMode_"): int(member) for name, member in oxl.CaptureMode.__members__.items()}


def describe(info: oxl.DeviceInfo) -> str:
    """One device's DeviceInfo as a few readable lines, bit fields decoded by name."""
    units = [name for name, ok in (("X1", info.support_x1), ("X2", info.support_x2)) if ok]
    return (f"Found {info.name}: serial {info.sn}, {info.type.name.removeprefix('PortType_')} at {info.port}, "
            f"made {info.factroydate}, board {info.boardmodel}\n"
            f"  cameras: {flag_names(int(info.cameraid), CAMERAS)}; units: {', '.join(units)}\n"
            f"  projector colours: {flag_names(int(info.support_color), COLOURS)}\n"
            f"  capture modes: {flag_names(int(info.support_capture_mode), MODES)}\n"
            f"  working distance {info.workingdist_near_mm} to {info.workingdist_far_mm} mm, "
            f"protective cover: {'yes' if info.support_protective_cover else 'no'}, "
            f"extra camera: {'yes' if info.support_extra else 'no'}")


def fail(what: str) -> NoReturn:
    raise SystemExit(f"{what} failed: {oxl.GetLastErrorMessage()} (error {oxl.GetLastError()})")


def capture_and_save(x1: oxl.X1, out_dir: str) -> None:
    opts = oxl.X1_CaptureOptions()
    opts.exposure_time_3d = 11
    opts.capture_mode = oxl.CaptureMode_Normal
    opts.enable_2d_in_capture = True  # the 2D image comes with the 3D capture

    # A unit's first capture also traces the scene's geometry; later ones reuse it.
    start = time.perf_counter()
    if not x1.Capture(opts):
        fail("Capture")
    first_capture = time.perf_counter() - start
    start = time.perf_counter()
    for _ in range(CAPTURES):
        if not x1.Capture(opts):
            fail("Capture")
    per_capture = (time.perf_counter() - start) / CAPTURES

    image, points, depth = x1.GetImage(), x1.GetPointMap(), x1.GetDepthMap()
    if not (image.IsValid() and points.IsValid() and depth.IsValid()):
        fail("Reading the capture")
    xyz = np.asarray(points)  # height x width x 3, millimetres, NaN where nothing was seen
    z = np.asarray(depth)
    valid = np.isfinite(xyz).all(axis=2)
    size = points.GetSize()
    print(f"Point map: {size.width} x {size.height}, {valid.sum()} valid points "
          f"({100.0 * valid.mean():.1f} %)")
    if valid.any():
        print(f"Depth: {np.nanmin(z):.1f} to {np.nanmax(z):.1f} mm (median {np.nanmedian(z):.1f} mm)")
    print(f"Time per capture: {per_capture * 1000:.1f} ms (the first, which traces the scene: "
          f"{first_capture * 1000:.1f} ms)")

    paths = {name: os.path.join(out_dir, name) for name in ("capture.ply", "capture.png", "capture_depth.png")}
    if not points.SaveWithImage(paths["capture.ply"], image):
        fail("Saving the point cloud")
    if not image.SaveImage(paths["capture.png"]):
        fail("Saving the image")
    if not save_depth_picture(z, paths["capture_depth.png"]):
        fail("Saving the depth picture")
    for path in paths.values():
        print(f"Wrote {os.path.abspath(path)}")


def main(out_dir: str) -> None:
    os.makedirs(out_dir, exist_ok=True)
    if not oxl.SystemInit():
        fail("SystemInit")
    try:
        result, devices = oxl.SystemListDevices(oxl.SystemListDeviceTypeEnum.All)
        if result != 0 or not devices:
            fail("Finding a camera")
        for device in devices:
            ok, info = device.GetDeviceInfo()
            if ok:
                print(describe(info))

        x1 = oxl.X1.Create(devices[0], oxl.CameraID_Left)
        if not x1.IsValid():
            fail("X1.Create")
        try:
            if not x1.Open():
                fail("Open")
            try:
                capture_and_save(x1, out_dir)
            finally:
                x1.Close()
        finally:
            oxl.X1.Destroy(x1)
    finally:
        oxl.SystemShutdown()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.curdir)
