"""Coded circle markers: capture a marker board with both cameras of a
two-camera unit, find the markers, draw them, and work out the transform
between the two cameras from the markers alone.

    python examples/markers.py [OUTPUT_FOLDER]

Writes markers.png (the left camera's image with each marker's centre and
code drawn on it) into OUTPUT_FOLDER (default: the current folder), and
prints the transform next to the unit's calibration. The library is started
with a virtual GigE unit that looks at the built-in marker board (a device
file written to a temporary folder).
"""
import json
import os
import sys
import tempfile
from typing import List, NoReturn, Tuple

import numpy as np
import numpy.typing as npt

import PyOXL as oxl

# 5 x 7 pixel glyphs of the digits, one string per row, for drawing codes.
_DIGITS = {
    "0": ["01110", "10001", "10011", "10101", "11001", "10001", "01110"],
    "1": ["00100", "01100", "00100", "00100", "00100", "00100", "01110"],
    "2": ["01110", "10001", "00001", "00010", "00100", "01000", "11111"],
    "3": ["11110", "00001", "00001", "01110", "00001", "00001", "11110"],
    "4": ["00010", "00110", "01010", "10010", "11111", "00010", "00010"],
    "5": ["11111", "10000", "11110", "00001", "00001", "10001", "01110"],
    "6": ["00110", "01000", "10000", "11110", "10001", "10001", "01110"],
    "7": ["11111", "00001", "00010", "00100", "01000", "01000", "01000"],
    "8": ["01110", "10001", "10001", "01110", "10001", "10001", "01110"],
    "9": ["01110", "10001", "10001", "01111", "00001", "00010", "01100"],
}


def draw_text(picture: npt.NDArray[np.uint8], text: str, x: int, y: int, colour: Tuple[int, int, int],
              scale: int = 3) -> None:
    """Draws digits with their top-left corner at (x, y), clipped to the picture."""
    for k, ch in enumerate(text):
        for row, bits in enumerate(_DIGITS[ch]):
            for col, bit in enumerate(bits):
                if bit == "1":
                    y0, x0 = y + row * scale, x + (k * 6 + col) * scale
                    picture[max(y0, 0):max(y0 + scale, 0), max(x0, 0):max(x0 + scale, 0)] = colour


def draw_markers(grey: npt.NDArray[np.uint8], markers: List[oxl.CodedCircleMarker]) -> npt.NDArray[np.uint8]:
    """BGR picture of a grey image with a cross on each centre and its code beside it."""
    picture = np.repeat(grey[:, :, None], 3, axis=2)
    for m in markers:
        u, v = int(round(m.x)), int(round(m.y))
        picture[max(v - 12, 0):v + 13, u - 1:u + 2] = (0, 0, 255)
        picture[v - 1:v + 2, max(u - 12, 0):u + 13] = (0, 0, 255)
        draw_text(picture, str(m.code), u + 16, v + 16, (0, 200, 255))
    return picture


def fail(what: str) -> NoReturn:
    raise SystemExit(f"{what} failed: {oxl.GetLastErrorMessage()} (error {oxl.GetLastError()})")


def capture(device: oxl.Device, camera: oxl.CameraID) -> oxl.X1:
    """An open X1 on one camera of the unit after a 3D capture with its 2D image."""
    unit = oxl.X1.Create(device, camera)
    if not unit.Open():
        fail("Open")
    opts = oxl.X1_CaptureOptions()
    opts.enable_2d_in_capture = True
    if not unit.Capture(opts):
        fail("Capture")
    return unit


def main(out_dir: str) -> None:
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        device_file = os.path.join(tmp, "devices.json")
        with open(device_file, "w") as f:
            json.dump({"devices": [{"serial": "MARKERS-G", "name": "Marker GigE", "port_type": "GigE",
                                    "cameras": 2, "scene": "markers"}]}, f)
        os.environ["OXL_DEVICE_FILE"] = device_file
        if not oxl.SystemInit():
            fail("SystemInit")
    try:
        device = oxl.SystemFindDevice("MARKERS-G")
        left, right = capture(device, oxl.CameraID_Left), capture(device, oxl.CameraID_Right)
        try:
            marker_type = oxl.CodedCircleMarkerType()  # N 12, ratios 2 and 3: the board's markers
            image = left.GetImage()
            markers = oxl.DetectCodedCircleMarker(image, marker_type)
            print(f"{len(markers)} markers in the left image:")
            for m in markers:
                print(f"  code {m.code:5d} at ({m.x:8.3f}, {m.y:8.3f})")
            picture = oxl.ImageCreate(oxl.BGR8, image.GetSize())
            try:
                np.asarray(picture)[...] = draw_markers(np.asarray(image), markers)
                path = os.path.join(out_dir, "markers.png")
                if not picture.SaveImage(path):
                    fail("SaveImage")
                print(f"wrote {path}")
            finally:
                oxl.ImageDestroy(picture)

            result, r, t = oxl.GetTwoCameraTransformByCodedCircleMarker(
                left.GetPointMap(), image, right.GetPointMap(), right.GetImage(), marker_type)
            if result <= 0:
                fail("GetTwoCameraTransformByCodedCircleMarker")
            # The calibration: each camera's pose from the projector, so right from left.
            ok_l, e_l = left.GetExtrinsicMatrix()
            ok_r, e_r = right.GetExtrinsicMatrix()
            if not (ok_l and ok_r):
                fail("GetExtrinsicMatrix")
            truth = np.array(e_r, dtype=np.float64).reshape(4, 4) @ np.linalg.inv(np.array(e_l).reshape(4, 4))
            angle = np.degrees(np.arccos(np.clip((np.trace(r.T @ truth[:3, :3]) - 1.0) / 2.0, -1.0, 1.0)))
            np.set_printoptions(precision=5, suppress=True)
            print(f"transform from {result} markers (right camera from left camera):")
            print(f"  rotation\n{r}\n  translation (mm) {t}")
            print(f"calibration: translation (mm) {truth[:3, 3]}")
            print(f"difference: rotation {angle:.4f} deg, translation {np.linalg.norm(t - truth[:3, 3]):.4f} mm")
        finally:
            for unit in (left, right):
                unit.Close()
                oxl.X1.Destroy(unit)
    finally:
        oxl.SystemShutdown()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
