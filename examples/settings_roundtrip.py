"""Capture settings: stored options, settings files and automatic settings.

    python examples/settings_roundtrip.py OUTPUT_FOLDER

A unit keeps the settings that `Capture()` without arguments uses (its
current settings). Two stores feed them:

- stored options: `SaveCaptureOptionParameters(opts)` makes `opts` the
  current settings and keeps them in the library for the device (per unit
  kind and camera), so that units created later start with them, until
  `SystemShutdown()`; `LoadCaptureOptionParameters()` reads them back.
- a settings file: `SaveSettingToFile(path)` writes the current settings
  (with the user transform and the bandwidth) to a JSON file;
  `LoadSettingFromFile(path)` makes the file's settings current for this unit
  only; the stored options stay as they were.

`Capture(opts)` uses `opts` alone and changes neither. The example walks
through each step on the first device, writes OUTPUT_FOLDER/settings.json,
and finally asks the library for automatic settings
(`GetAutoCaptureSetting`) and captures with them.
"""
import argparse
import json
import os

import numpy as np

import PyOXL as oxl


def fail(what: str) -> SystemExit:
    return SystemExit(f"{what} failed: {oxl.GetLastErrorMessage()} (error {oxl.GetLastError()})")


def describe(options: oxl.X1_CaptureOptions) -> str:
    roi = options.roi
    return (f"exposure {options.exposure_time_3d} ms, brightness {options.projector_brightness}, "
            f"gain {options.gain_3d:g}, mode {options.capture_mode.name}, "
            f"ROI {roi.x},{roi.y} {roi.width}x{roi.height}")


def same(a: oxl.X1_CaptureOptions, b: oxl.X1_CaptureOptions) -> bool:
    """Records have no ==: compare the fields (the ROI field by field)."""
    return describe(a) == describe(b)


def valid_share(x1: oxl.X1) -> float:
    points = np.asarray(x1.GetPointMap())
    return float(np.isfinite(points).all(axis=2).mean())


def run(device: oxl.Device, out_dir: str) -> None:
    x1 = oxl.X1.Create(device)
    if not x1.Open():
        raise fail("Open")
    try:
        ok, stored = x1.LoadCaptureOptionParameters()
        print(f"1. Stored options at start ({ok}): {describe(stored)}")

        mine = oxl.X1_CaptureOptions()
        mine.exposure_time_3d = 20
        mine.projector_brightness = 200
        mine.gain_3d = 2.0
        mine.capture_mode = oxl.CaptureMode_Fast
        mine.roi = oxl.ROI(320, 256, 640, 512)  # the middle quarter of 1280 x 1024
        if not x1.SaveCaptureOptionParameters(mine):
            raise fail("SaveCaptureOptionParameters")
        ok, stored = x1.LoadCaptureOptionParameters()
        print(f"2. Stored options now: {describe(stored)} (same as saved: {same(stored, mine)})")
        if not x1.Capture():
            raise fail("Capture")
        print(f"   Capture() uses them: {100.0 * valid_share(x1):.1f} % valid points (ROI only)")

        path = os.path.join(out_dir, "settings.json")
        if not x1.SaveSettingToFile(path):
            raise fail("SaveSettingToFile")
        with open(path, encoding="utf-8") as file:
            written = json.load(file)["capture_options"]
        print(f"3. Wrote {os.path.abspath(path)}: exposure_time_3d {written['exposure_time_3d']}, "
              f"roi {written['roi']}")

        if not x1.Capture(oxl.X1_CaptureOptions()):
            raise fail("Capture(opts)")
        print(f"4. Capture(X1_CaptureOptions()) uses its record only: {100.0 * valid_share(x1):.1f} % valid")

        if not x1.SaveCaptureOptionParameters(oxl.X1_CaptureOptions()):
            raise fail("SaveCaptureOptionParameters")
        if not x1.LoadSettingFromFile(path):
            raise fail("LoadSettingFromFile")
        ok, stored = x1.LoadCaptureOptionParameters()
        if not x1.Capture():
            raise fail("Capture")
        print(f"5. After storing defaults and loading the file: Capture() gives {100.0 * valid_share(x1):.1f} % "
              f"valid (the file's ROI), stored options still {describe(stored)}")

        ok, proposal = x1.GetAutoCaptureSetting(oxl.X1_CaptureOptions())
        if not ok:
            raise fail("GetAutoCaptureSetting")
        print(f"6. Automatic settings: {describe(proposal)}")
        if not x1.Capture(proposal):
            raise fail("Capture(proposal)")
        print(f"   Capture(proposal): {100.0 * valid_share(x1):.1f} % valid points")
    finally:
        x1.Close()
        oxl.X1.Destroy(x1)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", help="folder for settings.json")
    args = parser.parse_args()
    os.makedirs(args.output, exist_ok=True)
    if not oxl.SystemInit():
        raise fail("SystemInit")
    try:
        result, devices = oxl.SystemListDevices(oxl.SystemListDeviceTypeEnum.All)
        if result != 0 or not devices:
            raise fail("Finding a camera")
        run(devices[0], args.output)
    finally:
        oxl.SystemShutdown()  # forgets the stored options


if __name__ == "__main__":
    main()
