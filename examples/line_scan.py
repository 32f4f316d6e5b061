"""Fixed line scan: sweep the scene with a two-camera unit's laser line and
save the point cloud it builds.

    python examples/line_scan.py [OUTPUT_FOLDER] [--scan-time-ms N] [--near MM] [--far MM] [--serial SERIAL]

Starts a fixed line scan on the first device that offers one (or the one with
serial number SERIAL), reads the point map while the sweep runs to show its
progress, stops it and writes line_scan.ply (millimetres) into OUTPUT_FOLDER
(default: the current folder). --near and --far keep only points within that
distance range (0: no limit).
"""
import argparse
import os
import time
from typing import NoReturn, Optional

import numpy as np

import PyOXL as oxl


def fail(what: str) -> NoReturn:
    raise SystemExit(f"{what} failed: {oxl.GetLastErrorMessage()} (error {oxl.GetLastError()})")


def find_line_scan_device(serial: Optional[str]) -> oxl.Device:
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
        if ok and info.support_x2 and int(info.support_capture_mode) & int(oxl.CaptureMode_FixedLineScan):
            return device
    raise SystemExit("No device offers a fixed line scan")


def scan(x2: oxl.X2, args: argparse.Namespace) -> oxl.PointMap:
    opts = oxl.X2_CaptureOptions()
    opts.line_scanner_scan_time_ms = args.scan_time_ms
    opts.line_scanner_min_distance, opts.line_scanner_max_distance = args.near, args.far
    if not x2.StartFixedLineScan(opts):
        fail("StartFixedLineScan")
    try:
        deadline = time.monotonic() + args.scan_time_ms / 1000.0
        while True:
            done = time.monotonic() >= deadline
            points = x2.GetFixedLineScanPointMap()  # the rows swept so far
            if not points.IsValid():
                fail("Reading the line scan")
            rows = np.isfinite(np.asarray(points)).all(axis=2).any(axis=1)
            print(f"  {100.0 * rows.mean():5.1f} % of the rows swept")
            if done:
                break
            time.sleep(min(0.25, max(0.0, deadline - time.monotonic())))
    finally:
        if not x2.StopFixedLineScan():
            fail("StopFixedLineScan")
    return points


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n")[0])
    parser.add_argument("out_dir", nargs="?", default=os.curdir)
    parser.add_argument("--scan-time-ms", type=int, default=1000)
    parser.add_argument("--near", type=int, default=0)
    parser.add_argument("--far", type=int, default=0)
    parser.add_argument("--serial")
    args = parser.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)
    if not oxl.SystemInit():
        fail("SystemInit")
    try:
        x2 = oxl.X2.Create(find_line_scan_device(args.serial))
        if not x2.IsValid() or not x2.Open():
            fail("Opening the two-camera unit")
        try:
            x2.OpenProtectiveCover()  # where the unit has one; fails harmlessly otherwise
            points = scan(x2, args)
            xyz = np.asarray(points)
            z = xyz[..., 2][np.isfinite(xyz).all(axis=2)]
            print(f"{len(z)} points" + (f", depth {z.min():.1f} to {z.max():.1f} mm" if len(z) else ""))
            path = os.path.join(args.out_dir, "line_scan.ply")
            if not points.Save(path):
                fail("Saving the point cloud")
            print(f"Wrote {os.path.abspath(path)}")
        finally:
            x2.Close()
            oxl.X2.Destroy(x2)
    finally:
        oxl.SystemShutdown()


if __name__ == "__main__":
    main()
