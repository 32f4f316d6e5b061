"""Two units captured at the same time from two Python threads.

    python examples/two_units_threads.py OUTPUT_FOLDER [--frames 5]

Opens a one-camera unit on each of the first two devices (the built-in
virtual GigE and USB devices when no device file is set) and lets one thread
per unit capture FRAMES frames. The module releases the interpreter lock
while the library works, so the two captures run side by side; the example
prints each thread's time and the wall-clock time of the whole run.

Rules it follows:
- One unit per thread: the module adds no lock, and calls on one unit from
  two threads at once reach the library at once.
- A thread asks GetLastError()/GetLastErrorMessage() itself, right after its
  own failing call: the library keeps the last error per thread.
- Results are copied (numpy.array) in the thread that captured them, before
  its next capture overwrites the unit's memory.

Writes the mean depth image of each unit as OUTPUT_FOLDER/mean_depth_<serial>.npy.
"""
import argparse
import os
import threading
import time
from dataclasses import dataclass, field

import numpy as np
import numpy.typing as npt

import PyOXL as oxl


@dataclass
class Worker:
    serial: str
    x1: oxl.X1
    frames: int
    seconds: float = 0.0
    valid: list[float] = field(default_factory=list)
    depth_sum: npt.NDArray[np.float64] | None = None
    error: str = ""

    def run(self) -> None:
        start = time.perf_counter()
        options = oxl.X1_CaptureOptions()
        options.enable_2d_in_capture = False
        for _ in range(self.frames):
            if not self.x1.Capture(options):
                # Asked in this thread: another thread's failures do not show here.
                self.error = f"{oxl.GetLastErrorMessage()} (error {oxl.GetLastError()})"
                return
            depth = np.array(self.x1.GetDepthMap())  # a copy, before the next capture
            self.valid.append(float(np.isfinite(depth).mean()))
            self.depth_sum = np.nan_to_num(depth) if self.depth_sum is None else self.depth_sum + np.nan_to_num(depth)
        self.seconds = time.perf_counter() - start


def open_units(count: int) -> list[tuple[str, oxl.X1]]:
    result, devices = oxl.SystemListDevices(oxl.SystemListDeviceTypeEnum.All)
    if result != 0 or len(devices) < count:
        raise SystemExit(f"Need {count} devices, found {len(devices)}: {oxl.GetLastErrorMessage()}")
    units = []
    for device in devices[:count]:
        ok, info = device.GetDeviceInfo()
        x1 = oxl.X1.Create(device)
        if not ok or not x1.Open():
            raise SystemExit(f"Opening {info.sn} failed: {oxl.GetLastErrorMessage()}")
        units.append((info.sn, x1))
    return units


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", help="folder for the mean depth images")
    parser.add_argument("--frames", type=int, default=5, help="frames per unit (default 5)")
    args = parser.parse_args()
    os.makedirs(args.output, exist_ok=True)
    if not oxl.SystemInit():
        raise SystemExit(f"SystemInit failed: {oxl.GetLastErrorMessage()}")
    try:
        units = open_units(2)
        try:
            workers = [Worker(serial, x1, args.frames) for serial, x1 in units]
            threads = [threading.Thread(target=w.run, name=w.serial) for w in workers]
            start = time.perf_counter()
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            wall = time.perf_counter() - start
        finally:
            for _, x1 in units:
                x1.Close()
                oxl.X1.Destroy(x1)
    finally:
        oxl.SystemShutdown()

    for w in workers:
        if w.error:
            raise SystemExit(f"{w.serial}: capture failed: {w.error}")
        print(f"{w.serial}: {len(w.valid)} frames in {w.seconds:.2f} s, "
              f"{100.0 * float(np.mean(w.valid)):.1f} % valid depth on average")
        assert w.depth_sum is not None
        path = os.path.join(args.output, f"mean_depth_{w.serial}.npy")
        np.save(path, w.depth_sum / len(w.valid))
        print(f"  wrote {os.path.abspath(path)}")
    busy = sum(w.seconds for w in workers)
    print(f"Both threads: {wall:.2f} s wall clock for {busy:.2f} s of captures "
          f"(side by side: {busy / wall:.1f} captures at a time on average)")


if __name__ == "__main__":
    main()
