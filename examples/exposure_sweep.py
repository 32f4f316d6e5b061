"""Exposure sweep: how many valid 3D points each exposure time gives.

    python examples/exposure_sweep.py OUTPUT_FOLDER [--brightness 100] [--steps 10]

Captures once per 3D exposure time, from the device's shortest to its longest
(X1.GetExposureTimeRange, milliseconds, spaced evenly on a log scale), with
the projector at less than half its brightness so that both ends show: too
short and the pattern is too faint on dark surfaces, too long and bright
surfaces saturate. Counts the valid points of each
point map (finite x, y and z), prints the table and plots the valid-point
ratio against exposure into OUTPUT_FOLDER/exposure_sweep.png. Ends with the
library's own proposal (X1.GetAutoCaptureSetting) for comparison.

Needs the optional package matplotlib (pip install matplotlib).
"""
import argparse
import os

import matplotlib

matplotlib.use("Agg")  # files only, no window
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import PyOXL as oxl  # noqa: E402


def fail(what: str) -> SystemExit:
    return SystemExit(f"{what} failed: {oxl.GetLastErrorMessage()} (error {oxl.GetLastError()})")


def valid_ratio(points: oxl.PointMap) -> float:
    """Share of pixels with a point; read straight from the library's memory."""
    xyz = np.asarray(points)
    return float(np.isfinite(xyz).all(axis=2).mean())


def sweep(x1: oxl.X1, brightness: int, steps: int) -> tuple[list[int], list[float], int]:
    ok, shortest, longest = x1.GetExposureTimeRange()
    if not ok:
        raise fail("GetExposureTimeRange")
    exposures = sorted({int(round(t)) for t in np.geomspace(shortest, longest, steps)})
    options = oxl.X1_CaptureOptions()
    options.projector_brightness = brightness
    options.enable_2d_in_capture = False  # 3D only: quicker
    ratios = []
    for exposure in exposures:
        options.exposure_time_3d = exposure
        if not x1.Capture(options):
            raise fail(f"Capture at {exposure} ms")
        ratios.append(valid_ratio(x1.GetPointMap()))
        print(f"  {exposure:4d} ms  {100.0 * ratios[-1]:5.1f} % valid")
    ok, proposal = x1.GetAutoCaptureSetting(options)
    if not ok:
        raise fail("GetAutoCaptureSetting")
    return exposures, ratios, proposal.exposure_time_3d


def plot(exposures: list[int], ratios: list[float], proposed: int, brightness: int, path: str) -> None:
    figure, axes = plt.subplots(figsize=(7, 4))
    axes.plot(exposures, [100.0 * r for r in ratios], marker="o")
    axes.axvline(proposed, color="tab:green", linestyle="--", label=f"automatic setting: {proposed} ms")
    axes.set_xscale("log")
    axes.set_xlabel("3D exposure time (ms)")
    axes.set_ylabel("valid points (%)")
    axes.set_ylim(max(0.0, 100.0 * min(ratios) - 5.0), 100.5)
    axes.set_title(f"Valid points against exposure (projector brightness {brightness})")
    axes.grid(True, which="both", alpha=0.3)
    axes.legend(loc="lower center")
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", help="folder for exposure_sweep.png")
    parser.add_argument("--brightness", type=int, default=100, help="projector brightness 1..240 (default 100)")
    parser.add_argument("--steps", type=int, default=10, help="number of exposure times (default 10)")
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
            print(f"Exposure sweep, projector brightness {args.brightness}:")
            exposures, ratios, proposed = sweep(x1, args.brightness, args.steps)
        finally:
            x1.Close()
            oxl.X1.Destroy(x1)
    finally:
        oxl.SystemShutdown()

    best = exposures[int(np.argmax(ratios))]
    print(f"Most valid points at {best} ms; the library proposes {proposed} ms")
    path = os.path.join(args.output, "exposure_sweep.png")
    plot(exposures, ratios, proposed, args.brightness, path)
    print(f"Wrote {os.path.abspath(path)}")


if __name__ == "__main__":
    main()
