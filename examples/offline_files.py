"""Offline files: a capture written as PLY, PCD, TIFF and PNG, read back by
independent readers and compared with the arrays the capture gave.

    python examples/offline_files.py OUTPUT_FOLDER

Writes into OUTPUT_FOLDER, all by the library:

- cloud.ply    PointMap.SaveWithImage: binary PLY, millimetres, valid points
               only, coloured, each with its pixel index (read with plyfile)
- cloud.pcd    PointMap.Save: binary PCD, organised (width x height, NaN for
               invalid points), here in metres (read with pypcd4)
- depth.tiff   DepthMap.SaveDepthMap(path, False): 32-bit float TIFF, mm, NaN
               where invalid (read with tifffile)
- depth.png    DepthMap.SaveDepthMap(path, True): 16-bit greyscale PNG of whole
               millimetres, 0 where invalid (read with Pillow and with OpenCV)
- image.png    Image.SaveImage: the 2D image (read with OpenCV)

and loads cloud.pcd back into the library (PointMap.CreateFromFile). Each
check prints the largest difference; the example fails if one is larger
than the file's precision.

Needs plyfile, pypcd4, tifffile, Pillow and opencv-python.
"""
import argparse
import os

import cv2
import numpy as np
import numpy.typing as npt
import plyfile  # type: ignore[import-untyped]  # (plyfile ships no type information)
import tifffile
from PIL import Image as PILImage
from pypcd4.pypcd4 import PointCloud

import PyOXL as oxl

FloatArray = npt.NDArray[np.float64]


def fail(what: str) -> SystemExit:
    return SystemExit(f"{what} failed: {oxl.GetLastErrorMessage()} (error {oxl.GetLastError()})")


def check(what: str, difference: float, tolerance: float) -> None:
    print(f"  {what}: largest difference {difference:.3g} (allowed {tolerance:g})")
    if not difference <= tolerance:
        raise SystemExit(f"{what}: the file does not hold what was written")


def write_files(x1: oxl.X1, out: str) -> tuple[FloatArray, FloatArray, npt.NDArray[np.uint8]]:
    """Captures, has the library write the files, returns copies of points, depth and image."""
    if not x1.Capture(oxl.X1_CaptureOptions()):
        raise fail("Capture")
    points, depth, image = x1.GetPointMap(), x1.GetDepthMap(), x1.GetImage()
    written = [
        points.SaveWithImage(os.path.join(out, "cloud.ply"), image),  # millimetres, binary
        points.Save(os.path.join(out, "cloud.pcd"), oxl.PointMapUnitEnum.Meter),
        depth.SaveDepthMap(os.path.join(out, "depth.tiff"), False),
        depth.SaveDepthMap(os.path.join(out, "depth.png"), True),
        image.SaveImage(os.path.join(out, "image.png")),
    ]
    if not all(written):
        raise fail("Writing the files")
    return np.array(points), np.array(depth), np.array(image)


def read_back(out: str, xyz: FloatArray, depth: FloatArray, image: npt.NDArray[np.uint8]) -> None:
    height, width = depth.shape
    valid = np.isfinite(xyz).all(axis=2)

    print("cloud.ply (plyfile):")
    vertex = plyfile.PlyData.read(os.path.join(out, "cloud.ply"))["vertex"]
    index = np.asarray(vertex["pixel_index"], dtype=np.int64)
    file_xyz = np.stack([vertex["x"], vertex["y"], vertex["z"]], axis=1).astype(np.float64)
    check("points (float32 in mm)", float(np.abs(file_xyz - xyz.reshape(-1, 3)[index]).max()), 1e-3)
    check("point count", abs(len(index) - int(valid.sum())), 0)

    print("cloud.pcd (pypcd4):")
    cloud = PointCloud.from_path(os.path.join(out, "cloud.pcd"))
    pcd_xyz = cloud.numpy(("x", "y", "z")).astype(np.float64).reshape(height, width, 3) * 1000.0
    check("points (float32 in m)", float(np.nanmax(np.abs(pcd_xyz - xyz))), 1e-3)
    check("invalid points as NaN", float(np.count_nonzero(np.isfinite(pcd_xyz).all(axis=2) != valid)), 0)

    print("depth.tiff (tifffile):")
    tiff = tifffile.imread(os.path.join(out, "depth.tiff")).astype(np.float64)
    check("depth (float32 in mm)", float(np.nanmax(np.abs(tiff - depth))), 1e-3)

    print("depth.png (Pillow, OpenCV):")
    with PILImage.open(os.path.join(out, "depth.png")) as picture:
        png = np.array(picture, dtype=np.float64)
    png_cv = cv2.imread(os.path.join(out, "depth.png"), cv2.IMREAD_UNCHANGED)
    check("Pillow against OpenCV", float(np.abs(png - png_cv).max()), 0)
    known = np.isfinite(depth)
    check("depth (whole mm)", float(np.abs(png[known] - depth[known]).max()), 0.5)
    check("invalid depth as 0", float(np.abs(png[~known]).max()) if (~known).any() else 0.0, 0)

    print("image.png (OpenCV):")
    picture_cv = cv2.imread(os.path.join(out, "image.png"), cv2.IMREAD_UNCHANGED)
    check("pixels", float(np.abs(picture_cv.astype(np.int16) - image.astype(np.int16)).max()), 0)


def load_in_library(out: str, xyz: FloatArray) -> None:
    print("cloud.pcd (PointMap.CreateFromFile):")
    height, width = xyz.shape[:2]
    loaded = oxl.PointMap.CreateFromFile(os.path.join(out, "cloud.pcd"), oxl.Size(width, height),
                                         oxl.PointMapUnitEnum.Meter)
    if not loaded.IsValid():
        raise fail("PointMap.CreateFromFile")
    try:
        check("points (mm)", float(np.nanmax(np.abs(np.asarray(loaded) - xyz))), 1e-3)
    finally:
        oxl.PointMap.Destroy(loaded)  # a map made by CreateFromFile is ours to free


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", help="folder for the files")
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
            xyz, depth, image = write_files(x1, args.output)
        finally:
            x1.Close()
            oxl.X1.Destroy(x1)
        read_back(args.output, xyz, depth, image)
        load_in_library(args.output, xyz)
    finally:
        oxl.SystemShutdown()
    print(f"All files in {os.path.abspath(args.output)} read back as written")


if __name__ == "__main__":
    main()
