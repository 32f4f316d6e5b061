"""Record and replay: captures recorded to files, then played back by a replay
device, so that a pipeline can be regression-tested on recorded data.

    python examples/record_and_replay.py OUTPUT_FOLDER [--captures N]

1. Records N captures (default 3) of a small virtual device into
   OUTPUT_FOLDER/recordings: capture_000.ply (binary PLY, millimetres, with
   its grid size) and capture_000.png (the 2D image), and so on.
2. Writes OUTPUT_FOLDER/replay_devices.json, a device file with one device
   whose "replay" key names that folder.
3. Restarts the library on that device file and captures N + 1 times: the
   replay device serves the recordings in the order of their file names and
   starts again after the last; each replayed point map and image must equal
   the recorded one.

Any folder of point-map files (PLY or PCD) with same-named images can be
replayed in this way, for example the output folder of quickstart.py. The
format of the "replay" key is described in docs/virtual-devices.md.
"""
import argparse
import json
import os
from collections.abc import Mapping
from typing import NoReturn

import numpy as np
import numpy.typing as npt

import PyOXL as oxl

Points = npt.NDArray[np.float64]
Pixels = npt.NDArray[np.uint8]

# The device the recordings are made with: small, so the example runs quickly.
RECORDER: dict[str, object] = {"serial": "REC-01", "name": "Recorder", "port_type": "USB",
            "resolution": {"width": 320, "height": 256}, "scene": "default"}


def fail(what: str) -> NoReturn:
    raise SystemExit(f"{what} failed: {oxl.GetLastErrorMessage()} (error {oxl.GetLastError()})")


def write_device_file(path: str, device: Mapping[str, object]) -> None:
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"devices": [device]}, f, indent=2)


def start(device_file: str) -> oxl.X1:
    """Starts the library on a device file and opens its first device as an X1."""
    os.environ["OXL_DEVICE_FILE"] = device_file  # read by SystemInit
    if not oxl.SystemInit():
        fail("SystemInit")
    result, devices = oxl.SystemListDevices(oxl.SystemListDeviceTypeEnum.All)
    if result != 0 or not devices:
        fail("Finding the device")
    x1 = oxl.X1.Create(devices[0], oxl.CameraID_Left)
    if not x1.IsValid() or not x1.Open():
        fail("Opening the device")
    return x1


def stop(x1: oxl.X1) -> None:
    x1.Close()
    oxl.X1.Destroy(x1)
    oxl.SystemShutdown()


def capture(x1: oxl.X1, exposure_ms: int = 11) -> tuple[oxl.PointMap, oxl.Image]:
    opts = oxl.X1_CaptureOptions()
    opts.exposure_time_3d = opts.exposure_time_2d = exposure_ms
    opts.enable_2d_in_capture = True
    if not x1.Capture(opts):
        fail("Capture")
    points, image = x1.GetPointMap(), x1.GetImage()
    if not (points.IsValid() and image.IsValid()):
        fail("Reading the capture")
    return points, image


def record(out_dir: str, count: int) -> list[tuple[Points, Pixels]]:
    """Records `count` captures into out_dir/recordings; returns copies of what was captured."""
    folder = os.path.join(out_dir, "recordings")
    os.makedirs(folder, exist_ok=True)
    device_file = os.path.join(out_dir, "recorder_devices.json")
    write_device_file(device_file, RECORDER)
    recorded: list[tuple[Points, Pixels]] = []
    x1 = start(device_file)
    try:
        for n in range(count):
            points, image = capture(x1, exposure_ms=6 + 8 * n)  # each recording a little different
            stem = os.path.join(folder, f"capture_{n:03d}")
            if not points.SaveWithImage(stem + ".ply", image):  # binary, millimetres, with its grid
                fail("Saving the point map")
            if not image.SaveImage(stem + ".png"):
                fail("Saving the image")
            # Copies: the next capture overwrites the library's arrays.
            recorded.append((np.array(points, copy=True), np.array(image, copy=True)))
            print(f"Recorded {stem}.ply and .png: {np.isfinite(recorded[-1][0]).all(axis=2).sum()} valid points, "
                  f"mean grey level {recorded[-1][1].mean():.1f}")
    finally:
        stop(x1)
    return recorded


def replay(out_dir: str, recorded: list[tuple[Points, Pixels]]) -> None:
    """Plays the recordings back through a replay device and checks every capture."""
    device_file = os.path.join(out_dir, "replay_devices.json")
    # A relative "replay" folder is taken from the device file's folder.
    write_device_file(device_file, {"serial": "REPLAY-01", "name": "Replay", "port_type": "USB",
                                    "replay": "recordings"})
    x1 = start(device_file)
    try:
        for n in range(len(recorded) + 1):  # one more than recorded: the first comes again
            points, image = capture(x1)
            want_points, want_image = recorded[n % len(recorded)]
            # PLY files hold 4-byte floats: the replay gives the recorded points at that precision.
            same_points = np.array_equal(np.asarray(points), want_points.astype(np.float32).astype(np.float64),
                                         equal_nan=True)
            same_image = np.array_equal(np.asarray(image), want_image)
            print(f"Replayed capture {n}: recording {n % len(recorded)}, point map "
                  f"{'equal' if same_points else 'DIFFERENT'}, image {'equal' if same_image else 'DIFFERENT'}")
            if not (same_points and same_image):
                raise SystemExit(f"replayed capture {n} differs from the recording")
    finally:
        stop(x1)


def main() -> None:
    parser = argparse.ArgumentParser(description="Records captures to files and replays them through a replay device.")
    parser.add_argument("out_dir", help="folder for the recordings and device files")
    parser.add_argument("--captures", type=int, default=3, help="how many captures to record")
    args = parser.parse_args()
    if args.captures < 1:
        parser.error("--captures must be at least 1")
    os.makedirs(args.out_dir, exist_ok=True)
    out_dir = os.path.abspath(args.out_dir)
    recorded = record(out_dir, args.captures)
    replay(out_dir, recorded)
    print(f"All {len(recorded) + 1} replayed captures equal the recordings")


if __name__ == "__main__":
    main()
