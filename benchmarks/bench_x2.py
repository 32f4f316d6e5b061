"""Speed of the two-camera unit X2 from Python.

    PYTHONPATH=build/<folder> python benchmarks/bench_x2.py [--frames N] [--processes P]

Every figure is measured in P (default 8) fresh processes of different memory
layout (environment padded by 0 to 4 KiB, with and without
PYTHONMALLOC=malloc; see processes.py); the table gives the best, median and
worst process, and a goal holds only if the worst process meets it. Figures
are ratios of times taken in the same process:
  - full X2 capture / full X1 capture of the same size (goal <= 1.5x), at
    1280x1024 and 2448x2048. A full X2 capture is Capture with correspond2d,
    then numpy views of the point map, both images, the depth, confidence and
    correspondence maps; a full X1 capture is Capture, then views of the point
    map, image, depth and confidence maps, on the same device;
  - full X2 capture / the same without the correspondence map (correspond2d
    off, the map not read): what correspondence adds (goal <= 1.20x);
  - X2.IsValid against a no-op pybind11 method with the same lock-releasing
    call guard, compiled here on the fly (goal <= 1.2x);
  - the worst process's full X2 capture time against the best's (goal <= 1.3x).
Each capture time is the median of N frames after one warm-up frame; the
three captures of a process take turns frame by frame. The processes of a
size are all started first and then capture in turns (--turns rounds, each
process a turn a round, the frames split over them), so that a drift of the
machine's speed weighs on every process alike.
"""
import argparse
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import timeit
import time

import numpy as np

import PyOXL as oxl

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from processes import layouts, run_in_turns, run_processes, serve_turns, summarise  # noqa: E402

# The module's own build flags (Release, as CMake builds it with pybind11_add_module).
CXX_FLAGS = ["-O3", "-DNDEBUG", "-std=c++20", "-fPIC", "-fvisibility=hidden", "-flto", "-fno-fat-lto-objects"]

REFERENCE_SOURCE = r"""
#include <pybind11/pybind11.h>
namespace py = pybind11;
namespace {
struct Handle { unsigned slot = 0, generation = 0; };
}
PYBIND11_MODULE(oxl_bench_x2_reference, m) {
  py::class_<Handle>(m, "Handle")
      .def(py::init<>())
      .def("NoOp", [](Handle&) { return false; }, py::call_guard<py::gil_scoped_release>());
}
"""
REFERENCE_NAME = "oxl_bench_x2_reference"
SIZES = ((1280, 1024), (2448, 2048))


def two_camera_unit(serial, width, height):
    return {"serial": serial, "name": f"Bench {width}x{height}", "port_type": "GigE", "cameras": 2,
            "resolution": {"width": width, "height": height}}


def serial_of(width, height):
    return f"BENCH-X2-{width}"


# ------------------------------------------------------------ worker processes

def take_turn(captures, times, count):
    """`count` frames of each capture, taken in turns frame by frame, so that
    a change of the machine's load touches every capture alike; the times
    appended to `times` (one list per capture)."""
    for _ in range(count):
        for capture, spent in zip(captures, times):
            start = time.perf_counter()
            capture()
            spent.append(time.perf_counter() - start)


def x2_capture(x2, correspondence):
    opts = oxl.X2_CaptureOptions()
    opts.correspond2d = correspondence

    def run():
        if not x2.Capture(opts):
            raise RuntimeError(oxl.GetLastErrorMessage())
        views = [np.asarray(x2.GetPointMap()), np.asarray(x2.GetImage(oxl.CameraID_Left)),
                 np.asarray(x2.GetImage(oxl.CameraID_Right)), np.asarray(x2.GetDepthMap()),
                 np.asarray(x2.GetConfidenceMap())]
        if correspondence:
            views.append(np.asarray(x2.GetCorrespondMap()))
        assert all(v.size for v in views), oxl.GetLastErrorMessage()

    return run


def x1_capture(x1):
    opts = oxl.X1_CaptureOptions()

    def run():
        if not x1.Capture(opts):
            raise RuntimeError(oxl.GetLastErrorMessage())
        views = (np.asarray(x1.GetPointMap()), np.asarray(x1.GetImage()), np.asarray(x1.GetDepthMap()),
                 np.asarray(x1.GetConfidenceMap()))
        assert all(v.size for v in views), oxl.GetLastErrorMessage()

    return run


class CaptureSession:
    """Full X2 captures (with and without correspondence) and full X1
    captures of both units of one device, open at once: `count` frames of
    each a turn."""

    def __init__(self, serial, count):
        self.serial, self.count = serial, count

    def start(self):
        assert oxl.SystemInit(), oxl.GetLastErrorMessage()
        device = oxl.SystemFindDevice(self.serial)
        self.x2, self.x1 = oxl.X2.Create(device), oxl.X1.Create(device)
        assert self.x2.Open() and self.x1.Open(), oxl.GetLastErrorMessage()
        self.captures = [x2_capture(self.x2, True), x2_capture(self.x2, False), x1_capture(self.x1)]
        for capture in self.captures:
            capture()  # warm-up: the scene's geometry is traced once, buffers are made
        self.times = [[] for _ in self.captures]

    def turn(self):
        take_turn(self.captures, self.times, self.count)

    def finish(self):
        for cls, unit in ((oxl.X2, self.x2), (oxl.X1, self.x1)):
            unit.Close()
            cls.Destroy(unit)
        oxl.SystemShutdown()
        full, plain, one = (statistics.median(spent) for spent in self.times)
        return {"x2_ms": full * 1e3, "x2_plain_ms": plain * 1e3, "x1_ms": one * 1e3,
                "x2_over_x1": full / one, "correspondence": full / plain}


