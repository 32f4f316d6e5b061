"""Speed of the one-camera unit X1 from Python.

    PYTHONPATH=build/<folder> python benchmarks/bench_x1.py [--frames N]

Prints one table:
  - the cost of a trivial X1 method (IsValid) against a no-op pybind11 method
    with the same lock-releasing call guard, compiled here on the fly with
    the module's compiler flags (goal: within 1.2x);
  - frames per second of Capture + GetPointMap + numpy view at 1280x1024 (the
    built-in USB unit) and 2448x2048 (a unit described by a device file);
  - the median time of a full capture (Capture, then numpy views of the point
    map, depth map, confidence map and image) at both sizes (goals: 25 ms
    and 100 ms);
  - two units captured from two threads at once against one unit in one
    thread (throughput ratio).
Each capture figure is measured in a fresh process, so that the device set
(OXL_DEVICE_FILE) is read anew.
"""
import argparse
import importlib.util
import json
import os
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
import timeit

import numpy as np

import PyOXL as oxl

# The module's own build flags (Release, as CMake builds it with pybind11_add_module).
CXX_FLAGS = ["-O3", "-DNDEBUG", "-std=c++20", "-fPIC", "-fvisibility=hidden", "-flto", "-fno-fat-lto-objects"]

REFERENCE_SOURCE = r"""
#include <pybind11/pybind11.h>
namespace py = pybind11;
namespace {
struct Handle { unsigned slot = 0, generation = 0; };
}
PYBIND11_MODULE(oxl_bench_reference, m) {
  py::class_<Handle>(m, "Handle")
      .def(py::init<>())
      .def("NoOp", [](Handle&) { return false; }, py::call_guard<py::gil_scoped_release>());
  m.def("NoOp", []() { return false; }, py::call_guard<py::gil_scoped_release>());
}
"""


def usb_unit(serial, width, height):
    return {"serial": serial, "name": f"Bench {width}x{height}", "port_type": "USB", "cameras": 1,
            "resolution": {"width": width, "height": height}}


# ------------------------------------------------------------ call overhead

def build_reference(folder):
    import pybind11

    source = os.path.join(folder, "reference.cpp")
    with open(source, "w") as f:
        f.write(REFERENCE_SOURCE)
    target = os.path.join(folder, "oxl_bench_reference" + sysconfig.get_config_var("EXT_SUFFIX"))
    includes = ["-I" + pybind11.get_include(), "-I" + sysconfig.get_paths()["include"]]
    compiler = os.environ.get("CXX", "c++")
    build = subprocess.run([compiler, *CXX_FLAGS, *includes, "-shared", source, "-o", target],
                           capture_output=True, text=True)
    if build.returncode != 0:
        raise SystemExit(f"Building the reference extension failed:\n{build.stderr}")
    module_spec = importlib.util.spec_from_file_location("oxl_bench_reference", target)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def per_call(function, number=200_000, repeat=7):
    """Best time per call in seconds."""
    return min(timeit.repeat(function, number=number, repeat=repeat)) / number


def call_overhead():
    with tempfile.TemporaryDirectory() as folder:
        reference = build_reference(folder)
        assert oxl.SystemInit(), oxl.GetLastErrorMessage()
        try:
            x1 = oxl.X1.Create(oxl.SystemFindDevice("OXLV-U-0001"))
            assert x1.IsValid(), oxl.GetLastErrorMessage()
            handle = reference.Handle()
            figures = {
                "x1": per_call(x1.IsValid),
                "empty_x1": per_call(oxl.X1().IsValid),
                "reference_method": per_call(handle.NoOp),
                "reference_function": per_call(reference.NoOp),
            }
            oxl.X1.Destroy(x1)
        finally:
            oxl.SystemShutdown()
    return figures


# ------------------------------------------------------------ captures (worker processes)

def open_units(serials):
    assert oxl.SystemInit(), oxl.GetLastErrorMessage()
    units = []
    for serial in serials:
        x1 = oxl.X1.Create(oxl.SystemFindDevice(serial))
        assert x1.IsValid() and x1.Open(), oxl.GetLastErrorMessage()
        units.append(x1)
    return units


def close_units(units):
    for x1 in units:
        x1.Close()
        oxl.X1.Destroy(x1)
    oxl.SystemShutdown()


def frames(x1, count):
    """Captures `count` frames, each read as a numpy view of the point map;
    returns the number of points per frame."""
    opts = oxl.X1_CaptureOptions()
    points = None
    for _ in range(count):
        if not x1.Capture(opts):
            raise RuntimeError(oxl.GetLastErrorMessage())
        points = np.asarray(x1.GetPointMap())
    return 0 if points is None else points.shape[0] * points.shape[1]


def full_capture(x1, opts):
    """One capture with all its results read as numpy views."""
    if not x1.Capture(opts):
        raise RuntimeError(oxl.GetLastErrorMessage())
    views = (np.asarray(x1.GetPointMap()), np.asarray(x1.GetDepthMap()),
             np.asarray(x1.GetConfidenceMap()), np.asarray(x1.GetImage()))
    return views[0].shape[0] * views[0].shape[1]


def worker_median(serial, count):
    (x1,) = open_units([serial])
    try:
        opts = oxl.X1_CaptureOptions()
        full_capture(x1, opts)  # warm-up: the scene's geometry is traced once
        times = []
        for _ in range(count):
            start = time.perf_counter()
            pixels = full_capture(x1, opts)
            times.append(time.perf_counter() - start)
    finally:
        close_units([x1])
    times.sort()
    return {"median_ms": times[len(times) // 2] * 1e3, "min_ms": times[0] * 1e3, "pixels": pixels}


def worker_rate(serial, count):
    (x1,) = open_units([serial])
    try:
        frames(x1, 1)  # warm-up: buffers and ray tables
        start = time.perf_counter()
        pixels = frames(x1, count)
        elapsed = time.perf_counter() - start
    finally:
        close_units([x1])
    return {"fps": count / elapsed, "pixels": pixels}


def worker_threads(serials, count):
    units = open_units(serials)
    try:
        for x1 in units:
            frames(x1, 1)
        start = time.perf_counter()
        frames(units[0], count)
        alone = count / (time.perf_counter() - start)

        threads = [threading.Thread(target=frames, args=(x1, count)) for x1 in units]
        start = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        together = len(units) * count / (time.perf_counter() - start)
    finally:
        close_units(units)
    return {"alone": alone, "together": together}


def run_worker(args, device_file=None):
    env = dict(os.environ)
    env.pop("OXL_DEVICE_FILE", None)
    if device_file:
        env["OXL_DEVICE_FILE"] = device_file
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", *args],
                         env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=10, help="frames per capture figure (default 10)")
    parser.add_argument("--worker", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.worker:
        kind, *rest = args.worker
        if kind == "rate":
            result = worker_rate(rest[0], int(rest[1]))
        elif kind == "median":
            result = worker_median(rest[0], int(rest[1]))
        else:
            result = worker_threads(rest[1:], int(rest[0]))
        print(json.dumps(result))
        return

    rows = []
    calls = call_overhead()
    ratio = calls["x1"] / calls["reference_method"]
    rows += [
        ("X1.IsValid (open unit)", f"{calls['x1'] * 1e9:.0f} ns per call"),
        ("X1.IsValid (empty handle)", f"{calls['empty_x1'] * 1e9:.0f} ns per call"),
        ("no-op method, same call guard", f"{calls['reference_method'] * 1e9:.0f} ns per call"),
        ("no-op function, same call guard", f"{calls['reference_function'] * 1e9:.0f} ns per call"),
        ("IsValid / no-op method", f"{ratio:.2f}x (goal <= 1.20x)"),
    ]

    with tempfile.TemporaryDirectory() as folder:
        large = os.path.join(folder, "large.json")
        with open(large, "w") as f:
            json.dump({"devices": [usb_unit("BENCH-L-0001", 2448, 2048)]}, f)
        pair = os.path.join(folder, "pair.json")
        with open(pair, "w") as f:
            json.dump({"devices": [usb_unit("BENCH-A-0001", 1280, 1024), usb_unit("BENCH-B-0001", 1280, 1024)]}, f)

        small_median = run_worker(["median", "OXLV-U-0001", str(max(5, args.frames))])
        large_median = run_worker(["median", "BENCH-L-0001", str(max(5, args.frames // 2))], large)
        small_rate = run_worker(["rate", "OXLV-U-0001", str(args.frames)])
        large_rate = run_worker(["rate", "BENCH-L-0001", str(max(2, args.frames // 2))], large)
        threads = run_worker(["threads", str(args.frames), "BENCH-A-0001", "BENCH-B-0001"], pair)

    for label, rate in (("1280x1024", small_rate), ("2448x2048", large_rate)):
        megapixels = rate["pixels"] / 1e6
        rows.append((f"Capture + GetPointMap + view, {label}",
                     f"{rate['fps']:.2f} frames/s ({rate['fps'] * megapixels:.1f} Mpoints/s)"))
    for label, median, goal in (("1280x1024", small_median, 25), ("2448x2048", large_median, 100)):
        rows.append((f"Full capture (maps + image), {label}",
                     f"median {median['median_ms']:.1f} ms, best {median['min_ms']:.1f} ms (goal <= {goal} ms)"))
    rows += [
        ("one unit, one thread (1280x1024)", f"{threads['alone']:.2f} frames/s"),
        ("two units, two threads at once", f"{threads['together']:.2f} frames/s in all"),
        ("throughput ratio two / one",
         f"{threads['together'] / threads['alone']:.2f}x ({os.cpu_count()} cores; goal >= 1.70x)"),
    ]

    width = max(len(label) for label, _ in rows)
    print(f"{'Measurement':<{width}}  Result")
    print(f"{'-' * width}  {'-' * 36}")
    for label, value in rows:
        print(f"{label:<{width}}  {value}")


if __name__ == "__main__":
    main()