def worker_calls(reference_path):
    module_spec = importlib.util.spec_from_file_location(REFERENCE_NAME, reference_path)
    reference = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(reference)
    assert oxl.SystemInit(), oxl.GetLastErrorMessage()
    try:
        x2 = oxl.X2.Create(oxl.SystemFindDevice("OXLV-G-0001"))
        assert x2.IsValid(), oxl.GetLastErrorMessage()
        handle = reference.Handle()

        # Best of 90 short rounds of 10000 calls each, the two taking turns:
        # a slow spell of a shared machine spoils a few rounds of each rather
        # than a whole long one of either.
        unit = noop = float("inf")
        for _ in range(90):
            unit = min(unit, timeit.timeit(x2.IsValid, number=10_000) / 10_000)
            noop = min(noop, timeit.timeit(handle.NoOp, number=10_000) / 10_000)
        oxl.X2.Destroy(x2)
    finally:
        oxl.SystemShutdown()
    return {"is_valid_ns": unit * 1e9, "noop_ns": noop * 1e9, "ratio": unit / noop}


# ------------------------------------------------------------ the report

def build_reference(folder):
    import pybind11

    source = os.path.join(folder, "reference.cpp")
    with open(source, "w") as f:
        f.write(REFERENCE_SOURCE)
    target = os.path.join(folder, REFERENCE_NAME + sysconfig.get_config_var("EXT_SUFFIX"))
    includes = ["-I" + pybind11.get_include(), "-I" + sysconfig.get_paths()["include"]]
    build = subprocess.run([os.environ.get("CXX", "c++"), *CXX_FLAGS, *includes, "-shared", source, "-o", target],
                           capture_output=True, text=True)
    if build.returncode != 0:
        raise SystemExit(f"Building the reference extension failed:\n{build.stderr}")
    return target


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=24, help="frames per capture figure (default 24)")
    parser.add_argument("--turns", type=int, default=8,
                        help="turns the processes take in rounds, the frames split over them (default 8)")
    parser.add_argument("--processes", type=int, default=8, help="fresh processes per figure (default 8)")
    parser.add_argument("--worker", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.worker:
        kind, *rest = args.worker
        if kind == "captures":
            serve_turns(CaptureSession(rest[0], int(rest[1])))
        else:
            print(json.dumps(worker_calls(rest[0])))
        return

    layout_list = layouts(args.processes)
    me = os.path.abspath(__file__)
    table = []  # (figure, best, median, worst, unit, goal text, met)

    def add(figure, values, goal=None, unit="x"):
        best, mid, worst = summarise(values)
        met = None if goal is None else worst <= goal
        goal_text = "" if goal is None else f"<= {goal:g}{unit}"
        table.append((figure, best, mid, worst, unit, goal_text, met))

    with tempfile.TemporaryDirectory() as folder:
        devices = os.path.join(folder, "devices.json")
        with open(devices, "w") as f:
            json.dump({"devices": [two_camera_unit(serial_of(w, h), w, h) for w, h in SIZES]}, f)
        reference = build_reference(folder)

        calls = run_processes(me, ["--worker", "calls", reference], layout_list, {"OXL_DEVICE_FILE": None})
        add("X2.IsValid, ns per call", [c["is_valid_ns"] for c in calls], unit=" ns")
        add("no-op method (same call guard), ns per call", [c["noop_ns"] for c in calls], unit=" ns")
        add("X2.IsValid / no-op method", [c["ratio"] for c in calls], 1.2)

        for w, h in SIZES:
            per_turn = str(-(-args.frames // args.turns))
            runs = run_in_turns(me, ["--worker", "captures", serial_of(w, h), per_turn], layout_list, args.turns,
                                {"OXL_DEVICE_FILE": devices})
            add(f"full X2 / full X1, {w}x{h}", [r["x2_over_x1"] for r in runs], 1.5)
            add(f"correspondence adds, {w}x{h}", [r["correspondence"] for r in runs], 1.2)
            add(f"  full X2 capture, {w}x{h}, ms", [r["x2_ms"] for r in runs], unit=" ms")
            add(f"  X2 capture without correspondence, {w}x{h}, ms", [r["x2_plain_ms"] for r in runs], unit=" ms")
            add(f"  full X1 capture, {w}x{h}, ms", [r["x1_ms"] for r in runs], unit=" ms")
            times = [r["x2_ms"] for r in runs]
            spread = max(times) / min(times)
            table.append((f"worst process / best process, full X2 capture, {w}x{h}", None, None, spread, "x",
                          "<= 1.3x", spread <= 1.3))

    print(f"Figures over {len(layout_list)} fresh processes each "
          f"({'; '.join(layout.describe() for layout in layout_list)}); {args.frames} frames per process "
          f"in {args.turns} turns, {os.cpu_count()} cores")
    width = max(len(row[0]) for row in table)
    print(f"{'Figure':<{width}}  {'best':>8}  {'median':>8}  {'worst':>8}  goal (judged on the worst)")
    print(f"{'-' * width}  {'-' * 8}  {'-' * 8}  {'-' * 8}  {'-' * 26}")
    for figure, best, mid, worst, _unit, goal, met in table:
        verdict = "" if met is None else (" met" if met else " MISSED")
        cells = "  ".join(f"{v:8.2f}" if v is not None else " " * 8 for v in (best, mid, worst))
        print(f"{figure:<{width}}  {cells}  {goal}{verdict}")


if __name__ == "__main__":
    main()
